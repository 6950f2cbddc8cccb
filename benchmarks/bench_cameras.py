"""Cameras beyond the pinhole: lens distortion, a panorama, and the seamless mode.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_cameras.py               # the 1e6-point room
    .venv/bin/python benchmarks/bench_cameras.py --sizes 1e5    # a smaller room, quicker

On the room of `benchmarks/bench_render.py`, from its camera inside the room (tree built
and rendered once beforehand, untimed), medians of runs taken in turns:
- an OPENCV 640 x 480 view (COLMAP's k1 k2 p1 p2) against the pinhole view of the same
  size and focal length; the camera's rays are computed once per camera and kept, as for
  a dataset whose views share one camera (goal: within 1.15x of the pinhole);
- a 2048 x 1024 panorama from the same point;
- `nearest=True` (the nearest point in each pixel's cone, whichever box holds it) against
  the default mode, for the pinhole view at the default cone and at a wide one.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

import clouds
import harness

HEIGHT, WIDTH = 480, 640
F = 525.0
GOAL_DISTORTED = 1.15
OPENCV = [F, F, WIDTH / 2, HEIGHT / 2, -0.25, 0.08, 0.0007, -0.0004]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[1e6], help="room sizes in points")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    import tessark
    from tessark.render import panorama_view, render_view

    rows = []
    for n in (int(s) for s in args.sizes):
        points, colours = clouds.room_cloud(n)
        tree = tessark.Node(64, points, colours)
        pose = clouds.room_camera()
        K = clouds.square_pinhole(F, WIDTH / 2, HEIGHT / 2)
        pinhole = tessark.View("pinhole", K, pose, HEIGHT, WIDTH)
        distorted = tessark.View("opencv", None, pose, HEIGHT, WIDTH, model="OPENCV", params=np.array(OPENCV))
        panorama = panorama_view(pose[:3, 3], 2048, forward=pose[:3, 2], up=-pose[:3, 1])

        start = time.perf_counter()
        render_view(tree, distorted)  # computes and keeps the camera's rays
        first = time.perf_counter() - start
        render_view(tree, panorama)
        render_view(tree, pinhole)  # makes the tree's compact copy

        times = harness.time_interleaved(
            {
                "pinhole": lambda: render_view(tree, pinhole),
                "opencv": lambda: render_view(tree, distorted),
                "panorama": lambda: render_view(tree, panorama),
                "nearest": lambda: render_view(tree, pinhole, nearest=True),
                "wide": lambda: render_view(tree, pinhole, 12),
                "wide nearest": lambda: render_view(tree, pinhole, 12, nearest=True),
            },
            args.repeats,
        )
        ms = {name: 1000 * harness.median(t) for name, t in times.items()}
        ratio = ms["opencv"] / ms["pinhole"]
        label = f"room {n:.0e}"
        rows.append([label, "pinhole 640x480", f"{ms['pinhole']:.1f}", "", ""])
        rows.append([label, "OPENCV 640x480", f"{ms['opencv']:.1f}", f"{ratio:.2f} x pinhole",
                     f"<= {GOAL_DISTORTED}: {harness.yes_no(ratio <= GOAL_DISTORTED)}"])
        rows.append([label, "OPENCV first view (rays computed)", f"{1000 * first:.1f}", "", ""])
        rows.append([label, "panorama 2048x1024", f"{ms['panorama']:.1f}",
                     f"{ms['panorama'] / (2048 * 1024) * 1e6:.0f} ns/ray", ""])
        rows.append([label, "nearest, dilation 4", f"{ms['nearest']:.1f}", f"{ms['nearest'] / ms['pinhole']:.2f} x default", ""])
        rows.append([label, "default, dilation 12", f"{ms['wide']:.1f}", "", ""])
        rows.append([label, "nearest, dilation 12", f"{ms['wide nearest']:.1f}",
                     f"{ms['wide nearest'] / ms['wide']:.2f} x default", ""])
        del tree
    print(f"medians of {args.repeats} runs taken in turns, milliseconds")
    harness.print_table(["cloud", "case", "ms", "ratio", "goal"], rows)


if __name__ == "__main__":
    sys.exit(main())
