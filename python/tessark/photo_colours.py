"""Colouring a cloud from photos, each point from the photos that truly see it.

Every photo is a ``View`` (its pose, lens model and size, as a camera file
gives it) and an image file. For each photo:

1. Every point is taken to the camera frame and projected through the
   photo's own lens model (``tessark.lens.project``, distortion included);
   those outside the field of view are left out before the lens.
2. The cloud is rendered from the photo's camera in the nearest mode
   (``render_view(..., nearest=True)``): each pixel's depth is that of the
   nearest point inside its cone, whichever box holds it. The cone is
   ``pixel_dilation`` half-pixel diagonals, widened where the points lie
   further apart than that (``cone_for``): through a narrower cone the
   render would see between the points of a pillar to the wall behind.
3. Each point's depth is compared with the depth rendered at its pixel. The
   photo sees the point only when the two agree within the tolerance::

       point depth - rendered depth <= tolerance * (spacing + pixel_dilation * spread * point depth)

   ``spacing`` is the cloud's point spacing (``point_spacing``), and
   ``pixel_dilation * spread * depth`` is the radius of the pixel's cone at
   the point, how far to the side the render may have found a nearer point
   of the same surface. A pillar in front of a wall is nearer by more than
   that, so the wall point behind it is not seen in that photo.
4. A seen point samples the photo bilinearly at its projection (pixel
   centres at +0.5, as the lens module's convention) and adds the colour to
   its sums with a weight of ``1 / footprint**2``, the footprint being the
   size of one pixel at the point (``spread * depth``; ``spread`` for a
   map camera): a photo that sees a point in twice the detail counts four
   times. Nearer photos and those with longer lenses win, and photos that
   see a point from far away still fill in where no near one sees it.

A point's colour is its weighted sums divided by its weight; points that no
photo sees keep the colour they had (or ``unseen``). Only one photo's image,
render and points in frame (32 bytes each) are held at a time, with the
per-point sums (36 bytes a point).
On a Dask cluster each task takes a batch of photos and returns the sums of
the points its photos see; the client adds them up.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark import lens
from tessark.errors import UserError
from tessark.extras import progress_bar, require
from tessark.render import MAX_PIXEL_DILATION, render_view
from tessark.tree_files import DEFAULT_MAX_POINTS
from tessark.views import View, check_view_fits

PathLike = str | os.PathLike[str]
Colours = npt.NDArray[np.float32]

# How far behind the rendered depth a point may lie and still be seen, in
# units of the point spacing plus the pixel's cone radius at the point: a
# surface seen at 60 degrees from its normal is 1.7 cone radii nearer at
# the cone's edge than at its centre.
DEFAULT_TOLERANCE = 2.0
DEFAULT_PIXEL_DILATION = 4
# Points projected into one photo at once: the lens models' temporaries for
# this many stay in the tens of megabytes.
POINTS_PER_STEP = 1 << 18
# Photos one cluster task takes.
PHOTOS_PER_TASK = 4


@dataclass(frozen=True)
class Colourised:
    """What ``colourise`` found.

    ``colours`` float32 ``(N, 3)`` in 0..1, in the points' order; ``photos``
    uint32 ``(N,)``, how many photos saw each point (0: it kept its colour,
    or took ``unseen``); ``spacing`` the point spacing the tolerance used;
    ``blind`` the names of the photos that saw no point; ``pixel_dilation``
    the widest cone a photo's render took (``cone_for``).
    """

    colours: Colours
    photos: npt.NDArray[np.uint32]
    spacing: float
    blind: tuple[str, ...]
    seconds: float
    pixel_dilation: int

    @property
    def seen(self) -> int:
        return int(np.count_nonzero(self.photos))

    @property
    def unseen(self) -> int:
        return len(self.photos) - self.seen


@dataclass(frozen=True)
class Photo:
    """A view and the image file taken from it."""

    view: View
    path: Path


@dataclass
class _Sums:
    """Per-point weighted colour sums, added photo by photo."""

    weight: npt.NDArray[np.float64]
    rgb: npt.NDArray[np.float64]
    photos: npt.NDArray[np.uint32]
    pixel_dilation: int = 0

    @classmethod
    def zeros(cls, count: int) -> _Sums:
        return cls(np.zeros(count), np.zeros((count, 3)), np.zeros(count, np.uint32))

    def add(self, seen: _Seen) -> None:
        # Each batch sees a point at most once, so plain indexed adds suffice.
        self.weight[seen.index] += seen.weight
        self.rgb[seen.index] += seen.rgb
        self.photos[seen.index] += seen.photos
        self.pixel_dilation = max(self.pixel_dilation, seen.pixel_dilation)


@dataclass
class _Seen:
    """The sums of the points some photos see: indices into the cloud and what to add there."""

    index: npt.NDArray[np.int64]
    weight: npt.NDArray[np.float64]
    rgb: npt.NDArray[np.float64]
    photos: npt.NDArray[np.uint32]
    # The widest cone the photos' renders took.
    pixel_dilation: int


def colourise(
    points: npt.ArrayLike,
    views: Sequence[View],
    images: PathLike,
    *,
    tree: Node | None = None,
    colours: npt.ArrayLike | None = None,
    unseen: Sequence[int] | None = None,
    pixel_dilation: int = DEFAULT_PIXEL_DILATION,
    tolerance: float = DEFAULT_TOLERANCE,
    spacing: float | None = None,
    progress: bool = True,
    client: Any = None,
    workers: int | None = None,
) -> Colourised:
    """Colours ``points`` ``(N, 3)`` from the photos of ``views``, each only where it sees the point.

    Each view's image is ``images / view.name`` (the names a camera file
    gives, relative to its images folder), read with Pillow (the ``viz``
    extra); it must have the view's size. ``tree`` is the points' tree when
    one is at hand (built from ``points`` otherwise; only its depths are
    used). Points no photo sees keep ``colours`` (float ``(N, 3)`` in 0..1),
    or take ``unseen`` (8-bit R G B) when given, or black. How a photo is
    judged to see a point, and how the photos' colours are weighted, is in
    this module's notes; ``tolerance`` scales the depth test, ``spacing``
    replaces the estimate of ``point_spacing``, and ``pixel_dilation`` is
    the render's cone as for ``render_view``.

    With ``client`` (a ``dask.distributed.Client``) or ``workers`` (a local
    cluster of that many processes) the photos are tasks on the cluster,
    whose workers read the images at the same paths. With ``progress`` and
    standard error on a terminal a tqdm bar counts the photos.

    Raises UserError naming the image that is missing, unreadable or of
    another size than its camera (all are checked before any work), and
    ValueError for bad arguments.
    """
    start = time.perf_counter()
    xyz = np.ascontiguousarray(points, dtype=np.float64)
    if xyz.ndim != 2 or xyz.shape[1] != 3:
        raise ValueError(f"points must be an (N, 3) array, got shape {xyz.shape}")
    if not np.all(np.isfinite(xyz)):
        raise ValueError("points must be finite")
    base = _base_colours(xyz, colours, unseen)
    _check_dilation(pixel_dilation)
    if not (math.isfinite(tolerance) and tolerance > 0):
        raise ValueError(f"tolerance must be a positive number, got {tolerance}")
    if spacing is None:
        spacing = point_spacing(xyz)
    elif not (math.isfinite(spacing) and spacing >= 0):
        raise ValueError(f"spacing must be a non-negative number, got {spacing}")
    if client is not None and workers is not None:
        raise ValueError("workers sets the size of a local cluster; it does not apply with a client")
    photos = find_photos(views, images)
    if tree is None:
        tree = Node(DEFAULT_MAX_POINTS, xyz)
    settings = _Settings(int(pixel_dilation), float(tolerance), float(spacing))
    sums = _Sums.zeros(len(xyz))
    blind: list[str] = []
    if client is None and workers is None:
        for photo, seen in _progress(_each_photo(tree, xyz, photos, settings), len(photos), progress):
            sums.add(seen)
            if len(seen.index) == 0:
                blind.append(photo.view.name)
    else:
        _on_cluster(client, workers, tree, xyz, photos, settings, sums, blind, progress)
    # In the photos' order, however the cluster finished them.
    blind_names = set(blind)
    blind = [photo.view.name for photo in photos if photo.view.name in blind_names]
    result = base
    seen_any = sums.photos > 0
    result[seen_any] = (sums.rgb[seen_any] / sums.weight[seen_any, None]).astype(np.float32)
    return Colourised(
        result, sums.photos, float(spacing), tuple(blind), time.perf_counter() - start,
        max(sums.pixel_dilation, int(pixel_dilation)),
    )


@dataclass(frozen=True)
class _Settings:
    pixel_dilation: int
    tolerance: float
    spacing: float


def _check_dilation(pixel_dilation: int) -> None:
    if (
        isinstance(pixel_dilation, bool) or not isinstance(pixel_dilation, (int, np.integer))
        or not 1 <= pixel_dilation <= MAX_PIXEL_DILATION
    ):
        # 0 would give cones too thin to hold the points that project into a pixel.
        raise ValueError(f"pixel_dilation must be a whole number from 1 to {MAX_PIXEL_DILATION}, got {pixel_dilation!r}")


def _base_colours(xyz: npt.NDArray[np.float64], colours: npt.ArrayLike | None, unseen: Sequence[int] | None) -> Colours:
    """What a point no photo sees ends with: ``unseen``, else its own colour, else black."""
    if unseen is not None:
        rgb = np.asarray(unseen, dtype=np.float64).reshape(-1)
        if rgb.shape != (3,) or not np.all((rgb >= 0) & (rgb <= 255)):
            raise ValueError(f"unseen must be three 8-bit values, 0..255, got {list(unseen)}")
        return np.tile((rgb / 255.0).astype(np.float32), (len(xyz), 1))
    if colours is None:
        return np.zeros((len(xyz), 3), np.float32)
    own = np.array(colours, dtype=np.float32)
    if own.shape != xyz.shape:
        raise ValueError(f"colours must have the points' shape {xyz.shape}, got {own.shape}")
    return own


def find_photos(views: Sequence[View], images: PathLike) -> list[Photo]:
    """Each view with its image ``images / view.name``, every image checked for its size (its header alone).

    Raises UserError naming the first image that is missing, cannot be read
    as a picture, or has another size than its camera.
    """
    pil_image = require("PIL.Image", "colouring from photos")
    folder = Path(images)
    if not folder.is_dir():
        raise UserError(f"{folder}: no such folder of images")
    photos = []
    for view in views:
        path = folder / view.name
        if not path.is_file():
            raise UserError(f"{path}: the image of camera {view.name!r} is not there")
        try:
            with pil_image.open(path) as picture:
                size = picture.size
        except (OSError, pil_image.DecompressionBombError) as error:
            raise UserError(f"{path}: cannot be read as a picture ({' '.join(str(error).split())})") from error
        if size != (view.width, view.height):
            raise UserError(
                f"{path}: the image is {size[0]} x {size[1]} pixels but its camera is {view.width} x {view.height}; "
                "colours would land on the wrong points"
            )
        photos.append(Photo(view, path))
    return photos


def read_photo(path: PathLike) -> npt.NDArray[np.float32]:
    """An image file as float32 ``(H, W, 3)`` RGB in 0..1: 8-bit pictures of any mode, 16-bit grey ones."""
    pil_image = require("PIL.Image", "colouring from photos")
    try:
        with pil_image.open(path) as picture:
            if picture.mode in ("I;16", "I;16L", "I;16B", "I;16N", "I"):
                # Pillow opens 16-bit grey PNGs and TIFFs in these modes; RGB ones come as 8-bit RGB.
                grey = np.clip(np.asarray(picture, dtype=np.float32), 0, 65535)
                grey /= np.float32(65535.0)
                return np.repeat(grey[..., None], 3, axis=2)
            rgb = np.asarray(picture.convert("RGB"), dtype=np.float32)
            rgb /= np.float32(255.0)
            return rgb
    except (OSError, pil_image.DecompressionBombError) as error:
        raise UserError(f"{os.fspath(path)}: cannot be read as a picture ({' '.join(str(error).split())})") from error


def point_spacing(points: npt.NDArray[np.float64]) -> float:
    """The typical distance between neighbouring points of a surface cloud, estimated from grid occupancy.

    Halving a grid's cells until an occupied cell holds fewer than four
    points on average: at a cell size ``h`` where occupied cells hold ``m``
    points, a surface's points lie ``h / sqrt(m)`` apart. A random sample of
    at most ``SPACING_SAMPLE`` points is used, its spacing scaled back by the
    square root of the share sampled (a surface of a quarter the points has
    twice the spacing). 0 for fewer than two distinct points.
    """
    count = len(points)
    if count < 2:
        return 0.0
    sample = points
    if count > SPACING_SAMPLE:
        rng = np.random.default_rng(7)
        sample = points[rng.choice(count, SPACING_SAMPLE, replace=False)]
    low = sample.min(axis=0)
    extent = float((sample.max(axis=0) - low).max())
    if extent == 0.0:
        return 0.0
    cell = extent
    best = extent / math.sqrt(len(sample))
    # 2**20 cells a side keep the packed keys within 64 bits.
    for _ in range(20):
        cell /= 2.0
        q = np.floor((sample - low) / cell).astype(np.int64)
        keys = (q[:, 0] << 42) | (q[:, 1] << 21) | q[:, 2]
        per_cell = len(sample) / len(np.unique(keys))
        if per_cell < 4.0:
            break
        best = cell / math.sqrt(per_cell)
    return best * math.sqrt(len(sample) / count)


SPACING_SAMPLE = 1 << 20


@dataclass
class PhotoSums:
    """The points one photo sees: their indices, weights and sampled colours, and the render's cone."""

    index: npt.NDArray[np.int64]
    weight: npt.NDArray[np.float64]
    colour: npt.NDArray[np.float64]
    pixel_dilation: int


def photo_sums(
    tree: Node, points: npt.NDArray[np.float64], view: View, image: npt.NDArray[np.float32],
    pixel_dilation: int = DEFAULT_PIXEL_DILATION, tolerance: float = DEFAULT_TOLERANCE, spacing: float = 0.0,
) -> PhotoSums:
    """The points of ``points`` that one photo sees, with their weights and the colours sampled there.

    ``image`` is the photo as float ``(height, width, 3)``. The test and the
    weight are those of this module's notes. The render's cone is
    ``pixel_dilation`` half-pixel diagonals, or wider where the points are
    sparser than that (``cone_for``).
    """
    check_view_fits(view, True)
    _, spread = lens.pixel_rays(view.model, view.params, view.width, view.height)
    index, column, row, distance = _in_frame(points, view)
    col_i, row_i = column.astype(np.int64), row.astype(np.int64)
    cone = spread[row_i, col_i]
    footprint = cone if view.model == "ORTHOGRAPHIC" else cone * distance
    dilation = cone_for(pixel_dilation, spacing, footprint)
    if len(index) == 0:
        return PhotoSums(index, np.empty(0), np.empty((0, 3)), dilation)
    depth = render_view(tree, view, dilation, nearest=True)[..., 3]
    rendered = depth[row_i, col_i].astype(np.float64)
    allowed = tolerance * (spacing + dilation * footprint)
    seen = (rendered > 0) & (distance - rendered <= allowed) & (footprint > 0)
    colour = _bilinear(image, column[seen], row[seen])
    return PhotoSums(index[seen], 1.0 / footprint[seen] ** 2, colour, dilation)


# The share of a photo's points whose spacing the render's cone must span.
CONE_SHARE = 0.95


def cone_for(pixel_dilation: int, spacing: float, footprint: npt.NDArray[np.float64]) -> int:
    """The render's cone for points whose pixels have ``footprint`` there: ``pixel_dilation``, or wider.

    A cone narrower than the points' spacing sees through the gaps of a
    surface in front, to the points behind, which would then count as seen:
    the cone is widened until it spans the spacing at the depth of all but
    the nearest ``1 - CONE_SHARE`` of the photo's points.
    """
    usable = footprint[np.isfinite(footprint) & (footprint > 0)]
    if spacing <= 0 or len(usable) == 0:
        return pixel_dilation
    need = spacing / float(np.quantile(usable, 1.0 - CONE_SHARE))
    return int(min(max(pixel_dilation, math.ceil(need)), MAX_PIXEL_DILATION))


def _in_frame(
    points: npt.NDArray[np.float64], view: View
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The points that project into the view's image: their indices, pixel coordinates and depths.

    The depth is that of the view's render: the distance from the centre for
    ``EQUIRECTANGULAR``, z in the camera frame for the rest.
    """
    rotation, centre = view.cam2world[:3, :3], view.cam2world[:3, 3]
    reach = _field_of_view(view)
    parts = []
    for first in range(0, len(points), POINTS_PER_STEP):
        # Row vectors: (p - c) R is R^T (p - c), the point in the camera frame.
        camera = (points[first : first + POINTS_PER_STEP] - centre) @ rotation
        ahead = np.arange(len(camera))
        if reach is not None:
            # Only the points inside the photo's field of view go through the
            # lens, often a small share of the cloud.
            x, y, z = camera[:, 0], camera[:, 1], camera[:, 2]
            ahead = np.flatnonzero((z > 0) & (x * x + y * y <= reach * reach * z * z))
            camera = camera[ahead]
        with np.errstate(invalid="ignore"):
            pixels = lens.project(view.model, view.params, camera)
            column, row = pixels[:, 0], pixels[:, 1]
            inside = np.flatnonzero((column >= 0) & (column < view.width) & (row >= 0) & (row < view.height))
        distance = np.linalg.norm(camera[inside], axis=1) if view.model == "EQUIRECTANGULAR" else camera[inside, 2]
        parts.append((ahead[inside] + first, column[inside], row[inside], distance))
    if not parts:
        return np.empty(0, np.int64), np.empty(0), np.empty(0), np.empty(0)
    return (
        np.concatenate([part[0] for part in parts]), np.concatenate([part[1] for part in parts]),
        np.concatenate([part[2] for part in parts]), np.concatenate([part[3] for part in parts]),
    )


# Views whose rays reach this close to 90 degrees from the axis project every point ahead.
_WIDEST = math.radians(85.0)


def _field_of_view(view: View) -> float | None:
    """The tangent of the widest angle from the axis any pixel's footprint reaches; None past ``_WIDEST``.

    Every point that projects into the image lies on the ray of a spot in
    some pixel, so within this angle: the points beyond it need not be
    projected. (It also leaves out the points that a distortion polynomial
    folding back far outside the image would put in it, which no pixel's ray
    sees.)
    """
    if view.model in ("EQUIRECTANGULAR", "ORTHOGRAPHIC"):
        return None
    rays, spread = lens.pixel_rays(view.model, view.params, view.width, view.height)
    z = rays[..., 2]
    with np.errstate(invalid="ignore", divide="ignore"):
        if np.isnan(z).any() or not (z > 0).all():
            return None
        widest = float(np.arctan(np.sqrt(((rays[..., 0] ** 2 + rays[..., 1] ** 2) / (z * z)).max())))
    angle = widest + float(np.arctan(spread.max()))
    return None if angle >= _WIDEST else math.tan(angle)


def _bilinear(image: npt.NDArray[np.float32], column: npt.NDArray[np.float64], row: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The image between its pixel centres at (column, row), pixel centres at +0.5; edges held."""
    height, width = image.shape[:2]
    x = np.clip(column - 0.5, 0.0, width - 1.0)
    y = np.clip(row - 0.5, 0.0, height - 1.0)
    x0 = np.minimum(x.astype(np.int64), width - 2) if width > 1 else np.zeros(len(x), np.int64)
    y0 = np.minimum(y.astype(np.int64), height - 2) if height > 1 else np.zeros(len(y), np.int64)
    x1, y1 = np.minimum(x0 + 1, width - 1), np.minimum(y0 + 1, height - 1)
    fx, fy = (x - x0)[:, None], (y - y0)[:, None]
    top = image[y0, x0] * (1.0 - fx) + image[y0, x1] * fx
    bottom = image[y1, x0] * (1.0 - fx) + image[y1, x1] * fx
    return np.asarray(top * (1.0 - fy) + bottom * fy, dtype=np.float64)


def _photo_seen(tree: Node, points: npt.NDArray[np.float64], photo: Photo, settings: _Settings) -> _Seen:
    found = photo_sums(
        tree, points, photo.view, read_photo(photo.path), settings.pixel_dilation, settings.tolerance, settings.spacing
    )
    return _Seen(
        found.index, found.weight, found.colour * found.weight[:, None], np.ones(len(found.index), np.uint32),
        found.pixel_dilation,
    )


def _each_photo(
    tree: Node, points: npt.NDArray[np.float64], photos: Sequence[Photo], settings: _Settings
) -> Iterator[tuple[Photo, _Seen]]:
    for photo in photos:
        yield photo, _photo_seen(tree, points, photo, settings)


def _progress(items: Iterator[Any], total: int, progress: bool) -> Iterator[Any]:
    bar = progress_bar(progress, "the progress bar of colourise", total=total, unit="photo")
    if bar is None:
        yield from items
        return
    with bar:
        for item in items:
            bar.update(1)
            yield item


def photos_task(
    tree: Node, points: npt.NDArray[np.float64], photos: Sequence[Photo], settings: _Settings
) -> tuple[_Seen, list[str]]:
    """One cluster task: the summed colours of the points a batch of photos sees, and the photos that saw none.

    The batch's photos are added up on the worker, so only the points seen
    travel back, once each.
    """
    parts = []
    blind = []
    for photo in photos:
        seen = _photo_seen(tree, points, photo, settings)
        if len(seen.index) == 0:
            blind.append(photo.view.name)
        parts.append(seen)
    index = np.concatenate([part.index for part in parts])
    unique, where = np.unique(index, return_inverse=True)
    weight = np.bincount(where, np.concatenate([part.weight for part in parts]), len(unique))
    rgb = np.stack(
        [np.bincount(where, np.concatenate([part.rgb[:, k] for part in parts]), len(unique)) for k in range(3)],
        axis=1,
    )
    photos_seen = np.bincount(where, minlength=len(unique)).astype(np.uint32)
    return _Seen(unique, weight, rgb, photos_seen, max(part.pixel_dilation for part in parts)), blind


def _on_cluster(
    client: Any, workers: int | None, tree: Node, points: npt.NDArray[np.float64], photos: Sequence[Photo],
    settings: _Settings, sums: _Sums, blind: list[str], progress: bool,
) -> None:
    from tessark import distributed as cluster  # Dask only when a cluster is asked for

    distributed = require("distributed", "colouring on a cluster")
    if client is None:
        with cluster.local_client(workers) as own:
            _on_cluster(own, None, tree, points, photos, settings, sums, blind, progress)
        return
    # Sent to every worker once; each task then refers to the copies there.
    shared_tree, shared_points = client.scatter([tree, points], broadcast=True)
    batches = [photos[i : i + PHOTOS_PER_TASK] for i in range(0, len(photos), PHOTOS_PER_TASK)]
    futures = [client.submit(photos_task, shared_tree, shared_points, batch, settings, pure=False) for batch in batches]
    sizes = {future.key: len(batch) for future, batch in zip(futures, batches)}
    step: Callable[[int], None] = lambda _: None
    bar = progress_bar(progress, "the progress bar of colourise", total=len(photos), unit="photo")
    if bar is not None:
        step = bar.update
    try:
        for future in distributed.as_completed(futures):
            seen, none = future.result()
            sums.add(seen)
            blind.extend(none)
            step(sizes[future.key])
            future.release()
    finally:
        if bar is not None:
            bar.close()
