"""Octree files read and packed byte by byte with struct, never by the code under test.

The layout of an octree file: per node, two vector entries (min_vertex, max_vertex),
the position count and entries, the colour count and entries, the child count,
then the children's entries in depth-first pre-order. A vector entry is a
signed 32-bit row count, a signed 32-bit column count and one coefficient block
(float64 for boxes and positions, float32 for colours). Counts are unsigned
64-bit. Everything is little-endian with no padding and no header.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Union

import numpy as np

Coefficients = Union[tuple, list, bytes]


# --- packing -------------------------------------------------------------------


@dataclass(frozen=True)
class Vec:
    """A vector entry with chosen row and column counts.

    values: three numbers, or the raw coefficient block as bytes (to store
    exact bit patterns such as NaN payloads). The block is written as given,
    whatever the counts say.
    """

    values: Coefficients
    rows: int = 3
    cols: int = 1


@dataclass
class Entry:
    """One node entry and, through children, its whole subtree.

    Each vector is a Vec, three numbers, or a raw coefficient block. counts,
    when given, is (P, C, K) stored in place of the list lengths, so a file can
    claim more entries than it holds.
    """

    min_vertex: Coefficients | Vec
    max_vertex: Coefficients | Vec
    points: list = field(default_factory=list)
    colours: list = field(default_factory=list)
    children: list = field(default_factory=list)
    counts: tuple | None = None

    def pieces(self) -> list[bytes]:
        """The file's fields in pre-order, one piece per read the loader makes."""
        p, c, k = self.counts or (len(self.points), len(self.colours), len(self.children))
        out = vector_pieces(self.min_vertex, "d") + vector_pieces(self.max_vertex, "d")
        out.append(u64(p))
        for point in self.points:
            out += vector_pieces(point, "d")
        out.append(u64(c))
        for colour in self.colours:
            out += vector_pieces(colour, "f")
        out.append(u64(k))
        for child in self.children:
            out += child.pieces()
        return out

    def bytes(self) -> bytes:
        return b"".join(self.pieces())


def u64(value: int) -> bytes:
    return struct.pack("<Q", value)


def vector_pieces(vector: Coefficients | Vec, scalar: str) -> list[bytes]:
    """Row count, column count and coefficient block of one vector entry."""
    if not isinstance(vector, Vec):
        vector = Vec(vector)
    values = vector.values
    block = values if isinstance(values, bytes) else struct.pack("<3" + scalar, *values)
    return [struct.pack("<i", vector.rows), struct.pack("<i", vector.cols), block]


def f64_bits(bits: int) -> bytes:
    """One float64 coefficient with exactly these bits."""
    return struct.pack("<Q", bits)


def f32_bits(bits: int) -> bytes:
    """One float32 coefficient with exactly these bits."""
    return struct.pack("<I", bits)


# --- reading -------------------------------------------------------------------


@dataclass
class FileNode:
    """One node entry of an octree file, as stored."""

    min_vertex: tuple
    max_vertex: tuple
    points: np.ndarray  # P x 3 float64, file order
    points_rgb: np.ndarray  # C x 3 float32, file order
    children: list = field(default_factory=list)
    depth: int = 0
    index: int = 0  # position in pre-order; the root is 0


def read_octree(path) -> list[FileNode]:
    """Parses an octree file into its nodes in depth-first pre-order (index 0 is the root).

    Every vector entry must be 3 x 1 and the last entry must end the file: the
    files read here are the ones node.save() writes.
    """
    with open(path, "rb") as file:
        data = file.read()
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
        this = FileNode(lo, hi, pts, rgb, depth=depth, index=len(nodes))
        nodes.append(this)
        this.children = [node(depth + 1) for _ in range(count())]
        return this

    node(0)
    assert offset == len(data), f"{len(data) - offset} bytes after the last node entry"
    return nodes
