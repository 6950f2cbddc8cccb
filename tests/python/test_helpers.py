"""The pure-Python helpers: cameras, pictures and the demo."""

import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import tessark
from support import lit_pixels, python_output, run_python

ROOT = Path(__file__).resolve().parents[2]
PIL_Image = pytest.importorskip("PIL.Image", reason="the image helpers need the viz extra")


# (eye, up, how a camera-frame offset (x right, y down) maps to world axes)
POSES = [
    ((0.0, 0.0, -5.0), (0.0, 1.0, 0.0), np.array([[-1.0, 0, 0], [0, -1.0, 0]])),
    ((5.0, 0.0, 0.0), (0.0, 0.0, 1.0), np.array([[0, 1.0, 0], [0, 0, -1.0]])),
    ((0.0, -5.0, 0.0), (0.0, 0.0, 2.0), np.array([[1.0, 0, 0], [0, 0, -1.0]])),
]


@pytest.mark.parametrize("eye, up, axes", POSES)
@pytest.mark.parametrize("row, col", [(15, 20), (0, 0), (30, 40), (3, 37)])
def test_look_at_puts_a_point_on_its_pixel(eye, up, axes, row, col):
    """A point placed on a pixel's ray, in world axes worked out by hand, lights that pixel alone."""
    width, height, distance = 41, 31, 5.0
    K = tessark.intrinsics(width, height, 60.0)
    right = (col + 0.5 - K[0, 2]) / K[0, 0] * distance
    down = (row + 0.5 - K[1, 2]) / K[1, 1] * distance
    point = right * axes[0] + down * axes[1]
    tree = tessark.Node(1, point[None, :], np.float32([[0.2, 0.4, 0.6]]))

    image = tree.render(K, tessark.look_at(eye, (0.0, 0.0, 0.0), up), (height, width), 1)

    assert lit_pixels(image) == [(row, col)]
    np.testing.assert_allclose(image[row, col, :3], [0.2, 0.4, 0.6])
    assert image[row, col, 3] == pytest.approx(distance)


def test_look_at_pose_is_a_rotation_with_the_eye_as_centre():
    pose = tessark.look_at([1.0, 2.0, 3.0], [-2.0, 0.5, 7.0], [0.3, 1.0, 0.1])
    rotation = pose[:3, :3]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(3), atol=1e-12)
    assert np.linalg.det(rotation) == pytest.approx(1.0)
    np.testing.assert_allclose(pose[:3, 3], [1.0, 2.0, 3.0])
    np.testing.assert_allclose(pose[3], [0, 0, 0, 1])
    forward = np.array([-3.0, -1.5, 4.0])
    np.testing.assert_allclose(rotation[:, 2], forward / np.linalg.norm(forward))


@pytest.mark.parametrize("width, height, fov", [(640, 480, 60.0), (41, 31, 90.0), (1, 1, 1.0), (1000, 10, 179.0)])
def test_intrinsics_spans_the_field_of_view_edge_to_edge(width, height, fov):
    K = tessark.intrinsics(width, height, fov)
    assert K[0, 0] == K[1, 1]
    assert (K[0, 2], K[1, 2]) == (width / 2, height / 2)
    np.testing.assert_array_equal(K[2], [0, 0, 1])
    # The outer edges of the first and last columns sit at -fov/2 and +fov/2.
    left = math.degrees(math.atan((0 - K[0, 2]) / K[0, 0]))
    right = math.degrees(math.atan((width - K[0, 2]) / K[0, 0]))
    assert (left, right) == (pytest.approx(-fov / 2), pytest.approx(fov / 2))
    # A pixel centre taken back through K lands in the same pixel.
    cols, rows = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    rays = np.linalg.inv(K) @ np.stack([cols.ravel(), rows.ravel(), np.ones(cols.size)])
    projected = K @ (rays / rays[2])
    np.testing.assert_array_equal(np.floor(projected[0]), np.floor(cols.ravel()))
    np.testing.assert_array_equal(np.floor(projected[1]), np.floor(rows.ravel()))


@pytest.mark.parametrize(
    "call",
    [
        lambda: tessark.intrinsics(0, 10, 60.0),
        lambda: tessark.intrinsics(10, -1, 60.0),
        lambda: tessark.intrinsics(10, 10, 0.0),
        lambda: tessark.intrinsics(10, 10, 180.0),
        lambda: tessark.intrinsics(10, 10, math.nan),
        lambda: tessark.look_at([1, 2, 3], [1, 2, 3], [0, 0, 1]),
        lambda: tessark.look_at([0, 0, 0], [0, 0, 1], [0, 0, -3]),
        lambda: tessark.look_at([0, 0, 0], [0, 0, 1], [0, 0, 0]),
        lambda: tessark.look_at([0, 0, math.nan], [0, 0, 1], [0, 1, 0]),
        lambda: tessark.look_at([0, 0], [0, 0, 1], [0, 1, 0]),
    ],
)
def test_camera_helpers_reject_bad_input(call):
    with pytest.raises(ValueError):
        call()


def rendered(depths, colours):
    """A 1 x N rendered image with the given depths (-1: nothing seen)."""
    image = np.zeros((1, len(depths), 4), dtype=np.float32)
    image[0, :, :3] = colours
    image[0, :, 3] = depths
    return image


def test_colour_image_rounds_clips_and_fills_the_background():
    image = rendered([1.0, 2.0, 3.0, -1.0], [[0.0, 0.5, 1.0], [-0.2, 1.7, np.nan], [0.2, 0.2, 0.2], [0.9, 0.9, 0.9]])
    out = tessark.colour_image(image, background=(10, 20, 30))
    assert out.dtype == np.uint8 and out.shape == (1, 4, 3)
    np.testing.assert_array_equal(out[0], [[0, 128, 255], [0, 255, 0], [51, 51, 51], [10, 20, 30]])


def test_depth_image_maps_near_to_far_through_the_colormap():
    import matplotlib

    image = rendered([2.0, 4.0, 3.0, -1.0], np.zeros((4, 3)))
    out = tessark.depth_image(image, cmap="viridis", background=(1, 2, 3))
    viridis = matplotlib.colormaps["viridis"]
    expected = [viridis(0.0, bytes=True)[:3], viridis(1.0, bytes=True)[:3], viridis(0.5, bytes=True)[:3], (1, 2, 3)]
    np.testing.assert_array_equal(out[0], expected)
    # A fixed range clips depths outside it to its ends.
    ranged = tessark.depth_image(image, cmap="viridis", near=3.0, far=3.5)
    np.testing.assert_array_equal(ranged[0, :3], [expected[0], expected[1], expected[0]])


def test_depth_image_of_an_empty_view_is_all_background():
    out = tessark.depth_image(rendered([-1.0, -1.0], np.zeros((2, 3))), background=(5, 6, 7))
    np.testing.assert_array_equal(out[0], [[5, 6, 7], [5, 6, 7]])


@pytest.mark.parametrize(
    "call",
    [
        lambda: tessark.colour_image(np.zeros((4, 4, 3), np.float32)),
        lambda: tessark.colour_image(np.zeros((4, 4, 4), np.float32), background=(0, 0, 256)),
        lambda: tessark.depth_image(np.zeros((4, 4, 4), np.float32), cmap="no-such-map"),
        lambda: tessark.save_png(np.zeros((4, 4, 3), np.float32), "never.png"),
        lambda: tessark.save_png(np.zeros((4, 4, 2), np.uint8), "never.png"),
        lambda: tessark.save_png(np.zeros((0, 4, 3), np.uint8), "never.png"),
    ],
)
def test_image_helpers_reject_bad_input(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("shape", [(5, 7), (5, 7, 3), (5, 7, 4)])
def test_save_png_writes_the_array_exactly(tmp_path, shape):
    array = np.random.default_rng(3).integers(0, 256, shape, dtype=np.uint8)
    tessark.save_png(array, tmp_path / "out.png")
    with PIL_Image.open(tmp_path / "out.png") as picture:
        np.testing.assert_array_equal(np.asarray(picture), array)


def test_import_needs_no_optional_package_and_helpers_name_the_extra():
    blocked = ["matplotlib", "PIL", "plyfile", "pypcd4"]
    out = python_output(f"""
        import sys
        for name in {blocked!r}:
            sys.modules[name] = None
        import numpy as np
        import tessark
        image = np.zeros((2, 2, 4), np.float32)
        assert tessark.colour_image(image).shape == (2, 2, 3)
        try:
            tessark.depth_image(image)
        except ImportError as error:
            print(error)
    """)
    assert "matplotlib" in out and "tessark[viz]" in out


def test_require_imports_an_optional_package_or_names_its_extra(monkeypatch):
    from tessark.extras import require

    assert require("PIL.Image", "the orbit GIF") is PIL_Image
    monkeypatch.setitem(sys.modules, "PIL", None)
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    message = "the orbit GIF needs the optional package 'PIL'; install it with: pip install 'tessark[viz]'"
    with pytest.raises(ImportError, match=re.escape(message)):
        require("PIL.Image", "the orbit GIF")
    with pytest.raises(ValueError, match=re.escape("'scipy' is not an optional package of tessark")):
        require("scipy.spatial", "a k-d tree")


@pytest.fixture
def xyz_cloud(tmp_path):
    """A small uncoloured cloud in a text file."""
    path = tmp_path / "cloud.xyz"
    points = np.random.default_rng(5).normal(size=(3000, 3))
    np.savetxt(path, points)
    return path


@pytest.mark.parametrize("source", ["generated", "xyz"])
def test_demo_writes_pictures_of_the_requested_size(tmp_path, xyz_cloud, source):
    out = tmp_path / "out"
    args = ["--out", str(out), "--size", "64x48", "--orbit", "3"]
    args += ["--points", "20000"] if source == "generated" else ["--input", str(xyz_cloud)]
    result = run_python(ROOT / "examples" / "demo.py", *args, timeout=120)
    assert "len() = (" in result.stdout
    for name in ("colour.png", "depth.png"):
        with PIL_Image.open(out / name) as picture:
            assert picture.size == (64, 48) and picture.mode == "RGB"
            # Something was drawn over the background.
            assert len(np.unique(np.asarray(picture).reshape(-1, 3), axis=0)) > 10
    with PIL_Image.open(out / "orbit.gif") as gif:
        assert gif.n_frames == 3 and gif.size == (64, 48)


def test_colour_by_height_spans_the_bulk_and_clips_stray_points():
    from tessark.colouring import colour_by_height

    matplotlib = pytest.importorskip("matplotlib")
    viridis = matplotlib.colormaps["viridis"]
    z = np.linspace(0.0, 10.0, 2000)
    # Two stray points far above and below: 0.1 % of the cloud.
    points = np.column_stack([np.zeros(2002), np.zeros(2002), np.concatenate([z, [-300.0, 300.0]])])
    colours = colour_by_height(points)
    assert colours.dtype == np.float32 and colours.shape == (2002, 3)
    # The bulk still runs over the whole map, in order, and the strays take its ends.
    np.testing.assert_allclose(colours[-2], viridis(0.0)[:3], atol=1e-6)
    np.testing.assert_allclose(colours[-1], viridis(1.0)[:3], atol=1e-6)
    np.testing.assert_allclose(colours[1000], viridis(0.5)[:3], atol=0.01)
    assert np.all(np.diff(colours[20:1980, 1]) >= 0), "green grows along viridis"
