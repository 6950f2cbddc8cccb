"""A scene larger than this machine's memory: tiled, then rendered on a local cluster of 2 workers.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_scene.py                          # 2 x 10^8 points, 100 views
    .venv/bin/python benchmarks/bench_scene.py --points 2e6 --views 10  # a quick look at the steps

Writes, in a scratch folder removed at the end (``--keep`` keeps it):

1. ``--files`` LAS files of a synthetic town (ground, and buildings' walls and roofs, coloured),
   strips of x that each feed several cells, written a chunk at a time;
2. ``tessark tile`` of them into cells of ``--tile-size`` (the defaults give 20 tiles);
3. a camera file of ``--views`` pinhole views from above the streets, in random order;
4. ``tessark render-dataset`` of the scene with ``--workers`` workers and ``--tile-cache``
   each, and, as the reference, ``tessark render SCENE --cameras`` of the first
   ``--reference-views`` of them in one process with the same cache; their files are compared
   byte for byte.

Each step is the command as a user runs it, in a fresh process. Peak memory is sampled every
0.2 s over the step's process and every process under it (the Dask nanny and its worker), the
largest resident set of each; the tiling's is also the kernel's own peak (ru_maxrss).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

GIB = 1024**3


def tessark_command() -> list[str]:
    script = shutil.which("tessark", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "tessark"]


# --- the town -----------------------------------------------------------------------------

BLOCK = 25.0  # one building per block of BLOCK x BLOCK metres


def buildings(bx: np.ndarray, by: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each block's building: its half-width, height and colour, the same whichever file asks."""
    seed = (bx.astype(np.int64) * 73856093) ^ (by.astype(np.int64) * 19349663)
    unit = ((seed * 2654435761) % 1000003) / 1000003.0
    half = 4.0 + 6.0 * unit
    height = 5.0 + 25.0 * ((unit * 7.0) % 1.0)
    colour = np.stack([(unit * k) % 1.0 for k in (3.0, 5.0, 11.0)], axis=1) * 0.7 + 0.2
    return half, height, colour


def town_points(rng: np.random.Generator, count: int, x0: float, x1: float, y1: float) -> tuple[np.ndarray, np.ndarray]:
    """``count`` points of the town in x0..x1 by 0..y1: half ground, half buildings' walls and roofs."""
    ground = count // 2
    xy = rng.uniform([x0, 0.0], [x1, y1], size=(ground, 2))
    z = 0.5 * np.sin(xy[:, 0] / 17.0) + 0.3 * np.cos(xy[:, 1] / 23.0)
    shade = rng.uniform(0.3, 0.5, size=(ground, 1))
    ground_colours = np.hstack([shade, shade + 0.1, shade])
    rest = count - ground
    bx = rng.integers(int(x0 // BLOCK), int(np.ceil(x1 / BLOCK)), size=rest)
    by = rng.integers(0, int(np.ceil(y1 / BLOCK)), size=rest)
    half, height, colour = buildings(bx, by)
    centre = np.stack([(bx + 0.5) * BLOCK, (by + 0.5) * BLOCK], axis=1)
    side = rng.integers(0, 5, size=rest)  # four walls and the roof
    u = rng.uniform(-1.0, 1.0, size=rest)
    v = rng.uniform(0.0, 1.0, size=rest)
    offsets = np.stack([
        np.select([side == 0, side == 1, side == 2, side == 3], [half, -half, u * half, u * half], u * half),
        np.select([side == 0, side == 1, side == 2, side == 3], [u * half, u * half, half, -half], v * 2 * half - half),
    ], axis=1)
    walls = centre + offsets
    wall_z = np.where(side == 4, height, v * height)
    inside = (walls[:, 0] >= x0) & (walls[:, 0] < x1)
    points = np.vstack([np.column_stack([xy, z]), np.column_stack([walls, wall_z])[inside]])
    colours = np.vstack([ground_colours, colour[inside] * np.where(side[inside, None] == 4, 0.8, 1.0)])
    return points, np.clip(colours, 0.0, 1.0)


def write_inputs(folder: Path, points: int, files: int, width: float, depth: float) -> list[Path]:
    """``files`` LAS files, strips of x across the town, ``points`` in all, each written a chunk at a time."""
    import laspy

    paths = []
    strip = width / files
    for index in range(files):
        path = folder / f"delivery_{index:02d}.las"
        header = laspy.LasHeader(point_format=2, version="1.2")
        header.scales = np.array([0.001, 0.001, 0.001])
        header.offsets = np.array([0.0, 0.0, 0.0])
        rng = np.random.default_rng(index)
        left = points // files + (index < points % files)
        with laspy.open(path, mode="w", header=header) as writer:
            while left > 0:
                chunk = min(left, 2_000_000)
                xyz, rgb = town_points(rng, chunk, index * strip, (index + 1) * strip, depth)
                record = laspy.ScaleAwarePointRecord.zeros(len(xyz), header=header)
                record.x, record.y, record.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
                for column, channel in enumerate(("red", "green", "blue")):
                    record[channel] = np.round(rgb[:, column] * 65535).astype(np.uint16)
                writer.write_points(record)
                left -= chunk
        paths.append(path)
    return paths


def write_cameras(path: Path, count: int, width: int, height: int, town: tuple[float, float], seed: int = 5) -> None:
    """Pinhole views from 30 to 60 m above the streets, looking 60 to 150 m ahead and down, in random order."""
    import tessark

    rng = np.random.default_rng(seed)
    to_opengl = np.diag([1.0, -1.0, -1.0, 1.0])
    focal = width / 2 / np.tan(np.radians(70.0) / 2)
    frames = []
    for index in range(count):
        eye = np.array([rng.uniform(0.1, 0.9) * town[0], rng.uniform(0.1, 0.9) * town[1], rng.uniform(30.0, 60.0)])
        heading = rng.uniform(0.0, 2 * np.pi)
        reach = rng.uniform(60.0, 150.0)
        target = eye + [reach * np.cos(heading), reach * np.sin(heading), -eye[2]]
        pose = tessark.look_at(eye, target, [0.0, 0.0, 1.0])
        frames.append({"file_path": f"view_{index:03d}.png", "transform_matrix": (pose @ to_opengl).tolist()})
    path.write_text(json.dumps({
        "fl_x": focal, "fl_y": focal, "cx": width / 2, "cy": height / 2, "w": width, "h": height, "frames": frames,
    }))


# --- measuring ----------------------------------------------------------------------------


class PeakSampler:
    """The largest resident set of a process and of each process under it, sampled every 0.2 s."""

    def __init__(self, pid: int):
        self.pid = pid
        self.peaks: dict[int, tuple[int, str]] = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _tree(self) -> list[int]:
        children: dict[int, list[int]] = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                children.setdefault(parent, []).append(int(entry))
        found, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def _run(self) -> None:
        page = os.sysconf("SC_PAGE_SIZE")
        while not self.stop.is_set():
            for pid in self._tree():
                try:
                    with open(f"/proc/{pid}/statm") as statm:
                        rss = int(statm.read().split()[1]) * page
                    with open(f"/proc/{pid}/cmdline", "rb") as cmd:
                        name = cmd.read().replace(b"\0", b" ").decode(errors="replace")[:80]
                except OSError:
                    continue
                if rss > self.peaks.get(pid, (0, ""))[0]:
                    self.peaks[pid] = (rss, name)
            time.sleep(0.2)

    def finish(self) -> dict[int, tuple[int, str]]:
        self.stop.set()
        self.thread.join()
        return self.peaks


def run(argv: list[str]) -> tuple[float, str, dict[int, tuple[int, str]]]:
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sampler = PeakSampler(proc.pid)
    out, err = proc.communicate()
    elapsed = time.perf_counter() - start
    peaks = sampler.finish()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {proc.returncode}:\n{out}\n{err}")
    return elapsed, out, peaks


def same_files(left: Path, right: Path, names: list[str]) -> bool:
    return all((left / name).read_bytes() == (right / name).read_bytes() for name in names)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=float, default=2e8, help="points in all (default 2e8)")
    parser.add_argument("--files", type=int, default=10, help="LAS files the points come in (default 10)")
    parser.add_argument("--tile-size", type=float, default=100.0, help="cell side in metres (default 100)")
    parser.add_argument("--town", type=float, nargs=2, default=(500.0, 400.0), metavar=("X", "Y"),
                        help="the town's size in metres (default 500 400: 20 cells of 100 m)")
    parser.add_argument("--views", type=int, default=100, help="views rendered (default 100)")
    parser.add_argument("--size", default="1280x720", help="image size (default 1280x720)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tile-cache", default="6G", help="tile cache of each worker (default 6G)")
    parser.add_argument("--reference-views", type=int, default=20,
                        help="views also rendered by 'tessark render' in one process, as the reference (default 20)")
    parser.add_argument("--scratch", type=Path, default=None, help="where the scratch folder goes (default: the temp dir)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args(argv)
    width, height = (int(v) for v in args.size.split("x"))
    command = tessark_command()
    print(f"python {platform.python_version()}, numpy {np.__version__}, {platform.machine()}, {os.cpu_count()} CPUs, "
          f"{os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / GIB:.1f} GiB")
    folder = Path(tempfile.mkdtemp(prefix="tessark-bench-scene-", dir=args.scratch))
    try:
        start = time.perf_counter()
        inputs = write_inputs(folder, int(args.points), args.files, *args.town)
        input_bytes = sum(path.stat().st_size for path in inputs)
        print(f"wrote {int(args.points):,} points in {len(inputs)} LAS files ({input_bytes / GIB:.1f} GiB) "
              f"in {time.perf_counter() - start:.0f} s")

        scene = folder / "scene"
        seconds, printed, peaks = run([*command, "tile", *map(str, inputs), "--size", str(args.tile_size),
                                       "--out", str(scene), "--no-progress"])
        kernel_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        tiles = sorted(scene.glob("*.octree"))
        tile_bytes = sum(path.stat().st_size for path in tiles)
        print(printed.strip())
        print(f"tiling: {seconds:.0f} s, {args.points / seconds / 1e6:.2f} M points/s, peak {kernel_peak / GIB:.2f} GiB "
              f"(sampled {max(rss for rss, _ in peaks.values()) / GIB:.2f} GiB); {len(tiles)} tiles, "
              f"{tile_bytes / GIB:.1f} GiB of files, largest {max(p.stat().st_size for p in tiles) / GIB:.2f} GiB")
        for path in inputs:
            path.unlink()

        cameras = folder / "cameras" / "transforms.json"
        cameras.parent.mkdir()
        write_cameras(cameras, args.views, width, height, tuple(args.town))
        manifest = folder / "manifest.json"
        manifest.write_text(json.dumps({"scans": [{"name": "town", "cloud": str(scene / "scene.json"),
                                                   "cameras": str(cameras)}]}))
        seconds, printed, peaks = run([*command, "render-dataset", str(manifest), "--out", str(folder / "dataset"),
                                       "--workers", str(args.workers), "--tile-cache", args.tile_cache,
                                       "--depth-scale", "100", "--no-progress"])
        found = re.search(r"rendered (\d+) views, skipped 0, failed 0 .* in ([\d.]+) s", printed)
        if found is None:
            raise SystemExit(f"unexpected summary from render-dataset:\n{printed}")
        in_run = float(found.group(2))
        # Dask's worker processes are started by multiprocessing's spawn.
        workers = sorted((rss for rss, name in peaks.values() if "spawn_main" in name), reverse=True)
        print(f"render-dataset, {args.workers} workers, --tile-cache {args.tile_cache}: {found.group(1)} views of "
              f"{width} x {height} in {in_run:.0f} s ({int(found.group(1)) / in_run:.3f} views/s; {seconds:.0f} s with the "
              f"cluster's start); peak per worker process {', '.join(f'{rss / GIB:.2f}' for rss in workers)} GiB")

        if args.reference_views:
            frames = json.loads(cameras.read_text())
            frames["frames"] = frames["frames"][: args.reference_views]
            subset = folder / "cameras" / "reference.json"
            subset.write_text(json.dumps(frames))
            seconds, printed, peaks = run([*command, "render", str(scene / "scene.json"), "--cameras", str(subset),
                                           "--tile-cache", args.tile_cache, "--depth-scale", "100",
                                           "--out", str(folder / "reference"), "--no-progress"])
            count = len(frames["frames"])
            names = [f"view_{index:03d}.{kind}.png" for index in range(count) for kind in ("colour", "depth")]
            same = same_files(folder / "reference", folder / "dataset" / "town", names)
            peak = max(rss for rss, _ in peaks.values())
            print(f"reference, tessark render in one process, --tile-cache {args.tile_cache}: {count} views in "
                  f"{seconds:.0f} s ({count / seconds:.3f} views/s with its start), peak {peak / GIB:.2f} GiB; "
                  f"the dataset's files of those views {'are' if same else 'are NOT'} the same bytes")
    finally:
        if args.keep:
            print(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
