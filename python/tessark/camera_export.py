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


COLMAP_FOLDER = "colmap"


def write_colmap_text(views: Sequence[View], out_dir: str | os.PathLike[str], options: OutputOptions) -> Path:
    """Writes the views as a COLMAP text model in ``out_dir/colmap``: ``cameras.txt``, ``images.txt`` and an
    empty ``points3D.txt``; returns that folder.

    Each image is named as its colour file, relative to ``out_dir``, so the
    model and the pictures go together. COLMAP stores a rotation as a
    quaternion, whose text does not give back every bit of the pose: views
    rendered again from it agree with the pictures to rounding, not byte for
    byte (``transforms.json`` does). Only COLMAP's own camera models can be
    written: a map or a panorama raises ValueError naming it.
    """
    folder = Path(out_dir) / COLMAP_FOLDER
    cameras, images = [], []
    for index, view in enumerate(views, start=1):
        if view.model in ("ORTHOGRAPHIC", "EQUIRECTANGULAR"):
            raise ValueError(f"view {view.name!r} is {view.model}, which COLMAP's text model has no camera for")
        params = " ".join(repr(float(value)) for value in np.asarray(view.params, dtype=np.float64).tolist())
        cameras.append(f"{index} {view.model} {view.width} {view.height} {params}")
        rotation = np.asarray(view.cam2world, dtype=np.float64)[:3, :3].T
        translation = -rotation @ np.asarray(view.cam2world, dtype=np.float64)[:3, 3]
        qvec = " ".join(repr(float(v)) for v in _quaternion(rotation).tolist())
        tvec = " ".join(repr(float(v)) for v in translation.tolist())
        name = output_paths(view, out_dir, options).colour.relative_to(Path(out_dir)).as_posix()
        images.append(f"{index} {qvec} {tvec} {index} {name}\n")
    folder.mkdir(parents=True, exist_ok=True)
    header = "# written by tessark render: one camera per image\n"
    for file, lines in (("cameras.txt", cameras), ("images.txt", images), ("points3D.txt", [])):
        with atomic_file(folder / file) as stream:
            stream.write((header + "".join(line + "\n" for line in lines)).encode("utf-8"))
    return folder


def _quaternion(rotation: np.ndarray[Any, np.dtype[np.float64]]) -> np.ndarray[Any, np.dtype[np.float64]]:
    """The unit quaternion (w, x, y, z) of a rotation matrix, w >= 0, by the largest of its four squares."""
    m = rotation
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    squares = np.array([1 + trace, 1 + m[0, 0] - m[1, 1] - m[2, 2], 1 - m[0, 0] + m[1, 1] - m[2, 2],
                        1 - m[0, 0] - m[1, 1] + m[2, 2]])
    largest = int(np.argmax(squares))
    s = 2.0 * np.sqrt(squares[largest])
    if largest == 0:
        q = [s / 4, (m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s]
    elif largest == 1:
        q = [(m[2, 1] - m[1, 2]) / s, s / 4, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s]
    elif largest == 2:
        q = [(m[0, 2] - m[2, 0]) / s, (m[0, 1] + m[1, 0]) / s, s / 4, (m[1, 2] + m[2, 1]) / s]
    else:
        q = [(m[1, 0] - m[0, 1]) / s, (m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, s / 4]
    quaternion = np.array(q)
    return -quaternion if quaternion[0] < 0 else quaternion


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
