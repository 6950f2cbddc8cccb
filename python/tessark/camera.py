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

    The width comes first, as in "640 x 480" and in camera files;
    ``Node.render`` takes the size the other way round, ``(height, width)``,
    the shape of the image it returns::

        K = intrinsics(640, 480, 60.0)
        image = node.render(K, cam2world, (480, 640))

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


def _matrix(name: str, value: npt.ArrayLike, shape: tuple[int, int]) -> npt.NDArray[np.float64]:
    array = np.array(value, dtype=np.float64)
    if array.shape != shape:
        raise ValueError(f"{name} must be a {shape[0]} x {shape[1]} matrix, got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite")
    return array


def _rigid(name: str, value: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """A 4 x 4 (or 3 x 4) rotation-and-translation as a 4 x 4 float64 copy."""
    array = np.array(value, dtype=np.float64)
    if array.shape == (3, 4):
        array = np.vstack([array, [0.0, 0.0, 0.0, 1.0]])
    pose = _matrix(name, array, (4, 4))
    if not np.array_equal(pose[3], [0.0, 0.0, 0.0, 1.0]):
        raise ValueError(f"{name}'s last row must be 0 0 0 1, got {pose[3].tolist()}")
    rotation = pose[:3, :3]
    # Files round their matrices to a few digits; a scale or shear is far
    # larger than that and would change every depth.
    error = float(np.abs(rotation.T @ rotation - np.eye(3)).max())
    if error > 1e-4 or np.linalg.det(rotation) < 0.0:
        raise ValueError(
            f"{name}'s upper-left 3 x 3 must be a rotation (orthonormal, determinant +1); "
            f"|R^T R - I| reaches {error:.3g} and det R = {np.linalg.det(rotation):.6g}"
        )
    return pose


def intrinsics_from_opencv(K: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Returns the renderer's ``K`` for an OpenCV camera matrix.

    OpenCV puts pixel centres on integer coordinates (the top-left pixel's
    centre is (0, 0)); the renderer samples pixel ``(row, col)`` at ``(col +
    0.5, row + 0.5)``. The focal lengths and skew stay, and ``cx`` and ``cy``
    move by half a pixel. COLMAP and NeRF files already use the renderer's
    convention and need no such step.

    Raises ValueError for anything but a finite 3 x 3 matrix whose last row
    is 0 0 1.
    """
    matrix = _matrix("K", K, (3, 3))
    if not np.array_equal(matrix[2], [0.0, 0.0, 1.0]):
        raise ValueError(f"K's last row must be 0 0 1, got {matrix[2].tolist()}")
    matrix[0, 2] += 0.5
    matrix[1, 2] += 0.5
    return matrix


def pose_from_opengl(cam2world: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Returns the renderer's ``cam2world`` for an OpenGL-style camera-to-world pose.

    OpenGL cameras (NeRF's ``transform_matrix``, Blender, nerfstudio) have x
    right, y up and look along -z; the renderer's have y down and look along
    +z. So the camera's y and z axes, the second and third columns of the
    rotation, change sign; the centre stays.

    Accepts 4 x 4 or 3 x 4. Raises ValueError unless the upper-left 3 x 3 is
    a rotation and the last row is 0 0 0 1.
    """
    pose = _rigid("cam2world", cam2world)
    pose[:3, 1:3] *= -1.0
    return pose


def pose_from_world2cam(world2cam: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Returns the renderer's ``cam2world`` for a world-to-camera pose in OpenCV axes.

    COLMAP and OpenCV (``solvePnP``, ``[R | t]``) store the map from world to
    camera coordinates, with the camera's x right, y down and looking along
    +z, as the renderer's. The pose is its inverse: rotation ``R^T`` and
    centre ``-R^T t``.

    Accepts 4 x 4 or 3 x 4. Raises ValueError unless the upper-left 3 x 3 is
    a rotation and the last row is 0 0 0 1.
    """
    transform = _rigid("world2cam", world2cam)
    rotation = transform[:3, :3].T
    pose = np.eye(4, dtype=np.float64)
    pose[:3, :3] = rotation
    pose[:3, 3] = -rotation @ transform[:3, 3]
    return pose
