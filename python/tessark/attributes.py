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

import hashlib
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.errors import UserError
from tessark.extras import require
from tessark.readers import LAS_CHUNK_POINTS
from tessark.render import _view_rays, check_pixel_dilation, nearer_tile
from tessark.scenes import Scene, is_scene_index
from tessark.tree_files import TREE_SUFFIX
from tessark.view_files import output_name
from tessark.views import View
from tessark.writers import atomic_file

Ids = npt.NDArray[np.int64]


def point_ids(source: Node | Scene, view: View, pixel_dilation: int = 4, *, nearest: bool = False) -> Ids:
    """The id of the point each pixel of ``view`` sees, as ``render_view`` renders it: int64 ``(height, width)``, -1 where nothing is seen.

    Any camera model, both modes (``nearest`` as for ``render_view``), a
    ``Node`` or a ``Scene`` (see the module's notes for what ids mean).
    """
    check_pixel_dilation(pixel_dilation)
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
        wins = nearer_tile(found, best, owner, index)
        best = np.where(wins, found, best)
        ids[wins] = found_ids[wins] + offsets[index]
        owner[wins] = index
    return ids


# --- attributes on the command line -----------------------------------------
#
# ``tessark render --attribute NAME`` writes, per view, ``<view>.<NAME>.png``
# for integer attributes (8-bit when every value lies in 0..254, 16-bit when
# in 0..65534; the value of unseen pixels, 255 or 65535, is recorded in the
# PNG's tEXt chunk ``tessark:unseen``) and ``<view>.<NAME>.npy`` (float32 or
# float64, NaN where nothing is seen) for float attributes and integers
# beyond 0..65534. ``tessark build --attributes NAME,...`` keeps those values
# in ``<tree>.attributes.npz`` beside the saved tree, in id order, so that a
# saved tree renders them too.

UNSEEN_KEY = "tessark:unseen"
ATTRIBUTES_SUFFIX = ".attributes.npz"
# Entries of the attributes file that are not attributes: what ties it to its tree's file.
_FINGERPRINT = "__tree_fingerprint__"
_SAMPLED_BYTES = 1 << 16


def read_las_dimension(path: str | os.PathLike[str], name: str) -> npt.NDArray[Any]:
    """The dimension ``name`` (``classification``, ``intensity``, ``return_number``, ``gps_time``, an extra dimension ...) of every point of a LAS or LAZ file, in the order ``read_points`` returns them.

    Needs the ``las`` extra. UserError naming the file and the dimensions it
    has when it has no such dimension; ValueError naming the file when it
    cannot be read.
    """
    shown = os.fspath(path)
    laspy = require("laspy", "reading LAS and LAZ files")
    if shown.lower().endswith(".laz"):
        require("lazrs", "reading LAZ files")
    with open(shown, "rb") as stream, laspy.open(stream, closefd=False) as reader:
        names = list(reader.header.point_format.dimension_names)
        if name not in names:
            raise UserError(f"{shown} has no dimension {name!r}; it has {', '.join(names)}")
        try:
            parts = [np.asarray(chunk[name]) for chunk in reader.chunk_iterator(LAS_CHUNK_POINTS)]
        except Exception as error:
            raise ValueError(f"cannot read {name} of {shown}: {str(error) or type(error).__name__}") from error
    return np.concatenate(parts) if parts else np.empty(0)


def attributes_path(tree_path: str | os.PathLike[str]) -> Path:
    """Where ``tessark build --attributes`` keeps a saved tree's attributes: beside it, ``<tree>.attributes.npz``."""
    return Path(os.fspath(tree_path) + ATTRIBUTES_SUFFIX)


def _fingerprint(tree_path: Path) -> npt.NDArray[np.uint8]:
    """The tree file's size and a hash of its first and last 64 KiB: which file the attributes belong to."""
    size = tree_path.stat().st_size
    with open(tree_path, "rb") as stream:
        head = stream.read(_SAMPLED_BYTES)
        stream.seek(max(size - _SAMPLED_BYTES, len(head)))
        tail = stream.read()
    digest = hashlib.sha256(size.to_bytes(8, "little") + head + tail).digest()
    return np.frombuffer(digest, np.uint8)


def save_tree_attributes(tree_path: str | os.PathLike[str], attributes: dict[str, npt.NDArray[Any]]) -> Path:
    """Writes ``attributes`` (name to per-point values, in id order) beside the saved tree at ``tree_path``; returns the file written."""
    tree_path = Path(tree_path)
    arrays = {name: np.asarray(values) for name, values in attributes.items()}
    arrays[_FINGERPRINT] = _fingerprint(tree_path)
    target = attributes_path(tree_path)
    with atomic_file(target) as stream:
        np.savez(stream, **arrays)  # type: ignore[arg-type]
    return target


def load_tree_attributes(tree_path: str | os.PathLike[str]) -> dict[str, npt.NDArray[Any]]:
    """The attributes ``save_tree_attributes`` kept beside the saved tree; empty when there are none.

    UserError naming both files when they belong to another tree file.
    """
    tree_path = Path(tree_path)
    path = attributes_path(tree_path)
    if not path.is_file():
        return {}
    with np.load(path, allow_pickle=False) as held:
        arrays = {name: held[name] for name in held.files}
    print_ = arrays.pop(_FINGERPRINT, None)
    if print_ is None or not np.array_equal(print_, _fingerprint(tree_path)):
        raise UserError(f"{path} does not belong to {tree_path} (written for another tree); build the tree again")
    return arrays


@dataclass(frozen=True)
class Attribute:
    """A per-point attribute for the command line: its name in file names and its values in id order."""

    name: str
    values: npt.NDArray[Any]

    def encoding(self) -> tuple[str, npt.DTypeLike, Any]:
        """How its images are written: the suffix, the dtype and the value of unseen pixels."""
        values = self.values
        if np.issubdtype(values.dtype, np.integer) or values.dtype == np.bool_:
            low = int(values.min()) if values.size else 0
            high = int(values.max()) if values.size else 0
            if low >= 0 and high <= 254:
                return ".png", np.uint8, 255
            if low >= 0 and high <= 65534:
                return ".png", np.uint16, 65535
            return ".npy", np.float64, np.nan
        return ".npy", values.dtype if values.dtype in (np.float32, np.float64) else np.float64, np.nan


def command_attributes(
    input_path: str | os.PathLike[str], names: Sequence[str], points: int
) -> list[Attribute]:
    """The attributes ``--attribute`` names for the input: a ``.npy`` of per-point values (named by its stem), a LAS or LAZ file's dimension, or one kept with a saved tree.

    UserError naming what is wrong: an attribute a point file or tree does
    not have, values not one per point, or a scene (whose ids are not its
    input's rows).
    """
    input_path = Path(input_path)
    attributes: list[Attribute] = []
    kept: dict[str, npt.NDArray[Any]] | None = None
    for name in names:
        if name.lower().endswith(".npy"):
            values = np.load(name, allow_pickle=False)
            attribute = Attribute(Path(name).name[: -len(".npy")], values)
        elif is_scene_index(input_path):
            raise UserError(f"--attribute {name}: a scene keeps no attributes; pass a .npy of values in its ids' order")
        elif input_path.suffix.lower() in (".las", ".laz"):
            attribute = Attribute(name, read_las_dimension(input_path, name))
        elif input_path.suffix.lower() == TREE_SUFFIX:
            kept = load_tree_attributes(input_path) if kept is None else kept
            if name not in kept:
                have = ", ".join(kept) if kept else "none"
                raise UserError(
                    f"--attribute {name}: {input_path} keeps no such attribute (it keeps {have}; "
                    "tessark build --attributes keeps them)"
                )
            attribute = Attribute(name, kept[name])
        else:
            raise UserError(f"--attribute {name}: {input_path} is no LAS or LAZ file; pass a .npy of per-point values")
        if not re.fullmatch(r"[A-Za-z0-9_\-]+", attribute.name):
            raise UserError(f"--attribute {name}: the name {attribute.name!r} must be letters, digits, '_' or '-'")
        if attribute.values.ndim != 1 or len(attribute.values) != points:
            raise UserError(
                f"--attribute {name}: {points} values expected, one per point, got shape {attribute.values.shape}"
            )
        if attribute.values.dtype.kind not in "biuf":
            raise UserError(f"--attribute {name}: values must be numbers, got dtype {attribute.values.dtype}")
        attributes.append(attribute)
    return attributes


def attribute_file(view: View, out_dir: str | os.PathLike[str], attribute: Attribute, keep_folders: bool = False) -> Path:
    """The file of ``attribute``'s image of ``view``: ``<view>.<NAME>.png`` or ``.npy``."""
    suffix, _, _ = attribute.encoding()
    return Path(out_dir) / f"{output_name(view, keep_folders)}.{attribute.name}{suffix}"


def write_attribute_images(
    source: Node | Scene, view: View, attributes: Sequence[Attribute], out_dir: str | os.PathLike[str],
    pixel_dilation: int, nearest: bool, keep_folders: bool = False,
) -> list[Path]:
    """Writes each attribute's image of ``view`` (one ``point_ids`` walk for all); returns the files."""
    ids = point_ids(source, view, pixel_dilation, nearest=nearest)
    seen = ids >= 0
    written = []
    for attribute in attributes:
        suffix, dtype, unseen = attribute.encoding()
        image = np.full(ids.shape, unseen, dtype=dtype)
        image[seen] = attribute.values[ids[seen]].astype(dtype)
        path = attribute_file(view, out_dir, attribute, keep_folders)
        path.parent.mkdir(parents=True, exist_ok=True)
        if suffix == ".npy":
            with atomic_file(path) as stream:
                np.save(stream, image)
        else:
            _save_label_png(image, path, unseen)
        written.append(path)
    return written


def _save_label_png(values: npt.NDArray[Any], path: Path, unseen: int) -> None:
    """An 8- or 16-bit grey PNG of the values, the unseen value recorded in its tEXt chunk."""
    image_module = require("PIL.Image", "attribute images")
    png_plugin = require("PIL.PngImagePlugin", "attribute images")
    picture = image_module.fromarray(np.ascontiguousarray(values))
    text = png_plugin.PngInfo()
    text.add_text(UNSEEN_KEY, str(unseen))
    with atomic_file(path) as stream:
        picture.save(stream, format="PNG", pnginfo=text)
