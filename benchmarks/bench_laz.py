"""LAS/LAZ read speed and memory of tessark.read_points, next to laspy alone on the same file.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_laz.py            # tiles of 1e6 and 5e6 points
    .venv/bin/python benchmarks/bench_laz.py --quick    # small sizes, a few seconds

The shipped LAS/LAZ files hold at most 22,600 points, so each size is a generated
airborne-like tile (point format 3, UTM-sized coordinates at 1 mm, full 16-bit colour),
written once with laspy into a temporary folder on the project's disk and removed
afterwards. Every reader runs in a fresh interpreter and returns the same arrays:
float64 N x 3 positions and float32 N x 3 colours in 0..1 (36 bytes a point).

- "laspy.read": the whole file decoded into laspy's point record; no arrays of ours.
- "laspy.read + arrays": the same, then positions and colours as read_points returns
  them: what a user writes with laspy alone.
- "tessark.read_points": chunked decoding straight into the returned arrays.

"peak MB" is the resident memory the read added at its highest, above the interpreter
before it; "/ result" divides it by the 36 bytes a point of the returned arrays take.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import harness

IMPLS = ("tessark.read_points", "laspy.read + arrays", "laspy.read")


def make_tile(path: Path, n: int, seed: int = 7) -> None:
    """An n-point tile: 1 km x 1 km of UTM ground with 16-bit colours, written with laspy."""
    import laspy

    rng = np.random.default_rng(seed)
    header = laspy.LasHeader(point_format=3, version="1.2")
    header.scales = np.array([0.001, 0.001, 0.001])
    header.offsets = np.array([635000.0, 5_848_000.0, 0.0])
    las = laspy.LasData(header)
    las.x = 635000.0 + rng.uniform(0, 1000, n)
    las.y = 5_848_000.0 + rng.uniform(0, 1000, n)
    las.z = 400.0 + rng.normal(0, 20, n)
    for channel in ("red", "green", "blue"):
        setattr(las, channel, rng.integers(0, 65536, n, dtype=np.uint16))
    las.write(str(path))


def laspy_arrays(path: str, with_arrays: bool):
    import laspy

    las = laspy.read(path)
    if not with_arrays:
        return las
    positions = np.stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)], axis=1)
    rgb = np.stack([las.red, las.green, las.blue], axis=1)
    scale = 255.0 if rgb.max() <= 255 else 65535.0
    return positions, (rgb / scale).astype(np.float32)


def worker(job: dict) -> dict:
    path, impl, n = job["path"], job["impl"], job["n"]
    # Imported before the memory probe by every reader alike.
    harness.import_module_retrying("laspy")
    harness.import_module_retrying("lazrs")
    if impl == "tessark.read_points":
        tessark = harness.import_module_retrying("tessark")
        read = lambda: tessark.read_points(path)  # noqa: E731
    else:
        with_arrays = impl == "laspy.read + arrays"
        read = lambda: laspy_arrays(path, with_arrays)  # noqa: E731
    held = []
    with harness.MemoryProbe() as probe:
        start = time.perf_counter()
        held.append(read())
        first = time.perf_counter() - start
    result = {"peak": probe.peak_added}
    if impl == "tessark.read_points":
        # The figures count only for the same arrays as laspy's.
        positions, colours = held[0]
        ref_positions, ref_colours = laspy_arrays(path, True)
        result["equal"] = bool(np.array_equal(positions, ref_positions) and np.array_equal(colours, ref_colours))
        del ref_positions, ref_colours, positions, colours
    held.clear()
    result["times"] = harness.time_runs(lambda: held.append(read()), job["repeats"], setup=held.clear,
                                        budget=job["budget"], first=first)
    return result


HEADERS = ["file", "points", "reader", "runs", "median s", "Mpts/s", "ours/ref speed", "peak MB", "/ result"]


def measure_all(args) -> None:
    rows, notes = [], []
    with harness.scratch_folder(args.tmpdir, "laz-") as tmp:
        print(f"tiles in {tmp} (removed afterwards)")
        for n in args.sizes:
            repeats = args.repeats if n < args.large else args.repeats_large
            for suffix in args.suffixes:
                path = tmp / f"tile-{n}{suffix}"
                start = time.perf_counter()
                make_tile(path, n)
                print(f"  wrote {path.name} ({path.stat().st_size / 1e6:.1f} MB) in {time.perf_counter() - start:.1f} s",
                      flush=True)
                results = {
                    impl: harness.run_worker(__file__, {"path": str(path), "impl": impl, "n": n, "repeats": repeats,
                                                       "budget": args.budget})
                    for impl in IMPLS
                }
                ours = results["tessark.read_points"]
                if ours.get("equal") is False:
                    notes.append(f"{path.name}: read_points differs from laspy's arrays")
                for impl, res in results.items():
                    if "times" not in res:
                        rows.append([path.name, f"{n}", impl, res.get("error", "?")] + [""] * 5)
                        continue
                    t = harness.median(res["times"])
                    ratio = ""
                    if impl != "tessark.read_points" and "times" in ours:
                        ratio = f"{t / harness.median(ours['times']):.2f}"
                    rows.append([path.name, f"{n}", impl, f"{len(res['times'])}", f"{t:.3f}", f"{n / t / 1e6:.2f}",
                                 ratio, f"{res['peak'] / 1e6:.0f}", f"{res['peak'] / (36 * n):.2f}"])
                path.unlink()
    print()
    harness.print_table(HEADERS, rows)
    for note in notes:
        print("note:", note)
    print()
    print("ours/ref speed: our points per second over the reference's, measured in the same run")


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[10**6, 5 * 10**6],
                            repeats=5, repeats_large=3, quick_repeats_large=2, budget=30.0,
                            tmpdir_help="parent of the temporary folder for the tiles (removed afterwards)")
    p.add_argument("--suffixes", type=lambda s: s.split(","), default=[".laz", ".las"],
                   help="file kinds to measure: .laz, .las or both (default both)")
    return p.parse_args(argv)


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
