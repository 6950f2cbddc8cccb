"""One view rendered into its two files, ``<name>.colour.png`` and ``<name>.depth.png``.

The unit of work of ``tessark render``, kept free of the command line so that
a runner spreading views over processes or machines calls the same
functions: ``outputs_exist`` to skip what an earlier run finished, and
``render_to_files`` for the rest. Each file goes through a temporary file and
a rename, and the depth map is checked before either is written, so a view
whose two files both exist was rendered completely.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.images import colour_image
from tessark.views import View, pinhole_K_of
from tessark.writers import depth_png_values, save_depth_png, save_png

PathLike = str | os.PathLike[str]

# Suffixes dropped from a view's name: those of the images a camera file
# names. Other dots stay, so "scan.001" and "scan.002" keep apart.
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff", ".bmp", ".webp", ".ppm", ".pgm")


@dataclass(frozen=True)
class ViewFiles:
    """What ``render_to_files`` wrote for one view."""

    colour: Path
    depth: Path
    # The share of pixels that saw a point, in 0..1.
    seen: float


def output_name(view: View) -> str:
    """The view's name without folders and without an image suffix.

    ``"train/r_0.png"`` and ``"./train/r_0"`` give ``"r_0"``. Raises ValueError
    for a name that leaves nothing usable (empty, ``"."`` or ``".."``).
    """
    last = re.split(r"[/\\]", view.name)[-1]
    stem, suffix = os.path.splitext(last)
    if suffix.lower() in IMAGE_SUFFIXES:
        last = stem
    if last in ("", ".", ".."):
        raise ValueError(f"the view name {view.name!r} gives no file name")
    return last


def check_output_names(views: Iterable[View]) -> None:
    """Raises ValueError when two views would write the same files."""
    seen: dict[str, str] = {}
    for view in views:
        name = output_name(view)
        if name in seen:
            raise ValueError(
                f"the views {seen[name]!r} and {view.name!r} would both write "
                f"{name}.colour.png and {name}.depth.png; give them different names"
            )
        seen[name] = view.name


def output_paths(view: View, out_dir: PathLike) -> tuple[Path, Path]:
    """``(out_dir/<name>.colour.png, out_dir/<name>.depth.png)`` for the view."""
    name = output_name(view)
    folder = Path(out_dir)
    return folder / f"{name}.colour.png", folder / f"{name}.depth.png"


def outputs_exist(view: View, out_dir: PathLike) -> bool:
    """Whether both files of the view are in ``out_dir``: it was rendered completely."""
    return all(path.is_file() for path in output_paths(view, out_dir))


def write_view_files(
    view: View, image: npt.NDArray[Any], out_dir: PathLike, depth_scale: float = 1000.0
) -> ViewFiles:
    """Writes a rendered image of the view as its colour PNG and 16-bit depth PNG.

    The depth is converted (and checked to fit) before anything is written,
    and the depth file is written last. Raises ValueError naming the depth
    file when a depth does not fit ``depth_scale``; nothing is written then.
    """
    colour_path, depth_path = output_paths(view, out_dir)
    try:
        depth_png_values(image, depth_scale)
    except ValueError as error:
        raise ValueError(f"cannot write {depth_path}: {error}") from error
    save_png(colour_image(image), colour_path)
    save_depth_png(image, depth_path, depth_scale)
    return ViewFiles(colour_path, depth_path, float(np.mean(np.asarray(image)[..., 3] > 0)))


def render_to_files(
    node: Node, view: View, out_dir: PathLike, pixel_dilation: int = 4, depth_scale: float = 1000.0
) -> ViewFiles:
    """Renders one view of the tree and writes its two files into ``out_dir``.

    See ``write_view_files`` for what is written and when it raises.
    """
    image = node.render(pinhole_K_of(view), view.cam2world, (view.height, view.width), pixel_dilation)
    return write_view_files(view, image, out_dir, depth_scale)
