"""How long a camera's pixel rays take to compute (tessark.lens.pixel_rays), uncached.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_lens.py
    .venv/bin/python benchmarks/bench_lens.py --repeats 3

The rays are computed once per camera and kept (pixel_rays caches the last
few), so this is the cost of the first view of each camera. The reference is
a PINHOLE camera of the same 640 x 480 size, timed in the same run, taking
turns with the others so that a busy spell on a shared machine hits all
alike. Times are wall-clock; the CPU time of the process is shown beside
them, which the other work on a shared machine disturbs less.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import harness

sys.path.insert(0, str(harness.REPO_DIR / "python"))

from tessark import lens  # noqa: E402

# case -> (model, params, width, height)
CASES = {
    "PINHOLE 640 x 480 (reference)": ("PINHOLE", [500.0, 500.0, 320.0, 240.0], 640, 480),
    "OPENCV 640 x 480": ("OPENCV", [500.0, 505.0, 320.5, 240.2, -0.08, 0.01, 0.001, -0.002], 640, 480),
    "OPENCV_FISHEYE 640 x 480": ("OPENCV_FISHEYE", [200.0, 205.0, 320.5, 240.2, 0.05, -0.01, 0.002, -0.0005], 640, 480),
    "EQUIRECTANGULAR 2048 x 1024": ("EQUIRECTANGULAR", [2048.0, 1024.0], 2048, 1024),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="runs of each case (default 7)")
    args = parser.parse_args()
    cpu: dict[str, list[float]] = {name: [] for name in CASES}

    def uncached(name: str):
        model, params, width, height = CASES[name]

        def run() -> None:
            lens._ray_cache.clear()
            start = time.process_time()
            lens.pixel_rays(model, params, width, height)
            cpu[name].append(time.process_time() - start)

        return run

    wall = harness.time_interleaved({name: uncached(name) for name in CASES}, args.repeats)
    reference = harness.median(wall["PINHOLE 640 x 480 (reference)"])
    print(f"{'case':32s} {'median ms':>10s} {'cpu ms':>8s} {'Mpixel/s':>9s} {'x pinhole':>10s} {'cached us':>10s}")
    for name, (model, params, width, height) in CASES.items():
        seconds = harness.median(wall[name])
        lens.pixel_rays(model, params, width, height)
        start = time.perf_counter()
        lens.pixel_rays(model, params, width, height)
        cached = time.perf_counter() - start
        print(
            f"{name:32s} {seconds * 1e3:10.1f} {harness.median(cpu[name]) * 1e3:8.1f} "
            f"{width * height / seconds / 1e6:9.2f} {seconds / reference:10.2f} {cached * 1e6:10.1f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
