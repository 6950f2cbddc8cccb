"""Pickling and copying trees.

A tree travels as the bytes of its octree file, so what arrives must save to
the same bytes and render the same image as what was sent, and a damaged
pickle must fail the way the same bytes fail when loaded from a file.
"""

import copy
import pickle
import re
import struct

import numpy as np
import pytest

from _tessark import Node
from support import python_json

LIMIT = 4


def cloud(count: int, coloured: bool, duplicates: bool = False):
    rng = np.random.default_rng(7)
    points = rng.random((count, 3)) * 2.0 - 1.0
    if duplicates:
        points[:] = points[0]
    else:
        points[5, 1] = -0.0
        points[7, 2] = np.nan  # not the first point, so the box ignores it
    colours = rng.random((count if coloured else 0, 3), dtype=np.float32)
    return points, colours


TREES = {
    "empty": lambda: Node(LIMIT, np.empty((0, 3))),
    "one-point": lambda: Node(LIMIT, np.array([[0.5, -2.0, 3.0]]), np.array([[1.0, 0.5, 0.25]], dtype=np.float32)),
    "duplicates": lambda: Node(LIMIT, *cloud(50, coloured=True, duplicates=True)),
    "no-colours": lambda: Node(LIMIT, *cloud(300, coloured=False)),
    "colours": lambda: Node(LIMIT, *cloud(300, coloured=True)),
}


def pickle_with(protocol: int):
    return lambda node: pickle.loads(pickle.dumps(node, protocol=protocol))


def out_of_band(wrap):
    """Protocol 5 with the file bytes sent beside the pickle, arriving as wrap(buffer)."""

    def travel(node):
        buffers = []
        data = pickle.dumps(node, protocol=5, buffer_callback=buffers.append)
        assert 1 <= len(buffers) <= 2  # the file's bytes, and the ids where the tree records them
        return pickle.loads(data, buffers=[wrap(b.raw()) for b in buffers])

    return travel


TRAVELS = {
    **{f"protocol-{p}": pickle_with(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "protocol-5-out-of-band": out_of_band(lambda view: view),
    "protocol-5-out-of-band-bytearray": out_of_band(bytearray),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def camera():
    K = np.array([[20.0, 0.0, 8.0], [0.0, 20.0, 8.0], [0.0, 0.0, 1.0]])
    cam2world = np.eye(4)
    cam2world[2, 3] = -3.0  # the clouds in [-1, 1)^3 lie 2 to 4 in front
    return K, cam2world, (16, 16)


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
@pytest.mark.parametrize("tree", TREES.values(), ids=TREES.keys())
def test_a_tree_arrives_as_it_was_sent(tmp_path, saved_bytes, tree, travel):
    sent = tree()
    arrived = travel(sent)
    assert type(arrived) is Node and arrived is not sent
    assert saved_bytes(arrived) == saved_bytes(sent)
    assert arrived.len() == sent.len()
    assert arrived.render(*camera()).tobytes() == sent.render(*camera()).tobytes()
    assert np.array_equal(arrived.point_ids(), sent.point_ids())


def test_the_pickle_names_the_class_by_its_module():
    assert Node.__module__ == "_tessark"
    data = pickle.dumps(TREES["one-point"](), protocol=2)
    assert b"_tessark" in data and b"Node" in data


def test_protocol_5_sends_the_file_bytes_out_of_band(saved_bytes):
    node = TREES["colours"]()
    buffers = []
    data = pickle.dumps(node, protocol=5, buffer_callback=buffers.append)
    ids = node.point_ids()
    assert not np.array_equal(ids, np.arange(len(ids)))  # so the ids travel too
    assert [bytes(b.raw()) for b in buffers] == [saved_bytes(node), ids.astype("<u4").tobytes()]
    assert len(data) < 100  # only the class and the opcodes stay in band


def test_setstate_refuses_a_built_tree_and_what_is_not_a_buffer(saved_bytes):
    node = TREES["one-point"]()
    state = saved_bytes(TREES["colours"]())
    with pytest.raises(RuntimeError, match="already built"):
        node.__setstate__(state)
    assert node.len() == (1, 0, 1)
    with pytest.raises(TypeError):
        Node.__new__(Node).__setstate__("not bytes")


# --- damaged pickles, loaded in a subprocess that must survive them ------------

LOAD_DAMAGED = r"""
import json, pickle, sys
from _tessark import Node

def outcome(load):
    try:
        load()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None

with open(sys.argv[1], "rb") as cases:
    pickles, files = pickle.load(cases)
results = []
for i, (data, file_bytes) in enumerate(zip(pickles, files)):
    path = f"{sys.argv[2]}/{i}.bin"
    if file_bytes is not None:
        with open(path, "wb") as out:
            out.write(file_bytes)
    results.append([outcome(lambda: pickle.loads(data)),
                    outcome(lambda: Node(path)) if file_bytes is not None else None])
print(json.dumps(results))
"""

ROOT_POSITION_COUNT = 64  # offset in a node entry, after the two box corners


def _forged(file_bytes: bytes, protocol: int) -> bytes:
    """A pickle that hands these bytes to Node.__setstate__, as a real one does."""

    class Forged:
        def __reduce_ex__(self, _protocol):
            return Node.__new__, (Node,), file_bytes

    return pickle.dumps(Forged(), protocol=protocol)


def _damaged_cases():
    node = Node(2, *cloud(20, coloured=True))
    good = pickle.dumps(node, protocol=4)
    state = pickle.loads(good).__reduce_ex__(4)[2]
    file_bytes = state[0] if isinstance(state, tuple) else state  # (file bytes, ids) for a tree with recorded ids
    start = good.index(file_bytes)

    def overwrite(offset: int, value: bytes) -> tuple[bytes, bytes]:
        damaged = file_bytes[:offset] + value + file_bytes[offset + len(value):]
        return good[:start] + damaged + good[start + len(damaged):], damaged

    cases = {
        "row-count-2": overwrite(0, struct.pack("<i", 2)),
        "position-count-huge": overwrite(ROOT_POSITION_COUNT, struct.pack("<Q", 2**64 - 1)),
        "child-count-huge": overwrite(len(file_bytes) - 8, struct.pack("<Q", 2**40)),
        "colour-block-garbage": overwrite(len(file_bytes) // 2, b"\xff" * 37),
    }
    for cut in (0, 3, 40, 67, len(file_bytes) // 2, len(file_bytes) - 1):
        for protocol in (2, 5):
            cases[f"file-cut-at-{cut}-protocol-{protocol}"] = (_forged(file_bytes[:cut], protocol), file_bytes[:cut])
    for cut in (1, len(good) // 2, len(good) - 1):
        cases[f"pickle-cut-at-{cut}"] = (good[:cut], None)
    return cases


DAMAGED = _damaged_cases()
CLEAN_PICKLE_ERRORS = {"UnpicklingError", "EOFError", "ValueError"}


def test_damaged_pickles_fail_cleanly_like_the_same_file(tmp_path):
    cases = tmp_path / "cases.pickle"
    cases.write_bytes(pickle.dumps(([d for d, _ in DAMAGED.values()], [f for _, f in DAMAGED.values()])))
    results = python_json(LOAD_DAMAGED, cases, tmp_path)
    for name, (from_pickle, from_file) in zip(DAMAGED, results):
        assert from_pickle is not None, f"{name}: the damaged pickle loaded"
        if from_file is None:  # the pickle stream itself is cut
            assert from_pickle[0] in CLEAN_PICKLE_ERRORS, (name, from_pickle)
            continue
        assert from_pickle == from_file, name
        assert from_pickle[0] == "RuntimeError", (name, from_pickle)
        assert re.match(r"^(Failed to read \d+ bytes from input stream! Read \d+|Invalid vector entry: .*)$",
                        from_pickle[1]), (name, from_pickle)


def test_every_cut_of_the_state_fails_like_the_same_file(tmp_path, saved_bytes):
    file_bytes = saved_bytes(Node(2, *cloud(12, coloured=True)))
    for cut in range(len(file_bytes)):
        path = tmp_path / "cut.bin"
        path.write_bytes(file_bytes[:cut])
        with pytest.raises(RuntimeError) as from_file:
            Node(path)
        with pytest.raises(RuntimeError, match="^" + re.escape(str(from_file.value)) + "$"):
            Node.__new__(Node).__setstate__(memoryview(file_bytes)[:cut])
