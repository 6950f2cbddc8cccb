"""Rendering a dataset of scans on a Dask cluster of worker processes.

The files must be those `tessark render` writes for each scan alone, a rerun
must render only what is missing, a killed worker must cost a task a retry
and not the run, and a scan that cannot be read must fail alone. Clusters are
small: two workers of one task each, tiny clouds and images.
"""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tessark
from support import read_png, run_python, write_nerf
from tessark import distributed as dataset
from tessark.cli import main

pytest.importorskip("PIL.Image", reason="the pictures are written as PNGs with the viz extra")
needs_dask = pytest.mark.skipif(
    importlib.util.find_spec("distributed") is None, reason="the cluster runner needs the distributed extra"
)


def slab(count, seed, coloured=True):
    """Points in a slab 2 to 4 in front of the cameras of write_nerf."""
    rng = np.random.default_rng(seed)
    points = rng.uniform([-1.5, -1.0, -4.0], [1.5, 1.0, -2.0], size=(count, 3))
    return points, rng.uniform(size=(count, 3)).astype(np.float32) if coloured else None


def write_manifest(folder, scans):
    path = folder / "manifest.json"
    path.write_text(json.dumps({"scans": scans}))
    return path


def write_colmap_opencv(folder, names, width=48, height=32, points=None):
    """A COLMAP text model of one OPENCV camera, with lens distortion, posed as write_nerf poses its views,
    and the coloured points (positions, colours in 0..1) given, without tracks."""
    folder.mkdir(parents=True, exist_ok=True)
    focal = 0.75 * width
    (folder / "cameras.txt").write_text(f"1 OPENCV {width} {height} {focal} {focal} {width / 2} {height / 2} -0.2 0.05 0.01 -0.01\n")
    # Looking along -z with y up: world-to-camera is a half turn about x, the centre at (0.1 i, 0, 0).
    lines = [f"{i + 1} 0 1 0 0 {-0.1 * i} 0 0 1 {name}\n\n" for i, name in enumerate(names)]
    (folder / "images.txt").write_text("".join(lines))
    rows = []
    if points is not None:
        for i, (xyz, rgb) in enumerate(zip(*points)):
            rows.append(f"{i + 1} {' '.join(map(repr, xyz.tolist()))} {' '.join(str(round(c * 255)) for c in rgb)} 0.5\n")
    (folder / "points3D.txt").write_text("".join(rows))
    return folder


@pytest.fixture
def scans(tmp_path):
    """Two scans, a coloured point file seen in the seamless mode and an uncoloured saved tree seen
    through a distorting lens, and the options of `tessark render` that render each alone as the
    manifest says."""
    points, colours = slab(3000, seed=7)
    np.savez(tmp_path / "slab.npz", points=points, colours=colours)
    tessark.Node(16, slab(2000, seed=8, coloured=False)[0]).save(str(tmp_path / "bare.octree"))
    write_nerf(tmp_path / "cams-slab", ["train/a.png", "train/b.png", "test/c", "d.jpg", "e"])
    write_colmap_opencv(tmp_path / "cams-bare", ["x.png", "y.png", "z.png"])
    entries = [
        {"name": "slab", "cloud": "slab.npz", "cameras": "cams-slab/transforms.json", "max_points_per_node": 8,
         "pixel_dilation": 2, "nearest": True},
        # Defaults for the rest.
        {"name": "bare", "cloud": "bare.octree", "cameras": "cams-bare"},
    ]
    serial = {
        "slab": [tmp_path / "slab.npz", "--cameras", tmp_path / "cams-slab", "--max-points", 8, "--dilation", 2, "--nearest"],
        "bare": [tmp_path / "bare.octree", "--cameras", tmp_path / "cams-bare"],
    }
    return write_manifest(tmp_path, entries), serial


def render_serially(serial, out, *options):
    """What `tessark render` writes for each scan alone: {scan: {file name: bytes}}."""
    files = {}
    for name, argv in serial.items():
        assert main([str(a) for a in ["render", *argv, "--out", out / name, *options]]) == 0
        files[name] = read_folder(out / name)
    return files


def read_folder(folder):
    """{path under folder: bytes} of every file, in kept folders too."""
    # A worker killed while writing may leave its temporary file; nothing
    # else may stand beside the pictures.
    paths = [path for path in sorted(folder.rglob("*")) if path.is_file() and not path.name.startswith(".tessark-")]
    return {str(path.relative_to(folder)): path.read_bytes() for path in paths}


def dead_pid():
    """The PID of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.fixture(scope="module")
def client():
    """A client of a two-worker local cluster, shared by the tests that leave it as it was."""
    if importlib.util.find_spec("distributed") is None:
        pytest.skip("the cluster runner needs the distributed extra")
    with dataset.local_client(2) as client:
        yield client


@needs_dask
def test_the_dataset_command_writes_what_render_writes_for_each_scan(tmp_path, capsys, scans):
    manifest, serial = scans
    expected = render_serially(serial, tmp_path / "serial", "--depth-scale", 5000)
    capsys.readouterr()
    status = main(["render-dataset", str(manifest), "--out", str(tmp_path / "out"), "--workers", "2",
                   "--depth-scale", "5000", "--batch-size", "2"])
    printed, err = capsys.readouterr()
    assert status == 0, err
    assert "2 scans on a local cluster" in printed and "2 workers" in printed
    assert "rendered 8 views, skipped 0, failed 0" in printed
    assert "less than 1%" not in printed and "warning" not in err
    assert sorted(os.listdir(tmp_path / "out")) == ["bare", "slab"]
    for name, files in expected.items():
        assert len(files) == 2 * len(tessark.read_cameras(tmp_path / f"cams-{name}"))
        assert read_folder(tmp_path / "out" / name) == files, name
    assert {view.model for view in tessark.read_cameras(tmp_path / "cams-bare")} == {"OPENCV"}
    # The views see the clouds, so the lens and the mode show in the files compared.
    for path in (tmp_path / "out").glob("*/*.depth.png"):
        assert (read_png(path)[2] > 0).mean() > 0.3, path


@needs_dask
def test_local_workers_are_processes_that_split_the_cores(client):
    threads = str(max(1, (os.cpu_count() or 1) // 2))
    assert list(client.run(os.environ.get, "OMP_NUM_THREADS").values()) == [threads, threads]
    assert list(client.nthreads().values()) == [1, 1]
    pids = set(client.run(os.getpid).values())
    assert len(pids) == 2 and os.getpid() not in pids


@needs_dask
def test_a_local_cluster_refuses_to_fork_its_workers():
    import dask

    with dask.config.set({"distributed.worker.multiprocessing-method": "fork"}):
        with pytest.raises(ValueError, match="start worker processes with 'fork'"):
            with dataset.local_client(1):
                pass


@needs_dask
def test_a_rerun_renders_only_what_is_missing(tmp_path, scans, client):
    from distributed import get_task_stream

    def tasks(stream, name):
        return [task for task in stream.data if str(task["key"]).startswith(name)]

    manifest, _ = scans
    out = tmp_path / "out"
    with get_task_stream(client) as stream:
        first = dataset.render_dataset(manifest, out, client, progress=False, batch_size=2)
    assert (first.rendered, first.skipped, first.failed, first.failures) == (8, 0, 0, ())
    # One tree per scan, however many batches render it.
    assert len(tasks(stream, "build_tree")) == 2 and len(tasks(stream, "render_batch")) == 5
    paths = sorted(out.glob("*/*.png"))
    before = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in paths}

    with get_task_stream(client) as stream:
        second = dataset.render_dataset(manifest, out, client, progress=False)
    assert (second.rendered, second.skipped, second.failed) == (0, 8, 0)
    assert tasks(stream, "build_tree") == [], "nothing to render needs no tree"
    assert {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in paths} == before

    # A view with one file gone was not finished: it alone is rendered again.
    (out / "slab" / "c.depth.png").unlink()
    third = dataset.render_dataset(manifest, out, client, progress=False)
    assert (third.rendered, third.skipped, third.failed) == (1, 7, 0)
    assert sorted(out.glob("*/*.png")) == paths
    for path in paths:
        redone = path.name.startswith("c.") and path.parent.name == "slab"
        assert path.read_bytes() == before[path][0]
        assert (path.stat().st_mtime_ns != before[path][1]) == redone, path

    # Files written at another depth scale are not kept: a folder never mixes scales.
    fourth = dataset.render_dataset(manifest, out, client, progress=False, depth_scale=500)
    assert (fourth.rendered, fourth.skipped, fourth.failed) == (8, 0, 0)
    assert {tessark.read_depth_scale(path) for path in out.glob("*/*.depth.png")} == {500.0}


# scan -> (its cloud, its cameras, views it loses, what stderr says of it)
BAD_SCANS = {
    "missing-cloud": ("gone.npz", "cams", 2, "scan 'missing-cloud': {t}/gone.npz: No such file or directory"),
    "junk-cloud": ("junk.npy", "cams", 2, "scan 'junk-cloud': cannot read points from {t}/junk.npy"),
    "junk-tree": ("junk.octree", "cams", 2, "scan 'junk-tree': {t}/junk.octree is not an octree file (it does not start"),
    "empty-cloud": ("empty.xyz", "cams", 2, "scan 'empty-cloud': {t}/empty.xyz: the file holds no points"),
    "broken-cameras": ("slab.npz", "broken", 0, "scan 'broken-cameras': cannot read cameras from {t}/broken"),
    "missing-cameras": ("slab.npz", "nowhere", 0, "scan 'missing-cameras': {t}/nowhere: No such file or directory"),
    # Read and built, but too deep for the scale: each view fails on its own.
    "too-far": ("far.npz", "cams", 2, "scan 'too-far', view 'b': cannot write {t}/out/too-far/b.depth.png"),
}


@needs_dask
def test_scans_that_cannot_be_read_fail_alone(tmp_path, capsys, client):
    points, colours = slab(500, seed=9)
    np.savez(tmp_path / "slab.npz", points=points, colours=colours)
    # Behind the cameras: what a pose in OpenCV axes read as OpenGL sees.
    np.savez(tmp_path / "behind.npz", points=points * [1, 1, -1], colours=colours)
    # The same slab 40 times as large and as far: depths of 80 to 160 do not fit the default millimetres.
    np.savez(tmp_path / "far.npz", points=slab(500, seed=10)[0] * 40)
    (tmp_path / "junk.npy").write_bytes(b"not numpy")
    (tmp_path / "junk.octree").write_bytes(b"junk")
    (tmp_path / "empty.xyz").write_bytes(b"")
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "transforms.json").write_text("{")
    write_nerf(tmp_path / "cams", ["a.png", "b.png"])
    entries = [{"name": "good", "cloud": "slab.npz", "cameras": "cams"}]
    # Rendered, but blind: warned about and counted, not failed.
    entries += [
        {"name": "behind", "cloud": "behind.npz", "cameras": "cams"},
        {"name": "bare-rays", "cloud": "slab.npz", "cameras": "cams", "pixel_dilation": 0},
    ]
    entries += [{"name": name, "cloud": cloud, "cameras": cameras} for name, (cloud, cameras, _, _) in BAD_SCANS.items()]
    manifest = write_manifest(tmp_path, entries)
    capsys.readouterr()

    # The running cluster, through its scheduler's address.
    address = client.scheduler.address
    status = main(["render-dataset", str(manifest), "--out", str(tmp_path / "out"), "--scheduler", address])
    printed, err = capsys.readouterr()
    assert status == 1
    lost = sum(views for _, _, views, _ in BAD_SCANS.values())
    # Every view of a scan whose cloud failed counts; the scans whose camera file failed are counted apart.
    assert f"rendered 6 views, skipped 0, failed {lost} " in printed
    assert printed.rstrip().endswith(
        "; views that see less than 1% of their pixels: 4 (see the warnings); 2 more scans failed whose views could "
        "not be listed"
    )
    assert sorted(os.listdir(tmp_path / "out" / "good")) == ["a.colour.png", "a.depth.png", "b.colour.png", "b.depth.png"]
    warnings = [line for line in err.splitlines() if line.startswith("tessark: warning: ")]
    # One line per scan, not per view.
    assert warnings == [
        "tessark: warning: 2 views of scan 'bare-rays' see a point in less than 1% of their pixels (bare-rays/a, "
        'bare-rays/b; 2 see nothing): with "pixel_dilation": 0 a ray has no cone and passes between '
        'the points of all but the densest clouds; try the default, "pixel_dilation": 4',
        "tessark: warning: 2 views of scan 'behind' see a point in less than 1% of their pixels (behind/a, behind/b; "
        "2 see nothing): check the camera file's axes: a NeRF transform_matrix is "
        "camera-to-world in OpenGL axes (x right, y up, looking along -z); a COLMAP image holds world-to-camera "
        "in OpenCV axes (x right, y down, looking along +z)",
    ]
    lines = [line for line in err.splitlines() if line not in warnings]
    assert all(line.startswith("tessark: error: scan ") for line in lines), err
    for name, (_, _, _, reason) in BAD_SCANS.items():
        assert any(reason.format(t=tmp_path) in line for line in lines), (name, err)
    # Nothing of a view that failed stands under its name.
    assert os.listdir(tmp_path / "out" / "too-far") == []


@needs_dask
def test_a_killed_worker_costs_its_task_a_retry_not_the_run(tmp_path):
    points, colours = slab(200_000, seed=11)
    np.savez(tmp_path / "big.npz", points=points, colours=colours)
    write_nerf(tmp_path / "cams", [f"v{i:02d}" for i in range(16)], width=320, height=240)
    manifest = write_manifest(tmp_path, [{"name": "big", "cloud": "big.npz", "cameras": "cams"}])
    expected = render_serially({"big": [tmp_path / "big.npz", "--cameras", tmp_path / "cams"]}, tmp_path / "serial")

    with dataset.local_client(2) as client:
        pids = client.run(os.getpid)
        outcome = {}
        run = threading.Thread(
            target=lambda: outcome.update(summary=dataset.render_dataset(manifest, tmp_path / "out", client, progress=False))
        )
        run.start()
        victim = wait_for_a_running_batch(client)
        os.kill(pids[victim], signal.SIGKILL)
        run.join(timeout=120)
        assert not run.is_alive()
        # The scheduler saw the batch lose its worker, and ran it again elsewhere.
        lost = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.task_prefixes["render_batch"].suspicious)
        assert lost >= 1
        assert pids[victim] not in client.run(os.getpid).values()

    summary = outcome["summary"]
    assert (summary.rendered, summary.skipped, summary.failed, summary.failures) == (16, 0, 0, ())
    assert read_folder(tmp_path / "out" / "big") == expected["big"]


def wait_for_a_running_batch(client, timeout=60.0):
    """The address of a worker while it is running a batch of views."""

    def running(dask_worker):
        return [str(ts.key) for ts in dask_worker.state.executing if str(ts.key).startswith("render_batch")]

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for address, keys in client.run(running).items():
            if keys:
                return address
        time.sleep(0.01)
    raise AssertionError("no batch ran within the timeout")


# case -> (the manifest's text, what the error says after the manifest's path)
MANIFESTS = {
    "not JSON": ("{", "not a JSON file"),
    "no list of scans": ('{"scan": []}', 'expected an object with a list "scans"'),
    "no scans": ('{"scans": []}', 'the list "scans" is empty'),
    "entry that is no object": ('{"scans": ["a"]}', "scans[0]: expected an object, got str"),
    "missing cameras": ('{"scans": [{"name": "a", "cloud": "a.ply"}]}', "scans[0] ('a'): 'cameras' is missing"),
    "name that is no string": ('{"scans": [{"name": 3, "cloud": "a.ply", "cameras": "c"}]}', "scans[0]: 'name' must be a non-empty string, got 3"),
    "unknown key": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "max_points": 4}]}',
        "scans[0] ('a'): unknown key 'max_points'",
    ),
    "name with a slash": ('{"scans": [{"name": "a/b", "cloud": "a.ply", "cameras": "c"}]}', "a folder name without slashes, got 'a/b'"),
    "name taken twice": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c"}, {"name": "a", "cloud": "b.ply", "cameras": "c"}]}',
        "scans[1]: the name 'a' is already taken by scans[0]",
    ),
    "limit of zero": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "max_points_per_node": 0}]}',
        "'max_points_per_node' must be a whole number of at least 1, got 0",
    ),
    "nearest that is no boolean": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "nearest": 1}]}',
        "scans[0] ('a'): 'nearest' must be true or false, got 1",
    ),
    "dilation that is a boolean": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "pixel_dilation": true}]}',
        "'pixel_dilation' must be a whole number of at least 0, got True",
    ),
    "cloud of no known kind": (
        '{"scans": [{"name": "a", "cloud": "a.obj", "cameras": "c"}]}',
        "the cloud 'a.obj' is neither a saved tree (.octree), a point file (.ply, ",
    ),
    "depth format of no known kind": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "depth_format": "exr"}]}',
        "scans[0] ('a'): 'depth_format' must be one of png, npy, both, got 'exr'",
    ),
    "keep_folders that is no boolean": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "keep_folders": "yes"}]}',
        "scans[0] ('a'): 'keep_folders' must be true or false, got 'yes'",
    ),
    "background out of range": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "background": [0, 0, 256]}]}',
        "scans[0] ('a'): 'background' must be [R, G, B], whole numbers in 0..255, got [0, 0, 256]",
    ),
    "colours of a saved tree": (
        '{"scans": [{"name": "a", "cloud": "a.octree", "cameras": "c", "colour_by": "height"}]}',
        "scans[0] ('a'): 'colour_by' applies to point files only; 'a.octree' is a saved tree",
    ),
    "intensity of a file that records none": (
        '{"scans": [{"name": "a", "cloud": "a.ply", "cameras": "c", "colour_by": "intensity"}]}',
        "scans[0] ('a'): 'colour_by': 'intensity' needs a LAS or LAZ file, which records an intensity; 'a.ply' is "
        "not one",
    ),
}


@pytest.mark.parametrize("case", MANIFESTS)
def test_manifest_mistakes_name_the_file_and_the_entry(tmp_path, capsys, case):
    text, reason = MANIFESTS[case]
    manifest = tmp_path / "manifest.json"
    manifest.write_text(text)
    # Checked before any cluster starts: a mistake costs no startup.
    status = main(["render-dataset", str(manifest), "--out", str(tmp_path / "out"), "--workers", "1"])
    _, err = capsys.readouterr()
    assert status == 1
    assert err.startswith(f"tessark: error: {manifest}: ") and reason in err and err.count("\n") == 1, err
    assert not (tmp_path / "out").exists()


def test_the_manifest_resolves_paths_from_its_folder_and_fills_defaults(tmp_path):
    manifest = tmp_path / "sets" / "manifest.json"
    manifest.parent.mkdir()
    manifest.write_text(json.dumps({"scans": [
        {"name": "a", "cloud": "../scans/a.laz", "cameras": "cams/a", "max_points_per_node": 5, "pixel_dilation": 0,
         "nearest": True},
        {"name": "b", "cloud": str(tmp_path / "b.octree"), "cameras": "sparse/0"},
        # A COLMAP model folder's points, judged by the worker that opens them.
        {"name": "c", "cloud": "sparse/0", "cameras": "sparse/0", "keep_folders": True, "depth_format": "both",
         "depth_preview": False, "background": [255, 255, 0], "colour_by": "height"},
    ]}))
    assert dataset.read_manifest(manifest) == [
        dataset.Scan("a", manifest.parent / "../scans/a.laz", manifest.parent / "cams/a", 5, 0, True),
        dataset.Scan("b", tmp_path / "b.octree", manifest.parent / "sparse/0", 32, 4),
        dataset.Scan("c", manifest.parent / "sparse/0", manifest.parent / "sparse/0", 32, 4, False, True, "both", False,
                     (255, 255, 0), "height"),
    ]


def test_command_line_mistakes(tmp_path, capsys):
    gone = tmp_path / "gone.json"
    assert main(["render-dataset", str(gone), "--out", str(tmp_path)]) == 1
    assert capsys.readouterr().err == f"tessark: error: {gone}: No such file or directory\n"
    assert main(["render-dataset", str(gone), "--out", str(tmp_path), "--workers", "2", "--scheduler", "tcp://x:1"]) == 2
    assert "not allowed with argument" in capsys.readouterr().err


def test_without_dask_the_error_names_the_extra(tmp_path, capsys, monkeypatch, scans):
    manifest, _ = scans
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install 'tessark\[distributed\]'"):
        dataset.render_dataset(manifest, tmp_path / "out")
    assert main(["render-dataset", str(manifest), "--out", str(tmp_path / "out")]) == 1
    assert "pip install 'tessark[distributed]'" in capsys.readouterr().err


@needs_dask
def test_a_rig_and_each_scan_s_own_options_give_what_render_gives(tmp_path, capsys, client):
    # A rig whose cameras name their images alike, read from a COLMAP model folder with its points, its
    # folders kept by the option; a scan whose own keys override every option.
    rig = write_colmap_opencv(tmp_path / "rig", ["cam0/000.jpg", "cam1/000.jpg", "cam0/001.jpg"], points=slab(2000, 12))
    points, colours = slab(2000, seed=13)
    np.savez(tmp_path / "slab.npz", points=points, colours=colours)
    write_nerf(tmp_path / "cams", ["train/a.png", "test/b.png"])
    manifest = write_manifest(tmp_path, [
        {"name": "rig", "cloud": "rig", "cameras": "rig"},
        {"name": "plain", "cloud": "slab.npz", "cameras": "cams", "keep_folders": False, "depth_format": "npy",
         "depth_preview": False, "background": [0, 0, 255], "colour_by": "height"},
    ])
    options = ["--keep-folders", "--depth-format", "both", "--depth-preview", "--background", 255, 255, 255]
    expected = render_serially({
        "rig": [rig, "--cameras", rig, *options],
        "plain": [tmp_path / "slab.npz", "--cameras", tmp_path / "cams", "--depth-format", "npy",
                  "--background", 0, 0, 255, "--colour-by", "height"],
    }, tmp_path / "serial", "--depth-scale", 1000)
    assert sorted(expected["rig"]) == [f"{view}.{kind}" for view in ("cam0/000", "cam0/001", "cam1/000")
                                       for kind in ("colour.png", "depth.npy", "depth.png", "depth.preview.png")]
    assert sorted(expected["plain"]) == ["a.colour.png", "a.depth.npy", "b.colour.png", "b.depth.npy"]

    # A kept folder that is a link out of the output folder fails its view alone, and nothing lands
    # outside; the temporary files that killed writers left are removed as the scans are resumed.
    out = tmp_path / "out"
    (out / "rig").mkdir(parents=True)
    (out / "plain").mkdir()
    (tmp_path / "outside").mkdir()
    (out / "rig" / "cam1").symlink_to(Path("..") / ".." / "outside")
    stale = [out / "plain" / f".tessark-{dead_pid()}-{'0' * 16}.tmp", out / "rig" / "cam0" / f".tessark-1-{'1' * 16}.tmp"]
    stale[1].parent.mkdir()
    for path in stale:
        path.write_bytes(b"half a picture")
    argv = ["render-dataset", manifest, "--out", out, "--scheduler", client.scheduler.address, *options]
    capsys.readouterr()
    assert main([str(a) for a in argv]) == 1
    printed, err = capsys.readouterr()
    assert "rendered 4 views, skipped 0, failed 1 " in printed
    assert err == (
        f"tessark: error: scan 'rig', view 'cam1/000': the view 'cam1/000.jpg' is not written: {out}/rig/cam1 is a "
        f"link to ../../outside, which leads out of the output folder {out}/rig\n"
    )
    assert os.listdir(tmp_path / "outside") == []
    assert not any(path.exists() for path in stale)

    (out / "rig" / "cam1").unlink()
    assert main([str(a) for a in argv]) == 0
    assert "rendered 1 views, skipped 4, failed 0 " in capsys.readouterr()[0]
    for name, files in expected.items():
        assert read_folder(out / name) == files, name


@needs_dask
def test_a_cluster_left_without_workers_stops_the_run_and_a_rerun_finishes_it(tmp_path, client):
    points, colours = slab(3000, seed=14)
    np.savez(tmp_path / "slab.npz", points=points, colours=colours)
    write_nerf(tmp_path / "cams", [f"v{i}" for i in range(6)])
    manifest = write_manifest(tmp_path, [{"name": name, "cloud": "slab.npz", "cameras": "cams"} for name in "ab"])
    out = tmp_path / "out"
    # The workers of a local cluster killed every 0.1 s for 1.5 s, as they start too. A local cluster closes a
    # nanny whose worker is not back within lost-worker-timeout (15 s by default, 0.5 s here), and then
    # nothing is left to run the tasks: the run must stop once the storm is over, not wait for ever.
    code = """
        import contextlib, os, signal, sys, threading, time
        from tessark import distributed
        from tessark.cli import main

        started = distributed.local_client

        def storm(cluster):
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                for nanny in list(cluster.workers.values()):
                    with contextlib.suppress(ProcessLookupError, TypeError):
                        os.kill(nanny.pid, signal.SIGKILL)
                time.sleep(0.1)

        @contextlib.contextmanager
        def stormy(workers):
            with started(workers) as client:
                threading.Thread(target=storm, args=(client.cluster,), daemon=True).start()
                yield client

        distributed.local_client = stormy
        sys.exit(main(["render-dataset", *sys.argv[1:], "--workers", "2", "--worker-timeout", "2", "--no-progress"]))
    """
    done = run_python(
        "-c", textwrap.dedent(code), manifest, "--out", out, env={"DASK_DISTRIBUTED__DEPLOY__LOST_WORKER_TIMEOUT": "0.5s"},
        timeout=120, check=False,
    )
    assert done.returncode == 1, done.stderr
    summary = [line for line in done.stdout.splitlines() if line.startswith("rendered ")]
    assert len(summary) == 1, done.stdout
    errors = [line for line in done.stderr.splitlines() if line.startswith("tessark: ")]
    assert errors[-1].startswith("tessark: error: the cluster has had no worker for "), done.stderr
    assert errors[-1].endswith(" s, so the run stopped; run it again to render the rest")

    # Resumable: a rerun on a cluster with workers renders what is missing, and only that.
    rerun = dataset.render_dataset(manifest, out, client, progress=False)
    assert (rerun.failed, rerun.failures, rerun.stopped) == (0, (), "")
    assert rerun.rendered + rerun.skipped == 12 and rerun.rendered >= 1
