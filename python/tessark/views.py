"""Views (a named camera of any model with an image size), and orbits of them."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from tessark import lens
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


# The renderer's size arguments are signed 32-bit; an image is H x W x 4 float32.
MAX_IMAGE_SIDE = 2**31 - 1
IMAGE_BYTES_PER_PIXEL = 16


def check_view_fits(view: View) -> None:
    """Raises ValueError naming the view when its image size is no size the
    renderer takes, or its image would not fit in this machine's memory
    (or the process's address-space limit)."""
    for key, side in (("height", view.height), ("width", view.width)):
        if isinstance(side, bool) or not isinstance(side, (int, np.integer)) or not 0 <= side <= MAX_IMAGE_SIDE:
            raise ValueError(f"view {view.name!r} has {key} {side!r}, outside 0..{MAX_IMAGE_SIDE} pixels")
    need = int(view.height) * int(view.width) * IMAGE_BYTES_PER_PIXEL
    room = _memory_bytes()
    if need > room:
        raise ValueError(
            f"view {view.name!r} needs {need} bytes for its {view.width} x {view.height} image, "
            f"more than the {room} bytes of memory here"
        )


def _memory_bytes() -> int:
    room = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") if hasattr(os, "sysconf") else 2**63
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    except ImportError:  # not on Windows
        return room
    return room if limit == resource.RLIM_INFINITY else min(room, limit)


# The world's up an orbit takes when none is given, by the suffix of the
# cloud's file: LiDAR tiles are z up; PCD files are mostly RGB-D frames in
# the camera's own axes, y down; PLY files mostly scans and meshes with y up
# (the Stanford bunny); anything else z up.
DEFAULT_UPS = {".las": (0.0, 0.0, 1.0), ".laz": (0.0, 0.0, 1.0), ".pcd": (0.0, -1.0, 0.0), ".ply": (0.0, 1.0, 0.0)}
Z_UP = (0.0, 0.0, 1.0)

# The share of points left out at each end of each axis when framing: a few
# stray points far away must not shrink the subject to a dot.
FRAMING_TAIL = 0.005


def default_up(path: str | os.PathLike[str]) -> tuple[float, float, float]:
    """The world's up for a cloud read from ``path``, by its suffix (see ``DEFAULT_UPS``); z otherwise."""
    return DEFAULT_UPS.get(os.path.splitext(os.fspath(path))[1].lower(), Z_UP)


def robust_box(points: npt.ArrayLike, tail: float = FRAMING_TAIL) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The box of a cloud's dense bulk: per axis, from the ``tail`` to the ``1 - tail`` quantile.

    With the default, 0.5 % of the points at each end of each axis may lie
    outside it, so stray points do not decide the framing. Raises ValueError
    for an empty cloud or one that is not ``(N, 3)``.
    """
    array = np.asarray(points, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 3 or len(array) == 0:
        raise ValueError(f"expected a non-empty (N, 3) cloud, got shape {array.shape}")
    low, high = np.quantile(array, [tail, 1.0 - tail], axis=0)
    return low, high


def orbit_views(
    low: npt.ArrayLike,
    high: npt.ArrayLike,
    count: int,
    width: int,
    height: int,
    fov_deg: float = 60.0,
    elevation_deg: float = 30.0,
    up: npt.ArrayLike = (0.0, 0.0, 1.0),
    *,
    framing_fov_deg: float | None = None,
    distance: float | None = None,
    zoom: float = 1.0,
    start_azimuth_deg: float = 0.0,
) -> list[View]:
    """``count`` views circling the box ``low``..``high``, each seeing all of it.

    The cameras sit on a circle around ``up`` through the box's centre,
    ``elevation_deg`` above its horizon (90: straight down), equally spaced,
    looking at the centre from one distance: the nearest from which every
    view's picture holds the whole box, with a 5 % margin, for a field of
    view of ``framing_fov_deg`` (default ``fov_deg``). A ``fov_deg`` narrower
    than ``framing_fov_deg`` then zooms in, a wider one out. ``distance``
    sets the distance from the centre instead; ``zoom`` divides it (2: the
    box twice as large in the picture). The first view is at
    ``start_azimuth_deg`` around ``up``. Views are named ``orbit_000``,
    ``orbit_001`` ... ``width`` comes before ``height``, as in ``intrinsics``.

    Raises ValueError for a count below 1, a bad size or field of view, an
    elevation outside [-90, 90], a zero or non-finite ``up``, a box that is
    not finite, or a distance or zoom that is not a positive number.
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
    if not (math.isfinite(zoom) and zoom > 0.0):
        raise ValueError(f"zoom must be a positive number, got {zoom}")
    if distance is not None and not (math.isfinite(distance) and distance > 0.0):
        raise ValueError(f"distance must be a positive number, got {distance}")
    framing = K if framing_fov_deg is None else intrinsics(width, height, framing_fov_deg)
    centre = (lower + upper) / 2.0
    # Two directions at right angles to up, to circle it.
    seed = np.eye(3)[int(np.argmin(np.abs(axis)))]
    across = np.cross(axis, seed)
    across /= np.linalg.norm(across)
    other = np.cross(axis, across)
    elevation = math.radians(elevation_deg)
    # Per view: the direction from the centre to the camera, and the
    # picture's up at right angles to it (the world's up tilted towards the
    # camera, so that straight down works too, the far side at the top).
    frames = []
    for index in range(count):
        azimuth = math.radians(start_azimuth_deg) + 2.0 * math.pi * index / count
        horizontal = math.cos(azimuth) * across + math.sin(azimuth) * other
        direction = math.cos(elevation) * horizontal + math.sin(elevation) * axis
        frames.append((direction, math.cos(elevation) * axis - math.sin(elevation) * horizontal))
    if distance is None:
        distance = _framing_distance(lower, upper, frames, framing, width, height)
    distance /= zoom
    digits = max(3, len(str(count - 1)))
    views = []
    for index, (direction, picture_up) in enumerate(frames):
        pose = look_at(centre + distance * direction, centre, picture_up)
        views.append(View(f"orbit_{index:0{digits}d}", K.copy(), pose, height, width))
    return views


def _framing_distance(
    lower: npt.NDArray[np.float64],
    upper: npt.NDArray[np.float64],
    frames: list[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]],
    K: npt.NDArray[np.float64],
    width: int,
    height: int,
) -> float:
    """The nearest distance from the box's centre at which every view's picture holds all 8 corners, plus 5 %.

    A corner at offset c from the centre, seen from distance d along
    direction v, lies d - c.v in front of the camera and c.r across (r the
    picture's right): it is inside when |c.r| <= (d - c.v) tan(half the
    field of view), so d >= c.v + |c.r| / tan, and the same for the picture's up.
    """
    centre = (lower + upper) / 2.0
    corners = np.array([[x, y, z] for x in (lower[0], upper[0]) for y in (lower[1], upper[1]) for z in (lower[2], upper[2])])
    offsets = corners - centre
    tan_across = width / 2.0 / K[0, 0]
    tan_up = height / 2.0 / K[1, 1]
    needed = 0.0
    for direction, picture_up in frames:
        right = np.cross(-direction, picture_up)
        right /= np.linalg.norm(right)
        upward = picture_up / np.linalg.norm(picture_up)
        along = offsets @ direction
        reach = np.maximum(np.abs(offsets @ right) / tan_across, np.abs(offsets @ upward) / tan_up)
        needed = max(needed, float(np.max(along + reach)))
    # A single point still needs a distance to look from.
    floor = 1e-6 * max(1.0, float(np.abs(centre).max()))
    return max(needed * 1.05, floor)
