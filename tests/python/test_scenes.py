"""Scenes: point files cut into tiles, and views of the tiles composited into the view of one tree."""

import json
import os
import pickle
import re

import numpy as np
import pytest

import tessark
from _tessark import Node
from support import DATA, LENS_HEIGHT, LENS_WIDTH, LENSES, read_octree, read_png
from tessark import readers
from tessark.cli import main
from tessark.render import ortho_view, panorama_view, render_view, render_views
from tessark.scenes import INDEX_NAME, Scene, make_scene
from tessark.views import View

TILE = 2.5
RNG = np.random.default_rng(7)
# A street of points either side of 0 in x and y, a few of them right on cell bounds.
POINTS = RNG.uniform([-6.0, -4.0, 0.0], [6.0, 4.0, 3.0], size=(6000, 3))
POINTS[:40, 0] = RNG.integers(-2, 3, size=40) * TILE
POINTS[40:80, 1] = RNG.integers(-1, 2, size=40) * TILE
COLOURS = RNG.integers(0, 256, size=(6000, 3)).astype(np.float32) / np.float32(255)


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    """Two point files of one cloud, the cloud as read_points gives them, and its scene."""
    folder = tmp_path_factory.mktemp("cloud")
    np.savez(folder / "a.npz", points=POINTS[:3500], colours=COLOURS[:3500])
    np.save(folder / "b.npy", np.hstack([POINTS[3500:], COLOURS[3500:] * 255]))
    inputs = [folder / "a.npz", folder / "b.npy"]
    parts = [tessark.read_points(path) for path in inputs]
    points = np.vstack([p for p, _ in parts])
    colours = np.vstack([c for _, c in parts])
    scene = make_scene(inputs, folder / "scene", TILE, max_points_per_node=8, progress=False)
    return inputs, points, colours, scene


def rows(points, colours):
    """Each point's position and colour as one row, sorted: the cloud as a multiset."""
    table = np.hstack([points, colours.astype(np.float64)])
    return table[np.lexsort(table.T[::-1])]


def tile_points(path):
    """A tile's points and colours as its file holds them, read by the tests' own reader."""
    nodes = read_octree(path)
    points = np.vstack([node.points for node in nodes if len(node.points)])
    colours = np.vstack([node.points_rgb for node in nodes if len(node.points_rgb)])
    return points, colours


def test_tiling_partitions_the_points_into_their_cells(cloud):
    inputs, points, colours, scene = cloud
    index = json.loads(scene.path.read_text())
    tiled_points, tiled_colours = [], []
    for tile, entry in zip(scene.tiles, index["tiles"]):
        found, found_colours = tile_points(tile.path)
        kx, ky = entry["cell"]
        # Inside its cell, [k*S, (k+1)*S) in x and y, as float64 computes the bounds.
        assert np.all((kx * TILE <= found[:, 0]) & (found[:, 0] < (kx + 1) * TILE))
        assert np.all((ky * TILE <= found[:, 1]) & (found[:, 1] < (ky + 1) * TILE))
        assert tile.points == len(found)
        assert np.array_equal(tile.low, found.min(axis=0)) and np.array_equal(tile.high, found.max(axis=0))
        assert not os.path.isabs(entry["path"])
        tiled_points.append(found)
        tiled_colours.append(found_colours)
    assert np.array_equal(rows(np.vstack(tiled_points), np.vstack(tiled_colours)), rows(points, colours))
    assert scene.points == len(points) and len(scene.tiles) == len({(e["cell"][0], e["cell"][1]) for e in index["tiles"]})
    assert np.array_equal(scene.low, points.min(axis=0)) and np.array_equal(scene.high, points.max(axis=0))
    # Only the tiles and the index: the spilled points are gone.
    names = {p.name for p in scene.path.parent.iterdir()}
    ids_files = {name for name in names if name.endswith(".octree.ids")}  # tiles' point ids, beside them
    assert sorted(names - ids_files) == sorted([INDEX_NAME, *(t.path.name for t in scene.tiles)])
    assert {name.removesuffix(".ids") for name in ids_files} <= {t.path.name for t in scene.tiles}


@pytest.mark.parametrize("name", ["simple.laz", "simple1_4.las"])
def test_las_files_are_tiled_chunk_by_chunk_as_read_points_reads_them(tmp_path, monkeypatch, name):
    path = DATA / name
    if not path.exists():
        pytest.skip(f"{path} is missing: the shared LAS/LAZ samples are not on this machine")
    pytest.importorskip("laspy", reason="LAS and LAZ need the las extra")
    points, colours = tessark.read_points(path)
    # Chunks far smaller than the file, so that its points are spilled in several goes.
    monkeypatch.setattr(readers, "LAS_CHUNK_POINTS", 97)
    scene = make_scene([path], tmp_path / "scene", 40.0, progress=False)
    parts = [tile_points(tile.path) for tile in scene.tiles]
    assert np.array_equal(
        rows(np.vstack([p for p, _ in parts]), np.vstack([c for _, c in parts])), rows(points, colours)
    )
    laspy = pytest.importorskip("laspy")
    with laspy.open(path) as reader:
        has_crs = any(vlr.user_id == "LASF_Projection" for vlr in reader.header.vlrs)
    assert (scene.crs is not None) == has_crs


def lens_view(model, pose):
    return View(model.lower(), None, pose, LENS_HEIGHT, LENS_WIDTH, model=model, params=np.array(LENSES[model]))


# A camera above the street looking down it, and views of every kind from it.
POSE = tessark.look_at([0.5, -9.0, 6.0], [0.0, 0.0, 1.0], [0.0, 0.0, 1.0])
VIEWS = {
    "pinhole": lambda: View("pinhole", tessark.intrinsics(160, 120, 70.0), POSE, 120, 160),
    "lens": lambda: lens_view("OPENCV", POSE),
    "fisheye": lambda: lens_view("OPENCV_FISHEYE", POSE),
    "panorama": lambda: panorama_view([0.3, 0.2, 1.5], 128),
    "map": lambda: ortho_view(POINTS.min(axis=0), POINTS.max(axis=0), 0.1),
}


@pytest.mark.parametrize("kind", VIEWS)
def test_nearest_renders_of_a_scene_are_those_of_one_tree(cloud, kind):
    _, points, colours, scene = cloud
    view = VIEWS[kind]()
    whole = render_view(Node(8, points, colours), view, 3, nearest=True)
    tiled = render_view(scene, view, 3, nearest=True)
    assert (whole[..., 3] > 0).mean() > 0.05
    np.testing.assert_array_equal(tiled, whole)


def test_default_renders_composite_the_tiles_by_depth(cloud):
    # Per tile the default walk, so the picture depends on the tiling; but
    # each pixel shows the nearest of what the tiles' trees show it.
    _, _, _, scene = cloud
    view = VIEWS["pinhole"]()
    tiled = render_view(scene, view, 3)
    per_tile = np.stack([render_view(load, view, 3) for load in (Node(str(tile.path)) for tile in scene.tiles)])
    depth = np.where(per_tile[..., 3] >= 0, per_tile[..., 3], np.inf)
    nearest = np.argmin(depth, axis=0)
    expected = np.take_along_axis(per_tile, nearest[None, ..., None], axis=0)[0]
    expected[np.isinf(depth.min(axis=0))] = [0, 0, 0, -1]
    np.testing.assert_array_equal(tiled, expected)


def test_a_view_loads_only_the_tiles_its_rays_reach(cloud):
    _, points, colours, scene = cloud
    # A narrow view down at one corner of the street.
    pose = tessark.look_at([-5.0, -3.0, 8.0], [-5.0, -3.0, 0.0], [0.0, 1.0, 0.0])
    view = View("corner", tessark.intrinsics(40, 40, 20.0), pose, 40, 40)
    fresh = Scene(scene.path)
    image = render_view(fresh, view, 2, nearest=True)
    assert 0 < len(fresh.cached()) < len(fresh.tiles) / 4
    np.testing.assert_array_equal(image, render_view(Node(8, points, colours), view, 2, nearest=True))


def test_a_small_cache_gives_the_same_images_holding_a_fraction_of_the_tiles(cloud):
    _, _, _, scene = cloud
    views = [VIEWS[kind]() for kind in VIEWS]
    total = sum(tile.tree_bytes for tile in scene.tiles)
    budget = max(max(tile.tree_bytes for tile in scene.tiles), total // 5)
    small = Scene(scene.path, cache_bytes=budget)
    everything = Scene(scene.path)
    held = []
    for (_, expected), (_, image) in zip(
        render_views(everything, views, 2, False, nearest=True), render_views(small, views, 2, False, nearest=True)
    ):
        np.testing.assert_array_equal(image, expected)
        held.append(sum(small.tiles[i].tree_bytes for i in small.cached()))
    assert max(held) <= budget < total
    assert sum(tile.tree_bytes for tile in everything.tiles) == total and len(everything.cached()) == len(scene.tiles)


def test_a_scene_pickles_as_its_index_and_cache_size(cloud):
    _, _, _, scene = cloud
    opened = Scene(scene.path, cache_bytes=12345)
    render_view(opened, VIEWS["pinhole"](), 2)
    data = pickle.dumps(opened)
    assert len(data) < 500
    again = pickle.loads(data)
    assert again.path == opened.path.absolute() and again.cache_bytes == 12345
    assert [t.points for t in again.tiles] == [t.points for t in opened.tiles]


# case -> what the index holds instead, and the reason the error gives
DAMAGED = {
    "not JSON": (b'{"format": "tessark-scene", "tiles": [', "not valid JSON"),
    "another format": (lambda index: index | {"format": "other"}, "format"),
    "no tiles": (lambda index: index | {"tiles": []}, "lists no tiles"),
    "a tile without a count": (lambda index: index | {"tiles": [{k: v for k, v in index["tiles"][0].items() if k != "points"}]}, "tile 0"),
    "a tile's box upside down": (
        lambda index: index | {"tiles": [index["tiles"][0] | {"low": index["tiles"][0]["high"], "high": index["tiles"][0]["low"]}]},
        "tile 0",
    ),
    "a box of two numbers": (lambda index: index | {"tiles": [index["tiles"][0] | {"low": [0, 0]}]}, "tile 0"),
}


@pytest.mark.parametrize("case", DAMAGED)
def test_a_damaged_index_is_named(cloud, tmp_path, case):
    _, _, _, scene = cloud
    change, reason = DAMAGED[case]
    path = tmp_path / INDEX_NAME
    if isinstance(change, bytes):
        path.write_bytes(change)
    else:
        path.write_text(json.dumps(change(json.loads(scene.path.read_text()))))
    with pytest.raises(ValueError, match=re.escape(str(path)) + ".*" + re.escape(reason)):
        Scene(path)


def test_a_missing_tile_is_named_when_a_view_needs_it(cloud, tmp_path, capsys):
    _, _, _, scene = cloud
    index = json.loads(scene.path.read_text())
    for entry in index["tiles"]:
        (tmp_path / entry["path"]).symlink_to(scene.path.parent / entry["path"])
    (tmp_path / INDEX_NAME).write_text(json.dumps(index))
    gone = tmp_path / index["tiles"][0]["path"]
    gone.unlink()
    opened = Scene(tmp_path)
    assert opened.points == scene.points
    with pytest.raises(FileNotFoundError, match=re.escape(str(gone))):
        render_view(opened, VIEWS["map"](), 2)
    assert main(["render", str(tmp_path / INDEX_NAME), "--ortho", "0.2", "--out", str(tmp_path / "out")]) == 1
    assert f"tessark: error: {gone}: a tile of the scene" in capsys.readouterr().err


def test_an_interrupted_tiling_leaves_no_tile_or_index_under_its_name(cloud, tmp_path, monkeypatch):
    inputs, _, _, _ = cloud
    out = tmp_path / "scene"
    made = make_scene(inputs, out, TILE, progress=False)
    before = {path.name: path.read_bytes() for path in out.iterdir()}
    saved = []

    def save_then_stop(tree, path):
        if len(saved) == 3:
            raise KeyboardInterrupt
        tessark_save(tree, path)
        saved.append(path)

    from tessark import scenes
    tessark_save = scenes.save_tree
    monkeypatch.setattr(scenes, "save_tree", save_then_stop)
    with pytest.raises(KeyboardInterrupt):
        make_scene(inputs, out, TILE, progress=False)
    left = {path.name: path.read_bytes() for path in out.iterdir()}
    # The index is gone (it would describe tiles being replaced), every tile is whole, and nothing else is left.
    assert INDEX_NAME not in left and set(left) == set(before) - {INDEX_NAME}
    assert all(left[name] == before[name] for name in left) and len(made.tiles) > 3


def test_inputs_with_and_without_colours_are_refused(tmp_path):
    np.save(tmp_path / "plain.npy", POINTS[:10])
    np.save(tmp_path / "coloured.npy", np.hstack([POINTS[10:20], COLOURS[10:20]]))
    with pytest.raises(tessark.errors.UserError, match=re.escape(f"{tmp_path / 'plain.npy'} has no colours")):
        make_scene([tmp_path / "coloured.npy", tmp_path / "plain.npy"], tmp_path / "scene", 1.0, progress=False)


def test_tile_info_and_render_on_the_command_line(cloud, tmp_path, capsys):
    inputs, points, colours, _ = cloud
    out = tmp_path / "scene"
    assert main(["tile", *map(str, inputs), "--size", str(TILE), "--out", str(out), "--max-points", "8"]) == 0
    assert f"6,000 coloured points" in capsys.readouterr().out
    assert main(["info", str(out / INDEX_NAME)]) == 0
    printed = capsys.readouterr().out
    assert "points  6,000" in printed and "crs     none recorded" in printed
    tessark.Node(8, points, colours).save(str(tmp_path / "whole.octree"))
    for name, source in (("tiled", out / INDEX_NAME), ("whole", tmp_path / "whole.octree")):
        extra = ["--tile-cache", "40K"] if name == "tiled" else []
        assert main(["render", str(source), "--orbit", "3", "--size", "64x48", "--nearest", "--out", str(tmp_path / name), *extra]) == 0
    capsys.readouterr()
    for picture in sorted((tmp_path / "whole").glob("*.png")):
        assert (tmp_path / "tiled" / picture.name).read_bytes() == picture.read_bytes(), picture.name
    assert main(["render", str(tmp_path / "whole.octree"), "--orbit", "1", "--tile-cache", "1G", "--out", str(tmp_path / "x")]) == 2
    assert "--tile-cache applies to scenes only" in capsys.readouterr().err


def write_downward_cameras(path, count, width=32, height=24):
    """A NeRF camera file of views spread over the street, each looking straight down at a part of it."""
    rng = np.random.default_rng(3)
    frames = []
    for index in range(count):
        pose = np.eye(4)  # an OpenGL camera looks along -z
        pose[:3, 3] = [*rng.uniform([-5.0, -3.0], [5.0, 3.0]), 4.5]
        frames.append({"file_path": f"v{index}.png", "transform_matrix": pose.tolist()})
    focal = 1.2 * width
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"fl_x": focal, "fl_y": focal, "cx": width / 2, "cy": height / 2, "w": width,
                                "h": height, "frames": frames}))
    return path


def test_render_dataset_on_a_scene_writes_what_render_writes_with_small_caches(cloud, tmp_path, capsys):
    pytest.importorskip("distributed", reason="the cluster runner needs the distributed extra")
    pytest.importorskip("PIL.Image", reason="the pictures are written as PNGs with the viz extra")
    from tessark import distributed, scenes

    _, _, _, scene = cloud
    cameras = write_downward_cameras(tmp_path / "cams" / "transforms.json", 8)
    budget = 3 * max(tile.tree_bytes for tile in scene.tiles)
    entries = [
        {"name": "default", "cloud": str(scene.path), "cameras": str(cameras), "pixel_dilation": 2},
        {"name": "seamless", "cloud": str(scene.path), "cameras": str(cameras), "pixel_dilation": 2, "nearest": True},
    ]
    (tmp_path / "manifest.json").write_text(json.dumps({"scans": entries}))
    expected = {}
    for name, mode in (("default", []), ("seamless", ["--nearest"])):
        argv = ["render", scene.path, "--cameras", cameras, "--dilation", 2, "--depth-scale", 5000,
                "--tile-cache", budget, "--out", tmp_path / "serial" / name, *mode]
        assert main([str(a) for a in argv]) == 0
        expected[name] = {p.name: p.read_bytes() for p in sorted((tmp_path / "serial" / name).iterdir())}
    capsys.readouterr()

    def caches():
        return [(len(s.cached()), sum(s.tiles[i].tree_bytes for i in s.cached()), len(s.tiles))
                for s in scenes._OPEN.values() if s.cache_bytes == budget]

    with distributed.local_client(2) as client:
        summary = distributed.render_dataset(
            tmp_path / "manifest.json", tmp_path / "out", client, depth_scale=5000, batch_size=2, tile_cache=budget,
            progress=False,
        )
        held = client.run(caches)
    assert summary.ok and summary.rendered == 16, summary.failures
    for name, files in expected.items():
        assert {p.name: p.read_bytes() for p in sorted((tmp_path / "out" / name).iterdir())} == files, name
    # The views see the street, so the pictures compared hold what the tiles gave.
    for path in (tmp_path / "out").glob("*/*.depth.png"):
        assert (read_png(path)[2] > 0).mean() > 0.3, path
    # Each worker loaded tiles itself, within its budget, and never the whole scene.
    assert len(held) == 2 and all(states for states in held.values())
    for states in held.values():
        for loaded, size, total in states:
            assert 0 < loaded < total and size <= budget
