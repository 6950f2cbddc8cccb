"""render_view for every camera model, panoramas and maps, checked against
COLMAP's own projection and against markers placed by hand."""

import json

import numpy as np
import pytest

import tessark
from _tessark import Node
from support import (
    LENS_HEIGHT, LENS_WIDTH, LENSES, colmap_camera, nerfstudio_file, ray_cast, read_octree, synthetic_scene,
)
from tessark import lens
from tessark.render import ortho_view, panorama_view, render_view


def scene_tree(scene):
    ids = sorted(scene.points3D)
    points = np.array([scene.points3D[i].xyz for i in ids])
    colours = np.array([scene.points3D[i].color for i in ids], dtype=np.float32) / np.float32(255)
    return Node(4, points, colours), dict(zip(ids, range(len(ids)))), points, colours


def pixel_cones(view):
    """Each pixel's unit ray and cone per unit of dilation, as render_view casts them."""
    if view.pinhole_K is None:
        return lens.pixel_rays(view.model, view.params, view.width, view.height)
    # Pinholes keep Node.render's rays and its one cone for the whole image.
    Kinv = np.linalg.inv(view.pinhole_K)
    columns, rows = np.meshgrid(np.arange(view.width) + 0.5, np.arange(view.height) + 0.5)
    rays = np.stack([columns, rows, np.ones_like(columns)], axis=-1) @ Kinv.T
    rays /= np.linalg.norm(rays, axis=-1, keepdims=True)
    return rays, np.full(columns.shape, np.linalg.norm(Kinv @ [0.5, 0.5, 0.0]))


NERFSTUDIO_KEYS = {"OPENCV": ("k1", "k2", "p1", "p2"), "OPENCV_FISHEYE": ("k1", "k2", "k3", "k4")}
SOURCES = [(model, form) for model in LENSES for form in ("text", "binary")]
SOURCES += [(model, "nerfstudio") for model in NERFSTUDIO_KEYS]


@pytest.mark.parametrize("model, form", SOURCES)
def test_each_observed_pixel_shows_its_point(tmp_path, model, form):
    # COLMAP's scene: points, cameras of this model, and the exact pixel of
    # every point in every image. Read back from COLMAP's own files, or from
    # the nerfstudio file made of the same scene.
    scene = synthetic_scene(model)
    if form == "nerfstudio":
        (tmp_path / "transforms.json").write_text(json.dumps(nerfstudio_file(scene, model, NERFSTUDIO_KEYS[model], True)))
        views = {view.name: view for view in tessark.read_cameras(tmp_path / "transforms.json")}
    else:
        (scene.write_binary if form == "binary" else scene.write_text)(str(tmp_path))
        views = {view.name: view for view in tessark.read_cameras(tmp_path)}
    tree, row_of, points, colours = scene_tree(scene)
    tree.save(tmp_path / "scene.octree")
    root = read_octree(tmp_path / "scene.octree")[0]
    checked = 0
    for image in scene.images.values():
        view = views[image.name]
        rendered = {mode: render_view(tree, view, 2, nearest=mode) for mode in (False, True)}
        rotation, centre = view.cam2world[:3, :3], view.cam2world[:3, 3]
        rays, spread = pixel_cones(view)
        for observation in image.points2D:
            if not observation.has_point3D():
                continue
            row = row_of[observation.point3D_id]
            col_px, row_px = np.floor(observation.xy).astype(int)
            # Every point against this pixel's ray and cone, by brute force.
            ray = rays[row_px, col_px]
            v = (points - centre) @ rotation
            t = v @ ray
            inside = np.linalg.norm(v - t[:, None] * ray, axis=1) <= 2 * spread[row_px, col_px] * t
            scale = 1.0 if model == "EQUIRECTANGULAR" else ray[2]
            # COLMAP's pixel of the point lies in that pixel's cone ...
            assert inside[row], f"{image.name}: point {observation.point3D_id} is outside its pixel's cone"
            # ... and the pixel shows the nearest point in the cone: this one, or one in front of it.
            seen = np.flatnonzero(inside)[np.argmin(t[inside])]
            pixel = rendered[True][row_px, col_px]
            assert np.array_equal(pixel[:3], colours[seen]), f"{image.name}: point {observation.point3D_id}"
            assert pixel[3] == pytest.approx(t[seen] * scale, rel=1e-6)
            # The default mode gives what the plain best-first walk gives for that ray.
            want_t, want_colour = ray_cast(root, centre.tolist(), (rotation @ ray).tolist(), 2 * spread[row_px, col_px])
            default = rendered[False][row_px, col_px]
            assert tuple(default[:3].tolist()) == want_colour
            assert default[3] == pytest.approx(want_t * scale if want_t > 0 else -1.0, rel=1e-6)
            checked += 1
    assert checked >= 80


@pytest.mark.parametrize("model", ["PINHOLE", "SIMPLE_PINHOLE"])
def test_pinhole_views_are_node_render_bit_for_bit(model):
    rng = np.random.default_rng(5)
    points = rng.uniform(-1, 1, (5000, 3)) + [0, 0, 3]
    tree = Node(16, points, rng.uniform(0, 1, (5000, 3)).astype(np.float32))
    params = LENSES[model]
    view = tessark.View("v", None, np.eye(4), LENS_HEIGHT, LENS_WIDTH, model=model, params=np.array(params))
    assert np.array_equal(render_view(tree, view, 3), tree.render(view.K, view.cam2world, (LENS_HEIGHT, LENS_WIDTH), 3))


def test_pinhole_nearest_uses_the_renders_rays_and_sees_at_least_as_much():
    rng = np.random.default_rng(6)
    points = rng.uniform(-1, 1, (800, 3)) + [0, 0, 3]
    tree = Node(4, points, rng.uniform(0, 1, (800, 3)).astype(np.float32))
    view = tessark.View("v", tessark.intrinsics(80, 60, 60), np.eye(4), 60, 80)
    default = render_view(tree, view, 12)
    nearest = render_view(tree, view, 12, nearest=True)
    seen = default[..., 3] > 0
    assert np.all(nearest[seen, 3] > 0) and np.all(nearest[seen, 3] <= default[seen, 3])
    assert np.sum(nearest[..., 3] > 0) > np.sum(seen)


def test_pinhole_cameras_taking_turns_each_keep_their_own_rays():
    # Kept rays must be told apart by the whole camera, not just its size.
    rng = np.random.default_rng(7)
    points = rng.uniform(-1, 1, (800, 3)) + [0, 0, 3]
    tree = Node(4, points, rng.uniform(0, 1, (800, 3)).astype(np.float32))
    turned = np.eye(4)
    turned[:3, :3] = tessark.look_at([0, 0, 0], [0.2, 0.1, 1.0], [0, -1, 0])[:3, :3]
    views = [tessark.View("a", tessark.intrinsics(80, 60, 60), np.eye(4), 60, 80),
             tessark.View("b", tessark.intrinsics(80, 60, 40), np.eye(4), 60, 80),
             tessark.View("c", tessark.intrinsics(80, 60, 60), turned, 60, 80)]
    for view in views + views[::-1]:
        rays, cones = pixel_cones(view)
        colours, t = tree.cast_rays(view.cam2world[:3, 3], rays @ view.cam2world[:3, :3].T, 4 * cones, nearest=True)
        image = render_view(tree, view, 4, nearest=True)
        assert (t > 0).any()
        assert np.array_equal(image[..., :3], colours)
        assert np.array_equal(image[..., 3], np.where(t > 0, t * rays[..., 2], t).astype(np.float32))


def test_panorama_rays_are_colmaps():
    pytest.importorskip("pycolmap", reason="the reference needs the cameras extra")
    centre = np.array([2.0, -1.0, 0.5])
    view = panorama_view(centre, 64, up=(0, 0, 1), forward=(0, 1, 0))
    assert (view.model, view.width, view.height) == ("EQUIRECTANGULAR", 64, 32)
    camera = colmap_camera("EQUIRECTANGULAR", view.params, 64, 32)
    # Markers along COLMAP's rays of some pixels, at known distances.
    rng = np.random.default_rng(2)
    pixels = np.stack([rng.integers(0, 64, 40), rng.integers(1, 31, 40)], axis=1)
    pixels = np.unique(pixels, axis=0)
    rays = np.array(camera.cam_ray_from_img(pixels + 0.5))
    distance = rng.uniform(2, 5, len(pixels))
    world = centre + (rays * distance[:, None]) @ view.cam2world[:3, :3].T
    colours = rng.uniform(0, 1, (len(pixels), 3)).astype(np.float32)
    tree = Node(2, world, colours)
    image = render_view(tree, view, 1)
    for (col, row), d, colour in zip(pixels, distance, colours):
        assert np.array_equal(image[row, col, :3], colour)
        assert image[row, col, 3] == pytest.approx(d, rel=1e-6)
    # Forward is the image's centre, up its top row.
    assert np.allclose(view.cam2world[:3, 2], [0, 1, 0]) and np.allclose(view.cam2world[:3, 1], [0, 0, -1])


def test_ortho_view_puts_markers_on_their_map_cells():
    low, high, resolution = np.array([100.0, 200.0, 5.0]), np.array([110.0, 206.0, 20.0]), 0.5
    view = ortho_view(low, high, resolution)
    assert (view.width, view.height) == (20, 12)
    cells = [(0, 0), (11, 19), (3, 7), (6, 2)]  # (row, col)
    heights = [5.0, 19.5, 12.25, 8.0]
    points = np.array([[low[0] + (c + 0.5) * resolution, high[1] - (r + 0.5) * resolution, z]
                       for (r, c), z in zip(cells, heights)])
    colours = np.eye(4, 3, dtype=np.float32) + np.float32(0.1)
    tree = Node(1, points, colours)
    for nearest in (False, True):
        image = render_view(tree, view, 1, nearest=nearest)
        for (r, c), z, colour in zip(cells, heights, colours):
            assert np.array_equal(image[r, c, :3], colour)
            # The plane lies a pixel above the box, so the highest marker is seen, not at depth 0.
            assert view.cam2world[2, 3] == high[2] + resolution
            assert view.cam2world[2, 3] - image[r, c, 3] == pytest.approx(z, abs=1e-5)
        # A footprint of one half-diagonal: the neighbours stay empty.
        assert np.sum(image[..., 3] >= 0) == len(cells)
    # A wider footprint is the same size at every depth: two markers at
    # different heights, away from the edges, cover as many pixels.
    wide = render_view(tree, view, 4, nearest=True)
    covered = [np.sum(np.all(wide[..., :3] == colour, axis=-1)) for colour in colours[2:]]
    assert covered[0] == covered[1] > 9


def test_fisheye_pixels_without_a_forward_ray_see_nothing():
    # A fisheye wider than 180 degrees: its rim looks backwards.
    params = np.array([20.0, 20.0, 40.0, 40.0, 0.0, 0.0, 0.0, 0.0])
    view = tessark.View("wide", None, np.eye(4), 80, 80, model="OPENCV_FISHEYE", params=params)
    rng = np.random.default_rng(3)
    directions = rng.normal(size=(100_000, 3))
    points = 3 * directions / np.linalg.norm(directions, axis=1, keepdims=True)
    tree = Node(8, points, np.ones((100_000, 3), dtype=np.float32))
    rays, _ = lens.pixel_rays(view.model, view.params, 80, 80)
    behind = ~(rays[..., 2] > 0)
    assert behind.any()
    for nearest in (False, True):
        image = render_view(tree, view, 2, nearest=nearest)
        assert np.all(image[behind] == [0, 0, 0, -1])
    # Every other pixel's cone holds points of the sphere.
    assert np.all(image[~behind, 3] > 0)


def test_render_views_renders_any_view():
    rng = np.random.default_rng(4)
    tree = Node(8, rng.uniform(-1, 1, (2000, 3)))
    views = [panorama_view((0, 0, 0), 32), ortho_view((-1, -1, -1), (1, 1, 1), 0.25),
             tessark.View("p", tessark.intrinsics(16, 12, 60), tessark.look_at((0, 0, -4), (0, 0, 0), (0, -1, 0)), 12, 16)]
    for view, image in tessark.render_views(tree, views, 2, progress=False):
        assert image.shape == (view.height, view.width, 4)
        assert np.array_equal(image, render_view(tree, view, 2))


@pytest.mark.parametrize(
    "call, reason",
    [
        (lambda: ortho_view((0, 0, 1), (1, 1, 0), 0.1), "high must not lie below low"),
        (lambda: ortho_view((0, 0, 0), (1, 1, 1), 0), "resolution must be a positive number"),
        (lambda: ortho_view((0, 0), (1, 1, 1), 0.5), "low and high must be three finite numbers"),
        (lambda: panorama_view((0, 0, 0), 0), "the image width must be a whole number from 1"),
        (lambda: panorama_view((0, 0, 0), 64, up=(1, 0, 0)), "up"),
        (lambda: render_view(Node(1, np.zeros((1, 3))), panorama_view((0, 0, 0), 8), -1), "pixel_dilation"),
    ],
)
def test_bad_panoramas_and_maps_are_refused(call, reason):
    with pytest.raises(ValueError, match=reason):
        call()


def test_the_map_of_a_flat_cloud_sees_every_point():
    # The box's top is its bottom: a plane there would put every point at depth 0, "nothing seen".
    grid = np.stack(np.meshgrid(np.arange(20) + 0.5, np.arange(10) + 0.5), axis=-1).reshape(-1, 2)
    points = np.column_stack([grid, np.full(len(grid), 7.0)])
    tree = Node(8, points, np.full((len(points), 3), 0.5, dtype=np.float32))
    view = ortho_view(points.min(axis=0) - [0.5, 0.5, 0], points.max(axis=0) + [0.5, 0.5, 0], 1.0)
    image = render_view(tree, view, 1, nearest=True)
    assert image.shape[:2] == (10, 20)
    assert np.all(image[..., 3] == 1.0)
    assert np.all(view.cam2world[2, 3] - image[..., 3] == 7.0)
