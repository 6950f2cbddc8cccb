"""Rendering any view: lens-distorted and fisheye cameras, panoramas and maps.

``render_view`` casts one ray per pixel through the pixel's centre, as the
view's camera model maps it (``tessark.lens``), with a cone as wide as that
pixel: ``pixel_dilation`` half-diagonals of the pixel, from the rays through
its corners, so a pixel at the rim of a strong fisheye gets the wider cone
it needs. Pinhole views without distortion go through ``Node.render`` and
give its image bit for bit (so do lens models whose distortion is all zero).
"""

from __future__ import annotations

import math
import sys
from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark import lens
from tessark.camera import look_at
from tessark.extras import require
from tessark.scenes import Scene
from tessark.views import View, box_corners, check_view_fits, map_axes

Vector = Sequence[float] | npt.NDArray[np.floating]


# Rays cast by one call when a progress bar follows a view's rows: small
# enough to move the bar a few times a second, large enough that a call's
# fixed cost does not show.
RAYS_PER_STEP = 1 << 18

Step = Callable[[int], None]

# Node.render takes the dilation as a signed 32-bit number.
MAX_PIXEL_DILATION = 2**31 - 1


def render_view(node: Node | Scene, view: View, pixel_dilation: int = 4, *, nearest: bool = False) -> npt.NDArray[np.float32]:
    """Renders ``view`` into a float32 ``(height, width, 4)`` image: r, g, b, depth.

    Each pixel sees the nearest point inside its cone (``pixel_dilation``
    half-diagonals of that pixel) in the first box, in order of entry along
    the ray, that holds one, as ``Node.render`` does; -1 depth and black
    where nothing is seen. With ``nearest=True`` each pixel sees the nearest
    point inside its cone in the whole tree, whichever box holds it, so wide
    cones show no seams where boxes meet (slower; ties go to the point stored
    first in the tree).

    Depth is z in the camera frame for perspective and fisheye models (as
    for the pinhole), the distance from the camera centre for
    ``EQUIRECTANGULAR``, and the distance from the image plane for
    ``ORTHOGRAPHIC``. A fisheye pixel whose ray has no positive z (at 90
    degrees or more from the optical axis) sees nothing: (0, 0, 0, -1), as
    COLMAP projects no point there.
    """
    return _render_view(node, view, pixel_dilation, nearest, None)


def _render_view(
    node: Node | Scene, view: View, pixel_dilation: int, nearest: bool, step: Step | None
) -> npt.NDArray[np.float32]:
    """``render_view``; ``step``, when given, is called with the pixels done as the rays are cast row by row."""
    check_pixel_dilation(pixel_dilation)
    if isinstance(node, Scene):
        return _render_scene(node, view, int(pixel_dilation), nearest, step)
    K = view.pinhole_K
    if K is not None and not nearest:
        image = node.render(K, view.cam2world, (view.height, view.width), int(pixel_dilation))
        if step is not None:
            step(view.height * view.width)
        return image
    rays = _view_rays(view, int(pixel_dilation))
    colours, t = _cast(node, rays.origins, rays.directions, rays.radii, rays.widths, nearest or K is not None, step)
    return _image(colours, rays.depth(t))


def check_pixel_dilation(pixel_dilation: int) -> None:
    """ValueError unless ``pixel_dilation`` is a whole number the native render takes (0 to 2^31 - 1)."""
    if (
        isinstance(pixel_dilation, bool) or not isinstance(pixel_dilation, (int, np.integer))
        or not 0 <= pixel_dilation <= MAX_PIXEL_DILATION
    ):
        raise ValueError(f"pixel_dilation must be a whole number from 0 to {MAX_PIXEL_DILATION}, got {pixel_dilation!r}")


def nearer_tile(
    found: npt.NDArray[Any], best: npt.NDArray[Any], owner: npt.NDArray[np.int64], index: int
) -> npt.NDArray[np.bool_]:
    """Where tile ``index``'s hits (``found``, -1 for none) beat the best so far: a smaller depth, or an equal one
    from a tile listed earlier than the one that gave it (``owner``); the rule scenes are composited by."""
    wins: npt.NDArray[np.bool_] = (found >= 0) & ((best < 0) | (found < best) | ((found == best) & (index < owner)))
    return wins


@dataclass
class _Rays:
    """A view's rays as ``Node.cast_rays`` takes them, and how a distance t becomes the view's depth."""

    origins: npt.NDArray[np.float64]
    directions: npt.NDArray[np.float64]
    radii: npt.NDArray[np.float64]
    widths: npt.NDArray[np.float64] | None
    # The unit ray's z in the camera frame, for a depth that is camera z; None when the depth is t.
    dz: npt.NDArray[np.float64] | None

    def depth(self, t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return t if self.dz is None else _z_depth(t, self.dz)


def _view_rays(view: View, pixel_dilation: int) -> _Rays:
    shape = (view.height, view.width)
    pose = view.cam2world
    rotation, centre = pose[:3, :3], pose[:3, 3]
    K = view.pinhole_K
    if K is not None:
        directions, radius = _pinhole_rays(K, shape)
        return _Rays(
            np.broadcast_to(centre, directions.shape), directions @ rotation.T,
            np.broadcast_to(pixel_dilation * radius, shape), None, directions[..., 2],
        )
    rays, spread = lens.pixel_rays(view.model, view.params, view.width, view.height)
    if view.model == "ORTHOGRAPHIC":
        # Parallel rays from the image plane, each with the pixel's footprint.
        forward = rotation[:, 2]
        return _Rays(
            rays @ rotation.T + centre, np.broadcast_to(forward, rays.shape), np.broadcast_to(0.0, shape),
            pixel_dilation * spread, None,
        )
    # Pixels without a ray (NaN, or no positive z for the fisheye models) are
    # cast as NaN rays, which see nothing.
    directions = rays @ rotation.T
    if view.model != "EQUIRECTANGULAR":
        # Set after turning them, since most cameras have no such pixel.
        blind = ~(rays[..., 2] > 0)
        if blind.any():
            directions[blind] = np.nan
    return _Rays(
        np.broadcast_to(centre, rays.shape), directions, pixel_dilation * np.nan_to_num(spread, nan=0.0),
        None, None if view.model == "EQUIRECTANGULAR" else rays[..., 2],
    )


def view_tiles(scene: Scene, view: View, pixel_dilation: int = 4) -> list[int]:
    """The tiles of ``scene`` that some ray of ``view`` may see a point of (see ``Scene.reached``), in the index's order."""
    rays = _view_rays(view, int(pixel_dilation))
    return scene.reached(rays.origins, rays.directions, rays.radii, rays.widths)


def _render_scene(
    scene: Scene, view: View, pixel_dilation: int, nearest: bool, step: Step | None
) -> npt.NDArray[np.float32]:
    """The view rendered from each tile its rays can reach, composited by depth: the smaller wins, ties to the tile listed first.

    Tiles already in the cache go first, so that a cache smaller than a
    view's tiles is not emptied by each view in turn; the tie rule looks at
    the tiles' places in the index, not at this order.
    """
    rays = _view_rays(view, pixel_dilation)
    tiles = scene.reached(rays.origins, rays.directions, rays.radii, rays.widths)
    cached = set(scene.cached())
    tiles.sort(key=lambda index: index not in cached)
    shape = (view.height, view.width)
    pixels = view.height * view.width
    K = view.pinhole_K
    colours = np.zeros(shape + (3,), np.float32)
    # The nearest hit so far (camera z from Node.render, else t) and the tile that gave it.
    best: npt.NDArray[Any] = np.full(shape, -1.0, np.float32 if K is not None and not nearest else np.float64)
    owner = np.full(shape, len(scene.tiles), np.int64)
    for number, index in enumerate(tiles):
        tree = scene.tree(index)
        found: npt.NDArray[Any]
        if K is not None and not nearest:
            image = tree.render(K, view.cam2world, shape, pixel_dilation)
            seen, found = image[..., :3], image[..., 3]
        else:
            seen, found = _cast(tree, rays.origins, rays.directions, rays.radii, rays.widths, nearest or K is not None, None)
        wins = nearer_tile(found, best, owner, index)
        np.copyto(colours, seen, where=wins[..., None])
        np.copyto(best, found, where=wins)
        owner[wins] = index
        if step is not None:
            # The bar moves by each tile's share of the view's pixels.
            step(pixels * (number + 1) // len(tiles) - pixels * number // len(tiles))
    if not tiles and step is not None:
        step(pixels)
    if K is not None and not nearest:
        return _image(colours, best.astype(np.float64))
    return _image(colours, rays.depth(best))


def render_views(
    node: Node | Scene, views: Iterable[View], pixel_dilation: int = 4, progress: bool = True, *, nearest: bool = False
) -> Iterator[tuple[View, npt.NDArray[np.float32]]]:
    """Renders each view in turn and yields ``(view, image)``.

    ``image`` is what ``render_view`` returns for the view,
    of any camera model. With ``progress``
    and standard error on a terminal a tqdm progress bar counts the pixels
    rendered (tqdm comes with the ``viz`` extra; ImportError names it when
    missing, so pass ``progress=False`` to go without). The views are
    rendered lazily, one per step, so a long sequence never holds more than
    one image.
    """
    return render_views_by(node, views, pixel_dilation, progress, lambda view: nearest)


def seamless_by_default(view: View) -> bool:
    """Whether a view is rendered in the nearest mode when none is asked for: panoramas and maps are.

    Their rays cross box faces at every angle, and a map sees walls
    edge-on, so the default walk's seams and blind walls show there.
    """
    return view.model in ("EQUIRECTANGULAR", "ORTHOGRAPHIC")


def render_views_by(
    node: Node | Scene, views: Iterable[View], pixel_dilation: int, progress: bool, nearest: Callable[[View], bool]
) -> Iterator[tuple[View, npt.NDArray[np.float32]]]:
    """``render_views``, each view in the mode ``nearest(view)`` says."""
    bar: Any = None
    if progress and sys.stderr.isatty():
        tqdm = require("tqdm", "the progress bar of render_views")
        if isinstance(views, Sequence):
            # Counted in pixels, so that one large panorama or map moves the bar too.
            bar = tqdm.tqdm(
                total=sum(view.height * view.width for view in views), unit="px", unit_scale=True, file=sys.stderr,
                postfix=f"0/{len(views)} views",
            )
        else:
            bar = tqdm.tqdm(unit="px", unit_scale=True, file=sys.stderr)
    done = 0
    try:
        for view in views:
            if bar is not None:
                # Named before its rays are made: a lens's first view at 4K takes seconds before any is cast.
                bar.set_description_str(view.name)
            seamless = nearest(view)
            check_view_fits(view, seamless)
            image = _render_view(node, view, pixel_dilation, seamless, None if bar is None else bar.update)
            done += 1
            if bar is not None:
                bar.set_postfix_str(f"{done}/{len(views)} views" if isinstance(views, Sequence) else f"{done} views")
            yield view, image
    finally:
        if bar is not None:
            bar.close()


def _cast(
    node: Node, origins: npt.NDArray[np.float64], directions: npt.NDArray[np.float64], radii: npt.NDArray[np.float64],
    widths: npt.NDArray[np.float64] | None, nearest: bool, step: Step | None,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float64]]:
    """``Node.cast_rays`` of an (H, W) grid of rays; with ``step``, a band of rows at a time.

    Each ray's hit depends on that ray alone, so the bands give the bits of
    one call.
    """
    if step is None:
        return node.cast_rays(origins, directions, radii, widths, nearest=nearest)
    height, width = radii.shape
    colours = np.empty((height, width, 3), dtype=np.float32)
    t = np.empty((height, width), dtype=np.float64)
    rows = max(1, RAYS_PER_STEP // max(width, 1))
    for top in range(0, height, rows):
        band = slice(top, min(top + rows, height))
        colours[band], t[band] = node.cast_rays(
            origins[band], directions[band], radii[band], None if widths is None else widths[band], nearest=nearest
        )
        step((band.stop - band.start) * width)
    return colours, t


# The last few cameras' pinhole rays, read-only: a dataset's views mostly
# share one camera, and finding the rays costs a fifth of a render. Rays of
# huge views are not kept, so that a cache never holds gigabytes.
_PINHOLE_CACHE_SIZE = 4
_PINHOLE_CACHE_PIXELS = 1 << 23
_pinhole_cache: OrderedDict[tuple[bytes, tuple[int, int]], tuple[npt.NDArray[np.float64], float]] = OrderedDict()


def _pinhole_rays(K: npt.NDArray[np.float64], shape: tuple[int, int]) -> tuple[npt.NDArray[np.float64], float]:
    """``Node.render``'s own rays and cone: unit rays through K's pixel centres."""
    key = (np.ascontiguousarray(K, dtype=np.float64).tobytes(), (int(shape[0]), int(shape[1])))
    cached = _pinhole_cache.get(key)
    if cached is not None:
        _pinhole_cache.move_to_end(key)
        return cached
    rays, radius = _find_pinhole_rays(K, shape)
    rays.flags.writeable = False
    if shape[0] * shape[1] > _PINHOLE_CACHE_PIXELS:
        return rays, radius
    _pinhole_cache[key] = (rays, radius)
    while len(_pinhole_cache) > _PINHOLE_CACHE_SIZE:
        _pinhole_cache.popitem(last=False)
    return rays, radius


def _find_pinhole_rays(K: npt.NDArray[np.float64], shape: tuple[int, int]) -> tuple[npt.NDArray[np.float64], float]:
    Kinv = np.linalg.inv(K)
    columns, rows = np.meshgrid(np.arange(shape[1]) + 0.5, np.arange(shape[0]) + 0.5)
    pixels = np.stack([columns, rows, np.ones_like(columns)], axis=-1)
    rays = pixels @ Kinv.T
    rays /= np.linalg.norm(rays, axis=-1, keepdims=True)
    return rays, float(np.linalg.norm(Kinv @ np.array([0.5, 0.5, 0.0])))


def _z_depth(t: npt.NDArray[np.float64], dz: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    # As Node.render: distance times the unit ray's z, formed in float64.
    return np.where(t > 0, t * dz, t)


# A pixel's three colour floats as one 12-byte item: NumPy copies those into
# the image's rows of four twice as fast as three floats at a time.
_RGB = np.dtype((np.void, 12))
_RGB_AND_DEPTH = np.dtype([("rgb", _RGB), ("depth", np.float32)])


def _image(colours: npt.NDArray[np.float32], depth: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
    image = np.empty(depth.shape + (4,), dtype=np.float32)
    pixels = image.reshape(-1, 4).view(_RGB_AND_DEPTH)[:, 0]
    pixels["rgb"] = np.ascontiguousarray(colours, dtype=np.float32).reshape(-1, 3).view(_RGB)[:, 0]
    image[..., 3] = depth
    return image


def panorama_view(
    centre: Vector,
    width: int,
    height: int | None = None,
    *,
    up: Vector = (0.0, 0.0, 1.0),
    forward: Vector = (1.0, 0.0, 0.0),
    name: str = "panorama",
) -> View:
    """A 360 x 180 degree ``EQUIRECTANGULAR`` view from ``centre``.

    COLMAP's convention: the image's centre looks along ``forward``, its top
    row along ``up``, longitude grows to the right. ``height`` defaults to
    ``width // 2`` (square pixels). Depth in its images is the distance from
    ``centre``.
    """
    if height is None:
        height = width // 2
    _check_size(width, height)
    centre_array = np.asarray(centre, dtype=np.float64)
    if centre_array.shape != (3,) or not np.all(np.isfinite(centre_array)):
        raise ValueError(f"the panorama's centre must be three finite numbers, got {centre_array.tolist()}")
    forward_array = np.asarray(forward, dtype=np.float64)
    pose = look_at(centre_array, centre_array + forward_array, up)
    params = np.array([float(width), float(height)])
    return View(name, None, pose, int(height), int(width), model="EQUIRECTANGULAR", params=params)


def ortho_view(
    low: Vector, high: Vector, resolution: float, *, name: str = "ortho", up: Vector = (0.0, 0.0, 1.0)
) -> View:
    """An ``ORTHOGRAPHIC`` top-down map of the box ``low..high``, looking down along ``-up`` (default -z).

    Pixels are ``resolution`` units square, north up and east right: for the
    default up, x east and y north, so pixel ``(row, col)`` covers x from
    ``low_x + col * resolution`` and y down from ``high_y - row *
    resolution``, ``width = ceil((high_x - low_x) / resolution)`` and
    ``height = ceil((high_y - low_y) / resolution)``, at least one pixel
    each. For another ``up``, east and north are those of
    ``tessark.views.map_axes`` and the map covers the box's corners as seen
    along ``up``.

    The image plane lies one pixel (``resolution``) above the box's top,
    not at it: a point there would get depth 0, which depth files keep for
    "nothing seen". It is ``view.cam2world[:3, 3]`` (for the default up, its
    z is ``high_z + resolution``), so a surface's height along ``up`` is
    that plane's height minus the depth: ``view.cam2world[2, 3] - depth``
    for z up.
    """
    lo = np.asarray(low, dtype=np.float64).reshape(-1)
    hi = np.asarray(high, dtype=np.float64).reshape(-1)
    if lo.shape != (3,) or hi.shape != (3,) or not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
        raise ValueError("low and high must be three finite numbers each")
    if not (
        isinstance(resolution, (int, float, np.floating, np.integer)) and not isinstance(resolution, bool)
        and math.isfinite(resolution) and resolution > 0
    ):
        raise ValueError(f"resolution must be a positive number, got {resolution!r}")
    if not np.all(hi >= lo):
        raise ValueError(f"high must not lie below low, got low {lo.tolist()} and high {hi.tolist()}")
    east, north, axis = map_axes(up)
    corners = box_corners(lo, hi)
    across, along, height_along = corners @ east, corners @ north, corners @ axis
    width = max(1, math.ceil((across.max() - across.min()) / resolution))
    height = max(1, math.ceil((along.max() - along.min()) / resolution))
    _check_size(width, height)
    pose = np.eye(4)
    # Columns right (east), down (south) and forward (down along up).
    pose[:3, 0], pose[:3, 1], pose[:3, 2] = east, -north, -axis
    pose[:3, 3] = across.min() * east + along.max() * north + (height_along.max() + float(resolution)) * axis
    scale = 1.0 / float(resolution)
    params = np.array([scale, scale, 0.0, 0.0])
    return View(name, None, pose, int(height), int(width), model="ORTHOGRAPHIC", params=params)


def _check_size(width: int, height: int) -> None:
    for what, value in (("width", width), ("height", height)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 1 <= value <= 2**31 - 1:
            raise ValueError(f"the image {what} must be a whole number from 1 to 2147483647, got {value!r}")
