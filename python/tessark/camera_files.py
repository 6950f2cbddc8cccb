"""Camera sets written by other tools: NeRF ``transforms.json`` and COLMAP models.

Both are turned into ``View``s in the renderer's convention (see
``tessark.camera``): NeRF poses are camera-to-world in OpenGL axes, COLMAP's
are world-to-camera in OpenCV axes; both files already put the top-left
pixel's centre at (0.5, 0.5), as the renderer does, and both give lens
distortion in COLMAP's (OpenCV's) terms, so the params pass unchanged.
"""

from __future__ import annotations

import codecs
import errno
import json
import math
import os
import re
import shutil
import struct
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, TypeVar

import numpy as np

from tessark import lens
from tessark.extras import require
from tessark.camera import pose_from_opengl, pose_from_world2cam
from tessark.views import MAX_IMAGE_SIDE, View

COLMAP_FILES = ("cameras.bin", "cameras.txt")
# COLMAP reads the binary model when all three are there, and the text one otherwise.
COLMAP_BINARY = ("cameras.bin", "images.bin", "points3D.bin")
# Cameras need no 3-D points: points3D.txt may be missing.
COLMAP_TEXT = ("cameras.txt", "images.txt")
# The files of a text model that pycolmap reads.
COLMAP_TEXT_FILES = ("rigs.txt", "cameras.txt", "frames.txt", "images.txt", "points3D.txt")
# COLMAP's camera models that are rendered: all of tessark.lens but our own.
COLMAP_MODELS = tuple(model for model in lens.MODELS if model != "ORTHOGRAPHIC")
# NeRF keys that carry lens distortion, in nerfstudio's and OpenCV's meaning.
NERF_DISTORTION = ("k1", "k2", "k3", "k4", "p1", "p2")
# nerfstudio's camera_model values that are rendered, and the NeRF keys
# each takes in COLMAP's parameter order after fx fy cx cy; any other
# non-zero distortion key is refused.
NERF_MODELS = {
    "EQUIRECTANGULAR": (),
    "OPENCV": ("k1", "k2", "p1", "p2"),
    "OPENCV_FISHEYE": ("k1", "k2", "k3", "k4"),
    # Ours, as tessark render writes maps: nerfstudio has no parallel camera.
    "ORTHOGRAPHIC": (),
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
    - a folder with ``cameras.bin``, ``images.bin`` and ``points3D.bin``, or
      ``cameras.txt`` and ``images.txt`` (``points3D.txt`` is not needed):
      a COLMAP sparse model, read with pycolmap (the ``cameras`` extra). As
      in COLMAP, the binary model is read when it is whole, and the text one
      otherwise; ``colmap_model_note`` says which one a folder holding both
      gives. Each registered image is a view named by its image name, in
      image-id order.

    Returns the views with ``cam2world`` in the renderer's convention and
    the lens as a ``model`` of ``tessark.lens`` with its ``params`` (and
    ``K``, its pinhole part, where it has one). COLMAP cameras of every model
    in ``COLMAP_MODELS`` are read. NeRF files give ``OPENCV`` (``k1 k2 p1
    p2``, nerfstudio's default; a non-zero ``k3`` makes it ``FULL_OPENCV``),
    ``OPENCV_FISHEYE`` (``k1 k2 k3 k4``; instant-ngp's ``is_fisheye``),
    ``PINHOLE`` or ``SIMPLE_PINHOLE``; without a ``camera_model`` a frame is
    ``OPENCV`` if a distortion key is non-zero and ``PINHOLE`` otherwise.
    nerfstudio's ``EQUIRECTANGULAR`` is COLMAP's, of params ``w h``; its
    ``fl_x fl_y cx cy``, where given, must be nerfstudio's for that size
    (``w/2 h w/2 h/2``). Any other model, a distortion key its model does
    not take, or an ``is_fisheye`` that is not a JSON boolean raises
    ValueError naming it. Text files may begin with a UTF-8 byte-order mark.

    Raises FileNotFoundError for a missing path, ValueError naming the file
    and the reason for anything it cannot use (no views, a malformed entry,
    a pose that is not a rotation and translation, an image size outside
    1..2^31-1, a zero or non-finite COLMAP quaternion, a COLMAP binary file
    cut short or declaring more than it holds, an ``images.txt`` whose
    images do not each take two lines, a ``cameras.txt`` camera of an
    unknown model or the wrong number of params, an image of a camera the
    cameras file does not hold, an ``EQUIRECTANGULAR`` camera whose ``w h``
    are not its image size), and ImportError naming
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
    with open(path, encoding="utf-8-sig") as stream:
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
            K: np.ndarray[Any, np.dtype[np.float64]] | None
            if entry.get("camera_model") == "EQUIRECTANGULAR":
                K, model, params = None, "EQUIRECTANGULAR", _nerf_panorama(entry, width, height)
            elif entry.get("camera_model") == "ORTHOGRAPHIC":
                # fl_x fl_y are pixels per unit, the rays parallel.
                intrinsics = _nerf_intrinsics(entry, width, height)
                K, model = None, "ORTHOGRAPHIC"
                params = intrinsics[[0, 1, 0, 1], [0, 1, 2, 2]]
            else:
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
    fisheye = _is_fisheye(entry)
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


def _nerf_panorama(entry: dict[str, Any], width: int, height: int) -> np.ndarray[Any, np.dtype[np.float64]]:
    """The params ``w h`` of a nerfstudio ``EQUIRECTANGULAR`` frame of that size.

    nerfstudio maps a panorama's pixels through fl_x = w/2, fl_y = h and the
    image centre, the longitude over the width and the latitude over the
    height, as COLMAP's model does; other values would stretch or shift it.
    """
    if _is_fisheye(entry):
        raise ValueError("is a fisheye (is_fisheye) with camera_model 'EQUIRECTANGULAR'")
    expected = {"fl_x": width / 2.0, "fl_y": float(height), "cx": width / 2.0, "cy": height / 2.0}
    wrong = {key: _number(entry[key], key) for key in expected if key in entry}
    wrong = {key: value for key, value in wrong.items() if not math.isclose(value, expected[key], rel_tol=1e-9)}
    if wrong:
        wanted = ", ".join(f"{key}={value:g}" for key, value in expected.items())
        listed = ", ".join(f"{key}={value}" for key, value in wrong.items())
        raise ValueError(
            f"is an EQUIRECTANGULAR camera of {width} x {height} pixels with {listed}; "
            f"nerfstudio maps a panorama of that size with {wanted}"
        )
    distortion = {key: _number(entry[key], key) for key in NERF_DISTORTION if key in entry}
    unused = {key: value for key, value in distortion.items() if value != 0.0}
    if unused:
        listed = ", ".join(f"{key}={value}" for key, value in unused.items())
        raise ValueError(f"has lens distortion ({listed}) that camera_model EQUIRECTANGULAR does not take")
    return np.array([width, height], dtype=np.float64)


def _is_fisheye(entry: dict[str, Any]) -> bool:
    # bool("false") is True: only JSON's own true and false are read.
    value = entry.get("is_fisheye", False)
    if not isinstance(value, bool):
        raise ValueError(f"has is_fisheye={value!r}, which is not a JSON boolean (true or false)")
    return value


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
    if number != int(number) or not 1 <= number <= MAX_IMAGE_SIDE:
        raise ValueError(f"has {key}={value!r}, which is not a whole number of pixels in 1..{MAX_IMAGE_SIDE}")
    return int(number)


def _numbers(value: Any, key: str) -> np.ndarray[Any, np.dtype[np.float64]]:
    try:
        return np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"has a {key} that is not a matrix of numbers") from error


def colmap_model_note(path: str | os.PathLike[str]) -> str:
    """Which of ``cameras.bin`` and ``cameras.txt`` a folder holding both is read from, and why; '' for any other path."""
    folder = Path(path)
    if not all((folder / file).is_file() for file in COLMAP_FILES):
        return ""
    missing = [file for file in COLMAP_BINARY if not (folder / file).is_file()]
    if not missing:
        return "read cameras.bin, not cameras.txt: the binary model wins when both are there, as in COLMAP"
    return f"read cameras.txt, not cameras.bin: the binary model needs {' and '.join(missing)} too"


def _read_colmap(folder: Path) -> list[View]:
    pycolmap = require("pycolmap", "reading COLMAP models")
    note = colmap_model_note(folder)
    try:
        binary = all((folder / file).is_file() for file in COLMAP_BINARY)
        if not binary and not all((folder / file).is_file() for file in COLMAP_TEXT):
            # Name the files of the form the folder's cameras file belongs to.
            form, files = ("text", COLMAP_TEXT) if (folder / "cameras.txt").is_file() else ("binary", COLMAP_BINARY)
            missing = " and ".join(file for file in files if not (folder / file).is_file())
            raise ValueError(f"the {form} model needs {', '.join(files)}; {missing} missing")
        names = _check_colmap_files(folder, binary)
        present = [file for file in COLMAP_TEXT_FILES if (folder / file).is_file()]
        if binary or ("points3D.txt" in present and not any(_has_bom(folder / file) for file in present)):
            reconstruction = _reconstruction(pycolmap, folder)
        else:
            # pycolmap refuses a text model without points3D.txt and reads a
            # byte-order mark as part of the first line; give it a copy that
            # has neither problem rather than write into the user's folder.
            with tempfile.TemporaryDirectory(prefix="tessark-colmap-") as copy:
                for file in present:
                    _copy_without_bom(folder / file, Path(copy) / file)
                if "points3D.txt" not in present:
                    (Path(copy) / "points3D.txt").write_text("")
                reconstruction = _reconstruction(pycolmap, Path(copy))
        # pycolmap ends a text model's image name at its first space; COLMAP's
        # layout gives the name the rest of the line.
        return _colmap_views(reconstruction, {} if binary else names, "cameras.bin" if binary else "cameras.txt")
    except ValueError as error:
        if note:
            raise ValueError(f"{error} ({note})") from error
        raise


def _has_bom(path: Path) -> bool:
    with open(path, "rb") as stream:
        return stream.read(len(codecs.BOM_UTF8)) == codecs.BOM_UTF8


def _copy_without_bom(source: Path, target: Path) -> None:
    with open(source, "rb") as reader, open(target, "wb") as writer:
        start = reader.read(len(codecs.BOM_UTF8))
        if start != codecs.BOM_UTF8:
            writer.write(start)
        shutil.copyfileobj(reader, writer)


def _reconstruction(pycolmap: Any, folder: Path) -> Any:
    try:
        return pycolmap.Reconstruction(str(folder))
    except (ValueError, RuntimeError, IndexError, KeyError) as error:
        # Drop the C++ source location COLMAP puts in front of its messages.
        reason = re.sub(r"^\[[\w.]+:\d+\]\s*", "", str(error))
        raise ValueError(f"pycolmap cannot read the model: {reason}") from error


def _colmap_views(reconstruction: Any, names: dict[int, str], cameras_file: str) -> list[View]:
    """The registered images' views; ``names`` replace pycolmap's image names by image id."""
    views = []
    for image_id in sorted(reconstruction.images):
        image = reconstruction.images[image_id]
        registered = getattr(image, "has_pose", None)
        if registered is None:
            registered = getattr(image, "registered", True)
        if not registered:
            continue
        name = names.get(image_id, str(image.name))
        camera = reconstruction.cameras[image.camera_id]
        model, params = _colmap_lens(name, image.camera_id, camera, cameras_file)
        # pycolmap 3.13 and later compute the pose through the image's frame.
        cam_from_world = image.cam_from_world
        if callable(cam_from_world):
            cam_from_world = cam_from_world()
        try:
            cam2world = pose_from_world2cam(cam_from_world.matrix())
        except ValueError as error:
            raise ValueError(f"image {name!r}: {error}") from error
        views.append(View(name, None, cam2world, int(camera.height), int(camera.width), model, params))
    return views


# The float64 parameters of each COLMAP camera model id, as pycolmap 4 stores
# them; the binary camera record has no length of its own.
COLMAP_MODEL_PARAMS = (3, 4, 4, 5, 8, 8, 12, 5, 4, 5, 12, 16, 4, 5, 3, 4, 6, 2)


def _check_colmap_files(folder: Path, binary: bool) -> dict[int, str]:
    """Checks the counts, lengths, image sizes, rotations and cameras of a COLMAP model before pycolmap reads it.

    pycolmap trusts the binary files' counts (and allocates by them) and
    reads a camera from whatever bytes follow; it takes a zero quaternion
    for the identity, and names neither file nor camera when a text camera
    has the wrong number of params or an image's camera is missing.
    Returns the image names by image id.
    """
    cameras_file, images_file = ("cameras.bin", "images.bin") if binary else ("cameras.txt", "images.txt")
    if binary:
        cameras = _checked(folder, cameras_file, _check_cameras_bin)
        images = _checked(folder, images_file, _check_images_bin)
        for file, check in (("points3D.bin", _check_points_bin), ("frames.bin", _check_frames_bin),
                            ("rigs.bin", _check_rigs_bin)):
            _checked(folder, file, check)
    else:
        cameras = _checked(folder, cameras_file, _check_cameras_txt)
        images = _checked(folder, images_file, _check_images_txt)
        _checked(folder, "frames.txt", _check_frames_txt)
    for image_id, (name, camera_id) in (images or {}).items():
        if camera_id not in (cameras or set()):
            raise ValueError(
                f"{images_file}: image {image_id} ({name!r}) uses camera {camera_id}, which {cameras_file} does not hold"
            )
    return {image_id: name for image_id, (name, _) in (images or {}).items()}


_Found = TypeVar("_Found")


def _checked(folder: Path, file: str, check: Callable[[Path], _Found]) -> _Found | None:
    """What ``check`` finds in the folder's ``file``; None when there is no such file."""
    path = folder / file
    if not path.is_file():
        return None
    try:
        return check(path)
    except ValueError as error:
        # The folder is named by read_cameras; name the file in it.
        raise ValueError(f"{file}: {error}") from error


class _Records:
    """A binary COLMAP file read record by record, each read checked against the bytes there are."""

    def __init__(self, path: Path, record: int, what: str) -> None:
        self.data = path.read_bytes()
        self.at = 0
        self.what = what
        self.count = self.take("<Q", "the count")[0]
        if self.count * record > len(self.data) - 8:
            raise ValueError(
                f"the file declares {self.count} {what}s of at least {record} bytes, "
                f"but holds {len(self.data) - 8} bytes after the count"
            )

    def take(self, layout: str, where: str) -> tuple[Any, ...]:
        size = struct.calcsize(layout)
        if self.at + size > len(self.data):
            raise ValueError(f"the file ends at byte {len(self.data)} inside {where}")
        values = struct.unpack_from(layout, self.data, self.at)
        self.at += size
        return values

    def skip(self, count: int, size: int, where: str) -> None:
        if count * size > len(self.data) - self.at:
            raise ValueError(
                f"{where} declares {count} entries of {size} bytes, but the file holds {len(self.data) - self.at} more"
            )
        self.at += count * size

    def name(self, where: str) -> str:
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise ValueError(f"the file ends inside the name of {where}")
        text = self.data[self.at : end].decode("utf-8", "replace")
        self.at = end + 1
        return text


def _check_cameras_bin(path: Path) -> set[int]:
    """The camera ids."""
    records = _Records(path, 24, "camera")
    ids = set()
    for index in range(records.count):
        where = f"camera {index + 1} of {records.count}"
        camera_id, model_id, width, height = records.take("<IiQQ", where)
        where = f"camera {camera_id}"
        if not 0 <= model_id < len(COLMAP_MODEL_PARAMS):
            raise ValueError(f"{where} has model id {model_id}, which is no COLMAP camera model")
        records.take(f"<{COLMAP_MODEL_PARAMS[model_id]}d", f"the parameters of {where}")
        _check_side(width, "width", where)
        _check_side(height, "height", where)
        ids.add(camera_id)
    return ids


def _check_images_bin(path: Path) -> dict[int, tuple[str, int]]:
    """The name and camera id of each image, by image id."""
    records = _Records(path, 64 + 1 + 8, "image")
    images = {}
    for index in range(records.count):
        where = f"image {index + 1} of {records.count}"
        image_id, *pose, camera_id = records.take("<I4d3dI", where)
        name = records.name(f"image {image_id}")
        where = f"image {image_id} ({name!r})"
        _check_quaternion(pose[:4], where)
        (points,) = records.take("<Q", f"the 2-D point count of {where}")
        records.skip(points, 24, f"{where}")
        images[image_id] = (name, camera_id)
    return images


def _check_points_bin(path: Path) -> None:
    records = _Records(path, 51, "3-D point")
    for index in range(records.count):
        where = f"3-D point {index + 1} of {records.count}"
        (track,) = records.take("<Q3d3BdQ", where)[-1:]
        records.skip(track, 8, f"the track of {where}")


def _check_frames_bin(path: Path) -> None:
    records = _Records(path, 68, "frame")
    for index in range(records.count):
        where = f"frame {index + 1} of {records.count}"
        frame_id, _, *pose, entries = records.take("<II4d3dI", where)
        _check_quaternion(pose[:4], f"frame {frame_id}")
        records.skip(entries, 16, f"frame {frame_id}")


def _check_rigs_bin(path: Path) -> None:
    records = _Records(path, 8, "rig")
    for index in range(records.count):
        where = f"rig {index + 1} of {records.count}"
        rig_id, sensors = records.take("<II", where)
        if sensors:
            records.take("<iI", f"the reference sensor of rig {rig_id}")
        for _ in range(max(sensors - 1, 0)):
            (has_pose,) = records.take("<iIB", f"a sensor of rig {rig_id}")[2:]
            if has_pose:
                records.take("<7d", f"a sensor pose of rig {rig_id}")


def _text_lines(path: Path) -> Iterator[tuple[int, str]]:
    """The file's lines, stripped, with their numbers from 1; a leading byte-order mark is dropped."""
    with open(path, encoding="utf-8-sig", errors="replace") as stream:
        for number, line in enumerate(stream, 1):
            yield number, line.strip()


def _check_cameras_txt(path: Path) -> set[int]:
    """The camera ids."""
    ids = set()
    for number, line in _text_lines(path):
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        where = f"camera {fields[0]}"
        if len(fields) < 4:
            raise ValueError(f"line {number}: {where} is not CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]: {line!r}")
        camera_id = _whole(fields[0], "the id", f"line {number}")
        for key, text in zip(("width", "height"), fields[2:4]):
            _check_side(_whole(text, key, where), key, where)
        model, params = fields[1], fields[4:]
        if model not in COLMAP_MODELS:
            raise ValueError(
                f"{where} has the model {model!r}, which is not rendered; the supported models are "
                f"{', '.join(COLMAP_MODELS)}"
            )
        names = lens.MODELS[model]
        if len(params) != len(names):
            raise ValueError(
                f"{where} has {len(params)} parameters, but {model} takes {len(names)} ({' '.join(names)})"
            )
        for name, text in zip(names, params):
            _real(text, name, where)
        ids.add(camera_id)
    return ids


def _check_images_txt(path: Path) -> dict[int, tuple[str, int]]:
    """The name and camera id of each image, by image id."""
    images = {}
    lines = _text_lines(path)
    for number, line in lines:
        if not line or line.startswith("#"):
            continue
        # The name is the rest of the line, spaces and all.
        fields = line.split(maxsplit=9)
        where = f"image {fields[0]}" + (f" ({fields[9]!r})" if len(fields) > 9 else "")
        if len(fields) < 10:
            raise ValueError(
                f"line {number}: {where} is not IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME: {line!r}"
            )
        _check_quaternion([_real(text, "the quaternion", where) for text in fields[1:5]], where)
        images[_whole(fields[0], "the id", f"line {number}")] = (fields[9], _whole(fields[8], "the camera id", where))
        # COLMAP takes the line after an image for its 2-D points, whatever it
        # holds: a file that leaves those lines out would lose every second
        # image without a word.
        layout = "each image takes two lines, the second holding its 2-D points as X Y POINT3D_ID, or empty"
        points = next(lines, None)
        if points is None:
            raise ValueError(f"line {number}: {where} is the last line, with no line of 2-D points after it; {layout}")
        if not _is_points_line(points[1]):
            raise ValueError(f"line {points[0]} should hold the 2-D points of {where}, but is {points[1]!r}; {layout}")
    return images


def _is_points_line(line: str) -> bool:
    fields = line.split()
    if len(fields) % 3:
        return False
    try:
        for x, y, point_id in zip(fields[0::3], fields[1::3], fields[2::3]):
            float(x), float(y), int(point_id)
    except ValueError:
        return False
    return True


def _check_frames_txt(path: Path) -> None:
    for _, line in _text_lines(path):
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        where = f"frame {fields[0]}"
        _check_quaternion([_real(text, "the quaternion", where) for text in fields[2:6]], where)


def _whole(text: str, key: str, where: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"{where} has {key} {text!r}, which is not a whole number") from None


def _real(text: str, key: str, where: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{where} has {key} {text!r}, which is not a number") from None


def _check_side(value: int, key: str, where: str) -> None:
    if not 1 <= value <= MAX_IMAGE_SIDE:
        raise ValueError(f"{where} has {key} {value}, outside 1..{MAX_IMAGE_SIDE} pixels")


def _check_quaternion(values: list[float], where: str) -> None:
    if len(values) != 4 or not all(math.isfinite(v) for v in values) or not any(values):
        raise ValueError(f"{where} has the rotation quaternion {values}, which is not a finite non-zero quaternion")


def _colmap_lens(
    image_name: str, camera_id: int, camera: Any, cameras_file: str
) -> tuple[str, np.ndarray[Any, np.dtype[np.float64]]]:
    """The model name and checked params of a pycolmap camera read from ``cameras_file``."""
    model = str(camera.model.name)
    where = f"{cameras_file}: camera {camera_id}"
    if model not in COLMAP_MODELS:
        raise ValueError(
            f"image {image_name!r} uses camera {camera_id} of model {model}, which is not rendered; "
            f"the supported models are {', '.join(COLMAP_MODELS)}"
        )
    try:
        params = lens.check_params(model, [float(p) for p in camera.params])
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from error
    # The panorama spans its params' size; another image size would cut or repeat it.
    if model == "EQUIRECTANGULAR" and (params[0] != camera.width or params[1] != camera.height):
        raise ValueError(
            f"{where} is EQUIRECTANGULAR with w={params[0]:g}, h={params[1]:g}, but its image is "
            f"{camera.width} x {camera.height} pixels; a panorama's w and h are its image size"
        )
    return model, params
