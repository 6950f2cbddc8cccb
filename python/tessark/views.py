"""Views (a named camera with an image size) and rendering many of them."""

from __future__ import annotations

import math
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.extras import require
from tessark.camera import intrinsics, look_at


@dataclass(frozen=True, eq=False)
class View:
    """One camera to render: ``K`` and ``cam2world`` in the renderer's convention.

    ``name`` says where the view came from (an image path from a camera
    file, or a generated name); ``height`` and ``width`` are the image size
    in pixels.
    """

    name: str
    K: npt.NDArray[np.float64]
    cam2world: npt.NDArray[np.float64]
    height: int
    width: int


def render_views(
    node: Node, views: Iterable[View], pixel_dilation: int = 4, progress: bool = True
) -> Iterator[tuple[View, npt.NDArray[np.float32]]]:
    """Renders each view in turn and yields ``(view, image)``.

    ``image`` is what ``node.render`` returns for the view. With ``progress``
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
            image = node.render(view.K, view.cam2world, (view.height, view.width), pixel_dilation)
            if bar is not None:
                bar.update(1)
            yield view, image
    finally:
        if bar is not None:
            bar.close()


def orbit_views(
    low: npt.ArrayLike,
    high: npt.ArrayLike,
    count: int,
    width: int,
    height: int,
    fov_deg: float = 60.0,
    elevation_deg: float = 30.0,
    up: npt.ArrayLike = (0.0, 0.0, 1.0),
) -> list[View]:
    """``count`` views circling the box ``low``..``high``, each seeing all of it.

    The cameras sit on a circle around ``up`` through the box's centre,
    ``elevation_deg`` above its horizon, equally spaced, looking at the
    centre from far enough that the box's bounding sphere fits the narrower
    field of view. Views are named ``orbit_000``, ``orbit_001`` ...
    ``width`` comes before ``height``, as in ``intrinsics``.

    Raises ValueError for a count below 1, a bad size or field of view, an
    elevation outside [-90, 90], a zero or non-finite ``up``, or a box that
    is not finite.
    """
    if count < 1:
        raise ValueError(f"an orbit needs at least one view, got {count}")
    if not -90.0 <= elevation_deg <= 90.0:
        raise ValueError(f"elevation must lie from -90 to 90 degrees, got {elevation_deg}")
    K = intrinsics(width, height, fov_deg)
    lower = np.asarray(low, dtype=np.float64)
    upper = np.asarray(high, dtype=np.float64)
    axis = np.asarray(up, dtype=np.float64)
    if lower.shape != (3,) or upper.shape != (3,) or not np.all(np.isfinite([lower, upper])):
        raise ValueError("the box corners must be three finite numbers each")
    length = float(np.linalg.norm(axis)) if axis.shape == (3,) and np.all(np.isfinite(axis)) else 0.0
    if not length > 0.0:
        raise ValueError(f"up must be three finite numbers, not all zero, got {axis.tolist()}")
    axis = axis / length
    centre = (lower + upper) / 2.0
    # A single point still needs a distance to look from.
    radius = max(float(np.linalg.norm(upper - lower)) / 2.0, 1e-6 * max(1.0, float(np.abs(centre).max())))
    half_width = math.atan(width / 2.0 / K[0, 0])
    half_height = math.atan(height / 2.0 / K[1, 1])
    distance = radius / math.sin(min(half_width, half_height)) * 1.05
    # Two directions at right angles to up, to circle it.
    seed = np.eye(3)[int(np.argmin(np.abs(axis)))]
    across = np.cross(axis, seed)
    across /= np.linalg.norm(across)
    other = np.cross(axis, across)
    elevation = math.radians(elevation_deg)
    digits = max(3, len(str(count - 1)))
    views = []
    for index in range(count):
        azimuth = 2.0 * math.pi * index / count
        horizontal = math.cos(azimuth) * across + math.sin(azimuth) * other
        direction = math.cos(elevation) * horizontal + math.sin(elevation) * axis
        # The picture's up at right angles to the view: the world's up tilted
        # towards the camera, so that straight down (90 degrees) works too and
        # shows the far side of the circle at the top.
        picture_up = math.cos(elevation) * axis - math.sin(elevation) * horizontal
        pose = look_at(centre + distance * direction, centre, picture_up)
        views.append(View(f"orbit_{index:0{digits}d}", K.copy(), pose, height, width))
    return views
