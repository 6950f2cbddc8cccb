"""Octree files packed byte by byte with struct, never by the code under test.

The layout of an octree file: per node, two vector entries (min_vertex, max_vertex),
the position count and entries, the colour count and entries, the child count,
then the children's entries in depth-first pre-order. A vector entry is a
signed 32-bit row count, a signed 32-bit column count and one coefficient block
(float64 for boxes and positions, float32 for colours). Counts are unsigned
64-bit. Everything is little-endian with no padding.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Union

Coefficients = Union[tuple, list, bytes]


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


def chain(levels: int, leaf_point=(0.5, 0.5, 0.5)) -> bytes:
    """A root with one child, which has one child, ... levels below the root.

    Every box is the unit cube; the deepest node holds leaf_point. Packed
    without recursion, so any depth can be made.
    """
    inner = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), counts=(0, 0, 1)).bytes()
    leaf = Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), points=[leaf_point]).bytes()
    return inner * levels + leaf


def short_read(pieces: list[bytes], cut: int) -> tuple[int, int]:
    """(bytes requested, bytes obtained) of the read that meets a file cut after cut bytes."""
    offset = 0
    for piece in pieces:
        if cut < offset + len(piece):
            return len(piece), cut - offset
        offset += len(piece)
    raise ValueError(f"a cut at {cut} leaves the whole {offset}-byte file")


def read_error(requested: int, obtained: int) -> str:
    return f"Failed to read {requested} bytes from input stream! Read {obtained}"


def write_error(requested: int, written: int) -> str:
    return f"Failed to write {requested} bytes to output stream! Wrote {written}"
