"""Which point each pixel sees: id images, attribute (label) images, and which points the views see.

A point's id is its row in the arrays its tree was built from
(``Node.point_ids`` lists them in the order of the tree's octree file).
Ids survive ``save`` and loading (a ``.ids`` file beside the octree file),
pickling and copies, so Dask workers see the same ids. A tree loaded from an
octree file without its ``.ids`` file numbers its points in that file's
order, the order ``tessark.tree_files.tree_points`` reads them in.

In a ``Scene``, a point's id is its place in the tiles' points taken one
tile after another in the index's order, each tile's by its own ids: tile
``k``'s point of id ``i`` has the id ``i`` plus the points of the tiles
before it (``scene_id_offsets``).

``point_ids`` picks, pixel for pixel, the point whose colour and depth
``render_view`` shows there: it runs the same walk, so the same selection
to the bit. (In a loaded tree whose leaves hold fewer colours than points,
a pixel may show the colour of an earlier point than the one its depth
comes from; the id is that of the point its depth comes from.)
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.render import MAX_PIXEL_DILATION, _view_rays
from tessark.scenes import Scene
from tessark.views import View

Ids = npt.NDArray[np.int64]


def point_ids(source: Node | Scene, view: View, pixel_dilation: int = 4, *, nearest: bool = False) -> Ids:
    """The id of the point each pixel of ``view`` sees, as ``render_view`` renders it: int64 ``(height, width)``, -1 where nothing is seen.

    Any camera model, both modes (``nearest`` as for ``render_view``), a
    ``Node`` or a ``Scene`` (see the module's notes for what ids mean).
    """
    _check_dilation(pixel_dilation)
    if isinstance(source, Scene):
        return _scene_ids(source, view, int(pixel_dilation), nearest)
    ids, _ = _tree_ids(source, view, int(pixel_dilation), nearest, with_depth=False)
    return ids


def point_count(source: Node | Scene) -> int:
    """How many ids ``source`` has: its points (a scene's, all its tiles')."""
    if isinstance(source, Scene):
        return source.points
    return int(source.len()[2])


def scene_id_offsets(scene: Scene) -> npt.NDArray[np.int64]:
    """The id of each tile's first point in ``scene`` (tile order of the index)."""
    counts = np.array([tile.points for tile in scene.tiles], dtype=np.int64)
    return np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64) if len(counts) else counts


def unseen_value(dtype: npt.DTypeLike) -> Any:
    """The value ``render_attribute`` fills unseen pixels with by default: NaN for floats, -1 for signed integers, the largest value for unsigned ones, False for booleans."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f" or dtype.kind == "c":
        return np.nan
    if dtype.kind == "i":
        return -1
    if dtype.kind == "u":
        return np.iinfo(dtype).max
    if dtype.kind == "b":
        return False
    raise TypeError(f"attribute values must be numbers or booleans, got dtype {dtype}")


def render_attribute(
    source: Node | Scene, view: View, values: npt.ArrayLike, pixel_dilation: int = 4, *, nearest: bool = False,
    fill: Any = None,
) -> npt.NDArray[Any]:
    """An image of a per-point attribute: ``values[id]`` at each pixel, ``fill`` where nothing is seen.

    ``values`` has one entry (or one row, for an ``(N, C)`` array) per id of
    ``source``, in id order: the rows of the arrays the tree was built from,
    so a LAS file's ``classification`` read with its points can be passed as
    it is. The image is ``(height, width)`` (or ``(height, width, C)``) of
    ``values``' dtype, aligned pixel for pixel with ``render_view``'s. ``fill``
    defaults to ``unseen_value`` of that dtype. ValueError when ``values``
    does not hold one entry per point, or ``fill`` does not fit the dtype.
    """
    array = np.asarray(values)
    count = point_count(source)
    if array.ndim not in (1, 2) or array.shape[0] != count:
        raise ValueError(f"values must hold one entry per point ({count}), got shape {array.shape}")
    fill_value = unseen_value(array.dtype) if fill is None else fill
    try:
        filled = np.array(fill_value, dtype=array.dtype)
    except (OverflowError, ValueError, TypeError) as error:
        raise ValueError(f"fill {fill_value!r} does not fit the values' dtype {array.dtype}") from error
    if filled.ndim != 0 or (np.issubdtype(array.dtype, np.integer) and filled != fill_value):
        raise ValueError(f"fill {fill_value!r} does not fit the values' dtype {array.dtype}")
    ids = point_ids(source, view, pixel_dilation, nearest=nearest)
    image = np.full(ids.shape + array.shape[1:], filled, dtype=array.dtype)
    seen = ids >= 0
    image[seen] = array[ids[seen]]
    return image


def visible_points(
    source: Node | Scene, views: Iterable[View], pixel_dilation: int = 4, *, nearest: bool = False
) -> npt.NDArray[np.int64]:
    """For each id of ``source``, how many of ``views`` see its point (some pixel of the view's ``point_ids`` names it)."""
    counts = np.zeros(point_count(source), dtype=np.int64)
    for view in views:
        ids = point_ids(source, view, pixel_dilation, nearest=nearest)
        counts[np.unique(ids[ids >= 0])] += 1
    return counts


def _check_dilation(pixel_dilation: int) -> None:
    if (
        isinstance(pixel_dilation, bool) or not isinstance(pixel_dilation, (int, np.integer))
        or not 0 <= pixel_dilation <= MAX_PIXEL_DILATION
    ):
        raise ValueError(f"pixel_dilation must be a whole number from 0 to {MAX_PIXEL_DILATION}, got {pixel_dilation!r}")


def _tree_ids(
    tree: Node, view: View, pixel_dilation: int, nearest: bool, with_depth: bool
) -> tuple[Ids, npt.NDArray[Any] | None]:
    """A tree's ids for the view and, with ``with_depth``, what ``render_view``'s compositing of scenes compares: render's float32 depth for pinhole views in the default mode, the distance t otherwise."""
    K = view.pinhole_K
    if K is not None and not nearest:
        shape = (view.height, view.width)
        ids = tree.render_ids(K, view.cam2world, shape, pixel_dilation)
        depth = tree.render(K, view.cam2world, shape, pixel_dilation)[..., 3] if with_depth else None
        return ids, depth
    rays = _view_rays(view, pixel_dilation)
    _, t, ids = tree.cast_rays(rays.origins, rays.directions, rays.radii, rays.widths, nearest=nearest, ids=True)
    return ids, t


def _scene_ids(scene: Scene, view: View, pixel_dilation: int, nearest: bool) -> Ids:
    """As ``render_view`` composites a scene's tiles (the smaller depth wins, ties to the tile listed first), but keeping ids."""
    rays = _view_rays(view, pixel_dilation)
    tiles = scene.reached(rays.origins, rays.directions, rays.radii, rays.widths)
    offsets = scene_id_offsets(scene)
    shape = (view.height, view.width)
    ids = np.full(shape, -1, np.int64)
    best: npt.NDArray[Any] = np.full(shape, -1.0)
    owner = np.full(shape, len(scene.tiles), np.int64)
    for index in tiles:
        found_ids, found = _tree_ids(scene.tree(index), view, pixel_dilation, nearest, with_depth=True)
        assert found is not None
        wins = (found >= 0) & ((best < 0) | (found < best) | ((found == best) & (index < owner)))
        best = np.where(wins, found, best)
        ids[wins] = found_ids[wins] + offsets[index]
        owner[wins] = index
    return ids
