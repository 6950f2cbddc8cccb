"""Scenes larger than memory: a folder of tiles, one saved tree per non-empty cell of a grid, and its index.

``make_scene`` cuts point files into square cells of the x-y plane, each
``[k * S, (k + 1) * S)`` in x and in y, anchored at 0 so that the scenes of
neighbouring deliveries line up; z is not split. It reads LAS and LAZ files
a chunk at a time and spills each cell's points to a temporary file, so its
memory is bounded by the largest tile, not by the input.

``Scene`` opens the index (``scene.json``) and loads a tile's tree only when
a view's rays can reach the tile's box, keeping the trees in an LRU cache of
at most ``cache_bytes``. ``tessark.render_view`` and ``render_views`` take a
Scene wherever they take a ``Node``.
"""

from __future__ import annotations

import atexit
import errno
import json
import math
import os
import shutil
import tempfile
import threading
from collections import OrderedDict
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.errors import UserError
from tessark.extras import progress_bar
from tessark.readers import read_las_chunks, read_points
from tessark.tree_files import DEFAULT_MAX_POINTS, TREE_SUFFIX, load_tree
from tessark.views import robust_box
from tessark.writers import atomic_file, save_tree

INDEX_NAME = "scene.json"
INDEX_FORMAT = "tessark-scene"
INDEX_VERSION = 1

# What one point of a loaded tile costs in memory: the tree (about 150 bytes
# a point, measured) and the compact copy its first render adds (up to 47).
TREE_BYTES_PER_POINT = 200

# The positions of the bulk box are sampled from at most this many points.
_BULK_SAMPLE = 1 << 20

# A spilled point: its position, its colour as read (a LAS file's colours
# stay as stored until the whole file has shown its range) and its input.
_SPILL = np.dtype([("xyz", "<f8", 3), ("rgb", "<f4", 3), ("input", "<u4")])

Box = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]


@dataclass(frozen=True)
class Tile:
    """One tile of a scene: its tree's file, the tight box of its points, and their count."""

    path: Path
    low: npt.NDArray[np.float64]
    high: npt.NDArray[np.float64]
    points: int

    @property
    def tree_bytes(self) -> int:
        """The memory its loaded tree is counted at in a scene's cache."""
        return self.points * TREE_BYTES_PER_POINT


def is_scene_index(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` names a scene: a ``.json`` index, or a folder holding ``scene.json``."""
    path = Path(path)
    return path.suffix.lower() == ".json" or (path.is_dir() and (path / INDEX_NAME).is_file())


# The scenes this process has open, by index and cache size: a Scene
# unpickled in a worker process finds the one a task before it loaded
# tiles into, so that its cache lasts from task to task.
_OPEN: dict[tuple[str, int | None, int, int], Scene] = {}
_OPEN_LOCK = threading.Lock()


@atexit.register
def _close_scenes() -> None:
    # Trees still held when the interpreter tears the native module down
    # are reported by nanobind as leaks: free them first.
    with _OPEN_LOCK:
        for scene in _OPEN.values():
            scene.drop_cache()
        _OPEN.clear()


def open_scene(path: str | os.PathLike[str], cache_bytes: int | None = None) -> Scene:
    """The Scene of this index and cache size this process has open, opened now if none is (or the index changed).

    So that the commands and the tasks of a cluster's worker share one
    cache of tiles per scene, however many times the scene is opened or
    unpickled there.
    """
    path = Path(path)
    if path.is_dir():
        path = path / INDEX_NAME
    path = Path(os.path.abspath(path))
    try:
        stat = os.stat(path)
        key: tuple[str, int | None, int, int] | None = (str(path), cache_bytes, stat.st_mtime_ns, stat.st_size)
    except OSError:
        key = None
    with _OPEN_LOCK:
        if key is not None and key in _OPEN:
            return _OPEN[key]
        scene = Scene(path, cache_bytes=cache_bytes)
        if key is not None:
            _OPEN[key] = scene
        return scene


class Scene:
    """A scene's index, opened; its tiles' trees loaded when a view needs them.

    ``path`` is the index (``scene.json``) or the folder holding it. Tiles
    are loaded on first use and kept in an LRU cache of at most
    ``cache_bytes`` of trees (each counted at ``Tile.tree_bytes``; all of
    them when None). A tile is loaded even when it alone exceeds the
    budget, so a view always renders; the others are then dropped.

    Raises ValueError naming the index when it is damaged (not JSON, or
    missing or wrong fields), the OSError of ``open`` when it cannot be
    read. A missing tile raises FileNotFoundError naming it when a view
    needs it.

    A Scene pickles as its index's path and its cache size, so it travels
    to Dask workers cheaply; in the process that unpickles it, each scene
    is opened once and its cache serves every task.
    """

    def __init__(self, path: str | os.PathLike[str], *, cache_bytes: int | None = None) -> None:
        path = Path(path)
        if path.is_dir():
            path = path / INDEX_NAME
        if cache_bytes is not None and (isinstance(cache_bytes, bool) or not isinstance(cache_bytes, int) or cache_bytes < 0):
            raise ValueError(f"cache_bytes must be None or a whole number of bytes, at least 0, got {cache_bytes!r}")
        self.path = path
        self.cache_bytes = cache_bytes
        index = _read_index(path)
        folder = path.parent
        self.tiles: tuple[Tile, ...] = tuple(
            Tile(folder / entry["path"], np.array(entry["low"], np.float64), np.array(entry["high"], np.float64),
                 int(entry["points"]))
            for entry in index["tiles"]
        )
        self.points: int = sum(tile.points for tile in self.tiles)
        self._lows = np.array([tile.low for tile in self.tiles], np.float64)
        self._highs = np.array([tile.high for tile in self.tiles], np.float64)
        self.low: npt.NDArray[np.float64] = self._lows.min(axis=0)
        self.high: npt.NDArray[np.float64] = self._highs.max(axis=0)
        self.crs: str | None = index.get("crs")
        self.colours: bool = bool(index["colours"])
        self.tile_size: float = float(index["tile_size"])
        bulk = index.get("bulk")
        self.bulk: Box = (
            (np.array(bulk[0], np.float64), np.array(bulk[1], np.float64)) if bulk is not None else (self.low, self.high)
        )
        self._cache: OrderedDict[int, Node] = OrderedDict()
        self._lock = threading.RLock()

    def __repr__(self) -> str:
        return f"Scene({str(self.path)!r}, {len(self.tiles)} tiles, {self.points:,} points)"

    def __reduce__(self) -> tuple[Any, tuple[str, int | None]]:
        return open_scene, (os.path.abspath(self.path), self.cache_bytes)

    def cached(self) -> list[int]:
        """The tiles whose trees are loaded, least recently used first."""
        with self._lock:
            return list(self._cache)

    def tree(self, index: int) -> Node:
        """Tile ``index``'s tree, from the cache or loaded (dropping the least recently used beyond the budget)."""
        with self._lock:
            if index in self._cache:
                self._cache.move_to_end(index)
                return self._cache[index]
            tile = self.tiles[index]
            if self.cache_bytes is not None:
                # Room first: the tree being dropped and the one loaded never both count.
                held = sum(self.tiles[i].tree_bytes for i in self._cache)
                while self._cache and held + tile.tree_bytes > self.cache_bytes:
                    dropped, _ = self._cache.popitem(last=False)
                    held -= self.tiles[dropped].tree_bytes
            if not tile.path.is_file():
                raise FileNotFoundError(
                    errno.ENOENT, f"a tile of the scene {self.path} is missing", str(tile.path)
                )
            tree = load_tree(tile.path)
            self._cache[index] = tree
            return tree

    def drop_cache(self) -> None:
        with self._lock:
            self._cache.clear()

    def reached(
        self, origins: npt.NDArray[np.float64], directions: npt.NDArray[np.float64], radii: npt.NDArray[np.float64],
        widths: npt.NDArray[np.float64] | None,
    ) -> list[int]:
        """The tiles some of these rays may see a point of, in the index's order.

        The rays are an image's, as ``Node.cast_rays`` takes them: shapes
        ``(H, W, 3)`` and ``(H, W)``, broadcast alike. A point is within a
        ray's reach at most ``radius * s + width`` from its line, ``s`` its
        distance along the ray, at ``t >= 0``. Each block of pixels is
        tested as one ray, through the block's middle, whose reach is grown
        to cover every ray of the block; a tile is reached when such a ray,
        at ``t >= 0``, passes through the tile's box grown by that reach. So
        no tile a ray can see a point of is left out, and a few whose boxes
        a block's rays only pass near may be let in.
        """
        blocks = _ray_blocks(origins, directions, radii, widths)
        reached = np.zeros(len(self.tiles), dtype=bool)
        for index in range(len(self.tiles)):
            reached[index] = _blocks_reach_box(self._lows[index], self._highs[index], *blocks)
        return [int(index) for index in np.flatnonzero(reached)]


# Pixels a side of the blocks the tiles' boxes are tested against.
_BLOCK = 8


def _ray_blocks(
    origins: npt.NDArray[np.float64], directions: npt.NDArray[np.float64], radii: npt.NDArray[np.float64],
    widths: npt.NDArray[np.float64] | None,
) -> tuple[npt.NDArray[np.float64], ...]:
    """One ray per block of pixels: its origin and unit direction, and what its reach adds to a ray's.

    A point within reach of a ray of the block, at distance ``s <= d`` from
    that ray's origin, lies within ``offset + s * chord`` of the block's ray
    (``offset`` the distance between their origins, ``chord`` between their
    unit directions), so the block's ray reaches it with ``radius`` the
    block's widest plus its widest chord, and ``width`` its widest plus the
    offset, over distances grown by the offset.
    """
    shape = np.broadcast_shapes(directions.shape[:-1], radii.shape, () if widths is None else widths.shape)
    if len(shape) == 1:
        shape = (1, shape[0])
    height, width = shape
    rows, cols = -(-height // _BLOCK), -(-width // _BLOCK)

    def blocked(values: npt.NDArray[np.float64], channels: tuple[int, ...]) -> npt.NDArray[np.float64]:
        full = np.full((rows * _BLOCK, cols * _BLOCK, *channels), np.nan)
        full[:height, :width] = np.broadcast_to(values, shape + channels)
        return full.reshape(rows, _BLOCK, cols, _BLOCK, *channels).swapaxes(1, 2).reshape(rows * cols, _BLOCK**2, *channels)

    with np.errstate(invalid="ignore", divide="ignore"):
        units = directions / np.linalg.norm(directions, axis=-1, keepdims=True)
        units = np.where(np.isfinite(units).all(axis=-1, keepdims=True), units, np.nan)
        unit_blocks = blocked(units, (3,))
        valid = np.isfinite(unit_blocks).all(axis=-1)
        keep = valid.any(axis=1)
        unit_blocks, valid = unit_blocks[keep], valid[keep]
        origin_blocks = blocked(origins, (3,))[keep]
        middle = np.nanmean(unit_blocks, axis=1)
        middle /= np.linalg.norm(middle, axis=-1, keepdims=True)
        centre = np.nanmean(np.where(valid[..., None], origin_blocks, np.nan), axis=1)
        chord = np.nanmax(np.linalg.norm(unit_blocks - middle[:, None], axis=-1), axis=1)
        offset = np.nanmax(np.where(valid, np.linalg.norm(origin_blocks - centre[:, None], axis=-1), np.nan), axis=1)
        radius = np.nanmax(np.where(valid, blocked(radii, ())[keep], np.nan), axis=1) + chord
        width_ = offset + (0.0 if widths is None else np.nanmax(np.where(valid, blocked(widths, ())[keep], np.nan), axis=1))
    return centre, middle, np.nan_to_num(radius), np.nan_to_num(width_), offset


def _blocks_reach_box(
    low: npt.NDArray[np.float64], high: npt.NDArray[np.float64], origins: npt.NDArray[np.float64],
    directions: npt.NDArray[np.float64], radii: npt.NDArray[np.float64], widths: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.float64],
) -> bool:
    """Whether any of the blocks' rays may see a point inside the box (a slab test against the box grown by its reach)."""
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        # The farthest a point of the box can lie from a ray of the block bounds its distance along that ray.
        far = np.linalg.norm(np.maximum(np.abs(low - origins), np.abs(high - origins)), axis=1) + offsets
        reach = radii * far + widths
        # A margin for the rounding of the walk's own arithmetic.
        scale = far + np.abs(origins).max(axis=1) + max(np.abs(high).max(), np.abs(low).max())
        reach = reach * (1 + 1e-6) + 1e-9 * scale
        lo = low - reach[:, None]
        hi = high + reach[:, None]
        first = (lo - origins) / directions
        second = (hi - origins) / directions
        near = np.minimum(first, second)
        beyond = np.maximum(first, second)
        # A ray along a face's plane: inside the slab everywhere, or nowhere.
        flat = directions == 0
        inside = (origins >= lo) & (origins <= hi)
        near = np.where(flat, np.where(inside, -np.inf, np.inf), near)
        beyond = np.where(flat, np.where(inside, np.inf, -np.inf), beyond)
        enter = np.maximum(near.max(axis=1), 0.0)
        leave = beyond.min(axis=1)
        return bool(np.any(leave >= enter))


def _read_index(path: Path) -> dict[str, Any]:
    """The index's fields, checked; ValueError naming the file when it is damaged."""
    with open(path, "rb") as stream:
        raw = stream.read()

    def damaged(reason: str) -> ValueError:
        return ValueError(f"{path} is not a usable scene index: {reason}")

    try:
        index = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise damaged(f"it is not valid JSON ({error})") from None
    if not isinstance(index, dict) or index.get("format") != INDEX_FORMAT:
        raise damaged(f'it does not say "format": "{INDEX_FORMAT}"')
    if index.get("version") != INDEX_VERSION:
        raise damaged(f"version {index.get('version')!r}, where this tessark reads version {INDEX_VERSION}")
    for key, kind in (("tiles", list), ("colours", bool), ("tile_size", (int, float))):
        if not isinstance(index.get(key), kind) or isinstance(index.get(key), bool) is not (kind is bool):
            raise damaged(f"{key!r} is missing or of the wrong type")
    if not (index["tile_size"] > 0 and math.isfinite(index["tile_size"])):
        raise damaged(f"tile_size {index['tile_size']!r} is not a positive number")
    if index.get("crs") is not None and not isinstance(index["crs"], str):
        raise damaged("'crs' is neither text nor null")
    if not index["tiles"]:
        raise damaged("it lists no tiles")
    for number, entry in enumerate(index["tiles"]):
        if not isinstance(entry, dict):
            raise damaged(f"tile {number} is not an object")
        if not isinstance(entry.get("path"), str) or not entry["path"]:
            raise damaged(f"tile {number} has no path")
        points = entry.get("points")
        if not isinstance(points, int) or isinstance(points, bool) or points < 1:
            raise damaged(f"tile {number} ({entry['path']}) has no positive whole count of points")
        corners = [_vector(entry.get(key)) for key in ("low", "high")]
        if corners[0] is None or corners[1] is None or not np.all(corners[0] <= corners[1]):
            raise damaged(f"tile {number} ({entry['path']}) has no box of two corners, low below high")
    bulk = index.get("bulk")
    if bulk is not None and (
        not isinstance(bulk, list) or len(bulk) != 2 or _vector(bulk[0]) is None or _vector(bulk[1]) is None
    ):
        raise damaged("'bulk' is not two corners")
    return index


def _vector(value: object) -> npt.NDArray[np.float64] | None:
    if not isinstance(value, list) or len(value) != 3 or not all(
        isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
    ):
        return None
    vector = np.array(value, np.float64)
    return vector if np.all(np.isfinite(vector)) else None


def cells_of(values: npt.NDArray[np.float64], size: float) -> npt.NDArray[np.int64]:
    """The cell ``k`` of each value, ``k * size <= value < (k + 1) * size`` as float64 computes both bounds."""
    cells = np.floor(values / size).astype(np.int64)
    # The division rounds: move the values it put across a bound back.
    cells -= (cells * size > values).astype(np.int64)
    cells += ((cells + 1) * size <= values).astype(np.int64)
    return cells


def tile_name(cell: tuple[int, int]) -> str:
    return f"tile_{cell[0]}_{cell[1]}{TREE_SUFFIX}"


@dataclass
class _Input:
    path: Path
    colours: bool | None = None
    crs: str | None = None
    # What read_points divides this file's colours by; 1 for inputs read whole (already divided).
    colour_scale: float = 1.0


def make_scene(
    inputs: Sequence[str | os.PathLike[str]] | str | os.PathLike[str], out_dir: str | os.PathLike[str],
    tile_size: float, *, max_points_per_node: int = DEFAULT_MAX_POINTS, progress: bool = True,
) -> Scene:
    """Cuts point files into tiles of ``tile_size`` and writes them with their index, ``out_dir/scene.json``.

    ``inputs`` are files ``read_points`` reads (many LAZ tiles, or one huge
    file). Each point lands in the tile of its cell, ``[kx * S, (kx + 1) *
    S)`` in x and ``[ky * S, (ky + 1) * S)`` in y (z is not split), saved as
    ``out_dir/tile_<kx>_<ky>.octree``, a tree of ``max_points_per_node``
    built from that tile's points alone, in the order they were read.
    LAS and LAZ are read a chunk at a time and every input's points are
    spilled per cell to temporary files in ``out_dir``, so the memory used
    is bounded by the largest tile whatever the input's size. Colours are
    kept when every input has them (and an input without them among inputs
    with them is refused); a LAS file's coordinate system is kept as WKT.
    With ``progress`` and standard error on a terminal, tqdm bars follow the
    reading and the building.

    The tiles and then the index are written through temporary files, so an
    interrupted run leaves no half-written one under its final name (and an
    index of an earlier run in ``out_dir`` is removed first, as it would
    describe tiles being replaced). Raises UserError when the inputs hold no
    point, or disagree on colours or coordinate system; ValueError naming
    a file that cannot be read.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    if not inputs:
        raise ValueError("make_scene needs at least one input")
    if isinstance(tile_size, bool) or not isinstance(tile_size, (int, float)) or not (
        math.isfinite(tile_size) and tile_size > 0
    ):
        raise ValueError(f"tile_size must be a positive number, got {tile_size!r}")
    if isinstance(max_points_per_node, bool) or not isinstance(max_points_per_node, int) or max_points_per_node < 1:
        raise ValueError(f"max_points_per_node must be a whole number of at least 1, got {max_points_per_node!r}")
    size = float(tile_size)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    index_path = out / INDEX_NAME
    index_path.unlink(missing_ok=True)
    spill = Path(tempfile.mkdtemp(prefix=".tessark-tiling-", dir=out))
    try:
        sources = [_Input(Path(path)) for path in inputs]
        counts, crs = _spill(sources, spill, size, progress)
        if not counts:
            raise UserError(f"the inputs ({', '.join(str(s.path) for s in sources)}) hold no points")
        colours = bool(sources[0].colours)
        scales = np.array([source.colour_scale for source in sources], np.float32)
        entries, bulk = _build_tiles(counts, spill, out, scales if colours else None, max_points_per_node, progress)
    finally:
        shutil.rmtree(spill, ignore_errors=True)
    index = {
        "format": INDEX_FORMAT,
        "version": INDEX_VERSION,
        "tile_size": size,
        "colours": colours,
        "crs": crs,
        "max_points_per_node": max_points_per_node,
        "points": sum(entry["points"] for entry in entries),
        "bulk": bulk,
        "tiles": entries,
    }
    with atomic_file(index_path) as stream:
        stream.write((json.dumps(index, indent=1) + "\n").encode("utf-8"))
    return Scene(index_path)


def _chunks(source: _Input) -> Iterator[tuple[npt.NDArray[np.float64], npt.NDArray[np.float32] | None]]:
    """An input's points a chunk at a time: LAS and LAZ in chunks, the other formats whole."""
    if source.path.suffix.lower() in (".las", ".laz"):
        reader = read_las_chunks(source.path)
        source.crs = reader.crs
        for positions, stored in reader.chunks:
            yield positions, None if stored is None else stored.astype(np.float32)
        source.colour_scale = reader.colour_scale
    else:
        positions, colours = read_points(source.path)
        yield positions, colours


def _spill(
    sources: list[_Input], folder: Path, size: float, progress: bool
) -> tuple[dict[tuple[int, int], int], str | None]:
    """Every input's points appended to their cell's file in ``folder``; the points per cell, and the inputs' CRS."""
    counts: dict[tuple[int, int], int] = {}
    crs: str | None = None
    crs_from: Path | None = None
    bar = progress_bar(progress, "the progress bar of make_scene", desc="reading", unit="pt", unit_scale=True)
    try:
        for number, source in enumerate(sources):
            for positions, colours in _chunks(source):
                has_colours = colours is not None
                if source.colours is None:
                    source.colours = has_colours
                    _check_colours_agree(sources[: number + 1])
                records = np.empty(len(positions), _SPILL)
                records["xyz"] = positions
                records["rgb"] = colours if colours is not None else 0.0
                records["input"] = number
                kx, ky = cells_of(positions[:, 0], size), cells_of(positions[:, 1], size)
                order = np.lexsort((ky, kx))
                keys = np.stack([kx[order], ky[order]], axis=1)
                starts = np.flatnonzero(np.r_[True, np.any(keys[1:] != keys[:-1], axis=1)])[: len(keys)]
                ends = [*starts[1:], len(keys)]
                for start, end in zip(starts, ends):
                    cell = (int(keys[start, 0]), int(keys[start, 1]))
                    with open(folder / f"{cell[0]}_{cell[1]}.bin", "ab") as stream:
                        records[order[start:end]].tofile(stream)
                    counts[cell] = counts.get(cell, 0) + int(end - start)
                if bar is not None:
                    bar.update(len(positions))
            found = source.crs
            if found is not None:
                if crs is not None and found != crs:
                    raise UserError(
                        f"{source.path} and {crs_from} are in different coordinate systems; "
                        "a scene's tiles share one"
                    )
                crs, crs_from = found, source.path
    finally:
        if bar is not None:
            bar.close()
    return counts, crs


def _check_colours_agree(sources: list[_Input]) -> None:
    coloured = [s for s in sources if s.colours]
    plain = [s for s in sources if s.colours is False]
    if coloured and plain:
        raise UserError(
            f"{plain[0].path} has no colours but {coloured[0].path} has: a scene's tiles hold colours for all "
            "their points or for none"
        )


def _build_tiles(
    counts: dict[tuple[int, int], int], spill: Path, out: Path, scales: npt.NDArray[np.float32] | None,
    max_points: int, progress: bool,
) -> tuple[list[dict[str, Any]], list[list[float]]]:
    """Each cell's tree built from its spilled points and saved; the index's entries, and the bulk's box."""
    total = sum(counts.values())
    # Every stride-th point of each tile gives the sample the bulk's box is taken from.
    stride = max(1, total // _BULK_SAMPLE)
    samples = []
    entries = []
    bar = progress_bar(
        progress, "the progress bar of make_scene", desc="building", unit="pt", unit_scale=True, total=total
    )
    try:
        for cell in sorted(counts):
            records = np.fromfile(spill / f"{cell[0]}_{cell[1]}.bin", _SPILL)
            positions = np.ascontiguousarray(records["xyz"])
            colours = None
            if scales is not None:
                # As read_points divides a file's colours: in float32, by the file's one scale.
                colours = np.ascontiguousarray(records["rgb"] / scales[records["input"]][:, None])
            del records
            tree = Node(max_points, positions) if colours is None else Node(max_points, positions, colours)
            name = tile_name(cell)
            save_tree(tree, out / name)
            del tree, colours
            (spill / f"{cell[0]}_{cell[1]}.bin").unlink()
            entries.append({
                "path": name, "cell": list(cell), "points": len(positions),
                "low": positions.min(axis=0).tolist(), "high": positions.max(axis=0).tolist(),
            })
            samples.append(positions[::stride].copy())
            if bar is not None:
                bar.update(len(positions))
    finally:
        if bar is not None:
            bar.close()
    low, high = robust_box(np.concatenate(samples))
    return entries, [low.tolist(), high.tolist()]

