"""One way to open what the commands and the cluster runner render: a point file, a saved tree or a scene.

``open_source`` takes any input a command accepts and gives its tree with
what the commands frame views by (the box of all points and of the cloud's
bulk), so that ``tessark render``, ``tessark build`` and the dataset runner
read, colour and build a cloud the same way.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.colouring import colour_by_height, colour_by_values
from tessark.errors import UserError
from tessark.readers import COLMAP_POINTS, SUFFIXES, read_las_intensity, read_points
from tessark.scenes import INDEX_NAME, Scene, is_scene_index, open_scene
from tessark.tree_files import DEFAULT_MAX_POINTS, TREE_SUFFIX, load_tree, root_box, tree_point_count, tree_points
from tessark.views import default_up, robust_box

Report = Callable[[str], None]
COLOUR_BY = ("rgb", "height", "intensity")


def _quiet(_: str) -> None:
    pass


def is_tree_file(path: str | os.PathLike[str]) -> bool:
    return Path(path).suffix.lower() == TREE_SUFFIX


def is_colmap_folder(path: str | os.PathLike[str]) -> bool:
    folder = Path(path)
    return folder.is_dir() and any((folder / name).is_file() for name in COLMAP_POINTS)


def input_kind_problem(path: str | os.PathLike[str]) -> str | None:
    """Why ``path`` is no input a command takes, judged by its name alone; None when it may be one."""
    path = Path(path)
    if is_tree_file(path) or path.suffix.lower() in SUFFIXES or is_colmap_folder(path) or is_scene_index(path):
        return None
    return (
        f"{path} is neither a saved tree ({TREE_SUFFIX}), a point file ({', '.join(SUFFIXES)}), "
        f"a scene's index ({INDEX_NAME}, or its folder) nor a COLMAP model folder with its points"
    )


@dataclass
class Source:
    """An opened input: what views are framed by, and its tree, made when first asked for.

    A saved tree is loaded, or a point file's tree built, on first use of
    ``tree``, so that a resumed run whose views are all there reads no more
    than it needs to frame them. A scene's ``tree`` is its ``Scene``, which
    loads its tiles as views need them.
    """

    path: Path
    points: int
    is_tree: bool
    _make: Callable[[], Node | Scene] = field(repr=False)
    _tree: Node | Scene | None = field(default=None, repr=False)
    # A saved tree's boxes are read from its file when first asked for.
    _full: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None = field(default=None, repr=False)
    _bulk: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None = field(default=None, repr=False)

    @property
    def tree(self) -> Node | Scene:
        if self._tree is None:
            self._tree = self._make()
            # A point file's arrays go with the closure that built from them.
            self._make = _no_second_build
        return self._tree

    def full_box(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The box of every finite point, stray ones too (what a map covers)."""
        if self._full is None:
            # The root box is the points' own bounds.
            self._full = root_box(self.path)
        return self._full

    def bulk_box(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The box of the cloud's dense bulk, so that stray points far away do not shrink a framed view."""
        if self._bulk is None:
            self._bulk = robust_box(tree_points(self.path))
        return self._bulk


def _no_second_build() -> Node | Scene:
    raise AssertionError("the tree was made already")


def _finite_box(points: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    finite = points[np.all(np.isfinite(points), axis=1)] if not np.all(np.isfinite(points)) else points
    if len(finite) == 0:
        raise UserError("the cloud holds no finite point")
    return finite.min(axis=0), finite.max(axis=0)


def read_cloud(path: Path, report: Report = _quiet) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float32] | None]:
    start = time.perf_counter()
    points, colours = read_points(path)
    kind = "coloured" if colours is not None else "uncoloured"
    report(f"read {len(points):,} {kind} points from {path} in {time.perf_counter() - start:.2f} s")
    return points, colours


def colour_cloud(
    path: Path, points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32] | None, colour_by: str | None,
    up: Sequence[float] | None = None, report: Report = _quiet,
) -> npt.NDArray[np.float32] | None:
    """The colours a tree is built with, as ``colour_by`` asks; height runs along ``up`` (default: the file's)."""
    if colour_by is None:
        colour_by = "rgb" if colours is not None else "height"
    if colour_by == "rgb":
        if colours is None:
            raise UserError(f"{path}: the file has no colours; use --colour-by height or --colour-by intensity")
        return colours
    if colour_by == "height":
        axis = default_up(path) if up is None else up
        shown = " ".join(f"{v:.6g}" for v in np.asarray(axis, dtype=np.float64).tolist())
        report(
            f"coloured by height along {shown} (--colour-by): low to high along the viridis colormap, purple to yellow"
        )
        return colour_by_height(points, axis)
    if colour_by != "intensity":
        raise ValueError(f"unknown colouring {colour_by!r}; expected one of {', '.join(COLOUR_BY)}")
    intensity = read_las_intensity(path)
    if intensity is None:
        raise UserError(f"{path}: every point's intensity is 0, so the file records none; use --colour-by height")
    report("coloured by intensity (--colour-by): dark to bright")
    return colour_by_values(intensity, "gray")


def build_tree(
    points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32] | None, limit: int, report: Report = _quiet
) -> Node:
    start = time.perf_counter()
    tree = Node(limit, points) if colours is None else Node(limit, points, colours)
    nodes, levels, count = tree.len()
    report(f"built {nodes:,} nodes over {levels} levels holding {count:,} points in {time.perf_counter() - start:.2f} s")
    return tree


def open_source(
    path: str | os.PathLike[str], *, max_points: int | None = None, colour_by: str | None = None,
    up: Sequence[float] | None = None, report: Report = _quiet, tile_cache: int | None = None,
) -> Source:
    """Opens a saved tree, a scene (its tiles loaded as views need them, ``tile_cache`` bytes of them at most),
    or reads a point file (or a COLMAP model's points) and builds its tree.

    A point file without colours is coloured by height along ``up`` (the
    file's default up when None), as ``colour_by`` asks otherwise. Raises
    UserError naming the file when it holds no points, ValueError naming a
    damaged scene index.
    """
    path = Path(path)
    problem = input_kind_problem(path)
    if problem is not None:
        raise UserError(problem)
    if is_scene_index(path):
        scene = open_scene(path, tile_cache)
        return Source(scene.path, scene.points, True, lambda: scene, _full=(scene.low, scene.high), _bulk=scene.bulk)
    if is_tree_file(path):
        count = tree_point_count(path)
        if count == 0:
            raise UserError(f"{path}: the tree holds no points to render")
        return Source(path, count, True, lambda: load_tree(path))
    points, colours = read_cloud(path, report)
    if len(points) == 0:
        raise UserError(f"{path}: the file holds no points to render")
    colours = colour_cloud(path, points, colours, colour_by, up, report)
    # Both boxes now, so that the points need not outlive the build.
    full, bulk = _finite_box(points), robust_box(points)
    limit = max_points or DEFAULT_MAX_POINTS
    return Source(path, len(points), False, lambda: build_tree(points, colours, limit, report), _full=full, _bulk=bulk)
