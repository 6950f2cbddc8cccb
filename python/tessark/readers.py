"""Reading point clouds from PLY, PCD, LAS/LAZ, NumPy and XYZ text files into NumPy arrays."""

from __future__ import annotations

import io
import os
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from tessark.extras import require

Positions = npt.NDArray[np.float64]
Colours = npt.NDArray[np.float32]
Reader = Callable[[str], tuple[Positions, Colours | None]]

TEXT_SUFFIXES = (".xyz", ".xyzrgb", ".txt")
# The files that make a folder a COLMAP model to read_points.
COLMAP_POINTS = ("points3D.bin", "points3D.txt")
SUFFIXES = (".ply", ".pcd", ".las", ".laz", ".npy", ".npz", *TEXT_SUFFIXES)

# Points decoded per step of a LAS/LAZ read: about 34 MB of raw records for
# the common formats, small beside the arrays returned for a large file.
LAS_CHUNK_POINTS = 1 << 20


def read_points(
    path: str | os.PathLike[str], *, keep_non_finite: bool = False
) -> tuple[Positions, Colours | None]:
    """Reads the points of a PLY, PCD, LAS, LAZ, NumPy or XYZ text file.

    The suffix, in any case, picks the format:

    - ``.ply``: ASCII or binary (either byte order) PLY, read with ``plyfile``.
      Only the ``vertex`` element is used; faces and other elements are
      skipped. Colours come from the ``red``/``green``/``blue`` properties:
      ``uchar`` is divided by 255, ``ushort`` by 65535, other integer types
      must hold 0..255, and floats are taken as stored when they all lie in
      0..1, else must lie in 0..255 and are divided by 255.
    - ``.pcd``: ``ascii``, ``binary`` or ``binary_compressed`` PCD, read with
      ``pypcd4``. Colours come from a packed ``rgb`` or ``rgba`` field (a float
      or uint32 whose low three bytes are R, G, B; alpha is ignored), or from
      separate ``r``/``g``/``b`` fields scaled as PLY colours are.
    - ``.las``, ``.laz``: LAS 1.0 to 1.4 and its compressed form, read with
      ``laspy`` (and ``lazrs`` for LAZ) in chunks of ``LAS_CHUNK_POINTS``, so
      a large file never needs its raw records in memory beside the result.
      Positions are the scaled integers times the header's scale plus its
      offset, in float64 (UTM-sized coordinates keep their millimetres).
      Colours come from the 16-bit ``red``/``green``/``blue`` fields, divided
      by 255 when no value in the file exceeds 255 (8-bit values stored in
      16-bit fields, as many writers do) and by 65535 otherwise: one scale per
      file, never per point. Point formats without colour give None.
    - ``.npy``: an N x 3 (x y z) or N x 6 (x y z r g b) integer or float
      array; colours are scaled as text colours are.
    - ``.npz``: an array ``points`` (N x 3) and optionally ``colors`` or
      ``colours`` (N x 3), scaled by their type as PLY colours are (uint8 by
      255, uint16 by 65535, floats in 0..1 as stored or 0..255 divided by
      255). Other arrays are ignored. Pickled objects are never loaded.
    - ``.xyz``, ``.xyzrgb``, ``.txt``: whitespace- or comma-separated text,
      3 columns (x y z) or 6 (x y z r g b); lines from ``#`` on are skipped.
      Colours are 0..255 values when any of them exceeds 1, else 0..1 values,
      so a file whose colours are all 0 or 1 reads as black and full white.

    - a folder holding a COLMAP sparse model (``points3D.bin`` or
      ``points3D.txt`` beside its cameras and images), read with pycolmap
      (the ``cameras`` extra): the positions of its 3D points, in point-id
      order, and their 8-bit colours divided by 255; the cloud that
      Gaussian-splatting pipelines start from.

    PLY and PCD need the ``viz`` extra (``pip install 'tessark[viz]'``), LAS
    and LAZ the ``las`` extra; without it they raise ImportError saying so.
    Text and NumPy files need only NumPy.

    A row whose x, y or z is NaN or infinite (the holes of organised scans) is
    dropped with its colour, unless ``keep_non_finite`` is true.

    Returns C-contiguous ``(N, 3)`` float64 positions and ``(N, 3)`` float32
    colours in 0..1, or None when the file has no colours. N may be 0.

    Raises ValueError naming the file and the reason when the suffix is not
    one of the above or the contents cannot be read (malformed header,
    truncated body, missing x/y/z, unsupported types, colours out of range).
    A file that cannot be opened at all (missing, a directory that is not a
    COLMAP model, no permission) raises the OSError that ``open`` raises,
    FileNotFoundError for a missing one.
    """
    name = os.fspath(path)
    reader = _reader_for(name)
    try:
        positions, colours = reader(name)
        if not keep_non_finite:
            finite = np.isfinite(positions).all(axis=1)
            if not finite.all():
                positions = positions[finite]
                colours = None if colours is None else colours[finite]
        if colours is not None:
            _check_colours(colours)
    except (OSError, ImportError):
        # A missing file or a missing optional package is the caller's
        # environment, not the file's contents; keep the exceptions everyone
        # already handles (ImportError names the extra to install).
        raise
    except Exception as error:
        # The parsers raise a zoo of types (struct.error, KeyError, pydantic's
        # ValidationError, lzf errors ...); callers get one, with the cause
        # chained.
        reason = str(error) or type(error).__name__
        raise ValueError(f"cannot read points from {name}: {reason}") from error
    return np.ascontiguousarray(positions), (
        None if colours is None else np.ascontiguousarray(colours)
    )


def _reader_for(name: str) -> Reader:
    if Path(name).is_dir() and any((Path(name) / file).is_file() for file in COLMAP_POINTS):
        return _read_colmap_points
    suffix = Path(name).suffix.lower()
    readers: dict[str, Reader] = {
        ".ply": _read_ply,
        ".pcd": _read_pcd,
        ".las": _read_las,
        ".laz": _read_las,
        ".npy": _read_npy,
        ".npz": _read_npz,
    }
    if suffix in readers:
        return readers[suffix]
    if suffix in TEXT_SUFFIXES:
        return _read_text
    raise ValueError(
        f"cannot read points from {name}: unknown suffix {suffix!r}; "
        f"supported suffixes are {', '.join(SUFFIXES)}"
    )


def _read_colmap_points(name: str) -> tuple[Positions, Colours | None]:
    pycolmap = require("pycolmap", "reading COLMAP models")
    points = pycolmap.Reconstruction(name).points3D
    ids = sorted(points)
    positions = np.array([points[i].xyz for i in ids], dtype=np.float64).reshape(-1, 3)
    colours = np.array([points[i].color for i in ids], dtype=np.uint8).reshape(-1, 3)
    return positions, (colours / np.float32(255.0)).astype(np.float32)


def _read_ply(name: str) -> tuple[Positions, Colours | None]:
    plyfile = require("plyfile", "reading PLY files")
    # Opened here so that a missing file raises FileNotFoundError from open().
    with open(name, "rb") as stream:
        ply: Any = plyfile.PlyData.read(stream)
        if "vertex" not in ply:
            raise ValueError("the file has no vertex element")
        vertices: npt.NDArray[np.void] = np.asarray(ply["vertex"].data)
    return _positions(vertices, "property"), _channels(vertices, ("red", "green", "blue"))


def _read_pcd(name: str) -> tuple[Positions, Colours | None]:
    pypcd4 = require("pypcd4", "reading PCD files")
    with open(name, "rb") as stream:
        metadata = _pcd_metadata(pypcd4, _pcd_header(stream))
        if metadata.data == "ascii":
            # pypcd4 splits ascii rows on single spaces only, so trailing
            # spaces, runs of spaces and tabs break it; split on any space.
            text = io.TextIOWrapper(stream, encoding="utf-8")
            table = np.loadtxt(text, dtype=metadata.build_dtype(), ndmin=1)
        else:
            stream.seek(0)
            table = pypcd4.PointCloud.from_fileobj(stream).pc_data
    rows: npt.NDArray[np.void] = np.asarray(table)
    declared = int(metadata.points)
    if len(rows) != declared:
        raise ValueError(f"the header declares {declared} points but the body holds {len(rows)}")
    positions = _positions(rows, "field")
    for packed in ("rgb", "rgba"):
        if _has_field(rows, packed):
            return positions, _unpack_rgb(rows[packed], packed)
    return positions, _channels(rows, ("r", "g", "b"))


def _pcd_header(stream: BinaryIO) -> list[str]:
    lines = []
    for raw in stream:
        line = raw.decode("utf-8").strip()
        if line and not line.startswith("#"):
            lines.append(line)
            if line.startswith("DATA"):
                return lines
        if len(lines) > 20:
            break
    raise ValueError("the PCD header has no DATA line")


def _pcd_metadata(pypcd4: ModuleType, lines: list[str]) -> Any:
    try:
        return pypcd4.MetaData.parse_header(lines)
    except ValueError as error:
        # pydantic's message spans many lines; keep which header entries are
        # wrong and why.
        problems = getattr(error, "errors", None)
        if not callable(problems):
            raise
        summary = "; ".join(f"{'.'.join(map(str, p['loc']))}: {p['msg']}" for p in problems())
        raise ValueError(f"bad PCD header: {summary}") from error


def _read_las(name: str) -> tuple[Positions, Colours | None]:
    laspy = require("laspy", "reading LAS and LAZ files")
    if name.lower().endswith(".laz"):
        # Without a backend laspy fails on the first compressed chunk; say
        # which extra brings one instead.
        require("lazrs", "reading LAZ files")
    with open(name, "rb") as stream, laspy.open(stream, closefd=False) as reader:
        header = reader.header
        count = int(header.point_count)
        record = int(header.point_format.size)
        if not header.are_points_compressed:
            # A corrupt count must not allocate what the file cannot hold.
            room = os.fstat(stream.fileno()).st_size - int(header.offset_to_point_data)
            if count * record > room:
                raise ValueError(
                    f"the header declares {count} points of {record} bytes, "
                    f"but the file holds {max(room, 0)} bytes of points"
                )
        has_colour = "red" in header.point_format.dimension_names
        scales = np.asarray(header.scales, dtype=np.float64)
        offsets = np.asarray(header.offsets, dtype=np.float64)
        # The arrays returned are filled chunk by chunk, so the file's raw
        # records are never all in memory beside them. Colours are kept as
        # stored (uint16 values are exact in float32) until the whole file
        # has shown which range it uses.
        positions = np.empty((count, 3), np.float64)
        colours = np.empty((count, 3), np.float32) if has_colour else None
        largest = 0
        start = 0
        for chunk in reader.chunk_iterator(LAS_CHUNK_POINTS):
            end = start + len(chunk)
            if end > count:
                raise ValueError(f"the header declares {count} points but the file holds more")
            for column, axis in enumerate("XYZ"):
                # Scaled integers to float64 directly: UTM-sized coordinates
                # lose centimetres in float32.
                out = positions[start:end, column]
                np.multiply(np.asarray(chunk[axis]), scales[column], out=out)
                out += offsets[column]
            if colours is not None:
                for column, channel in enumerate(("red", "green", "blue")):
                    values = np.asarray(chunk[channel])
                    if len(values):
                        largest = max(largest, int(values.max()))
                    colours[start:end, column] = values
            start = end
        if start != count:
            raise ValueError(f"the header declares {count} points but the file holds {start}")
    if colours is not None:
        # One scale for the whole file: writers put either 8-bit or 16-bit
        # values in these fields, and deciding per point would brighten the
        # dark points of a 16-bit cloud.
        colours /= np.float32(255.0 if largest <= 255 else 65535.0)
    return positions, colours


def _read_npy(name: str) -> tuple[Positions, Colours | None]:
    # Mapped, not read: only the float64 copy below takes memory.
    table = np.load(name, mmap_mode="r", allow_pickle=False)
    if not isinstance(table, np.ndarray):
        raise ValueError("the file is not a single NumPy array (an .npz archive is read by its own suffix)")
    if table.ndim != 2 or table.shape[1] not in (3, 6):
        raise ValueError(f"expected an N x 3 (x y z) or N x 6 (x y z r g b) array, got shape {table.shape}")
    _check_numeric(table, "the array")
    positions = np.array(table[:, :3], dtype=np.float64, order="C")
    if table.shape[1] == 3:
        return positions, None
    # An untyped table like text: the values say which scale they are on.
    return positions, _scale_by_values(np.asarray(table[:, 3:], dtype=np.float64))


def _read_npz(name: str) -> tuple[Positions, Colours | None]:
    with open(name, "rb") as stream, np.load(stream, allow_pickle=False) as archive:
        names = set(archive.files)
        if "points" not in names:
            found = ", ".join(sorted(names)) or "none"
            raise ValueError(f"no array named 'points' (arrays found: {found})")
        given = [key for key in ("colors", "colours") if key in names]
        if len(given) == 2:
            raise ValueError("both 'colors' and 'colours' are present; keep one")
        points = archive["points"]
        if points.ndim != 2 or points.shape[1] != 3:
            raise ValueError(f"'points' must be an N x 3 array, got shape {points.shape}")
        _check_numeric(points, "'points'")
        positions = np.array(points, dtype=np.float64, order="C")
        if not given:
            return positions, None
        key = given[0]
        table = archive[key]
    if table.shape != positions.shape:
        raise ValueError(f"{key!r} must have the shape of 'points', {positions.shape}, got {table.shape}")
    _check_numeric(table, repr(key))
    return positions, _scale_typed(np.asarray(table, dtype=np.float64), table.dtype)


def _check_numeric(table: npt.NDArray[Any], what: str) -> None:
    if table.dtype.kind not in "iuf":
        raise ValueError(f"{what} must hold integers or floats, got {table.dtype}")


def _read_text(name: str) -> tuple[Positions, Colours | None]:
    with open(name, encoding="utf-8") as stream, warnings.catch_warnings():
        # An empty file is a valid cloud of no points, not worth a warning.
        warnings.filterwarnings("ignore", "loadtxt: input contained no data", UserWarning)
        table = np.loadtxt(_commas_as_spaces(stream), dtype=np.float64, comments="#", ndmin=2)
    if table.size == 0:
        return np.empty((0, 3), np.float64), None
    columns = table.shape[1]
    if columns == 3:
        return table, None
    if columns != 6:
        raise ValueError(f"expected 3 columns (x y z) or 6 (x y z r g b), found {columns}")
    # Text carries no type, so the values say which scale they are on.
    return table[:, :3], _scale_by_values(table[:, 3:])


def _commas_as_spaces(lines: Iterator[str]) -> Iterator[str]:
    return (line.replace(",", " ") for line in lines)


def _has_field(rows: npt.NDArray[np.void], name: str) -> bool:
    return rows.dtype.names is not None and name in rows.dtype.names


def _positions(rows: npt.NDArray[np.void], kind: str) -> Positions:
    missing = [axis for axis in "xyz" if not _has_field(rows, axis)]
    if missing:
        raise ValueError(f"no {', '.join(missing)} {kind}")
    for axis in "xyz":
        if rows.dtype[axis].shape != () or rows.dtype[axis].kind not in "iuf":
            raise ValueError(f"{kind} {axis} is not a single number")
    positions = np.empty((len(rows), 3), np.float64)
    for column, axis in enumerate("xyz"):
        positions[:, column] = rows[axis]
    return positions


def _channels(rows: npt.NDArray[np.void], names: tuple[str, str, str]) -> Colours | None:
    present = [name for name in names if _has_field(rows, name)]
    if not present:
        return None
    if len(present) < 3:
        raise ValueError(f"colour needs all of {', '.join(names)}, found only {', '.join(present)}")
    types = {rows.dtype[name] for name in names}
    if len(types) != 1:
        raise ValueError(f"{', '.join(names)} have different types")
    dtype = types.pop()
    if dtype.shape != () or dtype.kind not in "iuf":
        raise ValueError(f"colour type {dtype} is not a single number")
    colours = np.empty((len(rows), 3), np.float64)
    for column, name in enumerate(names):
        colours[:, column] = rows[name]
    return _scale_typed(colours, dtype)


def _scale_typed(colours: npt.NDArray[np.float64], dtype: np.dtype[Any]) -> Colours:
    """Colours to 0..1 by the type they were stored in."""
    if dtype.kind == "f":
        return _scale_by_values(colours)
    if dtype.kind == "u" and dtype.itemsize <= 2:
        # The type's full range: 8-bit and 16-bit colours as images store them.
        return (colours / float(np.iinfo(dtype).max)).astype(np.float32)
    # Other integers are bytes stored in a wider type; _check_colours rejects
    # what lies outside 0..255.
    return (colours / 255.0).astype(np.float32)


def _scale_by_values(colours: npt.NDArray[np.float64]) -> Colours:
    """0..1 colours as they are, and 0..255 ones when any value exceeds 1."""
    seen = colours[np.isfinite(colours)]
    if seen.size and seen.max() > 1.0:
        colours = colours / 255.0
    return colours.astype(np.float32)


def _unpack_rgb(packed: npt.NDArray[Any], name: str) -> Colours:
    if packed.dtype.shape != () or packed.dtype.itemsize != 4 or packed.dtype.kind not in "uif":
        raise ValueError(f"field {name} must be a single 4-byte value, found {packed.dtype}")
    # The low three bytes of the 32 bits are R, G, B whatever the declared
    # type; a float only carries them through its bit pattern.
    word = np.dtype(np.uint32).newbyteorder(packed.dtype.byteorder)
    bits = np.ascontiguousarray(packed).view(word).astype(np.uint32)
    rgb = np.empty((len(bits), 3), np.float32)
    for column, shift in enumerate((16, 8, 0)):
        rgb[:, column] = (bits >> np.uint32(shift)) & np.uint32(0xFF)
    rgb /= np.float32(255.0)
    return rgb


def _check_colours(colours: Colours) -> None:
    if colours.size == 0:
        return
    if not (np.isfinite(colours).all() and colours.min() >= 0.0 and colours.max() <= 1.0):
        raise ValueError("colours must be finite and lie in 0..1, or in 0..255 as bytes")
