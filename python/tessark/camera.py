"""Pinhole cameras in the convention ``Node.render`` uses.

A camera looks along its own +z axis; image columns grow along its +x and
rows along its +y, and pixel ``(row, col)`` is sampled through its centre
``(col + 0.5, row + 0.5)``. ``cam2world`` maps camera coordinates to world
coordinates: its upper-left 3 x 3 block turns directions, its last column is
the camera centre.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

Vector = Sequence[float] | npt.NDArray[np.floating]


def intrinsics(width: int, height: int, fov_deg: float) -> npt.NDArray[np.float64]:
    """Returns ``K`` for a ``width`` x ``height`` image with square pixels.

    ``fov_deg`` is the horizontal field of view, from the left edge of the
    first column to the right edge of the last. The principal point is the
    image centre, ``(width / 2, height / 2)``, which is where the optical
    axis meets the image under the pixel-centre convention.

    Raises ValueError for a size that is not positive or a field of view
    outside (0, 180) degrees.
    """
    if width <= 0 or height <= 0:
        raise ValueError(f"image size must be positive, got width={width}, height={height}")
    if not 0.0 < fov_deg < 180.0:
        raise ValueError(f"fov_deg must lie strictly between 0 and 180, got {fov_deg}")
    focal = (width / 2.0) / math.tan(math.radians(fov_deg) / 2.0)
    return np.array(
        [[focal, 0.0, width / 2.0], [0.0, focal, height / 2.0], [0.0, 0.0, 1.0]],
        dtype=np.float64,
    )


def _vector(name: str, value: Vector) -> npt.NDArray[np.float64]:
    array = np.asarray(value, dtype=np.float64)
    if array.shape != (3,):
        raise ValueError(f"{name} must hold 3 numbers, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite, got {array.tolist()}")
    return array


def look_at(eye: Vector, target: Vector, up: Vector) -> npt.NDArray[np.float64]:
    """Returns the ``cam2world`` pose of a camera at ``eye`` looking at ``target``.

    ``up`` is the world direction that should point up in the image, so it
    points against the camera's +y (image rows grow downwards). It need not
    be at right angles to the view; it only must not be parallel to it.

    Raises ValueError when ``eye`` equals ``target``, when ``up`` is zero or
    parallel to the view, or when any input is not three finite numbers.
    """
    eye_ = _vector("eye", eye)
    forward = _vector("target", target) - eye_
    up_ = _vector("up", up)
    length = float(np.linalg.norm(forward))
    if not length > 0.0:
        raise ValueError("eye and target must differ")
    forward /= length
    right = np.cross(forward, up_)
    norm = float(np.linalg.norm(right))
    # A near-parallel up gives a right axis dominated by rounding.
    if not norm > 1e-9 * max(float(np.linalg.norm(up_)), 1e-300):
        raise ValueError("up must not be zero or parallel to the viewing direction")
    right /= norm
    down = np.cross(forward, right)
    pose = np.eye(4, dtype=np.float64)
    pose[:3, 0] = right
    pose[:3, 1] = down
    pose[:3, 2] = forward
    pose[:3, 3] = eye_
    return pose
