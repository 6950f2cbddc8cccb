"""Saving and loading octree files.

Every expected file is packed in the test with support's Entry (struct.pack), never
produced by the code under test. A loaded tree is compared by what it shows:
len(), test(), render() and, byte for byte, what it saves.
"""

import errno
import os
import re
import stat
import struct
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from _tessark import Node
from reference_build import reference_build
from support import MAX_LOAD_DEPTH, Entry, Vec, f32_bits, f64_bits, python_json, u64, vector_pieces

STRUCTURE_ERROR = "Node must either have children or have points!"
BOUNDS_ERROR = "Found point outside node bounds!"
WRITE_ERROR_PATTERN = r"^Failed to write \d+ bytes to output stream! Wrote \d+$"


def exactly(message: str) -> str:
    """A pattern for pytest.raises that matches the whole message and nothing longer."""
    return "^" + re.escape(message) + "$"


def invalid_vector(rows: int, cols: int) -> str:
    return f"Invalid vector entry: expected 3 coefficients, found {rows} rows x {cols} columns"


def nests_too_deep() -> str:
    return f"Octree file nests deeper than {MAX_LOAD_DEPTH} levels"


def read_error(requested: int, obtained: int) -> str:
    return f"Failed to read {requested} bytes from input stream! Read {obtained}"


def write_error(requested: int, written: int) -> str:
    return f"Failed to write {requested} bytes to output stream! Wrote {written}"


def short_read(pieces: list[bytes], cut: int) -> tuple[int, int]:
    """(bytes requested, bytes obtained) of the read that meets a file cut after cut bytes."""
    offset = 0
    for piece in pieces:
        if cut < offset + len(piece):
            return len(piece), cut - offset
        offset += len(piece)
    raise ValueError(f"a cut at {cut} leaves the whole {offset}-byte file")


def chain(levels: int, leaf_point=(0.5, 0.5, 0.5)) -> bytes:
    """A root with one child, which has one child, ... levels below the root.

    Every box is the unit cube; the deepest node holds leaf_point. Packed
    without recursion, so any depth can be made.
    """
    inner = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), counts=(0, 0, 1)).bytes()
    leaf = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), points=[leaf_point]).bytes()
    return inner * levels + leaf


# --- fixtures packed byte by byte -------------------------------------------

# A root with two positions, no colours, no children.
EXAMPLE_1 = Entry((0.0, 0.0, 0.0), (4.0, 4.0, 4.0), points=[(0.5, 1.0, 2.0), (4.0, 2.0, 1.0)])

# The same 152 bytes written out field by field.
EXAMPLE_1_HEX = (
    "03000000" "01000000" + "00" * 24
    + "03000000" "01000000" + "0000000000001040" * 3
    + "0200000000000000"
    + "03000000" "01000000" "000000000000E03F" "000000000000F03F" "0000000000000040"
    + "03000000" "01000000" "0000000000001040" "0000000000000040" "000000000000F03F"
    + "0000000000000000"
    + "0000000000000000"
)

# A root with one child holding one coloured position.
EXAMPLE_2 = Entry(
    (0.0, 0.0, 0.0),
    (4.0, 4.0, 4.0),
    children=[Entry((0.0, 0.0, 0.0), (2.0, 2.0, 2.0), points=[(0.5, 1.0, 2.0)], colours=[(1.0, 0.5, 0.25)])],
)

# A root with no positions, no colours and no children: 88 bytes.
EMPTY_ROOT = Entry((-1.0, -2.0, -3.0), (1.0, 2.0, 3.0))

# The worked example of the build, L = 1, positions (0,0,0), (1,1,1), (2,2,2): octant 0
# of the root is split again, and its whole subtree precedes octant 7.
WORKED_EXAMPLE = Entry(
    (0.0, 0.0, 0.0),
    (2.0, 2.0, 2.0),
    children=[
        Entry(
            (0.0, 0.0, 0.0),
            (1.0, 1.0, 1.0),
            children=[
                Entry((0.0, 0.0, 0.0), (0.5, 0.5, 0.5), points=[(0.0, 0.0, 0.0)]),
                Entry((0.5, 0.5, 0.5), (1.0, 1.0, 1.0), points=[(1.0, 1.0, 1.0)]),
            ],
        ),
        Entry((1.0, 1.0, 1.0), (2.0, 2.0, 2.0), points=[(2.0, 2.0, 2.0)]),
    ],
)

QUIET_NAN_64 = 0x7FF800000000BEEF
SIGNALLING_NAN_64 = 0xFFF0000000000001
DENORMAL_64 = 0x0000000000000001
NEGATIVE_ZERO_64 = 0x8000000000000000
QUIET_NAN_32 = 0x7FC0BEEF
SIGNALLING_NAN_32 = 0x7F800001
NEGATIVE_ZERO_32 = 0x80000000

# Every vector holds special bit patterns: a tree only a file can make.
SPECIAL_VALUES = Entry(
    (float("-inf"), float("-inf"), -0.0),
    (float("inf"), float("inf"), float("inf")),
    points=[
        f64_bits(QUIET_NAN_64) + f64_bits(NEGATIVE_ZERO_64) + f64_bits(DENORMAL_64),
        f64_bits(SIGNALLING_NAN_64) + struct.pack("<dd", float("-inf"), float("inf")),
    ],
    colours=[
        f32_bits(QUIET_NAN_32) + f32_bits(NEGATIVE_ZERO_32) + struct.pack("<f", float("inf")),
        f32_bits(SIGNALLING_NAN_32) + struct.pack("<ff", float("-inf"), 1e-45),
    ],
)

# A colour count that differs from the position count, in both directions,
# and an inner node that holds points of its own.
MISMATCHED_COLOURS = Entry(
    (0.0, 0.0, 0.0),
    (1.0, 1.0, 1.0),
    points=[(0.25, 0.25, 0.25), (0.75, 0.75, 0.75)],
    colours=[(1.0, 0.0, 0.0)],
    children=[Entry((0.0, 0.0, 0.0), (0.5, 0.5, 0.5), colours=[(0.0, 1.0, 0.0), (0.0, 0.0, 1.0)])],
)

# Nine children, one more than an octree can have; each holds one point.
NINE_CHILDREN = Entry(
    (0.0, 0.0, 0.0),
    (9.0, 1.0, 1.0),
    children=[Entry((i, 0.0, 0.0), (i + 1.0, 1.0, 1.0), points=[(i + 0.5, 0.5, 0.5)]) for i in range(9)],
)

# A stored box that does not enclose its point.
POINT_OUTSIDE_BOX = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), points=[(0.5, 0.5, 1.5)])


def reshaped(entry: Entry, rows: int, cols: int) -> Entry:
    """The same tree with every vector entry stored with these counts."""
    return Entry(
        Vec(entry.min_vertex, rows, cols),
        Vec(entry.max_vertex, rows, cols),
        [Vec(p, rows, cols) for p in entry.points],
        [Vec(c, rows, cols) for c in entry.colours],
        [reshaped(child, rows, cols) for child in entry.children],
    )


def write(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def save_and_read(node: Node, directory: Path, name: str = "saved.bin") -> bytes:
    path = directory / name
    node.save(path)
    return path.read_bytes()


def validation_outcome(node: Node):
    """What test() does: None when it passes, else the exception's type and message."""
    try:
        node.test()
    except Exception as error:  # compared, not swallowed: the caller asserts on it
        return type(error), str(error)
    return None


# --- the fixtures themselves --------------------------------------------------


def test_example_1_fixture_is_the_hand_written_table():
    assert EXAMPLE_1.bytes() == bytes.fromhex(EXAMPLE_1_HEX)
    assert len(EXAMPLE_1.bytes()) == 152


def test_example_2_fixture_has_its_field_offsets():
    data = EXAMPLE_2.bytes()
    assert len(data) == 228
    assert data[80:88] == u64(1)  # root child count
    assert data[152:160] == u64(1)  # child position count
    assert data[192:200] == u64(1)  # child colour count
    assert data[200:208] == struct.pack("<ii", 3, 1)
    assert data[208:220] == bytes.fromhex("0000803F" "0000003F" "0000803E")
    assert data[220:228] == bytes(8)


# --- Loading what a file holds ----------------------------------------


@pytest.mark.parametrize(
    "entry, size, counts, test_error",
    [
        pytest.param(EXAMPLE_1, 152, (1, 0, 2), None, id="example-1"),
        pytest.param(EXAMPLE_2, 228, (2, 1, 1), None, id="example-2"),
        pytest.param(EMPTY_ROOT, 88, (1, 0, 0), STRUCTURE_ERROR, id="empty-root"),
        pytest.param(WORKED_EXAMPLE, 5 * 88 + 3 * 32, (5, 2, 3), None, id="worked-example"),
        pytest.param(SPECIAL_VALUES, 88 + 2 * 32 + 2 * 20, (1, 0, 2), None, id="nan-inf-negative-zero"),
        pytest.param(MISMATCHED_COLOURS, 2 * 88 + 2 * 32 + 3 * 20, (2, 1, 2), STRUCTURE_ERROR,
                     id="colour-count-differs"),
        pytest.param(NINE_CHILDREN, 10 * 88 + 9 * 32, (10, 1, 9), None, id="nine-children"),
        pytest.param(POINT_OUTSIDE_BOX, 120, (1, 0, 1), BOUNDS_ERROR, id="point-outside-box"),
    ],
)
def test_load_rebuilds_the_stored_tree(tmp_path, entry, size, counts, test_error):
    data = entry.bytes()
    assert len(data) == size
    node = Node(write(tmp_path / "in" / "tree.bin", data))
    assert node.len() == counts
    if test_error is None:
        node.test()
    else:
        with pytest.raises(RuntimeError, match=exactly(test_error)):
            node.test()
    # Saving writes back exactly the stored boxes, points, colours and children.
    assert save_and_read(node, tmp_path) == data


@pytest.mark.parametrize("kind", [str, bytes, Path], ids=["str", "bytes", "pathlike"])
def test_paths_given_as_str_bytes_or_pathlike(tmp_path, kind):
    source = write(tmp_path / "example 1 ü.bin", EXAMPLE_1.bytes())
    node = Node(kind(os.fsencode(source)) if kind is bytes else kind(source))
    target = tmp_path / "copy ü.bin"
    node.save(kind(os.fsencode(target)) if kind is bytes else kind(target))
    assert target.read_bytes() == EXAMPLE_1.bytes()


@pytest.mark.parametrize("rows, cols", [(1, 3), (3, 1)])
def test_row_and_column_counts_one_by_three_load_like_three_by_one(tmp_path, rows, cols):
    node = Node(write(tmp_path / "in" / "tree.bin", reshaped(EXAMPLE_2, rows, cols).bytes()))
    assert node.len() == (2, 1, 1)
    node.test()
    assert save_and_read(node, tmp_path) == EXAMPLE_2.bytes()


@pytest.mark.parametrize(
    "trailer",
    [b"\x00", b"\xff" * 37, EXAMPLE_2.bytes(), u64(2**64 - 1) * 3],
    ids=["one-zero", "junk", "another-tree", "huge-counts"],
)
def test_trailing_bytes_are_ignored(tmp_path, trailer):
    node = Node(write(tmp_path / "in" / "tree.bin", EXAMPLE_1.bytes() + trailer))
    assert node.len() == (1, 0, 2)
    node.test()
    assert save_and_read(node, tmp_path) == EXAMPLE_1.bytes()


# --- Truncated and missing files -------------------------------------------


@pytest.mark.parametrize(
    "data, requested, obtained",
    [
        pytest.param(b"", 4, 0, id="empty-file"),
        pytest.param(EXAMPLE_1.bytes()[:-8], 8, 0, id="last-child-count-removed"),
        pytest.param(EXAMPLE_1.bytes()[:18], 24, 10, id="ends-10-bytes-into-a-box-corner"),
        pytest.param(EXAMPLE_1.bytes()[:90], 24, 10, id="ends-10-bytes-into-a-position"),
        pytest.param(EXAMPLE_2.bytes()[:213], 12, 5, id="ends-5-bytes-into-a-colour"),
        pytest.param(EXAMPLE_1.bytes()[:2], 4, 2, id="ends-inside-a-row-count"),
        pytest.param(EXAMPLE_1.bytes()[:67], 8, 3, id="ends-inside-the-position-count"),
        pytest.param(EXAMPLE_2.bytes()[:88], 4, 0, id="ends-before-the-first-child"),
    ],
)
def test_truncated_file_raises_the_short_read(tmp_path, data, requested, obtained):
    path = write(tmp_path / "cut.bin", data)
    with pytest.raises(RuntimeError, match=exactly(read_error(requested, obtained))):
        Node(path)


def test_missing_file_raises_the_short_read(tmp_path):
    with pytest.raises(RuntimeError, match=exactly(read_error(4, 0))):
        Node(tmp_path / "no such file.bin")
    with pytest.raises(RuntimeError, match=exactly(read_error(4, 0))):
        Node(tmp_path / "no such directory" / "tree.bin")
    assert os.listdir(tmp_path) == []


def test_loading_a_directory_raises(tmp_path):
    with pytest.raises(RuntimeError):
        Node(tmp_path)


def _every_cut(name, entry):
    pieces = entry.pieces()
    data = b"".join(pieces)
    for cut in range(len(data)):
        yield pytest.param(data[:cut], short_read(pieces, cut), id=f"{name}-{cut}")


@pytest.mark.parametrize(
    "data, expected",
    [*_every_cut("example-2", EXAMPLE_2), *_every_cut("worked-example", WORKED_EXAMPLE)],
)
def test_every_cut_fails_at_the_read_that_reaches_the_end(tmp_path, data, expected):
    with pytest.raises(RuntimeError, match=exactly(read_error(*expected))):
        Node(write(tmp_path / "cut.bin", data))


# --- decisions: vector entries that do not hold three coefficients -------------------


def _with_bad_vector(where: str, rows: int, cols: int) -> Entry:
    def bad(values):
        return Vec(values, rows, cols)

    child = EXAMPLE_2.children[0]
    if where == "root-min-vertex":
        return Entry(bad(EXAMPLE_2.min_vertex), EXAMPLE_2.max_vertex, children=[child])
    if where == "root-max-vertex":
        return Entry(EXAMPLE_2.min_vertex, bad(EXAMPLE_2.max_vertex), children=[child])
    if where == "child-position":
        child = Entry(child.min_vertex, child.max_vertex, [bad(child.points[0])], child.colours)
    if where == "child-colour":
        child = Entry(child.min_vertex, child.max_vertex, child.points, [bad(child.colours[0])])
    return Entry(EXAMPLE_2.min_vertex, EXAMPLE_2.max_vertex, children=[child])


@pytest.mark.parametrize("where", ["root-min-vertex", "root-max-vertex", "child-position", "child-colour"])
@pytest.mark.parametrize(
    "rows, cols",
    [
        (3, 0),
        (0, 3),
        (1, 1),
        (2, 2),
        (3, 3),
        (-3, 1),
        (65536, 65536),  # 2**32: zero in 32-bit arithmetic
        (7, 613566757),  # 2**32 + 3: three in 32-bit arithmetic
    ],
)
def test_vector_entry_without_three_coefficients_is_rejected(tmp_path, where, rows, cols):
    path = write(tmp_path / "bad.bin", _with_bad_vector(where, rows, cols).bytes())
    with pytest.raises(RuntimeError, match=exactly(invalid_vector(rows, cols))):
        Node(path)


# --- decisions: counts are not trusted with memory, nesting is bounded ----------------

LOAD_UNDER_MEMORY_CAP = r"""
import json, resource, sys, time
from _tessark import Node

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# 256 MiB more than the interpreter already maps: a loader that believed a
# count would run into this instead of the machine's memory.
cap = address_space() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
start = time.perf_counter()
try:
    Node(sys.argv[1])
    outcome = None
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps({"outcome": outcome, "seconds": time.perf_counter() - start}))
"""


BOX = b"".join(vector_pieces((0.0, 0.0, 0.0), "d") + vector_pieces((1.0, 1.0, 1.0), "d"))
POSITION = b"".join(vector_pieces((0.5, 0.5, 0.5), "d"))
LEAF = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), points=[(0.5, 0.5, 0.5)]).bytes()
HUGE = 2**64 - 1


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(BOX + u64(HUGE), read_error(4, 0), id="positions-2^64-1"),
        pytest.param(BOX + u64(2**62) + POSITION, read_error(4, 0), id="positions-2^62-one-present"),
        pytest.param(BOX + u64(10**9) + b"\x03\x00", read_error(4, 2), id="positions-10^9-cut-in-row-count"),
        pytest.param(BOX + u64(0) + u64(HUGE), read_error(4, 0), id="colours-2^64-1"),
        pytest.param(BOX + u64(0) + u64(2**40) + b"\x03\x00\x00\x00\x01\x00\x00\x00" + bytes(5),
                     read_error(12, 5), id="colours-2^40-cut-in-block"),
        pytest.param(BOX + u64(0) + u64(0) + u64(HUGE), read_error(4, 0), id="children-2^64-1"),
        pytest.param(BOX + u64(0) + u64(0) + u64(2**40) + LEAF, read_error(4, 0),
                     id="children-2^40-one-present"),
        pytest.param(BOX + u64(0) + u64(0) + u64(1) + BOX + u64(0) + u64(0) + u64(2**31), read_error(4, 0),
                     id="grandchildren-2^31"),
        pytest.param(chain(200_000)[: 200_000 * 88], nests_too_deep(), id="nesting-200000-levels"),
    ],
)
def test_huge_counts_and_deep_nesting_fail_quickly_and_cleanly(tmp_path, data, expected):
    path = write(tmp_path / "corrupt.bin", data)
    result = python_json(LOAD_UNDER_MEMORY_CAP, path)
    assert result["outcome"] == ["RuntimeError", expected]
    # Milliseconds in fact; the margin is for a busy machine.
    assert result["seconds"] < 1.0


def test_nesting_down_to_the_limit_loads(tmp_path):
    data = chain(MAX_LOAD_DEPTH)
    node = Node(write(tmp_path / "in" / "deep.bin", data))
    assert node.len() == (MAX_LOAD_DEPTH + 1, MAX_LOAD_DEPTH, 1)
    node.test()
    assert save_and_read(node, tmp_path) == data


def test_nesting_past_the_limit_is_rejected(tmp_path):
    path = write(tmp_path / "deep.bin", chain(MAX_LOAD_DEPTH + 1))
    start = time.perf_counter()
    with pytest.raises(RuntimeError, match=exactly(nests_too_deep())):
        Node(path)
    assert time.perf_counter() - start < 1.0


# --- Saving built trees -------------------------------------------------


def reference_tree(points: np.ndarray, colours: np.ndarray, limit: int) -> Entry:
    """The tree a build from these arrays must save.

    Coefficients are carried as the arrays' raw bytes, so every bit is compared.
    """
    point_blocks = [p.tobytes() for p in np.ascontiguousarray(points, dtype="<f8")]
    colour_blocks = [c.tobytes() for c in np.ascontiguousarray(colours, dtype="<f4")]

    def entry(node):
        return Entry(node.min_vertex, node.max_vertex, [point_blocks[i] for i in node.rows],
                     [colour_blocks[i] for i in node.rows if colour_blocks], [entry(c) for c in node.children])

    return entry(reference_build(limit, points))


def cloud(count: int, coloured: bool):
    """Random points in [-1, 1)^3 with NaN and negative zero among them; colours with NaN, inf, -0."""
    rng = np.random.default_rng(7)
    points = rng.random((count, 3)) * 2.0 - 1.0
    points[3, 0] = -0.0
    points[5, 1] = -0.0
    points.view(np.uint64)[7, 1] = QUIET_NAN_64  # not the first point, so the box ignores it
    points.view(np.uint64)[11, 2] = QUIET_NAN_64 | NEGATIVE_ZERO_64
    colours = rng.random((count if coloured else 0, 3), dtype=np.float32)
    if coloured:
        colours.view(np.uint32)[2, 0] = QUIET_NAN_32
        colours[4, 1] = np.inf
        colours[6, 2] = -np.inf
        colours[8, 0] = -0.0
    return points, colours


@pytest.mark.parametrize("coloured", [False, True], ids=["plain", "coloured"])
@pytest.mark.parametrize("limit", [1, 4, 1000])
def test_save_of_a_built_tree_matches_the_reference_build(tmp_path, coloured, limit):
    points, colours = cloud(300, coloured)
    node = Node(limit, points, colours)
    assert save_and_read(node, tmp_path) == reference_tree(points, colours, limit).bytes()


def test_save_of_the_worked_example_is_depth_first_pre_order(tmp_path):
    node = Node(1, np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]))
    assert save_and_read(node, tmp_path) == WORKED_EXAMPLE.bytes()


def test_save_of_a_tree_built_from_no_points_is_88_bytes(tmp_path):
    node = Node(1, np.empty((0, 3)))
    assert save_and_read(node, tmp_path) == Entry((0.0, 0.0, 0.0), (0.0, 0.0, 0.0)).bytes()


def camera():
    K = np.array([[20.0, 0.0, 8.0], [0.0, 20.0, 8.0], [0.0, 0.0, 1.0]])
    cam2world = np.eye(4)
    cam2world[2, 3] = -3.0  # the cloud in [-1, 1)^3 lies 2 to 4 in front
    return K, cam2world, (16, 16)


@pytest.mark.parametrize("coloured", [False, True], ids=["plain", "coloured"])
@pytest.mark.parametrize("limit", [1, 8])
def test_built_tree_survives_save_and_load(tmp_path, coloured, limit):
    points, colours = cloud(500, coloured)
    built = Node(limit, points, colours)
    first = save_and_read(built, tmp_path, "first.bin")
    assert save_and_read(built, tmp_path, "again.bin") == first

    loaded = Node(tmp_path / "first.bin")
    assert save_and_read(loaded, tmp_path, "second.bin") == first
    assert loaded.len() == built.len()
    assert validation_outcome(loaded) == validation_outcome(built)
    assert loaded.render(*camera()).tobytes() == built.render(*camera()).tobytes()


def test_single_leaf_keeps_nan_infinity_and_negative_zero_bit_for_bit(tmp_path):
    points, colours = cloud(20, coloured=True)
    node = Node(100, points, colours)
    lo, hi = np.nanmin(points, axis=0), np.nanmax(points, axis=0)
    expected = Entry(tuple(lo), tuple(hi), [p.tobytes() for p in points], [c.tobytes() for c in colours])
    assert save_and_read(node, tmp_path) == expected.bytes()


def test_saving_over_a_longer_file_leaves_only_the_new_bytes(tmp_path):
    target = write(tmp_path / "tree.bin", EXAMPLE_2.bytes() * 10)
    Node(write(tmp_path / "in" / "example1.bin", EXAMPLE_1.bytes())).save(target)
    assert target.read_bytes() == EXAMPLE_1.bytes()


@pytest.mark.parametrize("path", [None, 3, 1.5, ["a.bin"]], ids=["none", "int", "float", "list"])
def test_save_declines_what_is_not_a_path(path):
    node = Node(1, np.zeros((1, 3)))
    with pytest.raises(TypeError):
        node.save(path)


# --- mended faults: where a save goes and what a failed save leaves -------------


@pytest.fixture
def example_1_node(tmp_path_factory):
    return Node(write(tmp_path_factory.mktemp("source") / "example1.bin", EXAMPLE_1.bytes()))


def listing(directory: Path) -> list[str]:
    return sorted(os.listdir(directory))


def test_save_into_a_missing_directory_raises_and_creates_nothing(tmp_path, example_1_node):
    with pytest.raises(RuntimeError, match=exactly(write_error(4, 0))):
        example_1_node.save(tmp_path / "missing" / "tree.bin")
    assert listing(tmp_path) == []


def test_save_to_an_empty_path_raises_and_creates_nothing(tmp_path, example_1_node, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=exactly(write_error(4, 0))):
        example_1_node.save("")
    assert listing(tmp_path) == []


def test_save_through_a_loop_of_symlinks_raises_and_keeps_the_links(tmp_path, example_1_node):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    with pytest.raises(RuntimeError, match=exactly(write_error(4, 0))):
        example_1_node.save(tmp_path / "a")
    assert listing(tmp_path) == ["a", "b"]
    assert os.readlink(tmp_path / "a") == "b" and os.readlink(tmp_path / "b") == "a"


@pytest.mark.parametrize("contents", [[], ["kept.bin"]], ids=["empty", "with-a-file"])
def test_save_to_a_directory_raises_and_changes_nothing(tmp_path, example_1_node, contents):
    target = tmp_path / "dir"
    target.mkdir()
    for name in contents:
        write(target / name, b"old")
    with pytest.raises(RuntimeError, match=exactly(write_error(4, 0))):
        example_1_node.save(target)
    assert target.is_dir()
    assert listing(target) == contents
    assert listing(tmp_path) == ["dir"]


@pytest.mark.parametrize("mode", [0o640, 0o751, 0o600])
def test_replacing_a_file_keeps_its_permission_bits(tmp_path, example_1_node, mode):
    target = write(tmp_path / "tree.bin", EXAMPLE_2.bytes())
    target.chmod(mode)
    example_1_node.save(target)
    assert target.read_bytes() == EXAMPLE_1.bytes()
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert listing(tmp_path) == ["tree.bin"]


def test_a_new_file_gets_the_mode_the_umask_allows(tmp_path, example_1_node):
    umask = os.umask(0o027)
    try:
        example_1_node.save(tmp_path / "tree.bin")
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "tree.bin").stat().st_mode) == 0o640
    assert listing(tmp_path) == ["tree.bin"]


@pytest.mark.parametrize(
    "link_kind",
    ["relative-other-directory", "absolute", "chain-of-two", "dangling"],
)
def test_saving_through_a_symlink_replaces_the_file_and_keeps_the_link(tmp_path, example_1_node, link_kind):
    files, links = tmp_path / "files", tmp_path / "links"
    files.mkdir()
    links.mkdir()
    real = files / "real.bin"
    if link_kind != "dangling":
        write(real, EXAMPLE_2.bytes())
        real.chmod(0o640)
    link = links / "link.bin"
    if link_kind == "absolute":
        link.symlink_to(real)
    elif link_kind == "chain-of-two":
        (links / "middle.bin").symlink_to(Path("..") / "files" / "real.bin")
        link.symlink_to("middle.bin")
    else:
        link.symlink_to(Path("..") / "files" / "real.bin")
    links_before = {name: os.readlink(links / name) for name in os.listdir(links)}

    example_1_node.save(link)

    assert {name: os.readlink(links / name) for name in os.listdir(links)} == links_before
    assert real.read_bytes() == EXAMPLE_1.bytes()
    assert not real.is_symlink()
    if link_kind != "dangling":
        assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert listing(files) == ["real.bin"]


@pytest.fixture
def device(tmp_path):
    """A character device like /dev/NAME: a private node in tmp_path where the
    machine allows one, so that a faulty save can never replace the real one."""

    def make(name: str, minor: int) -> Path:
        directory = tmp_path / "dev"
        directory.mkdir(exist_ok=True)
        path = directory / name
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, minor))
            with open(path, "wb"):  # a nodev mount refuses to open device nodes
                pass
        except OSError:
            if path.exists():
                path.unlink()
            return Path("/dev") / name
        return path

    return make


def assert_still_device(path: Path, minor: int, names_before: list[str]):
    info = os.lstat(path)
    assert stat.S_ISCHR(info.st_mode)
    assert os.major(info.st_rdev) == 1 and os.minor(info.st_rdev) == minor
    assert listing(path.parent) == names_before


def test_save_to_dev_null_writes_directly(device, example_1_node):
    null = device("null", 3)
    before = listing(null.parent)
    example_1_node.save(null)
    assert_still_device(null, 3, before)


def test_save_of_a_small_tree_to_dev_full_raises(device, example_1_node):
    full = device("full", 7)
    before = listing(full.parent)
    with pytest.raises(RuntimeError) as raised:
        example_1_node.save(full)
    message = str(raised.value)
    assert str(full) in message
    assert os.strerror(errno.ENOSPC) in message
    assert_still_device(full, 7, before)


def test_save_of_a_large_tree_to_dev_full_raises_the_short_write(device):
    # Several MiB: the stream's buffer overflows while the archive writes.
    node = Node(1, np.random.default_rng(7).random((40_000, 3)))
    full = device("full", 7)
    before = listing(full.parent)
    with pytest.raises(RuntimeError, match=WRITE_ERROR_PATTERN):
        node.save(full)
    assert_still_device(full, 7, before)


def _open_writer_once_read_end_is_open(fifo: Path) -> int:
    deadline = time.monotonic() + 10.0
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.005)


def test_save_to_a_pipe_writes_directly(tmp_path, example_1_node):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []

    def read_all():
        with open(fifo, "rb") as pipe:
            received.append(pipe.read())

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    # save keeps the interpreter lock, so the reader must have opened the pipe
    # before it starts; holding a write end open proves it has.
    keeper = _open_writer_once_read_end_is_open(fifo)
    try:
        example_1_node.save(fifo)
    finally:
        os.close(keeper)
    reader.join(10.0)
    assert not reader.is_alive()
    assert received == [EXAMPLE_1.bytes()]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(tmp_path) == ["pipe"]


SAVE_UNDER_FILE_SIZE_LIMIT = r"""
import json, resource, signal, sys
import numpy as np
from _tessark import Node

target, count, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
node = Node(1, np.random.default_rng(7).random((count, 3)))
# Past the limit a write then fails with EFBIG instead of killing the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    node.save(target)
    outcome = None
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps(outcome))
"""


@pytest.mark.parametrize(
    "points, expected",
    [
        # A few KiB: everything fits the stream's buffer, the failure shows when it is flushed.
        pytest.param(100, os.strerror(errno.EFBIG), id="small-tree-fails-at-flush"),
        # Several MiB: a write falls short while the archive is still writing.
        pytest.param(40_000, WRITE_ERROR_PATTERN, id="large-tree-fails-mid-write"),
    ],
)
@pytest.mark.parametrize(
    "target_kind", ["existing-file", "new-file", "symlink-to-existing-file", "existing-file-with-a-long-name"]
)
def test_failed_save_leaves_the_previous_file_untouched(tmp_path, points, expected, target_kind):
    old = EXAMPLE_2.bytes()
    files = tmp_path / "files"
    files.mkdir()
    # A name near the file system's limit leaves no room to derive a longer
    # temporary name from it; the previous file must survive all the same.
    real = files / ("t" * 250 + ".bin" if target_kind.endswith("long-name") else "tree.bin")
    target = real
    if target_kind != "new-file":
        write(real, old)
        real.chmod(0o640)
    if target_kind == "symlink-to-existing-file":
        target = tmp_path / "link.bin"
        target.symlink_to(real)
    files_before = listing(files)

    outcome = python_json(SAVE_UNDER_FILE_SIZE_LIMIT, target, points, 1000)

    assert outcome is not None, "save succeeded despite the file-size limit"
    kind, message = outcome
    assert kind == "RuntimeError"
    if expected == WRITE_ERROR_PATTERN:
        assert re.match(expected, message), message
    else:
        assert expected in message, message
    assert listing(files) == files_before  # no temporary left behind
    if target_kind == "new-file":
        assert not real.exists()
    else:
        assert real.read_bytes() == old
        assert stat.S_IMODE(real.stat().st_mode) == 0o640
    if target_kind == "symlink-to-existing-file":
        assert target.is_symlink() and os.readlink(target) == str(real)


def test_save_under_the_file_size_limit_that_fits_succeeds(tmp_path):
    """The limit harness itself: a tree that fits is saved, so the failures above are the limit's."""
    target = tmp_path / "tree.bin"
    assert python_json(SAVE_UNDER_FILE_SIZE_LIMIT, target, 100, 1 << 20) is None
    node = Node(target)
    assert node.len()[2] == 100
    assert listing(tmp_path) == ["tree.bin", "tree.bin.ids"]  # the tree and its point ids
