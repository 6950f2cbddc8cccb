"""Views (a named camera with an image size) and rendering many of them."""

from __future__ import annotations

import math
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark import lens
from tessark.extras import require
from tessark.camera import intrinsics, look_at


@dataclass(frozen=True, eq=False)
class View:
    """One camera to render: its lens model, ``K`` and ``cam2world`` in the renderer's convention.

    ``name`` says where the view came from (an image path from a camera
    file, or a generated name); ``height`` and ``width`` are the image size
    in pixels. ``model`` is a camera model of ``tessark.lens.MODELS`` (one of
    COLMAP's, ``EQUIRECTANGULAR`` or ``ORTHOGRAPHIC``) and ``params`` its
    parameters in COLMAP's order, a float64 vector.

    ``View(name, K, cam2world, height, width)`` is a ``PINHOLE`` view whose
    params ``fx fy cx cy`` come from ``K``. Given params, ``K`` may be None:
    it is made from the params' focal lengths and principal point for every
    model that has them, and stays None for ``EQUIRECTANGULAR`` and
    ``ORTHOGRAPHIC``. A ``K`` given with params must agree with them.

    Raises ValueError for an unknown model, a wrong number of params, a
    param that is not finite, a focal length that is not positive, or a
    ``K`` that is not a finite 3 x 3 matrix agreeing with the params.
    """

    name: str
    K: npt.NDArray[np.float64] | None
    cam2world: npt.NDArray[np.float64]
    height: int
    width: int
    model: str = "PINHOLE"
    params: npt.NDArray[np.float64] = field(default_factory=lambda: np.empty(0))

    def __post_init__(self) -> None:
        model = self.model
        if model not in lens.MODELS:
            raise ValueError(f"unknown camera model {model!r}; the supported models are {', '.join(lens.MODELS)}")
        K = None if self.K is None else np.array(self.K, dtype=np.float64)
        if K is not None and (K.shape != (3, 3) or not np.all(np.isfinite(K))):
            raise ValueError(f"view {self.name!r}: K must be a finite 3 x 3 matrix, got shape {K.shape}")
        params = np.array(self.params, dtype=np.float64).reshape(-1)
        if params.size == 0:
            if K is None or model not in ("PINHOLE", "SIMPLE_PINHOLE"):
                raise ValueError(f"view {self.name!r}: {model} needs its params ({' '.join(lens.MODELS[model])})")
            params = K[[0, 1, 0, 1], [0, 1, 2, 2]] if model == "PINHOLE" else K[[0, 0, 1], [0, 2, 2]]
        try:
            params = lens.check_params(model, params)
        except ValueError as error:
            raise ValueError(f"view {self.name!r}: {error}") from error
        pinhole = lens.intrinsics_of(model, params)
        if pinhole is None or model == "ORTHOGRAPHIC":
            if K is not None:
                raise ValueError(f"view {self.name!r}: {model} has no K; give None")
        else:
            fx, fy, cx, cy = pinhole
            if K is None:
                K = np.array([[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]])
            elif not np.allclose(K[[0, 1, 0, 1], [0, 1, 2, 2]], pinhole, rtol=1e-12, atol=0.0):
                raise ValueError(
                    f"view {self.name!r}: K (fx={K[0, 0]}, fy={K[1, 1]}, cx={K[0, 2]}, cy={K[1, 2]}) "
                    f"disagrees with the {model} params {params.tolist()}"
                )
        object.__setattr__(self, "K", K)
        object.__setattr__(self, "params", params)

    @property
    def pinhole_K(self) -> npt.NDArray[np.float64] | None:
        """``K`` when the view is a plain pinhole, which ``Node.render`` draws; else None.

        A plain pinhole is ``PINHOLE`` or ``SIMPLE_PINHOLE``, or a perspective
        distortion model (``SIMPLE_RADIAL``, ``RADIAL``, ``OPENCV``,
        ``FULL_OPENCV``, ``FOV``) whose distortion parameters are all zero;
        a fisheye with zero distortion still bends every ray.
        """
        if self.K is None or self.model in lens.FISHEYE_MODELS:
            return None
        extra = self.params[(3 if self.model in lens.ONE_FOCAL_MODELS else 4) :]
        return self.K if not np.any(extra) else None


def pinhole_K_of(view: View) -> npt.NDArray[np.float64]:
    """``view.pinhole_K``, for ``Node.render``; ValueError naming the view and model when it is None."""
    K = view.pinhole_K
    if K is None:
        raise ValueError(f"view {view.name!r}: Node.render cannot draw its {view.model} camera")
    return K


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
            image = node.render(pinhole_K_of(view), view.cam2world, (view.height, view.width), pixel_dilation)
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
    elevation outside (-90, 90), a zero or non-finite ``up``, or a box that
    is not finite.
    """
    if count < 1:
        raise ValueError(f"an orbit needs at least one view, got {count}")
    if not -90.0 < elevation_deg < 90.0:
        raise ValueError(f"elevation must lie strictly between -90 and 90 degrees, got {elevation_deg}")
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
        direction = math.cos(elevation) * (math.cos(azimuth) * across + math.sin(azimuth) * other)
        direction += math.sin(elevation) * axis
        pose = look_at(centre + distance * direction, centre, axis)
        views.append(View(f"orbit_{index:0{digits}d}", K.copy(), pose, height, width))
    return views
