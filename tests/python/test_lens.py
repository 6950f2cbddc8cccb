"""The camera models against COLMAP's own (pycolmap), and the cones of their pixels.

pycolmap is the reference: every model projects random points and unprojects
random pixels as ``img_from_cam``, ``cam_from_img`` and ``cam_ray_from_img``
do. Where our ``unproject`` refuses a pixel, COLMAP's ray for it must fail to
project back to that pixel; where COLMAP's ray fails and ours does not, ours
looks sideways or back (COLMAP's rays all look ahead) and COLMAP projects it
onto its pixel.
"""

import math
import re

import numpy as np
import pytest

from support import LENS_HEIGHT, LENS_WIDTH, LENSES, colmap_camera
from tessark import lens

# Every model of support.LENSES, and the cases that behave differently: a
# division lens that sees beyond 90 degrees, one of positive k that sees
# only ahead, and an EUCM lens whose image holds no rim.
CASES = {model: (model, params) for model, params in LENSES.items()}
CASES |= {
    "DIVISION beyond 90 degrees": ("SIMPLE_DIVISION", [50.0, 80.3, 59.6, -0.4]),
    "DIVISION of positive k": ("DIVISION", [130.0, 124.0, 80.3, 59.6, 0.3]),
    "EUCM of alpha below 1/2": ("EUCM", [50.0, 52.0, 80.3, 59.6, 0.3, 1.1]),
}
# The cases whose image holds the lens's rim, beyond which pixels have no ray.
RIMMED = [case for case, (model, _) in CASES.items() if model in lens.FISHEYE_MODELS] + ["EUCM"]
DIVISIONS = ("SIMPLE_DIVISION", "DIVISION")


def test_every_model_pycolmap_knows_is_here_with_its_parameters():
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP's camera models come with the cameras extra")
    known = {name for name, model in pycolmap.CameraModelId.__members__.items() if int(model) >= 0}
    assert known == set(LENSES) == set(lens.MODELS) - {"ORTHOGRAPHIC"}
    for model in known:
        names = [name.strip() for name in colmap_camera(model, LENSES[model]).params_info.split(",")]
        assert tuple(names) == lens.MODELS[model], model


def random_points(rng, count):
    """Points in every direction and at many distances, some almost on the z = 0 plane."""
    directions = rng.normal(size=(count, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    points = directions * rng.uniform(0.1, 50.0, size=(count, 1))
    points[: count // 20, 2] = rng.choice([0.0, 1e-17, -1e-17, 1e-15], size=count // 20)
    return points


@pytest.mark.parametrize("case", CASES)
def test_project_is_colmaps(case):
    model, params = CASES[case]
    camera = colmap_camera(model, params)
    points = random_points(np.random.default_rng(7), 5000)
    ours = lens.project(model, params, points)
    theirs = camera.img_from_cam(points)
    # COLMAP puts a point behind a division lens of positive k where the
    # ray looking the opposite way meets the image; that lens sees none.
    behind = np.isnan(ours).any(axis=1) & ~np.isnan(theirs).any(axis=1)
    if case == "DIVISION of positive k":
        assert behind.sum() > 100 and np.all(points[behind, 2] < 0)
        away = lens.unproject(model, params, theirs[behind])
        assert np.all(np.einsum("ij,ij->i", away, points[behind]) < 0)
    np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs) | behind[:, None])
    sees_all_around = model == "EQUIRECTANGULAR" or (model in DIVISIONS and params[-1] < 0)
    assert np.isnan(ours).all(axis=1).any() != sees_all_around
    np.testing.assert_allclose(ours[~behind], theirs[~behind], rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("case", CASES)
def test_unproject_is_colmaps_wherever_colmaps_ray_is_the_pixels(case):
    model, params = CASES[case]
    camera = colmap_camera(model, params)
    # The whole image, its edges and corners included.
    pixels = np.random.default_rng(8).uniform(0.0, [LENS_WIDTH, LENS_HEIGHT], size=(5000, 2))
    pixels[:4] = [[0, 0], [LENS_WIDTH, 0], [0, LENS_HEIGHT], [LENS_WIDTH, LENS_HEIGHT]]
    ours = lens.unproject(model, params, pixels)
    theirs = camera.cam_ray_from_img(pixels)
    np.testing.assert_allclose(np.linalg.norm(ours, axis=1)[~np.isnan(ours[:, 0])], 1.0, rtol=1e-12)
    # A ray of COLMAP's that lands elsewhere is no ray through the pixel.
    theirs_back = camera.img_from_cam(theirs)
    reaches = np.abs(theirs_back - pixels).max(axis=1) < 1e-6
    refused = np.isnan(ours).any(axis=1)
    # Where COLMAP's forward ray misses, ours is none, or looks sideways or back and lands on the pixel.
    beyond = ~reaches & ~refused
    assert np.all(ours[beyond, 2] <= 0)
    np.testing.assert_allclose(camera.img_from_cam(ours[beyond]), pixels[beyond], rtol=0, atol=1e-6)
    assert beyond.any() == (case == "DIVISION beyond 90 degrees")
    assert not np.any(refused & reaches)
    if case in RIMMED:
        assert refused.sum() > 100  # the image corners lie beyond the rim
    else:
        assert not refused.any()
    np.testing.assert_allclose(ours[reaches], theirs[reaches], rtol=0, atol=1e-9)
    # cam_from_img: the same rays, on the plane z = 1.
    if model != "EQUIRECTANGULAR":
        plane = camera.cam_from_img(pixels[~refused])
        np.testing.assert_allclose(ours[~refused, :2] / ours[~refused, 2:], plane, rtol=1e-9, atol=1e-9)
    # And back: our rays project onto their pixels.
    np.testing.assert_allclose(lens.project(model, params, ours[~refused]), pixels[~refused], rtol=0, atol=1e-6)


@pytest.mark.parametrize("omega", [0.0, 0.005, 0.3])
def test_fov_is_colmaps_on_both_sides_of_its_expansions(omega):
    # Below omega 0.01, and within 0.01 of the axis, COLMAP switches to Taylor
    # expansions (the same in both directions for small omega, so there the
    # two are inverse only to order omega**2).
    params = [130.0, 124.0, 80.3, 59.6, omega]
    camera = colmap_camera("FOV", params)
    rng = np.random.default_rng(12)
    wide = rng.normal(size=(500, 3)) * [1, 1, 0.2] + [0, 0, 2]
    near_axis = rng.normal(size=(500, 3)) * [0.01, 0.01, 0] + [0, 0, 1]
    points = np.vstack([wide, near_axis])
    np.testing.assert_allclose(lens.project("FOV", params, points), camera.img_from_cam(points), rtol=1e-12, atol=1e-9)
    pixels = camera.img_from_cam(points)
    rays = lens.unproject("FOV", params, pixels)
    np.testing.assert_allclose(rays, camera.cam_ray_from_img(pixels), rtol=0, atol=1e-12)


def test_orthographic_maps_x_and_y_by_scale_and_offset():
    fx, fy, cx, cy = 4.0, 2.5, 10.25, -3.0
    points = np.random.default_rng(9).normal(size=(100, 3)) * 20.0
    pixels = lens.project("ORTHOGRAPHIC", [fx, fy, cx, cy], points)
    np.testing.assert_allclose(pixels, points[:, :2] * [fx, fy] + [cx, cy], rtol=1e-15)
    origins = lens.unproject("ORTHOGRAPHIC", [fx, fy, cx, cy], pixels)
    np.testing.assert_allclose(origins, points * [1, 1, 0], rtol=1e-12, atol=1e-12)
    grid, spread = lens.pixel_rays("ORTHOGRAPHIC", [fx, fy, cx, cy], 3, 2)
    np.testing.assert_allclose(grid[1, 2], [(2.5 - cx) / fx, (1.5 - cy) / fy, 0.0])
    np.testing.assert_allclose(spread, np.full((2, 3), 0.5 * math.hypot(1 / fx, 1 / fy)), rtol=1e-15)


@pytest.mark.parametrize("case", CASES)
def test_every_point_in_a_pixel_lies_in_its_cone_at_dilation_2(case):
    model, params = CASES[case]
    directions, spread = lens.pixel_rays(model, params, LENS_WIDTH, LENS_HEIGHT)
    assert directions.shape == (LENS_HEIGHT, LENS_WIDTH, 3) and spread.shape == (LENS_HEIGHT, LENS_WIDTH)
    rows, cols = np.mgrid[0:LENS_HEIGHT, 0:LENS_WIDTH] + 0.5
    centres = lens.unproject(model, params, np.stack([cols, rows], axis=-1))
    np.testing.assert_array_equal(np.isnan(directions), np.isnan(centres))
    np.testing.assert_allclose(directions, centres, rtol=0, atol=1e-9)
    assert np.all(np.isnan(spread) == np.isnan(directions[..., 0]))

    points = random_points(np.random.default_rng(10), 400_000)
    if model != "EQUIRECTANGULAR" and case not in RIMMED:
        # A distortion polynomial folds back far outside the picture and
        # puts points from there in it too: those are not seen by its rays.
        border = np.concatenate(
            [np.stack([np.linspace(0, LENS_WIDTH, 641), np.full(641, edge)], axis=1) for edge in (0, LENS_HEIGHT)]
            + [np.stack([np.full(481, edge), np.linspace(0, LENS_HEIGHT, 481)], axis=1) for edge in (0, LENS_WIDTH)]
        )
        widest = np.arccos(lens.unproject(model, params, border)[:, 2].min())
        points = points[np.arccos(points[:, 2] / np.linalg.norm(points, axis=1)) <= widest]
    pixels = lens.project(model, params, points)
    inside = np.all((pixels >= 0) & (pixels < [LENS_WIDTH, LENS_HEIGHT]), axis=1)
    points, pixels = points[inside], pixels[inside]
    col, row = np.floor(pixels).astype(int).T
    angle = np.degrees(np.arccos(points[:, 2] / np.linalg.norm(points, axis=1)))
    # Only a pixel astride the rim, whose centre looks beyond it, has no ray
    # for a point the model puts in it.
    blind = np.isnan(spread[row, col])
    assert np.all(angle[blind] > 88.0) and (case in RIMMED or not blind.any())
    ray, cone, points = directions[row, col][~blind], spread[row, col][~blind], points[~blind]
    along = np.einsum("ij,ij->i", points, ray)
    off = np.linalg.norm(np.cross(points, ray), axis=1)
    ratio = off / (cone * along)
    assert np.all(along > 0)
    assert ratio.max() <= 2.0
    # The cone is no wider than it must be: some points sit near a corner.
    assert ratio.max() > 0.7
    if case in RIMMED:
        # The rim was tested, and its cones fit its pixels there too.
        rim = angle[~blind] > 60.0
        assert angle[~blind].max() > 85.0 and 0.7 < ratio[rim].max() <= 2.0


def test_pixel_rays_are_cached_and_read_only():
    params = list(LENSES["OPENCV"])
    first = lens.pixel_rays("OPENCV", params, 32, 24)
    assert lens.pixel_rays("OPENCV", np.array(params), 32, 24)[0] is first[0]
    for array in first:
        with pytest.raises(ValueError, match="read-only"):
            array[0, 0] = 1.0
    for width in range(33, 33 + lens.RAY_CACHE_SIZE):
        lens.pixel_rays("OPENCV", params, width, 24)
    again = lens.pixel_rays("OPENCV", params, 32, 24)
    assert again[0] is not first[0]
    np.testing.assert_array_equal(again[0], first[0])


@pytest.mark.parametrize(
    "model, params, reason",
    [
        ("KANNALA", [1, 2, 3], "unknown camera model 'KANNALA'"),
        ("OPENCV", [100, 100, 50, 50], "OPENCV takes 8 parameters (fx fy cx cy k1 k2 p1 p2), got 4"),
        ("PINHOLE", [100, np.nan, 50, 50], "PINHOLE parameters must be finite"),
        ("SIMPLE_RADIAL", [-100, 50, 50, 0.1], "SIMPLE_RADIAL needs positive focal lengths, got f=-100.0"),
        ("EQUIRECTANGULAR", [100, 0], "EQUIRECTANGULAR needs a positive size, got h=0.0"),
    ],
)
def test_bad_cameras_are_refused_by_name(model, params, reason):
    with pytest.raises(ValueError, match=re.escape(reason)):
        lens.project(model, params, np.zeros((1, 3)))
    with pytest.raises(ValueError, match=re.escape(reason)):
        lens.pixel_rays(model, params, 4, 3)
