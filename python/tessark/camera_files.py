"""Camera sets written by other tools: NeRF ``transforms.json`` and COLMAP models.

Both are turned into ``View``s in the renderer's convention (see
``tessark.camera``): NeRF poses are camera-to-world in OpenGL axes, COLMAP's
are world-to-camera in OpenCV axes; both files already put the top-left
pixel's centre at (0.5, 0.5), as the renderer does, and both give lens
distortion in COLMAP's (OpenCV's) terms, so the params pass unchanged.
"""

from __future__ import annotations

import errno
import json
import math
import os
import re
from pathlib import Path
from typing import Any

import numpy as np

from tessark import lens
from tessark.extras import require
from tessark.camera import pose_from_opengl, pose_from_world2cam
from tessark.views import View

COLMAP_FILES = ("cameras.bin", "cameras.txt")
# COLMAP's camera models that are rendered: all of tessark.lens but our own.
COLMAP_MODELS = tuple(model for model in lens.MODELS if model != "ORTHOGRAPHIC")
# NeRF keys that carry lens distortion, in nerfstudio's and OpenCV's meaning.
NERF_DISTORTION = ("k1", "k2", "k3", "k4", "p1", "p2")
# nerfstudio's camera_model values that are rendered, and the NeRF keys
# each takes in COLMAP's parameter order after fx fy cx cy; any other
# non-zero distortion key is refused.
NERF_MODELS = {
    "OPENCV": ("k1", "k2", "p1", "p2"),
    "OPENCV_FISHEYE": ("k1", "k2", "k3", "k4"),
    "PINHOLE": (),
    "SIMPLE_PINHOLE": (),
}
# Suffixes tried for a NeRF file_path given without one (the Blender scenes).
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".exr")


def read_cameras(path: str | os.PathLike[str]) -> list[View]:
    """Reads the views of a NeRF ``transforms.json`` or a COLMAP sparse model.

    ``path`` is one of:

    - a JSON file (or a folder holding ``transforms.json``) in the format of
      instant-ngp and nerfstudio: intrinsics ``fl_x fl_y cx cy w h`` shared at
      the top level or given per frame, or ``camera_angle_x`` (and optionally
      ``camera_angle_y``) with the size of the first frame's image (Pillow,
      the ``viz`` extra, reads it); ``fl_y`` defaults to ``fl_x`` and ``cx, cy``
      to the image centre. Each frame's ``transform_matrix`` is
      camera-to-world in OpenGL axes and its ``file_path`` is the view's name.
    - a folder with ``cameras.bin`` or ``cameras.txt`` and ``images.bin`` or
      ``images.txt``: a COLMAP sparse model, read with pycolmap (the
      ``cameras`` extra). Each registered image is a view named by its image
      name, in image-id order.

    Returns the views with ``cam2world`` in the renderer's convention and
    the lens as a ``model`` of ``tessark.lens`` with its ``params`` (and
    ``K``, its pinhole part, where it has one). COLMAP cameras of every model
    in ``COLMAP_MODELS`` are read. NeRF files give ``OPENCV`` (``k1 k2 p1
    p2``, nerfstudio's default; a non-zero ``k3`` makes it ``FULL_OPENCV``),
    ``OPENCV_FISHEYE`` (``k1 k2 k3 k4``; instant-ngp's ``is_fisheye``),
    ``PINHOLE`` or ``SIMPLE_PINHOLE``; without a ``camera_model`` a frame is
    ``OPENCV`` if a distortion key is non-zero and ``PINHOLE`` otherwise.
    Any other model, or a distortion key its model does not take, raises
    ValueError naming it.

    Raises FileNotFoundError for a missing path, ValueError naming the file
    and the reason for anything it cannot use (no views, a malformed entry,
    a pose that is not a rotation and translation), and ImportError naming
    the extra when pycolmap or Pillow is needed and missing.
    """
    name = os.fspath(path)
    location = Path(name)
    if not location.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    try:
        if location.is_dir():
            if any((location / file).is_file() for file in COLMAP_FILES):
                views = _read_colmap(location)
            elif (location / "transforms.json").is_file():
                views = _read_nerf(location / "transforms.json")
            else:
                raise ValueError(
                    "the folder holds neither a COLMAP model (cameras.bin or cameras.txt, "
                    "images.bin or images.txt) nor a NeRF transforms.json"
                )
        else:
            views = _read_nerf(location)
        if not views:
            raise ValueError("it holds no views")
    except ImportError:
        raise
    except Exception as error:
        # json, pycolmap and the checks here raise many types; callers get
        # one, with the cause chained.
        reason = str(error) or type(error).__name__
        raise ValueError(f"cannot read cameras from {name}: {reason}") from error
    return views


def _read_nerf(path: Path) -> list[View]:
    with open(path, encoding="utf-8") as stream:
        data = json.load(stream)
    if not isinstance(data, dict) or not isinstance(data.get("frames"), list):
        raise ValueError("expected a JSON object with a list of 'frames'")
    shared = {key: value for key, value in data.items() if key != "frames"}
    measured: tuple[int, int] | None = None
    views = []
    for index, frame in enumerate(data["frames"]):
        where = f"frame {index}"
        try:
            if not isinstance(frame, dict):
                raise ValueError("is not a JSON object")
            file_path = frame.get("file_path")
            if not isinstance(file_path, str) or not file_path:
                raise ValueError("has no file_path")
            where = f"frame {index} ({file_path})"
            # Per-frame intrinsics override the shared ones (nerfstudio).
            entry = {**shared, **frame}
            if "w" in entry and "h" in entry:
                width, height = _size(entry["w"], "w"), _size(entry["h"], "h")
            else:
                if measured is None:
                    measured = _measure_first_image(path.parent, data["frames"][0])
                width, height = measured
            K = _nerf_intrinsics(entry, width, height)
            model, params = _nerf_lens(entry, K)
            if "transform_matrix" not in frame:
                raise ValueError("has no transform_matrix")
            try:
                cam2world = pose_from_opengl(_numbers(frame["transform_matrix"], "transform_matrix"))
            except ValueError as error:
                raise ValueError(f"has a transform_matrix that is not a camera pose: {error}") from error
        except ValueError as error:
            raise ValueError(f"{where} {error}") from error
        views.append(View(file_path, K, cam2world, height, width, model, params))
    return views


def _nerf_lens(
    entry: dict[str, Any], K: np.ndarray[Any, np.dtype[np.float64]]
) -> tuple[str, np.ndarray[Any, np.dtype[np.float64]]]:
    """The COLMAP model and params of a NeRF frame whose pinhole part is ``K``.

    nerfstudio names its model in ``camera_model`` (its default, ``OPENCV``,
    when absent and a distortion key is non-zero); instant-ngp marks a
    fisheye with ``is_fisheye``. Both store OpenCV's coefficients, which are
    COLMAP's, in the pixel convention of COLMAP.
    """
    distortion = {key: _number(entry[key], key) for key in NERF_DISTORTION if key in entry}
    fisheye = bool(entry.get("is_fisheye"))
    model = entry.get("camera_model")
    if model is None:
        model = "OPENCV_FISHEYE" if fisheye else "OPENCV" if any(distortion.values()) else "PINHOLE"
    elif not isinstance(model, str) or model not in NERF_MODELS:
        raise ValueError(
            f"uses camera_model {model!r}, which is not rendered; the supported ones are {', '.join(NERF_MODELS)}"
        )
    elif fisheye and model != "OPENCV_FISHEYE":
        raise ValueError(f"is a fisheye (is_fisheye) with camera_model {model!r}")
    keys = NERF_MODELS[model]
    # OpenCV's k3 is COLMAP's FULL_OPENCV; nerfstudio writes it as 0 for OPENCV.
    if model == "OPENCV" and distortion.get("k3", 0.0) != 0.0:
        model, keys = "FULL_OPENCV", ("k1", "k2", "p1", "p2", "k3", "k4")
    unused = {key: value for key, value in distortion.items() if key not in keys and value != 0.0}
    if unused:
        listed = ", ".join(f"{key}={value}" for key, value in unused.items())
        raise ValueError(f"has lens distortion ({listed}) that camera_model {model} does not take")
    fx, fy, cx, cy = K[0, 0], K[1, 1], K[0, 2], K[1, 2]
    if model == "SIMPLE_PINHOLE":
        if fx != fy:
            raise ValueError(f"is a SIMPLE_PINHOLE camera with two focal lengths (fl_x={fx}, fl_y={fy})")
        return model, np.array([fx, cx, cy])
    coefficients = [distortion.get(key, 0.0) for key in keys]
    if model == "FULL_OPENCV":
        coefficients += [0.0, 0.0]  # k5 k6
    return model, np.array([fx, fy, cx, cy, *coefficients])


def _nerf_intrinsics(entry: dict[str, Any], width: int, height: int) -> np.ndarray[Any, np.dtype[np.float64]]:
    if "fl_x" in entry:
        fx = _number(entry["fl_x"], "fl_x")
    elif "camera_angle_x" in entry:
        fx = _focal(width, _number(entry["camera_angle_x"], "camera_angle_x"), "camera_angle_x")
    else:
        raise ValueError("has neither fl_x nor camera_angle_x")
    if "fl_y" in entry:
        fy = _number(entry["fl_y"], "fl_y")
    elif "camera_angle_y" in entry:
        fy = _focal(height, _number(entry["camera_angle_y"], "camera_angle_y"), "camera_angle_y")
    else:
        fy = fx
    # NeRF tools sample pixel centres at +0.5, so the image centre is the
    # default principal point, as in the renderer.
    cx = _number(entry["cx"], "cx") if "cx" in entry else width / 2.0
    cy = _number(entry["cy"], "cy") if "cy" in entry else height / 2.0
    if not (fx > 0.0 and fy > 0.0):
        raise ValueError(f"has a focal length that is not positive (fl_x={fx}, fl_y={fy})")
    return np.array([[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]], dtype=np.float64)


def _focal(pixels: int, angle: float, key: str) -> float:
    if not 0.0 < angle < math.pi:
        raise ValueError(f"has {key}={angle}, which is not an angle in (0, pi) radians")
    return 0.5 * pixels / math.tan(0.5 * angle)


def _measure_first_image(folder: Path, frame: Any) -> tuple[int, int]:
    """The size of the first frame's image, for files that give only an angle."""
    file_path = frame.get("file_path", "") if isinstance(frame, dict) else ""
    image = folder / file_path
    candidates = [image] if image.suffix else [image.with_name(image.name + s) for s in IMAGE_SUFFIXES]
    candidates.append(image)
    found = next((c for c in candidates if c.is_file()), None)
    if found is None:
        raise ValueError(
            f"gives no w and h, and the first frame's image {image} (to take the size from) does not exist"
        )
    pil = require("PIL.Image", "reading the image size of a NeRF file without w and h")
    try:
        with pil.open(found) as picture:
            width, height = picture.size
    except OSError as error:
        raise ValueError(f"gives no w and h, and its size cannot be read from {found}: {error}") from error
    return int(width), int(height)


def _number(value: Any, key: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"has {key}={value!r}, which is not a finite number")
    return float(value)


def _size(value: Any, key: str) -> int:
    number = _number(value, key)
    if number != int(number) or number < 1:
        raise ValueError(f"has {key}={value!r}, which is not a positive whole number of pixels")
    return int(number)


def _numbers(value: Any, key: str) -> np.ndarray[Any, np.dtype[np.float64]]:
    try:
        return np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"has a {key} that is not a matrix of numbers") from error


def _read_colmap(folder: Path) -> list[View]:
    pycolmap = require("pycolmap", "reading COLMAP models")
    try:
        reconstruction = pycolmap.Reconstruction(str(folder))
    except (ValueError, RuntimeError, IndexError, KeyError) as error:
        # Drop the C++ source location COLMAP puts in front of its messages.
        reason = re.sub(r"^\[[\w.]+:\d+\]\s*", "", str(error))
        raise ValueError(f"pycolmap cannot read the model: {reason}") from error
    views = []
    for image_id in sorted(reconstruction.images):
        image = reconstruction.images[image_id]
        registered = getattr(image, "has_pose", None)
        if registered is None:
            registered = getattr(image, "registered", True)
        if not registered:
            continue
        camera = reconstruction.cameras[image.camera_id]
        model, params = _colmap_lens(image.name, image.camera_id, camera)
        # pycolmap 3.13 and later compute the pose through the image's frame.
        cam_from_world = image.cam_from_world
        if callable(cam_from_world):
            cam_from_world = cam_from_world()
        try:
            cam2world = pose_from_world2cam(cam_from_world.matrix())
        except ValueError as error:
            raise ValueError(f"image {image.name!r}: {error}") from error
        views.append(View(str(image.name), None, cam2world, int(camera.height), int(camera.width), model, params))
    return views


def _colmap_lens(image_name: str, camera_id: int, camera: Any) -> tuple[str, np.ndarray[Any, np.dtype[np.float64]]]:
    """The model name and checked params of a pycolmap camera."""
    model = str(camera.model.name)
    if model not in COLMAP_MODELS:
        raise ValueError(
            f"image {image_name!r} uses camera {camera_id} of model {model}, which is not rendered; "
            f"the supported models are {', '.join(COLMAP_MODELS)}"
        )
    try:
        return model, lens.check_params(model, [float(p) for p in camera.params])
    except ValueError as error:
        raise ValueError(f"camera {camera_id}: {error}") from error
