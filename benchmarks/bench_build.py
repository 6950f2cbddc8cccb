"""Build speed and memory of the octree, next to other spatial indexes on the same points.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_build.py            # 1e5, 1e6, 1e7 points and the real scans
    .venv/bin/python benchmarks/bench_build.py --quick    # small sizes, a few seconds

Every (cloud, implementation) pair runs in a fresh interpreter that loads the same arrays
from .npy files, so the memory added by one build is not hidden in pages freed by another.
References: scipy's cKDTree and pykdtree with leafsize = our limit, and Open3D's octree
with max_depth = the depth our tree reaches. Ratios are reference time / our time, so
above 1 means we are faster.
"""

from __future__ import annotations

import gc
import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

IMPLS = ("tessark", "tessark-F", "cKDTree", "pykdtree", "open3d")
LABELS = {
    "tessark": "tessark (C-order input)",
    "tessark-F": "tessark (F-order input)",
    "cKDTree": "scipy cKDTree",
    "pykdtree": "pykdtree KDTree",
    "open3d": "open3d Octree",
}
GOAL_N, GOAL_LIMIT = 1_000_000, 64
GOAL_BYTES_PER_POINT = 120.0


# ---------------------------------------------------------------------------------------
# Worker: one implementation on one cloud, in its own interpreter
# ---------------------------------------------------------------------------------------


def _builder(impl: str, points: np.ndarray, colours: np.ndarray | None, limit: int, depth: int):
    """A zero-argument build function, with its input prepared the way a user would."""
    if impl in ("tessark", "tessark-F"):
        tessark = harness.import_module_retrying("_tessark")
        rgb = colours if colours is not None else np.empty((0, 3), np.float32)
        if impl == "tessark-F":
            # Shows what the C-to-F conversion inside the binding costs.
            points, rgb = np.asfortranarray(points), np.asfortranarray(rgb)
        return lambda: tessark.Node(limit, points, rgb)
    if impl == "cKDTree":
        from scipy.spatial import cKDTree

        return lambda: cKDTree(points, leafsize=limit)
    if impl == "pykdtree":
        from pykdtree.kdtree import KDTree

        return lambda: KDTree(points, leafsize=limit)
    if impl == "open3d":
        import open3d as o3d

        # The point cloud object is made outside the timing: it is Open3D's input format,
        # as the NumPy array is ours.
        pcd = o3d.geometry.PointCloud()
        pcd.points = o3d.utility.Vector3dVector(points)
        if colours is not None:
            pcd.colors = o3d.utility.Vector3dVector(colours.astype(np.float64))

        def build():
            octree = o3d.geometry.Octree(depth)
            octree.convert_from_point_cloud(pcd)
            return octree

        return build
    raise ValueError(impl)


def worker(job: dict) -> dict:
    points, colours = harness.load_cloud(job["cloud"])
    try:
        build = _builder(job["impl"], points, colours, job["limit"], job.get("depth", 0))
    except ImportError as exc:
        return {"skipped": f"import failed: {exc}"}
    gc.collect()
    with harness.MemoryProbe() as mem:
        start = time.perf_counter()
        tree = build()
        first = time.perf_counter() - start
    result = {"added": mem.added, "held": mem.held, "peak_added": mem.peak_added}
    if job["impl"] == "tessark":
        result["len"] = list(tree.len())
    holder = [tree]
    del tree

    def drop():  # the previous tree is freed untimed, before the next build
        holder.clear()
        gc.collect()

    def timed():
        holder.append(build())

    result["times"] = harness.time_runs(timed, job["repeats"], setup=drop, budget=job["budget"], first=first)
    return result


# ---------------------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------------------


def cases(args) -> list[tuple[str, callable]]:
    out = [(f"random {n:.0e}", lambda n=n: clouds.random_cloud(n)) for n in args.sizes]
    if args.scans:
        folder, why = clouds.data_dir()
        if folder is None:
            print(why)
        else:
            out += [(name, lambda name=name: clouds.read_scan(name, folder)) for name in clouds.SCANS]
    return out


def run_case(args, tmp: Path, name: str, make) -> list[list[str]]:
    points, colours = make()
    n = len(points)
    ref = harness.save_cloud(tmp, "cloud", points, colours)
    del points, colours
    rows = []
    try:
        for limit in args.limits:
            repeats = args.repeats if n < args.large else args.repeats_large
            results: dict[str, dict] = {}
            depth = 0
            for impl in IMPLS:
                if impl not in args.impls:
                    continue
                job = {"impl": impl, "cloud": ref, "limit": limit, "depth": depth,
                       "repeats": repeats, "budget": args.budget}
                results[impl] = res = harness.run_worker(__file__, job)
                if impl == "tessark" and "len" in res:
                    depth = res["len"][1]  # Open3D gets the depth our tree reaches
            rows += table_rows(name, n, limit, depth, results)
    finally:
        harness.remove_cloud(ref)
    return rows


def table_rows(name: str, n: int, limit: int, depth: int, results: dict) -> list[list[str]]:
    ours = results.get("tessark", {})
    ours_t = harness.median(ours["times"]) if "times" in ours else None
    goal_case = n == GOAL_N and limit == GOAL_LIMIT and name.startswith("random")
    rows = []
    for impl, res in results.items():
        row = [name, f"{n}", f"{limit}", f"{depth}", LABELS[impl]]
        if "times" not in res:
            rows.append(row + [res.get("skipped") or res.get("error", "?")] + [""] * 7)
            continue
        t = harness.median(res["times"])
        ratio = ours_t and t / ours_t
        goal = ""
        if goal_case and ours_t:
            if impl == "tessark":
                bpp = res["held"] / n
                goal = f"<= {GOAL_BYTES_PER_POINT:.0f} B/pt held: {harness.yes_no(bpp <= GOAL_BYTES_PER_POINT)}"
            elif impl == "open3d":
                goal = f">= 10x: {harness.yes_no(ratio >= 10)}"
            elif impl == "cKDTree":
                goal = f"> 1x: {harness.yes_no(ratio > 1)}"
            elif impl == "pykdtree":
                goal = f">= 1/1.5x: {harness.yes_no(ratio >= 1 / 1.5)}"
        rows.append(row + [
            f"{len(res['times'])}", f"{t:.4f}", f"{n / t / 1e6:.2f}",
            f"{res['added'] / n:.1f}", f"{res['held'] / n:.1f}", f"{res['peak_added'] / n:.1f}",
            "" if impl == "tessark" else harness.fmt(ratio, ".2f"), goal,
        ])
    return rows


HEADERS = ["case", "points", "limit", "depth", "implementation", "runs", "median s", "Mpts/s",
           "B/pt added", "B/pt held", "B/pt peak", "ref/ours", "goal"]


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[10**5, 10**6, 10**7],
                            repeats=5, repeats_large=2, quick_repeats_large=1, budget=10.0)
    p.add_argument("--limits", type=lambda s: [int(x) for x in s.split(",")], default=[8, 64],
                   help="max_points_per_node values (and leafsize of the kd-trees)")
    p.add_argument("--impls", type=lambda s: s.split(","), default=list(IMPLS),
                   help=f"comma-separated subset of {','.join(IMPLS)}")
    p.add_argument("--no-scans", dest="scans", action="store_false", help="skip the real scans")
    args = p.parse_args(argv)
    if "tessark" not in args.impls:
        args.impls.insert(0, "tessark")  # ratios and Open3D's depth need our build
    return args


def measure_all(args) -> None:
    print("times: median wall-clock seconds of one build from NumPy arrays (positions float64, colours float32)")
    print("B/pt added: RSS after the first build minus before, per point; held: the same once glibc has returned")
    print("  memory freed during the build (malloc_trim); peak: highest RSS during the build minus before")
    print("kd-trees keep a reference to the caller's array (no copy); tessark and Open3D hold their own points")
    print("open3d: PointCloud conversion not timed; Octree(max_depth = our depth).convert_from_point_cloud timed")
    print()
    rows = []
    with harness.scratch_folder(args.tmpdir, "build-") as tmp:
        for name, make in cases(args):
            start = time.perf_counter()
            rows += run_case(args, tmp, name, make)
            print(f"  measured {name} in {time.perf_counter() - start:.0f} s", flush=True)
    print()
    harness.print_table(HEADERS, rows)
    print()
    print(f"goals at {GOAL_N:.0e} random coloured points, limit {GOAL_LIMIT}: >= 10x faster than Open3D's octree, "
          f"faster than cKDTree, within 1.5x of pykdtree, <= {GOAL_BYTES_PER_POINT:.0f} bytes per point once built")


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
