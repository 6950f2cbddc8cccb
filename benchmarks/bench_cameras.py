"""Cameras beyond the pinhole: on a split plane, lens distortion, a panorama, a map and the nearest mode.

Run by hand, for example:

    .venv/bin/python benchmarks/bench_cameras.py                 # the 1e6-point room
    .venv/bin/python benchmarks/bench_cameras.py --sizes 1e5      # a smaller room, quicker
    .venv/bin/python benchmarks/bench_cameras.py --counts build/counts    # also the walk's work per ray
    .venv/bin/python benchmarks/bench_cameras.py --compare DIR    # another build of _tessark, in turns

On the room of `benchmarks/bench_render.py` (limit 64), each view about 307,000 rays, from
the room's camera unless said otherwise (tree built and every view rendered once
beforehand, untimed), medians of runs taken in turns:
- the pinhole 640 x 480 view, 0.1 m off the root's middle y plane (y = 4 in the 8 m deep
  room), against which every other row is measured per ray;
- the same camera exactly on that plane, which is a split plane of every level;
- an OPENCV 640 x 480 view (COLMAP's k1 k2 p1 p2), same K and pose; the camera's rays
  are computed once per camera and kept, as for a dataset whose views share one camera;
- a 784 x 392 panorama from the same point;
- a top-down map of the whole room, 620 x 496 pixels, in the default mode and in the
  nearest mode (which the `map` command uses);
- `nearest=True` (the nearest point in each pixel's cone, whichever box holds it) for the
  pinhole view, at the default cone (dilation 4) and at a wide one (12); the row at
  dilation 12 is measured against the pinhole's default mode at dilation 12.
A second pass runs on one thread (OMP_NUM_THREADS=1) and gives nanoseconds per ray. With
--counts, a build of the module configured with TESSARK_WALK_COUNTS (the `counts` preset;
it counts, so it is never timed) renders each view once and reports the boxes examined
and the points tested per ray. With --compare, a second build is timed too: the two take
turns, worker by worker, and its rows come out beside the installed module's.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import clouds
import harness

HEIGHT, WIDTH = 480, 640
F = 525.0
LIMIT = 64
OPENCV = [F, F, WIDTH / 2, HEIGHT / 2, -0.25, 0.08, 0.0007, -0.0004]
ON_PLANE_Y = 4.0  # the root's middle y plane: the room's points span 0..8 in y
PANORAMA_WIDTH = 784
MAP_RESOLUTION = 10.0 / 620  # 620 x 496 pixels over the 10 x 8 m room

# The goals per ray, against the pinhole off the plane (at the same dilation).
CASES = {
    "pinhole": ("pinhole 640x480, 0.1 m off the plane", None),
    "on plane": ("pinhole 640x480, on the split plane", 1.15),
    "opencv": ("OPENCV 640x480", 1.15),
    "panorama": (f"panorama {PANORAMA_WIDTH}x{PANORAMA_WIDTH // 2}", 1.25),
    "map": ("top-down map 620x496", 1.25),
    "map nearest": ("top-down map, nearest (the map command's)", None),
    "nearest": ("nearest, dilation 4", 1.5),
    "wide": ("pinhole, dilation 12", None),
    "wide nearest": ("nearest, dilation 12", 2.0),
}


def views():
    """Each case's view, dilation and nearest flag."""
    import tessark
    from tessark.render import ortho_view, panorama_view

    pose = clouds.room_camera()
    on_plane = pose.copy()
    on_plane[1, 3] = ON_PLANE_Y
    K = clouds.square_pinhole(F, WIDTH / 2, HEIGHT / 2)
    pinhole = tessark.View("pinhole", K, pose, HEIGHT, WIDTH)
    return {
        "pinhole": (pinhole, 4, False),
        "on plane": (tessark.View("on plane", K, on_plane, HEIGHT, WIDTH), 4, False),
        "opencv": (tessark.View("opencv", None, pose, HEIGHT, WIDTH, model="OPENCV", params=np.array(OPENCV)), 4,
                   False),
        "panorama": (panorama_view(pose[:3, 3], PANORAMA_WIDTH, forward=pose[:3, 2], up=-pose[:3, 1]), 4, False),
        "map": (ortho_view((0.0, 0.0, 0.0), clouds.ROOM_SIZE, MAP_RESOLUTION), 4, False),
        "map nearest": (ortho_view((0.0, 0.0, 0.0), clouds.ROOM_SIZE, MAP_RESOLUTION), 4, True),
        "nearest": (pinhole, 4, True),
        "wide": (pinhole, 12, False),
        "wide nearest": (pinhole, 12, True),
    }


def worker(job: dict) -> dict:
    points, colours = harness.load_cloud(job["cloud"])
    tessark = harness.import_module_retrying("_tessark")
    from tessark.render import render_view

    node = tessark.Node(LIMIT, points, colours)
    del points, colours
    cases = views()
    out: dict = {"module": tessark.__file__, "rays": {k: v[0].height * v[0].width for k, v in cases.items()}}
    images = {}
    for name, (view, dilation, nearest) in cases.items():  # rays computed and kept, the tree's copy made
        images[name] = render_view(node, view, dilation, nearest=nearest)
    if job.get("counts"):
        counted = {}
        for name, (view, dilation, nearest) in cases.items():
            tessark._walk_counts()
            render_view(node, view, dilation, nearest=nearest)
            rays, nodes, tested = tessark._walk_counts()
            counted[name] = {"nodes": nodes / max(rays, 1), "points": tested / max(rays, 1), "rays": rays}
        out["counts"] = counted
        return out
    times = harness.time_interleaved(
        {name: (lambda v=view, d=dilation, n=nearest: render_view(node, v, d, nearest=n))
         for name, (view, dilation, nearest) in cases.items()},
        job["repeats"],
    )
    out["times"] = times
    return out


def parse_args(argv=None):
    p = harness.BenchParser(__doc__.split("\n\n")[0], full_sizes=[1_000_000], counted="room point counts",
                            repeats=7, repeats_large=7, quick_repeats_large=3, budget=60.0)
    p.add_argument("--rounds", type=int, default=2, help="workers per build, taking turns (the runs split between them)")
    p.add_argument("--counts", type=Path, default=None,
                   help="a folder holding a counting build of _tessark (the `counts` preset) to count the walk's work")
    p.add_argument("--compare", type=Path, default=None,
                   help="a folder holding another build of _tessark, timed in turns with the installed one")
    p.add_argument("--compare-counts", type=Path, default=None,
                   help="a folder holding the counting build of the --compare build's code")
    return p.parse_args(argv)


def measure_all(args) -> None:
    builds = {"installed": {}}
    if args.compare:
        builds["compare"] = {"PYTHONPATH": str(args.compare.resolve())}
    print(f"room of --sizes points, limit {LIMIT}; medians of {args.repeats} runs over {args.rounds} workers per build,")
    print("  the views taking turns run by run and the builds worker by worker; per ray: ms per ray over the")
    print("  pinhole's off the plane (at the same dilation for dilation 12)")
    with harness.scratch_folder(args.tmpdir, "cameras-") as tmp:
        for n in args.sizes:
            points, colours = clouds.room_cloud(n)
            ref = harness.save_cloud(tmp, "room", points, colours)
            del points, colours
            per_round = max(1, -(-args.repeats // args.rounds))
            times: dict = {b: {} for b in builds}
            modules = {}
            rays = {}
            for _ in range(args.rounds):
                for build, env in builds.items():
                    res = harness.run_worker(__file__, {"cloud": ref, "repeats": per_round}, env=env)
                    if "error" in res:
                        print(f"{build}: {res['error']}")
                        return
                    modules[build], rays = res["module"], res["rays"]
                    for name, t in res["times"].items():
                        times[build].setdefault(name, []).extend(t)
            single = {build: harness.run_worker(__file__, {"cloud": ref, "repeats": 3},
                                                env={**env, "OMP_NUM_THREADS": "1"})
                      for build, env in builds.items()}
            counted = {}
            for build, folder in (("installed", args.counts), ("compare", args.compare_counts)):
                if folder is not None and build in builds:
                    counted[build] = harness.run_worker(__file__, {"cloud": ref, "counts": True},
                                                        env={"PYTHONPATH": str(folder.resolve())})
            harness.remove_cloud(ref)
            for build in builds:
                print(f"\nroom {n:.0e}, {build}: {modules[build]}")
                if build in counted:
                    print(f"counts by {counted[build].get('module', counted[build].get('error', '?'))}")
                print_rows(times[build], single[build], rays, counted.get(build))
            if "compare" in builds:
                print(f"\nroom {n:.0e}: installed over compare, median ms")
                harness.print_table(["case", "installed / compare"],
                                    [[CASES[k][0], f"{harness.median(times['installed'][k]) / harness.median(times['compare'][k]):.2f}"]
                                     for k in CASES])


def print_rows(times: dict, single: dict, rays: dict, counted: dict | None) -> None:
    per_ray = {k: harness.median(t) / rays[k] for k, t in times.items()}
    rows = []
    for key, (label, goal) in CASES.items():
        base = per_ray["wide" if key == "wide nearest" else "pinhole"]
        ratio = per_ray[key] / base
        goal_text = "" if goal is None else f"<= {goal}: {harness.yes_no(ratio <= goal)}"
        ns = "-" if "error" in single else f"{harness.median(single['times'][key]) / rays[key] * 1e9:.0f}"
        c = counted["counts"][key] if counted and "counts" in counted else None
        rows.append([label, f"{rays[key]}", f"{1000 * harness.median(times[key]):.1f}", f"{ratio:.2f}", goal_text,
                     harness.fmt(c and c["nodes"], ".1f"), harness.fmt(c and c["points"], ".1f"), ns])
    harness.print_table(["case", "rays", "ms", "per ray / pinhole", "goal", "boxes per ray", "points per ray",
                         "one thread: ns per ray"], rows)


if __name__ == "__main__":
    harness.run_script(sys.argv[1:], parse_args, worker, measure_all)
