"""Saved trees as the command and the dataset runner open them: loading one, and its root box."""

from __future__ import annotations

import math
import os
import struct
from collections.abc import Iterator
from typing import BinaryIO
from pathlib import Path

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.errors import UserError

TREE_SUFFIX = ".octree"
DEFAULT_MAX_POINTS = 32

# The bytes of a node's box (two corners) and of one position and one colour
# entry: each a row and a column count (int32), then three float64 or float32.
_BOX = 2 * (8 + 3 * 8)
_POSITION_BYTES = 8 + 3 * 8
_COLOUR_BYTES = 8 + 3 * 4


def _ends_early(what: str, path: Path, size: int) -> UserError:
    return UserError(f"{what} {path}: the file ends early, after {size:,} bytes (truncated?)")


def _check_starts_like_a_tree(path: Path) -> int:
    """The file's size; UserError naming the file when it does not start as an octree file does.

    The file starts with the root box's lower corner, a vector entry whose
    row and column counts (two little-endian int32) multiply to 3. Without
    this check the native loader reads any other file's first bytes as
    counts and reports those, such as "found 1345200163 rows x 1981826115
    columns". Raises the OSError of open() for a path that cannot be read.
    """
    with open(path, "rb") as stream:
        head = stream.read(8)
        size = os.fstat(stream.fileno()).st_size
    if size == 0:
        raise UserError(f"cannot load the tree {path}: the file is empty")
    if len(head) < 8 or math.prod(struct.unpack("<2i", head)) != 3:
        raise UserError(f"{path} is not an octree file (it does not start with a box corner)")
    return size


def load_tree(path: Path) -> Node:
    """The tree saved at ``path``; UserError naming the file when it is no tree.

    A file that does not start as an octree file does is refused as none; a
    damaged one that does gets the native loader's reason, a short read as
    the file ending early.
    """
    size = _check_starts_like_a_tree(path)
    try:
        return Node(str(path))
    except RuntimeError as error:
        # The loader's "Failed to read 24 bytes from input stream! Read 10"
        # says neither the file nor that it was cut short.
        if str(error).startswith("Failed to read "):
            raise _ends_early("cannot load the tree", path, size) from error
        raise UserError(f"cannot load the tree {path}: {error}") from error


def root_box(path: Path) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The lower and upper corner of a saved tree's root box.

    The file begins with the root node, whose box comes first: two vectors,
    each its row count 3 and column count 1 (int32) and three float64.
    """
    _check_starts_like_a_tree(path)
    with open(path, "rb") as stream:
        head = stream.read(_BOX)
    if len(head) < _BOX:
        raise _ends_early("cannot read the root box of", path, len(head))
    corners = []
    for offset in (0, _BOX // 2):
        rows, cols, *values = struct.unpack_from("<ii3d", head, offset)
        if (rows, cols) != (3, 1):
            raise UserError(f"cannot read the root box of {path}: a corner holds {rows} x {cols} values, not 3 x 1")
        corners.append(np.array(values, dtype=np.float64))
    return corners[0], corners[1]


class _Entries:
    """A saved tree's file read entry by entry, depth first, without building
    the tree. A count that the bytes left cannot hold, like a read past the
    end, is the file ending early: nothing is read or sought on its word."""

    def __init__(self, stream: BinaryIO, path: Path) -> None:
        self.stream = stream
        self.path = path
        self.size = os.fstat(stream.fileno()).st_size

    def count(self) -> int:
        data = self.stream.read(8)
        if len(data) < 8:
            raise self.ended()
        value: int = struct.unpack("<Q", data)[0]
        return value

    def read(self, entries: int, size: int) -> bytes:
        self._check(entries * size)
        return self.stream.read(entries * size)

    def skip(self, entries: int, size: int) -> None:
        self._check(entries * size)
        self.stream.seek(entries * size, os.SEEK_CUR)

    def _check(self, length: int) -> None:
        if length > self.size - self.stream.tell():
            raise self.ended()

    def ended(self) -> UserError:
        return _ends_early("cannot load the tree", self.path, self.size)


def tree_has_colours(path: Path) -> bool:
    """Whether a saved tree's points carry colours.

    A tree holds colours for all its points or for none, so the first node
    with points, found by walking the file's entries depth first, tells.
    False for a tree without points. UserError naming the file when it ends
    before such a node.
    """
    _check_starts_like_a_tree(path)
    with open(path, "rb") as stream:
        entries = _Entries(stream, path)
        pending = 1  # node entries still to read, depth first
        while pending:
            pending -= 1
            entries.skip(1, _BOX)
            points = entries.count()
            if points:
                entries.skip(points, _POSITION_BYTES)
                return entries.count() > 0
            entries.skip(entries.count(), _COLOUR_BYTES)
            pending += entries.count()
    return False


# A position entry as stored: row and column count, then x, y, z.
_POSITION = np.dtype([("shape", "<i4", 2), ("xyz", "<f8", 3)])


def tree_points(path: Path) -> npt.NDArray[np.float64]:
    """The positions of a saved tree's points, ``(N, 3)`` float64, read from its file without building it.

    In the file's order: the order a tree loaded without its ``.ids`` file
    numbers its points in (see ``tessark.attributes``). For framing a view
    on the cloud's bulk when only the tree is at hand.
    UserError naming the file when it ends early.
    """
    parts = [positions for _, positions in _nodes(path, positions=True)]
    return np.concatenate(parts) if parts else np.empty((0, 3))


def tree_point_count(path: Path) -> int:
    """How many points a saved tree holds, read from its file without building it (seeks past the values)."""
    return sum(count for count, _ in _nodes(path, positions=False))


def _nodes(path: Path, positions: bool) -> Iterator[tuple[int, npt.NDArray[np.float64]]]:
    """Each node's point count and (with ``positions``, else an empty array) its positions, in the file's order.

    UserError naming the file when it ends early or a count exceeds what is left.
    """
    _check_starts_like_a_tree(path)
    with open(path, "rb") as stream:
        entries = _Entries(stream, path)
        pending = 1
        while pending:
            pending -= 1
            entries.skip(1, _BOX)
            count = entries.count()
            if positions:
                yield count, np.frombuffer(entries.read(count, _POSITION.itemsize), _POSITION)["xyz"]
            else:
                entries.skip(count, _POSITION_BYTES)
                yield count, _NO_POSITIONS
            entries.skip(entries.count(), _COLOUR_BYTES)
            pending += entries.count()


_NO_POSITIONS = np.empty((0, 3))
