"""Camera models: every COLMAP lens model, its panorama, and an orthographic map camera.

Each model maps points in the camera frame to pixels and pixels back to
rays, in NumPy, vectorised over many points. The conventions, once:

==========================  ================================================
camera frame                x right, y down, looking along +z (as COLMAP,
                            OpenCV and ``Node.render``)
pixel coordinates           (column, row) in pixels; the top-left pixel's
                            centre is (0.5, 0.5), its corners (0, 0) and
                            (1, 1)
parameters                  COLMAP's, in COLMAP's order (``MODELS``)
perspective models          no projection for z < 2.2e-16 (machine epsilon),
                            as COLMAP's cheirality test
fisheye models              the undistorted radius is the angle theta from
                            the optical axis; pixels whose theta reaches
                            pi/2 have no ray (see ``unproject``)
``SIMPLE_DIVISION``,        the ray of a pixel at (u, v) from the principal
``DIVISION``                point (in focal lengths) is (u, v, 1 + k (u^2 +
                            v^2)); a negative k sees beyond 90 degrees,
                            points at and behind z = 0 included
``EUCM``                    the enhanced unified model: (x, y) / (alpha d +
                            (1 - alpha) z), d = sqrt(beta (x^2 + y^2) + z^2);
                            no projection for z below machine epsilon
``EQUIRECTANGULAR``         params ``w h``: longitude atan2(x, z) from -pi
                            at column 0 to +pi at column w, latitude
                            atan2(y, hypot(x, z)) from -pi/2 (up, -y) at
                            row 0 to +pi/2 at row h; the image centre looks
                            along +z
``ORTHOGRAPHIC``            params ``fx fy cx cy`` in pixels per unit
                            length: (x, y, z) -> (fx x + cx, fy y + cy);
                            every ray runs along +z from the plane z = 0
==========================  ================================================

The perspective and fisheye models follow COLMAP's definitions term for
term (``RAD_TAN_THIN_PRISM_FISHEYE`` is its radial polynomial in theta,
then tangential and thin-prism terms on the radially distorted point),
including the Newton iteration that inverts their distortion
(central differences, at most 100 steps, stopping once a step's squared
length is below 1e-10), so results agree with ``pycolmap`` to about 1e-9.
Where COLMAP would return a ray that does not project back to its pixel
(a fisheye pixel at theta >= pi/2, a ``FOV`` pixel beyond the lens's
reach, a pixel the distortion polynomial never reaches) the ray here is
NaN instead; for a division pixel beyond 90 degrees, where COLMAP returns
the opposite, forward ray, it is the one that reaches the pixel, looking
sideways or back. Likewise a point behind a division lens of positive k,
which sees only ahead, has no pixel here: COLMAP puts it where the ray
looking the opposite way meets the image. ``FOV`` keeps COLMAP's Taylor
expansions, including the one for omega below 0.01 that COLMAP uses in both
directions: there ``project`` and ``unproject`` are inverse only to order
omega**2, as in COLMAP. The models are those of pycolmap 4.2,
``EQUIRECTANGULAR`` included.
"""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Callable, Mapping
from types import MappingProxyType

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]

MODELS: Mapping[str, tuple[str, ...]] = MappingProxyType(
    {
        "SIMPLE_PINHOLE": ("f", "cx", "cy"),
        "PINHOLE": ("fx", "fy", "cx", "cy"),
        "SIMPLE_RADIAL": ("f", "cx", "cy", "k"),
        "RADIAL": ("f", "cx", "cy", "k1", "k2"),
        "OPENCV": ("fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2"),
        "FULL_OPENCV": ("fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"),
        "OPENCV_FISHEYE": ("fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"),
        "SIMPLE_RADIAL_FISHEYE": ("f", "cx", "cy", "k"),
        "RADIAL_FISHEYE": ("f", "cx", "cy", "k1", "k2"),
        "THIN_PRISM_FISHEYE": ("fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "sx1", "sy1"),
        "RAD_TAN_THIN_PRISM_FISHEYE": (
            "fx", "fy", "cx", "cy", "k0", "k1", "k2", "k3", "k4", "k5", "p0", "p1", "s0", "s1", "s2", "s3"
        ),
        "FOV": ("fx", "fy", "cx", "cy", "omega"),
        "SIMPLE_DIVISION": ("f", "cx", "cy", "k"),
        "DIVISION": ("fx", "fy", "cx", "cy", "k"),
        "SIMPLE_FISHEYE": ("f", "cx", "cy"),
        "FISHEYE": ("fx", "fy", "cx", "cy"),
        "EUCM": ("fx", "fy", "cx", "cy", "alpha", "beta"),
        "EQUIRECTANGULAR": ("w", "h"),
        "ORTHOGRAPHIC": ("fx", "fy", "cx", "cy"),
    }
)

# Models with one focal length for both axes (params f cx cy ...).
ONE_FOCAL_MODELS = (
    "SIMPLE_PINHOLE", "SIMPLE_RADIAL", "RADIAL", "SIMPLE_RADIAL_FISHEYE", "RADIAL_FISHEYE", "SIMPLE_DIVISION",
    "SIMPLE_FISHEYE",
)
# Models whose undistorted radius is the angle from the axis, not its tangent.
FISHEYE_MODELS = (
    "OPENCV_FISHEYE", "SIMPLE_RADIAL_FISHEYE", "RADIAL_FISHEYE", "THIN_PRISM_FISHEYE", "RAD_TAN_THIN_PRISM_FISHEYE",
    "SIMPLE_FISHEYE", "FISHEYE",
)
# Models without a distortion term to invert.
_UNDISTORTED = ("SIMPLE_PINHOLE", "PINHOLE", "SIMPLE_FISHEYE", "FISHEYE")
# Models whose rays have a closed form, found without an iteration.
_CLOSED_FORM = (*_UNDISTORTED, "FOV", "SIMPLE_DIVISION", "DIVISION", "EUCM")

_EPS = float(np.finfo(np.float64).eps)
# COLMAP's IterativeUndistortion.
_ITERATIONS = 100
_MAX_STEP_SQUARED = 1e-10
_RELATIVE_STEP = 1e-6
# A converged inversion leaves a residual far below this (in undistorted
# units); a larger one means the pixel lies outside the distortion's range.
_RESIDUAL = 1e-9
# The FOV model's switch to its Taylor expansions.
_FOV_EPS = 1e-4

# Cameras whose pixel rays are kept; a 2048 x 1024 panorama's take 67 MB.
RAY_CACHE_SIZE = 4
_ray_cache: OrderedDict[tuple[str, tuple[float, ...], int, int], tuple[Array, Array]] = OrderedDict()


def check_params(model: str, params: npt.ArrayLike) -> Array:
    """Returns ``params`` as a float64 vector after checking them against ``model``.

    Raises ValueError naming the model for an unknown model, a wrong number
    of parameters, a parameter that is not finite, or a focal length (or
    panorama size) that is not positive.
    """
    if model not in MODELS:
        raise ValueError(f"unknown camera model {model!r}; the supported models are {', '.join(MODELS)}")
    names = MODELS[model]
    try:
        values = np.array(params, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{model} parameters must be numbers ({' '.join(names)})") from error
    if values.size != len(names):
        raise ValueError(f"{model} takes {len(names)} parameters ({' '.join(names)}), got {values.size}")
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{model} parameters must be finite, got {values.tolist()}")
    positive: tuple[str, ...]
    if model == "EQUIRECTANGULAR":
        positive, what = ("w", "h"), "a positive size"
    else:
        positive, what = ("f", "fx", "fy"), "positive focal lengths"
    bad = [f"{name}={value!r}" for name, value in zip(names, values.tolist()) if name in positive and not value > 0.0]
    if bad:
        raise ValueError(f"{model} needs {what}, got {', '.join(bad)}")
    return values


def intrinsics_of(model: str, params: npt.ArrayLike) -> tuple[float, float, float, float] | None:
    """``(fx, fy, cx, cy)``, the pinhole part of ``model``; None for ``EQUIRECTANGULAR``.

    For ``ORTHOGRAPHIC`` these are its scales (pixels per unit length) and offsets.
    """
    values = check_params(model, params)
    if model == "EQUIRECTANGULAR":
        return None
    if model in ONE_FOCAL_MODELS:
        return float(values[0]), float(values[0]), float(values[1]), float(values[2])
    return float(values[0]), float(values[1]), float(values[2]), float(values[3])


def project(model: str, params: npt.ArrayLike, points: npt.ArrayLike) -> Array:
    """Pixels ``(N, 2)`` (column, row) of camera-frame points ``(N, 3)``.

    A row is NaN where the model projects nothing: z below machine epsilon
    for the perspective, fisheye and ``EUCM`` models (COLMAP's cheirality
    test), and a point closer than machine epsilon to the centre for
    ``EQUIRECTANGULAR``. The division models project points at and behind
    z = 0 where their lens sees them (k < 0), none on the axis behind it.
    ``ORTHOGRAPHIC`` projects every point. Any leading shape ``(..., 3)``
    works and gives ``(..., 2)``.

    As in COLMAP, a distortion polynomial that folds back (a negative
    ``k1``, far outside the picture) puts points from beyond the fold into
    the image too; the rays of ``unproject`` and ``pixel_rays`` are those of
    the branch through the image centre, and do not see them.
    """
    values = check_params(model, params)
    xyz = _array(points, 3, "points")
    x, y, z = xyz[..., 0], xyz[..., 1], xyz[..., 2]
    if model == "EQUIRECTANGULAR":
        width, height = values
        with np.errstate(invalid="ignore"):
            longitude = np.arctan2(x, z)
            latitude = np.arctan2(y, np.hypot(x, z))
            column = width * (longitude / (2.0 * math.pi) + 0.5)
            row = height * (latitude / math.pi + 0.5)
        hidden = np.sqrt(x * x + y * y + z * z) < _EPS
        return _stack2(np.where(hidden, np.nan, column), np.where(hidden, np.nan, row))
    fx, fy, cx, cy = _pinhole(model, values)
    if model == "ORTHOGRAPHIC":
        return _stack2(fx * x + cx, fy * y + cy)
    extra = values[len(values) - _extra_count(model) :]
    if model in ("SIMPLE_DIVISION", "DIVISION"):
        u, v = _division_from_cam(extra[0], x, y, z)
        return _stack2(fx * u + cx, fy * v + cy)
    visible = z >= _EPS
    if model == "EUCM":
        alpha, beta = extra
        with np.errstate(divide="ignore", invalid="ignore"):
            scale = 1.0 / (alpha * np.sqrt(beta * (x * x + y * y) + z * z) + (1.0 - alpha) * z)
        scale = np.where(visible, scale, np.nan)
        return _stack2(fx * x * scale + cx, fy * y * scale + cy)
    with np.errstate(divide="ignore", invalid="ignore"):
        u = np.where(visible, x / np.where(visible, z, 1.0), np.nan)
        v = np.where(visible, y / np.where(visible, z, 1.0), np.nan)
    if model == "FOV":
        u, v = _fov(extra[0], u, v, inverse=False)
    elif model in FISHEYE_MODELS:
        u, v = _fisheye_from_normal(u, v)
        if model not in _UNDISTORTED:
            du, dv = _distortion(model, extra, u, v)
            u, v = u + du, v + dv
    elif model not in _UNDISTORTED:
        du, dv = _distortion(model, extra, u, v)
        u, v = u + du, v + dv
    return _stack2(fx * u + cx, fy * v + cy)


def unproject(model: str, params: npt.ArrayLike, pixels: npt.ArrayLike) -> Array:
    """Unit ray directions ``(N, 3)`` in the camera frame through pixels ``(N, 2)``.

    For the distortion models the distortion is inverted by COLMAP's Newton
    iteration, started from the distorted point as COLMAP starts it. A row
    is NaN where the model has no ray through the pixel: a fisheye pixel
    whose undistorted angle from the axis reaches pi/2 (the models project
    nothing with z <= 0 there; COLMAP would return an unrelated forward ray),
    a ``FOV`` pixel at or beyond omega * radius = pi/2, an ``EUCM`` pixel
    whose ray would not have a positive z (COLMAP projects no point there),
    and a pixel the iteration cannot reach (outside the range of the
    distortion polynomial). ``EQUIRECTANGULAR`` has a ray for every pixel,
    and so do the division models, whose rays look sideways or back where
    1 + k r^2 <= 0 (COLMAP returns the opposite, forward ray there). Any
    leading shape ``(..., 2)`` works and gives ``(..., 3)``.

    ``ORTHOGRAPHIC`` is different: its rays all run along +z, and the rows
    returned are their *origins* on the plane z = 0, ``((col - cx) / fx,
    (row - cy) / fy, 0)``.
    """
    values = check_params(model, params)
    uv = _array(pixels, 2, "pixels")
    return np.stack(_rays(model, values, uv[..., 0], uv[..., 1]), axis=-1)


def pixel_rays(model: str, params: npt.ArrayLike, width: int, height: int) -> tuple[Array, Array]:
    """The ray through each pixel's centre and the width of its cone.

    Returns ``(directions, spread)``: ``directions`` float64 ``(height,
    width, 3)``, the unit camera-frame ray through each pixel's centre (as
    ``unproject`` gives it), and ``spread`` float64 ``(height, width)``, the
    tangent of the largest angle between that ray and the rays through the
    pixel's four corners: a cone radius per unit distance along the ray
    that reaches the pixel's corners. A renderer's cone of ``pixel_dilation
    * spread`` with ``pixel_dilation`` 2 or more holds every point that
    ``project`` puts in the pixel, at the rim of a fisheye as at the centre.
    A corner without a ray is left out; a pixel whose centre, or all of
    whose corners, have no ray gets NaN in both arrays.

    ``ORTHOGRAPHIC`` is different: ``directions`` holds each pixel's ray
    *origin* on the plane z = 0 (every ray runs along +z, as in
    ``unproject``), and ``spread`` is a length, the half-diagonal of a pixel
    ``0.5 * sqrt(1 / fx**2 + 1 / fy**2)``, the same at every depth.

    The rays agree with ``unproject`` to about 1e-9; for the distortion
    models they are found faster than there, by Newton's method with the
    exact Jacobian started from the answers on a coarser grid, since every
    pixel needs two (its centre's and its corners'). The arrays are
    read-only and shared: the last ``RAY_CACHE_SIZE`` cameras (model,
    params and size) are kept, since many views share one camera. Raises
    ValueError for a bad model, parameters or size.
    """
    values = check_params(model, params)
    if width < 1 or height < 1:
        raise ValueError(f"the image size must be positive, got width={width}, height={height}")
    key = (model, tuple(values.tolist()), int(width), int(height))
    cached = _ray_cache.get(key)
    if cached is not None:
        _ray_cache.move_to_end(key)
        return cached
    result = _pixel_rays(model, values, int(width), int(height))
    for array in result:
        array.flags.writeable = False
    _ray_cache[key] = result
    while len(_ray_cache) > RAY_CACHE_SIZE:
        _ray_cache.popitem(last=False)
    return result


def _pixel_rays(model: str, values: Array, width: int, height: int) -> tuple[Array, Array]:
    if model == "ORTHOGRAPHIC":
        fx, fy, cx, cy = values
        origins = np.zeros((height, width, 3))
        origins[..., 0] = ((np.arange(width) + 0.5 - cx) / fx)[None, :]
        origins[..., 1] = ((np.arange(height) + 0.5 - cy) / fy)[:, None]
        return origins, np.full((height, width), 0.5 * math.sqrt(1.0 / fx**2 + 1.0 / fy**2))
    corner_cols, corner_rows = np.arange(width + 1.0), np.arange(height + 1.0)
    centre_cols, centre_rows = corner_cols[:-1] + 0.5, corner_rows[:-1] + 0.5
    if model == "EQUIRECTANGULAR":
        # Longitude follows the column and latitude the row, so a pixel's
        # cone depends on its row alone: one column of cones serves all.
        longitude = 2.0 * math.pi * (centre_cols / values[0] - 0.5)
        latitude = math.pi * (centre_rows / values[1] - 0.5)
        directions = np.empty((height, width, 3))
        np.multiply(np.cos(latitude)[:, None], np.sin(longitude)[None, :], out=directions[..., 0])
        directions[..., 1] = np.sin(latitude)[:, None]
        np.multiply(np.cos(latitude)[:, None], np.cos(longitude)[None, :], out=directions[..., 2])
        centres = np.array(_rays(model, values, *_grid(centre_cols[:1], centre_rows)))
        corners = np.array(_rays(model, values, *_grid(corner_cols[:2], corner_rows)))
        _, spread = _cones(centres, corners)
        return directions, np.ascontiguousarray(np.broadcast_to(spread, (height, width)))
    directions = np.empty((height, width, 3))
    spread = np.empty((height, width))
    guess = _undistorted_guess(model, values, corner_cols, corner_rows)
    # Blocks of rows small enough for the cache: the many temporaries of the
    # distortion polynomials cost more in memory traffic than in arithmetic.
    block = max(1, _BLOCK_PIXELS // (width + 1))
    for top in range(0, height, block):
        bottom = min(height, top + block)
        corners = np.array(_rays(model, values, *_grid(corner_cols, corner_rows[top : bottom + 1]), guess=guess))
        centres = np.array(_rays(model, values, *_grid(centre_cols, centre_rows[top:bottom]), guess=guess))
        directions[top:bottom], spread[top:bottom] = _cones(centres, corners)
    return directions, spread


# Pixels computed at once by _pixel_rays.
_BLOCK_PIXELS = 1 << 13


def _cones(centres: Array, corners: Array) -> tuple[Array, Array]:
    """Directions ``(h, w, 3)`` and spreads ``(h, w)``.

    From the centre rays ``(3, h, w)`` and corner rays ``(3, h + 1, w + 1)``.
    """
    height, width = centres.shape[1:]
    # The widest corner is the one farthest from the centre ray; chords keep
    # the precision that 1 - cos loses for the tiny angles of a pixel.
    chord2 = np.full((height, width), np.nan)
    for rows in (slice(0, -1), slice(1, None)):
        for columns in (slice(0, -1), slice(1, None)):
            corner = corners[:, rows, columns]
            distance = (centres[0] - corner[0]) ** 2
            distance += (centres[1] - corner[1]) ** 2
            distance += (centres[2] - corner[2]) ** 2
            # fmax skips a corner without a ray (NaN) in favour of the others.
            np.fmax(chord2, distance, out=chord2)
    half_angle = np.arcsin(np.minimum(np.sqrt(chord2) / 2.0, 1.0))
    # A corner 90 degrees or more away has no finite cone.
    spread = np.where(half_angle < math.pi / 4.0, np.tan(2.0 * half_angle), np.inf)
    blind = np.isnan(spread) | np.isnan(centres[0])
    spread[blind] = np.nan
    directions = np.moveaxis(centres, 0, -1).copy()
    directions[blind] = np.nan
    return directions, spread


def _grid(columns: Array, rows: Array) -> tuple[Array, Array]:
    return np.broadcast_to(columns[None, :], (rows.size, columns.size)), np.broadcast_to(
        rows[:, None], (rows.size, columns.size)
    )


# Corners between the samples of the starting guess for a camera's rays.
_GUESS_STRIDE = 4


def _undistorted_guess(
    model: str, values: Array, columns: Array, rows: Array
) -> Callable[[Array, Array], tuple[Array, Array]] | None:
    """A start for the Newton iteration near its answer, for a whole image at once.

    The iteration runs from COLMAP's start on every fourth corner only; the
    shift it finds is interpolated for every other pixel, whose iteration
    then stops after one step at the same answer.
    """
    if model in _CLOSED_FORM:
        return None
    fx, fy, cx, cy = _pinhole(model, values)
    extra = values[len(values) - _extra_count(model) :]
    sample_cols = np.unique(np.append(columns[::_GUESS_STRIDE], columns[-1]))
    sample_rows = np.unique(np.append(rows[::_GUESS_STRIDE], rows[-1]))
    u0 = (sample_cols[None, :] - cx) / fx + np.zeros((sample_rows.size, 1))
    v0 = (sample_rows[:, None] - cy) / fy + np.zeros((1, sample_cols.size))
    u, v = _undistort_from(model, extra, u0, v0, u0, v0)
    shift_u, shift_v = u - u0, v - v0

    def guess(u_start: Array, v_start: Array) -> tuple[Array, Array]:
        # The pixels of these normalised coordinates lie on a grid.
        pixel_cols = u_start[0] * fx + cx
        pixel_rows = v_start[:, 0] * fy + cy
        return (
            u_start + _bilinear(shift_u, sample_cols, sample_rows, pixel_cols, pixel_rows),
            v_start + _bilinear(shift_v, sample_cols, sample_rows, pixel_cols, pixel_rows),
        )

    return guess


def _bilinear(samples: Array, sample_cols: Array, sample_rows: Array, columns: Array, rows: Array) -> Array:
    """``samples`` (on the grid ``sample_rows`` x ``sample_cols``) interpolated at ``rows`` x ``columns``."""

    def weights(grid: Array, at: Array) -> tuple[npt.NDArray[np.intp], Array]:
        if grid.size == 1:
            return np.zeros(at.size, dtype=np.intp), np.zeros(at.size)
        index = np.clip(np.searchsorted(grid, at, side="right") - 1, 0, grid.size - 2)
        return index, (at - grid[index]) / (grid[index + 1] - grid[index])

    # Rows first: a block of rows needs only the samples around it.
    ri, rt = weights(sample_rows, rows)
    if sample_rows.size == 1:
        down = samples[ri]
    else:
        down = samples[ri] * (1.0 - rt)[:, None] + samples[ri + 1] * rt[:, None]
    ci, ct = weights(sample_cols, columns)
    if sample_cols.size == 1:
        return down[:, ci]
    result: Array = down[:, ci] * (1.0 - ct) + down[:, ci + 1] * ct
    return result


def _rays(
    model: str,
    values: Array,
    column: Array,
    row: Array,
    guess: Callable[[Array, Array], tuple[Array, Array]] | None = None,
) -> tuple[Array, Array, Array]:
    """The components of ``unproject``; ``guess`` maps COLMAP's start to a better one."""
    if model == "EQUIRECTANGULAR":
        width, height = values
        longitude = 2.0 * math.pi * (column / width - 0.5)
        latitude = math.pi * (row / height - 0.5)
        across = np.cos(latitude)
        return across * np.sin(longitude), np.sin(latitude), across * np.cos(longitude)
    fx, fy, cx, cy = _pinhole(model, values)
    u = (column - cx) / fx
    v = (row - cy) / fy
    if model == "ORTHOGRAPHIC":
        return u, v, np.zeros_like(u)
    extra = values[len(values) - _extra_count(model) :]
    if model in ("SIMPLE_DIVISION", "DIVISION"):
        w = 1.0 + extra[0] * (u * u + v * v)
        norm = np.sqrt(u * u + v * v + w * w)
        return u / norm, v / norm, w / norm
    if model == "EUCM":
        return _eucm_rays(extra[0], extra[1], u, v)
    if model == "FOV":
        u, v = _fov(extra[0], u, v, inverse=True)
    elif model not in _UNDISTORTED:
        if guess is None:
            u, v = _undistort(model, extra, u, v)
        else:
            u, v = _undistort_from(model, extra, u, v, *guess(u, v))
    if model in FISHEYE_MODELS:
        theta = np.hypot(u, v)
        inside = theta < math.pi / 2.0
        with np.errstate(divide="ignore", invalid="ignore"):
            # On the axis the direction of (u, v) is lost; the ray is +z.
            scale = np.where(theta > _EPS, np.sin(theta) / theta, 1.0)
        scale = np.where(inside, scale, np.nan)
        return u * scale, v * scale, np.where(inside, np.cos(theta), np.nan)
    norm = np.sqrt(u * u + v * v + 1.0)
    return u / norm, v / norm, 1.0 / norm


def _pinhole(model: str, values: Array) -> tuple[float, float, float, float]:
    if model in ONE_FOCAL_MODELS:
        return float(values[0]), float(values[0]), float(values[1]), float(values[2])
    return float(values[0]), float(values[1]), float(values[2]), float(values[3])


def _extra_count(model: str) -> int:
    return len(MODELS[model]) - (3 if model in ONE_FOCAL_MODELS else 4)


def _distortion(model: str, extra: Array, u: Array, v: Array) -> tuple[Array, Array]:
    """COLMAP's ``Distortion``: the offset added to undistorted (u, v).

    For the fisheye models (u, v) are the angle-scaled coordinates of
    ``_fisheye_from_normal``.
    """
    if model in ("SIMPLE_RADIAL", "SIMPLE_RADIAL_FISHEYE"):
        radial = extra[0] * (u * u + v * v)
        return u * radial, v * radial
    if model in ("RADIAL", "RADIAL_FISHEYE"):
        r2 = u * u + v * v
        radial = extra[0] * r2 + extra[1] * r2 * r2
        return u * radial, v * radial
    if model == "OPENCV":
        k1, k2, p1, p2 = extra
        u2, uv, v2 = u * u, u * v, v * v
        r2 = u2 + v2
        radial = k1 * r2 + k2 * r2 * r2
        return (u * radial + 2.0 * p1 * uv + p2 * (r2 + 2.0 * u2), v * radial + 2.0 * p2 * uv + p1 * (r2 + 2.0 * v2))
    if model == "FULL_OPENCV":
        k1, k2, p1, p2, k3, k4, k5, k6 = extra
        u2, uv, v2 = u * u, u * v, v * v
        r2 = u2 + v2
        r4 = r2 * r2
        r6 = r4 * r2
        radial = (1.0 + k1 * r2 + k2 * r4 + k3 * r6) / (1.0 + k4 * r2 + k5 * r4 + k6 * r6)
        return (
            u * radial + 2.0 * p1 * uv + p2 * (r2 + 2.0 * u2) - u,
            v * radial + 2.0 * p2 * uv + p1 * (r2 + 2.0 * v2) - v,
        )
    if model == "OPENCV_FISHEYE":
        k1, k2, k3, k4 = extra
        t2 = u * u + v * v
        t4 = t2 * t2
        radial = k1 * t2 + k2 * t4 + k3 * t4 * t2 + k4 * t4 * t4
        return u * radial, v * radial
    if model == "THIN_PRISM_FISHEYE":
        k1, k2, p1, p2, k3, k4, sx1, sy1 = extra
        u2, uv, v2 = u * u, u * v, v * v
        r2 = u2 + v2
        r4 = r2 * r2
        r6 = r4 * r2
        r8 = r4 * r4
        radial = k1 * r2 + k2 * r4 + k3 * r6 + k4 * r8
        return (
            u * radial + 2.0 * p1 * uv + p2 * (r2 + 2.0 * u2) + sx1 * r2,
            v * radial + 2.0 * p2 * uv + p1 * (r2 + 2.0 * v2) + sy1 * r2,
        )
    if model == "RAD_TAN_THIN_PRISM_FISHEYE":
        du, dv, *_ = _rad_tan_jacobian(extra, u, v)
        return du, dv
    raise AssertionError(model)


def _undistort(
    model: str, extra: Array, u0: Array, v0: Array, start: tuple[Array, Array] | None = None
) -> tuple[Array, Array]:
    """COLMAP's ``IterativeUndistortion``, one Newton iteration for all points at once.

    Each point stops on its own, as in COLMAP, once its step is small; the
    residual then decides whether the pixel has a ray at all. ``start``
    replaces COLMAP's start (the distorted point) where it is finite.
    """
    flat_u0, flat_v0 = u0.reshape(-1), v0.reshape(-1)
    x, y = flat_u0.copy(), flat_v0.copy()
    if start is not None:
        su, sv = start[0].reshape(-1), start[1].reshape(-1)
        usable = np.isfinite(su) & np.isfinite(sv)
        x[usable], y[usable] = su[usable], sv[usable]
    active = np.flatnonzero(np.isfinite(x) & np.isfinite(y))
    n = active.size
    for _ in range(_ITERATIONS):
        if n == 0:
            break
        xa, ya = x[active], y[active]
        step0 = np.maximum(_EPS, np.abs(_RELATIVE_STEP * xa))
        step1 = np.maximum(_EPS, np.abs(_RELATIVE_STEP * ya))
        # The point and its four neighbours for the central differences in one call.
        du, dv = _distortion(
            model,
            extra,
            np.concatenate([xa, xa - step0, xa + step0, xa, xa]),
            np.concatenate([ya, ya, ya, ya - step1, ya + step1]),
        )
        du, dv = du.reshape(5, n), dv.reshape(5, n)
        j00 = 1.0 + (du[2] - du[1]) / (2.0 * step0)
        j01 = (du[4] - du[3]) / (2.0 * step1)
        j10 = (dv[2] - dv[1]) / (2.0 * step0)
        j11 = 1.0 + (dv[4] - dv[3]) / (2.0 * step1)
        rx = xa + du[0] - flat_u0[active]
        ry = ya + dv[0] - flat_v0[active]
        with np.errstate(divide="ignore", invalid="ignore"):
            determinant = j00 * j11 - j01 * j10
            sx = (j11 * rx - j01 * ry) / determinant
            sy = (j00 * ry - j10 * rx) / determinant
        x[active] = xa - sx
        y[active] = ya - sy
        going = ~(sx * sx + sy * sy < _MAX_STEP_SQUARED) & np.isfinite(sx) & np.isfinite(sy)
        x[active[~np.isfinite(sx) | ~np.isfinite(sy)]] = np.nan
        active = active[going]
        n = active.size
    with np.errstate(invalid="ignore", over="ignore"):
        du, dv = _distortion(model, extra, x, y)
        residual = np.hypot(x + du - flat_u0, y + dv - flat_v0)
    lost = ~(residual <= _RESIDUAL * np.maximum(1.0, np.hypot(flat_u0, flat_v0)))
    x[lost] = np.nan
    y[lost] = np.nan
    return x.reshape(u0.shape), y.reshape(v0.shape)


def _distortion_jacobian(model: str, extra: Array, u: Array, v: Array) -> tuple[Array, ...]:
    """``_distortion`` and the exact Jacobian of (u, v) -> (u, v) + distortion.

    Every model is a radial factor g(r^2), maybe with OpenCV's tangential
    terms and thin-prism terms: du = u g + tangential + prism.
    Returns (du, dv, j00, j01, j10, j11).
    """
    if model == "RAD_TAN_THIN_PRISM_FISHEYE":
        return _rad_tan_jacobian(extra, u, v)
    u2, uv, v2 = u * u, u * v, v * v
    r2 = u2 + v2
    p1 = p2 = sx1 = sy1 = 0.0
    if model in ("SIMPLE_RADIAL", "SIMPLE_RADIAL_FISHEYE"):
        g, slope = extra[0] * r2, np.full_like(r2, extra[0])
    elif model in ("RADIAL", "RADIAL_FISHEYE"):
        k1, k2 = extra
        g, slope = (k1 + k2 * r2) * r2, k1 + 2.0 * k2 * r2
    elif model == "OPENCV":
        k1, k2, p1, p2 = extra
        g, slope = (k1 + k2 * r2) * r2, k1 + 2.0 * k2 * r2
    elif model == "FULL_OPENCV":
        k1, k2, p1, p2, k3, k4, k5, k6 = extra
        numerator = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))
        denominator = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6))
        numerator_slope = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2)
        denominator_slope = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2)
        g = numerator / denominator - 1.0
        slope = (numerator_slope * denominator - numerator * denominator_slope) / (denominator * denominator)
    elif model in ("OPENCV_FISHEYE", "THIN_PRISM_FISHEYE"):
        if model == "OPENCV_FISHEYE":
            k1, k2, k3, k4 = extra
        else:
            k1, k2, p1, p2, k3, k4, sx1, sy1 = extra
        g = r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * k4)))
        slope = k1 + r2 * (2.0 * k2 + r2 * (3.0 * k3 + 4.0 * k4 * r2))
    else:
        raise AssertionError(model)
    du, dv = u * g, v * g
    slope *= 2.0
    j00 = 1.0 + g + u2 * slope
    j11 = 1.0 + g + v2 * slope
    j01 = uv * slope
    # Terms whose coefficients are zero are left out: every pixel pays for them.
    if p1 or p2:
        du += 2.0 * p1 * uv + p2 * (r2 + 2.0 * u2)
        dv += 2.0 * p2 * uv + p1 * (r2 + 2.0 * v2)
        j00 += 2.0 * p1 * v + 6.0 * p2 * u
        j11 += 2.0 * p2 * u + 6.0 * p1 * v
        j01 += 2.0 * p1 * u + 2.0 * p2 * v
    j10 = j01.copy()
    if sx1 or sy1:
        du += sx1 * r2
        dv += sy1 * r2
        j00 += 2.0 * sx1 * u
        j01 += 2.0 * sx1 * v
        j10 += 2.0 * sy1 * u
        j11 += 2.0 * sy1 * v
    return du, dv, j00, j01, j10, j11


def _rad_tan_jacobian(extra: Array, u: Array, v: Array) -> tuple[Array, ...]:
    """``RAD_TAN_THIN_PRISM_FISHEYE``'s offset and the Jacobian of (u, v) -> (u, v) + offset.

    A radial factor 1 + g(theta^2) (six terms) gives (xr, yr); the
    tangential terms (p0, p1) and thin-prism terms (s0 .. s3) are then taken
    at (xr, yr), not at (u, v). Returns (du, dv, j00, j01, j10, j11).
    """
    k0, k1, k2, k3, k4, k5, p0, p1, s0, s1, s2, s3 = extra
    t2 = u * u + v * v
    g = t2 * (k0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * (k4 + t2 * k5)))))
    slope = 2.0 * (k0 + t2 * (2.0 * k1 + t2 * (3.0 * k2 + t2 * (4.0 * k3 + t2 * (5.0 * k4 + t2 * 6.0 * k5)))))
    xr, yr = u * (1.0 + g), v * (1.0 + g)
    r00, r11, r01 = 1.0 + g + u * u * slope, 1.0 + g + v * v * slope, u * v * slope
    r2 = xr * xr + yr * yr
    tangential = 2.0 * (p0 * xr + p1 * yr)
    prism_x, prism_y = s0 + s1 * r2, s2 + s3 * r2
    xd = xr * (1.0 + tangential) + (p0 + prism_x) * r2
    yd = yr * (1.0 + tangential) + (p1 + prism_y) * r2
    # d(xd, yd) / d(xr, yr), then the chain rule through (xr, yr).
    prism_x_slope, prism_y_slope = prism_x + s1 * r2, prism_y + s3 * r2
    q00 = 1.0 + 6.0 * p0 * xr + 2.0 * p1 * yr + 2.0 * xr * prism_x_slope
    q01 = 2.0 * (p1 * xr + p0 * yr) + 2.0 * yr * prism_x_slope
    q10 = 2.0 * (p1 * xr + p0 * yr) + 2.0 * xr * prism_y_slope
    q11 = 1.0 + 2.0 * p0 * xr + 6.0 * p1 * yr + 2.0 * yr * prism_y_slope
    return (
        xd - u,
        yd - v,
        q00 * r00 + q01 * r01,
        q00 * r01 + q01 * r11,
        q10 * r00 + q11 * r01,
        q10 * r01 + q11 * r11,
    )


def _undistort_from(
    model: str, extra: Array, u0: Array, v0: Array, start_u: Array, start_v: Array
) -> tuple[Array, Array]:
    """``_undistort`` for a start already close to the answer: Newton with the exact Jacobian.

    The same equation as COLMAP's, with its stopping rule, solved to the same
    answer with fewer evaluations (every pixel of an image depends on it):
    from a close start the first step is below COLMAP's tolerance, and the
    point after it is as close as COLMAP's iteration ends. Points without a
    finite start begin at COLMAP's; points that do not converge in COLMAP's
    100 steps have no ray (NaN).
    """
    flat_u0, flat_v0 = u0.reshape(-1), v0.reshape(-1)
    xa, ya = start_u.reshape(-1).copy(), start_v.reshape(-1).copy()
    bad = ~(np.isfinite(xa) & np.isfinite(ya))
    xa[bad], ya[bad] = flat_u0[bad], flat_v0[bad]
    x, y = np.full_like(xa, np.nan), np.full_like(ya, np.nan)
    # The points still iterating, packed: gathering them anew each step
    # would cost more than the step.
    index = np.flatnonzero(np.isfinite(xa) & np.isfinite(ya))
    xa, ya, ua, va = xa[index], ya[index], flat_u0[index], flat_v0[index]
    for _ in range(_ITERATIONS):
        if index.size == 0:
            break
        du, dv, j00, j01, j10, j11 = _distortion_jacobian(model, extra, xa, ya)
        rx = xa + du - ua
        ry = ya + dv - va
        with np.errstate(divide="ignore", invalid="ignore"):
            determinant = j00 * j11 - j01 * j10
            sx = (j11 * rx - j01 * ry) / determinant
            sy = (j00 * ry - j10 * rx) / determinant
        xa -= sx
        ya -= sy
        settled = sx * sx + sy * sy < _MAX_STEP_SQUARED
        x[index[settled]], y[index[settled]] = xa[settled], ya[settled]
        # A step that is not finite ends the point's search: no ray.
        going = ~settled & np.isfinite(sx) & np.isfinite(sy)
        if not going.all():
            index = index[going]
            xa, ya, ua, va = (a[going] for a in (xa, ya, ua, va))
    return x.reshape(u0.shape), y.reshape(v0.shape)


def _fisheye_from_normal(u: Array, v: Array) -> tuple[Array, Array]:
    """COLMAP's ``FisheyeFromNormal``: (u, v) = (x, y) / z scaled to radius theta."""
    r = np.hypot(u, v)
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(r > _EPS, np.arctan(r) / r, 1.0)
    return u * scale, v * scale


def _division_from_cam(k: float, x: Array, y: Array, z: Array) -> tuple[Array, Array]:
    """The distorted (u, v) of camera-frame points for the division model, NaN where none is.

    The point's pixel is lambda (x, y) with k lambda^2 (x^2 + y^2) - lambda z
    + 1 = 0; the root is the one through the principal point, written in
    the form that cancels nothing on each side of z = 0. A point seen only
    by a negative lambda, behind a lens of positive k, has none.
    """
    rho2 = x * x + y * y
    with np.errstate(divide="ignore", invalid="ignore"):
        root = np.sqrt(z * z - 4.0 * k * rho2)
        scale = np.where(z >= 0.0, 2.0 / (z + root), (z - root) / (2.0 * k * rho2))
        seen = (scale > 0.0) & np.isfinite(scale)
        return np.where(seen, scale * x, np.nan), np.where(seen, scale * y, np.nan)


def _eucm_rays(alpha: float, beta: float, u: Array, v: Array) -> tuple[Array, Array, Array]:
    """The EUCM model's unit rays through (u, v); NaN where it projects no point (z not positive)."""
    r2 = u * u + v * v
    with np.errstate(divide="ignore", invalid="ignore"):
        w = (1.0 - beta * alpha * alpha * r2) / (alpha * np.sqrt(1.0 - (2.0 * alpha - 1.0) * beta * r2) + 1.0 - alpha)
        w = np.where(w > 0.0, w, np.nan)
    norm = np.sqrt(r2 + w * w)
    return u / norm, v / norm, w / norm


def _fov(omega: float, u: Array, v: Array, *, inverse: bool) -> tuple[Array, Array]:
    """The FOV model's distortion (or its closed-form inverse), as COLMAP writes it.

    COLMAP uses the same expansion in both directions for small omega.
    """
    r2 = u * u + v * v
    omega2 = omega * omega
    if omega2 < _FOV_EPS:
        factor = omega2 * r2 / 3.0 - omega2 / 12.0 + 1.0
        return u * factor, v * factor
    half = math.tan(omega / 2.0)
    r = np.sqrt(r2)
    with np.errstate(divide="ignore", invalid="ignore"):
        if inverse:
            small = omega * (omega2 * r2 + 3.0) / (6.0 * half)
            large = np.tan(r * omega) / (r * 2.0 * half)
            # Beyond omega * r = pi/2 the lens reaches nothing in front of it.
            large = np.where(np.abs(r * omega) < math.pi / 2.0, large, np.nan)
        else:
            small = -2.0 * half * (4.0 * r2 * half * half - 3.0) / (3.0 * omega)
            large = np.arctan(r * 2.0 * half) / (r * omega)
    factor = np.where(r2 < _FOV_EPS, small, large)
    return u * factor, v * factor


def _array(value: npt.ArrayLike, columns: int, name: str) -> Array:
    array = np.asarray(value, dtype=np.float64)
    if array.ndim < 1 or array.shape[-1] != columns:
        raise ValueError(f"{name} must have shape (N, {columns}), got {array.shape}")
    return array


def _stack2(a: Array, b: Array) -> Array:
    return np.stack([a, b], axis=-1)

