"""Rendering a dataset, every view of every scan of a manifest, on a Dask cluster.

A manifest is a JSON file listing the scans::

    {"scans": [{"name": "office", "cloud": "scans/office.laz", "cameras": "cams/office/transforms.json",
                "max_points_per_node": 32, "pixel_dilation": 4, "nearest": false, "keep_folders": true}]}

``render_dataset`` writes ``OUT/<scan name>/<view name>.colour.png`` and
``.depth.png`` for each, the same files ``tessark render`` writes for that
scan alone with the same options; a scan's keys for the output and the
colours override the run's. The client reads only the manifest; the workers
read the camera files and clouds and write the pictures, so on a cluster of
several machines the manifest's folder and the output folder must be at the
same path on every worker (shared storage).

How the work is laid out, and why:

- Per scan, one task reads its camera file and lists the views whose files
  are not all there yet (a rerun renders only what is missing).
- One task builds (or loads) the scan's tree. Its result, the ``Node``, stays
  on the worker that made it; the client holds only the future.
- The views are rendered in batches, each a task that takes that future: a
  batch running on another worker receives the tree by pickle (the octree
  file bytes, out of band), and that worker keeps it for the next batches.
  The cloud itself never goes through the client.
- Only a few scans are in flight at once, and a scan's tree is dropped when
  its last batch is done, so a dataset of hundreds of scans holds a few
  trees at a time.
- A task whose worker dies is run again on another worker by the scheduler
  (up to its ``allowed-failures``, 3 by default), and a tree lost with its
  worker is built again. A scan whose inputs cannot be used fails alone, at
  once, and is reported in the summary; a task that raises anything else (a
  hiccup of shared storage) is run again ``retries`` times.
- When the cluster has had no worker for ``worker_timeout`` seconds (a
  local cluster whose workers kept dying stops restarting them), the run
  stops: what was not rendered counts as failed, and a rerun finishes it.
- Before a scan's views are rendered, the temporary files that writers
  killed in an earlier run left in its folders are removed.
- A scan whose cloud is a scene (``scene.json``) has no tree to send: each
  worker loads the tiles its views reach from shared storage into its own
  cache (``tile_cache`` bytes). Its views are ordered by the tiles they
  reach, and their batches are laid out over the workers in runs of that
  order (a worker's runs may still be taken by another), so that a worker
  keeps rendering from the tiles it has loaded.

Dask (the ``distributed`` extra) is needed to render, not to import this
module: ``render_dataset`` and the clusters name the extra when it is missing.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import json
import math
import os
import signal
import sys
import time
from collections import deque
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from _tessark import Node
from tessark.attributes import Attribute, command_attributes, point_count, write_attribute_images
from tessark.camera_files import read_cameras
from tessark.errors import UserError, describe_os_error
from tessark.extras import require
from tessark.readers import SUFFIXES
from tessark.render import view_tiles
from tessark.scenes import INDEX_NAME, Scene, is_scene_index, open_scene
from tessark.sources import COLOUR_BY, input_kind_problem, is_tree_file, open_source
from tessark.tree_files import DEFAULT_MAX_POINTS, TREE_SUFFIX
from tessark.view_files import (
    BLIND_SHARE, DEPTH_FORMATS, OutputOptions, PathLike, check_output_names, clean_output_folders, output_name,
    outputs_exist, render_to_files,
)
from tessark.views import View

DEFAULT_PIXEL_DILATION = 4
DEFAULT_BATCH_SIZE = 8
DEFAULT_RETRIES = 2
# Long enough for a remote cluster's workers to join late or come back.
DEFAULT_WORKER_TIMEOUT = 60.0
# The keys a scan may set for itself, over the run's options.
OUTPUT_KEYS = ("keep_folders", "depth_format", "depth_preview", "background", "colour_by")
SCAN_KEYS = ("name", "cloud", "cameras", "max_points_per_node", "pixel_dilation", "nearest", "attributes", *OUTPUT_KEYS)
# How a user keeps a scan's folders, named where names collide.
KEEP_FOLDERS_SETTING = '--keep-folders, or "keep_folders": true'


class ManifestError(ValueError):
    """A manifest that cannot be used; the message names the file and the entry."""


@dataclass(frozen=True)
class Scan:
    """One entry of a manifest, its paths made absolute."""

    name: str
    cloud: Path
    cameras: Path
    max_points_per_node: int = DEFAULT_MAX_POINTS
    pixel_dilation: int = DEFAULT_PIXEL_DILATION
    nearest: bool = False
    # None: as the run's options say.
    keep_folders: bool | None = None
    depth_format: str | None = None
    depth_preview: bool | None = None
    background: tuple[int, int, int] | None = None
    colour_by: str | None = None
    # Per-point attributes written as images beside each view (as --attribute).
    attributes: tuple[str, ...] = ()

    def options(self, run: OutputOptions) -> OutputOptions:
        """The run's output options with this scan's own over them."""
        own = {key: getattr(self, key) for key in OUTPUT_KEYS if key != "colour_by" and getattr(self, key) is not None}
        return dataclasses.replace(run, **own)


@dataclass(frozen=True)
class Failure:
    """Views of one scan that were not rendered, and why.

    ``views`` names the views that failed; it is empty when the scan failed
    before its views were known (its camera file could not be read).
    """

    scan: str
    views: tuple[str, ...]
    reason: str

    def __str__(self) -> str:
        if not self.views:
            return f"scan {self.scan!r}: {self.reason}"
        if len(self.views) == 1:
            return f"scan {self.scan!r}, view {self.views[0]!r}: {self.reason}"
        shown = ", ".join(self.views[:3]) + (", ..." if len(self.views) > 3 else "")
        return f"scan {self.scan!r}, {len(self.views)} views ({shown}): {self.reason}"


@dataclass(frozen=True)
class BlindView:
    """A view rendered that sees a point in less than 1 % of its pixels: most likely a mistake."""

    scan: str
    view: str  # its output name, as its files are named
    seen: float  # the share of pixels that see a point, in 0..1
    pixel_dilation: int


@dataclass(frozen=True)
class DatasetSummary:
    """What ``render_dataset`` did.

    ``rendered`` views were written, ``skipped`` had both files already,
    ``failed`` were not rendered (see ``failures``): every view of a scan
    whose cloud could not be used counts. A scan whose camera file cannot be
    read has views that are not known; ``unlisted`` counts those scans.
    ``blind`` lists the rendered views that see a point in less than 1 % of
    their pixels. ``seconds`` is the time from the first task to the last,
    without starting a cluster. ``stopped`` says why the run stopped before
    every view was tried (the cluster lost its workers), empty when it did
    not: the views not tried then count in ``failed``, and the scans not yet
    listed in ``unlisted``, without a ``failures`` entry each.
    """

    rendered: int
    skipped: int
    failed: int
    seconds: float
    failures: tuple[Failure, ...]
    unlisted: int = 0
    blind: tuple[BlindView, ...] = ()
    stopped: str = ""

    @property
    def views_per_second(self) -> float:
        return self.rendered / self.seconds if self.seconds > 0 else 0.0

    @property
    def ok(self) -> bool:
        return not self.failures and not self.stopped


# ---------------------------------------------------------------------------
# The manifest
# ---------------------------------------------------------------------------


def read_manifest(path: PathLike) -> list[Scan]:
    """Reads and checks a manifest; relative paths are taken from its folder.

    Each entry needs ``name`` (a folder name: no slashes, unique in the
    manifest), ``cloud`` (what ``tessark render`` reads: a point file, a
    COLMAP model folder with its points, a tree saved as ``.octree``, or a
    scene's index, ``scene.json``) and
    ``cameras`` (what ``read_cameras`` reads: a camera file of any camera
    model it supports); ``max_points_per_node`` (default 32; ignored for a
    saved tree), ``pixel_dilation`` (default 4) and ``nearest`` (true or
    false, default false: ``render_view``'s seamless mode) are optional, and
    so are the keys that override the run's options for this scan:
    ``keep_folders`` and ``depth_preview`` (true or false), ``depth_format``
    (png, npy or both), ``background`` ([R, G, B], 0..255 each) and
    ``colour_by`` (rgb, height or intensity; point files only, intensity
    LAS/LAZ only). ``attributes`` lists what ``tessark render --attribute``
    takes (LAS/LAZ dimensions, a saved tree's kept attributes, ``.npy``
    files, relative to the manifest's folder), written as images beside each
    view. Files are not opened here: a scan whose files are missing
    or unreadable fails alone when rendered.

    Raises ManifestError naming the file and the entry for anything else,
    and the OSError of ``open`` for a manifest that cannot be read.
    """
    manifest = Path(path)
    with open(manifest, "rb") as stream:
        text = stream.read()
    try:
        data = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise ManifestError(f"{manifest}: not a JSON file: {error}") from None
    if not isinstance(data, dict) or not isinstance(data.get("scans"), list):
        raise ManifestError(f'{manifest}: expected an object with a list "scans", as {{"scans": [{{"name": ...}}]}}')
    if not data["scans"]:
        raise ManifestError(f'{manifest}: the list "scans" is empty')
    folder = manifest.absolute().parent
    scans: list[Scan] = []
    taken: dict[str, int] = {}
    for index, entry in enumerate(data["scans"]):
        scan = _read_entry(entry, f"{manifest}: scans[{index}]", folder)
        if scan.name in taken:
            raise ManifestError(
                f"{manifest}: scans[{index}]: the name {scan.name!r} is already taken by scans[{taken[scan.name]}]"
            )
        taken[scan.name] = index
        scans.append(scan)
    return scans


def _read_entry(entry: Any, where: str, folder: Path) -> Scan:
    if not isinstance(entry, dict):
        raise ManifestError(f"{where}: expected an object, got {type(entry).__name__}")
    if isinstance(entry.get("name"), str):
        where += f" ({entry['name']!r})"
    unknown = sorted(set(entry) - set(SCAN_KEYS))
    if unknown:
        raise ManifestError(f"{where}: unknown key {unknown[0]!r}; a scan has {', '.join(SCAN_KEYS)}")
    for key in ("name", "cloud", "cameras"):
        if key not in entry:
            raise ManifestError(f"{where}: {key!r} is missing")
        if not isinstance(entry[key], str) or not entry[key]:
            raise ManifestError(f"{where}: {key!r} must be a non-empty string, got {entry[key]!r}")
    name = entry["name"]
    if "/" in name or "\\" in name or name in (".", ".."):
        raise ManifestError(f"{where}: the name must be a folder name without slashes, got {name!r}")
    cloud = folder / entry["cloud"]
    # A name without a suffix may be a COLMAP folder the client cannot see:
    # its worker judges it, and fails that scan alone.
    if cloud.suffix and input_kind_problem(cloud) is not None and not cloud.is_dir():
        raise ManifestError(
            f"{where}: the cloud {entry['cloud']!r} is neither a saved tree ({TREE_SUFFIX}), a point file "
            f"({', '.join(SUFFIXES)}), a scene's index ({INDEX_NAME}) nor a COLMAP model folder with its points"
        )
    limit = _whole_number(entry, "max_points_per_node", DEFAULT_MAX_POINTS, 1, where)
    dilation = _whole_number(entry, "pixel_dilation", DEFAULT_PIXEL_DILATION, 0, where)
    nearest = _true_or_false(entry, "nearest", where)
    keep_folders = _true_or_false(entry, "keep_folders", where)
    depth_preview = _true_or_false(entry, "depth_preview", where)
    depth_format = _one_of(entry, "depth_format", DEPTH_FORMATS, where)
    colour_by = _one_of(entry, "colour_by", COLOUR_BY, where)
    if colour_by is not None and (is_tree_file(cloud) or is_scene_index(cloud)):
        what = "a scene" if is_scene_index(cloud) else "a saved tree"
        raise ManifestError(f"{where}: 'colour_by' applies to point files only; {entry['cloud']!r} is {what}")
    if colour_by == "intensity" and cloud.suffix.lower() not in (".las", ".laz"):
        raise ManifestError(
            f"{where}: 'colour_by': 'intensity' needs a LAS or LAZ file, which records an intensity; "
            f"{entry['cloud']!r} is not one"
        )
    background = entry.get("background")
    if background is not None:
        if not (
            isinstance(background, list) and len(background) == 3
            and all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255 for v in background)
        ):
            raise ManifestError(f"{where}: 'background' must be [R, G, B], whole numbers in 0..255, got {background!r}")
        background = tuple(background)
    attributes = entry.get("attributes", [])
    if not (isinstance(attributes, list) and all(isinstance(name, str) and name for name in attributes)):
        raise ManifestError(f"{where}: 'attributes' must be a list of names or .npy files, got {attributes!r}")
    return Scan(
        name, cloud, folder / entry["cameras"], limit, dilation, bool(nearest), keep_folders, depth_format,
        depth_preview, background, colour_by,
        tuple(str(folder / name) if name.lower().endswith(".npy") else name for name in attributes),
    )


def _true_or_false(entry: dict[str, Any], key: str, where: str) -> bool | None:
    value = entry.get(key)
    if value is not None and not isinstance(value, bool):
        raise ManifestError(f"{where}: {key!r} must be true or false, got {value!r}")
    return value


def _one_of(entry: dict[str, Any], key: str, choices: Sequence[str], where: str) -> str | None:
    value = entry.get(key)
    if value is not None and value not in choices:
        raise ManifestError(f"{where}: {key!r} must be one of {', '.join(choices)}, got {value!r}")
    return value


def _whole_number(entry: dict[str, Any], key: str, default: int, least: int, where: str) -> int:
    value = entry.get(key, default)
    # JSON's true and false are ints to Python; neither is a count.
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ManifestError(f"{where}: {key!r} must be a whole number of at least {least}, got {value!r}")
    return value


# ---------------------------------------------------------------------------
# The tasks, run on the workers
# ---------------------------------------------------------------------------


# Errors that come from a scan's inputs themselves, so that another try
# would give the same: they fail the scan (or the view) at once, without a
# retry or a traceback in the workers' logs. Other errors, a storage hiccup
# among them, raise and are tried again.
INPUT_ERRORS = (
    ValueError, UserError, ImportError, FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError,
)


@dataclass(frozen=True)
class ScanError:
    """What a task returns instead of its result when the scan's inputs cannot be used."""

    reason: str


def plan_scan(
    scan: Scan, out_dir: Path, options: OutputOptions = OutputOptions(), started: float | None = None
) -> tuple[list[View], int] | ScanError:
    """The views of the scan still to render into ``out_dir``, and how many are done.

    A view whose depth PNG was written at another scale than ``options``'s is
    still to render: a resumed run never mixes scales. The stale temporary
    files of the scan's folders (older than ``started``, the run's start as
    ``time.time()``, or of a process that is gone) are removed first.
    """
    try:
        views = read_cameras(scan.cameras)
        check_output_names(views, options.keep_folders, KEEP_FOLDERS_SETTING)
        out_dir.mkdir(parents=True, exist_ok=True)
        clean_output_folders(views, out_dir, options, started)
        pending = [view for view in views if not outputs_exist(view, out_dir, options)]
        if is_scene_index(scan.cloud):
            pending = order_by_tiles(open_scene(scan.cloud), pending, scan.pixel_dilation)
    except INPUT_ERRORS as error:
        return ScanError(describe_error(error))
    return pending, len(views) - len(pending)


# Pixels a side of the coarse image whose rays stand for a pinhole view's when its views are ordered.
_ORDERING_STEP = 8


def order_by_tiles(scene: Scene, views: list[View], pixel_dilation: int) -> list[View]:
    """The views in an order where those that reach the same tiles come together.

    Sorted by the tiles each reaches, in the index's order, so that
    neighbouring views share their first tiles. Only the order depends on
    this: a pinhole view stands in for itself at an eighth of its size,
    which reaches about the same tiles, for a fraction of the rays.
    """
    def tiles(view: View) -> tuple[int, ...]:
        K = view.pinhole_K
        if K is not None and view.width >= 4 * _ORDERING_STEP and view.height >= 4 * _ORDERING_STEP:
            coarse = np.diag([1.0 / _ORDERING_STEP, 1.0 / _ORDERING_STEP, 1.0]) @ K
            view = View(view.name, coarse, view.cam2world, view.height // _ORDERING_STEP, view.width // _ORDERING_STEP)
        return tuple(view_tiles(scene, view, pixel_dilation))

    keys = [tiles(view) for view in views]
    order = sorted(range(len(views)), key=lambda index: (keys[index], index))
    return [views[index] for index in order]


def build_tree(scan: Scan, colour_by: str | None = None, tile_cache: int | None = None) -> Node | Scene | ScanError:
    """The scan's tree, opened as ``tessark render`` opens its input (``open_source``).

    ``colour_by`` colours a point file (as ``--colour-by``; a saved tree keeps its own colours). A
    scene's tree is its Scene, whose tiles each worker loads into a cache of ``tile_cache`` bytes.
    """
    try:
        tree = open_source(
            scan.cloud, max_points=scan.max_points_per_node, colour_by=None if is_tree_file(scan.cloud) else colour_by,
            tile_cache=tile_cache,
        ).tree
    except INPUT_ERRORS as error:
        return ScanError(describe_error(error))
    return tree


def render_batch(
    tree: Node | Scene | ScanError, views: list[View], out_dir: Path, pixel_dilation: int,
    options: OutputOptions = OutputOptions(), nearest: bool = False, attributes: tuple[str, ...] = (),
    cloud: Path | None = None,
) -> list[str | float] | ScanError:
    """Renders the views into their files, as ``options`` asks (``nearest``: the seamless mode).

    For each view, the share of its pixels that see a point (a float), or
    why it was not written (a string).

    A depth that does not fit ``options.depth_scale``, or a view that would
    be written through a link out of ``out_dir``, fails its view alone. A
    scan whose tree could not be made passes its ScanError on.
    """
    if isinstance(tree, ScanError):
        return tree
    try:
        # The attributes of the scan's cloud (``attributes``, as --attribute names them), read once per worker.
        values = _scan_attributes(cloud, attributes, point_count(tree)) if attributes and cloud is not None else []
    except INPUT_ERRORS as error:
        return ScanError(describe_error(error))
    outcomes: list[str | float] = []
    for view in views:
        try:
            files = render_to_files(tree, view, out_dir, pixel_dilation, options, nearest=nearest)
            if values:
                write_attribute_images(tree, view, values, out_dir, pixel_dilation, nearest, options.keep_folders)
        except ValueError as error:
            outcomes.append(describe_error(error))
        else:
            outcomes.append(files.seen)
    return outcomes


@functools.lru_cache(maxsize=4)
def _scan_attributes(cloud: Path, names: tuple[str, ...], points: int) -> list[Attribute]:
    return command_attributes(cloud, names, points)


def _tree_bytes(tree: Node) -> int:
    """About what the tree takes in memory and on the wire: the size of its octree file."""
    nodes, _, points = tree.len()
    # 88 bytes per node and 36 per coloured point.
    return 88 * nodes + 36 * points


def _register_tree_size() -> None:
    # Dask would otherwise take a tree for a few bytes, and think it free to
    # send and to keep.
    try:
        from dask.sizeof import sizeof
    except ImportError:
        return
    registry: Any = sizeof
    registry.register(Node)(_tree_bytes)


_register_tree_size()


# ---------------------------------------------------------------------------
# Clusters
# ---------------------------------------------------------------------------


def default_workers() -> int:
    """Worker processes of a local cluster when none are asked for: one per core."""
    return max(1, os.cpu_count() or 1)


@contextlib.contextmanager
def local_client(workers: int | None = None) -> Iterator[Any]:
    """A ``dask.distributed.Client`` of a new cluster of worker processes on this machine.

    Each worker runs one task at a time with ``cores // workers`` OpenMP
    threads (at least 1), so the workers together do not oversubscribe the
    cores. Worker processes are started as Dask starts them by default, with
    ``spawn`` (``forkserver`` is fine too); ValueError when Dask is configured
    to fork them, as a process forked after OpenMP has run can hang. The
    cluster listens on 127.0.0.1 only.
    """
    distributed = require("distributed", "a local Dask cluster")
    import dask

    count = default_workers() if workers is None else workers
    if count < 1:
        raise ValueError(f"a cluster needs at least one worker, got {count}")
    # Read again whenever a worker is restarted, so it is checked, not set here.
    method = dask.config.get("distributed.worker.multiprocessing-method")
    if method not in ("spawn", "forkserver"):
        raise ValueError(
            f"Dask is configured to start worker processes with {method!r}; tessark's need 'spawn' (Dask's "
            "default) or 'forkserver', as a process forked after OpenMP has run can hang "
            "(distributed.worker.multiprocessing-method)"
        )
    threads = str(max(1, (os.cpu_count() or 1) // count))
    # Dask sets these before it starts each worker process: OMP_NUM_THREADS
    # must be in place before the worker first loads OpenMP.
    with dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": threads}):
        cluster = distributed.LocalCluster(
            n_workers=count,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            # Its HTTP server (and dashboard, where bokeh is installed) on a
            # free port: two clusters on one machine must not collide.
            dashboard_address="127.0.0.1:0",
            env={"OMP_NUM_THREADS": threads},
        )
    try:
        client = distributed.Client(cluster)
    except BaseException:
        _close_within(None, cluster)
        raise
    try:
        yield client
    finally:
        _close_within(client, cluster)


# How long a local cluster may take to close before its worker processes are ended.
CLOSE_SECONDS = 20.0


def _close_within(client: Any, cluster: Any, seconds: float = CLOSE_SECONDS) -> None:
    """Closes the client and the cluster, each within ``seconds``.

    A nanny caught restarting a worker that keeps dying can leave the
    cluster's close waiting for ever; its worker processes are ended then,
    so a run that has stopped also ends.
    """
    if client is not None:
        with contextlib.suppress(Exception):
            client.close(timeout=seconds)
    try:
        cluster.close(timeout=seconds)
    except Exception:
        for nanny in list(getattr(cluster, "workers", {}).values()):
            pid = getattr(nanny, "pid", None)
            if pid:
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def connect(address: str, timeout: float = 30.0) -> Iterator[Any]:
    """A ``dask.distributed.Client`` of the running cluster whose scheduler is at ``address``."""
    distributed = require("distributed", "a Dask cluster")
    with distributed.Client(address, timeout=timeout) as client:
        yield client


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def render_dataset(
    manifest: PathLike | Sequence[Scan],
    out_dir: PathLike,
    client: Any = None,
    *,
    workers: int | None = None,
    depth_scale: float = 1000.0,
    depth_format: str = "png",
    depth_preview: bool = False,
    keep_folders: bool = False,
    background: Sequence[int] = (0, 0, 0),
    colour_by: str | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    retries: int = DEFAULT_RETRIES,
    worker_timeout: float = DEFAULT_WORKER_TIMEOUT,
    progress: bool = True,
    tile_cache: int | None = None,
) -> DatasetSummary:
    """Renders every view of every scan of the manifest into ``out_dir/<scan name>/``.

    ``manifest`` is a manifest file or the scans ``read_manifest`` returned.
    With ``client`` (a ``dask.distributed.Client``) the work runs on its
    cluster; without, on a new local cluster of ``workers`` processes (see
    ``local_client``), closed at the end. The output options and
    ``colour_by`` are those of ``tessark render`` (``OutputOptions``); a
    scan's own keys override them. Views whose files exist are skipped. At
    most ``batch_size`` views go into one task; a task that raises is tried
    ``retries`` more times. When the cluster has had no worker for
    ``worker_timeout`` seconds the run stops (see ``DatasetSummary.stopped``).
    A scan whose cloud is a scene is rendered from the tiles each worker
    loads, at most ``tile_cache`` bytes of them per worker (all when None).
    With ``progress`` and standard error on a terminal a tqdm bar counts the
    views.

    A scan that cannot be read, or a view that cannot be written, does not
    stop the others: the summary lists them with their reasons. Raises
    ManifestError for a bad manifest, ValueError for bad arguments, and
    ImportError naming the ``distributed`` extra when Dask is missing.
    """
    require("distributed", "tessark.distributed.render_dataset")
    if not (math.isfinite(depth_scale) and depth_scale > 0):
        raise ValueError(f"the depth scale must be a positive number, got {depth_scale}")
    options = OutputOptions(depth_scale, depth_format, depth_preview, keep_folders, tuple(background))
    if colour_by is not None and colour_by not in COLOUR_BY:
        raise ValueError(f"colour_by must be one of {', '.join(COLOUR_BY)}, got {colour_by!r}")
    if batch_size < 1:
        raise ValueError(f"a batch holds at least one view, got {batch_size}")
    if retries < 0:
        raise ValueError(f"retries must not be negative, got {retries}")
    if not worker_timeout > 0:
        raise ValueError(f"worker_timeout must be a positive number of seconds, got {worker_timeout}")
    if client is not None and workers is not None:
        raise ValueError("workers sets the size of a local cluster; it does not apply with a client")
    scans = list(manifest) if isinstance(manifest, Sequence) and not isinstance(manifest, str) else read_manifest(manifest)
    out = Path(out_dir).absolute()
    if tile_cache is not None and (isinstance(tile_cache, bool) or not isinstance(tile_cache, int) or tile_cache < 0):
        raise ValueError(f"tile_cache must be None or a whole number of bytes, at least 0, got {tile_cache!r}")
    settings = _Settings(options, colour_by, batch_size, retries, worker_timeout, tile_cache)
    if client is None:
        with local_client(workers) as own:
            return _Run(own, scans, out, settings).run(progress)
    return _Run(client, scans, out, settings).run(progress)


def describe_error(error: BaseException) -> str:
    """One line saying what went wrong, naming the file where there is one."""
    if isinstance(error, OSError):
        return " ".join(describe_os_error(error).split())
    return " ".join(str(error).split()) or type(error).__name__


@dataclass(frozen=True)
class _Settings:
    options: OutputOptions
    colour_by: str | None
    batch_size: int
    retries: int
    worker_timeout: float
    tile_cache: int | None = None


@dataclass
class _ScanInFlight:
    tree: Any  # the future of the scan's Node
    batches: int
    failed: bool = False


class _NoWorkers(Exception):
    """The cluster has had no worker for longer than the run waits."""


class _Run:
    def __init__(self, client: Any, scans: list[Scan], out: Path, settings: _Settings):
        self.client = client
        self.scans = scans
        self.out = out
        self.settings = settings
        self.rendered = self.skipped = self.failed = self.unlisted = 0
        self.failures: list[Failure] = []
        self.blind: list[BlindView] = []
        self.bar: Any = None
        self.stopped = ""
        # Since when the cluster has been seen without a worker; None while it has one.
        self.alone_since: float | None = None

    def run(self, progress: bool) -> DatasetSummary:
        distributed = require("distributed", "tessark.distributed.render_dataset")
        start = time.perf_counter()
        # The run's start as file times tell it: temporary files older than this are stale.
        started = time.time()
        plans = {
            scan.name: self._submit(plan_scan, scan, self.out / scan.name, scan.options(self.settings.options), started)
            for scan in self.scans
        }
        todo: deque[tuple[Scan, list[View]]] = deque()
        names = {plan.key: name for name, plan in plans.items()}
        outcomes: dict[str, Any] = {}
        try:
            listing = distributed.as_completed(plans.values(), with_results=True, raise_errors=False)
            while not listing.is_empty():
                for plan, outcome in self._next_done(listing):
                    outcomes[names[plan.key]] = outcome
        except _NoWorkers as stop:
            self._stop(stop, list(plans.values()))
        for scan in self.scans:
            if scan.name not in outcomes:
                self.unlisted += 1  # the run stopped before its views were known
                continue
            result = outcomes[scan.name]
            if isinstance(result, BaseException):
                self.failures.append(Failure(scan.name, (), describe_error(result)))
                self.unlisted += 1
                continue
            if isinstance(result, ScanError):
                self.failures.append(Failure(scan.name, (), result.reason))
                self.unlisted += 1
                continue
            pending, done = result
            self.skipped += done
            if pending:
                todo.append((scan, pending))
        del plans

        total = self.skipped + sum(len(pending) for _, pending in todo)
        if self.stopped:
            self._abandon(todo)
        if progress and todo and sys.stderr.isatty():
            tqdm = require("tqdm", "the progress bar of render_dataset")
            self.bar = tqdm.tqdm(total=total, initial=self.skipped, unit="view", file=sys.stderr)
        try:
            self._render(todo, distributed)
        finally:
            if self.bar is not None:
                self.bar.close()
        return DatasetSummary(
            self.rendered, self.skipped, self.failed, time.perf_counter() - start, tuple(self.failures), self.unlisted,
            tuple(sorted(self.blind, key=lambda blind: (blind.scan, blind.view))), self.stopped,
        )

    def _submit(self, task: Any, *args: Any, worker: str | None = None) -> Any:
        # A worker named is a preference: another takes the task when that one is busy or gone.
        where = {} if worker is None else {"workers": [worker], "allow_other_workers": True}
        return self.client.submit(task, *args, pure=False, retries=self.settings.retries, **where)

    def _next_done(self, finished: Any) -> list[tuple[Any, Any]]:
        """The futures of ``finished`` done since the last call, once there is one, each with its outcome.

        ``finished`` is an ``as_completed`` with results and without raising:
        the outcome is the task's result, or the exception it raised. The
        results are fetched as the tasks finish, so reading them never waits
        on a result held by a worker that has died since (a future done that
        way is lost, and waits for the task to be computed again).

        Raises _NoWorkers when the cluster stays without a worker meanwhile.
        """
        quiet_since = time.monotonic()
        while True:
            done = [_outcome(future, result) for future, result in finished.next_batch(block=False)]
            if done or finished.is_empty():
                return done
            # as_completed's own wait has no timeout to look at the cluster in.
            time.sleep(0.05)
            if time.monotonic() - quiet_since >= 1.0:
                self._check_workers()
                quiet_since = time.monotonic()

    def _check_workers(self) -> None:
        # A task waiting for a worker waits for ever: the scheduler does not
        # give up on an empty cluster, and a local cluster whose workers kept
        # dying as they started stops restarting them.
        try:
            alive = len(self.client.nthreads())
        except Exception:  # the scheduler unreachable: no worker to be had either
            alive = 0
        now = time.monotonic()
        if alive:
            self.alone_since = None
        elif self.alone_since is None:
            self.alone_since = now
        elif now - self.alone_since >= self.settings.worker_timeout:
            raise _NoWorkers(
                f"the cluster has had no worker for {now - self.alone_since:.0f} s, so the run stopped; "
                "run it again to render the rest"
            )

    def _stop(self, stop: _NoWorkers, futures: list[Any]) -> None:
        self.stopped = str(stop)
        # Cancelled, so that a remote cluster that gets workers later does not render for nobody.
        with contextlib.suppress(Exception):
            self.client.cancel([future for future in futures if not future.done()])

    def _abandon(self, todo: deque[tuple[Scan, list[View]]]) -> None:
        """Counts the views of scans not started as failed, the run having stopped."""
        while todo:
            _, pending = todo.popleft()
            self._count_failed(pending)

    def _render(self, todo: deque[tuple[Scan, list[View]]], distributed: Any) -> None:
        # Enough scans in flight that a tree is being built while others
        # render, few enough that the workers hold only a few trees.
        threads = sum(self.client.nthreads().values()) if todo else 0
        window = max(2, 2 * threads)
        in_flight: dict[str, _ScanInFlight] = {}
        batches: dict[Any, tuple[Scan, list[View]]] = {}  # by the future's key
        futures: dict[Any, Any] = {}
        finished = distributed.as_completed(with_results=True, raise_errors=False)

        def start_next() -> None:
            scan, pending = todo.popleft()
            tree = self._submit(build_tree, scan, scan.colour_by or self.settings.colour_by, self.settings.tile_cache)
            chunks = _split(pending, self.settings.batch_size)
            in_flight[scan.name] = _ScanInFlight(tree, len(chunks))
            options = scan.options(self.settings.options)
            # A scene's batches, in the order of the tiles they reach, go to the workers in runs.
            workers = sorted(self.client.nthreads()) if is_scene_index(scan.cloud) else []
            for number, chunk in enumerate(chunks):
                future = self._submit(
                    render_batch, tree, chunk, self.out / scan.name, scan.pixel_dilation, options, scan.nearest,
                    scan.attributes, scan.cloud, worker=workers[number * len(workers) // len(chunks)] if workers else None,
                )
                batches[future.key] = (scan, chunk)
                futures[future.key] = future
                finished.add(future)

        while todo and len(in_flight) < window:
            start_next()
        while batches:
            try:
                done = self._next_done(finished)
            except _NoWorkers as stop:
                self._stop(stop, [*futures.values(), *(state.tree for state in in_flight.values())])
                for _, chunk in batches.values():
                    self._count_failed(chunk)
                batches.clear()
                futures.clear()
                self._abandon(todo)
                return
            for future, outcome in done:
                scan, chunk = batches.pop(future.key)
                del futures[future.key]
                self._finished(outcome, scan, chunk, in_flight[scan.name])
                state = in_flight[scan.name]
                state.batches -= 1
                if state.batches == 0:
                    del in_flight[scan.name]  # the last reference to the tree: the cluster frees it
                    if todo:
                        start_next()

    def _finished(self, outcome: Any, scan: Scan, chunk: list[View], state: _ScanInFlight) -> None:
        if isinstance(outcome, list):
            self._count(scan, chunk, outcome)
        elif isinstance(outcome, ScanError) or state.tree.status == "error":
            # The tree could not be made, and every batch fails with it:
            # report the scan once.
            if not state.failed:
                reason = outcome.reason if isinstance(outcome, ScanError) else describe_error(state.tree.exception())
                self.failures.append(Failure(scan.name, (), reason))
                state.failed = True
            self._count_failed(chunk)
        else:
            reason = describe_error(outcome)
            keep = scan.options(self.settings.options).keep_folders
            self.failures.append(Failure(scan.name, tuple(output_name(view, keep) for view in chunk), reason))
            self._count_failed(chunk)

    def _count(self, scan: Scan, chunk: list[View], outcomes: list[str | float]) -> None:
        keep = scan.options(self.settings.options).keep_folders
        failed: dict[str, list[str]] = {}
        for view, outcome in zip(chunk, outcomes):
            if isinstance(outcome, str):
                failed.setdefault(outcome, []).append(output_name(view, keep))
            elif outcome < BLIND_SHARE:
                self.blind.append(BlindView(scan.name, output_name(view, keep), outcome, scan.pixel_dilation))
        for reason, names in failed.items():
            self.failures.append(Failure(scan.name, tuple(names), reason))
        bad = sum(len(names) for names in failed.values())
        self.rendered += len(chunk) - bad
        self.failed += bad
        if self.bar is not None:
            self.bar.update(len(chunk))

    def _count_failed(self, chunk: list[View]) -> None:
        self.failed += len(chunk)
        if self.bar is not None:
            self.bar.update(len(chunk))


def _outcome(future: Any, result: Any) -> tuple[Any, Any]:
    """A future and its outcome as ``as_completed(with_results=True, raise_errors=False)`` gives them, with a
    task's error (given as its type, value and traceback) as the exception itself."""
    if future.status == "error" and isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
        return future, result[1]
    return future, result


def _split(views: list[View], most: int) -> list[list[View]]:
    """The views in order, in as few batches of at most ``most`` as possible, of even sizes."""
    count = math.ceil(len(views) / most)
    size = math.ceil(len(views) / count)
    return [views[i : i + size] for i in range(0, len(views), size)]
