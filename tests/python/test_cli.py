"""The tessark command, in-process through main() and once as the installed script."""

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tessark
from support import DATA, needs_data, read_png, write_nerf
from tessark.cli import main

pytest.importorskip("PIL.Image", reason="the command writes PNGs with the viz extra")

RNG = np.random.default_rng(7)
# A slab of coloured points 2 to 4 units in front of the NeRF cameras below.
POINTS = RNG.uniform([-1.5, -1.0, -4.0], [1.5, 1.0, -2.0], size=(3000, 3))
COLOURS = RNG.uniform(size=(3000, 3)).astype(np.float32)


@pytest.fixture
def files(tmp_path):
    """A point file, a camera file naming two views, and a folder for the pictures."""
    cloud = tmp_path / "cloud.npz"
    np.savez(cloud, points=POINTS, colours=COLOURS)
    cameras = write_nerf(tmp_path, ["train/a.png", "./test/b"])
    return cloud, cameras, tmp_path / "out"


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("source", ["saved tree", "point file"])
def test_render_writes_each_view_as_the_renderer_sees_it(tmp_path, capsys, files, source):
    cloud, cameras, out = files
    tree_path = tmp_path / "cloud.octree"
    status, printed, _ = run(capsys, "build", cloud, "-o", tree_path, "--max-points", 8)
    assert status == 0 and "3,000 coloured points" in printed and str(tree_path) in printed
    tree = tessark.Node(str(tree_path))
    assert tree.len()[2] == 3000

    extra = ["--max-points", 8] if source == "point file" else []
    status, printed, _ = run(
        capsys, "render", tree_path if source == "saved tree" else cloud, "--cameras", cameras, "--out", out,
        "--dilation", 2, "--depth-scale", 5000, *extra,
    )
    assert status == 0, printed
    assert "rendered 2 views" in printed
    assert sorted(os.listdir(out)) == ["a.colour.png", "a.depth.png", "b.colour.png", "b.depth.png"]
    for view in tessark.read_cameras(cameras):
        stem = Path(view.name).name.removesuffix(".png")
        image = tree.render(view.K, view.cam2world, (30, 40), 2)
        assert (image[..., 3] > 0).mean() > 0.5, "the views must see the cloud"
        bits, kind, colour = read_png(out / f"{stem}.colour.png")
        assert (bits, kind) == (8, 2)
        np.testing.assert_array_equal(colour, tessark.colour_image(image))
        bits, kind, depth = read_png(out / f"{stem}.depth.png")
        assert (bits, kind) == (16, 0)
        expected = np.where(image[..., 3] > 0, np.rint(image[..., 3].astype(np.float64) * 5000), 0)
        np.testing.assert_array_equal(depth, expected)


def test_info_prints_counts_box_and_check(tmp_path, capsys, files):
    cloud, _, _ = files
    tree_path = tmp_path / "cloud.octree"
    assert main(["build", str(cloud), "-o", str(tree_path)]) == 0
    capsys.readouterr()
    status, printed, _ = run(capsys, "info", tree_path)
    nodes, levels, points = tessark.Node(str(tree_path)).len()
    assert status == 0
    low, high = POINTS.min(axis=0), POINTS.max(axis=0)
    box = f"[{', '.join(f'{v:.12g}' for v in low)}] .. [{', '.join(f'{v:.12g}' for v in high)}]"
    for line in (f"nodes   {nodes:,}", f"levels  {levels}", f"points  {points:,}", f"box     {box}", "check   passes"):
        assert line in printed


def test_orbit_and_skip_existing(files, capsys):
    cloud, _, out = files
    argv = ["render", cloud, "--orbit", 3, "--size", "32x24", "--fov", 50, "--out", out, "--depth-scale", 100]
    status, printed, _ = run(capsys, *argv)
    assert status == 0 and "rendered 3 views" in printed
    names = [f"orbit_{i:03d}.{kind}.png" for i in range(3) for kind in ("colour", "depth")]
    assert sorted(os.listdir(out)) == names + ["transforms.json"]
    for name in names:
        assert read_png(out / name)[2].shape[:2] == (24, 32)
    # A view with one file missing was not finished: only it is rendered again.
    (out / "orbit_001.depth.png").unlink()
    before = {name: (out / name).stat().st_mtime_ns for name in names if name != "orbit_001.depth.png"}
    status, printed, _ = run(capsys, *argv, "--skip-existing")
    assert status == 0 and "rendered 1 view " in printed and "skipped 2 views" in printed
    assert sorted(os.listdir(out)) == names + ["transforms.json"]
    assert (out / "orbit_000.colour.png").stat().st_mtime_ns == before["orbit_000.colour.png"]


def test_resume_at_another_depth_scale_renders_those_views_again(files, capsys):
    # The rerun the depth error suggests: some views written at 120, the rest
    # asked at 116. No folder may end up mixing the two.
    cloud, _, out = files
    argv = ["render", cloud, "--orbit", 3, "--size", "16x12", "--out", out, "--skip-existing"]
    assert run(capsys, *argv, "--depth-scale", 120)[0] == 0
    (out / "orbit_002.depth.png").unlink()
    status, printed, _ = run(capsys, *argv, "--depth-scale", 116)
    assert status == 0
    assert "rendered 3 views" in printed
    assert "2 of them rendered again, as their depth PNG was at scale 120, not 116" in printed
    assert [tessark.read_depth_scale(out / f"orbit_{i:03d}.depth.png") for i in range(3)] == [116.0] * 3
    status, printed, _ = run(capsys, *argv, "--depth-scale", 116)
    assert "rendered 0 views" in printed and "skipped 3 views" in printed


def write(path, contents):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(contents)
    return path


def colmap_text(folder, images):
    """A hand-written COLMAP text model, without points3D.txt, of one PINHOLE camera and those images.txt lines."""
    folder.mkdir(parents=True)
    (folder / "cameras.txt").write_text("1 PINHOLE 40 30 30 30 20 15\n")
    (folder / "images.txt").write_text(images)
    return folder


def colmap_beside_binary(folder, whole_binary):
    """A hand-written text model of a.png and b.png (blank 2-D point lines) looking down -z at the cloud, beside
    cameras.bin; with whole_binary, also the rest of a binary model of one image, bin.png."""
    colmap_text(folder, "1 0 1 0 0 0 0 0 1 a.png\n\n2 0 1 0 0 0.1 0 0 1 b.png\n\n")
    (folder / "cameras.bin").write_bytes(struct.pack("<QIiQQ4d", 1, 1, 1, 40, 30, 30, 30, 20, 15))
    if whole_binary:
        image = struct.pack("<I4d3dI", 1, 0, 1, 0, 0, 0, 0, 0, 1) + b"bin.png\0" + struct.pack("<Q", 0)
        (folder / "images.bin").write_bytes(struct.pack("<Q", 1) + image)
        (folder / "points3D.bin").write_bytes(struct.pack("<Q", 0))
    return folder


# case -> (argv from (cloud, cameras, out, tmp), exit status, what stderr must hold)
ERRORS = {
    "COLMAP images.txt without its blank 2-D point lines": (
        lambda c, k, o, t: ["render", c, "--out", o, "--cameras",
                            colmap_text(t / "model", "1 0 1 0 0 0 0 0 1 a.png\n2 0 1 0 0 0.1 0 0 1 b.png\n")],
        1, "tessark: error: cannot read cameras from {t}/model: images.txt: line 2 should hold the 2-D points of image 1 "
        "('a.png'), but is '2 0 1 0 0 0.1 0 0 1 b.png'",
    ),
    "missing point file": (lambda c, k, o, t: ["build", t / "gone.npz", "-o", t / "x.octree"], 1, "gone.npz: No such file or directory"),
    "unreadable point file": (
        lambda c, k, o, t: ["build", write(t / "bad.npy", b"not numpy"), "-o", t / "x.octree"], 1, "cannot read points from",
    ),
    "cloud without points": (
        lambda c, k, o, t: ["render", write(t / "empty.xyz", b""), "--orbit", 2, "--out", o], 1, "empty.xyz: the file holds no points",
    ),
    "missing tree": (lambda c, k, o, t: ["info", t / "gone.octree"], 1, "gone.octree: No such file or directory"),
    "tree file that is no tree": (
        lambda c, k, o, t: ["info", write(t / "junk.octree", b"junk")], 1,
        "tessark: error: {t}/junk.octree is not an octree file (it does not start with a box corner)\n",
    ),
    "point file named as a tree": (
        lambda c, k, o, t: ["render", write(t / "frame.octree", PCD_FRAME), "--orbit", 1, "--out", o], 1,
        "tessark: error: {t}/frame.octree is not an octree file (it does not start with a box corner)\n",
    ),
    "damaged tree that starts right": (
        lambda c, k, o, t: ["info", write(t / "cut.octree", saved(c, t).read_bytes()[:100])], 1,
        "cannot load the tree {t}/cut.octree: ",
    ),
    "broken camera file": (
        lambda c, k, o, t: ["render", c, "--cameras", write(t / "cams" / "transforms.json", b"{"), "--out", o],
        1,
        "cannot read cameras from",
    ),
    "two views with one name": (
        lambda c, k, o, t: ["render", c, "--cameras", write_nerf(t / "dup", ["x/a.png", "y/a.jpg"]), "--out", o],
        1,
        "the views 'x/a.png' and 'y/a.jpg' would both write a.colour.png and a.depth.png; give them different "
        "names, or keep their folders (--keep-folders)",
    ),
    "a kept folder that climbs out": (
        lambda c, k, o, t: ["render", c, "--cameras", write_nerf(t / "up", ["../a.png"]), "--out", o, "--keep-folders"],
        1,
        "the view name '../a.png' climbs out of the output folder (..)",
    ),
    "depth out of range": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--depth-scale", 100000],
        1,
        "a.depth.png: the largest depth,",
    ),
    "size with a camera file": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--size", "8x8"], 2,
        "--size applies to --orbit and --panorama only; a camera file gives its own views",
    ),
    "a panorama and an orbit": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--panorama", 0, 0, 0, "--out", o], 2,
        "argument --panorama: not allowed with argument --orbit",
    ),
    "a map and a camera file": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--ortho", 1, "--out", o], 2,
        "argument --ortho: not allowed with argument --cameras",
    ),
    "field of view of a panorama": (
        lambda c, k, o, t: ["render", c, "--panorama", 0, 0, 0, "--fov", 90, "--out", o], 2,
        "--fov applies to --orbit only; a panorama sees all around",
    ),
    "size of a map": (
        lambda c, k, o, t: ["render", c, "--ortho", 0.1, "--size", "8x8", "--out", o], 2,
        "--size applies to --orbit and --panorama only; a map looks straight down",
    ),
    "up of a map": (
        lambda c, k, o, t: ["render", c, "--ortho", 0.1, "--fov", 30, "--out", o], 2, "--fov applies to --orbit only; a map looks",
    ),
    "forward of an orbit": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--forward", 0, 1, 0, "--out", o], 2,
        "--forward applies to --panorama only; an orbit looks at the cloud's centre",
    ),
    "forward along the up": (
        lambda c, k, o, t: ["render", c, "--panorama", 0, 0, 0, "--forward", 0, 0, -2, "--out", o], 2,
        "--forward 0 0 -1 is along the up 0 0 1; give a direction across it",
    ),
    "panorama from no point": (
        lambda c, k, o, t: ["render", c, "--panorama", 0, "nan", 0, "--out", o], 2,
        "argument --panorama: must be a point, three finite numbers, got 0 nan 0",
    ),
    "map of no resolution": (
        lambda c, k, o, t: ["render", c, "--ortho", 0, "--out", o], 2, "argument --ortho: must be a positive number, got 0",
    ),
    "neither cameras nor orbit": (lambda c, k, o, t: ["render", c, "--out", o], 2, "one of the arguments --cameras --orbit --panorama --ortho is required"),
    "max points for a saved tree": (
        lambda c, k, o, t: ["render", write(t / "s.octree", b""), "--orbit", 1, "--out", o, "--max-points", 4], 2, "--max-points applies to point files only",
    ),
    "a dilation beyond 32 bits": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--dilation", 2**40], 2,
        "argument --dilation: must be at most 2147483647, got 1099511627776",
    ),
    "a zoom that puts the cameras on the centre": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--zoom", 1e308], 1,
        "from the box's centre (zoom 1e+308), too near to look from; zoom less",
    ),
    "depth scale of zero": (lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--depth-scale", 0], 2, "must be a positive number"),
    "size that is no size": (lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--size", "big"], 2, "expected WIDTHxHEIGHT"),
    "rgb of a cloud without": (
        lambda c, k, o, t: ["build", uncoloured(t), "-o", t / "x.octree", "--colour-by", "rgb"], 1,
        "{t}/bare.npz: the file has no colours; use --colour-by height or --colour-by intensity",
    ),
    "intensity of a file without": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--colour-by", "intensity"], 2,
        "--colour-by intensity needs a LAS or LAZ file, which records an intensity; {t}/cloud.npz is not one",
    ),
    "colour-by for a saved tree": (
        lambda c, k, o, t: ["render", write(t / "s.octree", b""), "--orbit", 1, "--out", o, "--colour-by", "height"], 2,
        "--colour-by applies to point files only",
    ),
    "background out of range": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--background", 0, 256, 0], 2,
        "argument --background: must lie in 0..255, got 256",
    ),
    "tree file that is a folder": (
        lambda c, k, o, t: ["build", c, "-o", t], 2, "argument -o/--output: {t} is a folder; give the file to write in it",
    ),
    "tree file under a file": (
        lambda c, k, o, t: ["build", c, "-o", t / "cloud.npz" / "x.octree"], 2, "{t}/cloud.npz is a file, not a folder",
    ),
    "out folder that is a file": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", c], 2, "argument --out: {t}/cloud.npz is a file, not a folder",
    ),
    "field of view of 180": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--fov", 180], 2,
        "argument --fov: the field of view must lie above 0 and below 180 degrees, got 180",
    ),
    "up of zero": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--up", 0, 0, 0], 2,
        "argument --up: must be a direction, finite and not all zero, got 0 0 0",
    ),
    "elevation past straight down": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--out", o, "--elevation", 91], 2, "argument --elevation: must lie from -90",
    ),
}


# An RGB-D frame's few points, in the camera's axes (y down, z ahead).
PCD_FRAME = b"""VERSION 0.7
FIELDS x y z
SIZE 4 4 4
TYPE F F F
COUNT 1 1 1
WIDTH 3
HEIGHT 1
VIEWPOINT 0 0 0 1 0 0 0
POINTS 3
DATA ascii
0 0 1
1 0 1.5
0 1 2
"""


def uncoloured(folder):
    path = folder / "bare.npz"
    np.savez(path, points=POINTS)
    return path


def saved(cloud, folder):
    path = folder / "cloud.octree"
    tessark.Node(8, POINTS, COLOURS).save(str(path))
    return path


def behind_the_cameras(folder):
    """The slab mirrored to +z, behind the NeRF cameras: what a pose in OpenCV axes read as OpenGL sees."""
    path = folder / "behind.npz"
    np.savez(path, points=POINTS * [1, 1, -1], colours=COLOURS)
    return path


# case -> (argv from (cloud, cameras, out, tmp), what stdout or stderr must hold, files made under tmp
#          and, marked "!", files that must not be made)
WORKS = {
    "tree file in folders that are not there": (
        lambda c, k, o, t: ["build", c, "-o", t / "new" / "er" / "x.octree"], "saved {t}/new/er/x.octree", ["new/er/x.octree"],
    ),
    "top view": (
        lambda c, k, o, t: ["render", c, "--orbit", 2, "--elevation", 90, "--size", "16x12", "--out", o],
        "rendered 2 views", ["out/orbit_000.colour.png", "out/orbit_001.depth.png"],
    ),
    "cameras looking away": (
        lambda c, k, o, t: ["render", behind_the_cameras(t), "--cameras", k, "--out", o],
        "tessark: warning: 2 of 2 views see a point in less than 1% of their pixels (train/a.png, ./test/b; 2 see "
        "nothing): check the camera file's axes: a NeRF transform_matrix is camera-to-world in OpenGL axes",
        ["out/a.colour.png", "out/b.depth.png"],
    ),
    "a PCD frame circled around -y": (
        lambda c, k, o, t: ["render", write(t / "frame.pcd", PCD_FRAME), "--orbit", 1, "--size", "8x6", "--out", o],
        "up 0 -1 0, from", ["out/orbit_000.colour.png"],
    ),
    "a PCD frame's panorama looks along the camera's +z": (
        lambda c, k, o, t: ["render", write(t / "frame.pcd", PCD_FRAME), "--panorama", 0, 0, 0, "--size", "8x4",
                            "--out", o],
        "up 0 -1 0, its centre looking along 0 0 1", ["out/panorama.colour.png"],
    ),
    "a PCD frame's map looks down its up": (
        lambda c, k, o, t: ["render", write(t / "frame.pcd", PCD_FRAME), "--ortho", 0.5, "--out", o],
        "looking down along 0 1 0, north (0 0 1) up and east (1 0 0) right", ["out/ortho.colour.png"],
    ),
    "white background": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--background", 255, 255, 255],
        "rendered 2 views", ["out/a.colour.png"],
    ),
    "uncoloured cloud, coloured by height": (
        lambda c, k, o, t: ["build", uncoloured(t), "-o", t / "bare.octree"], "coloured by height", ["bare.octree"],
    ),
    "a rig whose cameras name their images alike": (
        lambda c, k, o, t: ["render", c, "--cameras", write_nerf(t / "rig", ["cam0/000.jpg", "./cam1/000.jpg"]),
                            "--out", o, "--keep-folders"],
        "rendered 2 views",
        ["out/cam0/000.colour.png", "out/cam0/000.depth.png", "out/cam1/000.colour.png", "out/cam1/000.depth.png",
         "!out/000.colour.png"],
    ),
    "depth preview and float depth": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--depth-preview", "--depth-format", "both"],
        "rendered 2 views", ["out/a.depth.preview.png", "out/a.depth.npy", "out/a.depth.png", "out/b.depth.npy"],
    ),
    "float depth alone, deeper than a PNG holds": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--depth-format", "npy", "--depth-scale", 100000],
        "tessark: warning: --depth-scale applies to depth PNGs; --depth-format npy writes the depths as rendered",
        ["out/a.depth.npy", "out/a.colour.png", "!out/a.depth.png", "!out/a.depth.preview.png"],
    ),
    "an orbit from afar": (
        lambda c, k, o, t: ["render", c, "--orbit", 1, "--size", "40x30", "--distance", 60, "--out", o, "--depth-scale", 100],
        "tessark: warning: orbit_000 sees a point in only 0.33% of its pixels: --distance or --zoom put the camera "
        "far from the cloud (a median 58.",
        ["out/orbit_000.colour.png"],
    ),
    "a panorama from inside the slab": (
        lambda c, k, o, t: ["render", c, "--panorama", 0, 0, -3, "--size", "64x32", "--out", o, "--nearest"],
        "panorama from 0 0 -3, up 0 0 1, its centre looking along 1 0 0; depth is the distance from that point",
        ["out/panorama.colour.png", "out/panorama.depth.png"],
    ),
    "a panorama from far away": (
        lambda c, k, o, t: ["render", c, "--panorama", 0, 0, 400, "--size", "64x32", "--out", o, "--no-nearest"],
        "tessark: warning: panorama sees nothing: the cameras lie far from the cloud (a median 402 from its box, "
        "which is 4.1",
        ["out/panorama.colour.png"],
    ),
    "a map of a saved tree": (
        lambda c, k, o, t: ["render", saved(c, t), "--ortho", 0.1, "--out", o, "--nearest"],
        "at 0.1 per pixel, 30 x 20 pixels, looking down along 0 0 -1, north (0 1 0) up and east (1 0 0) right; its "
        "plane lies at z = -1.90120664622, one pixel above the highest point",
        ["out/ortho.colour.png", "out/ortho.depth.png", "!out/panorama.colour.png"],
    ),
    "a map finer than the points": (
        lambda c, k, o, t: ["render", c, "--ortho", 0.003, "--dilation", 1, "--out", o],
        "tessark: warning: ortho sees a point in only 0.70% of its pixels: the map's pixels (0.003 across) may be much finer",
        ["out/ortho.colour.png"],
    ),
    "COLMAP text model beside a cameras.bin": (
        lambda c, k, o, t: ["render", c, "--cameras", colmap_beside_binary(t / "model", False), "--out", o],
        "read 2 views from {t}/model (read cameras.txt, not cameras.bin: the binary model needs images.bin and "
        "points3D.bin too)",
        ["out/a.colour.png", "out/b.depth.png", "!out/bin.colour.png"],
    ),
    "COLMAP binary model beside a text one": (
        lambda c, k, o, t: ["render", c, "--cameras", colmap_beside_binary(t / "model", True), "--out", o],
        "read 1 view from {t}/model (read cameras.bin, not cameras.txt: the binary model wins when both are there, "
        "as in COLMAP)",
        ["out/bin.colour.png", "!out/a.colour.png"],
    ),
    "no cone": (
        lambda c, k, o, t: ["render", c, "--cameras", k, "--out", o, "--dilation", 0],
        "(train/a.png, ./test/b; 2 see nothing): with --dilation 0 a ray has no cone",
        ["out/a.colour.png", "out/b.depth.png"],
    ),
}


@pytest.mark.parametrize("case", WORKS)
def test_invocations_that_work(tmp_path, capsys, files, case):
    cloud, cameras, out = files
    argv, message, made = WORKS[case]
    status, printed, err = run(capsys, *argv(cloud, cameras, out, tmp_path))
    assert status == 0, err
    assert message.format(t=tmp_path) in printed + err
    for name in made:
        # "!name": a file that must not be there.
        assert (tmp_path / name.lstrip("!")).is_file() != name.startswith("!"), name
    # Views that see (almost) nothing get one warning between them, and the summary counts them.
    blind = [line for line in err.splitlines() if line.startswith("tessark: warning: ") and " see" in line]
    assert len(blind) <= 1, blind
    assert bool(blind) == ("less than 1% of their pixels" in printed)
    if blind:
        count = int(blind[0].split(" of ")[0].split()[-1]) if " views see " in blind[0] else 1
        assert f"views that see less than 1% of their pixels: {count} (see the warning)" in printed


@pytest.mark.parametrize("case", ERRORS)
def test_mistakes_print_one_line_and_exit_non_zero(tmp_path, capsys, files, case):
    cloud, cameras, out = files
    argv, expected_status, reason = ERRORS[case]
    status, printed, err = run(capsys, *argv(cloud, cameras, out, tmp_path))
    assert status == expected_status
    assert reason.format(t=tmp_path) in err
    assert "Traceback" not in err
    if expected_status == 2:
        # An argument mistake is caught before anything is read or written.
        assert printed == "" and not out.exists()
    if expected_status == 1:
        assert err.startswith("tessark: error: ") and err.count("\n") == 1


@pytest.mark.parametrize("command", [[], ["build"], ["info"], ["render"], ["render-dataset"]])
def test_help_of_every_command(capsys, command):
    status, printed, _ = run(capsys, *command, "--help")
    assert status == 0
    assert printed.startswith(f"usage: tessark {' '.join(command)}".rstrip())


def test_version_of_the_command_and_the_package(capsys):
    from importlib import metadata

    assert tessark.__version__ == metadata.version("tessark")
    assert run(capsys, "--version") == (0, f"tessark {tessark.__version__}\n", "")


def test_installed_script_and_module_run_the_same_command(tmp_path):
    script = shutil.which("tessark", path=os.path.dirname(sys.executable))
    assert script is not None, "the tessark script is not installed beside this interpreter"
    for command in ([script], [sys.executable, "-m", "tessark"]):
        result = subprocess.run([*command, "info", str(tmp_path / "gone.octree")], capture_output=True, text=True)
        assert result.returncode == 1
        assert result.stderr == f"tessark: error: {tmp_path / 'gone.octree'}: No such file or directory\n"
        assert subprocess.run([*command, "render", "--help"], capture_output=True).returncode == 0


def office1_nerf(folder):
    # OpenCV axes at the origin are diag(1, -1, -1) in OpenGL's.
    pose = [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0], [0, 0, 0, 1]]
    frame = {"file_path": "rgb/office1.png", "transform_matrix": pose}
    path = folder / "transforms.json"
    path.write_text(json.dumps({"fl_x": 525, "fl_y": 525, "cx": 320.5, "cy": 240.5, "w": 640, "h": 480, "frames": [frame]}))
    return path


def office1_colmap(folder):
    pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    (folder / "cameras.txt").write_text("1 PINHOLE 640 480 525 525 320.5 240.5\n")
    (folder / "images.txt").write_text("1 1 0 0 0 0 0 0 1 rgb/office1.png\n\n")
    (folder / "points3D.txt").write_text("")
    return folder


@needs_data
@pytest.mark.parametrize("camera_file", [office1_nerf, office1_colmap], ids=["NeRF", "COLMAP"])
def test_a_scan_rendered_from_its_own_camera_puts_every_point_on_its_pixel(tmp_path, capsys, camera_file):
    # office1.pcd is an organised 640 x 480 frame whose row i projects onto
    # pixel (i // 640, i % 640) of a 525 px camera with its principal point on
    # pixel (320, 240): at +0.5 in both files' pixel convention.
    status, _, err = run(
        capsys, "render", DATA / "office1.pcd", "--cameras", camera_file(tmp_path), "--out", tmp_path / "out", "--dilation", 1
    )
    assert status == 0, err
    positions, colours = tessark.read_points(DATA / "office1.pcd", keep_non_finite=True)
    scanned = np.isfinite(positions[:, 2]).reshape(480, 640)
    _, _, depth = read_png(tmp_path / "out" / "office1.depth.png")
    _, _, colour = read_png(tmp_path / "out" / "office1.colour.png")
    # Every scanned pixel sees its own point, at its depth in millimetres and
    # in its colour; no other pixel sees anything.
    np.testing.assert_array_equal(depth > 0, scanned)
    np.testing.assert_array_equal(depth[scanned], np.rint(positions[:, 2].reshape(480, 640)[scanned] * 1000))
    np.testing.assert_array_equal(colour[scanned], np.rint(colours.reshape(480, 640, 3)[scanned] * 255))


def test_a_cloud_without_colours_is_coloured_by_height_and_info_says_so(tmp_path, capsys, files):
    _, cameras, out = files
    bare = tmp_path / "bare.octree"
    tessark.Node(8, POINTS).save(str(bare))
    assert "colours no (its colour pictures are black)" in run(capsys, "info", bare)[1]
    assert run(capsys, "build", uncoloured(tmp_path), "-o", bare)[0] == 0
    assert "colours yes" in run(capsys, "info", bare)[1]
    status, _, err = run(capsys, "render", bare, "--cameras", cameras, "--out", out, "--background", 255, 255, 255)
    assert status == 0, err
    _, _, depth = read_png(out / "a.depth.png")
    _, _, colour = read_png(out / "a.colour.png")
    seen = depth > 0
    assert 0.3 < seen.mean() < 1
    assert (colour[~seen] == 255).all()
    # No longer black on black: seen pixels are coloured (how, test_helpers checks).
    assert colour[seen].any(axis=1).all() and len(np.unique(colour[seen], axis=0)) > 10


@needs_data
def test_las_intensity_colours_an_uncoloured_tile(tmp_path, capsys):
    from tessark.readers import read_las_intensity

    tile = DATA / "vegetation_1_3.las"
    status, printed, err = run(capsys, "build", tile, "-o", tmp_path / "t.octree", "--colour-by", "intensity")
    assert status == 0, err
    assert "10,683 uncoloured points" in printed and "coloured by intensity" in printed
    intensity = read_las_intensity(tile)
    assert intensity is not None and len(intensity) == 10683 and intensity.max() == 37522
    status, _, err = run(capsys, "render", tile, "--colour-by", "intensity", "--orbit", 1, "--size", "64x48",
                         "--out", tmp_path / "out")
    assert status == 0, err
    _, _, colour = read_png(tmp_path / "out" / "orbit_000.colour.png")
    assert colour.any(axis=2).mean() > 0.1
    # Grey: the three channels agree.
    assert (colour[..., 0] == colour[..., 1]).all() and (colour[..., 1] == colour[..., 2]).all()


def test_float_depth_and_preview_hold_the_rendered_depth(tmp_path, capsys, files):
    cloud, cameras, out = files
    status, _, err = run(capsys, "render", cloud, "--cameras", cameras, "--out", out, "--dilation", 2,
                         "--depth-format", "both", "--depth-preview")
    assert status == 0, err
    tree = tessark.Node(32, POINTS, COLOURS)
    view = tessark.read_cameras(cameras)[0]
    depth = tree.render(view.K, view.cam2world, (30, 40), 2)[..., 3]
    np.testing.assert_array_equal(np.load(out / "a.depth.npy"), np.where(depth > 0, depth, 0))
    bits, kind, preview = read_png(out / "a.depth.preview.png")
    assert (bits, kind) == (8, 2)
    # Black where nothing is seen, and colours that change with depth elsewhere.
    assert (preview[depth <= 0] == 0).all()
    assert len(np.unique(preview[depth > 0], axis=0)) > 10


@pytest.fixture(scope="module")
def stray_cloud(tmp_path_factory):
    """A dense 10 m cube, and 0.1 % of its points 300 m away from it."""
    rng = np.random.default_rng(7)
    stray = rng.normal(size=(20, 3))
    stray = 300 * stray / np.linalg.norm(stray, axis=1, keepdims=True) + 5
    path = tmp_path_factory.mktemp("stray") / "stray.npz"
    np.savez(path, points=np.vstack([rng.uniform(0, 10, size=(20_000, 3)), stray]))
    return path


# case -> (options, the distance printed, least and most share of pixels that see a point in each view)
ORBITS = {
    "the bulk fills the picture": ([], "from 18.31 away", 0.5, 0.9),
    "a saved tree, framed on its points too": ([], "from 18.31 away", 0.5, 0.9),
    "--fov zooms in": (["--fov", 30], "from 18.31 away", 0.99, 1.0),
    "--zoom out": (["--zoom", 0.5], "from 36.61 away", 0.1, 0.25),
    "--distance": (["--distance", 100], "from 100 away", 0.01, 0.08),
    "straight down": (["--elevation", 90], "from 17.21 away", 0.5, 0.9),
}


@pytest.mark.parametrize("case", ORBITS)
def test_orbits_frame_the_dense_bulk(tmp_path, capsys, stray_cloud, case):
    options, distance, least, most = ORBITS[case]
    out = tmp_path / "out"
    source = stray_cloud
    if case.startswith("a saved tree"):
        source = tmp_path / "stray.octree"
        assert run(capsys, "build", stray_cloud, "-o", source)[0] == 0
    status, printed, err = run(
        capsys, "render", source, "--orbit", 4, "--size", "64x48", "--out", out, "--depth-scale", 100, *options
    )
    assert status == 0, err
    assert f"(the bulk of the cloud), up 0 0 1, {distance}" in printed
    for index in range(4):
        _, _, depth = read_png(out / f"orbit_{index:03d}.depth.png")
        assert least <= (depth > 0).mean() <= most


def test_imports_run_one_way_command_on_top():
    from support import python_json

    loaded = python_json("""
        import json, sys
        import tessark.distributed
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("tessark"))))
    """)
    assert "tessark.cli" not in loaded and "tessark.distributed" in loaded


# case -> (options, the view the command must render, and whether nearest)
PANORAMAS_AND_MAPS = {
    "panorama at the default size": (
        ["--panorama", 0, 0, -3], lambda: tessark.panorama_view((0, 0, -3), 2048, 1024), True,
    ),
    "panorama whose up is x looks along y": (
        ["--panorama", 0.5, 0, -3, "--size", "64x32", "--up", 1, 0, 0, "--nearest"],
        lambda: tessark.panorama_view((0.5, 0, -3), 64, 32, up=(1, 0, 0), forward=(0, 1, 0)), True,
    ),
    "panorama looking up a slope, levelled": (
        ["--panorama", 0, 0, -3, "--size", "64x40", "--forward", 1, 1, 0.5],
        lambda: tessark.panorama_view((0, 0, -3), 64, 40, forward=(2**-0.5, 2**-0.5, 0)), True,
    ),
    "panorama in the default mode when asked": (
        ["--panorama", 0, 0, -3, "--size", "64x32", "--no-nearest"],
        lambda: tessark.panorama_view((0, 0, -3), 64, 32), False,
    ),
    "map, its plane a pixel above the highest point": (
        ["--ortho", 0.07],
        lambda: tessark.ortho_view(POINTS.min(axis=0), POINTS.max(axis=0), 0.07), True,
    ),
}


@pytest.mark.parametrize("case", PANORAMAS_AND_MAPS)
def test_panoramas_and_maps_are_the_views_asked_for(tmp_path, capsys, files, case):
    cloud, _, out = files
    options, view, nearest = PANORAMAS_AND_MAPS[case]
    status, _, err = run(capsys, "render", cloud, *options, "--out", out, "--depth-format", "npy", "--max-points", 8)
    assert status == 0, err
    view = view()
    image = tessark.render_view(tessark.Node(8, POINTS, COLOURS), view, nearest=nearest)
    assert (image[..., 3] > 0).mean() > 0.02, "the view must see the cloud"
    _, _, colour = read_png(out / f"{view.name}.colour.png")
    np.testing.assert_array_equal(colour, tessark.colour_image(image))
    depth = np.load(out / f"{view.name}.depth.npy")
    np.testing.assert_array_equal(depth, np.where(image[..., 3] > 0, image[..., 3], 0))
    if view.model == "ORTHOGRAPHIC":
        # The highest point is seen in its own pixel, one pixel's width deep.
        x, y, z = POINTS[np.argmax(POINTS[:, 2])]
        low, high = POINTS.min(axis=0), POINTS.max(axis=0)
        row, col = int((high[1] - y) / 0.07), int((x - low[0]) / 0.07)
        assert depth[row, col] == pytest.approx(0.07, abs=1e-6)


def compass_cloud(path):
    """A flat square with a red strip in the north (+y) and a blue strip in the east (+x), white elsewhere."""
    grid = np.stack(np.meshgrid(np.linspace(0, 10, 101), np.linspace(0, 10, 101)), axis=-1).reshape(-1, 2)
    points = np.column_stack([grid, np.zeros(len(grid))])
    colours = np.ones((len(points), 3), dtype=np.float32)
    colours[points[:, 1] > 8] = (1, 0, 0)
    colours[points[:, 0] > 8] = (0, 0, 1)
    np.savez(path, points=points, colours=colours)
    return path


@pytest.mark.parametrize("views", [["--orbit", 1, "--elevation", 90], ["--ortho", 0.1]])
def test_top_views_are_north_up_and_east_right(tmp_path, capsys, views):
    cloud = compass_cloud(tmp_path / "compass.npz")
    status, _, err = run(capsys, "render", cloud, *views, "--out", tmp_path / "out")
    assert status == 0, err
    name = "orbit_000" if views[0] == "--orbit" else "ortho"
    _, _, colour = read_png(tmp_path / "out" / f"{name}.colour.png")
    rows, cols = np.indices(colour.shape[:2])
    red = np.all(colour == (255, 0, 0), axis=-1)
    blue = np.all(colour == (0, 0, 255), axis=-1)
    assert red.sum() > 100 and blue.sum() > 100
    assert rows[red].mean() < colour.shape[0] * 0.3 and cols[blue].mean() > colour.shape[1] * 0.7


def test_a_lidar_sized_orbit_with_default_options_fits_its_depths(tmp_path, capsys):
    # Kilometres across: 1000 per unit would overflow 16 bits, the default scale must not.
    cloud = tmp_path / "tile.npz"
    np.savez(cloud, points=RNG.uniform([0, 0, 0], [3000, 2000, 50], size=(20_000, 3)))
    status, printed, err = run(capsys, "render", cloud, "--orbit", 2, "--size", "40x30", "--out", tmp_path / "out")
    assert status == 0, err
    assert "depth PNGs at scale 10 " in printed
    for index in range(2):
        path = tmp_path / "out" / f"orbit_00{index}.depth.png"
        assert tessark.read_depth_scale(path) == 10.0
        assert read_png(path)[2].max() > 0


def test_skip_existing_reads_no_cloud_when_every_view_is_there(tmp_path, capsys, files):
    cloud, cameras, out = files
    assert run(capsys, "render", cloud, "--cameras", cameras, "--out", out)[0] == 0
    # Were the cloud read again, its absence would fail the run.
    cloud.unlink()
    status, printed, err = run(capsys, "render", cloud, "--cameras", cameras, "--out", out, "--skip-existing")
    assert status == 0, err
    assert "skipped 2 views already there" in printed


@pytest.mark.parametrize("views", [["--orbit", 3, "--size", "24x16"], ["--panorama", 0, 0, -3, "--size", "32x16"],
                                   ["--ortho", 0.2]])
def test_generated_views_render_again_from_their_camera_file(tmp_path, capsys, files, views):
    cloud, _, out = files
    status, _, err = run(capsys, "render", cloud, *views, "--out", out, "--depth-format", "both")
    assert status == 0, err
    again = tmp_path / "again"
    status, _, err = run(capsys, "render", cloud, "--cameras", out / "transforms.json", "--out", again,
                         "--depth-format", "both")
    assert status == 0, err
    written = sorted(name for name in os.listdir(out) if name != "transforms.json")
    assert sorted(os.listdir(again)) == written and len(written) >= 3
    for name in written:
        assert (again / name).read_bytes() == (out / name).read_bytes(), name
    frames = json.loads((out / "transforms.json").read_text())["frames"]
    assert all((out / frame["file_path"]).is_file() and (out / frame["depth_file_path"]).is_file() for frame in frames)


def test_an_orbit_written_as_a_colmap_model_reads_back_as_its_views(tmp_path, capsys, files):
    pytest.importorskip("pycolmap", reason="COLMAP models are read with the cameras extra")
    cloud, _, out = files
    status, printed, err = run(capsys, "render", cloud, "--orbit", 5, "--elevation", 70, "--size", "24x16", "--out",
                               out, "--colmap-cameras")
    assert status == 0, err
    written = {view.name: view for view in tessark.read_cameras(out / "transforms.json")}
    read = tessark.read_cameras(out / "colmap")
    assert sorted(view.name for view in read) == sorted(written) == [f"orbit_00{i}.colour.png" for i in range(5)]
    for view in read:
        # COLMAP's quaternions hold the pose to rounding, not to the bit.
        np.testing.assert_allclose(view.cam2world, written[view.name].cam2world, atol=1e-12)
        np.testing.assert_array_equal(view.params, written[view.name].params)
    status, _, err = run(capsys, "render", cloud, "--ortho", 0.1, "--out", out, "--colmap-cameras")
    assert status == 2 and "--colmap-cameras applies to --orbit only" in err
