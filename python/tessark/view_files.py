"""One view rendered into its files: ``<name>.colour.png``, and its depth as ``<name>.depth.png`` or ``.npy``.

The unit of work of ``tessark render``, kept free of the command line so that
a runner spreading views over processes or machines calls the same
functions: ``outputs_exist`` to skip what an earlier run finished, and
``render_to_files`` for the rest. Each file goes through a temporary file and
a rename, and the depth map is checked before any is written and written
last, so a view whose files all exist was rendered completely. The depth PNG
records its scale, so a resumed run at another scale renders the view again.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.images import colour_image, depth_image
from tessark.render import render_view
from tessark.scenes import Scene
from tessark.views import View, box_corners, check_view_fits
from tessark.writers import (
    depth_png_values, read_depth_scale, remove_stale_temporaries, save_depth_npy, save_depth_png, save_png,
)

PathLike = str | os.PathLike[str]

# Suffixes dropped from a view's name: those of the images a camera file
# names. Other dots stay, so "scan.001" and "scan.002" keep apart.
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff", ".bmp", ".webp", ".ppm", ".pgm")

DEPTH_FORMATS = ("png", "npy", "both")
COLOUR_SUFFIX = ".colour"

# A view whose pixels see a point less often than this is most likely a
# mistake (a camera looking away, poses in other axes), not a picture.
BLIND_SHARE = 0.01


def describe_seen(share: float) -> str:
    """How much a view sees, said of a blind view: "sees nothing" or "sees a point in only 0.33% of its pixels"."""
    if share == 0.0:
        return "sees nothing"
    return f"sees a point in only {share:.2%} of its pixels"


def camera_file_hint(pixel_dilation: int, setting: str = "--dilation") -> str:
    """The likeliest cause of a blind view of a camera file rendered at ``pixel_dilation``.

    ``setting`` is how the user gave the dilation: the option, or the manifest's key.
    """
    if pixel_dilation == 0:
        return (
            f"with {setting} 0 a ray has no cone and passes between the points of all but the densest "
            f"clouds; try the default, {setting} 4"
        )
    return (
        "check the camera file's axes: a NeRF transform_matrix is camera-to-world in OpenGL axes "
        "(x right, y up, looking along -z); a COLMAP image holds world-to-camera in OpenCV axes "
        "(x right, y down, looking along +z)"
    )


# The scale a depth PNG gets when none is asked for and the depths fit:
# millimetres for metres.
DEFAULT_DEPTH_SCALE = 1000.0
DEPTH_PNG_MAX = 65535


def fitting_depth_scale(views: Iterable[View], low: npt.ArrayLike, high: npt.ArrayLike) -> tuple[float, float]:
    """A depth PNG scale at which every depth the views can see of the box ``low .. high`` fits 16 bits.

    Returns the scale and the bound on the depths: the largest distance from
    a view's camera to a corner of the box, which bounds a pinhole's depth
    along its axis, a panorama's distance and a map's depth below its plane
    alike. The scale is 1000 (millimetres for metres) when that fits, else
    the largest of 1, 2 and 5 times a power of ten that does, so a run's
    views share one round scale chosen before any is rendered.
    """
    corners = box_corners(low, high)
    farthest = 0.0
    for view in views:
        eye = np.asarray(view.cam2world, dtype=np.float64)[:3, 3]
        farthest = max(farthest, float(np.linalg.norm(corners - eye, axis=1).max()))
    if not np.isfinite(farthest):
        return DEFAULT_DEPTH_SCALE, farthest
    if farthest * DEFAULT_DEPTH_SCALE <= DEPTH_PNG_MAX:
        return DEFAULT_DEPTH_SCALE, farthest
    room = DEPTH_PNG_MAX / farthest
    power = 10.0 ** np.floor(np.log10(room))
    scale = max(step * power for step in (1.0, 2.0, 5.0) if step * power <= room)
    # Written as a user would type it: 0.05, not 0.05000000000000001.
    return float(f"{scale:.1g}"), farthest


@dataclass(frozen=True)
class OutputOptions:
    """Which files a view gets and how they are written.

    ``depth_scale`` is the depth PNG's value per unit of depth; a view whose
    depth PNG records another scale counts as not written, so a resumed run
    renders it again rather than mixing scales. ``depth_format`` is ``"png"``
    (16-bit, ``<name>.depth.png``), ``"npy"`` (float32, ``<name>.depth.npy``)
    or ``"both"``. ``depth_preview`` adds ``<name>.depth.preview.png``, the
    depth through a colormap for the eye. ``keep_folders`` keeps the folders
    of the view's name (``cam0/000.jpg`` writes ``cam0/000.colour.png``), for
    rigs whose cameras name their images alike. ``background`` (R, G, B in
    0..255) fills the pixels that see no point.
    """

    depth_scale: float = DEFAULT_DEPTH_SCALE
    depth_format: str = "png"
    depth_preview: bool = False
    keep_folders: bool = False
    background: tuple[int, ...] = (0, 0, 0)

    def __post_init__(self) -> None:
        if self.depth_format not in DEPTH_FORMATS:
            raise ValueError(f"depth_format must be one of {', '.join(DEPTH_FORMATS)}, got {self.depth_format!r}")
        background = self.background
        if len(background) != 3 or not all(
            isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 255 for value in background
        ):
            raise ValueError(f"background must be three whole numbers in 0..255, got {background!r}")


@dataclass(frozen=True)
class ViewPaths:
    """The files of one view; None for a kind the options do not ask for."""

    colour: Path
    depth_png: Path | None
    depth_npy: Path | None
    preview: Path | None

    def all(self) -> list[Path]:
        return [path for path in (self.colour, self.preview, self.depth_npy, self.depth_png) if path is not None]


@dataclass(frozen=True)
class ViewFiles:
    """What ``render_to_files`` wrote for one view."""

    paths: ViewPaths
    # The share of pixels that saw a point, in 0..1.
    seen: float


def output_name(view: View, keep_folders: bool = False) -> str:
    """The view's name without an image suffix, and without folders unless ``keep_folders``.

    ``"train/r_0.png"`` and ``"./train/r_0"`` give ``"r_0"``, or
    ``"train/r_0"`` with ``keep_folders``. Raises ValueError for a name that
    leaves nothing usable (empty, ``"."`` or ``".."``) and, with
    ``keep_folders``, for one that climbs out of the output folder (``..``).
    """
    parts = [part for part in re.split(r"[/\\]", view.name) if part not in ("", ".")]
    last = parts[-1] if parts else ""
    stem, suffix = os.path.splitext(last)
    if suffix.lower() in IMAGE_SUFFIXES:
        last = stem
        # A colour picture this module wrote (a camera file written beside
        # the pictures names them): its view keeps the name it was rendered as.
        if last.endswith(COLOUR_SUFFIX) and len(last) > len(COLOUR_SUFFIX):
            last = last[: -len(COLOUR_SUFFIX)]
    if last in ("", ".", ".."):
        raise ValueError(f"the view name {view.name!r} gives no file name")
    if not keep_folders:
        return last
    if ".." in parts:
        raise ValueError(f"the view name {view.name!r} climbs out of the output folder (..)")
    return "/".join([*parts[:-1], last])


def check_output_names(views: Iterable[View], keep_folders: bool = False, setting: str = "--keep-folders") -> None:
    """Raises ValueError when two views would write the same files.

    ``setting`` is how the user keeps the folders, named in the message: the option, or a manifest's key.
    """
    seen: dict[str, str] = {}
    for view in views:
        name = output_name(view, keep_folders)
        if name in seen:
            hint = "give them different names" + ("" if keep_folders else f", or keep their folders ({setting})")
            raise ValueError(
                f"the views {seen[name]!r} and {view.name!r} would both write "
                f"{name}.colour.png and {name}.depth.png; {hint}"
            )
        seen[name] = view.name


def output_paths(view: View, out_dir: PathLike, options: OutputOptions = OutputOptions()) -> ViewPaths:
    """The files of the view in ``out_dir`` that ``options`` asks for."""
    stem = str(Path(out_dir) / output_name(view, options.keep_folders))
    return ViewPaths(
        colour=Path(f"{stem}.colour.png"),
        depth_png=Path(f"{stem}.depth.png") if options.depth_format in ("png", "both") else None,
        depth_npy=Path(f"{stem}.depth.npy") if options.depth_format in ("npy", "both") else None,
        preview=Path(f"{stem}.depth.preview.png") if options.depth_preview else None,
    )


def outputs_exist(view: View, out_dir: PathLike, options: OutputOptions = OutputOptions()) -> bool:
    """Whether the view's files are in ``out_dir``, written as ``options`` asks: it was rendered completely.

    A depth PNG that records another scale than ``options.depth_scale``, or
    none, makes the view not written.
    """
    paths = output_paths(view, out_dir, options)
    if not all(path.is_file() for path in paths.all()):
        return False
    return paths.depth_png is None or _recorded_scale(paths.depth_png) == options.depth_scale


def other_depth_scale(view: View, out_dir: PathLike, options: OutputOptions = OutputOptions()) -> str | None:
    """The scale recorded in the view's depth PNG when it is there at another scale than ``options``'s.

    ``"none"`` for a depth PNG that records no scale; None when the file is
    missing, not asked for, or at the scale asked for.
    """
    depth = output_paths(view, out_dir, options).depth_png
    if depth is None or not depth.is_file():
        return None
    recorded = _recorded_scale(depth)
    if recorded == options.depth_scale:
        return None
    return "none" if recorded is None else f"{recorded:g}"


def recorded_depth_scale(view: View, out_dir: PathLike, options: OutputOptions = OutputOptions()) -> float | None:
    """The scale the view's depth PNG in ``out_dir`` records; None when it is missing, unreadable or records none."""
    depth = output_paths(view, out_dir, replace(options, depth_format="png")).depth_png
    return None if depth is None or not depth.is_file() else _recorded_scale(depth)


def _recorded_scale(path: Path) -> float | None:
    try:
        return read_depth_scale(path)
    except (OSError, ValueError):
        # A damaged or unreadable file is not a finished one.
        return None


def write_view_files(
    view: View, image: npt.NDArray[Any], out_dir: PathLike, options: OutputOptions = OutputOptions()
) -> ViewFiles:
    """Writes a rendered image of the view as its colour PNG and its depth files, as ``options`` asks.

    The depth is converted (and checked to fit) before anything is written,
    and the depth files are written last, the PNG at the very end. Folders
    kept from the view's name are made. Raises ValueError naming the depth
    PNG when a depth does not fit ``depth_scale``; nothing is written then.

    Nothing is written outside ``out_dir``: a folder or file under it that
    is a symbolic link leading out of it (``out/cam0 -> ../elsewhere``)
    raises ValueError naming the view and the link, checked as each folder
    is made and again right before each file is written.
    """
    paths = output_paths(view, out_dir, options)
    if paths.depth_png is not None:
        try:
            depth_png_values(image, options.depth_scale)
        except ValueError as error:
            raise ValueError(f"cannot write {paths.depth_png}: {error}") from error
    inside = _Inside(Path(out_dir), view)
    inside.make_folders(paths.colour.parent)
    inside.check(paths.colour)
    save_png(colour_image(image, options.background), paths.colour)
    if paths.preview is not None:
        inside.check(paths.preview)
        save_png(depth_image(image, background=options.background), paths.preview)
    if paths.depth_npy is not None:
        inside.check(paths.depth_npy)
        save_depth_npy(image, paths.depth_npy)
    if paths.depth_png is not None:
        inside.check(paths.depth_png)
        save_depth_png(image, paths.depth_png, options.depth_scale)
    return ViewFiles(paths, float(np.mean(np.asarray(image)[..., 3] > 0)))


class _Inside:
    """Keeps a view's writes inside the output folder, whatever links stand in it.

    The names are checked already (no ``..``, no absolute path); a link is
    what remains. Links at or above the output folder are the user's choice
    and stay allowed: only what lies below it must resolve inside it.
    """

    def __init__(self, out_dir: Path, view: View):
        self.out_dir = out_dir
        self.view = view
        out_dir.mkdir(parents=True, exist_ok=True)
        self.real = os.path.realpath(out_dir)

    def make_folders(self, folder: Path) -> None:
        # One level at a time, each checked before a folder is made in it:
        # mkdir(parents=True) would make folders at the far end of a link.
        current = self.out_dir
        for part in folder.relative_to(self.out_dir).parts:
            current = current / part
            try:
                current.mkdir()
            except FileExistsError:
                pass
            self.check(current)

    def check(self, path: Path) -> None:
        """Raises ValueError when ``path``, links followed, leaves the output folder.

        Called right before each write, so a link made while the view
        rendered is caught; the writers follow links as they are then.
        """
        if _within(os.path.realpath(path), self.real):
            return
        link = path
        current = self.out_dir
        for part in path.relative_to(self.out_dir).parts:
            current = current / part
            if current.is_symlink() and not _within(os.path.realpath(current), self.real):
                link = current
                break
        target = os.readlink(link) if link.is_symlink() else os.path.realpath(link)
        raise ValueError(
            f"the view {self.view.name!r} is not written: {link} is a link to {target}, which leads out of the "
            f"output folder {self.out_dir}"
        )


def _within(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def output_folders(views: Iterable[View], out_dir: PathLike, options: OutputOptions = OutputOptions()) -> list[Path]:
    """The folders the views' files go to: ``out_dir``, and those kept from their names."""
    return sorted({output_paths(view, out_dir, options).colour.parent for view in views} | {Path(out_dir)})


def clean_output_folders(
    views: Iterable[View], out_dir: PathLike, options: OutputOptions = OutputOptions(), started: float | None = None
) -> int:
    """Removes the stale temporary files of killed writers from the folders the views write to; returns how many.

    For a resumed run, before it writes: see ``writers.remove_stale_temporaries``
    for which are stale (``started``: the run's start, as ``time.time()``).
    A folder that leads out of ``out_dir`` through a link is left alone.
    """
    real = os.path.realpath(out_dir)
    removed = 0
    for folder in output_folders(views, out_dir, options):
        if _within(os.path.realpath(folder), real):
            removed += len(remove_stale_temporaries(folder, started))
    return removed


def render_to_files(
    node: Node | Scene,
    view: View,
    out_dir: PathLike,
    pixel_dilation: int = 4,
    options: OutputOptions = OutputOptions(),
    *,
    nearest: bool = False,
) -> ViewFiles:
    """Renders one view of the tree or scene (``render_view``) and writes its files into ``out_dir``.

    See ``write_view_files`` for what is written and when it raises; a view
    whose image the renderer cannot take or this machine cannot hold raises
    ValueError naming it before anything is rendered (``check_view_fits``).
    """
    check_view_fits(view, nearest)
    image = render_view(node, view, pixel_dilation, nearest=nearest)
    return write_view_files(view, image, out_dir, options)
