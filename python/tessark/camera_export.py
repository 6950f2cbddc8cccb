"""Writing the cameras of rendered views as a nerfstudio ``transforms.json`` beside their pictures.

Views the command makes (an orbit, a panorama, a map) have no camera file
of their own; without one their pictures cannot train a model or be
rendered again. ``write_transforms`` writes one frame per view with its
lens, its pose in OpenGL axes as nerfstudio stores it, and the names of the
colour and depth files, so that ``tessark render CLOUD --cameras
DIR/transforms.json --out OTHER`` writes the same files again, byte for byte.

Numbers are written as Python writes floats, the shortest text that reads
back to the same double, so the poses and lenses survive the round trip to
the last bit. ``ORTHOGRAPHIC``, which nerfstudio lacks, is written with its
own ``camera_model`` and ``fl_x fl_y`` (pixels per unit) ``cx cy``.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from tessark.view_files import OutputOptions, output_paths
from tessark.views import View
from tessark.writers import atomic_file

TRANSFORMS_NAME = "transforms.json"

# COLMAP's parameter names after fx fy cx cy, in nerfstudio's keys, for the
# models nerfstudio names; the rest are written as COLMAP's "params".
_NERF_KEYS = {
    "PINHOLE": (),
    "OPENCV": ("k1", "k2", "p1", "p2"),
    "OPENCV_FISHEYE": ("k1", "k2", "k3", "k4"),
    "ORTHOGRAPHIC": (),
}


def transforms(views: Sequence[View], out_dir: str | os.PathLike[str], options: OutputOptions) -> dict[str, Any]:
    """The nerfstudio-style camera file of ``views`` rendered into ``out_dir`` with ``options``."""
    out = Path(out_dir)
    frames = []
    for view in views:
        paths = output_paths(view, out, options)
        frame: dict[str, Any] = {"file_path": paths.colour.relative_to(out).as_posix()}
        depth = paths.depth_png or paths.depth_npy
        if depth is not None:
            frame["depth_file_path"] = depth.relative_to(out).as_posix()
        frame.update(_lens(view))
        opengl = np.array(view.cam2world, dtype=np.float64)
        # The renderer's camera looks along +z with y down; OpenGL's along -z with y up.
        opengl[:3, 1:3] *= -1.0
        frame["transform_matrix"] = opengl.tolist()
        frames.append(frame)
    data: dict[str, Any] = {"frames": frames}
    if options.depth_format in ("png", "both"):
        # nerfstudio's meaning: a depth PNG's value times this is the depth in the cloud's units.
        data["depth_unit_scale_factor"] = 1.0 / options.depth_scale
    return data


def write_transforms(
    views: Sequence[View], out_dir: str | os.PathLike[str], options: OutputOptions, name: str = TRANSFORMS_NAME
) -> Path:
    """Writes ``transforms(...)`` as ``out_dir/name`` through a temporary file; returns its path."""
    path = Path(out_dir) / name
    text = json.dumps(transforms(views, out_dir, options), indent=1)
    with atomic_file(path) as stream:
        stream.write(text.encode("utf-8") + b"\n")
    return path


def _lens(view: View) -> dict[str, Any]:
    params = [float(value) for value in np.asarray(view.params, dtype=np.float64).tolist()]
    entry: dict[str, Any] = {"camera_model": view.model, "w": int(view.width), "h": int(view.height)}
    if view.model == "EQUIRECTANGULAR":
        # nerfstudio reads focal lengths for every frame; for a panorama they are its own: half the width and
        # the height, the centre at the middle.
        entry.update(fl_x=view.width / 2.0, fl_y=float(view.height), cx=view.width / 2.0, cy=view.height / 2.0)
        return entry
    if view.model == "SIMPLE_PINHOLE":
        entry.update(camera_model="PINHOLE", fl_x=params[0], fl_y=params[0], cx=params[1], cy=params[2])
        return entry
    if view.model not in _NERF_KEYS:
        raise ValueError(f"view {view.name!r}: its camera model {view.model} has no camera file entry yet")
    fx, fy, cx, cy, *rest = params
    entry.update(fl_x=fx, fl_y=fy, cx=cx, cy=cy)
    entry.update(zip(_NERF_KEYS[view.model], rest))
    return entry
