"""`tessark map` of a scene on a local cluster, next to PDAL-like binning in NumPy, on one synthetic terrain.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_map.py                      # 1 km^2 at 0.25 m, 10^8 points, 2 workers
    .venv/bin/python benchmarks/bench_map.py --points 4e6 --side 200   # a quick look

The terrain is airborne-LiDAR-like: hills, 15 % of the points in trees up to 20 m above
them, and a density that swings between half and one and a half times the mean across
the flight strips (10 of them, each strip its own LAS file, coloured), in a square of
SIDE metres from (2600000, 1200000). The LAS files are cut into a scene (`tessark tile`,
tiles of 125 m) before anything is timed.

Cases, each in a fresh process, timed from start to exit, its peak memory the largest
sum of the resident sizes of it and every process it started (sampled every 0.1 s):

- map: `tessark map scene.json --resolution R --workers W --tile-cache C`, the blocks on a
  local cluster of W worker processes (starting it counts).
- binning: PDAL-like "max" binning in NumPy, the highest point inside each pixel's own
  square: the LAS files read a chunk at a time, each chunk's points sorted by pixel and
  height, the highest kept. Its pixels with no point inside are holes.

Ratios are the binning's figure over the map's. A pixel the map leaves empty sees no
point within its footprint (--dilation half-diagonals of its centre); the holes of both
are counted. The scratch folder is removed at the end unless --keep.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

EAST, NORTH = 2_600_000.0, 1_200_000.0
STRIPS = 10


def write_terrain(folder: Path, points: int, side: float, seed: int = 7) -> list[Path]:
    """SIDE x SIDE metres of terrain as one LAS file per flight strip."""
    import laspy
    import pyproj

    rng = np.random.default_rng(seed)
    # Strip k's share of the points follows the density across it, 0.5 to 1.5 times the mean.
    width = side / STRIPS
    files = []
    for strip in range(STRIPS):
        count = points // STRIPS + (strip < points % STRIPS)
        # Density 1 + 0.5 sin across the strip: drawn by rejection, in x within the strip.
        x = np.empty(0)
        while len(x) < count:
            trial = rng.uniform(0, width, 2 * count)
            keep = rng.uniform(0, 1.5, len(trial)) < 1 + 0.5 * np.sin(2 * math.pi * trial / width)
            x = np.concatenate([x, trial[keep]])
        x = x[:count] + strip * width
        y = rng.uniform(0, side, count)
        z = 20 * np.sin(x / 170) + 12 * np.cos(y / 110) + rng.uniform(0, 0.1, count)
        tree = rng.random(count) < 0.15
        z[tree] += rng.uniform(2, 20, int(tree.sum()))
        green = np.where(tree, 120, 90) + rng.integers(0, 60, count)
        header = laspy.LasHeader(point_format=2, version="1.2")
        header.offsets, header.scales = [EAST, NORTH, 400.0], [0.001, 0.001, 0.001]
        header.add_crs(pyproj.CRS("EPSG:2056"))
        las = laspy.LasData(header)
        las.x, las.y, las.z = x + EAST, y + NORTH, z + 430.0
        las.red, las.green, las.blue = (green // 2) * 256, green * 256, (green // 3) * 256
        path = folder / f"strip_{strip}.las"
        las.write(str(path))
        files.append(path)
        del las, x, y, z
    return files


def binning(files: list[str], xmin: float, ymax: float, resolution: float, width: int, height: int) -> None:
    """PDAL-like "max" binning; prints the holes and the seconds."""
    import laspy

    start = time.perf_counter()
    best = np.full(width * height, -np.inf)
    colour = np.zeros((width * height, 3), np.uint16)
    for name in files:
        with laspy.open(name) as reader:
            for chunk in reader.chunk_iterator(1 << 22):
                x, y, z = np.asarray(chunk.x), np.asarray(chunk.y), np.asarray(chunk.z)
                col = np.floor((x - xmin) / resolution).astype(np.int64)
                row = np.floor((ymax - y) / resolution).astype(np.int64)
                inside = (col >= 0) & (col < width) & (row >= 0) & (row < height)
                pixel = (row * width + col)[inside]
                index = np.flatnonzero(inside)
                order = np.lexsort((z[index], pixel))
                pixel, index = pixel[order], index[order]
                last = np.r_[pixel[1:] != pixel[:-1], True]
                pixel, index = pixel[last], index[last]
                higher = z[index] > best[pixel]
                pixel, index = pixel[higher], index[higher]
                best[pixel] = z[index]
                colour[pixel] = np.column_stack([chunk.red[index], chunk.green[index], chunk.blue[index]])
    holes = int(np.count_nonzero(np.isinf(best)))
    print(f"holes {holes} seconds {time.perf_counter() - start:.3f}")


def measured(argv: list[str]) -> tuple[float, int, str]:
    """Runs argv; its wall time, the peak summed resident size of it and its descendants, and its output."""
    import psutil

    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    parent = psutil.Process(process.pid)
    output: list[str] = []
    reader = threading.Thread(target=lambda: output.extend(process.stdout or []), daemon=True)
    reader.start()
    while process.poll() is None:
        total = 0
        try:
            for member in [parent, *parent.children(recursive=True)]:
                try:
                    total += member.memory_info().rss
                except psutil.Error:
                    pass
        except psutil.Error:
            pass
        peak = max(peak, total)
        time.sleep(0.1)
    seconds = time.perf_counter() - start
    reader.join()
    text = "".join(output)
    if process.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed:\n{text}")
    return seconds, peak, text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=float, default=1e8)
    parser.add_argument("--side", type=float, default=1000.0, help="metres of the square (default 1000)")
    parser.add_argument("--resolution", type=float, default=0.25)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tile-size", type=float, default=125.0)
    parser.add_argument("--tile-cache", default="3G", help="per process (default 3G)")
    parser.add_argument("--dilation", type=int, default=2)
    parser.add_argument("--scratch", type=Path, default=None, help="folder for the files (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="bench_map_", dir=args.scratch))
    python = sys.executable
    try:
        start = time.perf_counter()
        files = write_terrain(scratch, int(args.points), args.side)
        print(f"wrote {int(args.points):,} points in {len(files)} LAS files in {time.perf_counter() - start:.1f} s")
        seconds, peak, _ = measured([
            python, "-m", "tessark.cli", "tile", *map(str, files), "--size", str(args.tile_size),
            "--out", str(scratch / "scene"), "--no-progress",
        ])
        print(f"tiled into {scratch / 'scene'} in {seconds:.1f} s, peak {peak / 2**30:.2f} GiB")

        seconds, peak, text = measured([
            python, "-m", "tessark.cli", "map", str(scratch / "scene" / "scene.json"), "--resolution",
            str(args.resolution), "--out", str(scratch / "map"), "--workers", str(args.workers), "--tile-cache",
            args.tile_cache, "--dilation", str(args.dilation), "--no-progress",
        ])
        print(text.strip())
        import rasterio

        with rasterio.open(scratch / "map" / "dsm.tif") as dsm:
            heights = dsm.read(1)
            xmin, ymax = dsm.transform.c, dsm.transform.f
            width, height = dsm.width, dsm.height
        map_holes = int(np.count_nonzero(heights == dsm.nodata))
        sizes = {name: (scratch / "map" / name).stat().st_size for name in ("ortho.tif", "dsm.tif")}
        del heights

        code = (
            "import sys; sys.path.insert(0, sys.argv[1]); import bench_map; "
            "bench_map.binning(sys.argv[2].split(','), *map(float, sys.argv[3:6]), *map(int, sys.argv[6:8]))"
        )
        b_seconds, b_peak, b_text = measured([
            python, "-c", code, str(Path(__file__).parent), ",".join(map(str, files)), str(xmin), str(ymax),
            str(args.resolution), str(width), str(height),
        ])
        b_holes = int(b_text.split("holes ")[1].split()[0])

        pixels = width * height
        print()
        print(f"{int(args.points):,} points, {args.side:g} m square at {args.resolution:g} m: {width:,} x {height:,} = "
              f"{pixels:,} pixels; {os.cpu_count()} cores")
        print(f"| case | time | peak memory | holes | ")
        print(f"|---|---|---|---|")
        print(f"| map, {args.workers} workers, dilation {args.dilation}, tile cache {args.tile_cache} | {seconds:.1f} s | "
              f"{peak / 2**30:.2f} GiB | {map_holes:,} ({map_holes / pixels:.3%}) |")
        print(f"| binning in NumPy (max per pixel) | {b_seconds:.1f} s | {b_peak / 2**30:.2f} GiB | "
              f"{b_holes:,} ({b_holes / pixels:.3%}) |")
        print(f"ratios binning / map: time {b_seconds / seconds:.2f}, memory {b_peak / peak:.2f}")
        print(f"files: ortho.tif {sizes['ortho.tif'] / 2**20:.1f} MiB, dsm.tif {sizes['dsm.tif'] / 2**20:.1f} MiB")
    finally:
        if args.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
