"""Views per second of `tessark render-dataset` on 1 and 2 local workers, next to the serial
`tessark render` of each scan in turn, on the real scans.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_dataset.py               # 24 views of 640 x 480 per scan, 3 runs
    .venv/bin/python benchmarks/bench_dataset.py --quick       # 6 views of 320 x 240, 1 run

A manifest over the real scans (PCD and PLY, read from the shared data folder, not copied)
with an orbit of views around each, as a NeRF transforms.json, is written to a scratch
folder. Each case is the command as a user runs it, in a fresh process, timed from start to
exit into an empty output folder: the serial case runs `tessark render SCAN --cameras ...`
once per scan (reading and building each tree, then rendering its views on all cores); the
dataset cases run `tessark render-dataset` once, starting a local cluster of N worker
processes (cores / N OpenMP threads each). Cases take turns run by run. "in-run" is the
command's own time for the views, without starting the cluster. Ratios are views per second
over the serial command's, so above 1 means faster. After the first runs the outputs of
every case are compared byte for byte with the serial command's.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

WORKER_COUNTS = (1, 2)


def write_dataset(folder: Path, data: Path, views: int, width: int, height: int) -> tuple[Path, dict[str, Path]]:
    """A manifest over the real scans and an orbit camera file for each; returns it and the camera files."""
    import tessark

    # The renderer's camera axes to OpenGL's, which NeRF files use: y and z flip.
    to_opengl = np.diag([1.0, -1.0, -1.0, 1.0])
    entries, cameras = [], {}
    for scan in clouds.SCANS:
        name = Path(scan).stem
        points, _ = tessark.read_points(data / scan)
        orbit = tessark.orbit_views(points.min(axis=0), points.max(axis=0), views, width, height)
        K = orbit[0].K
        frames = [{"file_path": f"{v.name}.png", "transform_matrix": (v.cam2world @ to_opengl).tolist()} for v in orbit]
        camera_file = folder / "cameras" / name / "transforms.json"
        camera_file.parent.mkdir(parents=True)
        camera_file.write_text(json.dumps({
            "fl_x": K[0, 0], "fl_y": K[1, 1], "cx": K[0, 2], "cy": K[1, 2], "w": width, "h": height, "frames": frames,
        }))
        cameras[name] = camera_file
        entries.append({"name": name, "cloud": str(data / scan), "cameras": str(camera_file.relative_to(folder)),
                        "max_points_per_node": 32, "pixel_dilation": 4})
    manifest = folder / "manifest.json"
    manifest.write_text(json.dumps({"scans": entries}, indent=1))
    return manifest, cameras


def tessark_command() -> list[str]:
    script = shutil.which("tessark", path=os.path.dirname(sys.executable))
    return [script] if script else [sys.executable, "-m", "tessark"]


def run(argv: list[str]) -> tuple[float, str]:
    start = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {proc.returncode}:\n{proc.stderr}")
    return elapsed, proc.stdout


def serial(command: list[str], data: Path, cameras: dict[str, Path], out: Path) -> dict:
    total = 0.0
    for scan in clouds.SCANS:
        name = Path(scan).stem
        elapsed, _ = run([*command, "render", str(data / scan), "--cameras", str(cameras[name]),
                          "--out", str(out / name), "--no-progress"])
        total += elapsed
    return {"wall": total}


def dataset(command: list[str], manifest: Path, out: Path, workers: int) -> dict:
    elapsed, printed = run([*command, "render-dataset", str(manifest), "--out", str(out),
                            "--workers", str(workers), "--no-progress"])
    found = re.search(r"rendered (\d+) views, skipped 0, failed 0 .* in ([\d.]+) s", printed)
    if found is None:
        raise SystemExit(f"unexpected summary from render-dataset:\n{printed}")
    return {"wall": elapsed, "in_run": float(found.group(2)), "rendered": int(found.group(1))}


def same_files(left: Path, right: Path) -> bool:
    names = sorted(p.relative_to(left) for p in left.rglob("*.png"))
    if names != sorted(p.relative_to(right) for p in right.rglob("*.png")):
        return False
    return all((left / name).read_bytes() == (right / name).read_bytes() for name in names)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--views", type=int, default=24, help="orbit views per scan (default 24)")
    parser.add_argument("--size", default="640x480", help="image size WxH (default 640x480)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each case (default 3)")
    parser.add_argument("--quick", action="store_true", help="6 views of 320 x 240 per scan, one run")
    parser.add_argument("--tmpdir", type=Path, default=harness.REPO_DIR / "build" / "bench-tmp",
                        help="where the manifest, camera files and pictures go (removed afterwards)")
    args = parser.parse_args(argv)
    if args.quick:
        args.views, args.size, args.repeats = 6, "320x240", 1
    width, height = (int(v) for v in args.size.lower().split("x"))

    print(f"python {platform.python_version()}, numpy {np.__version__}, {platform.machine()}, {os.cpu_count()} CPUs")
    data, why = clouds.data_dir()
    if data is None:
        print(why)
        return
    command = tessark_command()
    with harness.scratch_folder(args.tmpdir, "dataset-") as folder:
        manifest, cameras = write_dataset(folder, data, args.views, width, height)
        total_views = args.views * len(clouds.SCANS)
        print(f"{len(clouds.SCANS)} real scans ({', '.join(clouds.SCANS)}), {args.views} orbit views of "
              f"{width} x {height} each: {total_views} views; median of {args.repeats} runs, cases taking turns")

        cases = {"serial tessark render": lambda out: serial(command, data, cameras, out)}
        for workers in WORKER_COUNTS:
            cases[f"render-dataset, {workers} worker{'s' if workers > 1 else ''}"] = (
                lambda out, workers=workers: dataset(command, manifest, out, workers))
        results: dict[str, list[dict]] = {name: [] for name in cases}
        identical: dict[str, bool] = {}
        for repeat in range(args.repeats):
            for index, (name, case) in enumerate(cases.items()):
                out = folder / f"out-{index}"
                shutil.rmtree(out, ignore_errors=True)
                results[name].append(case(out))
                if repeat == 0 and index > 0:
                    identical[name] = same_files(out, folder / "out-0")

        serial_rate = total_views / harness.median([r["wall"] for r in results["serial tessark render"]])
        print()
        print(f"{'case':<28} {'wall s':>8} {'views/s':>8} {'ratio':>6} {'in-run s':>9} {'views/s':>8}  same bytes")
        for name, runs in results.items():
            wall = harness.median([r["wall"] for r in runs])
            rate = total_views / wall
            line = f"{name:<28} {wall:>8.2f} {rate:>8.2f} {rate / serial_rate:>6.2f}"
            if "in_run" in runs[0]:
                in_run = harness.median([r["in_run"] for r in runs])
                line += f" {in_run:>9.2f} {total_views / in_run:>8.2f}  {'yes' if identical[name] else 'NO'}"
            print(line)


if __name__ == "__main__":
    main()
