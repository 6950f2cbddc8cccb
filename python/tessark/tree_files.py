"""Saved trees as the command and the dataset runner open them: loading one, and its root box."""

from __future__ import annotations

import math
import struct
from typing import BinaryIO
from pathlib import Path

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.errors import UserError

TREE_SUFFIX = ".octree"
DEFAULT_MAX_POINTS = 32


def _check_starts_like_a_tree(path: Path) -> None:
    """Raises UserError naming the file when it does not start as an octree file does.

    The file starts with the root box's lower corner, a vector entry whose
    row and column counts (two little-endian int32) multiply to 3. Without
    this check the native loader reads any other file's first bytes as
    counts and reports those, such as "found 1345200163 rows x 1981826115
    columns". Raises the OSError of open() for a path that cannot be read.
    """
    with open(path, "rb") as stream:
        head = stream.read(8)
    if len(head) < 8 or math.prod(struct.unpack("<2i", head)) != 3:
        raise UserError(f"{path} is not an octree file (it does not start with a box corner)")


def load_tree(path: Path) -> Node:
    """The tree saved at ``path``; UserError naming the file when it is no tree.

    A file that does not start as an octree file does is refused as none; a
    damaged one that does gets the native loader's reason.
    """
    _check_starts_like_a_tree(path)
    try:
        return Node(str(path))
    except RuntimeError as error:
        raise UserError(f"cannot load the tree {path}: {error}") from error


def root_box(path: Path) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The lower and upper corner of a saved tree's root box.

    The file begins with the root node, whose box comes first: two vectors,
    each its row count 3 and column count 1 (int32) and three float64.
    """
    _check_starts_like_a_tree(path)
    with open(path, "rb") as stream:
        head = stream.read(64)
    if len(head) < 64:
        raise UserError(f"cannot read the root box of {path}: the file is shorter than one box")
    corners = []
    for offset in (0, 32):
        rows, cols, *values = struct.unpack_from("<ii3d", head, offset)
        if (rows, cols) != (3, 1):
            raise UserError(f"cannot read the root box of {path}: a corner holds {rows} x {cols} values, not 3 x 1")
        corners.append(np.array(values, dtype=np.float64))
    return corners[0], corners[1]


def tree_has_colours(path: Path) -> bool:
    """Whether a saved tree's points carry colours.

    A tree holds colours for all its points or for none, so the first node
    with points, found by walking the file's entries depth first, tells.
    False for a tree without points. UserError naming the file when it ends
    before such a node.
    """
    box = 2 * (8 + 3 * 8)
    with open(path, "rb") as stream:
        pending = 1  # node entries still to read, depth first
        while pending:
            pending -= 1
            stream.seek(box, 1)
            points = _count(stream, path)
            if points:
                stream.seek(points * (8 + 3 * 8), 1)
                return _count(stream, path) > 0
            colours = _count(stream, path)
            stream.seek(colours * (8 + 3 * 4), 1)
            pending += _count(stream, path)
    return False


# A position entry as stored: row and column count, then x, y, z.
_POSITION = np.dtype([("shape", "<i4", 2), ("xyz", "<f8", 3)])


def tree_points(path: Path) -> npt.NDArray[np.float64]:
    """The positions of a saved tree's points, ``(N, 3)`` float64, read from its file without building it.

    For framing a view on the cloud's bulk when only the tree is at hand.
    UserError naming the file when it ends inside a node.
    """
    box = 2 * (8 + 3 * 8)
    parts = []
    with open(path, "rb") as stream:
        pending = 1
        while pending:
            pending -= 1
            stream.seek(box, 1)
            count = _count(stream, path)
            data = stream.read(count * _POSITION.itemsize)
            if len(data) < count * _POSITION.itemsize:
                raise UserError(f"cannot load the tree {path}: the file ends inside a node")
            parts.append(np.frombuffer(data, _POSITION)["xyz"])
            stream.seek(_count(stream, path) * (8 + 3 * 4), 1)
            pending += _count(stream, path)
    return np.concatenate(parts) if parts else np.empty((0, 3))


def _count(stream: BinaryIO, path: Path) -> int:
    data = stream.read(8)
    if len(data) < 8:
        raise UserError(f"cannot load the tree {path}: the file ends inside a node")
    value: int = struct.unpack("<Q", data)[0]
    return value


def tree_point_count(path: Path) -> int:
    """How many points a saved tree holds, read from its file without building it (seeks past the values)."""
    _check_starts_like_a_tree(path)
    box = 2 * (8 + 3 * 8)
    total = 0
    with open(path, "rb") as stream:
        pending = 1
        while pending:
            pending -= 1
            stream.seek(box, 1)
            count = _count(stream, path)
            total += count
            stream.seek(count * (8 + 3 * 8), 1)
            stream.seek(_count(stream, path) * (8 + 3 * 4), 1)
            pending += _count(stream, path)
    return total
