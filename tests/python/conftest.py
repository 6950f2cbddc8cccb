"""Shared fixtures: what node.save() writes, as bytes or read back into nodes."""

import itertools

import pytest

from support import read_octree


@pytest.fixture
def saved_path(tmp_path):
    """node -> the path of a fresh file node.save() has written."""
    paths = (tmp_path / f"saved_{i}.octree" for i in itertools.count())

    def save(node):
        path = next(paths)
        node.save(str(path))
        return path

    return save


@pytest.fixture
def saved_bytes(saved_path):
    """node -> the bytes node.save() writes."""
    return lambda node: saved_path(node).read_bytes()


@pytest.fixture
def saved_nodes(saved_path):
    """node -> its nodes in pre-order, as read back from node.save()."""
    return lambda node: read_octree(saved_path(node))
