"""Rendering speed: one ray per pixel through the octree, next to z-buffer projections.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_render.py            # room of 1e5, 1e6, 1e7 points and the real scans
    .venv/bin/python benchmarks/bench_render.py --quick    # small sizes, a few seconds
    .venv/bin/python benchmarks/bench_render.py --module DIR   # the _tessark found in DIR instead
    .venv/bin/python benchmarks/bench_render.py --counts build/counts   # also the walk's work per ray

Each cloud is measured in a fresh interpreter. Our time is `Node.render` of a 640 x 480
image (tree built and rendered once beforehand, untimed: the first render of a tree makes
the copy the rays walk). References on the same cloud and camera: Open3D's tensor point
cloud `project_to_rgbd_image` (positions converted to float32 outside the timing) and a
NumPy z-buffer (project, sort by pixel then depth, keep the nearest). Projections fill one
pixel per point; our rays see a point anywhere inside a cone of `pixel_dilation`
half-pixel diagonals, so sparse clouds fill more pixels for us. Ratios are reference
time / our time, so above 1 means we are faster. A second pass renders on one thread
(OMP_NUM_THREADS=1) and reports nanoseconds per ray. With --counts, a build of the module
configured with TESSARK_WALK_COUNTS (the `counts` preset; it counts, so it is never timed)
renders each cloud once by the plain walk and once as the render goes (by the leaves'
shadows where they apply, the walk with its pruning elsewhere) and reports the nodes
examined per ray (for the shadows: the nodes their search examines, spread over the rays,
plus the leaves each ray tests) and points tested per ray, and whether the two images
are the same to the bit.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

HEIGHT, WIDTH = 480, 640
SMALL_N, GOAL_N, BIG_N = 100_000, 1_000_000, 10_000_000
GOAL_SMALL_MS = 40.0  # at SMALL_N points, on the room
GOAL_BIG_RATIO = 4.0  # Open3D's time over ours at BIG_N points
GOAL_GROWTH = 1.3  # our time per image from GOAL_N to BIG_N points


# ---------------------------------------------------------------------------------------
# Projections used as references
# ---------------------------------------------------------------------------------------


def _rows_times(rows, m):
    """rows @ m for a 3 x 3 m, by columns: BLAS threads stall this small product on a busy machine."""
    return rows[:, :1] * m[0] + rows[:, 1:2] * m[1] + rows[:, 2:3] * m[2]


def numpy_zbuffer(points, colours, K, cam2world, hw):
    """Nearest point per pixel by projection; pixel (x, y) covers [x, x+1) x [y, y+1)."""
    height, width = hw
    rot, centre = cam2world[:3, :3], cam2world[:3, 3]
    cam = _rows_times(points - centre, rot)  # world to camera: R^T (p - c), row by row
    z = cam[:, 2]
    front = z > 0
    cam, z, rgb = cam[front], z[front], colours[front]
    pix = _rows_times(cam, K.T)
    u = np.floor(pix[:, 0] / z).astype(np.int64)
    v = np.floor(pix[:, 1] / z).astype(np.int64)
    inside = (u >= 0) & (u < width) & (v >= 0) & (v < height)
    index, z, rgb = (v * width + u)[inside], z[inside], rgb[inside]
    order = np.lexsort((z, index))
    index_sorted = index[order]
    first = np.empty(len(order), dtype=bool)
    first[:1] = True
    np.not_equal(index_sorted[1:], index_sorted[:-1], out=first[1:])
    nearest = order[first]
    image = np.zeros((height * width, 4), dtype=np.float32)
    image[:, 3] = -1.0
    image[index[nearest], :3] = rgb[nearest]
    image[index[nearest], 3] = z[nearest]
    return image.reshape(height, width, 4)


def open3d_projector(points, colours, K, cam2world, hw):
    import open3d as o3d

    cloud = o3d.t.geometry.PointCloud()
    cloud.point.positions = o3d.core.Tensor(points.astype(np.float32))
    cloud.point.colors = o3d.core.Tensor(np.ascontiguousarray(colours, dtype=np.float32))
    # Open3D rounds projected coordinates to the nearest pixel (centres at whole numbers);
    # ours are at +0.5, so its principal point moves by half a pixel to pick the same pixels.
    k_o3d = K.copy()
    k_o3d[0, 2] -= 0.5
    k_o3d[1, 2] -= 0.5
    intrinsics = o3d.core.Tensor(k_o3d)
    extrinsics = o3d.core.Tensor(np.linalg.inv(cam2world))
    height, width = hw

    def project():
        return cloud.project_to_rgbd_image(width, height, intrinsics, extrinsics,
                                           depth_scale=1.0, depth_max=1e9)

    def to_image(rgbd):
        depth = rgbd.depth.as_tensor().numpy().reshape(height, width)
        image = np.zeros((height, width, 4), dtype=np.float32)
        image[..., :3] = rgbd.color.as_tensor().numpy().reshape(height, width, 3)
        image[..., 3] = np.where(depth > 0, depth, -1.0)
        return image

    return project, to_image


# ---------------------------------------------------------------------------------------
# Worker: one cloud, all implementations, in its own interpreter
# ---------------------------------------------------------------------------------------


def filled(image) -> float:
    return float(np.mean(image[..., 3] != -1.0))


def not_behind(image, reference) -> float | None:
    """Share of pixels seen by both where the depth is at most 5 % beyond the z-buffer's.

    A projection keeps the nearest point that falls in a pixel, but on a sparse cloud that
    can be a background point showing through a gap between foreground points; our wider
    cone then rightly sees the foreground, nearer. Seeing farther than the point the
    projection found in the very same pixel is what would be wrong.
    """
    both = (image[..., 3] != -1.0) & (reference[..., 3] != -1.0)
    if not both.any():
        return None
    a, b = image[..., 3][both], reference[..., 3][both]
    return float(np.mean(a <= 1.05 * b))


def count_worker(job: dict, points, colours, K, pose, hw) -> dict:
    """Nodes examined and points tested per ray, by the plain walk and as the render goes, by the counting build."""
    tessark = harness.import_module_retrying("_tessark")
    node = tessark.Node(job["limit"], points, colours)
    out: dict = {"module": tessark.__file__}
    images = {}
    for pruning in (False, True):
        tessark._set_pruning(pruning)
        tessark._walk_counts()
        images[pruning] = np.asarray(node.render(K, pose, hw, job["dilation"]))
        rays, nodes, tested = tessark._walk_counts()
        out["render" if pruning else "plain"] = {"nodes": nodes / rays, "points": tested / rays}
    out["identical"] = images[False].tobytes() == images[True].tobytes()
    return out


def worker(job: dict) -> dict:
    points, colours = harness.load_cloud(job["cloud"])
    if colours is None:  # every implementation gets the same plain grey
        colours = np.full(points.shape, 0.5, dtype=np.float32)
    K, pose = np.array(job["K"]), np.array(job["pose"])
    hw = (HEIGHT, WIDTH)
    if job.get("counts"):
        return count_worker(job, points, colours, K, pose, hw)
    repeats, budget = job["repeats"], job["budget"]
    out: dict = {}

    tessark = harness.import_module_retrying("_tessark")
    out["module"] = tessark.__file__
    start = time.perf_counter()
    node = tessark.Node(job["limit"], points, colours)
    out["build_s"] = time.perf_counter() - start
    out["len"] = list(node.len())

    def ours():
        return node.render(K, pose, hw, job["dilation"])

    # What the first render keeps with the tree: the resident memory it adds, the image
    # itself freed.
    harness.release_free_heap()
    before = harness.rss_bytes()
    first_image = ours()
    del first_image
    harness.release_free_heap()
    out["first_render_kept_bytes"] = harness.rss_bytes() - before
    if job.get("ours_only"):
        out["tessark"] = {"times": harness.time_runs(ours, repeats, budget=budget)}
        return out

    def numpy_ref():
        return numpy_zbuffer(points, colours, K, pose, hw)

    # One untimed call of each first: it starts thread pools and gives the images compared.
    reference = numpy_ref()
    images = {"tessark": ours(), "numpy": reference}
    fns = {"tessark": ours, "numpy": numpy_ref}
    try:
        project, to_image = open3d_projector(points, colours, K, pose, hw)
    except ImportError as exc:
        out["open3d"] = {"skipped": f"import failed: {exc}"}
    else:
        images["open3d"] = to_image(project())
        fns["open3d"] = project
    times = harness.time_interleaved(fns, repeats, budget=budget)
    for name, image in images.items():
        out[name] = {"times": times[name], "fill": filled(image), "not_behind": not_behind(image, reference)}
    return out


# ---------------------------------------------------------------------------------------
# Cases and driver
# ---------------------------------------------------------------------------------------


def object_camera(points: np.ndarray, view: np.ndarray, up: np.ndarray, f: float) -> np.ndarray:
    """A camera on the side `view` of the object, far enough that it fills ~70 % of the height."""
    lo, hi = points.min(axis=0), points.max(axis=0)
    centre = (lo + hi) / 2
    view = np.asarray(view, dtype=np.float64)
    across = np.abs(np.cross(view, hi - lo)).max()  # extent across the line of sight
    depth = np.abs(view @ (hi - lo))
    distance = across * f / (0.7 * HEIGHT) + depth / 2
    return clouds.look_at(centre + distance * view, centre, up)


def cases(args) -> list[dict]:
    f = 525.0
    out = []
    for n in args.sizes:
        out.append({"name": f"room {n:.0e}", "make": lambda n=n: clouds.room_cloud(n),
                    "K": clouds.square_pinhole(f, WIDTH / 2, HEIGHT / 2), "pose": clouds.room_camera(),
                    "camera": "inside the room, looking along +x"})
    if not args.scans:
        return out
    folder, why = clouds.data_dir()
    if folder is None:
        print(why)
        return out
    read = lambda name: (lambda: clouds.read_scan(name, folder))  # noqa: E731
    # The scans' own cameras put pixel centres at whole numbers; ours are at +0.5, so their
    # principal points move by half a pixel and each point lands on its own pixel's ray.
    out.append({"name": "office1.pcd", "make": read("office1.pcd"),
                "K": clouds.square_pinhole(f, 320.5, 240.5), "pose": np.eye(4),
                "camera": "its own: f 525, principal point (320, 240) in the scan's convention"})
    out.append({"name": "milk_cartoon_all_small_clorox.pcd", "make": read("milk_cartoon_all_small_clorox.pcd"),
                "K": clouds.square_pinhole(f, 320.0, 240.0), "pose": np.eye(4),
                "camera": "its own: f 525, principal point (319.5, 239.5) in the scan's convention"})
    out.append({"name": "milk_color.pcd", "make": read("milk_color.pcd"),
                "K": clouds.square_pinhole(f, WIDTH / 2, HEIGHT / 2), "view": (0.0, 0.0, -1.0), "up": (0.0, -1.0, 0.0),
                "camera": "on the sensor's side, looking at the carton"})
    out.append({"name": "bunny.ply", "make": read("bunny.ply"),
                "K": clouds.square_pinhole(f, WIDTH / 2, HEIGHT / 2), "view": (0.0, 0.0, 1.0), "up": (0.0, 1.0, 0.0),
                "camera": "in front of the bunny (+z), looking at it; no colours, all get grey"})
    return out


HEADERS = ["case", "points", "limit", "implementation", "runs", "median ms", "Mpix/s", "filled", "not behind numpy",
           "ref/ours", "goal"]


def goal_of(case: dict, n: int, ms: float, ratio: float | None) -> str:
    """The issue's goal for this case and our verdict; ratio is Open3D's time over ours."""
    room = case["name"].startswith("room")
    if room and n == SMALL_N:
        return f"< {GOAL_SMALL_MS:.0f} ms: {harness.yes_no(ms < GOAL_SMALL_MS)}"
    if ratio is None:
        return ""
    if room and n == BIG_N:
        return f"open3d/ours >= {GOAL_BIG_RATIO:.0f}: {harness.yes_no(ratio >= GOAL_BIG_RATIO)}"
    if (room and n == GOAL_N) or case["name"] == "office1.pcd":
        return f"open3d/ours >= 1: {harness.yes_no(ratio >= 1.0)}"
    return ""


def run_case(args, tmp: Path, case: dict, env: dict) -> tuple[list[list[str]], list[dict]]:
    points, colours = case["make"]()
    n = len(points)
    pose = case.get("pose")
    if pose is None:
        pose = object_camera(points, np.array(case["view"]), np.array(case["up"]), case["K"][0, 0])
    ref = harness.save_cloud(tmp, "cloud", points, colours)
    del points, colours
    rows, infos = [], []
    try:
        for limit in args.limits:
            job = {"cloud": ref, "K": case["K"].tolist(), "pose": pose.tolist(), "limit": limit,
                   "dilation": args.dilation, "repeats": args.repeats if n < args.large else args.repeats_large,
                   "budget": args.budget}
            res = harness.run_worker(__file__, job, env=env)
            single = harness.run_worker(__file__, {**job, "ours_only": True}, env={**env, "OMP_NUM_THREADS": "1"})
            if "error" in res or "error" in single:
                rows.append([case["name"], f"{n}", f"{limit}", "all", res.get("error", single.get("error"))] + [""] * 6)
                continue
            ours_t = harness.median(res["tessark"]["times"])
            open3d_t = harness.median(res["open3d"]["times"]) if "times" in res["open3d"] else None
            ratio = open3d_t / ours_t if open3d_t else None
            for impl, label in (("tessark", "tessark render"), ("open3d", "open3d project_to_rgbd_image"),
                                ("numpy", "numpy z-buffer")):
                r = res[impl]
                if "times" not in r:
                    rows.append([case["name"], f"{n}", f"{limit}", label, r.get("skipped", "?")] + [""] * 6)
                    continue
                t = harness.median(r["times"])
                rows.append([case["name"], f"{n}", f"{limit}", label, f"{len(r['times'])}", f"{t * 1e3:.1f}",
                             f"{HEIGHT * WIDTH / t / 1e6:.2f}", f"{r['fill']:.3f}", harness.fmt(r["not_behind"], ".3f"),
                             "" if impl == "tessark" else f"{t / ours_t:.2f}",
                             goal_of(case, n, t * 1e3, ratio) if impl == "tessark" else ""])
            counted = None
            if args.counts:
                counted = harness.run_worker(__file__, {**job, "counts": True},
                                             env={"PYTHONPATH": str(args.counts.resolve())})
            infos.append({"counted": counted})
            infos[-1].update({"case": case["name"], "n": n, "limit": limit, "ours_s": ours_t,
                          "ours_best_s": min(res["tessark"]["times"]), "build_s": res["build_s"], "len": res["len"],
                          "ns_per_ray": harness.median(single["tessark"]["times"]) / (HEIGHT * WIDTH) * 1e9,
                          "kept_bytes": res["first_render_kept_bytes"], "module": res["module"]})
    finally:
        harness.remove_cloud(ref)
    return rows, infos


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[SMALL_N, GOAL_N, BIG_N], counted="room point counts",
                            repeats=7, repeats_large=5, quick_repeats_large=2, budget=20.0)
    p.add_argument("--limits", type=lambda s: [int(x) for x in s.split(",")], default=[8, 64],
                   help="max_points_per_node of the rendered trees, comma-separated (default 8,64)")
    p.add_argument("--dilation", type=int, default=4, help="pixel_dilation passed to render (its default is 4)")
    p.add_argument("--no-scans", dest="scans", action="store_false", help="skip the real scans")
    p.add_argument("--counts", type=Path, default=None,
                   help="a folder holding a counting build of _tessark (the `counts` preset) to count the walk's work")
    p.add_argument("--module", type=Path, default=None,
                   help="a folder holding another build of _tessark to measure (it goes first on PYTHONPATH)")
    return p.parse_args(argv)


def measure_all(args) -> None:
    env = {"PYTHONPATH": str(args.module.resolve())} if args.module else {}
    print(f"{WIDTH} x {HEIGHT} images, pixel_dilation {args.dilation}; median of runs after one untimed call;")
    print("  the implementations take turns run by run, so a busy spell on the machine hits them alike")
    print("Mpix/s: pixels per second (for tessark: rays per second); filled: share of pixels that see a point")
    print("not behind numpy: share of pixels seen by both whose depth is at most 5 % beyond the NumPy z-buffer's")
    print("  (where a sparse cloud lets the z-buffer see background through gaps, a nearer depth is right)")
    rows, infos = [], []
    with harness.scratch_folder(args.tmpdir, "render-") as tmp:
        for case in cases(args):
            start = time.perf_counter()
            new, found = run_case(args, tmp, case, env)
            rows += new
            infos += found
            for info in found:
                print(f"  measured {case['name']} (limit {info['limit']}) in {time.perf_counter() - start:.0f} s; "
                      f"camera {case['camera']}; tree (nodes, depth, points) = {tuple(info['len'])}, "
                      f"built in {info['build_s']:.2f} s", flush=True)
    if infos:
        print(f"module: {infos[0]['module']}")
    print()
    harness.print_table(HEADERS, rows)
    print()
    harness.print_table(["case", "points", "limit", "one thread: ns per ray", "kept by the first render, bytes per point"],
                        [[i["case"], f"{i['n']}", f"{i['limit']}", f"{i['ns_per_ray']:.0f}",
                         f"{i['kept_bytes'] / i['n']:.1f}"] for i in infos])
    counted = [i for i in infos if i["counted"]]
    if counted:
        print()
        print(f"the walk's work per ray, counted by {counted[0]['counted'].get('module', '?')}:")
        rows = []
        for i in counted:
            c = i["counted"]
            if "error" in c:
                rows.append([i["case"], f"{i['n']}", f"{i['limit']}", c["error"], "", "", "", ""])
                continue
            rows.append([i["case"], f"{i['n']}", f"{i['limit']}", f"{c['plain']['nodes']:.1f}",
                         f"{c['render']['nodes']:.1f}", f"{c['plain']['points']:.1f}", f"{c['render']['points']:.1f}",
                         harness.yes_no(c["identical"])])
        harness.print_table(["case", "points", "limit", "nodes per ray, plain walk", "render",
                             "points tested per ray, plain walk", "render", "images identical"], rows)
    print()
    for limit in args.limits:
        by_n = {i["n"]: i for i in infos if i["case"].startswith("room") and i["limit"] == limit}
        small, big = by_n.get(GOAL_N), by_n.get(BIG_N)
        if small and big:
            growth = big["ours_s"] / small["ours_s"]
            best = big["ours_best_s"] / small["ours_best_s"]  # noise only adds time, so this one is steadier
            print(f"limit {limit}: time per image from {GOAL_N:.0e} to {BIG_N:.0e} room points grows {growth:.2f}x by "
                  f"medians, {best:.2f}x by best runs (goal <= {GOAL_GROWTH}x by medians: "
                  f"{harness.yes_no(growth <= GOAL_GROWTH)})")
    print(f"goals: at {GOAL_N:.0e} points (room) and on office1.pcd from its own camera, at least as fast as "
          f"Open3D's projection; at {BIG_N:.0e} points at least {GOAL_BIG_RATIO:.0f}x faster; time per image grows "
          f"<= {GOAL_GROWTH}x from {GOAL_N:.0e} to {BIG_N:.0e} points; under {GOAL_SMALL_MS:.0f} ms at {SMALL_N:.0e}")


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
