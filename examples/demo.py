"""Builds an octree from a coloured cloud and renders it to colour and depth PNGs.

With no arguments the cloud is a generated scene: a floor and two walls
around a few coloured shapes. ``--input`` reads a scan instead, in any
format ``tessark.read_points`` reads (PLY, PCD, LAS/LAZ, NumPy, XYZ text).
``--orbit N`` also writes an animated GIF of N frames circling the cloud.

    python examples/demo.py
    python examples/demo.py --input scan.ply --orbit 36
    # an organised RGB-D frame, seen from the sensor that took it:
    python examples/demo.py --input office1.pcd --view sensor --K 525 525 320 240
"""

from __future__ import annotations

import argparse
import math
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import tessark
from tessark.extras import require
from tessark.views import default_up, robust_box

Points = npt.NDArray[np.float64]
Colours = npt.NDArray[np.float32]


def _plane(rng: np.random.Generator, n: int, origin: Points, u: Points, v: Points) -> Points:
    s = rng.uniform(0.0, 1.0, (n, 2))
    return origin + s[:, :1] * u + s[:, 1:] * v


def _sphere(rng: np.random.Generator, n: int, centre: Points, radius: float) -> Points:
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return centre + radius * d


def _box(rng: np.random.Generator, n: int, low: Points, high: Points) -> Points:
    # Uniform over the surface: pick a face by area, then a point on it.
    size = high - low
    areas = np.array([size[1] * size[2], size[0] * size[2], size[0] * size[1]])
    axis = rng.choice(3, size=n, p=areas / areas.sum())
    points = low + rng.uniform(0.0, 1.0, (n, 3)) * size
    side = rng.integers(0, 2, n).astype(bool)
    rows = np.arange(n)
    points[rows, axis] = np.where(side, high[axis], low[axis])
    return points


def _cylinder(rng: np.random.Generator, n: int, base: Points, radius: float, height: float) -> Points:
    angle = rng.uniform(0.0, 2.0 * math.pi, n)
    z = rng.uniform(0.0, height, n)
    return base + np.stack([radius * np.cos(angle), radius * np.sin(angle), z], axis=1)


def make_scene(n: int, seed: int = 7) -> tuple[Points, Colours]:
    """A corner of a room, z up: a checkered floor, two shaded walls and three shapes."""
    rng = np.random.default_rng(seed)
    shares = {"floor": 0.34, "back": 0.17, "left": 0.17, "sphere": 0.12, "box": 0.12, "cylinder": 0.08}
    counts = {name: int(n * share) for name, share in shares.items()}
    counts["floor"] += n - sum(counts.values())
    x, y, z = np.eye(3)
    parts: list[tuple[Points, Colours]] = []

    floor = _plane(rng, counts["floor"], np.array([-2.0, -2.0, 0.0]), 4 * x, 4 * y)
    checker = (np.floor(floor[:, 0] * 2) + np.floor(floor[:, 1] * 2)) % 2
    floor_rgb = np.where(checker[:, None] > 0, [0.85, 0.82, 0.75], [0.35, 0.33, 0.3])
    parts.append((floor, floor_rgb.astype(np.float32)))

    for name, origin, u in (("back", np.array([-2.0, 2.0, 0.0]), 4 * x), ("left", np.array([-2.0, -2.0, 0.0]), 4 * y)):
        wall = _plane(rng, counts[name], origin, u, 2.5 * z)
        shade = 0.55 + 0.35 * wall[:, 2:] / 2.5
        tint = np.array([0.75, 0.85, 1.0]) if name == "back" else np.array([1.0, 0.9, 0.75])
        parts.append((wall, (shade * tint).astype(np.float32)))

    sphere = _sphere(rng, counts["sphere"], np.array([0.6, 0.4, 0.6]), 0.6)
    light = 0.5 + 0.5 * np.clip((sphere[:, 2] - 0.6) / 0.6, 0.0, 1.0)
    parts.append((sphere, (light[:, None] * [0.9, 0.15, 0.1]).astype(np.float32)))

    box = _box(rng, counts["box"], np.array([-1.4, 0.4, 0.0]), np.array([-0.5, 1.3, 0.9]))
    parts.append((box, np.tile(np.array([0.15, 0.7, 0.25], dtype=np.float32), (len(box), 1))))

    cylinder = _cylinder(rng, counts["cylinder"], np.array([0.9, -0.9, 0.0]), 0.3, 1.4)
    parts.append((cylinder, np.tile(np.array([0.15, 0.3, 0.9], dtype=np.float32), (len(cylinder), 1))))

    points = np.concatenate([p for p, _ in parts])
    colours = np.concatenate([c for _, c in parts]).astype(np.float32)
    return points, colours


def _around(up: Points) -> tuple[Points, Points]:
    """Two unit directions at right angles to ``up`` and to each other, to circle it."""
    seed = np.eye(3)[int(np.argmin(np.abs(up)))]
    across = np.cross(up, seed)
    across /= np.linalg.norm(across)
    return across, np.cross(up, across)


def azimuth_of_origin(points: Points, up: Points) -> float | None:
    """The azimuth, around the cloud's centre, at which the origin lies.

    Scanners store points in their own frame, so the origin is where the
    sensor stood: the side of the cloud that was seen. None when the origin
    lies on the up axis through the centre.
    """
    up = up / np.linalg.norm(up)
    centre = (points.min(axis=0) + points.max(axis=0)) / 2
    across, other = _around(up)
    towards = -centre
    x, y = float(towards @ across), float(towards @ other)
    if math.hypot(x, y) <= 1e-12 * max(float(np.linalg.norm(centre)), 1.0):
        return None
    return math.degrees(math.atan2(y, x))


def view_from_outside(
    points: Points, up: Points, azimuth_deg: float, elevation_deg: float, fov_deg: float, aspect: float
) -> npt.NDArray[np.float64]:
    """A pose on a circle around the cloud's dense bulk, as near as lets the picture hold all of it.

    The framing of ``tessark render --orbit``: a few stray points far away do
    not shrink the subject to a dot.
    """
    low, high = robust_box(points)
    width = 1000
    height = max(1, round(width / aspect))
    view = tessark.orbit_views(
        low, high, 1, width, height, fov_deg=fov_deg, elevation_deg=elevation_deg, up=up, start_azimuth_deg=azimuth_deg
    )[0]
    return view.cam2world


def parse_size(text: str) -> tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None
    if width <= 0 or height <= 0:
        raise argparse.ArgumentTypeError(f"image size must be positive, got {text!r}")
    return width, height


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", type=Path, help="a point file read_points reads: PLY, PCD, LAS/LAZ, NumPy or XYZ text (default: a generated scene)")
    parser.add_argument("--points", type=int, default=400_000, help="points in the generated scene")
    parser.add_argument("--out", type=Path, default=Path("demo-output"), help="folder for the pictures")
    parser.add_argument("--size", type=parse_size, default=(640, 480), help="image size WIDTHxHEIGHT")
    parser.add_argument("--fov", type=float, default=60.0, help="horizontal field of view, degrees")
    parser.add_argument("--K", type=float, nargs=4, metavar=("FX", "FY", "CX", "CY"), help="intrinsics instead of --fov")
    parser.add_argument(
        "--view",
        choices=("outside", "sensor"),
        default="outside",
        help="outside: look at the whole cloud from above one side; sensor: from the origin along +z, "
        "the frame of an RGB-D scan",
    )
    parser.add_argument(
        "--up", type=float, nargs=3,
        help="world up direction (default: as tessark render --orbit takes it, z for LAS/LAZ and the "
        "generated scene, -y for PCD (RGB-D frames), y for PLY)",
    )
    parser.add_argument(
        "--azimuth",
        type=float,
        help="outside view: degrees around the up axis (default: from the side of the origin, where a scanner stood)",
    )
    parser.add_argument("--elevation", type=float, default=30.0, help="outside view: degrees above the horizon")
    parser.add_argument("--limit", type=int, default=32, help="max_points_per_node of the octree")
    parser.add_argument("--dilation", type=int, default=2, help="pixel_dilation of the render")
    parser.add_argument("--orbit", type=int, default=0, metavar="N", help="also write an N-frame GIF circling the cloud")
    args = parser.parse_args(argv)

    if args.input is not None:
        start = time.perf_counter()
        points, colours = tessark.read_points(args.input)
        print(f"read {len(points):,} points from {args.input} in {time.perf_counter() - start:.3f} s")
        file_up = np.array(default_up(args.input))
    else:
        points, colours = make_scene(args.points)
        print(f"generated a scene of {len(points):,} points")
        file_up = np.array([0.0, 0.0, 1.0])
    if len(points) == 0:
        parser.error("the cloud has no points to render")
    up = np.array(args.up, dtype=np.float64) if args.up is not None else file_up
    if args.azimuth is not None:
        azimuth0 = args.azimuth
    elif args.input is None:
        # From the open side, looking into the corner the walls make.
        azimuth0 = -135.0
    else:
        towards_origin = azimuth_of_origin(points, up)
        azimuth0 = -60.0 if towards_origin is None else towards_origin

    start = time.perf_counter()
    if colours is None:
        tree = tessark.Node(args.limit, points)
    else:
        tree = tessark.Node(args.limit, points, colours)
    built = time.perf_counter() - start
    nodes, levels, count = tree.len()
    print(f"built the octree in {built:.3f} s: len() = ({nodes:,} nodes, {levels} levels, {count:,} points)")

    width, height = args.size
    if args.K is not None:
        fx, fy, cx, cy = args.K
        K = np.array([[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]])
    else:
        K = tessark.intrinsics(width, height, args.fov)
    fov = math.degrees(2 * math.atan(width / 2 / K[0, 0]))

    if args.view == "sensor":
        pose = np.eye(4)
    else:
        pose = view_from_outside(points, up, azimuth0, args.elevation, fov, width / height)

    start = time.perf_counter()
    image = tree.render(K, pose, (height, width), args.dilation)
    rendered = time.perf_counter() - start
    seen = float(np.mean(image[..., 3] > 0))
    print(f"rendered {width}x{height} in {rendered:.3f} s ({width * height / rendered / 1e6:.2f} Mrays/s), {seen:.0%} of pixels see a point")

    args.out.mkdir(parents=True, exist_ok=True)
    background = (0, 0, 0) if colours is None else (24, 24, 28)
    colour_png, depth_png = args.out / "colour.png", args.out / "depth.png"
    colour_picture = tessark.colour_image(image, background=background)
    if colours is None:
        # An uncoloured cloud renders black: show it in grey, shaded by depth.
        colour_picture = tessark.depth_image(image, cmap="gray_r", background=background)
    tessark.save_png(colour_picture, colour_png)
    tessark.save_png(tessark.depth_image(image, background=background), depth_png)
    print(f"wrote {colour_png} and {depth_png}")

    if args.orbit > 0:
        pil = require("PIL.Image", "the orbit GIF")
        frames = []
        start = time.perf_counter()
        for i in range(args.orbit):
            azimuth = azimuth0 + 360.0 * i / args.orbit
            frame_pose = view_from_outside(points, up, azimuth, args.elevation, fov, width / height)
            frame = tree.render(K, frame_pose, (height, width), args.dilation)
            picture = tessark.colour_image(frame, background=background)
            if colours is None:
                picture = tessark.depth_image(frame, cmap="gray_r", background=background)
            frames.append(pil.fromarray(picture))
        gif = args.out / "orbit.gif"
        frames[0].save(gif, save_all=True, append_images=frames[1:], duration=80, loop=0)
        print(f"wrote {gif}: {args.orbit} frames in {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
