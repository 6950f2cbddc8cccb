"""PLY read speed of tessark.read_points, next to the same points as .xyzrgb text.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_ply.py            # clouds of 5e5 and 2e6 points
    .venv/bin/python benchmarks/bench_ply.py --quick    # small sizes, a few seconds

Each size is a generated cloud (uniform random points, fixed seed) written once into a
temporary folder on the project's disk, and removed afterwards, in three files:

- ".xyzrgb": the reference, six columns of text read by NumPy's text reader;
- "ASCII .ply": the same lines of text after a PLY header (float x y z, uchar red green
  blue), as point-cloud tools write them;
- "binary .ply": the same points in a little-endian binary PLY.

Every file is read by read_points in a fresh interpreter; "ref/ours time" divides the
.xyzrgb file's median time by this file's, so above 1 is faster than the text reference.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

FILES = ("xyzrgb", "ascii.ply", "binary.ply")
HEADER = ["element vertex {n}", "property float x", "property float y", "property float z",
          "property uchar red", "property uchar green", "property uchar blue", "end_header"]


def write_clouds(folder: Path, n: int) -> tuple[dict[str, Path], dict]:
    """The n-point cloud in each of FILES, and the arrays every reader must return (for
    harness.load_cloud); the text lines of the two text files are the same."""
    points, colours = clouds.random_cloud(n)
    points = points.astype(np.float32)  # what the PLY's float properties hold
    rgb = np.round(colours * 255).astype(np.uint8)
    expected = harness.save_cloud(folder, f"expected-{n}", points.astype(np.float64), (rgb / 255.0).astype(np.float32))
    rows = np.empty(n, dtype=[("xyz", "<f4", 3), ("rgb", "u1", 3)])
    rows["xyz"], rows["rgb"] = points, rgb
    header = "\n".join(HEADER).format(n=n) + "\n"
    paths = {name: folder / f"cloud-{n}.{name}" for name in FILES}
    with open(paths["xyzrgb"], "w") as text:
        # Nine digits bring each float32 back.
        np.savetxt(text, np.hstack([points, rgb]), fmt="%.9g %.9g %.9g %d %d %d")
    body = paths["xyzrgb"].read_bytes()
    paths["ascii.ply"].write_bytes(f"ply\nformat ascii 1.0\n{header}".encode() + body)
    paths["binary.ply"].write_bytes(f"ply\nformat binary_little_endian 1.0\n{header}".encode() + rows.tobytes())
    return paths, expected


def worker(job: dict) -> dict:
    tessark = harness.import_module_retrying("tessark")
    points, rgb = harness.load_cloud(job["expected"])
    read = {name: (lambda path=path: tessark.read_points(path)) for name, path in job["paths"].items()}
    same = {}
    for name, fn in read.items():
        positions, colours = fn()
        # Text holds decimals: .xyzrgb reads the nearest double to each, not the float32 itself.
        same[name] = bool(positions.shape == points.shape and colours is not None and np.array_equal(colours, rgb)
                          and np.allclose(positions, points, rtol=1e-8, atol=0))
        del positions, colours
    return {"times": harness.time_interleaved(read, job["repeats"], budget=job["budget"]), "same": same}


HEADERS = ["points", "file", "MB", "runs", "median s", "Mpts/s", "ref/ours time"]


def measure_all(args) -> None:
    rows, notes = [], []
    with harness.scratch_folder(args.tmpdir, "ply-") as tmp:
        print(f"clouds in {tmp} (removed afterwards)")
        for n in args.sizes:
            repeats = args.repeats if n < args.large else args.repeats_large
            start = time.perf_counter()
            paths, expected = write_clouds(tmp, n)
            print(f"  wrote {n:.0e} points three ways in {time.perf_counter() - start:.1f} s", flush=True)
            res = harness.run_worker(__file__, {"paths": {name: str(path) for name, path in paths.items()},
                                                "expected": expected, "repeats": repeats, "budget": args.budget})
            if "times" not in res:
                rows.append([f"{n}", "all", "", res.get("error", "?")] + [""] * 3)
            for name, times in res.get("times", {}).items():
                if not res["same"][name]:
                    notes.append(f"{n}: {name} does not read the points written")
                t = harness.median(times)
                ratio = harness.median(res["times"]["xyzrgb"]) / t
                rows.append([f"{n}", name, f"{paths[name].stat().st_size / 1e6:.1f}", f"{len(times)}", f"{t:.3f}",
                             f"{n / t / 1e6:.2f}", f"{ratio:.2f}"])
            for path in paths.values():
                path.unlink()
            harness.remove_cloud(expected)
    print()
    harness.print_table(HEADERS, rows)
    for note in notes:
        print("note:", note)
    print()
    print("ref/ours time: the .xyzrgb file's median read time over this file's, measured in the same run")


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[5 * 10**5, 2 * 10**6],
                            repeats=5, repeats_large=3, quick_repeats_large=2, budget=60.0,
                            tmpdir_help="parent of the temporary folder for the clouds (removed afterwards)")
    return p.parse_args(argv)


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
