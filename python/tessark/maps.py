"""Maps for GIS: an orthophoto and a surface model of a cloud, as Cloud Optimized GeoTIFFs.

``make_map`` writes ``ortho.tif`` (RGB, 8-bit, an alpha band clear where a
pixel sees nothing) and ``dsm.tif`` (float32 heights, ``DSM_NODATA`` where
a pixel sees nothing) on a north-up grid of square pixels: pixel ``(row,
col)`` covers x from ``xmin + col * R`` and y down from ``ymax - row * R``,
the GeoTIFF transform ``(R, 0, xmin, 0, -R, ymax)``. Each pixel shows the
highest point within its footprint, a disc of ``dilation`` half-diagonals
of a pixel about the pixel's centre: the seamless top-down view of
``render_view`` (z up), with heights in place of depths.

How the work is laid out, and why:

- The map is made in blocks of ``BLOCK_SIZE`` pixels a side, each an
  ``ortho_view`` of its part of the grid, so no array ever holds the whole
  map. A block's box is found from whole pixel offsets into the one grid,
  and every block's image plane lies at the same height, so a pixel sees
  the same point whatever the blocks are.
- The blocks are written into scratch tiled GeoTIFFs as they come, in any
  order; GDAL's COG driver then copies those into the final layout (tiles,
  then overviews, compressed) under a temporary name, renamed at the end:
  an interrupted run leaves no file under a final name.
- On a Dask cluster each block is a task. Every worker opens the input
  itself (``open_source``, kept for its next blocks) and sends back the
  block's pixels, which the client writes: the same blocks rendered the
  same way, so the files hold the same pixels as a map made in one process.

rasterio and pyproj (the ``geo`` extra) are needed to make a map, not to
import this module.
"""

from __future__ import annotations

import atexit
import contextlib
import math
import os
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from tessark.errors import UserError
from tessark.extras import progress_bar, require
from tessark.images import colour_image
from tessark.render import MAX_PIXEL_DILATION, ortho_view, render_view
from tessark.scenes import Scene, is_scene_index
from tessark.sources import Source, open_source
from tessark.writers import PathLike, atomic_path, remove_stale_temporaries, scratch_file

# Maps are of the world's x east, y north and z up, as GIS coordinates are.
MAP_UP = (0.0, 0.0, 1.0)
# Pixels a side of a block: about 400 MB of rays and results to render one,
# and few enough blocks that a task's fixed cost does not show.
BLOCK_SIZE = 2048
# The disc through a pixel's corners: every point inside the pixel counts,
# and a tall object widens by no more than a pixel's half-diagonal.
DEFAULT_DILATION = 2
# The height written where a pixel sees nothing, declared as the DSM's nodata.
DSM_NODATA = -9999.0
# One process writes at most this many pixels; a cluster, any GeoTIFF can hold.
MAX_PIXELS_ALONE = 2**31
MAX_SIDE = 2**31 - 1
# The tiles of the final files, GDAL's default for a COG.
COG_TILE = 512
ORTHO_NAME = "ortho.tif"
DSM_NAME = "dsm.tif"

Report = Callable[[str], None]
Bounds = tuple[float, float, float, float]


def _quiet(_: str) -> None:
    pass


@dataclass(frozen=True)
class Block:
    """A rectangle of a map's pixels: its first row and column, and its size."""

    row: int
    col: int
    height: int
    width: int


@dataclass(frozen=True)
class Grid:
    """A north-up grid of ``width`` x ``height`` square pixels, ``resolution`` across, whose top left corner is ``(xmin, ymax)``."""

    xmin: float
    ymax: float
    resolution: float
    width: int
    height: int

    @property
    def transform(self) -> tuple[float, float, float, float, float, float]:
        """The GeoTIFF (GDAL) transform: x = a * col + b * row + c, y = d * col + e * row + f."""
        return (self.resolution, 0.0, self.xmin, 0.0, -self.resolution, self.ymax)

    @property
    def bounds(self) -> Bounds:
        """``(xmin, ymin, xmax, ymax)`` of the pixels' outer edges."""
        r = self.resolution
        return (self.xmin, self.ymax - self.height * r, self.xmin + self.width * r, self.ymax)

    @property
    def pixels(self) -> int:
        return self.width * self.height

    def blocks(self, size: int = BLOCK_SIZE) -> list[Block]:
        """The grid cut into blocks of at most ``size`` pixels a side, row by row from the top left."""
        if size < 1:
            raise ValueError(f"a block is at least one pixel a side, got {size}")
        return [
            Block(row, col, min(size, self.height - row), min(size, self.width - col))
            for row in range(0, self.height, size)
            for col in range(0, self.width, size)
        ]


def map_grid(
    low: Sequence[float] | npt.NDArray[np.floating], high: Sequence[float] | npt.NDArray[np.floating],
    resolution: float, bounds: Sequence[float] | None = None,
) -> Grid:
    """The grid of a map at ``resolution`` of the box ``low..high`` (its x and y) or of ``bounds``.

    Without ``bounds`` the box's x and y are snapped outward to multiples of
    ``resolution``, so that the maps of neighbouring tiles line up pixel for
    pixel. ``bounds`` ``(xmin, ymin, xmax, ymax)`` are kept where they are,
    the grid growing east and south to whole pixels. Raises ValueError
    naming the option for a resolution that is not a positive number and
    bounds that are not finite or are empty or reversed.
    """
    r = _check_resolution(resolution)
    if bounds is None:
        # Whole multiples of the resolution, so neighbouring maps share their grid.
        left, right = math.floor(float(low[0]) / r), math.ceil(float(high[0]) / r)
        bottom, top = math.floor(float(low[1]) / r), math.ceil(float(high[1]) / r)
        return _grid(left * r, top * r, r, max(1, right - left), max(1, top - bottom))
    xmin, ymin, xmax, ymax = check_bounds(bounds)
    return _grid(xmin, ymax, r, _cells(xmax - xmin, r), _cells(ymax - ymin, r))


def check_bounds(bounds: Sequence[float]) -> Bounds:
    """``bounds`` as four floats; ValueError naming --bounds unless finite, with xmin < xmax and ymin < ymax."""
    values = tuple(float(v) for v in bounds)
    if len(values) != 4 or not all(math.isfinite(v) for v in values):
        raise ValueError(f"the bounds (--bounds) must be four finite numbers XMIN YMIN XMAX YMAX, got {list(bounds)}")
    xmin, ymin, xmax, ymax = values
    if not (xmin < xmax and ymin < ymax):
        raise ValueError(
            f"the bounds (--bounds) XMIN YMIN XMAX YMAX must have XMIN < XMAX and YMIN < YMAX, got "
            f"{' '.join(f'{v:g}' for v in values)}"
        )
    return xmin, ymin, xmax, ymax


def _check_resolution(resolution: float) -> float:
    if isinstance(resolution, bool) or not isinstance(resolution, (int, float, np.integer, np.floating)) or not (
        math.isfinite(resolution) and resolution > 0
    ):
        raise ValueError(f"the resolution (--resolution) must be a positive number, got {resolution!r}")
    return float(resolution)


def _cells(length: float, resolution: float) -> int:
    # Bounds a whole number of pixels apart give that number, not one more for a rounding error.
    cells = length / resolution
    nearest = round(cells)
    return max(1, nearest if abs(cells - nearest) <= 1e-9 * max(1.0, cells) else math.ceil(cells))


def _grid(xmin: float, ymax: float, resolution: float, width: int, height: int) -> Grid:
    if width > MAX_SIDE or height > MAX_SIDE:
        raise ValueError(
            f"the map would be {width:,} x {height:,} pixels, more than the {MAX_SIDE:,} a side a GeoTIFF holds: "
            "choose a coarser resolution (--resolution) or smaller bounds (--bounds)"
        )
    return Grid(xmin, ymax, resolution, width, height)


def check_map_size(grid: Grid, clustered: bool) -> None:
    """ValueError naming the options when one process should not write so large a map."""
    if not clustered and grid.pixels > MAX_PIXELS_ALONE:
        raise ValueError(
            f"the map would be {grid.width:,} x {grid.height:,} = {grid.pixels:,} pixels at resolution "
            f"{grid.resolution:g}, more than the 2^31 one process makes: choose a coarser resolution "
            "(--resolution) or smaller bounds (--bounds), or make it on a cluster (--workers, --scheduler)"
        )


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------


def render_block(
    tree: Any, grid: Grid, block: Block, heights: tuple[float, float], dilation: int = DEFAULT_DILATION
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    """One block of the map: RGBA ``(h, w, 4)`` uint8 (alpha 0 where nothing is seen) and heights ``(h, w)`` float32.

    ``heights`` is the low and high z of the whole cloud: the image plane
    lies one pixel above the high one in every block, so that a pixel's
    depth, and the height found from it, do not depend on the block.
    ``tree`` is anything ``render_view`` renders.
    """
    r = grid.resolution
    left = grid.xmin + block.col * r
    top = grid.ymax - block.row * r
    # Half a pixel short of the block's far edges, so that ortho_view's
    # ceil gives the block's size whatever the rounding of the products.
    low = (left, top - (block.height - 0.5) * r, heights[0])
    high = (left + (block.width - 0.5) * r, top, heights[1])
    view = ortho_view(low, high, r, name=f"block at row {block.row}, column {block.col}", up=MAP_UP)
    if (view.height, view.width) != (block.height, block.width):
        raise AssertionError(f"a block of {block.width} x {block.height} pixels got a view of {view.width} x {view.height}")
    image = render_view(tree, view, dilation, nearest=True)
    seen = image[..., 3] > 0
    rgba = np.empty((block.height, block.width, 4), dtype=np.uint8)
    rgba[..., :3] = colour_image(image)
    rgba[..., 3] = np.where(seen, 255, 0)
    plane = float(view.cam2world[2, 3])
    dsm = np.where(seen, plane - image[..., 3].astype(np.float64), DSM_NODATA).astype(np.float32)
    return rgba, dsm


# What a worker opened last, kept for its next blocks of the same map.
_opened: dict[tuple[str, int | None, int | None], Any] = {}
# Let go before the interpreter tears its modules down, so that a worker
# exits with no tree alive (nanobind reports those as leaks).
atexit.register(_opened.clear)


def map_block(
    path: str, max_points: int | None, tile_cache: int | None, grid: Grid, block: Block,
    heights: tuple[float, float], dilation: int,
) -> tuple[Block, npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    """A cluster's task: ``render_block`` of the input at ``path``, opened once per worker (a scene's tiles as blocks reach them)."""
    key = (path, max_points, tile_cache)
    if key not in _opened:
        _opened.clear()  # one map at a time: the last input's tree goes
        _opened[key] = open_source(path, max_points=max_points, up=MAP_UP, tile_cache=tile_cache).tree
    rgba, dsm = render_block(_opened[key], grid, block, heights, dilation)
    return block, rgba, dsm


# ---------------------------------------------------------------------------
# CRS
# ---------------------------------------------------------------------------


def las_crs(path: PathLike) -> Any:
    """The CRS a LAS or LAZ file records (its WKT, else its GeoTIFF keys) as a ``pyproj.CRS``; None without one.

    Reads the header and its records only. UserError naming the file for a
    CRS that pyproj cannot read.
    """
    laspy = require("laspy", "reading the CRS of LAS and LAZ files")
    pyproj = require("pyproj", "reading the CRS of LAS and LAZ files")
    with laspy.open(os.fspath(path)) as reader:
        try:
            return reader.header.parse_crs()
        except pyproj.exceptions.CRSError as error:
            raise UserError(f"{path}: the file's CRS cannot be read: {error}") from error


def parse_crs(text: Any) -> Any:
    """Anything ``pyproj.CRS.from_user_input`` reads (``EPSG:2056``, WKT, a ``pyproj.CRS``) as a ``pyproj.CRS``.

    ValueError naming what was given when pyproj knows no such CRS.
    """
    pyproj = require("pyproj", "a map's CRS")
    try:
        return pyproj.CRS.from_user_input(text)
    except pyproj.exceptions.CRSError as error:
        shown = text if len(str(text)) <= 80 else f"{str(text)[:77]}..."
        raise ValueError(f"unknown CRS {shown!r} (--crs): {error}") from None


def source_crs(source: Source) -> Any:
    """The CRS the input records: a LAS/LAZ file's or a scene's (from its LAS files); None for other inputs."""
    scene = source.tree if is_scene_index(source.path) else None  # the Scene: its index, no tile loaded
    if isinstance(scene, Scene):
        return None if scene.crs is None else parse_crs(scene.crs)
    if source.path.suffix.lower() in (".las", ".laz"):
        return las_crs(source.path)
    return None


# ---------------------------------------------------------------------------
# The files
# ---------------------------------------------------------------------------


class _MapFiles:
    """The two scratch GeoTIFFs blocks are written into, and their copy into the final files."""

    def __init__(self, out: Path, grid: Grid, crs: Any) -> None:
        self.rasterio = require("rasterio", "writing GeoTIFF maps")
        self.copy = require("rasterio.shutil", "writing GeoTIFF maps").copy
        self.out = out
        self.grid = grid
        self.crs = None if crs is None else self.rasterio.crs.CRS.from_wkt(crs.to_wkt())
        self.ortho: Any = None
        self.dsm: Any = None

    def open(self, ortho: Path, dsm: Path) -> None:
        common = dict(
            driver="GTiff", width=self.grid.width, height=self.grid.height, crs=self.crs,
            transform=self.rasterio.transform.Affine(*self.grid.transform), tiled=True, blockxsize=256, blockysize=256,
            # Scratch: fast to write and read back; the final files are made small.
            compress="zstd", zstd_level=1, bigtiff="if_safer",
        )
        self.ortho = self.rasterio.open(ortho, "w", count=4, dtype="uint8", photometric="rgb", alpha="yes", **common)
        self.dsm = self.rasterio.open(dsm, "w", count=1, dtype="float32", nodata=DSM_NODATA, **common)

    def write(self, block: Block, rgba: npt.NDArray[np.uint8], dsm: npt.NDArray[np.float32]) -> None:
        window = self.rasterio.windows.Window(block.col, block.row, block.width, block.height)
        self.ortho.write(np.moveaxis(rgba, -1, 0), window=window)
        self.dsm.write(dsm, 1, window=window)

    def close(self) -> None:
        for dataset in (self.ortho, self.dsm):
            if dataset is not None and not dataset.closed:
                dataset.close()

    def publish(self, scratch: Path, name: str, resampling: str) -> Path:
        """Copies a scratch file into ``out/name`` in the COG layout, through a temporary file."""
        target = self.out / name
        with atomic_path(target) as temporary:
            self.copy(
                scratch, temporary, driver="COG", compress="deflate", predictor="yes", blocksize=COG_TILE,
                overview_resampling=resampling, bigtiff="if_safer",
            )
        return target


# ---------------------------------------------------------------------------
# The map
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class MapSummary:
    """What ``make_map`` wrote: the two files, their grid and CRS (a ``pyproj.CRS`` or None), and what it saw."""

    ortho: Path
    dsm: Path
    grid: Grid
    crs: Any
    seen: float  # the share of pixels that see a point, in 0..1
    blocks: int
    seconds: float


def make_map(
    input: PathLike | Source,
    out_dir: PathLike,
    resolution: float,
    *,
    bounds: Sequence[float] | None = None,
    crs: Any = None,
    dilation: int = DEFAULT_DILATION,
    max_points: int | None = None,
    tile_cache: int | None = None,
    block_size: int = BLOCK_SIZE,
    client: Any = None,
    workers: int | None = None,
    progress: bool = True,
    report: Report = _quiet,
) -> MapSummary:
    """Writes ``out_dir/ortho.tif`` and ``out_dir/dsm.tif``, the orthophoto and surface model of ``input``.

    ``input`` is a point file, a saved tree, a scene's index or anything
    ``open_source`` opens (or a ``Source`` already opened); a scene's tiles
    are loaded as blocks reach them, at most ``tile_cache`` bytes of them
    at once in each process (all when None). The grid is ``map_grid``'s of
    the cloud's box or ``bounds`` at ``resolution``; ``crs`` (anything
    ``pyproj.CRS.from_user_input`` reads) sets the files' CRS, by default
    the one the input records (None: the files have none). Each pixel shows
    the highest point within ``dilation`` half-diagonals of a pixel of its
    centre, its colour and its z. A cloud without colours is coloured by
    height.

    The map is made ``block_size`` pixels a side at a time; with ``client``
    (a ``dask.distributed.Client``) or ``workers`` (a new local cluster of
    that many processes) each block is a task on the cluster. With
    ``progress`` and standard error on a terminal a tqdm bar counts the
    pixels. ``report`` is called with lines worth printing.

    Raises ValueError naming the option for a bad resolution, bounds,
    dilation or CRS, and for a map of more than 2^31 pixels without a
    cluster; UserError for an input that cannot be used; ImportError naming
    the ``geo`` extra when rasterio or pyproj is missing.
    """
    require("rasterio", "writing GeoTIFF maps")
    if isinstance(dilation, bool) or not isinstance(dilation, (int, np.integer)) or not 0 <= dilation <= MAX_PIXEL_DILATION:
        raise ValueError(f"the dilation (--dilation) must be a whole number from 0 to {MAX_PIXEL_DILATION}, got {dilation!r}")
    if client is not None and workers is not None:
        raise ValueError("workers sets the size of a local cluster; it does not apply with a client")
    _check_resolution(resolution)
    if bounds is not None:
        check_bounds(bounds)
    chosen_crs = None if crs is None else parse_crs(crs)
    clustered = client is not None or workers is not None
    source = input if isinstance(input, Source) else open_source(
        input, max_points=max_points, up=MAP_UP, report=report, tile_cache=tile_cache,
    )
    low, high = source.full_box()
    grid = map_grid(low, high, resolution, bounds)
    check_map_size(grid, clustered)
    map_crs = chosen_crs if chosen_crs is not None else source_crs(source)
    heights = (float(low[2]), float(high[2]))
    blocks = grid.blocks(block_size)
    # On a cluster the workers open the input by its path, which must be theirs too (shared storage),
    # and the points read here to find the box go now.
    path = os.fspath(source.path.absolute())
    tree = None if clustered else source.tree
    del source
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    # A killed run's scratch and temporary files go before this run adds its own.
    remove_stale_temporaries(out)
    start = time.perf_counter()
    files = _MapFiles(out, grid, map_crs)
    seen = 0
    done: Iterator[tuple[Block, npt.NDArray[np.uint8], npt.NDArray[np.float32]]] = iter(())
    with scratch_file(out) as ortho_scratch, scratch_file(out) as dsm_scratch, _map_bar(progress, grid) as bar:
        try:
            files.open(ortho_scratch, dsm_scratch)
            if client is not None:
                done = _on_cluster(client, path, (max_points, tile_cache), grid, blocks, heights, dilation)
            elif workers is not None:
                done = _on_local_cluster(workers, path, (max_points, tile_cache), grid, blocks, heights, dilation)
            else:
                done = ((block, *render_block(tree, grid, block, heights, dilation)) for block in blocks)
            for block, rgba, dsm in done:
                files.write(block, rgba, dsm)
                seen += int(np.count_nonzero(rgba[..., 3]))
                if bar is not None:
                    bar.update(block.width * block.height)
        finally:
            # A cluster's generator closed now, not when collected: its cluster stops with the run.
            getattr(done, "close", lambda: None)()
            files.close()
        if bar is not None:
            bar.set_description_str("writing the GeoTIFFs")
        # The DSM's nodata and the orthophoto's alpha keep empty pixels out of the overviews' averages.
        ortho_file = files.publish(ortho_scratch, ORTHO_NAME, "average")
        dsm_file = files.publish(dsm_scratch, DSM_NAME, "average")
    return MapSummary(ortho_file, dsm_file, grid, map_crs, seen / grid.pixels, len(blocks), time.perf_counter() - start)


def _map_bar(progress: bool, grid: Grid) -> Any:
    bar = progress_bar(progress, "the progress bar of make_map", total=grid.pixels, unit="px", unit_scale=True, desc="map")
    return contextlib.nullcontext() if bar is None else bar


def _on_local_cluster(
    workers: int, path: str, opening: tuple[int | None, int | None], grid: Grid, blocks: list[Block],
    heights: tuple[float, float], dilation: int,
) -> Iterator[tuple[Block, npt.NDArray[np.uint8], npt.NDArray[np.float32]]]:
    from tessark.distributed import local_client

    with local_client(workers) as client:
        yield from _on_cluster(client, path, opening, grid, blocks, heights, dilation)


def _on_cluster(
    client: Any, path: str, opening: tuple[int | None, int | None], grid: Grid, blocks: list[Block],
    heights: tuple[float, float], dilation: int,
) -> Iterator[tuple[Block, npt.NDArray[np.uint8], npt.NDArray[np.float32]]]:
    """The blocks rendered as tasks, yielded as they finish; a few in flight, so finished pixels wait on no worker.

    ``opening`` is how the workers open the input at ``path``: ``max_points`` and ``tile_cache``.
    """
    distributed = require("distributed", "a map on a Dask cluster")
    window = max(2, 2 * sum(client.nthreads().values()))
    todo = iter(blocks)
    finished = distributed.as_completed()

    def submit(block: Block) -> None:
        finished.add(
            client.submit(map_block, path, *opening, grid, block, heights, dilation, pure=False, retries=2)
        )

    for block in blocks[:window]:
        next(todo)
        submit(block)
    for future in finished:
        result = future.result()
        future.release()
        following = next(todo, None)
        if following is not None:
            submit(following)
        yield result
