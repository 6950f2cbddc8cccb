"""Save and load speed of octree files, next to numpy.save/numpy.load of the same arrays,
and the cost of sending a tree by pickle, next to building it again from the arrays.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_io.py            # trees of 1e6 and 1e7 coloured points
    .venv/bin/python benchmarks/bench_io.py --quick    # small sizes, a few seconds

Each implementation runs in a fresh interpreter on the same generated points (fixed
seed). Files go to a temporary folder on the project's disk and are removed afterwards.
No timed run waits for the disk: saves end in the page cache (dirty pages of earlier
runs are synced, untimed, before each run) and loads read a file that was just written,
as when a program reloads its own output.
Throughput is file bytes / seconds. A pickle round trip is pickle.dumps + pickle.loads of
the tree: in band with the default protocol, and with protocol 5 sending the file bytes
out of band (as Dask does); its time is set against a build of the same tree from the
arrays, measured in the same interpreter. Open3D's octree file is JSON holding the tree with
point indices and one colour per leaf, not the positions, so its bytes are not ours.
"""

from __future__ import annotations

import gc
import os
import pickle
import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

GOAL_SHARE = 1 / 3
PICKLE_GOAL = 1 / 2  # a pickle round trip against a build of the same tree


# ---------------------------------------------------------------------------------------
# Worker: one implementation at one size, in its own interpreter
# ---------------------------------------------------------------------------------------


def _measure(save, load, paths: list[Path], repeats: int, budget: float) -> dict:
    """Times save() into fresh files and load() of them; the previous result is freed untimed."""

    def unlink():  # a save writes a new file, as a user's first save would
        for path in paths:
            path.unlink(missing_ok=True)
        settle()

    def settle():
        # Write back what earlier runs left dirty, untimed: otherwise the kernel throttles
        # whichever writer comes next, and the order of the runs would decide the figures.
        os.sync()

    save_times = harness.time_runs(save, repeats, setup=unlink, budget=budget)
    size = sum(path.stat().st_size for path in paths)
    held = []

    def drop():
        held.clear()
        gc.collect()
        settle()

    load_times = harness.time_runs(lambda: held.append(load()), repeats, setup=drop, budget=budget)
    loaded = held[-1]
    unlink()
    return {"save": save_times, "load": load_times, "bytes": size, "loaded": loaded}


def _measure_pickle(node, repeats: int, budget: float) -> dict:
    """Times pickle.dumps + pickle.loads of node, in band and out of band; checks what arrives."""
    arrived = []

    def in_band():
        arrived.append(pickle.loads(pickle.dumps(node)))

    def out_of_band():
        buffers = []
        data = pickle.dumps(node, protocol=5, buffer_callback=buffers.append)
        arrived.append(pickle.loads(data, buffers=buffers))

    def drop():
        arrived.clear()
        gc.collect()

    res = {}
    for name, fn in (("pickle", in_band), ("pickle5", out_of_band)):
        res[name] = harness.time_runs(fn, repeats, setup=drop, budget=budget)
        res[f"{name}_len"] = list(arrived[-1].len())
    drop()
    return res


def worker(job: dict) -> dict:
    points, colours = clouds.random_cloud(job["n"])
    folder = Path(job["dir"])
    repeats, budget = job["repeats"], job["budget"]
    impl = job["impl"]
    if impl == "tessark":
        tessark = harness.import_module_retrying("_tessark")
        start = time.perf_counter()
        node = tessark.Node(job["limit"], points, colours)
        first_build = time.perf_counter() - start
        path = folder / "tree.oct"
        res = _measure(lambda: node.save(path), lambda: tessark.Node(path), [path], repeats, budget)
        # A wrong reader shows up as a tree of another shape.
        res["len"], res["loaded_len"] = list(node.len()), list(res.pop("loaded").len())
        res.update(_measure_pickle(node, repeats, budget))
        # Builds last: trees built into memory freed by earlier ones are laid out
        # differently, and the tree saved above is a first build, as a user's is.
        del node
        built = []

        def drop_built():
            built.clear()
            gc.collect()

        res["build"] = harness.time_runs(lambda: built.append(tessark.Node(job["limit"], points, colours)),
                                         repeats, setup=drop_built, budget=budget, first=first_build)
        return res
    if impl == "numpy":
        xyz, rgb = folder / "xyz.npy", folder / "rgb.npy"

        def save():
            np.save(xyz, points)
            np.save(rgb, colours)

        res = _measure(save, lambda: (np.load(xyz), np.load(rgb)), [xyz, rgb], repeats, budget)
        loaded = res.pop("loaded")
        res["equal"] = bool(np.array_equal(loaded[0], points) and np.array_equal(loaded[1], colours))
        return res
    if impl == "open3d":
        try:
            import open3d as o3d
        except ImportError as exc:
            return {"skipped": f"import failed: {exc}"}
        pcd = o3d.geometry.PointCloud()
        pcd.points = o3d.utility.Vector3dVector(points)
        pcd.colors = o3d.utility.Vector3dVector(colours.astype(np.float64))
        octree = o3d.geometry.Octree(job["depth"])
        octree.convert_from_point_cloud(pcd)
        del pcd
        path = folder / "tree.json"

        def save():
            if not o3d.io.write_octree(str(path), octree):
                raise RuntimeError("open3d.io.write_octree returned False")

        res = _measure(save, lambda: o3d.io.read_octree(str(path)), [path], repeats, budget)
        res["loaded_depth"] = res.pop("loaded").max_depth
        return res
    raise ValueError(impl)


# ---------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------

HEADERS = ["case", "points", "implementation", "operation", "runs", "median s", "file MB", "MB/s", "Mpts/s",
           "ratio", "goal"]
LABELS = {"tessark": "tessark octree file", "numpy": "numpy .npy (xyz + rgb)", "open3d": "open3d octree JSON"}


def run_size(args, tmp: Path, n: int) -> tuple[list[list[str]], list[str]]:
    repeats = args.repeats if n < args.large else args.repeats_large
    base = {"n": n, "dir": str(tmp), "limit": args.limit, "repeats": repeats, "budget": args.budget}
    results = {"tessark": harness.run_worker(__file__, {**base, "impl": "tessark"}),
               "numpy": harness.run_worker(__file__, {**base, "impl": "numpy"})}
    notes = []
    ours = results["tessark"]
    if "len" in ours:
        if ours["len"] != ours["loaded_len"]:
            notes.append(f"{n}: loaded tree len {ours['loaded_len']} differs from saved {ours['len']}")
        if "open3d" in args.impls and n <= args.open3d_max:
            results["open3d"] = harness.run_worker(__file__, {**base, "impl": "open3d", "depth": ours["len"][1]})
        elif "open3d" in args.impls:
            notes.append(f"{n}: open3d octree JSON skipped above --open3d-max {args.open3d_max:.0e} points")
    if results["numpy"].get("equal") is False:
        notes.append(f"{n}: numpy arrays read back differ")
    for name in ("pickle", "pickle5"):
        if name in ours and ours[f"{name}_len"] != ours["len"]:
            notes.append(f"{n}: unpickled tree len {ours[f'{name}_len']} differs from sent {ours['len']}")
    rows = []
    if "build" in ours:
        build = harness.median(ours["build"])
        rows.append([f"random {n:.0e}", f"{n}", "tessark from arrays", "build", f"{len(ours['build'])}",
                     f"{build:.4f}", "", "", f"{n / build / 1e6:.2f}", "", ""])
        for name, label in (("pickle", "tessark pickle, in band"), ("pickle5", "tessark pickle 5, out of band")):
            t = harness.median(ours[name])
            share = t / build
            rows.append([f"random {n:.0e}", f"{n}", label, "dumps+loads", f"{len(ours[name])}", f"{t:.4f}",
                         f"{ours['bytes'] / 1e6:.1f}", f"{ours['bytes'] / t / 1e6:.0f}", f"{n / t / 1e6:.2f}",
                         f"{share:.2f} of build", f"<= 1/2: {harness.yes_no(share <= PICKLE_GOAL)}"])
    for impl, res in results.items():
        name = f"random {n:.0e}"
        if "save" not in res:
            rows.append([name, f"{n}", LABELS[impl], res.get("skipped") or res.get("error", "?")] + [""] * 7)
            continue
        for op in ("save", "load"):
            t = harness.median(res[op])
            rate = res["bytes"] / t / 1e6
            ratio = goal = ""
            if impl != "tessark" and "save" in ours:
                share = (ours["bytes"] / harness.median(ours[op])) / (res["bytes"] / t)
                ratio = f"{share:.2f}"
                if impl == "numpy":
                    goal = f">= 1/3: {harness.yes_no(share >= GOAL_SHARE)}"
            rows.append([name, f"{n}", LABELS[impl], op, f"{len(res[op])}", f"{t:.4f}",
                         f"{res['bytes'] / 1e6:.1f}", f"{rate:.0f}", f"{n / t / 1e6:.2f}", ratio, goal])
    return rows, notes


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[10**6, 10**7],
                            repeats=5, repeats_large=3, quick_repeats_large=2, budget=20.0,
                            tmpdir_help="parent of the temporary folder for the files (removed afterwards)")
    p.add_argument("--limit", type=int, default=64, help="max_points_per_node of the saved trees")
    p.add_argument("--impls", type=lambda s: s.split(","), default=["open3d"],
                   help="optional references besides numpy: open3d, or an empty string for none")
    p.add_argument("--open3d-max", type=lambda s: int(float(s)), default=10**6,
                   help="largest point count for Open3D's JSON octree files (about 10 s per 1e6 points each way)")
    return p.parse_args(argv)


def measure_all(args) -> None:
    print(f"random coloured points, trees with limit {args.limit}; MB = 1e6 bytes of the files written")
    rows, notes = [], []
    with harness.scratch_folder(args.tmpdir, "io-") as tmp:
        print(f"files in {tmp} (removed afterwards)")
        for n in args.sizes:
            start = time.perf_counter()
            new, new_notes = run_size(args, tmp, n)
            rows += new
            notes += new_notes
            print(f"  measured {n:.0e} points in {time.perf_counter() - start:.0f} s", flush=True)
    print()
    harness.print_table(HEADERS, rows)
    for note in notes:
        print("note:", note)
    print()
    print("ratio: for numpy rows, our MB/s / numpy's MB/s of the same operation; for pickle rows, its time / build time")
    print("goals: our save and our load each reach >= 1/3 of numpy's bytes per second;")
    print("       a pickle round trip (dumps + loads) takes <= 1/2 of a build from the arrays")


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
