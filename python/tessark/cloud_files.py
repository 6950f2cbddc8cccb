"""Writing a coloured cloud: LAS/LAZ (keeping every dimension of a LAS input), PLY or NPZ.

Each file goes through ``atomic_file``, so a failed write leaves the
previous file or none. The suffix of the target, in any case, picks the
format:

- ``.las``, ``.laz``: with a LAS or LAZ source, its records as they were,
  every dimension and the header's scales, offsets and VLRs kept, with the
  colours set; a point format without colour is upgraded to the nearest one
  with it (0 to 2, 1 to 3, 4 to 5, 6 to 7, 9 to 10) and the file version
  raised where that format needs it. New colours are written in the
  source's scale: 8-bit values in the 16-bit fields when its colours are all
  1..255 at most (so the points kept as they were still read alike), the
  full 16-bit range otherwise. Without a LAS source, a LAS 1.2 file of
  point format 2 at the finest power-of-ten scale whose integers hold
  the cloud's extent.
- ``.ply``: binary little-endian, ``double`` x y z and ``uchar`` red green blue.
- ``.npz``: ``points`` (float64), ``colours`` (uint8) and, when given,
  ``photos`` (how many photos saw each point).
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from tessark.extras import require
from tessark.writers import atomic_file

PathLike = str | os.PathLike[str]
CLOUD_SUFFIXES = (".las", ".laz", ".ply", ".npz")
# The point format with colour that each format without it becomes, and the
# LAS version it needs.
COLOUR_FORMATS = {0: 2, 1: 3, 4: 5, 6: 7, 9: 10}
FORMAT_VERSIONS = {2: "1.2", 3: "1.2", 5: "1.3", 7: "1.4", 8: "1.4", 10: "1.4"}


def check_cloud_target(path: PathLike) -> None:
    """ValueError when ``path``'s suffix is not one the cloud can be written as."""
    suffix = Path(path).suffix.lower()
    if suffix not in CLOUD_SUFFIXES:
        raise ValueError(
            f"{os.fspath(path)}: cannot write a cloud as {suffix or 'a file without a suffix'}; "
            f"use one of {', '.join(CLOUD_SUFFIXES)}"
        )


def write_coloured_cloud(
    path: PathLike,
    points: npt.NDArray[np.float64],
    colours: npt.NDArray[np.float32],
    *,
    las_source: PathLike | None = None,
    keep: npt.NDArray[np.bool_] | None = None,
    photos: npt.NDArray[np.uint32] | None = None,
) -> None:
    """Writes ``points`` ``(N, 3)`` with ``colours`` ``(N, 3)`` in 0..1 to ``path``, by its suffix.

    ``las_source`` is the LAS or LAZ file the points were read from, in its
    order: a LAS target then keeps its records. ``keep`` marks the points
    whose colour in the source must stay as stored there, bit for bit.
    ``photos`` goes into an NPZ target. Raises ValueError for another suffix
    or a source of another point count, and the OSError of the write naming
    ``path``.
    """
    check_cloud_target(path)
    suffix = Path(path).suffix.lower()
    if suffix in (".las", ".laz"):
        _write_las(path, points, colours, las_source, keep)
    elif suffix == ".ply":
        _write_ply(path, points, colours)
    else:
        arrays: dict[str, Any] = {"points": points, "colours": _bytes(colours)}
        if photos is not None:
            arrays["photos"] = photos
        with atomic_file(path) as stream:
            np.savez(stream, **arrays)


def _bytes(colours: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    return np.asarray(np.clip(np.rint(np.asarray(colours, np.float64) * 255.0), 0, 255), dtype=np.uint8)


def _write_ply(path: PathLike, points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32]) -> None:
    plyfile = require("plyfile", "writing PLY files")
    vertices = np.empty(
        len(points), dtype=[("x", "<f8"), ("y", "<f8"), ("z", "<f8"), ("red", "u1"), ("green", "u1"), ("blue", "u1")]
    )
    for k, axis in enumerate("xyz"):
        vertices[axis] = points[:, k]
    rgb = _bytes(colours)
    for k, channel in enumerate(("red", "green", "blue")):
        vertices[channel] = rgb[:, k]
    data = plyfile.PlyData([plyfile.PlyElement.describe(vertices, "vertex")], text=False, byte_order="<")
    with atomic_file(path) as stream:
        data.write(stream)


def _write_las(
    path: PathLike, points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32],
    las_source: PathLike | None, keep: npt.NDArray[np.bool_] | None,
) -> None:
    laspy = require("laspy", "writing LAS and LAZ files")
    compress = Path(path).suffix.lower() == ".laz"
    if compress:
        require("lazrs", "writing LAZ files")
    if las_source is not None and Path(las_source).suffix.lower() in (".las", ".laz"):
        las = laspy.read(os.fspath(las_source))
        if len(las.points) != len(points):
            raise ValueError(
                f"{os.fspath(las_source)} holds {len(las.points):,} points, not the {len(points):,} coloured"
            )
        had_colour = "red" in las.point_format.dimension_names
        if had_colour:
            stored = np.stack([np.asarray(las[channel]) for channel in ("red", "green", "blue")], axis=1)
            largest = int(stored.max()) if len(stored) else 0
            full = 255.0 if 0 < largest <= 255 else 65535.0
        else:
            stored, full = None, 65535.0
            target = COLOUR_FORMATS[las.point_format.id]
            version = str(las.header.version)
            if _version_key(version) < _version_key(FORMAT_VERSIONS[target]):
                version = FORMAT_VERSIONS[target]
            las = laspy.convert(las, point_format_id=target, file_version=version)
    else:
        las = _new_las(laspy, points)
        stored, full = None, 65535.0
    values = np.asarray(np.clip(np.rint(np.asarray(colours, np.float64) * full), 0, full), dtype=np.uint16)
    if stored is not None and keep is not None:
        values[keep] = stored[keep]
    las.red, las.green, las.blue = values[:, 0], values[:, 1], values[:, 2]
    with atomic_file(path) as stream:
        las.write(stream, do_compress=compress)


def _version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


def _new_las(laspy: Any, points: npt.NDArray[np.float64]) -> Any:
    header = laspy.LasHeader(point_format=2, version="1.2")
    if len(points):
        low, high = points.min(axis=0), points.max(axis=0)
    else:
        low = high = np.zeros(3)
    extent = float((high - low).max())
    # The finest power of ten at which the extent, from the lowest point,
    # fits the records' signed 32-bit integers.
    scale = 10.0 ** math.ceil(math.log10(extent / 2e9)) if extent > 0 else 1e-3
    header.offsets = low
    header.scales = np.full(3, scale)
    las = laspy.LasData(header)
    las.x, las.y, las.z = points[:, 0], points[:, 1], points[:, 2]
    return las
