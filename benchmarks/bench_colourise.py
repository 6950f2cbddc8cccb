"""Colouring a cloud from photos (tessark.colourise) against a NumPy projection without occlusion.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_colourise.py                       # 1e7 points, 100 photos of 1920 x 1080
    .venv/bin/python benchmarks/bench_colourise.py --points 1e6 --photos 10

The scene: a wall 100 long and 25 high with ten pillars of 1 x 1 standing 4
in front of it, all surfaces sampled evenly to the number of points asked
for. The photos (OPENCV lens, distorted) look at the wall from 15 away in
two rows, each turned a little; each is painted by tracing its pixels' rays
to the true surfaces (a smooth pattern on the wall, the pillars red), not
by the code measured. The cloud starts grey.

Each implementation runs in a fresh interpreter, reading the same cloud:

- ``colourise``: tessark.colourise, photos one after another in this
  process (tree build included in its total, not in its time per photo).
- ``numpy projection``: every point projected through each photo's lens
  (tessark.lens.project, distortion included) and given the mean colour of
  the pixels it lands in, nothing hidden.

"Painted wrong" counts the points given a colour more than 0.1 (of 1) from
their true one in any channel; "left grey" those given none (colourise: seen
by no photo; the projection: in no photo's frame). Peak memory is the
worker's resident set at its highest.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

import harness

sys.path.insert(0, str(harness.REPO_DIR / "python"))

WALL_Y, WALL_LENGTH, WALL_HEIGHT = 15.0, 100.0, 25.0
PILLAR_FRONT, PILLAR_SIDE, PILLARS = 10.0, 1.0, 10
DISTORTION = [-0.12, 0.03, 0.0005, -0.0004]


def pillar_boxes() -> list[tuple[np.ndarray, np.ndarray]]:
    xs = np.linspace(-WALL_LENGTH / 2 + 5, WALL_LENGTH / 2 - 5, PILLARS)
    return [
        (np.array([x - PILLAR_SIDE / 2, PILLAR_FRONT, 0.0]), np.array([x + PILLAR_SIDE / 2, PILLAR_FRONT + PILLAR_SIDE, WALL_HEIGHT]))
        for x in xs
    ]


def scene_points(count: int) -> tuple[np.ndarray, int]:
    """Points evenly spaced over the wall and the pillars' sides; the number on the wall."""
    area = WALL_LENGTH * WALL_HEIGHT + PILLARS * 4 * PILLAR_SIDE * WALL_HEIGHT
    step = (area / count) ** 0.5

    def sheet(a: float, b: float) -> tuple[np.ndarray, np.ndarray]:
        # Cell centres, all inside the surface the photos are painted from.
        u, v = np.meshgrid(np.arange(step / 2, a, step), np.arange(step / 2, b, step))
        return u.ravel(), v.ravel()

    x, z = sheet(WALL_LENGTH, WALL_HEIGHT)
    parts = [np.stack([x - WALL_LENGTH / 2, np.full(x.size, WALL_Y), z], 1)]
    u, z = sheet(PILLAR_SIDE, WALL_HEIGHT)
    for low, high in pillar_boxes():
        parts.append(np.stack([low[0] + u, np.full(u.size, low[1]), z], 1))
        parts.append(np.stack([low[0] + u, np.full(u.size, high[1]), z], 1))
        parts.append(np.stack([np.full(u.size, low[0]), low[1] + u, z], 1))
        parts.append(np.stack([np.full(u.size, high[0]), low[1] + u, z], 1))
    return np.concatenate(parts), len(parts[0])


def wall_pattern(x: np.ndarray, z: np.ndarray) -> np.ndarray:
    rgb = np.empty(x.shape + (3,), np.float32)
    rgb[..., 0] = 0.5 + 0.3 * np.sin(2.0 * x)
    rgb[..., 1] = 0.5 + 0.3 * np.cos(1.5 * z)
    rgb[..., 2] = 0.9
    return rgb


def true_colours(points: np.ndarray, walls: int) -> np.ndarray:
    colours = wall_pattern(points[:, 0], points[:, 2])
    colours[walls:] = (1.0, 0.0, 0.0)
    return colours


def photo_views(count: int, width: int, height: int) -> list:
    from tessark.camera import look_at
    from tessark.views import View

    focal = 0.73 * width
    params = [focal, focal, width / 2, height / 2, *DISTORTION]
    views = []
    rows = 2 if count > 1 else 1
    per_row = -(-count // rows)
    for i in range(count):
        row, column = divmod(i, per_row)
        x = -WALL_LENGTH / 2 + 5 + (WALL_LENGTH - 10) * (column + 0.5) / per_row
        z = 6.0 + 12.0 * row
        turn = 4.0 * ((i % 3) - 1)  # a few metres left or right along the wall
        pose = look_at((x, 0.0, z), (x + turn, WALL_Y, z + 2.0 * ((i % 2) - 0.5)), (0, 0, 1))
        views.append(View(f"photo_{i:03d}.png", None, pose, height, width, model="OPENCV", params=params))
    return views


def paint(view) -> np.ndarray:
    """The photo: each pixel's ray traced to the nearest true surface, 8-bit RGB; black where it meets none."""
    from tessark import lens

    rays, _ = lens.pixel_rays(view.model, view.params, view.width, view.height)
    rotation, centre = view.cam2world[:3, :3], view.cam2world[:3, 3]
    directions = rays.reshape(-1, 3) @ rotation.T
    best = np.full(len(directions), np.inf)
    colour = np.zeros((len(directions), 3), np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (WALL_Y - centre[1]) / directions[:, 1]
        hit = centre + t[:, None] * directions
        on = (t > 0) & (np.abs(hit[:, 0]) <= WALL_LENGTH / 2) & (hit[:, 2] >= 0) & (hit[:, 2] <= WALL_HEIGHT)
        best[on] = t[on]
        colour[on] = wall_pattern(hit[on, 0], hit[on, 2])
        for low, high in pillar_boxes():
            t1, t2 = (low - centre) / directions, (high - centre) / directions
            enter = np.fmax.reduce(np.fmin(t1, t2), axis=1)
            leave = np.fmin.reduce(np.fmax(t1, t2), axis=1)
            on = (enter <= leave) & (enter > 0) & (enter < best)
            best[on] = enter[on]
            colour[on] = (1.0, 0.0, 0.0)
    rgb = np.clip(colour * 255 + 0.5, 0, 255).astype(np.uint8)
    return rgb.reshape(view.height, view.width, 3)


# --- the workers ------------------------------------------------------------------


def worker(job: dict) -> dict:
    points = np.load(job["points"])
    views = photo_views(job["photos"], job["width"], job["height"])
    grey = np.full((len(points), 3), 0.5, np.float32)
    harness.reset_peak_rss()
    start = time.perf_counter()
    if job["case"] == "colourise":
        tessark = harness.import_module_retrying("tessark")
        from _tessark import Node

        tree = Node(32, points)
        built = time.perf_counter()
        result = tessark.colourise(points, views, job["images"], tree=tree, colours=grey, progress=False,
                                   workers=job.get("workers"))
        colours, given = result.colours, result.photos > 0
        per_photo = (time.perf_counter() - built) / len(views)
    else:
        colours, given = naive(points, views, Path(job["images"]), grey)
        per_photo = (time.perf_counter() - start) / len(views)
    total = time.perf_counter() - start
    np.save(job["out"], colours)
    np.save(job["out"].replace(".npy", "-given.npy"), given)
    return {"total": total, "per_photo": per_photo, "peak": harness.peak_rss_bytes()}


def naive(points: np.ndarray, views: list, folder: Path, grey: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    from PIL import Image

    from tessark import lens

    total = np.zeros((len(points), 3), np.float32)
    count = np.zeros(len(points), np.uint16)
    step = 1 << 18
    for view in views:
        image = np.asarray(Image.open(folder / view.name).convert("RGB"), dtype=np.float32) / 255
        rotation, centre = view.cam2world[:3, :3], view.cam2world[:3, 3]
        for first in range(0, len(points), step):
            camera = (points[first : first + step] - centre) @ rotation
            with np.errstate(invalid="ignore"):
                pixels = lens.project(view.model, view.params, camera)
                inside = (pixels[:, 0] >= 0) & (pixels[:, 0] < view.width) & (pixels[:, 1] >= 0) & (pixels[:, 1] < view.height)
            index = np.flatnonzero(inside)
            col, row = pixels[index].astype(np.int64).T
            total[first + index] += image[row, col]
            count[first + index] += 1
    given = count > 0
    colours = grey.copy()
    colours[given] = total[given] / count[given, None]
    return colours, given


# --- the run ------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=float, default=1e7, help="points in the cloud (default 1e7)")
    parser.add_argument("--photos", type=int, default=100, help="photos (default 100)")
    parser.add_argument("--size", default="1920x1080", help="photo size WxH (default 1920x1080)")
    parser.add_argument("--workers", type=int, default=None, help="also colourise on a local cluster of N workers")
    parser.add_argument("--tmpdir", type=Path, default=harness.REPO_DIR / "build" / "bench-tmp")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        harness.worker_reply(worker(json.loads(args.worker)))
        return 0
    import platform

    print(f"python {platform.python_version()}, numpy {np.__version__}, {platform.machine()}, "
          f"{__import__('os').cpu_count()} CPUs")
    width, height = (int(v) for v in args.size.lower().split("x"))
    with harness.scratch_folder(args.tmpdir, "colourise-") as folder:
        start = time.perf_counter()
        points, walls = scene_points(int(args.points))
        np.save(folder / "points.npy", points)
        views = photo_views(args.photos, width, height)
        images = folder / "photos"
        images.mkdir()
        from PIL import Image

        for view in views:
            Image.fromarray(paint(view)).save(images / view.name)
        print(f"{len(points):,} points ({walls:,} on the wall), {len(views)} photos of {width} x {height}, "
              f"made in {time.perf_counter() - start:.1f} s")
        truth = true_colours(points, walls)
        del points
        cases = ["numpy projection", "colourise"] + (["colourise on a cluster"] if args.workers else [])
        rows = []
        reference = None
        for case in cases:
            out = str(folder / f"{case.replace(' ', '_')}.npy")
            job = {"case": "naive" if case == "numpy projection" else "colourise", "points": str(folder / "points.npy"),
                   "photos": args.photos, "width": width, "height": height, "images": str(images), "out": out,
                   "workers": args.workers if case == "colourise on a cluster" else None}
            reply = harness.run_worker(__file__, job, timeout=6 * 3600)
            if "error" in reply:
                rows.append([case, reply["error"]])
                continue
            colours, given = np.load(out), np.load(out.replace(".npy", "-given.npy"))
            wrong = int(((np.abs(colours - truth).max(axis=1) > 0.1) & given).sum())
            hidden_wall = int(((np.abs(colours[:walls] - truth[:walls]).max(axis=1) > 0.1) & given[:walls]).sum())
            if case == "numpy projection":
                reference = reply["per_photo"]
            rows.append([
                case, f"{reply['per_photo']:.2f}", harness.fmt(None if reference is None else reply["per_photo"] / reference, ".2f"),
                f"{reply['total']:.1f}", f"{reply['peak'] / 2**30:.2f}", f"{wrong:,}", f"{hidden_wall:,}",
                f"{int((~given).sum()):,}",
            ])
        harness.print_table(
            ["case", "s per photo", "x projection", "total s", "peak GiB", "painted wrong", "of them on the wall",
             "left grey"],
            rows,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
