"""What Python sees of the module, the octree build and the tree statistics ."""

import math
import os
import re
import struct

import numpy as np
import pytest

import _tessark
import tessark
from _tessark import Node
from reference_build import MAX_DEPTH, preorder, reference_build
from support import Entry, python_output

NAN = math.nan
INF = math.inf
RGB_MISMATCH = "Expected points_rgb to be empty or match points size"
STRUCTURE = "Node must either have children or have points!"
OUTSIDE = "Found point outside node bounds!"


def bits(values):
    return struct.pack(f"<{len(values)}d", *values)


# --- brute-force reference ---------------------------------------------------


def assert_matches_reference(nodes, limit, points, colours):
    expected = preorder(reference_build(limit, points))
    points = np.asarray(points, dtype=np.float64)
    assert len(nodes) == len(expected)
    for i, (node, ref) in enumerate(zip(nodes, expected)):
        where = f"node {i} in pre-order, depth {node.depth}"
        assert bits(node.min_vertex) == bits(ref.min_vertex), where
        assert bits(node.max_vertex) == bits(ref.max_vertex), where
        assert len(node.children) == len(ref.children), where
        assert node.points.tobytes() == points[ref.rows].tobytes(), where
        want_rgb = colours[ref.rows] if len(colours) else np.zeros((0, 3), np.float32)
        assert node.points_rgb.tobytes() == want_rgb.tobytes(), where


def uniform(n, seed=7, lo=-1.0, hi=1.0):
    return np.random.default_rng(seed).uniform(lo, hi, size=(n, 3))


def colours_for(n, seed=11):
    return np.random.default_rng(seed).uniform(0.0, 1.0, size=(n, 3)).astype(np.float32)


def grid(n, seed=7):
    # Small integers: many coordinates lie exactly on a centre plane, many positions repeat.
    return np.random.default_rng(seed).integers(0, 5, size=(n, 3)).astype(np.float64)


def with_rows(base, rows):
    pts = np.array(base, dtype=np.float64)
    for i, row in rows.items():
        pts[i] = row
    return pts


NOCOL = np.zeros((0, 3), np.float32)

# (limit, points, colours); every case is checked node by node against reference_build.
REFERENCE_CASES = {
    "worked example": (1, [(0, 0, 0), (1, 1, 1), (2, 2, 2)], NOCOL),
    "two points": (1, [(0, 0, 0), (1, 1, 1)], NOCOL),
    "uniform with colours": (4, uniform(600), colours_for(600)),
    "uniform, flat box, offset": (3, uniform(400) * (4.0, 0.5, 50.0) + (1.0, 10.0, 50.0), colours_for(400)),
    "grid ties and duplicates": (3, grid(300), colours_for(300)),
    "limit 0": (0, np.vstack([uniform(60), uniform(60)[:20]]), colours_for(80)),
    "duplicates over the limit": (2, np.repeat(uniform(6), 7, axis=0), colours_for(42)),
    "NaN not first": (2, with_rows(uniform(50), {3: (NAN, 0.1, 0.2), 9: (0.3, NAN, NAN), 20: (NAN,) * 3}),
                      colours_for(50)),
    "NaN first": (2, with_rows(uniform(40), {0: (NAN, 0.5, 0.5)}), colours_for(40)),
    "infinite": (2, with_rows(uniform(30), {5: (INF, 0, 0), 7: (0, -INF, 0)}), colours_for(30)),
    "signed zeros": (1, [(0.0, 0, 0), (-0.0, 0, 0), (1, 1, 1)], NOCOL),
    "separable only below max depth": (1, [(0, 0, 0), (2.0**-70, 0, 0), (1, 0, 0)], NOCOL),
    "clustered": (2, np.vstack([uniform(50) * 1e-9 + 1e3, uniform(50)]), colours_for(100)),
    "large": (16, uniform(5000, seed=3), colours_for(5000, seed=4)),
    # From 16384 rows on, the build lays the root out in spatial order and
    # puts the leaves back in input order: these must still match exactly.
    "spatial order, NaN, inf, signed zeros, duplicates": (
        8,
        with_rows(
            np.vstack([uniform(19500, seed=5), np.repeat(uniform(1, seed=6), 500, axis=0)]),
            {0: (NAN, 0.5, 0.5), 17: (INF, 0, 0), 4000: (0, -INF, NAN), 9000: (-0.0, -0.0, 0.0),
             9001: (0.0, 0.0, -0.0), 12000: (NAN,) * 3},
        ),
        colours_for(20000, seed=8),
    ),
    "spatial order, grid ties": (4, grid(20000, seed=9), colours_for(20000, seed=10)),
}


@pytest.mark.parametrize("limit, points, colours", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_build_matches_brute_force_reference(saved_nodes, limit, points, colours):
    node = Node(limit, np.asarray(points, dtype=np.float64), colours)
    nodes = saved_nodes(node)
    assert_matches_reference(nodes, limit, points, colours)
    assert node.len() == (len(nodes), max(n.depth for n in nodes), len(points))
    node.test()


# --- hand-worked trees ----------------------------------------------------------

# (limit, points, pre-order list of (min_vertex, max_vertex, rows held)); written out by hand,
# so they do not share a mistake with reference_build.
HAND_WORKED = {
    "worked example, centre goes low": (
        1, [(0, 0, 0), (1, 1, 1), (2, 2, 2)],
        [((0, 0, 0), (2, 2, 2), []),
         ((0, 0, 0), (1, 1, 1), []),
         ((0, 0, 0), (0.5, 0.5, 0.5), [0]),
         ((0.5, 0.5, 0.5), (1, 1, 1), [1]),
         ((1, 1, 1), (2, 2, 2), [2])]),
    "two points": (
        1, [(0, 0, 0), (1, 1, 1)],
        [((0, 0, 0), (1, 1, 1), []),
         ((0, 0, 0), (0.5, 0.5, 0.5), [0]),
         ((0.5, 0.5, 0.5), (1, 1, 1), [1])]),
    "octant bits x, y, z; order kept in a leaf": (
        2, [(4, 0, 0), (0, 2, 0), (0, 0, 1), (0, 0, 0), (4, 2, 1), (0.5, 0.5, 0.25)],
        [((0, 0, 0), (4, 2, 1), []),
         ((0, 0, 0), (2, 1, 0.5), [3, 5]),
         ((2, 0, 0), (4, 1, 0.5), [0]),
         ((0, 1, 0), (2, 2, 0.5), [1]),
         ((0, 0, 0.5), (2, 1, 1), [2]),
         ((2, 1, 0.5), (4, 2, 1), [4])]),
    "NaN goes low, box ignores it": (
        1, [(0, 0, 0), (1, 1, 1), (NAN, 1, 1)],
        [((0, 0, 0), (1, 1, 1), []),
         ((0, 0, 0), (0.5, 0.5, 0.5), [0]),
         ((0, 0.5, 0.5), (0.5, 1, 1), [2]),
         ((0.5, 0.5, 0.5), (1, 1, 1), [1])]),
    "one point: zero-size box at the point": (3, [(1.5, -2, 7)], [((1.5, -2, 7), (1.5, -2, 7), [0])]),
    "no points: zero box": (3, np.zeros((0, 3)), [((0, 0, 0), (0, 0, 0), [])]),
    "equal points under the limit: zero-size box": (
        5, [(1, 2, 3)] * 4, [((1, 2, 3), (1, 2, 3), [0, 1, 2, 3])]),
    "copies over the limit stay one leaf": (2, [(1, 2, 3)] * 5, [((1, 2, 3), (1, 2, 3), [0, 1, 2, 3, 4])]),
    "limit 0: one distinct position per leaf": (
        0, [(0, 0, 0), (1, 1, 1), (2, 2, 2), (1, 1, 1)],
        [((0, 0, 0), (2, 2, 2), []),
         ((0, 0, 0), (1, 1, 1), []),
         ((0, 0, 0), (0.5, 0.5, 0.5), [0]),
         ((0.5, 0.5, 0.5), (1, 1, 1), [1, 3]),
         ((1, 1, 1), (2, 2, 2), [2])]),
}


@pytest.mark.parametrize("limit, points, expected", HAND_WORKED.values(), ids=HAND_WORKED.keys())
def test_hand_worked_trees(saved_nodes, limit, points, expected):
    points = np.asarray(points, dtype=np.float64)
    nodes = saved_nodes(Node(limit, points))
    assert [(n.min_vertex, n.max_vertex) for n in nodes] == [(lo, hi) for lo, hi, _ in expected]
    for node, (_, _, rows) in zip(nodes, expected):
        assert node.points.tobytes() == points[rows].tobytes()
        assert node.points_rgb.shape == (0, 3)


# --- len and test ---------------------------------------------------------------

# (limit, points, len(), error of test() or None)
LEN_CASES = {
    "no points": (8, np.zeros((0, 3)), (1, 0, 0), STRUCTURE),
    "one point": (8, [(1, 2, 3)], (1, 0, 1), None),
    "worked example": (1, [(0, 0, 0), (1, 1, 1), (2, 2, 2)], (5, 2, 3), None),
    "two points": (1, [(0, 0, 0), (1, 1, 1)], (3, 1, 2), None),
    "N equal to the limit": (10, uniform(10), (1, 0, 10), None),
    "100 copies, limit 10": (10, [(0.25, -1, 3)] * 100, (1, 0, 100), None),
    "limit 0 with a duplicate": (0, [(0, 0, 0), (1, 1, 1), (2, 2, 2), (1, 1, 1)], (5, 2, 4), None),
    "signed zeros, stopped at max depth": (1, [(0.0, 0, 0), (-0.0, 0, 0)], (MAX_DEPTH + 1, MAX_DEPTH, 2), None),
    "separable below max depth": (1, [(0, 0, 0), (2.0**-70, 0, 0), (1, 0, 0)], (MAX_DEPTH + 2, MAX_DEPTH, 3), None),
}


@pytest.mark.parametrize("limit, points, expected_len, error", LEN_CASES.values(), ids=LEN_CASES.keys())
def test_len_and_test(limit, points, expected_len, error):
    node = Node(limit, np.asarray(points, dtype=np.float64))
    for _ in range(2):  # a failed test() changes nothing: the same answers again
        assert node.len() == expected_len
        assert all(type(v) is int for v in node.len())
        if error is None:
            assert node.test() is None
        else:
            with pytest.raises(RuntimeError, match=re.escape(error)):
                node.test()


# Trees the build never makes, packed by hand and loaded: (file entry, len(), error of test() or None).
UNSOUND_FILES = {
    "on every face": (Entry((0, 0, 0), (1, 2, 3), [(0, 0, 0), (1, 2, 3), (1, 0, 3)]), (1, 0, 3), None),
    "NaN coordinate": (Entry((0, 0, 0), (1, 1, 1), [(NAN, 0.5, 0.5), (0.5, 0.5, NAN)]), (1, 0, 2), None),
    "one ulp above x": (Entry((0, 0, 0), (1, 1, 1), [(0.5, 0.5, 0.5), (math.nextafter(1, 2), 1, 1)]), (1, 0, 2), OUTSIDE),
    "below z": (Entry((0, 0, 0), (1, 1, 1), [(0, 0, -1e-300)]), (1, 0, 1), OUTSIDE),
    "colour count ignored": (Entry((0, 0, 0), (1, 1, 1), [(0, 0, 0), (1, 1, 1)], [(1, 0, 0)]), (1, 0, 2), None),
    "empty leaf": (Entry((0, 0, 0), (2, 2, 2), children=[Entry((0, 0, 0), (1, 1, 1), [(0, 0, 0)]),
                                                          Entry((1, 1, 1), (2, 2, 2), [])]), (3, 1, 1), STRUCTURE),
    "points and children": (Entry((0, 0, 0), (2, 2, 2), [(1, 1, 1)],
                                  children=[Entry((0, 0, 0), (1, 1, 1), [(0, 0, 0)])]), (2, 1, 2), STRUCTURE),
    # Breadth-first: the outside point at depth 1 is met before the empty leaf at depth 2.
    "first violation breadth-first": (
        Entry((0, 0, 0), (4, 4, 4), children=[
            Entry((0, 0, 0), (2, 2, 2), children=[Entry((0, 0, 0), (1, 1, 1), [])]),
            Entry((2, 2, 2), (4, 4, 4), [(5, 3, 3)])]),
        (4, 2, 1), OUTSIDE),
}


@pytest.mark.parametrize("entry, expected_len, error", UNSOUND_FILES.values(), ids=UNSOUND_FILES.keys())
def test_len_and_test_of_loaded_trees(tmp_path, entry, expected_len, error):
    path = tmp_path / "tree.octree"
    path.write_bytes(entry.bytes())
    node = Node(str(path))
    assert node.len() == expected_len
    if error is None:
        node.test()
    else:
        with pytest.raises(RuntimeError, match=re.escape(error)):
            node.test()


# --- the module and its conversions -----------------------------------------------


def test_module_exposes_the_class_and_its_docstrings():
    assert _tessark.Node is Node and tessark.Node is Node
    assert Node.__module__ == "_tessark" and Node.__name__ == "Node"
    docs = {
        "__init__": ["Builds Octree from 3D points with optional RGB values", "Loads saved Octree"],
        "save": ["Saves Octree into file"],
        "test": ["Test all points are within node bounds"],
        "len": ["Return tuple with total (#nodes, #levels, #pts)"],
        "render": ["Render point cloud"],
    }
    for name, sentences in docs.items():
        for sentence in sentences:
            assert sentence in getattr(Node, name).__doc__, name
    with pytest.raises(TypeError):
        len(Node(1, np.zeros((2, 3))))  # the method is len(), not the length protocol


INT_POINTS = np.random.default_rng(7).integers(-50, 50, size=(400, 3))
INT_COLOURS = np.random.default_rng(8).integers(0, 256, size=(400, 3))


def strided(a):
    out = np.zeros((a.shape[0], 6), dtype=a.dtype)[:, ::2]
    out[:] = a
    return out


# Every form must give the tree built from Fortran-ordered float64 positions and float32 colours.
INPUT_FORMS = {
    "C-ordered float64": (np.ascontiguousarray, np.ascontiguousarray),
    "float32": (lambda a: a.astype(np.float32), lambda a: a.astype(np.float32)),
    "int64": (lambda a: a.astype(np.int64), lambda a: a.astype(np.int64)),
    "int32, Fortran": (lambda a: np.asfortranarray(a.astype(np.int32)), lambda a: a.astype(np.int32)),
    "float64 colours": (np.asfortranarray, lambda a: a.astype(np.float64)),
    "strided views": (strided, strided),
}


@pytest.mark.parametrize("to_points, to_colours", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_input_forms_give_the_same_tree(saved_bytes, to_points, to_colours):
    expected = saved_bytes(Node(5, np.asfortranarray(INT_POINTS, dtype=np.float64),
                                np.asfortranarray(INT_COLOURS, dtype=np.float32)))
    assert saved_bytes(Node(5, to_points(INT_POINTS), to_colours(INT_COLOURS))) == expected


WORKED = np.array([(0, 0, 0), (1, 1, 1), (2, 2, 2)], dtype=np.float64)
WORKED_RGB = np.array([(1, 0, 0), (0, 1, 0), (0, 0, 1)], dtype=np.float32)

# Calls that must build the worked example with limit 1 and its colours.
ACCEPTED_CALLS = {
    "positional": lambda: Node(1, WORKED, WORKED_RGB),
    "keywords": lambda: Node(points_rgb=WORKED_RGB, points=WORKED, max_points_per_node=1),
    "True as the limit": lambda: Node(True, WORKED, WORKED_RGB),
    "NumPy integer limit": lambda: Node(np.uint8(1), WORKED, WORKED_RGB),
}


@pytest.mark.parametrize("call", ACCEPTED_CALLS.values(), ids=ACCEPTED_CALLS.keys())
def test_accepted_calls(saved_bytes, call):
    assert saved_bytes(call()) == saved_bytes(Node(1, np.asfortranarray(WORKED), WORKED_RGB))


def test_colours_omitted_by_keyword(saved_nodes):
    nodes = saved_nodes(Node(max_points_per_node=1, points=WORKED))
    assert [len(n.points) for n in nodes] == [0, 0, 1, 1, 1]
    assert all(n.points_rgb.shape == (0, 3) for n in nodes)


REJECTED_CALLS = {
    "points as a list": lambda: Node(1, WORKED.tolist()),
    "points of shape (N, 2)": lambda: Node(1, WORKED[:, :2]),
    "points of shape (3, 4)": lambda: Node(1, np.zeros((3, 4))),
    "points in three dimensions": lambda: Node(1, WORKED[None]),
    "points in one dimension": lambda: Node(1, WORKED[0]),
    "limit -1": lambda: Node(-1, WORKED),
    "limit 2**32": lambda: Node(2**32, WORKED),
    "limit 8.0": lambda: Node(8.0, WORKED),
    "limit None": lambda: Node(None, WORKED),
    "colours None": lambda: Node(1, WORKED, None),
    "colours as a list": lambda: Node(1, WORKED, WORKED_RGB.tolist()),
    "colours of shape (N, 4)": lambda: Node(1, WORKED, np.zeros((3, 4), np.float32)),
    "one int": lambda: Node(5),
    "nothing": lambda: Node(),
    "unknown keyword": lambda: Node(1, WORKED, colours=WORKED_RGB),
    "too many arguments": lambda: Node(1, WORKED, WORKED_RGB, 4),
}


@pytest.mark.parametrize("call", REJECTED_CALLS.values(), ids=REJECTED_CALLS.keys())
def test_rejected_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("n_points, n_colours", [(0, 3), (5, 3), (3, 5), (1, 2)])
def test_colour_count_must_be_zero_or_match(n_points, n_colours):
    with pytest.raises(ValueError, match=re.escape(RGB_MISMATCH)):
        Node(1, uniform(n_points), colours_for(n_colours))


def test_one_path_argument_loads(tmp_path):
    path = tmp_path / "worked.octree"
    Node(1, WORKED).save(str(path))
    for arg in (str(path), path, os.fsencode(path)):
        assert Node(arg).len() == (5, 2, 3)
        assert Node(path=arg).len() == (5, 2, 3)


def test_init_on_a_built_node_raises_and_keeps_the_tree(saved_bytes, tmp_path):
    node = Node(1, WORKED, WORKED_RGB)
    before = saved_bytes(node)
    path = tmp_path / "other.octree"
    Node(8, uniform(20)).save(str(path))
    for args in [(8, uniform(20)), (str(path),)]:
        with pytest.raises(RuntimeError):
            node.__init__(*args)
        assert node.len() == (5, 2, 3)
        assert saved_bytes(node) == before


def test_tree_does_not_refer_to_the_callers_arrays(saved_bytes):
    points, colours = uniform(200), colours_for(200)
    node = Node(3, points, colours)
    before = saved_bytes(node)
    points[:] = 0.0
    colours[:] = 0.0
    assert saved_bytes(node) == before


def test_colours_stay_with_their_points(saved_nodes):
    # Independent of reference_build: each colour is its own row number, each position is unique.
    n = 5000
    points = uniform(n, seed=5)
    colours = np.repeat(np.arange(n, dtype=np.float32)[:, None], 3, axis=1)
    row_of = {p.tobytes(): i for i, p in enumerate(points)}
    seen = []
    for node in saved_nodes(Node(7, points, colours)):
        assert len(node.points_rgb) == len(node.points)
        assert (len(node.points) == 0) != (len(node.children) == 0)
        assert len(node.points) <= 7
        rows = [row_of[p.tobytes()] for p in node.points]
        assert rows == sorted(rows)  # input order kept within a leaf
        assert node.points_rgb[:, 0].tolist() == rows
        seen += rows
    assert sorted(seen) == list(range(n))


# --- stop rules and threads, in a subprocess so that a hang fails instead of blocking ---


N = 20_000
# (limit, numpy expression for the positions, len())
STOP_RULES = {
    "copies of one point": (10, f"np.tile([0.5, -2.0, 3.0], ({N}, 1))", (1, 0, N)),
    "copies of one NaN point": (1, f"np.full(({N}, 3), np.nan)", (1, 0, N)),
    "copies, limit 0": (0, f"np.ones(({N}, 3))", (1, 0, N)),
    "signed zeros": (1, f"np.where(np.arange({N})[:, None] % 2 == 0, 0.0, -0.0) * np.ones((1, 3))",
                     (MAX_DEPTH + 1, MAX_DEPTH, N)),
    "first x NaN, the rest equal": (1, f"np.vstack([[np.nan, 0, 0], np.zeros(({N} - 1, 3))])",
                                    (MAX_DEPTH + 1, MAX_DEPTH, N)),
    "infinite and finite x": (1, f"np.vstack([[np.inf, 0, 0], np.zeros(({N} - 1, 3))])",
                              (MAX_DEPTH + 1, MAX_DEPTH, N)),
}


@pytest.mark.parametrize("limit, points, expected_len", STOP_RULES.values(), ids=STOP_RULES.keys())
def test_inseparable_points_end_the_build(limit, points, expected_len):
    out = python_output(f"""
        import numpy as np, _tessark
        node = _tessark.Node({limit}, {points})
        node.test()
        print(node.len())
    """, timeout=60)
    assert out.strip() == str(expected_len)


DBL_MAX = np.finfo(np.float64).max
HUGE_BOXES = {
    "centre's sum overflows": [[0.0] * 3, [1e308] * 3, [0.9e308] * 3],
    "half-width overflows": [[DBL_MAX] * 3, [-DBL_MAX] * 3, [0.0] * 3],
    "one axis only": [[DBL_MAX, 0, 0], [DBL_MAX / 2, 1, 0], [0, 0, 1]],
    "scattered": uniform(200) * 1e308,
}


@pytest.mark.parametrize("points", HUGE_BOXES.values(), ids=HUGE_BOXES.keys())
def test_boxes_wider_than_half_the_double_range_hold_their_points(saved_nodes, points):
    points = np.asarray(points, dtype=np.float64)
    node = Node(1, points)
    node.test()
    nodes = saved_nodes(node)
    assert all(np.isfinite(n.min_vertex).all() and np.isfinite(n.max_vertex).all() for n in nodes)
    leaves = [n for n in nodes if not n.children]
    assert all(len(leaf.points) == 1 for leaf in leaves)
    found = np.vstack([leaf.points for leaf in leaves])
    assert sorted(map(tuple, found)) == sorted(map(tuple, points))


def test_limit_0_gives_one_distinct_position_per_leaf(saved_nodes):
    points = np.vstack([uniform(3000), uniform(3000)[:500]])
    nodes = saved_nodes(Node(0, points))
    leaves = [n for n in nodes if not n.children]
    assert sum(len(n.points) for n in leaves) == len(points)
    assert all(len({p.tobytes() for p in n.points}) == 1 for n in leaves)
    assert len(leaves) == 3000


BUILD_AND_SAVE = """
    import sys, numpy as np, _tessark
    rng = np.random.default_rng(7)
    points = np.vstack([rng.normal(size=(60_000, 3)), rng.uniform(size=(20_000, 3)) * 1e-6])
    _tessark.Node(8, points, rng.uniform(size=points.shape).astype(np.float32)).save(sys.argv[1])
"""

THREAD_SETTINGS = {
    "default": {},
    "4 threads": {"OMP_NUM_THREADS": "4"},
    "4 threads, nested": {"OMP_NUM_THREADS": "4", "OMP_MAX_ACTIVE_LEVELS": "8"},
}


@pytest.mark.parametrize("env", THREAD_SETTINGS.values(), ids=THREAD_SETTINGS.keys())
def test_thread_count_does_not_change_the_tree(tmp_path, env):
    python_output(BUILD_AND_SAVE, tmp_path / "one.octree", env={"OMP_NUM_THREADS": "1"}, timeout=300)
    python_output(BUILD_AND_SAVE, tmp_path / "many.octree", env=env, timeout=300)
    assert (tmp_path / "many.octree").read_bytes() == (tmp_path / "one.octree").read_bytes()
