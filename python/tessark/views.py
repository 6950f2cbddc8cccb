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
        for key in ("height", "width"):
            side = getattr(self, key)
            if isinstance(side, bool) or not isinstance(side, (int, np.integer)) or not 1 <= side <= MAX_IMAGE_SIDE:
                raise ValueError(f"view {self.name!r}: {key} must be a whole number from 1 to {MAX_IMAGE_SIDE}, got {side!r}")
            object.__setattr__(self, key, int(side))
        object.__setattr__(self, "cam2world", _checked_pose(self.name, self.cam2world))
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


# A rotation's columns may stray this far from unit length and right angles:
# poses written as text with 7 to 9 digits are rotations to about 1e-7.
ROTATION_TOLERANCE = 1e-5


def _checked_pose(name: str, value: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """``cam2world`` as a 4 x 4 float64 rigid transform; ValueError naming the view otherwise.

    A pose that is not finite, or whose rotation is not one (a scale, a
    shear, a mirror), would render a blank or warped image without a word.
    """
    try:
        pose = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"view {name!r}: cam2world must be a 4 x 4 matrix of numbers") from None
    if pose.shape == (3, 4):
        pose = np.vstack([pose, [0.0, 0.0, 0.0, 1.0]])
    if pose.shape != (4, 4):
        raise ValueError(f"view {name!r}: cam2world must be a 4 x 4 matrix, got shape {pose.shape}")
    if not np.all(np.isfinite(pose)):
        raise ValueError(f"view {name!r}: cam2world is not finite")
    if not np.array_equal(pose[3], [0.0, 0.0, 0.0, 1.0]):
        raise ValueError(f"view {name!r}: cam2world's last row must be 0 0 0 1, got {pose[3].tolist()}")
    rotation = pose[:3, :3]
    error = float(np.abs(rotation.T @ rotation - np.eye(3)).max())
    if error > ROTATION_TOLERANCE or np.linalg.det(rotation) < 0:
        raise ValueError(
            f"view {name!r}: cam2world's upper-left 3 x 3 is not a rotation (columns off unit length or right "
            f"angles by {error:.2g}, determinant {np.linalg.det(rotation):.6g}); a pose must not scale or mirror"
        )
    return pose


# The renderer's size arguments are signed 32-bit.
MAX_IMAGE_SIDE = 2**31 - 1
# Peak bytes a pixel costs while a view renders, measured: a plain pinhole's
# image of 4 float32 and little else; every other view (and the nearest
# mode) also holds its rays, cones and the cast's outputs, a lens view its
# distortion's working arrays too.
IMAGE_BYTES_PER_PIXEL = 16
PINHOLE_BYTES_PER_PIXEL = 24
RAY_BYTES_PER_PIXEL = 136


def view_bytes(view: View, nearest: bool = False) -> int:
    """About the most memory ``render_view`` takes for ``view``, in bytes."""
    plain = view.pinhole_K is not None and not nearest
    return view.height * view.width * (PINHOLE_BYTES_PER_PIXEL if plain else RAY_BYTES_PER_PIXEL)


def check_view_fits(view: View, nearest: bool = False) -> None:
    """Raises ValueError naming the view when rendering it would not fit in
    this machine's memory (or the process's address-space limit)."""
    need = view_bytes(view, nearest)
    room = _memory_bytes()
    if need > room:
        raise ValueError(
            f"view {view.name!r} needs about {need / 2**30:.3g} GiB to render its {view.width} x {view.height} "
            f"pixels, more than the {room / 2**30:.3g} GiB of memory here; render fewer pixels"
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


def default_forward(path: str | os.PathLike[str], up: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Where a panorama's centre looks when none is asked for, levelled at right angles to ``up``.

    A PCD file is mostly an RGB-D frame in its camera's axes, whose scene
    lies along +z; other clouds look east, as a map's right (``map_axes``).
    """
    axis = _unit(up, "up")
    if os.path.splitext(os.fspath(path))[1].lower() == ".pcd":
        level = np.array([0.0, 0.0, 1.0]) - axis[2] * axis
        length = float(np.linalg.norm(level))
        if length > 0.4:
            return np.asarray(level / length, dtype=np.float64)
    return map_axes(axis)[0]


def map_axes(up: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """East, north and up, at right angles, for pictures looking down along ``-up``.

    East is +x levelled at right angles to ``up`` (+y when ``up`` lies within
    about 25 degrees of x) and north is ``up x east``, so a top-down picture
    with north at its top has east on its right: for z up, x east and y
    north, as a map; for the y down of an RGB-D frame, x east and z (the
    camera's forward) north.
    """
    axis = _unit(up, "up")
    east = np.array([1.0, 0.0, 0.0]) if abs(axis[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    east = east - np.dot(east, axis) * axis
    east /= np.linalg.norm(east)
    return east, np.cross(axis, east), axis


def box_corners(low: npt.ArrayLike, high: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The 8 corners of the box ``low..high``, ``(8, 3)``: corner i takes high on axis k where bit k of i is set."""
    lo = np.asarray(low, dtype=np.float64)
    hi = np.asarray(high, dtype=np.float64)
    return np.array([[(hi if (i >> k) & 1 else lo)[k] for k in range(3)] for i in range(8)])


def _unit(vector: npt.ArrayLike, what: str) -> npt.NDArray[np.float64]:
    array = np.asarray(vector, dtype=np.float64)
    length = float(np.linalg.norm(array)) if array.shape == (3,) and np.all(np.isfinite(array)) else 0.0
    if not length > 0.0:
        raise ValueError(f"{what} must be three finite numbers, not all zero, got {array.tolist()}")
    return array / length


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
    the first (at azimuth 0) on the south side looking north, so that its
    picture has north at the top and east on the right as a map does (at
    90 degrees exactly that of ``ortho_view``; see ``map_axes`` for what
    north and east are for any up), the others following counterclockwise
    seen from above,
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
    if lower.shape != (3,) or upper.shape != (3,) or not np.all(np.isfinite([lower, upper])):
        raise ValueError("the box corners must be three finite numbers each")
    east, north, axis = map_axes(up)
    if not (math.isfinite(zoom) and zoom > 0.0):
        raise ValueError(f"zoom must be a positive number, got {zoom}")
    if distance is not None and not (math.isfinite(distance) and distance > 0.0):
        raise ValueError(f"distance must be a positive number, got {distance}")
    framing = K if framing_fov_deg is None else intrinsics(width, height, framing_fov_deg)
    centre = (lower + upper) / 2.0
    elevation = math.radians(elevation_deg)
    # Per view: the direction from the centre to the camera, and the
    # picture's up at right angles to it (the world's up tilted towards the
    # camera, so that straight down works too, the far side at the top).
    frames = []
    for index in range(count):
        azimuth = math.radians(start_azimuth_deg) + 2.0 * math.pi * index / count
        # South at azimuth 0, then east: counterclockwise seen from above.
        horizontal = -math.cos(azimuth) * north + math.sin(azimuth) * east
        direction = math.cos(elevation) * horizontal + math.sin(elevation) * axis
        frames.append((direction, math.cos(elevation) * axis - math.sin(elevation) * horizontal))
    if distance is None:
        distance = _framing_distance(lower, upper, frames, framing, width, height)
    distance /= zoom
    # Zoomed in so far that the cameras sit on the centre: say so, not "eye and target must differ".
    if not distance > 1e-12 * max(1.0, float(np.abs(centre).max())):
        raise ValueError(
            f"the cameras would stand {distance:.3g} from the box's centre (zoom {zoom:g}), too near to look from; "
            "zoom less"
        )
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
    corners = box_corners(lower, upper)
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
