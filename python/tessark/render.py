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
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark import lens
from tessark.camera import look_at
from tessark.extras import require
from tessark.views import View, check_view_fits

Vector = Sequence[float] | npt.NDArray[np.floating]


def render_view(node: Node, view: View, pixel_dilation: int = 4, *, nearest: bool = False) -> npt.NDArray[np.float32]:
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
    if isinstance(pixel_dilation, bool) or not isinstance(pixel_dilation, (int, np.integer)) or pixel_dilation < 0:
        raise ValueError(f"pixel_dilation must be a whole number, 0 or more, got {pixel_dilation!r}")
    shape = (view.height, view.width)
    pose = view.cam2world
    rotation, centre = pose[:3, :3], pose[:3, 3]
    K = view.pinhole_K
    if K is not None:
        if not nearest:
            return node.render(K, pose, shape, int(pixel_dilation))
        directions, radius = _pinhole_rays(K, shape)
        colours, t = node.cast_rays(
            np.broadcast_to(centre, directions.shape), directions @ rotation.T,
            np.broadcast_to(pixel_dilation * radius, shape),
            nearest=True,
        )
        return _image(colours, _z_depth(t, directions[..., 2]))

    rays, spread = lens.pixel_rays(view.model, view.params, view.width, view.height)
    if view.model == "ORTHOGRAPHIC":
        # Parallel rays from the image plane, each with the pixel's footprint.
        forward = rotation[:, 2]
        colours, t = node.cast_rays(
            rays @ rotation.T + centre, np.broadcast_to(forward, rays.shape), np.broadcast_to(0.0, shape),
            pixel_dilation * spread, nearest=nearest,
        )
        return _image(colours, t)
    # Pixels without a ray (NaN, or no positive z for the fisheye models) are
    # cast as NaN rays, which see nothing.
    visible = rays if view.model == "EQUIRECTANGULAR" else np.where(rays[..., 2:] > 0, rays, np.nan)
    colours, t = node.cast_rays(
        np.broadcast_to(centre, rays.shape), visible @ rotation.T, pixel_dilation * np.nan_to_num(spread, nan=0.0),
        nearest=nearest,
    )
    if view.model == "EQUIRECTANGULAR":
        return _image(colours, t)
    return _image(colours, _z_depth(t, rays[..., 2]))


def render_views(
    node: Node, views: Iterable[View], pixel_dilation: int = 4, progress: bool = True, *, nearest: bool = False
) -> Iterator[tuple[View, npt.NDArray[np.float32]]]:
    """Renders each view in turn and yields ``(view, image)``.

    ``image`` is what ``render_view`` returns for the view,
    of any camera model. With ``progress``
    and standard error on a terminal a tqdm progress bar counts the views
    (tqdm comes with the ``viz`` extra; ImportError names it when missing, so
    pass ``progress=False`` to go without). The views are rendered lazily, one
    per step, so a long sequence never holds more than one image.
    """
    bar: Any = None
    if progress and sys.stderr.isatty():
        tqdm = require("tqdm", "the progress bar of render_views")
        total = len(views) if isinstance(views, Sequence) else None
        bar = tqdm.tqdm(total=total, unit="view", file=sys.stderr)
    try:
        for view in views:
            check_view_fits(view)
            image = render_view(node, view, pixel_dilation, nearest=nearest)
            if bar is not None:
                bar.update(1)
            yield view, image
    finally:
        if bar is not None:
            bar.close()


def _pinhole_rays(K: npt.NDArray[np.float64], shape: tuple[int, int]) -> tuple[npt.NDArray[np.float64], float]:
    """``Node.render``'s own rays and cone: unit rays through K's pixel centres."""
    Kinv = np.linalg.inv(K)
    columns, rows = np.meshgrid(np.arange(shape[1]) + 0.5, np.arange(shape[0]) + 0.5)
    pixels = np.stack([columns, rows, np.ones_like(columns)], axis=-1)
    rays = pixels @ Kinv.T
    rays /= np.linalg.norm(rays, axis=-1, keepdims=True)
    return rays, float(np.linalg.norm(Kinv @ np.array([0.5, 0.5, 0.0])))


def _z_depth(t: npt.NDArray[np.float64], dz: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    # As Node.render: distance times the unit ray's z, formed in float64.
    return np.where(t > 0, t * dz, t)


def _image(colours: npt.NDArray[np.float32], depth: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
    image = np.empty(depth.shape + (4,), dtype=np.float32)
    image[..., :3] = colours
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
    forward_array = np.asarray(forward, dtype=np.float64)
    pose = look_at(centre_array, centre_array + forward_array, up)
    params = np.array([float(width), float(height)])
    return View(name, None, pose, int(height), int(width), model="EQUIRECTANGULAR", params=params)


def ortho_view(low: Vector, high: Vector, resolution: float, *, name: str = "ortho") -> View:
    """An ``ORTHOGRAPHIC`` top-down map of the box ``low..high``, looking down -z.

    Pixels are ``resolution`` units square, north (+y) up and east (+x)
    right: pixel ``(row, col)`` covers x from ``low_x + col * resolution``
    and y down from ``high_y - row * resolution``. ``width = ceil((high_x -
    low_x) / resolution)``, ``height = ceil((high_y - low_y) / resolution)``.
    The image plane lies at z = ``high_z``, so a surface's height is
    ``high_z - depth``.
    """
    lo = np.asarray(low, dtype=np.float64).reshape(-1)
    hi = np.asarray(high, dtype=np.float64).reshape(-1)
    if lo.shape != (3,) or hi.shape != (3,) or not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
        raise ValueError("low and high must be three finite numbers each")
    if not (isinstance(resolution, (int, float, np.floating, np.integer)) and math.isfinite(resolution) and resolution > 0):
        raise ValueError(f"resolution must be a positive number, got {resolution!r}")
    if not np.all(hi >= lo) or not (hi[0] > lo[0] and hi[1] > lo[1]):
        raise ValueError(f"high must lie above low in x and y, got low {lo.tolist()} and high {hi.tolist()}")
    width = math.ceil((hi[0] - lo[0]) / resolution)
    height = math.ceil((hi[1] - lo[1]) / resolution)
    _check_size(width, height)
    pose = np.eye(4)
    # Columns right (east), down (south) and forward (down the z axis).
    pose[:3, :3] = [[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0]]
    pose[:3, 3] = [lo[0], hi[1], hi[2]]
    scale = 1.0 / float(resolution)
    params = np.array([scale, scale, 0.0, 0.0])
    return View(name, None, pose, int(height), int(width), model="ORTHOGRAPHIC", params=params)


def _check_size(width: int, height: int) -> None:
    for what, value in (("width", width), ("height", height)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 1 <= value <= 2**31 - 1:
            raise ValueError(f"the image {what} must be a whole number from 1 to 2147483647, got {value!r}")
