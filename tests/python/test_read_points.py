"""Reading PLY, PCD, LAS/LAZ, NumPy and XYZ text files into positions and colours.

The small files are written byte by byte here (text, struct.pack and a
literal-only LZF stream), never by the libraries the reader relies on, so a
fault shared by writer and reader cannot hide. The real scans are checked
against the counts, bounds and camera their README states, and the real LAS
files against their own bytes.
"""

import io
import re
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

from support import DATA, needs_data
from tessark.readers import read_points

RNG = np.random.default_rng(7)
# float32 values, so that every format stores them exactly.
POSITIONS = RNG.normal(size=(5, 3)).astype(np.float32).astype(np.float64)
# No two channels alike, so a swapped R and B or a shifted byte shows.
BYTES = np.array([[255, 128, 1], [0, 17, 200], [3, 250, 90], [64, 0, 255], [10, 20, 30]])


def check_arrays(positions, colours, expected_positions, expected_colours):
    assert positions.dtype == np.float64 and positions.flags.c_contiguous
    np.testing.assert_array_equal(positions, expected_positions.reshape(-1, 3))
    if expected_colours is None:
        assert colours is None
    else:
        assert colours.dtype == np.float32 and colours.flags.c_contiguous
        np.testing.assert_allclose(colours, expected_colours.reshape(-1, 3), rtol=0, atol=1e-7)


def text_number(value) -> str:
    return repr(float(value)) if isinstance(value, (float, np.floating)) else str(int(value))


# --- PLY --------------------------------------------------------------------

PLY_STRUCT = {"float": "f", "double": "d", "uchar": "B", "ushort": "H", "int": "i", "uint": "I"}


def ply_bytes(fmt, properties, rows, faces=()):
    """A PLY file: a vertex element (properties = [(name, type)]) then faces."""
    header = ["ply", f"format {fmt} 1.0", "comment written by the test", f"element vertex {len(rows)}"]
    header += [f"property {kind} {name}" for name, kind in properties]
    header += [f"element face {len(faces)}", "property list uchar int vertex_indices", "end_header"]
    head = ("\n".join(header) + "\n").encode()
    if fmt == "ascii":
        lines = [" ".join(text_number(v) for v in row) for row in rows]
        lines += [" ".join(str(v) for v in (len(face), *face)) for face in faces]
        return head + "".join(line + "\n" for line in lines).encode()
    order = "<" if fmt == "binary_little_endian" else ">"
    vertex = order + "".join(PLY_STRUCT[kind] for _, kind in properties)
    body = b"".join(struct.pack(vertex, *row) for row in rows)
    body += b"".join(struct.pack(f"{order}B{len(f)}i", len(f), *f) for f in faces)
    return head + body


# (property type, stored values, expected colours in 0..1)
PLY_COLOURS = {
    "none": None,
    "uchar": ("uchar", BYTES, BYTES / 255),
    "ushort": ("ushort", BYTES * 257, BYTES / 255),  # 65535 = 255 * 257
    "float 0..1": ("float", (BYTES / 255).astype(np.float32), (BYTES / 255).astype(np.float32)),
    "float 0..255": ("float", BYTES.astype(np.float32), BYTES / 255),
    "int 0..255": ("int", BYTES, BYTES / 255),
}


def ply_cloud(fmt, colour_kind, positions=POSITIONS):
    """A PLY with an extra property between x y z and the colours, and faces."""
    properties = [("x", "float"), ("y", "float"), ("z", "float"), ("confidence", "float")]
    rows = [(*position.tolist(), 0.5) for position in positions]
    if colour_kind is not None:
        properties += [("red", colour_kind[0]), ("green", colour_kind[0]), ("blue", colour_kind[0])]
        rows = [(*row, *rgb.tolist()) for row, rgb in zip(rows, colour_kind[1])]
    faces = [(0, 1, 2), (1, 2, 3, 4)] if len(positions) >= 5 else []
    return ply_bytes(fmt, properties, rows, faces)


@pytest.mark.parametrize("colour", PLY_COLOURS, ids=str)
@pytest.mark.parametrize("fmt", ["ascii", "binary_little_endian", "binary_big_endian"])
def test_ply_vertices_and_colours(tmp_path, fmt, colour):
    kind = PLY_COLOURS[colour]
    path = tmp_path / "cloud.ply"
    path.write_bytes(ply_cloud(fmt, kind))
    positions, colours = read_points(path)
    check_arrays(positions, colours, POSITIONS, None if kind is None else kind[2])


PLY_XYZ_ASCII = b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
PLY_RGB = b"property uchar red\nproperty uchar green\nproperty uchar blue\n"
PLY_TWO_FACES = b"element face 2\nproperty list uchar int vertex_indices\nend_header\n"
PLY_TYPE_LIMITS = ply_bytes(
    "ascii",
    [("x", "double"), ("y", "float"), ("z", "int"), ("c", "char"), ("red", "uchar"), ("green", "uchar"),
     ("blue", "uchar"), ("s", "short"), ("us", "ushort"), ("u", "uint")],
    [(1e300, -3.4e38, -2147483648, -128, 255, 0, 1, -32768, 65535, 4294967295),
     (5e-324, 1e-45, 2147483647, 127, 0, 0, 0, 32767, 0, 0),
     (np.nan, -np.inf, 0, 0, 0, 0, 0, 0, 0, 0)],
)
# name -> (an ASCII PLY, whether its rows are read without plyfile, the fast way)
ASCII_PLY = {
    "faces after the vertices": (ply_cloud("ascii", PLY_COLOURS["uchar"]), True),
    "CRLF lines": (ply_cloud("ascii", PLY_COLOURS["uchar"]).replace(b"\n", b"\r\n"), True),
    "tabs, runs of spaces, no end to the last line": (PLY_XYZ_ASCII + b"end_header\n 1\t2  3 \n4 5 6", True),
    "each type at its limits, nan and inf": (PLY_TYPE_LIMITS, True),
    "comments and obj_info in the header": (
        PLY_XYZ_ASCII.replace(b"property y", b"comment made by hand\nobj_info scanner 2\nproperty y")
        + b"end_header\n1 2 3\n4 5 6\n", True),
    # Left to plyfile, whose reading (or message) the fast one must not change.
    "a blank line among the rows": (PLY_XYZ_ASCII + b"end_header\n1 2 3\n\n4 5 6\n", False),
    "a value too many": (PLY_XYZ_ASCII + b"end_header\n1 2 3 4\n5 6 7\n", False),
    "a fraction in a uchar": (PLY_XYZ_ASCII + PLY_RGB + b"end_header\n1 2 3 4 5 6\n1 2 3 4 5.5 6\n", False),
    "256 in a uchar": (PLY_XYZ_ASCII + PLY_RGB + b"end_header\n1 2 3 4 5 6\n1 2 3 4 256 6\n", False),
    "-0 in a uchar": (PLY_XYZ_ASCII + PLY_RGB + b"end_header\n1 2 3 4 5 6\n1 2 3 4 -0 6\n", False),
    "the vertices cut short": (PLY_XYZ_ASCII.replace(b"vertex 2", b"vertex 3") + b"end_header\n1.25 2.5 3.75\n4.25 5.5 6.75\n",
                               False),
    "the faces cut short": (PLY_XYZ_ASCII + PLY_TWO_FACES + b"1 2 3\n4 5 6\n3 0 1 1\n", False),
    "rows ended by CR alone": (PLY_XYZ_ASCII + b"end_header\n1 2 3\r4 5 6\r", False),
    # A line to plyfile, not to a reader splitting at LF: the face row is the blank one.
    "a CR inside an LF line": (PLY_XYZ_ASCII + PLY_TWO_FACES.replace(b"face 2", b"face 1")
                               + b"1 2 3\r4 5 6\n\n3 0 1 1\n", False),
    "the format after an element": (PLY_XYZ_ASCII.replace(b"format ascii 1.0\n", b"")
                                    .replace(b"property float z\n", b"property float z\nformat ascii 1.0\n")
                                    + b"end_header\n1.0000000 2.0000000 3.0000000\n4.0000000 5.0000000 6.0000000\n", False),
    "another element before the vertices": (
        PLY_XYZ_ASCII.replace(b"element vertex", b"element camera 1\nproperty float f\nelement vertex")
        + b"end_header\n7\n1 2 3\n4 5 6\n", False),
    "a byte that is not ASCII": (PLY_XYZ_ASCII + b"end_header\n1 2 3\n4 5 \xe9\n", False),
}


def outcome(path):
    """What read_points gives for path: its arrays' bytes, or its message."""
    try:
        positions, colours = read_points(path, keep_non_finite=True)
    except ValueError as error:
        return str(error)
    return positions.tobytes(), None if colours is None else colours.tobytes()


@pytest.mark.parametrize("case", ASCII_PLY)
def test_ascii_ply_reads_as_plyfile_reads_it(tmp_path, monkeypatch, case):
    """The vertices of common ASCII files are parsed by NumPy's text reader,
    many times faster than plyfile's value by value; nothing else may change."""
    import plyfile

    import tessark.readers

    contents, fast = ASCII_PLY[case]
    path = tmp_path / "cloud.ply"
    path.write_bytes(contents)
    read = plyfile.PlyData.read
    calls = []
    monkeypatch.setattr(plyfile.PlyData, "read", lambda stream: calls.append(stream) or read(stream))
    ours = outcome(path)
    if fast:
        assert not calls, "plyfile read the rows"
        assert isinstance(ours, tuple), ours
    monkeypatch.setattr(tessark.readers, "_read_ascii_vertices", lambda header, stream: None)
    assert ours == outcome(path)


# --- PCD --------------------------------------------------------------------


def lzf_literals(data: bytes) -> bytes:
    """An LZF stream of literal runs only (control byte n-1, then n bytes)."""
    runs = (data[i : i + 32] for i in range(0, len(data), 32))
    return b"".join(bytes([len(run) - 1]) + run for run in runs)


def pcd_bytes(fields, columns, data, width=None, height=1):
    """A PCD file; fields = [(name, type, size)], columns = one array per field."""
    points = len(columns[0])
    header = [
        "# .PCD v0.7 - Point Cloud Data file format",
        "VERSION 0.7",
        "FIELDS " + " ".join(name for name, _, _ in fields),
        "SIZE " + " ".join(str(size) for _, _, size in fields),
        "TYPE " + " ".join(kind for _, kind, _ in fields),
        "COUNT " + " ".join("1" for _ in fields),
        f"WIDTH {points if width is None else width}",
        f"HEIGHT {height}",
        "VIEWPOINT 0 0 0 1 0 0 0",
        f"POINTS {points}",
        f"DATA {data}",
    ]
    head = ("\n".join(header) + "\n").encode()
    dtypes = [np.dtype(f"<{kind.lower()}{size}") for _, kind, size in fields]
    arrays = [np.asarray(column).astype(dtype) for column, dtype in zip(columns, dtypes)]
    if data == "ascii":
        rows = zip(*(a.tolist() for a in arrays))
        return head + "".join(" ".join(text_number(v) for v in row) + "\n" for row in rows).encode()
    if data == "binary":
        record = np.dtype([(f"f{i}", dtype) for i, dtype in enumerate(dtypes)])
        table = np.empty(points, record)
        for i, array in enumerate(arrays):
            table[f"f{i}"] = array
        return head + table.tobytes()
    plain = b"".join(a.tobytes() for a in arrays)  # field-major
    packed = lzf_literals(plain)
    # PCL's writer leaves zero padding after the stream; a reader must ignore it.
    return head + struct.pack("<II", len(packed), len(plain)) + packed + bytes(64)


def packed_rgb(rgb, alpha=0):
    rgb = np.asarray(rgb, np.uint32)
    return (np.uint32(alpha) << 24) | (rgb[:, 0] << 16) | (rgb[:, 1] << 8) | rgb[:, 2]


XYZ_FIELDS = [("x", "F", 4), ("y", "F", 4), ("z", "F", 4)]
# colour layout -> (extra fields, columns for BYTES)
PCD_COLOURS = {
    "none": ([], lambda rgb: []),
    "rgb float": ([("rgb", "F", 4)], lambda rgb: [packed_rgb(rgb).view(np.float32)]),
    "rgba uint32": ([("rgba", "U", 4)], lambda rgb: [packed_rgb(rgb, alpha=0xA5)]),
    "r g b uchar": ([("r", "U", 1), ("g", "U", 1), ("b", "U", 1)], lambda rgb: list(rgb.T)),
}


def pcd_cloud(data, layout, positions=POSITIONS, rgb=BYTES, **shape):
    extra_fields, colour_columns = PCD_COLOURS[layout]
    columns = list(positions.T) + colour_columns(rgb[: len(positions)])
    return pcd_bytes(XYZ_FIELDS + extra_fields, columns, data, **shape)


@pytest.mark.parametrize("layout", PCD_COLOURS)
@pytest.mark.parametrize("data", ["ascii", "binary", "binary_compressed"])
def test_pcd_fields_and_colour_layouts(tmp_path, data, layout):
    path = tmp_path / "cloud.PCD"
    path.write_bytes(pcd_cloud(data, layout))
    positions, colours = read_points(path)
    check_arrays(positions, colours, POSITIONS, None if layout == "none" else BYTES / 255)


def loosen_spacing(body: bytes) -> bytes:
    return body.replace(b" ", b" \t  ").replace(b"\n", b"  \n")


# A one-row body is where np.loadtxt hands back a 0-d record, not a table;
# other writers than PCL's leave tabs, runs of spaces and trailing spaces.
@pytest.mark.parametrize(
    "points, change", [(1, lambda body: body), (5, loosen_spacing)], ids=["one row", "loose spacing"]
)
def test_pcd_ascii_bodies(tmp_path, points, change):
    head, body = pcd_cloud("ascii", "rgba uint32", POSITIONS[:points]).split(b"DATA ascii\n")
    path = tmp_path / "cloud.pcd"
    path.write_bytes(head + b"DATA ascii\n" + change(body))
    positions, colours = read_points(path)
    check_arrays(positions, colours, POSITIONS[:points], BYTES[:points] / 255)


# --- XYZ text ---------------------------------------------------------------

TEXT_CASES = {
    "xyz with comments": (
        ".xyz",
        "# x y z\n1 2 3\n\n-4.5 5e-3 6  # trailing comment\n",
        [[1, 2, 3], [-4.5, 5e-3, 6]],
        None,
    ),
    "xyzrgb bytes": (
        ".xyzrgb",
        "1 2 3 255 128 0\n4 5 6 0 1 64\n",
        [[1, 2, 3], [4, 5, 6]],
        [[255, 128, 0], [0, 1, 64]],
    ),
    "xyzrgb 0..1": (
        ".txt",
        "1 2 3 1 0.5 0\n4 5 6 0 0.25 1\n",
        [[1, 2, 3], [4, 5, 6]],
        [[255, 127.5, 0], [0, 63.75, 255]],
    ),
    "commas, upper-case suffix": (".XYZ", "1,2,3\n4, 5, 6\n", [[1, 2, 3], [4, 5, 6]], None),
    "only comments": (".xyz", "# nothing here\n", np.empty((0, 3)), None),
}


@pytest.mark.parametrize("case", TEXT_CASES)
def test_text_files(tmp_path, case):
    suffix, text, expected_positions, expected_bytes = TEXT_CASES[case]
    path = tmp_path / f"cloud{suffix}"
    path.write_text(text)
    positions, colours = read_points(str(path))
    expected_colours = None if expected_bytes is None else np.array(expected_bytes) / 255
    check_arrays(positions, colours, np.array(expected_positions, np.float64), expected_colours)


# --- Rows with non-finite coordinates ---------------------------------------

HOLES = np.array([[1, 2, 3], [np.nan, np.nan, np.nan], [4, np.inf, 5], [6, 7, -np.inf], [8, 9, 10]])


def holes_text(tmp_path):
    path = tmp_path / "holes.xyzrgb"
    path.write_text("".join(" ".join(map(str, [*p, *c])) + "\n" for p, c in zip(HOLES, BYTES)))
    return path


def holes_pcd(tmp_path):
    path = tmp_path / "holes.pcd"
    path.write_bytes(pcd_cloud("binary_compressed", "rgb float", HOLES, width=5, height=1))
    return path


def holes_ply(tmp_path):
    path = tmp_path / "holes.ply"
    path.write_bytes(ply_cloud("binary_little_endian", PLY_COLOURS["uchar"], HOLES))
    return path


@pytest.mark.parametrize("write", [holes_text, holes_pcd, holes_ply])
def test_non_finite_rows_dropped_with_their_colours_unless_kept(tmp_path, write):
    path = write(tmp_path)
    positions, colours = read_points(path)
    check_arrays(positions, colours, HOLES[[0, 4]], BYTES[[0, 4]] / 255)
    positions, colours = read_points(path, keep_non_finite=True)
    check_arrays(positions, colours, HOLES, BYTES / 255)


# --- Empty files ------------------------------------------------------------


@pytest.mark.parametrize(
    "name, contents",
    [
        ("empty.ply", ply_cloud("binary_little_endian", None, np.empty((0, 3)))),
        ("empty.pcd", pcd_cloud("binary_compressed", "none", np.empty((0, 3)))),
        ("empty.xyz", b""),
    ],
)
def test_file_without_points_gives_empty_arrays(tmp_path, name, contents):
    path = tmp_path / name
    path.write_bytes(contents)
    positions, colours = read_points(path)
    assert positions.shape == (0, 3) and positions.dtype == np.float64
    assert colours is None


# --- LAS and LAZ ------------------------------------------------------------

# Point record layouts by format: size, and where red/green/blue start (None:
# no colour). X, Y, Z are int32 at 0, 4 and 8 in every format.
LAS_FORMATS = {0: (20, None), 2: (26, 20), 3: (34, 28)}
# UTM-sized coordinates at millimetre scale: float32 would move them by metres.
LAS_SCALES = (0.001, 0.001, 0.01)
LAS_OFFSETS = (500_000.0, 5_000_000.0, -100.0)
LAS_INTS = np.array(
    [[123_456, 7_654_321, 1], [-5, 0, 40_000], [2_000_000, -1_999_999, -7], [1, 2, 3], [999_999, 12_345, 0]]
)


def las_bytes(point_format, ints, rgb=None, declared=None):
    """A LAS 1.2 file packed field by field from the format's published layout."""
    size, colour_at = LAS_FORMATS[point_format]
    count = len(ints) if declared is None else declared
    mins = ints.min(axis=0) * LAS_SCALES + LAS_OFFSETS
    maxs = ints.max(axis=0) * LAS_SCALES + LAS_OFFSETS
    header = b"LASF" + struct.pack("<HH16sBB", 0, 0, bytes(16), 1, 2)
    header += b"written by the test".ljust(32, b"\0") + b"".ljust(32, b"\0")
    header += struct.pack("<HHHIIBHI5I", 1, 2024, 227, 227, 0, point_format, size, count, count, 0, 0, 0, 0)
    header += struct.pack("<3d3d6d", *LAS_SCALES, *LAS_OFFSETS, maxs[0], mins[0], maxs[1], mins[1], maxs[2], mins[2])
    assert len(header) == 227
    records = b""
    for i, xyz in enumerate(ints):
        record = bytearray(size)
        struct.pack_into("<3iH", record, 0, *xyz.tolist(), 100 + i)  # x y z intensity
        record[14] = 0b00001001  # return 1 of 1
        if colour_at is not None:
            struct.pack_into("<3H", record, colour_at, *rgb[i].tolist())
        records += bytes(record)
    return header + records


# case -> (point format, stored colours, expected colours in 0..1)
LAS_COLOURS = {
    "format 0, no colour": (0, None, None),
    "format 2, 8-bit values in 16-bit fields": (2, BYTES, BYTES / 255),
    # Rows 1 and 4 lie within 0..255 but belong to a 16-bit file: they stay
    # dark, as one scale for the file demands.
    "format 3, 16-bit values": (
        3,
        np.array([[65535, 300, 1], [0, 17, 200], [3, 65000, 90], [64, 0, 255], [1000, 20, 30]]),
        np.array([[65535, 300, 1], [0, 17, 200], [3, 65000, 90], [64, 0, 255], [1000, 20, 30]]) / 65535,
    ),
}


@pytest.mark.parametrize("chunk", [2, 1 << 20], ids=["chunks of 2 points", "one chunk"])
@pytest.mark.parametrize("case", LAS_COLOURS)
def test_las_positions_in_float64_and_one_colour_scale_per_file(tmp_path, monkeypatch, case, chunk):
    point_format, stored, expected = LAS_COLOURS[case]
    # With chunks of 2, the only value above 255 of the 16-bit case comes in
    # the last chunk: the scale must still apply to the first ones.
    stored = None if stored is None else stored[[1, 3, 2, 4, 0]]
    expected = None if expected is None else expected[[1, 3, 2, 4, 0]]
    monkeypatch.setattr("tessark.readers.LAS_CHUNK_POINTS", chunk)
    path = tmp_path / "tile.las"
    path.write_bytes(las_bytes(point_format, LAS_INTS, stored))
    positions, colours = read_points(path)
    exact = LAS_INTS * np.array(LAS_SCALES) + np.array(LAS_OFFSETS)
    assert not np.array_equal(exact.astype(np.float32).astype(np.float64), exact), "the case must tell float32 apart"
    check_arrays(positions, colours, exact, expected)


def test_laz_without_lazrs_and_las_without_laspy_name_the_extra(tmp_path, monkeypatch):
    pytest.importorskip("laspy", reason="the las extra is not installed")
    path = tmp_path / "tile.laz"
    path.write_bytes(b"")
    monkeypatch.setitem(sys.modules, "lazrs", None)
    with pytest.raises(ImportError, match=re.escape("reading LAZ files needs the optional package 'lazrs'; install it with: pip install 'tessark[las]'")):
        read_points(path)
    monkeypatch.setitem(sys.modules, "laspy", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'tessark[las]'")):
        read_points(tmp_path / "tile.las")


# file -> (LAS version, points, largest stored colour value or None, bounds)
LAS_FILES = {
    "simple.las": ((1, 2), 1_065, 249, [[635619.85, 848899.70, 406.59], [638982.55, 853535.43, 586.38]]),
    "simple.laz": ((1, 2), 1_065, 249, [[635619.85, 848899.70, 406.59], [638982.55, 853535.43, 586.38]]),
    "simple1_4.las": ((1, 4), 22_600, 65024, [[1.0, 1.0, 44.0], [226.0, 100.0, 254.0]]),
    "vegetation_1_3.las": (
        (1, 3), 10_683, None, [[-98451.205, -55975.417, -81460.091], [-98447.447, -55969.405, -81455.203]]
    ),
}
# Byte offset of red within a record, by point format (LAS 1.4 table).
LAS_RED_AT = {2: 20, 3: 28, 5: 28, 7: 30, 8: 30, 10: 30}


def las_by_hand(path):
    """Positions and raw colours of an uncompressed LAS file, read with struct alone."""
    data = Path(path).read_bytes()
    offset, = struct.unpack_from("<I", data, 96)
    point_format, size, legacy_count = struct.unpack_from("<BHI", data, 104)
    count = struct.unpack_from("<Q", data, 247)[0] if data[25] >= 4 else legacy_count
    scales = np.array(struct.unpack_from("<3d", data, 131))
    offsets = np.array(struct.unpack_from("<3d", data, 155))
    records = np.frombuffer(data, np.uint8, count * size, offset).reshape(count, size)
    ints = records[:, :12].copy().view("<i4").astype(np.float64)
    red_at = LAS_RED_AT.get(point_format & 0x3F)
    rgb = None if red_at is None else records[:, red_at : red_at + 6].copy().view("<u2")
    return ints * scales + offsets, rgb


@needs_data
@pytest.mark.parametrize("name", LAS_FILES)
def test_real_las_and_laz_files(name):
    version, count, largest, bounds = LAS_FILES[name]
    positions, colours = read_points(DATA / name)
    assert positions.shape == (count, 3)
    np.testing.assert_allclose([positions.min(axis=0), positions.max(axis=0)], bounds, rtol=0, atol=1e-9)
    # Against the file's own bytes; the compressed copy holds the same points.
    expected, rgb = las_by_hand(DATA / name.replace(".laz", ".las"))
    np.testing.assert_array_equal(positions, expected)
    if largest is None:
        assert colours is None and rgb is None
    else:
        assert rgb.max() == largest
        np.testing.assert_array_equal(colours, (rgb / (255.0 if largest <= 255 else 65535.0)).astype(np.float32))


# --- NumPy files ------------------------------------------------------------

NPY_POSITIONS = np.array([[1.5, -2.0, 3.25], [4.0, 5.0, -6.0], [636000.125, 849000.5, 400.0]])
RGB_BYTES = BYTES[:3]


def npy_file(array):
    return lambda path: np.save(path, array)


def npz_file(**arrays):
    return lambda path: np.savez(path, **arrays)


# case -> (suffix, writer, expected positions, expected colours)
NUMPY_CASES = {
    "npy N x 3": (".npy", npy_file(NPY_POSITIONS), NPY_POSITIONS, None),
    "npy N x 3 int32": (".npy", npy_file(np.int32([[1, 2, 3]])), np.array([[1.0, 2.0, 3.0]]), None),
    "npy N x 6, colours 0..255": (
        ".npy", npy_file(np.hstack([NPY_POSITIONS, RGB_BYTES])), NPY_POSITIONS, RGB_BYTES / 255
    ),
    "npy N x 6 Fortran order, colours 0..1": (
        ".npy", npy_file(np.asfortranarray(np.hstack([NPY_POSITIONS, RGB_BYTES / 255]))), NPY_POSITIONS, RGB_BYTES / 255
    ),
    "npz points only": (".npz", npz_file(points=NPY_POSITIONS), NPY_POSITIONS, None),
    "npz colors uint8": (
        ".npz", npz_file(points=NPY_POSITIONS, colors=RGB_BYTES.astype(np.uint8)), NPY_POSITIONS, RGB_BYTES / 255
    ),
    "npz colours uint16, other arrays ignored": (
        ".npz",
        npz_file(points=NPY_POSITIONS.astype(np.float32), colours=(RGB_BYTES * 257).astype(np.uint16), labels=np.arange(3)),
        NPY_POSITIONS.astype(np.float32),
        RGB_BYTES / 255,
    ),
    "npz colours float 0..1": (
        ".npz", npz_file(points=NPY_POSITIONS, colours=RGB_BYTES / 255), NPY_POSITIONS, RGB_BYTES / 255
    ),
}


@pytest.mark.parametrize("case", NUMPY_CASES)
def test_numpy_files(tmp_path, case):
    suffix, write, expected_positions, expected_colours = NUMPY_CASES[case]
    path = tmp_path / f"cloud{suffix}"
    write(path)
    positions, colours = read_points(path)
    check_arrays(positions, colours, np.asarray(expected_positions, np.float64), expected_colours)


# --- Real scans -------------------------------------------------------------

# file -> (finite points, all points, distinct colours or None, bounds of the finite points)
SCANS = {
    "office1.pcd": (
        254_456, 307_200, 52_182, [[-2.645476, -2.196429, 1.833], [1.504360, 1.581246, 5.364]]
    ),
    "milk_cartoon_all_small_clorox.pcd": (
        241_407, 307_200, 90_348, [[-1.060800, -0.869233, 0.501], [1.152494, 0.219669, 2.063]]
    ),
    "milk_color.pcd": (
        13_704, 13_704, 12_701, [[-0.140083, -0.263780, 0.714], [0.013807, -0.011729, 0.891]]
    ),
    "bunny.ply": (
        35_947, 35_947, None, [[-0.094690, 0.032987, -0.061874], [0.061009, 0.187321, 0.058800]]
    ),
}


@needs_data
@pytest.mark.parametrize("name", SCANS)
def test_real_scans(name):
    finite, total, distinct, bounds = SCANS[name]
    positions, colours = read_points(DATA / name)
    assert positions.shape == (finite, 3) and np.isfinite(positions).all()
    np.testing.assert_allclose([positions.min(axis=0), positions.max(axis=0)], bounds, atol=1e-6)
    if distinct is None:
        assert colours is None
    else:
        # Every one of the 24 colour bits reaches the result, and alpha does not.
        assert colours.shape == (finite, 3)
        assert len(np.unique(colours, axis=0)) == distinct
        assert 0.0 <= colours.min() and colours.max() <= 1.0
    if total != finite:
        kept, _ = read_points(DATA / name, keep_non_finite=True)
        assert kept.shape == (total, 3) and np.isnan(kept).all(axis=1).sum() == total - finite


@needs_data
@pytest.mark.parametrize(
    "name, cx, cy", [("office1.pcd", 320.0, 240.0), ("milk_cartoon_all_small_clorox.pcd", 319.5, 239.5)]
)
def test_organised_scan_rows_stay_on_their_pixels(name, cx, cy):
    # Row i of a 640x480 scan is pixel (i % 640, i // 640) of a 525 px pinhole
    # camera: a reader that splits or reorders the fields cannot meet this.
    positions, _ = read_points(DATA / name, keep_non_finite=True)
    index = np.flatnonzero(np.isfinite(positions).all(axis=1))
    x, y, z = positions[index].T
    np.testing.assert_allclose(525 * x / z + cx, index % 640, rtol=0, atol=2e-4)
    np.testing.assert_allclose(525 * y / z + cy, index // 640, rtol=0, atol=2e-4)


# --- Files that cannot be read ---------------------------------------------


def npy_bytes(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=True)
    return stream.getvalue()


def npz_bytes(**arrays):
    stream = io.BytesIO()
    np.savez(stream, **arrays)
    return stream.getvalue()


PLY_XYZ = b"element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
PLY_ASCII = b"ply\nformat ascii 1.0\n" + PLY_XYZ
PLY_BINARY = b"ply\nformat binary_little_endian 1.0\n" + PLY_XYZ
PCD_BINARY = pcd_cloud("binary", "none")
PCD_COMPRESSED = pcd_cloud("binary_compressed", "none")  # ends in 64 bytes of padding
BAD_FILES = {
    "PLY header with an unknown type": (
        "bad.ply",
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty flaot x\nend_header\n1\n",
        "flaot",
    ),
    "PLY binary body cut short": (
        "cut.ply", PLY_BINARY + b"end_header\n" + bytes(12 * 2 + 5), "the header declares 3 vertex, which need at least 36 bytes, but the file holds 29 after it"
    ),
    "PLY ascii row too short": (
        "short.ply", PLY_ASCII + b"end_header\n1 2 3\n4 5\n7 8 9 10\n", "early end-of-line"
    ),
    "PLY without y and z": (
        "flat.ply",
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n",
        "no y, z property",
    ),
    "PLY with only red": (
        "red.ply",
        PLY_ASCII + b"property uchar red\nend_header\n" + b"1 2 3 4\n" * 3,
        "colour needs all of red, green, blue, found only red",
    ),
    "PCD header without FIELDS": (
        "nofields.pcd",
        b"VERSION 0.7\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\nHEIGHT 1\nPOINTS 1\n"
        b"DATA ascii\n1 2 3\n",
        "bad PCD header: fields: Field required",
    ),
    "PCD binary body cut at a row": (
        "rows.pcd", PCD_BINARY[:-12], "the header declares 5 points of 12 bytes, but the file holds 48 bytes after it"
    ),
    "PCD binary body cut inside a row": (
        "row.pcd", PCD_BINARY[:-5], "the header declares 5 points of 12 bytes, but the file holds 55 bytes after it"
    ),
    "PCD compressed stream cut short": (
        "lzf.pcd", PCD_COMPRESSED[:-100], "the compressed size is 62 bytes, but the file holds 26 after it"
    ),
    "PCD rgb of two bytes": (
        "rgb16.pcd",
        pcd_bytes(XYZ_FIELDS + [("rgb", "U", 2)], [*POSITIONS.T, BYTES[:, 0]], "binary"),
        "field rgb must be a single 4-byte value",
    ),
    "text with 4 columns": (
        "four.xyz", b"1 2 3 4\n", "expected 3 columns (x y z) or 6 (x y z r g b), found 4"
    ),
    "text with a word": ("word.xyz", b"1 2 3\n4 five 6\n", "five"),
    "text with ragged rows": ("ragged.txt", b"1 2 3\n4 5 6 7 8 9\n", "number of columns changed"),
    "text colour above 255": (
        "bright.xyzrgb", b"1 2 3 300 0 0\n", "colours must be finite and lie in 0..1"
    ),
    "binary data in a text file": ("binary.xyz", bytes(range(256)), "'utf-8' codec can't decode"),
    "unknown suffix": (
        "cloud.e57",
        b"",
        "unknown suffix '.e57'; supported suffixes are .ply, .pcd, .las, .laz, .npy, .npz, .xyz, .xyzrgb, .txt",
    ),
    "LAS signature wrong": ("text.las", b"hello, not a LAS file" * 20, "not a LAS file (no LASF signature and header)"),
    "LAS records cut short": (
        "cut.las",
        las_bytes(2, LAS_INTS, BYTES)[:-13],
        "the header declares 5 points of 26 bytes, but the file holds 117 bytes of points",
    ),
    "LAS count far beyond the file": (
        "count.las", las_bytes(0, LAS_INTS, declared=4_000_000_000), "the header declares 4000000000 points"
    ),
    "npy of 4 columns": ("four.npy", npy_bytes(np.zeros((2, 4))), "expected an N x 3 (x y z) or N x 6"),
    "npy of one row": ("row.npy", npy_bytes(np.zeros(3)), "got shape (3,)"),
    "npy of objects": ("objects.npy", npy_bytes(np.array([[None] * 3], dtype=object)), "the array holds Python objects, which are never loaded"),
    "npy of complex numbers": ("complex.npy", npy_bytes(np.zeros((1, 3), complex)), "must hold integers or floats"),
    "npy colours above 255": (
        "bright.npy", npy_bytes(np.array([[0.0, 0, 0, 300, 0, 0]])), "colours must be finite and lie in 0..1"
    ),
    "npz without points": ("nothing.npz", npz_bytes(xyz=np.zeros((2, 3))), "no array named 'points' (arrays found: xyz)"),
    "npz with both spellings": (
        "both.npz",
        npz_bytes(points=np.zeros((1, 3)), colors=np.zeros((1, 3)), colours=np.zeros((1, 3))),
        "both 'colors' and 'colours' are present",
    ),
    "npz colours of another length": (
        "short.npz",
        npz_bytes(points=np.zeros((2, 3)), colours=np.zeros((1, 3))),
        "'colours' must have the shape of 'points', (2, 3), got (1, 3)",
    ),
    "npz points of 2 columns": ("flat.npz", npz_bytes(points=np.zeros((2, 2))), "'points' must be an N x 3 array"),
    "npz that is not a zip": ("text.npz", b"not a zip archive at all", "the file is not an .npz archive: File is not a zip file"),
}


@pytest.mark.parametrize("case", BAD_FILES)
def test_unreadable_files_raise_value_error_naming_file_and_reason(tmp_path, case):
    name, contents, reason = BAD_FILES[case]
    path = tmp_path / name
    path.write_bytes(contents)
    pattern = f"^cannot read points from {re.escape(str(path))}: .*{re.escape(reason)}"
    with pytest.raises(ValueError, match=pattern):
        read_points(path)


@pytest.mark.parametrize("name", ["missing.ply", "missing.pcd", "missing.xyz"])
def test_missing_file_raises_file_not_found(tmp_path, name):
    with pytest.raises(FileNotFoundError, match=re.escape(name)):
        read_points(tmp_path / name)


def test_ply_and_pcd_name_the_extra_when_its_packages_are_absent(tmp_path, monkeypatch):
    # A None entry makes the import fail, as if the package were not installed.
    monkeypatch.setitem(sys.modules, "plyfile", None)
    monkeypatch.setitem(sys.modules, "pypcd4", None)
    for name, contents in [("c.ply", ply_cloud("ascii", None)), ("c.pcd", pcd_cloud("ascii", "none"))]:
        (tmp_path / name).write_bytes(contents)
        with pytest.raises(ImportError, match=re.escape("pip install 'tessark[viz]'")):
            read_points(tmp_path / name)
    (tmp_path / "c.xyz").write_text("1 2 3\n")
    positions, _ = read_points(tmp_path / "c.xyz")
    np.testing.assert_array_equal(positions, [[1, 2, 3]])


class PanicException(BaseException):
    """Stands in for pyo3's, which derives from BaseException, not Exception."""


@pytest.mark.parametrize(
    "raised, expected",
    [
        (PanicException("called `Option::unwrap()` on a `None` value"), ValueError),
        (OSError(22, "Invalid argument"), ValueError),  # a seek on a lying offset names no file
        (FileNotFoundError(2, "No such file or directory", "gone.las"), FileNotFoundError),
        (KeyboardInterrupt(), KeyboardInterrupt),
    ],
    ids=["panic", "bare OSError", "OSError of open", "interrupt"],
)
def test_library_panics_and_bare_errors_become_value_error_naming_the_file(tmp_path, monkeypatch, raised, expected):
    import tessark.readers

    def failing(name):
        raise raised

    monkeypatch.setattr(tessark.readers, "_read_las", failing)
    path = tmp_path / "scan.las"
    with pytest.raises(expected) as caught:
        read_points(path)
    if expected is ValueError:
        assert str(caught.value).startswith(f"cannot read points from {path}: ")
        assert str(raised.args[-1]) in str(caught.value) and caught.value.__cause__ is raised
    else:
        assert caught.value is raised
