"""Point ids, attribute images and visibility: each id names the very point
a pixel of render_view shows, for every camera model and both modes, and
the ids stay the same through saving, pickling and another process."""

import pickle
import re
from pathlib import Path

import numpy as np
import pytest

import tessark
from _tessark import Node
from support import LENS_HEIGHT, LENS_WIDTH, LENSES, python_json, read_octree
from tessark.attributes import scene_id_offsets
from tessark.render import _view_rays, ortho_view, panorama_view
from tessark.scenes import make_scene
from tessark.tree_files import tree_points
from tessark.views import View
from tessark.writers import save_tree

RNG = np.random.default_rng(7)
# A box of points around the origin, each with a colour of its own, so that a
# pixel's colour names its point.
POINTS = RNG.uniform(-2.0, 2.0, size=(20000, 3))
COLOURS = (np.arange(20000 * 3, dtype=np.float32).reshape(-1, 3) / np.float32(60000)).astype(np.float32)
POSE = tessark.look_at([5.0, -4.0, 3.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0])


def lens_view(model):
    return View(model.lower(), None, POSE, LENS_HEIGHT, LENS_WIDTH, model=model, params=np.array(LENSES[model]))


VIEWS = {model: (lambda model=model: lens_view(model)) for model in LENSES}
VIEWS["pinhole-K"] = lambda: View("pinhole", tessark.intrinsics(96, 64, 60.0), POSE, 64, 96)
VIEWS["panorama"] = lambda: panorama_view([0.2, 0.1, 0.3], 96)
VIEWS["map"] = lambda: ortho_view(POINTS.min(axis=0), POINTS.max(axis=0), 0.05)


@pytest.fixture(scope="module")
def tree():
    return Node(8, POINTS, COLOURS)


def expected_depth(view, ids, seen):
    """The depth render_view gives a pixel, worked out from the position of the point named."""
    rays = _view_rays(view, 1)
    origins = np.broadcast_to(rays.origins, rays.directions.shape)[seen]
    t = np.einsum("ij,ij->i", POINTS[ids[seen]] - origins, rays.directions[seen])
    return t if rays.dz is None else t * rays.dz[seen]


@pytest.mark.parametrize("nearest", [False, True], ids=["default", "nearest"])
@pytest.mark.parametrize("kind", VIEWS)
def test_ids_name_the_points_shown(tree, kind, nearest):
    view = VIEWS[kind]()
    image = tessark.render_view(tree, view, 3, nearest=nearest)
    ids = tessark.point_ids(tree, view, 3, nearest=nearest)
    assert ids.dtype == np.int64 and ids.shape == (view.height, view.width)
    seen = ids >= 0
    assert seen.mean() > 0.01  # not vacuous
    np.testing.assert_array_equal(seen, image[..., 3] != -1)
    np.testing.assert_array_equal(image[..., :3][seen], COLOURS[ids[seen]])
    np.testing.assert_allclose(image[..., 3][seen], expected_depth(view, ids, seen), rtol=1e-6)


CHILD_IDS = """
import json, pickle, sys
sys.path.insert(0, sys.argv[2])
import tessark
from _tessark import Node
from test_attributes import VIEWS

tree = Node(sys.argv[1])
again = pickle.loads(pickle.dumps(tree, protocol=5))
print(json.dumps([tessark.point_ids(t, VIEWS["OPENCV"]()).tolist() for t in (tree, again)]))
"""


def test_ids_survive_save_load_pickling_and_another_process(tree, tmp_path):
    view = VIEWS["OPENCV"]()
    ids = tessark.point_ids(tree, view)
    path = tmp_path / "cloud.octree"
    tree.save(path)
    assert (tmp_path / "cloud.octree.ids").is_file()
    np.testing.assert_array_equal(tessark.point_ids(Node(path), view), ids)
    # The commands save through a temporary file: the ids follow it to its name.
    save_tree(tree, tmp_path / "by-writer.octree")
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "by-writer.octree", "by-writer.octree.ids", "cloud.octree", "cloud.octree.ids"]
    np.testing.assert_array_equal(tessark.point_ids(Node(tmp_path / "by-writer.octree"), view), ids)
    np.testing.assert_array_equal(tessark.point_ids(pickle.loads(pickle.dumps(tree)), view), ids)
    in_child = python_json(CHILD_IDS, path, Path(__file__).parent)
    for child_ids in in_child:
        np.testing.assert_array_equal(np.array(child_ids), ids)


def test_a_tree_without_its_ids_file_numbers_points_in_file_order(tree, tmp_path):
    view = VIEWS["pinhole-K"]()
    ids = tessark.point_ids(tree, view)
    path = tmp_path / "cloud.octree"
    tree.save(path)
    (tmp_path / "cloud.octree.ids").unlink()
    loaded = Node(path)
    np.testing.assert_array_equal(loaded.point_ids(), np.arange(len(POINTS)))
    in_file_order = tessark.point_ids(loaded, view)
    # The file's order, as tree_points reads it; the built tree's ids map it back to rows.
    seen = in_file_order >= 0
    np.testing.assert_array_equal(tree_points(path)[in_file_order[seen]], POINTS[ids[seen]])
    np.testing.assert_array_equal(tree.point_ids()[in_file_order], np.where(seen, ids, tree.point_ids()[-1]))
    # So does a pickle made before ids travelled: the octree file's bytes alone.
    old_pickle = Node.__new__(Node)
    old_pickle.__setstate__(path.read_bytes())
    np.testing.assert_array_equal(tessark.point_ids(old_pickle, view), in_file_order)


def test_an_ids_file_of_another_tree_is_refused_naming_both(tree, tmp_path):
    path = tmp_path / "cloud.octree"
    tree.save(path)
    other = tmp_path / "other.octree"
    Node(8, POINTS[::-1].copy(), COLOURS).save(other)
    (tmp_path / "cloud.octree.ids").write_bytes((tmp_path / "other.octree.ids").read_bytes())
    message = (f"point ids file '{path}.ids' does not belong to octree file '{path}' (written for another octree "
               "file); remove it to number the points in file order")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        Node(path)


def test_attribute_images(tree):
    view = VIEWS["OPENCV_FISHEYE"]()
    ids = tessark.point_ids(tree, view)
    seen = ids >= 0
    classes = RNG.integers(0, 20, size=len(POINTS)).astype(np.uint8)
    labels = tessark.render_attribute(tree, view, classes)
    assert labels.dtype == np.uint8
    np.testing.assert_array_equal(labels, np.where(seen, classes[ids], 255))
    normals = RNG.normal(size=(len(POINTS), 3)).astype(np.float32)
    image = tessark.render_attribute(tree, view, normals)
    np.testing.assert_array_equal(image[seen], normals[ids[seen]])
    assert np.isnan(image[~seen]).all()
    signed = tessark.render_attribute(tree, view, classes.astype(np.int16), fill=-7)
    assert (signed[~seen] == -7).all()
    with pytest.raises(ValueError, match=re.escape(f"values must hold one entry per point ({len(POINTS)}), got shape (5,)")):
        tessark.render_attribute(tree, view, classes[:5])
    with pytest.raises(ValueError, match=re.escape("fill 300 does not fit the values' dtype uint8")):
        tessark.render_attribute(tree, view, classes, fill=300)


def test_visible_points_counts_the_views_that_see_each_point(tree):
    views = [VIEWS["PINHOLE"](), VIEWS["panorama"](), VIEWS["PINHOLE"]()]
    counts = tessark.visible_points(tree, views)
    per_view = [np.isin(np.arange(len(POINTS)), tessark.point_ids(tree, view)) for view in views]
    np.testing.assert_array_equal(counts, np.sum(per_view, axis=0))
    assert (counts >= 2).any() and (counts == 0).any()  # the pinhole twice, and hidden points
    # The panorama, from inside the box, sees points the pinhole from outside does not.
    assert (per_view[1] & ~per_view[0]).any()


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scene")
    np.savez(folder / "cloud.npz", points=POINTS, colours=COLOURS)
    return make_scene([folder / "cloud.npz"], folder / "scene", 1.5, max_points_per_node=8, progress=False)


@pytest.mark.parametrize("nearest", [False, True], ids=["default", "nearest"])
@pytest.mark.parametrize("kind", ["pinhole-K", "OPENCV", "panorama"])
def test_a_scenes_ids_name_the_points_its_render_shows(scene, kind, nearest):
    # A scene's id: the tiles' points one tile after another, each by its own ids.
    colours_by_id = np.zeros((scene.points, 3), np.float32)
    for offset, tile in zip(scene_id_offsets(scene), scene.tiles):
        file_colours = np.vstack([node.points_rgb for node in read_octree(tile.path) if len(node.points_rgb)])
        colours_by_id[offset + Node(str(tile.path)).point_ids()] = file_colours
    view = VIEWS[kind]()
    image = tessark.render_view(scene, view, 3, nearest=nearest)
    ids = tessark.point_ids(scene, view, 3, nearest=nearest)
    seen = ids >= 0
    assert seen.mean() > 0.05
    np.testing.assert_array_equal(seen, image[..., 3] != -1)
    np.testing.assert_array_equal(image[..., :3][seen], colours_by_id[ids[seen]])



def read_png_with_text(path):
    from PIL import Image

    with Image.open(path) as picture:
        return np.asarray(picture), dict(picture.text)


@pytest.fixture
def las_cloud(tmp_path):
    """A LAS file of 5000 points with classes and intensities; returns its path and the LasData."""
    laspy = pytest.importorskip("laspy", reason="LAS files need the las extra")
    header = laspy.LasHeader(point_format=3, version="1.2")
    header.offsets, header.scales = [-2.0, -2.0, -2.0], [1e-6, 1e-6, 1e-6]
    las = laspy.LasData(header)
    las.x, las.y, las.z = POINTS[:5000].T
    las.red, las.green, las.blue = (COLOURS[:5000].T * 65535).astype(np.uint16)
    las.classification = np.random.default_rng(3).integers(1, 18, size=5000).astype(np.uint8)
    las.intensity = np.random.default_rng(4).integers(0, 40000, size=5000).astype(np.uint16)
    cloud = tmp_path / "cloud.las"
    las.write(str(cloud))
    return cloud, las


def test_las_classes_as_label_images_from_the_command_line(tmp_path, las_cloud):
    from tessark.cli import main

    cloud, las = las_cloud
    classes = np.asarray(las.classification, np.uint8)
    heights = RNG.normal(size=5000)
    np.save(tmp_path / "height.npy", heights)

    out = tmp_path / "out"
    args = ["--orbit", "2", "--size", "64x48", "--attribute", "classification", "--attribute", "intensity",
            "--attribute", str(tmp_path / "height.npy"), "--no-progress"]
    assert main(["render", str(cloud), "--out", str(out), *args]) == 0
    views = tessark.read_cameras(out / "transforms.json")
    points, colours = tessark.read_points(cloud)
    tree = Node(32, points, colours)  # the command's default max points
    for view in views:
        stem = out / Path(view.name).stem.removesuffix(".colour")
        labels, text = read_png_with_text(f"{stem}.classification.png")
        assert labels.dtype == np.uint8 and text == {"tessark:unseen": "255"}
        np.testing.assert_array_equal(labels, tessark.render_attribute(tree, view, classes, fill=255))
        intensity, text = read_png_with_text(f"{stem}.intensity.png")
        assert intensity.dtype == np.uint16 and text == {"tessark:unseen": "65535"}
        np.testing.assert_array_equal(intensity, tessark.render_attribute(tree, view, las.intensity.astype(np.uint16)))
        np.testing.assert_array_equal(np.load(f"{stem}.height.npy"), tessark.render_attribute(tree, view, heights))

    # A saved tree keeps them: its label images are the point file's, byte for byte.
    saved = tmp_path / "cloud.octree"
    assert main(["build", str(cloud), "-o", str(saved), "--attributes", "classification,intensity"]) == 0
    again = tmp_path / "again"
    assert main(["render", str(saved), "--out", str(again), *args]) == 0
    for name in ("classification.png", "intensity.png", "height.npy"):
        for view in views:
            stem = Path(view.name).stem.removesuffix(".colour")
            assert (again / f"{stem}.{name}").read_bytes() == (out / f"{stem}.{name}").read_bytes(), name


def test_attributes_the_command_cannot_use_are_named(tmp_path, capsys):
    from tessark.cli import main

    saved = tmp_path / "cloud.octree"
    Node(8, POINTS, COLOURS).save(saved)
    np.save(tmp_path / "short.npy", np.zeros(5))
    cases = {
        "classification": f"--attribute classification: {saved} keeps no such attribute (it keeps none; tessark "
                          "build --attributes keeps them)",
        str(tmp_path / "short.npy"): f"--attribute {tmp_path / 'short.npy'}: 20000 values expected, one per point, "
                                     "got shape (5,)",
    }
    for name, message in cases.items():
        assert main(["render", str(saved), "--out", str(tmp_path / "out"), "--orbit", "1", "--attribute", name]) != 0
        assert message in capsys.readouterr().err
    # Attributes kept for another tree are refused, not rendered.
    np.savez(tmp_path / "other.npz", x=np.zeros(3))
    Node(8, POINTS[::-1].copy(), COLOURS).save(tmp_path / "other.octree")
    from tessark.attributes import save_tree_attributes

    save_tree_attributes(tmp_path / "other.octree", {"label": np.zeros(len(POINTS), np.uint8)})
    (tmp_path / "cloud.octree.attributes.npz").write_bytes((tmp_path / "other.octree.attributes.npz").read_bytes())
    assert main(["render", str(saved), "--out", str(tmp_path / "out"), "--orbit", "1", "--attribute", "label"]) != 0
    assert f"{tmp_path / 'cloud.octree.attributes.npz'} does not belong to {saved}" in capsys.readouterr().err


def test_a_manifests_attributes_are_written_by_its_batches(tmp_path, las_cloud):
    from tessark import distributed

    cloud, las = las_cloud
    np.save(tmp_path / "instances.npy", np.arange(5000, dtype=np.int32) % 300)
    view = View("cam0.png", tessark.intrinsics(64, 48, 60.0), POSE, 48, 64)
    manifest = tmp_path / "manifest.json"
    manifest.write_text('{"scans": [{"name": "a", "cloud": "cloud.las", "cameras": "cams.json", '
                        '"attributes": ["classification", "instances.npy"]}]}')
    (scan,) = distributed.read_manifest(manifest)
    assert scan.attributes == ("classification", str(tmp_path / "instances.npy"))
    tree = distributed.build_tree(scan)
    out = tmp_path / "out"
    assert distributed.render_batch(tree, [view], out, 4, attributes=scan.attributes, cloud=scan.cloud)[0] > 0.01
    labels, text = read_png_with_text(out / "cam0.classification.png")
    np.testing.assert_array_equal(labels, tessark.render_attribute(tree, view, np.asarray(las.classification), fill=255))
    instances, text = read_png_with_text(out / "cam0.instances.png")
    assert instances.dtype == np.uint16 and text == {"tessark:unseen": "65535"}
    np.testing.assert_array_equal(instances, tessark.render_attribute(tree, view, np.arange(5000) % 300, fill=65535))
    manifest.write_text('{"scans": [{"name": "a", "cloud": "cloud.las", "cameras": "c.json", "attributes": "x"}]}')
    with pytest.raises(distributed.ManifestError, match=re.escape("'attributes' must be a list of names or .npy files, got 'x'")):
        distributed.read_manifest(manifest)
