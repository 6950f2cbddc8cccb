"""Reading point clouds from PLY, PCD, LAS/LAZ, NumPy and XYZ text files into NumPy arrays."""

from __future__ import annotations

import contextlib
import io
import math
import os
import struct
import warnings
import zipfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, BinaryIO, cast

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

    - ``.ply``: ASCII or binary (either byte order) PLY, read with ``plyfile``;
      in an ASCII file whose first element is ``vertex``, NumPy's text reader
      parses the vertex rows, as fast as ``.xyz`` text. Only the ``vertex``
      element is used; faces and other elements are skipped (in such an ASCII
      file their rows are counted, so a file cut short is refused, but not
      parsed). Colours come from the ``red``/``green``/``blue`` properties:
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
    What a header claims (counts, sizes, offsets, the LAZ chunk table, an
    .npz member's size) is checked against the file before anything is
    allocated or decoded on its word, so a damaged or hostile file ends in
    that ValueError, not in exhausted memory; a panic of lazrs or an OSError
    naming no file (a seek where a damaged header points) becomes it too.
    A file that cannot be opened at all (missing, a directory that is not a
    COLMAP model, no permission)
    raises the OSError that ``open`` raises, FileNotFoundError for a missing
    one.
    """
    name = os.fspath(path)
    reader = _reader_for(name)
    with _reading(name):
        positions, colours = reader(name)
        if not keep_non_finite:
            finite = np.isfinite(positions).all(axis=1)
            if not finite.all():
                positions = positions[finite]
                colours = None if colours is None else colours[finite]
        if colours is not None:
            _check_colours(colours)
    return np.ascontiguousarray(positions), (
        None if colours is None else np.ascontiguousarray(colours)
    )


def _reason(error: BaseException) -> str:
    # One line: some libraries' messages span several (and panics carry a backtrace hint).
    return " ".join(str(error).split()) or type(error).__name__


def _is_panic(error: BaseException) -> bool:
    return any(kind.__name__ == "PanicException" for kind in type(error).__mro__)


def _calling_rust(call: Callable[[], Any], what: str) -> Any:
    """``call()``, with a panic of the Rust code it runs turned into ValueError naming ``what``."""
    try:
        return call()
    except BaseException as error:
        if not _is_panic(error):
            raise
        raise ValueError(f"{what} cannot be decoded: {_reason(error)}") from error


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
        header = _ply_header(stream)
        _check_ply(header, os.fstat(stream.fileno()).st_size)
        vertices = _read_ascii_vertices(header, stream)
        if vertices is None:
            stream.seek(0)
            ply: Any = plyfile.PlyData.read(stream)
            if "vertex" not in ply:
                raise ValueError("the file has no vertex element")
            vertices = np.asarray(ply["vertex"].data)
    return _positions(vertices, "property"), _channels(vertices, ("red", "green", "blue"))


# The NumPy type of each PLY scalar type.
PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2", "ushort": "u2",
    "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4", "float": "f4", "float32": "f4",
    "double": "f8", "float64": "f8",
}
PLY_FORMATS = ("ascii", "binary_little_endian", "binary_big_endian")
PLY_HEADER_LINES = 10_000
# Bytes of an ASCII PLY body read at a time while its lines are found.
PLY_TEXT_CHUNK = 1 << 22


@dataclass
class _PlyElement:
    name: str
    count: int
    properties: list[tuple[str, str]] = field(default_factory=list)  # (name, type); a list's type is "list"
    least: int = 0  # bytes a row takes at least, or in ASCII values


@dataclass
class _PlyHeader:
    ascii: bool = False
    elements: list[_PlyElement] = field(default_factory=list)
    body: int | None = None  # where the rows start; None when the header was not followed to its end
    # Only lines of the PLY grammar, LF or CRLF ended, each as plyfile reads it
    # too: the rows may then be read without plyfile.
    plain: bool = True


def _ply_header(stream: BinaryIO) -> _PlyHeader:
    """The elements a PLY header declares, as far as it can be followed."""
    header = _PlyHeader()
    newline = b"\n"
    for number, raw in enumerate(stream):
        if number >= PLY_HEADER_LINES:
            raise ValueError(f"the PLY header has no end_header in its first {PLY_HEADER_LINES} lines")
        words = raw.decode("ascii", "replace").split()
        # plyfile ends the header's lines as the first one ends: a CRLF header
        # must be CRLF throughout, an LF one may have CRs before its LFs.
        ending = raw[-2:] if raw.endswith(b"\r\n") else raw[-1:]
        if number == 0:
            newline = ending
            header.plain &= raw in (b"ply\n", b"ply\r\n")
            continue
        header.plain &= (
            raw.isascii() and bool(words) and ending in (newline, b"\r\n") and b"\r" not in raw[: -len(ending)]
        )
        if not words:
            continue
        # The format comes first, once.
        header.plain &= (number == 1) == (words[0] == "format")
        if words[0] == "end_header":
            header.body = stream.tell()
            header.plain &= len(words) == 1
            break
        if words[0] == "format":
            header.ascii = words[1:2] == ["ascii"]
            header.plain &= len(words) == 3 and words[1] in PLY_FORMATS and words[2] == "1.0"
        elif words[0] == "element":
            if len(words) != 3 or not words[2].isdigit():
                break  # plyfile says what is wrong with it
            header.elements.append(_PlyElement(words[1], int(words[2])))
        elif words[0] == "property" and header.elements and len(words) > 1:
            element = header.elements[-1]
            # A list takes at least its length; its items may be none.
            kind = words[2] if words[1] == "list" and len(words) > 2 else words[1]
            element.least += 1 if header.ascii else int(np.dtype(PLY_TYPES.get(kind, "u1")).itemsize)
            listed = words[1] == "list" and len(words) == 5 and words[2] in PLY_TYPES and words[3] in PLY_TYPES
            header.plain &= listed or (len(words) == 3 and words[1] in PLY_TYPES)
            element.properties.append((words[-1], "list" if words[1] == "list" else words[1]))
        else:
            header.plain &= words[0] in ("comment", "obj_info")
    return header


def _check_ply(header: _PlyHeader, size: int) -> None:
    """Checks the element counts of a PLY header against the bytes after it,
    before plyfile or NumPy allocate by them.

    A header this cannot follow is left to plyfile, which reports it.
    """
    if header.body is None:
        return
    room = size - header.body
    # In ASCII each value takes at least a digit and a space or line end.
    per_value = 2 if header.ascii else 1
    need = sum(element.count * per_value * element.least for element in header.elements) - header.ascii
    if need > room:
        listed = ", ".join(f"{element.count} {element.name}" for element in header.elements)
        raise ValueError(
            f"the header declares {listed}, which need at least {need} bytes, but the file holds {room} after it"
        )


def _read_ascii_vertices(header: _PlyHeader, stream: BinaryIO) -> npt.NDArray[np.void] | None:
    """The rows of an ASCII PLY's vertex element, parsed by NumPy's text reader as text
    files are, many times faster than plyfile's value by value.

    Only for the common layout: a plain header, the vertex element first and
    of numbers only. The rows after it are counted (a file cut short is
    refused) but not parsed, as they are not used. None when the file is laid
    out otherwise or a row does not read: plyfile then reads the file, and
    names the row and property at fault.
    """
    if not (header.ascii and header.plain and header.body is not None and header.elements):
        return None
    vertex, *others = header.elements
    if vertex.name != "vertex" or not vertex.properties or any(kind == "list" for _, kind in vertex.properties):
        return None
    stream.seek(header.body)
    # plyfile reads a row per line: the vertices' lines, and then enough for the other rows.
    text, after = _take_lines(stream, vertex.count)
    if text is None or not _holds_lines(stream, after, sum(element.count for element in others)):
        return None
    if b"\r" in text:
        text = text.replace(b"\r\n", b"\n")
        if b"\r" in text:
            return None  # plyfile ends a line there too
    try:
        dtype = np.dtype([(name, PLY_TYPES[kind]) for name, kind in vertex.properties])
        with warnings.catch_warnings():
            # A value as a float where an integer belongs, and no rows at all, only warn.
            warnings.simplefilter("error")
            rows = np.loadtxt(io.BytesIO(text), dtype=dtype, comments=None, ndmin=1, encoding="ascii")
    except (ValueError, OverflowError, Warning):
        return None
    # A blank line is skipped here, but is a row short of its values to plyfile.
    return rows if len(rows) == vertex.count else None


def _take_lines(stream: BinaryIO, count: int) -> tuple[bytes | None, bytes]:
    """The next ``count`` lines of the stream, and the bytes read past them;
    None for the lines when the stream ends before them (a last line may lack its end)."""
    chunks: list[bytes] = []
    found = 0
    while True:
        chunk = stream.read(PLY_TEXT_CHUNK)
        ends = chunk.count(b"\n")
        if found + ends >= count:
            if count == found:
                return b"".join(chunks), chunk
            cut = int(np.flatnonzero(np.frombuffer(chunk, np.uint8) == ord("\n"))[count - found - 1]) + 1
            chunks.append(chunk[:cut])
            return b"".join(chunks), chunk[cut:]
        if not chunk:
            unended = bool(chunks) and not chunks[-1].endswith(b"\n")
            return (b"".join(chunks), b"") if found + unended == count else (None, b"")
        chunks.append(chunk)
        found += ends


def _holds_lines(stream: BinaryIO, start: bytes, count: int) -> bool:
    """Whether ``start`` and the rest of the stream hold at least ``count`` lines."""
    found, last = start.count(b"\n"), start
    while found < count:
        chunk = stream.read(PLY_TEXT_CHUNK)
        if not chunk:
            # The stream's last line may lack its end.
            return found + (bool(last) and not last.endswith(b"\n")) >= count
        found += chunk.count(b"\n")
        last = chunk
    return True


def _read_pcd(name: str) -> tuple[Positions, Colours | None]:
    pypcd4 = require("pypcd4", "reading PCD files")
    with open(name, "rb") as stream:
        metadata = _pcd_metadata(pypcd4, _pcd_header(stream))
        _check_pcd(metadata, stream)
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


# The most LZF expands: a 3-byte back reference repeats at most 264 bytes.
LZF_MAX_RATIO = 88


def _check_pcd(metadata: Any, stream: BinaryIO) -> None:
    """Checks what the PCD header claims against the bytes after it, before
    numpy or pypcd4 allocate by it; leaves the stream where it was."""
    fields = list(metadata.fields)
    sizes, types, counts = list(metadata.size), list(metadata.type), list(metadata.count)
    if not len(fields) == len(sizes) == len(types) == len(counts):
        raise ValueError(
            f"FIELDS, SIZE, TYPE and COUNT list {len(fields)}, {len(sizes)}, {len(types)} and {len(counts)} entries"
        )
    for field, size, count in zip(fields, sizes, counts):
        if size not in (1, 2, 4, 8) or count < 1:
            raise ValueError(f"field {field} has SIZE {size} and COUNT {count}")
    width, height, points = int(metadata.width), int(metadata.height), int(metadata.points)
    if width * height != points:
        raise ValueError(f"WIDTH {width} x HEIGHT {height} is not POINTS {points}")
    start = stream.tell()
    room = os.fstat(stream.fileno()).st_size - start
    record = sum(size * count for size, count in zip(sizes, counts))
    values = sum(counts)
    if metadata.data == "ascii":
        # Each value takes at least a digit and a space or line end.
        if points and points * values * 2 - 1 > room:
            raise ValueError(
                f"the header declares {points} points of {values} values, but the {room} bytes "
                f"of text after it hold at most {(room + 1) // (2 * values)} points"
            )
    elif metadata.data == "binary":
        if points * record > room:
            raise ValueError(
                f"the header declares {points} points of {record} bytes, but the file holds {room} bytes after it"
            )
    elif points:
        sizes_found = stream.read(8)
        stream.seek(start)
        if len(sizes_found) < 8:
            raise ValueError("the file ends before the compressed sizes")
        compressed, uncompressed = struct.unpack("<II", sizes_found)
        if compressed > room - 8:
            raise ValueError(f"the compressed size is {compressed} bytes, but the file holds {room - 8} after it")
        if uncompressed != points * record:
            raise ValueError(
                f"the uncompressed size is {uncompressed} bytes, but {points} points of {record} bytes "
                f"take {points * record}"
            )
        if uncompressed > LZF_MAX_RATIO * compressed:
            raise ValueError(
                f"{compressed} compressed bytes cannot hold the {uncompressed} bytes the header declares"
            )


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
    with open(name, "rb") as stream:
        # laspy and lazrs believe the header: check it against the file first.
        _check_las_header(stream)
        stream.seek(0)
        reader = laspy.open(stream, closefd=False)
        with reader:
            return _read_las_points(reader, stream)


def _read_las_points(reader: Any, stream: BinaryIO) -> tuple[Positions, Colours | None]:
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
        _scale_positions(chunk, scales, offsets, positions[start:end])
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


def _scale_positions(chunk: Any, scales: npt.NDArray[np.float64], offsets: npt.NDArray[np.float64], out: Positions) -> None:
    for column, axis in enumerate("XYZ"):
        # Scaled integers to float64 directly: UTM-sized coordinates
        # lose centimetres in float32.
        np.multiply(np.asarray(chunk[axis]), scales[column], out=out[:, column])
        out[:, column] += offsets[column]


@dataclass
class LasChunks:
    """A LAS or LAZ file read a chunk at a time (``read_las_chunks``).

    ``chunks`` yields float64 positions and the colours as stored (16-bit
    values, None without colours), ``LAS_CHUNK_POINTS`` at a time. Once it is
    exhausted, ``colour_scale`` is what ``read_points`` divides this file's
    colours by (255 when no value exceeds it, else 65535); ``crs`` is the
    file's coordinate reference system as WKT, None when it records none.
    """

    path: str
    crs: str | None
    chunks: Iterator[tuple[Positions, npt.NDArray[np.uint16] | None]]
    largest: int = 0

    @property
    def colour_scale(self) -> float:
        return 255.0 if self.largest <= 255 else 65535.0


def read_las_chunks(path: str | os.PathLike[str]) -> LasChunks:
    """Opens a LAS or LAZ file to read its points a chunk at a time, so that a file larger than memory can be read.

    The positions are those ``read_points`` returns, in its order. Needs the
    ``las`` extra. ValueError naming the file for one that cannot be read
    (also while iterating), the OSError of ``open`` for one that cannot be
    opened.
    """
    name = os.fspath(path)
    laspy = require("laspy", "reading LAS and LAZ files")
    if name.lower().endswith(".laz"):
        require("lazrs", "reading LAZ files")
    stream = open(name, "rb")
    try:
        _check_las_header(stream)
        stream.seek(0)
        reader = laspy.open(stream, closefd=False)
        crs = _las_crs(reader.header)
    except BaseException as error:
        stream.close()
        if isinstance(error, OSError) and error.filename is not None or isinstance(error, ImportError):
            raise
        if isinstance(error, Exception) or _is_panic(error):
            raise ValueError(f"cannot read points from {name}: {_reason(error)}") from error
        raise
    result = LasChunks(name, crs, iter(()))
    result.chunks = _las_chunks(name, stream, reader, result)
    return result


@contextlib.contextmanager
def _reading(name: str) -> Iterator[None]:
    """Turns what a parser raises while reading ``name`` into one ValueError naming the file, the cause chained."""
    try:
        yield
    except OSError as error:
        # A file that cannot be opened is the caller's environment, and open()
        # names it; an OSError naming no file comes from a library seeking or
        # reading where the contents pointed (laspy's "Invalid argument").
        if error.filename is not None:
            raise
        raise ValueError(f"cannot read points from {name}: {_reason(error)}") from error
    except ImportError:
        # A missing optional package: the message names the extra to install.
        raise
    except Exception as error:
        # The parsers raise a zoo of types (struct.error, KeyError, pydantic's
        # ValidationError, lzf errors ...); callers get one, with the cause
        # chained.
        raise ValueError(f"cannot read points from {name}: {_reason(error)}") from error
    except BaseException as error:
        # lazrs reports its bugs as pyo3's PanicException, which derives from
        # BaseException; a damaged file must not get past callers that catch
        # Exception. GeneratorExit and KeyboardInterrupt pass.
        if not _is_panic(error):
            raise
        raise ValueError(f"cannot read points from {name}: the decoder failed: {_reason(error)}") from error


def _las_chunks(
    name: str, stream: BinaryIO, reader: Any, result: LasChunks
) -> Iterator[tuple[Positions, npt.NDArray[np.uint16] | None]]:
    with stream, reader:
        header = reader.header
        count = int(header.point_count)
        has_colour = "red" in header.point_format.dimension_names
        scales = np.asarray(header.scales, dtype=np.float64)
        offsets = np.asarray(header.offsets, dtype=np.float64)
        done = 0
        with _reading(name):
            for chunk in reader.chunk_iterator(LAS_CHUNK_POINTS):
                done += len(chunk)
                if done > count:
                    raise ValueError(f"the header declares {count} points but the file holds more")
                positions = np.empty((len(chunk), 3), np.float64)
                _scale_positions(chunk, scales, offsets, positions)
                colours = None
                if has_colour:
                    colours = np.stack([np.asarray(chunk[c], dtype=np.uint16) for c in ("red", "green", "blue")], axis=1)
                    if len(colours):
                        result.largest = max(result.largest, int(colours.max()))
                yield positions, colours
            if done != count:
                raise ValueError(f"the header declares {count} points but the file holds {done}")


# The LAS records of a coordinate system: OGC WKT, or GeoTIFF keys.
_WKT_RECORD = ("LASF_Projection", 2112)


def _las_crs(header: Any) -> str | None:
    """The file's coordinate system as WKT: its WKT record as written, else its GeoTIFF keys through pyproj."""
    for vlr in [*header.vlrs, *(getattr(header, "evlrs", None) or [])]:
        if (vlr.user_id, vlr.record_id) == _WKT_RECORD:
            raw = getattr(vlr, "string", None)
            if raw is None:
                raw = getattr(vlr, "record_data_bytes", lambda: b"")()
            text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else str(raw)
            text = text.rstrip("\x00").strip()
            if text:
                return text
    if not any(vlr.user_id == "LASF_Projection" for vlr in header.vlrs):
        return None
    try:
        crs = header.parse_crs()
    except Exception:
        # GeoTIFF keys need pyproj to become WKT; without it, or for keys it cannot read, no CRS is recorded.
        return None
    return None if crs is None else str(crs.to_wkt())


# What a LAS header claims is checked against the file before laspy or lazrs
# act on it: they allocate and loop on its counts as given.
# The least header size of each LAS 1.x minor version.
LAS_HEADER_SIZES = {0: 227, 1: 227, 2: 227, 3: 235, 4: 375}
# The record size of point formats 0 to 10.
LAS_RECORD_SIZES = (20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67)
LAS_VLR_HEADER = 54
LAS_EVLR_HEADER = 60
LASZIP_VLR = (b"laszip encoded", 22204)
# laszip's chunk size for chunks that each say how many points they hold.
LASZIP_VARIABLE_CHUNKS = 0xFFFFFFFF
# No LAZ file holds more points per compressed byte: a chunk of identical
# points compresses to about 150 per byte, so this leaves a wide margin.
LAZ_POINTS_PER_BYTE = 1024


def _check_las_header(stream: BinaryIO) -> None:
    """Raises ValueError when the LAS header claims what the file cannot hold."""
    size = os.fstat(stream.fileno()).st_size
    head = stream.read(LAS_HEADER_SIZES[4])
    if len(head) < LAS_HEADER_SIZES[0] or head[:4] != b"LASF":
        raise ValueError("not a LAS file (no LASF signature and header)")
    major, minor = head[24], head[25]
    if major != 1 or minor not in LAS_HEADER_SIZES:
        raise ValueError(f"LAS version {major}.{minor} is not one of 1.0 to 1.4")
    (header_size,) = struct.unpack_from("<H", head, 94)
    offset, vlr_count, format_byte, record = struct.unpack_from("<IIBH", head, 96)
    if not LAS_HEADER_SIZES[minor] <= header_size <= size:
        raise ValueError(f"the header size {header_size} does not fit LAS {major}.{minor} in a file of {size} bytes")
    if len(head) < LAS_HEADER_SIZES[minor]:
        raise ValueError(f"the file of {size} bytes is shorter than a LAS {major}.{minor} header")
    if not header_size <= offset <= size:
        raise ValueError(f"the point data is said to start at byte {offset}, outside {header_size}..{size}")
    point_format = format_byte & 0x3F
    if point_format >= len(LAS_RECORD_SIZES):
        raise ValueError(
            f"point format {format_byte} is not one of the LAS point formats 0 to 10 (128 to 138 compressed)"
        )
    if record < LAS_RECORD_SIZES[point_format]:
        raise ValueError(
            f"point format {point_format} needs records of at least "
            f"{LAS_RECORD_SIZES[point_format]} bytes, the header says {record}"
        )
    scales_offsets = struct.unpack_from("<6d", head, 131)
    if not all(math.isfinite(v) for v in scales_offsets) or 0.0 in scales_offsets[:3]:
        raise ValueError(
            f"the scales {list(scales_offsets[:3])} and offsets {list(scales_offsets[3:])} "
            "must be finite numbers, the scales not zero"
        )
    (count,) = struct.unpack_from("<I", head, 107)
    if minor >= 4:
        (count,) = struct.unpack_from("<Q", head, 247)
    laszip = _walk_vlrs(stream, header_size, vlr_count, offset)
    if minor >= 4:
        evlr_start, evlr_count = struct.unpack_from("<QI", head, 235)
        _walk_evlrs(stream, evlr_start, evlr_count, offset, size)
    # Compressed as laspy decides it: bit 7 set and bit 6 clear.
    if format_byte & 0xC0 == 0x80:
        if laszip is None:
            raise ValueError("the points are marked compressed but there is no laszip VLR")
        _check_laz_chunks(stream, laszip, offset, count, size)


def _walk_vlrs(stream: BinaryIO, start: int, count: int, end: int) -> bytes | None:
    """Checks that the VLRs lie between the header and the points; returns laszip's."""
    if count * LAS_VLR_HEADER > end - start:
        raise ValueError(
            f"the header declares {count} VLRs, but the {end - start} bytes between the header "
            f"and the points hold at most {(end - start) // LAS_VLR_HEADER}"
        )
    laszip = None
    at = start
    for index in range(count):
        if at + LAS_VLR_HEADER > end:
            raise ValueError(f"VLR {index} of {count} starts at byte {at}, too close to the points at {end}")
        stream.seek(at)
        user, record_id, length = struct.unpack_from("<16sHH", stream.read(LAS_VLR_HEADER), 2)
        at += LAS_VLR_HEADER + length
        if at > end:
            raise ValueError(f"VLR {index} of {count} reaches byte {at}, past the start of the points at {end}")
        if (user.rstrip(b"\0"), record_id) == LASZIP_VLR:
            laszip = stream.read(length)
    return laszip


def _walk_evlrs(stream: BinaryIO, start: int, count: int, points: int, size: int) -> None:
    if count == 0:
        return
    if not points <= start <= size or count * LAS_EVLR_HEADER > size - start:
        raise ValueError(
            f"the header declares {count} extended VLRs from byte {start}, which a file of {size} bytes cannot hold"
        )
    at = start
    for index in range(count):
        if at + LAS_EVLR_HEADER > size:
            raise ValueError(f"extended VLR {index} of {count} starts at byte {at}, too close to the end at {size}")
        stream.seek(at)
        (length,) = struct.unpack_from("<Q", stream.read(LAS_EVLR_HEADER), 20)
        at += LAS_EVLR_HEADER + length
        if at > size:
            raise ValueError(f"extended VLR {index} of {count} reaches byte {at}, past the end of the file at {size}")


def _check_laz_chunks(stream: BinaryIO, laszip: bytes, offset: int, count: int, size: int) -> None:
    """Checks laszip's chunk table against the points' bytes before lazrs sizes anything by it."""
    if len(laszip) < 34:
        raise ValueError(f"the laszip VLR holds {len(laszip)} bytes, fewer than its 34-byte header")
    (chunk_size,) = struct.unpack_from("<I", laszip, 12)
    (items,) = struct.unpack_from("<H", laszip, 32)
    if len(laszip) != 34 + 6 * items:
        raise ValueError(f"the laszip VLR lists {items} items but holds {len(laszip)} bytes")
    if chunk_size == 0:
        raise ValueError("the laszip chunk size is 0")
    stream.seek(offset)
    raw = stream.read(8)
    if len(raw) < 8:
        raise ValueError("the compressed points end before their chunk table offset")
    (table,) = struct.unpack("<q", raw)
    if table == -1:
        # Writers that cannot seek back put the offset in the last 8 bytes.
        stream.seek(size - 8)
        (table,) = struct.unpack("<q", stream.read(8))
    compressed = table - (offset + 8)
    if not 0 <= compressed <= size - 8 - (offset + 8):
        raise ValueError(f"the LAZ chunk table is said to start at byte {table}, outside the file of {size} bytes")
    stream.seek(table)
    _, chunks = struct.unpack("<II", stream.read(8))
    # Each chunk takes at least a byte (lazrs allocates the table by this count).
    if chunks > compressed:
        raise ValueError(
            f"the LAZ chunk table declares {chunks} chunks, but the file holds {compressed} bytes of compressed points"
        )
    if chunk_size != LASZIP_VARIABLE_CHUNKS and chunks != -(-count // chunk_size):
        raise ValueError(
            f"the LAZ chunk table declares {chunks} chunks, but {count} points in chunks of "
            f"{chunk_size} make {-(-count // chunk_size)}"
        )
    if count > LAZ_POINTS_PER_BYTE * compressed:
        raise ValueError(
            f"the header declares {count} points, more than {compressed} bytes of compressed points can hold"
        )
    lazrs = require("lazrs", "reading LAZ files")
    stream.seek(table)
    entries = _calling_rust(lambda: lazrs.read_chunk_table_only(stream, lazrs.LazVlr(laszip)), "the LAZ chunk table")
    spans = [int(length) for _, length in entries]
    if any(length <= 0 for length in spans) or sum(spans) > compressed:
        raise ValueError(
            f"the LAZ chunk table's entries add up to {sum(spans)} bytes, but the file holds {compressed} "
            "bytes of compressed points"
        )
    if chunk_size == LASZIP_VARIABLE_CHUNKS and sum(int(points) for points, _ in entries) != count:
        raise ValueError(
            f"the LAZ chunk table's entries hold {sum(int(points) for points, _ in entries)} points, "
            f"the header declares {count}"
        )


# An .npz member may decompress to at most this many times its compressed
# size, once past NPZ_FREE_BYTES: a few kilobytes of deflate can claim and
# really hold a gigabyte of zeros, while real coordinates barely compress.
NPZ_MAX_RATIO = 100
NPZ_FREE_BYTES = 64 << 20


def _check_npy_header(stream: BinaryIO, room: int, what: str) -> None:
    """Checks that the array an .npy header describes is numbers and fits the ``room`` bytes of its file."""
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape, _, dtype = np.lib.format.read_array_header_1_0(stream)
    else:
        shape, _, dtype = np.lib.format.read_array_header_2_0(stream)
    if dtype.hasobject:
        raise ValueError(f"{what} holds Python objects, which are never loaded")
    need = math.prod(shape) * dtype.itemsize
    if need > room - stream.tell():
        raise ValueError(
            f"{what} is declared {'x'.join(map(str, shape))} of {dtype}, {need} bytes, "
            f"but holds {max(room - stream.tell(), 0)}"
        )


def _read_npy(name: str) -> tuple[Positions, Colours | None]:
    with open(name, "rb") as stream:
        _check_npy_header(stream, os.fstat(stream.fileno()).st_size, "the array")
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
    with open(name, "rb") as stream:
        _check_npz(stream)
        stream.seek(0)
        archive = np.load(stream, allow_pickle=False)
        if not isinstance(archive, np.lib.npyio.NpzFile):
            raise ValueError("the file is not an .npz archive")
        with archive:
            return _read_npz_arrays(archive)


def _check_npz(stream: BinaryIO) -> None:
    """Checks the sizes of the members read, before anything is decompressed."""
    try:
        archive = zipfile.ZipFile(stream)
    except zipfile.BadZipFile as error:
        raise ValueError(f"the file is not an .npz archive: {error}") from error
    with archive:
        for info in archive.infolist():
            if info.filename.removesuffix(".npy") not in ("points", "colors", "colours"):
                continue
            what = f"member {info.filename}"
            if info.file_size > max(NPZ_FREE_BYTES, NPZ_MAX_RATIO * info.compress_size):
                raise ValueError(
                    f"{what} claims {info.file_size} bytes from {info.compress_size} compressed, more than "
                    f"{NPZ_MAX_RATIO} times as many"
                )
            with archive.open(info) as member:
                _check_npy_header(cast(BinaryIO, member), info.file_size, what)


def _read_npz_arrays(archive: Any) -> tuple[Positions, Colours | None]:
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


def read_las_intensity(path: str | os.PathLike[str]) -> npt.NDArray[np.uint16] | None:
    """The ``intensity`` of every point of a LAS or LAZ file, in the order ``read_points`` returns them.

    None when every intensity is 0 (the file did not record it). Reads in
    chunks as ``read_points`` does; needs the ``las`` extra. Raises
    ValueError naming the file for any other suffix or a file that cannot be
    read, and the OSError of ``open`` for one that cannot be opened.
    """
    name = os.fspath(path)
    if Path(name).suffix.lower() not in (".las", ".laz"):
        raise ValueError(f"{name}: only LAS and LAZ files record an intensity")
    laspy = require("laspy", "reading LAS and LAZ files")
    if name.lower().endswith(".laz"):
        require("lazrs", "reading LAZ files")
    try:
        with open(name, "rb") as stream, laspy.open(stream, closefd=False) as reader:
            parts = [np.asarray(chunk["intensity"], dtype=np.uint16) for chunk in reader.chunk_iterator(LAS_CHUNK_POINTS)]
    except OSError:
        raise
    except Exception as error:
        raise ValueError(f"cannot read the intensity of {name}: {str(error) or type(error).__name__}") from error
    intensity = np.concatenate(parts) if parts else np.empty(0, np.uint16)
    return intensity if intensity.any() else None
