"""The clouds the benchmarks measure: generated ones with fixed seeds (a uniform random
cube and a closed room with objects inside, with a camera standing in it) and the real
scans kept next to the repository.

The scans are in ``<repo>/../shared/data``, or in the folder named by the environment
variable ``TESSARK_DATA``; ``data_dir`` is the one place that reads it. They are read with
``tessark.read_points``, so PLY and PCD need the ``viz`` extra, which ``scripts/bench.sh``
installs with ``all``.

Timing, memory probes, the command line and the workers are in ``harness``.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

REPO_DIR = Path(__file__).resolve().parents[1]

# ---------------------------------------------------------------------------------------
# Real scans
# ---------------------------------------------------------------------------------------

SCANS = ("office1.pcd", "milk_cartoon_all_small_clorox.pcd", "milk_color.pcd", "bunny.ply")


def data_dir() -> tuple[Path | None, str]:
    """The folder of real scans and, when it is missing, why."""
    env = os.environ.get("TESSARK_DATA")
    candidate = Path(env) if env else REPO_DIR.parent / "shared" / "data"
    if not candidate.is_dir():
        how = "TESSARK_DATA" if env else "default location"
        return None, f"real scans skipped: {candidate} ({how}) is not a folder"
    missing = [name for name in SCANS if not (candidate / name).is_file()]
    if missing:
        return None, f"real scans skipped: {candidate} lacks {', '.join(missing)}"
    return candidate, ""


def read_scan(name: str, folder: Path) -> tuple[np.ndarray, np.ndarray | None]:
    """Positions and colours (or None) of a real scan, without its NaN holes."""
    import tessark

    return tessark.read_points(folder / name)


# ---------------------------------------------------------------------------------------
# Generated clouds
# ---------------------------------------------------------------------------------------


def random_cloud(n: int, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """n points uniform in the cube [-1, 1]^3 with uniform random colours."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(-1.0, 1.0, size=(n, 3))
    colours = rng.random((n, 3), dtype=np.float32)
    return points, colours


ROOM_SIZE = np.array([10.0, 8.0, 3.0])


@dataclass(frozen=True)
class _Rect:
    origin: tuple[float, float, float]
    u: tuple[float, float, float]  # edge vectors spanning the rectangle
    v: tuple[float, float, float]
    rgb: tuple[float, float, float]

    @property
    def area(self) -> float:
        return float(np.linalg.norm(np.cross(self.u, self.v)))


@dataclass(frozen=True)
class _Sphere:
    centre: tuple[float, float, float]
    radius: float
    rgb: tuple[float, float, float]

    @property
    def area(self) -> float:
        return 4.0 * np.pi * self.radius**2


def _box_faces(lo, hi, rgb) -> list[_Rect]:
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    dx, dy, dz = x1 - x0, y1 - y0, z1 - z0
    return [
        _Rect((x0, y0, z0), (dx, 0, 0), (0, dy, 0), rgb), _Rect((x0, y0, z1), (dx, 0, 0), (0, dy, 0), rgb),
        _Rect((x0, y0, z0), (dx, 0, 0), (0, 0, dz), rgb), _Rect((x0, y1, z0), (dx, 0, 0), (0, 0, dz), rgb),
        _Rect((x0, y0, z0), (0, dy, 0), (0, 0, dz), rgb), _Rect((x1, y0, z0), (0, dy, 0), (0, 0, dz), rgb),
    ]


def _room_surfaces() -> list:
    lx, ly, lz = ROOM_SIZE
    surfaces: list = [
        _Rect((0, 0, 0), (lx, 0, 0), (0, ly, 0), (0.55, 0.45, 0.35)),   # floor
        _Rect((0, 0, lz), (lx, 0, 0), (0, ly, 0), (0.95, 0.95, 0.90)),  # ceiling
        _Rect((0, 0, 0), (0, ly, 0), (0, 0, lz), (0.80, 0.30, 0.30)),   # wall x = 0
        _Rect((lx, 0, 0), (0, ly, 0), (0, 0, lz), (0.30, 0.45, 0.80)),  # wall x = 10, faced by the camera
        _Rect((0, 0, 0), (lx, 0, 0), (0, 0, lz), (0.35, 0.75, 0.35)),   # wall y = 0
        _Rect((0, ly, 0), (lx, 0, 0), (0, 0, lz), (0.85, 0.80, 0.30)),  # wall y = 8
        _Sphere((5.0, 3.2, 1.0), 0.8, (0.90, 0.50, 0.10)),
        _Sphere((7.2, 5.6, 0.6), 0.6, (0.60, 0.20, 0.70)),
        _Sphere((3.5, 5.5, 2.2), 0.35, (0.10, 0.70, 0.70)),
    ]
    surfaces += _box_faces((4.0, 4.6, 0.0), (5.6, 6.2, 0.9), (0.45, 0.30, 0.20))  # table
    surfaces += _box_faces((8.0, 1.0, 0.0), (9.0, 2.6, 2.0), (0.70, 0.70, 0.75))  # cabinet
    return surfaces


def room_cloud(n: int, seed: int = 11) -> tuple[np.ndarray, np.ndarray]:
    """n points on the walls, floor, ceiling and objects of a closed 10 x 8 x 3 m room.

    Points are spread evenly by area; colours are each surface's own colour, darkened on
    a 0.5 m checkerboard so images have texture that a wrong pixel would show.
    """
    rng = np.random.default_rng(seed)
    surfaces = _room_surfaces()
    areas = np.array([s.area for s in surfaces])
    counts = np.floor(areas / areas.sum() * n).astype(np.int64)
    counts[np.argmax(areas)] += n - counts.sum()
    points = np.empty((n, 3))
    colours = np.empty((n, 3), dtype=np.float32)
    start = 0
    for surface, count in zip(surfaces, counts):
        rows = slice(start, start + count)
        if isinstance(surface, _Rect):
            s, t = rng.random(count), rng.random(count)
            points[rows] = np.asarray(surface.origin) + np.outer(s, surface.u) + np.outer(t, surface.v)
        else:
            direction = rng.normal(size=(count, 3))
            direction /= np.linalg.norm(direction, axis=1, keepdims=True)
            points[rows] = np.asarray(surface.centre) + surface.radius * direction
        checker = np.floor(points[rows] / 0.5).astype(np.int64).sum(axis=1) & 1
        shade = np.where(checker == 1, 0.7, 1.0).astype(np.float32)
        colours[rows] = np.asarray(surface.rgb, dtype=np.float32) * shade[:, None]
        start += count
    np.clip(points, 0.0, ROOM_SIZE, out=points)  # sphere points stay in the room either way
    return points, colours


def room_camera() -> np.ndarray:
    """cam2world of a camera standing in the room at eye height, looking along +x.

    Camera axes: +x right = world -y, +y down = world -z, +z forward = world +x.
    The same camera as in earlier figures, so that they stay comparable.
    """
    pose = np.eye(4)
    pose[:3, :3] = np.array([[0.0, 0.0, 1.0], [-1.0, 0.0, 0.0], [0.0, -1.0, 0.0]])
    pose[:3, 3] = (1.3, 3.9, 1.6)
    return pose


def square_pinhole(f: float, cx: float, cy: float) -> np.ndarray:
    """K of a camera with square pixels: focal length f and principal point (cx, cy), in pixels."""
    return np.array([[f, 0.0, cx], [0.0, f, cy], [0.0, 0.0, 1.0]])


def look_at(eye, target, up=(0.0, 0.0, 1.0)) -> np.ndarray:
    """cam2world of a camera at `eye` whose +z looks at `target`, +y pointing away from `up`."""
    import tessark

    return tessark.look_at(eye, target, up)
