"""Colouring a cloud from photos: what each photo truly sees, the weights, the files written, the command."""

import json
import re
import shutil

import numpy as np
import pytest

import tessark
from support import DATA, needs_data
from tessark import lens
from tessark.camera import look_at
from tessark.cli import main
from tessark.photo_colours import colourise, point_spacing, read_photo
from tessark.errors import UserError
from tessark.views import View

pil_image = pytest.importorskip("PIL.Image", reason="photos are read with the viz extra")

# --- a wall with a pillar in front, seen by three distorted photos -------------

WALL_Y, PILLAR_LOW, PILLAR_HIGH = 5.0, np.array([-0.5, 3.0, 0.0]), np.array([0.5, 3.5, 3.0])
CAMERA_XS = (-0.4, 0.0, 0.4)
# OpenCV distortion strong enough that a pinhole reading lands colours centimetres away.
LENS = ("OPENCV", [200.0, 200.0, 160.0, 120.0, -0.2, 0.05, 0.001, -0.001])
GREY = 0.5


def grid(a, b, step):
    u, v = np.meshgrid(np.arange(a[0], a[1] + 1e-9, step), np.arange(b[0], b[1] + 1e-9, step))
    return u.ravel(), v.ravel()


def wall_and_pillar(step):
    """Points on the wall y = 5 and on the four sides of the pillar; the number of wall points."""
    x, z = grid((-3, 3), (0, 3), step)
    wall = np.stack([x, np.full(x.size, WALL_Y), z], 1)
    x, z = grid((PILLAR_LOW[0], PILLAR_HIGH[0]), (0, 3), step)
    front = np.stack([x, np.full(x.size, PILLAR_LOW[1]), z], 1)
    y, z = grid((PILLAR_LOW[1], PILLAR_HIGH[1]), (0, 3), step)
    side = np.stack([np.full(y.size, PILLAR_LOW[0]), y, z], 1)
    pillar = [front, front + [0, PILLAR_HIGH[1] - PILLAR_LOW[1], 0], side, side + [PILLAR_HIGH[0] - PILLAR_LOW[0], 0, 0]]
    return np.concatenate([wall, *pillar]), len(wall)


def true_colours(points, walls):
    """A smooth pattern on the wall, so that a colour sampled in the wrong place shows; a red pillar."""
    colours = np.empty((len(points), 3), np.float32)
    colours[:, 0] = 0.5 + 0.3 * np.sin(2.0 * points[:, 0])
    colours[:, 1] = 0.5 + 0.3 * np.cos(1.5 * points[:, 2])
    colours[:, 2] = 0.9
    colours[walls:] = (1.0, 0.0, 0.0)
    return colours


def hidden_from(camera, points):
    """Whether the segment from the camera to each point crosses the pillar's box (slab test)."""
    direction = points - camera
    with np.errstate(divide="ignore", invalid="ignore"):
        t1, t2 = (PILLAR_LOW - camera) / direction, (PILLAR_HIGH - camera) / direction
    enter, leave = np.fmax.reduce(np.fmin(t1, t2), axis=1), np.fmin.reduce(np.fmax(t1, t2), axis=1)
    return (enter <= leave) & (leave > 0) & (enter < 1)


def naive_colours(points, views, folder):
    """Every point projected into every photo, no occlusion test: the mean of the colours where it lands."""
    total, count = np.zeros((len(points), 3)), np.zeros(len(points))
    for view in views:
        image = np.asarray(pil_image.open(folder / view.name).convert("RGB"), dtype=np.float64) / 255
        camera = (points - view.cam2world[:3, 3]) @ view.cam2world[:3, :3]
        pixels = lens.project(view.model, view.params, camera)
        with np.errstate(invalid="ignore"):
            inside = (pixels >= 0).all(1) & (pixels[:, 0] < view.width) & (pixels[:, 1] < view.height)
        col, row = pixels[inside].astype(int).T
        total[inside] += image[row, col]
        count[inside] += 1
    return total / np.maximum(count, 1)[:, None]


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """The cloud (spacing 3 cm), its grey colours, and three photos painted from a finer, truly coloured copy."""
    folder = tmp_path_factory.mktemp("photos")
    fine, fine_walls = wall_and_pillar(0.01)
    painter = tessark.Node(32, fine, true_colours(fine, fine_walls))
    views = []
    for i, x in enumerate(CAMERA_XS):
        pose = look_at((x, 0.0, 1.5), (x / 2, WALL_Y, 1.5), (0, 0, 1))
        view = View(f"shot {i}.png", None, pose, 240, 320, model=LENS[0], params=LENS[1])
        image = tessark.render_view(painter, view, 2, nearest=True)
        rgb = np.clip(image[..., :3], 0, 1) * 255 + 0.5
        pil_image.fromarray(rgb.astype(np.uint8)).save(folder / view.name)
        views.append(view)
    points, walls = wall_and_pillar(0.03)
    return points, walls, views, folder


# Cloud spacing -> the least share of the wall points some photo sees that
# must count as seen: a sparse cloud's wide cones hide a wider rim.
SPACINGS = {0.03: 0.95, 0.1: 0.85}


@pytest.mark.parametrize("spacing", SPACINGS)
def test_hidden_wall_points_keep_their_colour_and_seen_ones_take_theirs(scene, spacing):
    _, _, views, folder = scene
    points, walls = wall_and_pillar(spacing)
    result = colourise(points, views, folder, colours=np.full((len(points), 3), GREY, np.float32), progress=False)
    truth = true_colours(points, walls)
    hidden = np.stack([hidden_from(view.cam2world[:3, 3], points[:walls]) for view in views])
    behind_in_all = hidden.all(axis=0)
    assert behind_in_all.mean() > 0.15 and not hidden.any(axis=0).all()

    seen = result.photos > 0
    wall_seen = seen[:walls]
    assert not (wall_seen & behind_in_all).any(), "a wall point behind the pillar in every photo was seen"
    np.testing.assert_array_equal(result.colours[:walls][behind_in_all], GREY)
    # Points seen take the photos' colour, sampled where their distorted projection lands.
    assert np.abs(result.colours[seen] - truth[seen]).max() < 0.03
    # All but a rim next to the pillar's silhouette, within the render's cone, is seen.
    assert wall_seen[~behind_in_all].mean() > SPACINGS[spacing]
    assert seen[walls:].sum() > 0.4 * (len(points) - walls) and result.unseen == len(points) - seen.sum()
    # No photo sees more points than project into it.
    assert result.photos.max() == 3 and result.blind == ()

    # Projection alone paints the wall behind the pillar the pillar's red.
    naive = naive_colours(points, views, folder)
    red = (naive[:walls][behind_in_all, 0] > 0.9) & (naive[:walls][behind_in_all, 1:] < 0.1).all(axis=1)
    assert red.mean() > 0.9


def test_a_cloud_sparser_than_the_pixels_gets_cones_that_span_its_gaps(scene, monkeypatch):
    # Ten centimetres apart, points seen 3 to 5 away lie 6 to 10 pixels apart.
    _, _, views, folder = scene
    points, walls = wall_and_pillar(0.1)
    behind_in_all = np.stack([hidden_from(view.cam2world[:3, 3], points[:walls]) for view in views]).all(axis=0)
    result = colourise(points, views, folder, progress=False)
    assert result.pixel_dilation > 8 and not (result.photos[:walls] > 0)[behind_in_all].any()
    # With the cone asked for alone, the wall shows through the pillar's gaps.
    monkeypatch.setattr("tessark.photo_colours.cone_for", lambda dilation, spacing, footprint: dilation)
    narrow = colourise(points, views, folder, progress=False)
    assert narrow.pixel_dilation == 4 and (narrow.photos[:walls] > 0)[behind_in_all].sum() > 20


def test_the_lens_distortion_is_what_puts_colours_in_place(scene):
    points, walls, views, folder = scene
    pinhole = [View(v.name, None, v.cam2world, v.height, v.width, model="PINHOLE", params=LENS[1][:4]) for v in views]
    result = colourise(points, pinhole, folder, progress=False)
    seen = result.photos > 0
    # Read as pinholes, the photos give the wall's far corners colours from elsewhere.
    assert np.abs(result.colours[seen] - true_colours(points, walls)[seen]).max() > 0.1


def test_points_outside_the_field_of_view_are_left_out_before_the_lens_alone(scene, monkeypatch):
    points, _, views, folder = scene
    culled = colourise(points, views, folder, progress=False)
    monkeypatch.setattr("tessark.photo_colours._field_of_view", lambda view: None)
    every = colourise(points, views, folder, progress=False)
    np.testing.assert_array_equal(culled.photos, every.photos)
    np.testing.assert_array_equal(culled.colours, every.colours)


def test_a_cluster_of_two_workers_sums_the_photos_as_one_process_does(scene):
    pytest.importorskip("distributed", reason="clusters need the distributed extra")
    points, _, views, folder = scene
    alone = colourise(points, views, folder, progress=False)
    together = colourise(points, views, folder, progress=False, workers=2)
    np.testing.assert_array_equal(together.photos, alone.photos)
    np.testing.assert_allclose(together.colours, alone.colours, atol=1e-6)


def test_nearer_photos_weigh_by_the_square_of_their_detail(tmp_path):
    # A flat wall seen head-on by two equal cameras, one twice as far, each
    # photo a flat colour: points near the centre, seen by both, take
    # (near / 1 + far / 4) / (1 + 1 / 4).
    x, z = grid((-1, 1), (-1, 1), 0.02)
    points = np.stack([x, np.zeros_like(x), z], 1)
    views, flat = [], {"near.png": (200, 0, 0), "far.png": (0, 0, 200)}
    for name, distance in (("near.png", 4.0), ("far.png", 8.0)):
        pose = look_at((0, -distance, 0), (0, 0, 0), (0, 0, 1))
        views.append(View(name, None, pose, 60, 80, model="PINHOLE", params=[60, 60, 40, 30]))
        pil_image.new("RGB", (80, 60), flat[name]).save(tmp_path / name)
    result = colourise(points, views, tmp_path, progress=False)
    centre = np.hypot(points[:, 0], points[:, 2]) < 0.3
    assert (result.photos[centre] == 2).all()
    expected = np.array([0.8 * 200 / 255, 0, 0.2 * 200 / 255])
    np.testing.assert_allclose(result.colours[centre], np.broadcast_to(expected, (centre.sum(), 3)), atol=2e-3)


@pytest.mark.parametrize("step, offset", [(0.03, 0.0), (0.1, 0.0), (0.05, 6.0e5)])
def test_point_spacing_of_a_surface(step, offset):
    x, z = grid((-2, 2), (0, 3), step)
    wall = np.stack([x + offset, np.full(x.size, 1.0), z], 1)
    assert point_spacing(wall) == pytest.approx(step, rel=0.25)


def test_a_sampled_spacing_is_scaled_back_to_the_whole_cloud(monkeypatch):
    x, z = grid((-2, 2), (0, 3), 0.02)
    wall = np.stack([x, np.full(x.size, 1.0), z], 1)
    monkeypatch.setattr("tessark.photo_colours.SPACING_SAMPLE", len(wall) // 8)
    assert point_spacing(wall) == pytest.approx(0.02, rel=0.25)


def test_unseen_points_take_the_colour_asked_for(scene):
    points, _, views, folder = scene
    result = colourise(points, views[:1], folder, unseen=(10, 20, 30), progress=False)
    unseen = result.colours[result.photos == 0]
    np.testing.assert_allclose(unseen, np.broadcast_to(np.array([10, 20, 30]) / 255, unseen.shape), atol=1e-7)
    assert 0 < result.unseen < len(points)


def photo_mistakes():
    def missing(folder, view):
        (folder / view.name).unlink()

    def smaller(folder, view):
        pil_image.new("RGB", (view.width - 1, view.height)).save(folder / view.name)

    def not_a_picture(folder, view):
        (folder / view.name).write_bytes(b"not a picture")

    return {
        "missing": (missing, "is not there"),
        "another size": (smaller, "the image is 319 x 240 pixels but its camera is 320 x 240"),
        "not a picture": (not_a_picture, "cannot be read as a picture"),
    }


@pytest.mark.parametrize("case", photo_mistakes())
def test_a_photo_that_cannot_be_used_is_named_before_any_work(tmp_path, scene, case):
    points, _, views, folder = scene
    copy = tmp_path / "photos"
    shutil.copytree(folder, copy)
    spoil, message = photo_mistakes()[case]
    spoil(copy, views[1])
    with pytest.raises(UserError, match=re.escape(f"{copy / views[1].name}: ") + ".*" + re.escape(message)):
        colourise(points, views, copy, progress=False)


@pytest.mark.parametrize("mode, pixel, expected", [
    ("RGB", (250, 100, 5), (250 / 255, 100 / 255, 5 / 255)),
    ("RGBA", (250, 100, 5, 0), (250 / 255, 100 / 255, 5 / 255)),
    ("L", 51, (0.2, 0.2, 0.2)),
    ("I;16", 13107, (0.2, 0.2, 0.2)),
])
def test_photos_of_other_modes_read_as_rgb(tmp_path, mode, pixel, expected):
    path = tmp_path / "photo.png"
    pil_image.new(mode, (4, 3), pixel).save(path)
    image = read_photo(path)
    assert image.shape == (3, 4, 3) and image.dtype == np.float32
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), atol=1e-6)


# --- the command and its files --------------------------------------------------


def write_transforms(path, views):
    """A nerfstudio transforms.json of the views (OpenGL poses), as the camera readers take it."""
    frames = []
    for view in views:
        pose = view.cam2world.copy()
        pose[:3, 1:3] *= -1
        frames.append({"file_path": view.name, "transform_matrix": pose.tolist()})
    fx, fy, cx, cy, k1, k2, p1, p2 = LENS[1]
    data = {
        "camera_model": "OPENCV", "fl_x": fx, "fl_y": fy, "cx": cx, "cy": cy, "k1": k1, "k2": k2, "p1": p1, "p2": p2,
        "w": views[0].width, "h": views[0].height, "frames": frames,
    }
    path.write_text(json.dumps(data))
    return path


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("suffix", [".ply", ".npz", ".las"])
def test_the_command_colours_a_point_file_as_the_function_does(tmp_path, capsys, scene, suffix):
    points, _, views, folder = scene
    cloud = tmp_path / "cloud.npz"
    np.savez(cloud, points=points, colours=np.full((len(points), 3), 128, np.uint8))
    cameras = write_transforms(tmp_path / "transforms.json", views)
    out = tmp_path / f"out/coloured{suffix}"
    status, printed, err = run(capsys, "colourise", cloud, "--cameras", cameras, "--images", folder, "-o", out,
                               "--no-progress")
    assert status == 0, err
    expected = colourise(points, tessark.read_cameras(cameras), folder, colours=np.full((len(points), 3), 128 / 255),
                         progress=False)
    assert f"coloured {expected.seen:,} of {len(points):,} points from 3 photos" in printed
    assert f"{expected.unseen:,} seen by no photo kept their colour" in printed
    positions, colours = tessark.read_points(out)
    np.testing.assert_allclose(positions, points, atol=1e-6)
    # Stored as 8 bits in PLY and NPZ, 16 in a new LAS file.
    np.testing.assert_allclose(colours, expected.colours, atol=0.5 / 255 + 1e-6)


def las_dimensions(las):
    return {name: np.asarray(las[name]) for name in las.point_format.dimension_names if name not in ("red", "green", "blue")}


@needs_data
@pytest.mark.parametrize("name, suffix, point_format", [
    ("simple.laz", ".laz", 3),  # colours as 8-bit values in 16-bit fields
    ("simple1_4.las", ".las", 7),  # full 16-bit colours
    ("vegetation_1_3.las", ".laz", 3),  # no colours: format 1 becomes 3
])
def test_a_las_tile_keeps_every_dimension_and_gets_the_photo_colours(tmp_path, capsys, name, suffix, point_format):
    laspy = pytest.importorskip("laspy", reason="LAS files need the las extra")
    source = laspy.read(DATA / name)
    low, high = source.xyz.min(axis=0), source.xyz.max(axis=0)
    centre, size = (low + high) / 2, float((high - low)[:2].max())
    # One photo straight down from high above, of one flat colour.
    pose = look_at(centre + [0, 0, 2 * size], centre, (0, 1, 0))
    view = View("top.png", None, pose, 300, 400, model="OPENCV", params=[300, 300, 200, 150, -0.05, 0.01, 0, 0])
    photos = tmp_path / "photos"
    photos.mkdir()
    pil_image.new("RGB", (400, 300), (250, 100, 5)).save(photos / view.name)
    cameras = tmp_path / "transforms.json"
    cameras.write_text(json.dumps({
        "camera_model": "OPENCV", "fl_x": 300, "fl_y": 300, "cx": 200, "cy": 150, "k1": -0.05, "k2": 0.01, "p1": 0,
        "p2": 0, "w": 400, "h": 300,
        "frames": [{"file_path": view.name, "transform_matrix": (pose * [1, -1, -1, 1]).tolist()}],
    }))
    out = tmp_path / f"coloured{suffix}"
    status, printed, err = run(capsys, "colourise", DATA / name, "--cameras", cameras, "--images", photos, "-o", out)
    assert status == 0, err

    written = laspy.read(out)
    assert written.point_format.id == point_format and len(written.points) == len(source.points)
    kept = las_dimensions(source)
    for dimension, values in las_dimensions(written).items():
        if dimension in kept:
            np.testing.assert_array_equal(values, kept[dimension], err_msg=dimension)
    assert set(kept) <= set(las_dimensions(written))
    rgb = np.stack([written.red, written.green, written.blue], 1).astype(np.int64)
    had = "red" in source.point_format.dimension_names
    old = np.stack([source.red, source.green, source.blue], 1).astype(np.int64) if had else np.zeros_like(rgb)
    scale = 1 if had and old.max() <= 255 else 257
    painted = (rgb == np.array([250, 100, 5]) * scale).all(axis=1)
    # Each point has the photo's colour, in the file's own scale, or keeps its own bit for bit.
    assert ((painted) | (rgb == old).all(axis=1)).all()
    seen = int(re.search(r"coloured ([\d,]+) of", printed).group(1).replace(",", ""))
    # A forest seen from above hides most of its lower points.
    assert painted.sum() == seen > len(rgb) // 4


@pytest.mark.parametrize("case, argv, message", [
    ("a saved tree", ["tree.octree", "-o", "out.ply"], "is a saved tree; colourise the point file"),
    ("an output of another kind", ["cloud.npz", "-o", "out.xyz"], "cannot write a cloud as .xyz"),
    ("a photo of another size", ["cloud.npz", "-o", "out.ply", "--images", "small"], "small/shot 0.png: the image is"),
])
def test_command_mistakes_print_one_line_naming_the_file(tmp_path, capsys, scene, case, argv, message, monkeypatch):
    points, _, views, folder = scene
    monkeypatch.chdir(tmp_path)
    np.savez("cloud.npz", points=points)
    tessark.Node(8, points).save("tree.octree")
    (tmp_path / "small").mkdir()
    pil_image.new("RGB", (32, 24)).save(tmp_path / "small" / views[0].name)
    cameras = write_transforms(tmp_path / "transforms.json", views[:1])
    images = [] if "--images" in argv else ["--images", folder]
    status, _, err = run(capsys, "colourise", argv[0], "--cameras", cameras, *images, *argv[1:])
    assert status == 1 and err.count("\n") == 1
    assert err.startswith("tessark: error: ") and message in err
    assert not list(tmp_path.glob("out.*"))


def test_help_of_the_command(capsys):
    status, printed, _ = run(capsys, "colourise", "--help")
    assert status == 0 and printed.startswith("usage: tessark colourise")
