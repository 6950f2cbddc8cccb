"""Shared helpers: read and write octree files without the code under test."""

import itertools
import struct
from dataclasses import dataclass, field

import numpy as np
import pytest


@dataclass
class FileNode:
    """One node entry of an octree file; children are filled in for every node."""

    min_vertex: tuple
    max_vertex: tuple
    points: np.ndarray  # P x 3 float64, file order
    points_rgb: np.ndarray  # C x 3 float32, file order
    children: list = field(default_factory=list)
    depth: int = 0


def octree_file_nodes(path):
    """Parses an octree file into its nodes in depth-first pre-order (index 0 is the root)."""
    data = open(path, "rb").read()
    nodes = []
    offset = 0

    def vector(fmt):
        nonlocal offset
        rows, cols = struct.unpack_from("<ii", data, offset)
        assert (rows, cols) == (3, 1), f"vector entry at {offset} holds {rows} x {cols}"
        values = struct.unpack_from("<3" + fmt, data, offset + 8)
        offset += 8 + struct.calcsize("<3" + fmt)
        return values

    def count():
        nonlocal offset
        (n,) = struct.unpack_from("<Q", data, offset)
        offset += 8
        return n

    def node(depth):
        lo, hi = vector("d"), vector("d")
        pts = np.array([vector("d") for _ in range(count())], dtype=np.float64).reshape(-1, 3)
        rgb = np.array([vector("f") for _ in range(count())], dtype=np.float32).reshape(-1, 3)
        this = FileNode(lo, hi, pts, rgb, depth=depth)
        nodes.append(this)
        this.children = [node(depth + 1) for _ in range(count())]
        return this

    node(0)
    assert offset == len(data), f"{len(data) - offset} bytes after the last node entry"
    return nodes


def pack_octree(min_vertex, max_vertex, points=(), points_rgb=(), children=()):
    """Packs one node entry and its subtree; children are bytes from earlier calls."""
    out = struct.pack("<ii3d", 3, 1, *min_vertex) + struct.pack("<ii3d", 3, 1, *max_vertex)
    out += struct.pack("<Q", len(points)) + b"".join(struct.pack("<ii3d", 3, 1, *p) for p in points)
    out += struct.pack("<Q", len(points_rgb)) + b"".join(struct.pack("<ii3f", 3, 1, *c) for c in points_rgb)
    return out + struct.pack("<Q", len(children)) + b"".join(children)


@pytest.fixture
def saved_bytes(tmp_path):
    """node -> the bytes node.save() writes."""
    paths = (tmp_path / f"saved_{i}.octree" for i in itertools.count())

    def save(node):
        path = next(paths)
        node.save(str(path))
        return path.read_bytes()

    return save


@pytest.fixture
def saved_nodes(tmp_path):
    """node -> its nodes in pre-order, as read back from node.save()."""
    paths = (tmp_path / f"nodes_{i}.octree" for i in itertools.count())

    def nodes(node):
        path = next(paths)
        node.save(str(path))
        return octree_file_nodes(path)

    return nodes
