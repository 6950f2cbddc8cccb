"""Rendering, and through it the best-first ray cast.

The main check renders small clouds and compares the whole image with a slow,
obvious re-implementation in support.py: the slab test, the best-first ray cast
and the pixel loop, run over the tree as node.save() wrote it. Cameras are
chosen so that the inverse of K, the rays before normalisation and the squared
radius are exact in float64 (what follows is correctly rounded, single IEEE
operations in a fixed order), so the images must agree bit for bit.
"""

import gc
import math
import re
import textwrap

import numpy as np
import pytest

from _tessark import Node
from support import Entry, point_t, python_output, ray_cast, read_octree, slab

NAN = math.nan


# --- the reference: ray cast and render the slow, obvious way -------------------


def nearest_in_cone(root, origin, d, radius):
    """Not the rule: the nearest point in the cone over the whole tree. Used to
    show that a scene tells the best-first rule from a plain nearest search."""
    best = 1e10
    stack = [root]
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        for p in node.points.tolist():
            t, inside = point_t(p, origin, d, radius)
            if inside and t < best:
                best = t
    return best if best < 1e10 else -1.0


def pinhole(fx, fy, cx, cy):
    """K of a pinhole camera with these focal lengths and principal point, in pixels."""
    return np.array([[fx, 0.0, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]])


def pose(R, centre, last_row=(0.0, 0.0, 0.0, 1.0)):
    m = np.zeros((4, 4))
    m[:3, :3] = R
    m[:3, 3] = centre
    m[3] = last_row
    return m


def reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation, cast=ray_cast):
    """The renderer's pixel loop for K = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].

    Its inverse is written out rather than computed; with power-of-two focal
    lengths and principal points on a quarter grid, it and the rays before
    normalisation are exact, and R is a signed permutation, so the evaluation
    order of the matrix products cannot matter.
    """
    R = [[float(v) for v in row] for row in cam2world[:3, :3]]
    centre = tuple(float(v) for v in cam2world[:3, 3])
    radius = dilation * math.sqrt((0.5 / fx) * (0.5 / fx) + (0.5 / fy) * (0.5 / fy))
    height, width = hw
    image = np.zeros((height, width, 4), dtype=np.float32)
    for y in range(height):
        for x in range(width):
            r = [(x + 0.5) / fx - cx / fx, (y + 0.5) / fy - cy / fy, 1.0]
            squared = (r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]
            if squared > 0:
                length = math.sqrt(squared)
                r = [v / length for v in r]
            dz = r[2]
            d = tuple((R[i][0] * r[0] + R[i][1] * r[1]) + R[i][2] * r[2] for i in range(3))
            distance, rgb = cast(tree, centre, d, radius)
            image[y, x, :3] = rgb
            image[y, x, 3] = np.float32(distance * dz if distance > 0 else distance)
    return image


# Signed permutations: d = R r is exact whatever the order of the sums.
LOOK_ALONG_Y = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, 0.0]])
LOOK_ALONG_MINUS_X = np.array([[0.0, 0.0, -1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0]])
IDENTITY = np.eye(3)


def coloured_cloud(n, seed=7, framed=False):
    """n points uniform in [-1, 1]^3; framed: the cube's corners among them, so
    the root's box is the cube and its centre (0, 0, 0) lies on split planes."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(-1.0, 1.0, size=(n, 3))
    if framed:
        points[:8] = [[x, y, z] for x in (-1.0, 1.0) for y in (-1.0, 1.0) for z in (-1.0, 1.0)]
    colours = rng.uniform(0.0, 1.0, size=(n, 3)).astype(np.float32)
    return points, colours


# --- the brute-force comparison ---------------------------------------------

SCENES = {
    # name: (points, limit, R, camera centre, (fx, fy, cx, cy), (H, W), pixel_dilation[, framed])
    "outside_wide_cone": (70, 2, LOOK_ALONG_Y, (0.3, -4.0, 0.2), (16.0, 16.0, 16.25, 12.25), (24, 32), 4),
    "outside_narrow_cone": (70, 2, LOOK_ALONG_MINUS_X, (3.5, 0.1, -0.2), (32.0, 16.0, 12.25, 9.75), (20, 24), 1),
    # The camera inside the cloud: boxes around it get the key 1e-5.
    "inside_cloud": (70, 3, IDENTITY, (-0.4, 0.5, -0.8), (8.0, 8.0, 8.25, 6.25), (12, 16), 2),
    # A tree of one leaf: every point is tested against every ray.
    "single_leaf": (40, 64, LOOK_ALONG_Y, (0.1, -3.0, 0.0), (16.0, 16.0, 8.25, 8.25), (16, 16), 3),
    # The camera at the root's centre, on the split planes of the boxes around
    # it, with the principal point on a pixel centre: the middle row and column
    # run within those planes.
    "on_split_planes": (90, 3, IDENTITY, (0.0, 0.0, 0.0), (8.0, 8.0, 8.5, 6.5), (13, 17), 2, True),
}


def scene(name):
    n, limit, R, centre, k, hw, dilation, *framed = SCENES[name]
    return coloured_cloud(n, framed=bool(framed)), limit, pose(R, centre), k, hw, dilation


@pytest.mark.parametrize("name", SCENES)
def test_render_matches_brute_force_reference(name, saved_nodes):
    (points, colours), limit, cam2world, (fx, fy, cx, cy), hw, dilation = scene(name)
    node = Node(limit, points, colours)
    tree = saved_nodes(node)[0]

    image = node.render(pinhole(fx, fy, cx, cy), cam2world, hw, dilation)
    expected = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation)

    depth = expected[..., 3]
    assert (depth > 0).sum() > depth.size // 10, "the scene must show points"
    assert (depth == -1).any(), "the scene must have empty pixels"
    np.testing.assert_array_equal(image, expected)
    assert image.tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", ["outside_wide_cone", "outside_narrow_cone", "inside_cloud"])
def test_reference_scenes_tell_best_first_from_nearest(name, saved_nodes):
    """Guards the comparison above: in these scenes the first box with a hit is
    often not the box of the nearest point in the cone, so an image that took
    the nearest point, or opened boxes in another order, would differ."""
    (points, colours), limit, cam2world, (fx, fy, cx, cy), hw, dilation = scene(name)
    nodes = saved_nodes(Node(limit, points, colours))
    tree = nodes[0]
    assert max(n.depth for n in nodes) >= 3

    def nearest(tree, origin, d, radius):
        return nearest_in_cone(tree, origin, d, radius), (0.0, 0.0, 0.0)

    best_first = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation)
    plain = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation, cast=nearest)
    assert (best_first[..., 3] != plain[..., 3]).sum() >= 3


def test_inside_scene_depends_on_boxes_around_the_camera(saved_nodes):
    """Guards the inside_cloud comparison: skipping the boxes that hold the
    camera (key 1e-5) would change its image."""
    cloud, limit, cam2world, (fx, fy, cx, cy), hw, dilation = scene("inside_cloud")
    tree = saved_nodes(Node(limit, *cloud))[0]

    def outside_only(lo, hi, origin, d):
        key = slab(lo, hi, origin, d)
        return -1.0 if key == 0.00001 else key

    def cast(tree, origin, d, radius):
        return ray_cast(tree, origin, d, radius, box_test=outside_only)

    right = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation)
    wrong = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation, cast=cast)
    assert (right != wrong).any(axis=2).sum() >= 10


def test_split_plane_scene_depends_on_boxes_entered_from_their_faces(saved_nodes):
    """Guards the on_split_planes comparison: boxes whose face holds the camera,
    entered at exactly 0 or along a face plane, decide many of its pixels."""
    cloud, limit, cam2world, (fx, fy, cx, cy), hw, dilation = scene("on_split_planes")
    tree = saved_nodes(Node(limit, *cloud))[0]

    def plain_slab(lo, hi, origin, d):
        return slab(lo, hi, origin, d, within_face_plane=False)

    def cast(tree, origin, d, radius):
        return ray_cast(tree, origin, d, radius, box_test=plain_slab)

    right = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation)
    wrong = reference_render(tree, fx, fy, cx, cy, cam2world, hw, dilation, cast=cast)
    assert (right != wrong).any(axis=2).sum() >= 10
    assert (wrong[..., 3] == -1).sum() > (right[..., 3] == -1).sum()


def test_reference_of_a_packed_file_with_equal_sibling_keys(tmp_path):
    """A hand-made tree whose two children share one box: the earlier child is
    opened first although the later one holds the nearer point."""
    box = ((-1.0, -1.0, 1.0), (1.0, 1.0, 9.0))
    far = Entry(*box, points=[(0.0, 0.0, 8.0)], colours=[(1.0, 0.0, 0.0)])
    near = Entry(*box, points=[(0.0, 0.0, 3.0)], colours=[(0.0, 1.0, 0.0)])
    path = tmp_path / "siblings.octree"
    path.write_bytes(Entry((-1.0, -1.0, 0.0), (1.0, 1.0, 10.0), children=[far, near]).bytes())

    # One pixel looking straight down the z axis.
    K = pinhole(1.0, 1.0, 0.5, 0.5)
    image = Node(str(path)).render(K, np.eye(4), (1, 1), 1)
    expected = reference_render(read_octree(path)[0], 1.0, 1.0, 0.5, 0.5, np.eye(4), (1, 1), 1)
    np.testing.assert_array_equal(image, expected)
    np.testing.assert_array_equal(image[0, 0], [1.0, 0.0, 0.0, 8.0])


# --- single pixels -----------------------------------------------------------


def test_identity_camera_one_pixel_exact_depth():
    """One ray from (0, 0, 0) along (0.5, 0.5, 1) normalised; the point (1, 1, 2)
    lies on it, so its z-depth is 2."""
    node = Node(4, np.array([[1.0, 1.0, 2.0]]), np.array([[0.25, 0.5, 0.75]], dtype=np.float32))
    image = node.render(np.eye(3), np.eye(4), (1, 1))

    length = math.sqrt(1.5)
    u = (0.5 / length, 0.5 / length, 1.0 / length)
    t = (1.0 * u[0] + 1.0 * u[1]) + 2.0 * u[2]
    assert image.shape == (1, 1, 4)
    assert image[0, 0, 3] == np.float32(t * u[2])
    assert image[0, 0, 3] == np.float32(2.0)
    np.testing.assert_array_equal(image[0, 0, :3], np.array([0.25, 0.5, 0.75], dtype=np.float32))


@pytest.mark.parametrize("dilation", [None, 1, 2, 4, 7])
def test_identity_camera_cone_radius(dilation):
    """The cone's radius is pixel_dilation half-pixel diagonals: for K = I that is
    dilation * sqrt(0.5) per unit along the ray, 4 * sqrt(0.5) by default."""
    radius = (4 if dilation is None else dilation) * math.sqrt(0.5)
    u = np.array([0.5, 0.5, 1.0]) / math.sqrt(1.5)
    across = np.array([1.0, -1.0, 0.0]) / math.sqrt(2.0)  # perpendicular to u
    kwargs = {} if dilation is None else {"pixel_dilation": dilation}
    for factor, seen in [(0.999, True), (1.001, False)]:
        point = 3.0 * u + 3.0 * radius * factor * across
        node = Node(4, point[None, :])
        image = node.render(np.eye(3), np.eye(4), (1, 1), **kwargs)
        assert (image[0, 0, 3] > 0) == seen, (factor, image[0, 0])


def test_pixel_dilation_zero_sees_only_points_on_the_ray():
    """A principal point at the pixel centre gives the ray (0, 0, 1) exactly: dz = 1,
    so the depth is the distance from the camera centre."""
    K = pinhole(1.0, 1.0, 0.5, 0.5)
    cam2world = pose(np.eye(3), (1.0, 2.0, 3.0))
    colour = np.array([[0.5, 0.25, 1.0]], dtype=np.float32)

    on_ray = Node(1, np.array([[1.0, 2.0, 8.0]]), colour)
    np.testing.assert_array_equal(on_ray.render(K, cam2world, (1, 1), 0)[0, 0], [0.5, 0.25, 1.0, 5.0])

    beside = Node(1, np.array([[1.0 + 1e-9, 2.0, 8.0]]), colour)
    np.testing.assert_array_equal(beside.render(K, cam2world, (1, 1), 0)[0, 0], [0.0, 0.0, 0.0, -1.0])
    np.testing.assert_array_equal(beside.render(K, cam2world, (1, 1), 1)[0, 0], [0.5, 0.25, 1.0, 5.0])


def test_point_behind_the_camera_is_not_seen():
    K = pinhole(1.0, 1.0, 0.5, 0.5)
    node = Node(1, np.array([[0.0, 0.0, -5.0]]))
    np.testing.assert_array_equal(node.render(K, np.eye(4), (1, 1), 100)[0, 0], [0.0, 0.0, 0.0, -1.0])


# --- whole images -------------------------------------------------------------

K_SMALL = pinhole(16.0, 16.0, 16.25, 12.25)
POSE_SMALL = pose(LOOK_ALONG_Y, (0.3, -4.0, 0.2))


@pytest.mark.parametrize("hw", [(0, 5), (5, 0), (0, 0)])
def test_empty_sizes(hw):
    points, colours = coloured_cloud(50)
    image = Node(4, points, colours).render(K_SMALL, POSE_SMALL, hw)
    assert image.shape == (*hw, 4)
    assert image.dtype == np.float32
    assert image.size == 0


def test_result_is_c_contiguous_float32():
    points, colours = coloured_cloud(50)
    image = Node(4, points, colours).render(K_SMALL, POSE_SMALL, (7, 9))
    assert image.shape == (7, 9, 4)
    assert image.dtype == np.float32
    assert image.flags.c_contiguous


def test_tree_without_colours_gives_black_with_depths():
    points, _ = coloured_cloud(200)
    image = Node(4, points).render(K_SMALL, POSE_SMALL, (24, 32))
    assert (image[..., :3] == 0).all()
    assert (image[..., 3] > 0).any()
    assert (image[..., 3] == -1).any()
    assert set(np.unique(image[..., 3][image[..., 3] <= 0])) == {-1.0}


def test_empty_tree_sees_nothing():
    image = Node(4, np.zeros((0, 3))).render(K_SMALL, POSE_SMALL, (3, 4))
    expected = np.zeros((3, 4, 4), dtype=np.float32)
    expected[..., 3] = -1
    np.testing.assert_array_equal(image, expected)


def test_last_row_of_cam2world_is_ignored():
    points, colours = coloured_cloud(300)
    node = Node(4, points, colours)
    plain = node.render(K_SMALL, POSE_SMALL, (24, 32))
    for last_row in [(7.0, -3.0, 2.0, 9.0), (NAN, NAN, NAN, NAN), (0.0, 0.0, 0.0, 0.0)]:
        other = node.render(K_SMALL, pose(LOOK_ALONG_Y, (0.3, -4.0, 0.2), last_row), (24, 32))
        assert other.tobytes() == plain.tobytes(), last_row
    assert (plain[..., 3] > 0).any()


def test_converted_arguments_give_the_same_image():
    """Integer, float32 and C-ordered matrices and a list for image_hw convert to the same call."""
    points, colours = coloured_cloud(300)
    node = Node(4, points, colours)
    # Values that float32 and int64 hold exactly.
    K = pinhole(16.0, 16.0, 16.0, 12.0)
    cam2world = pose(LOOK_ALONG_Y, (0.25, -4.0, 0.125))
    expected = node.render(np.asfortranarray(K), np.asfortranarray(cam2world), (24, 32), 4)
    variants = [
        (K.astype(np.int64), cam2world, (24, 32)),
        (K.astype(np.float32), cam2world.astype(np.float32), (24, 32)),
        (np.ascontiguousarray(K), np.ascontiguousarray(cam2world), [24, 32]),
    ]
    for K_, pose_, hw in variants:
        assert node.render(K_, pose_, hw).tobytes() == expected.tobytes()


def test_rendering_twice_gives_identical_images():
    points, colours = coloured_cloud(2000)
    node = Node(8, points, colours)
    first = node.render(K_SMALL, POSE_SMALL, (48, 64))
    second = node.render(K_SMALL, POSE_SMALL, (48, 64))
    assert first.tobytes() == second.tobytes()


RENDER_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    from _tessark import Node

    rng = np.random.default_rng(7)
    points = rng.uniform(-1.0, 1.0, size=(3000, 3))
    colours = rng.uniform(0.0, 1.0, size=(3000, 3)).astype(np.float32)
    K = np.array([[40.0, 0.0, 40.0], [0.0, 40.0, 30.0], [0.0, 0.0, 1.0]])
    c, s = np.cos(0.3), np.sin(0.3)
    cam2world = np.array([[c, 0.0, s, 0.2], [0.0, 1.0, 0.0, -0.1], [-s, 0.0, c, -4.0], [0.0, 0.0, 0.0, 1.0]])
    image = Node(8, points, colours).render(K, cam2world, (60, 80))
    print(image.tobytes().hex())  # text, so that the bytes pass through the runner unchanged
    """
)


def test_any_number_of_threads_gives_identical_images():
    images = {}
    for threads in ["1", "2", "3"]:
        images[threads] = bytes.fromhex(python_output(RENDER_SCRIPT, env={"OMP_NUM_THREADS": threads}, timeout=120))
    assert len(images["1"]) == 60 * 80 * 4 * 4
    assert images["2"] == images["1"]
    assert images["3"] == images["1"]
    depth = np.frombuffer(images["1"], dtype=np.float32).reshape(60, 80, 4)[..., 3]
    assert (depth > 0).any() and (depth == -1).any()


def test_image_outlives_its_node():
    points, colours = coloured_cloud(500)
    node = Node(4, points, colours)
    image = node.render(K_SMALL, POSE_SMALL, (24, 32))
    copy = image.copy()
    del node
    gc.collect()
    # Reuse the freed memory before looking at the image again.
    other = Node(4, *coloured_cloud(500, seed=8))
    other.render(K_SMALL, POSE_SMALL, (24, 32))
    np.testing.assert_array_equal(image, copy)
    view = image[..., 3]
    del image
    gc.collect()
    np.testing.assert_array_equal(view, copy[..., 3])


# --- argument errors ----------------------------------------------------------

GOOD = {"K": K_SMALL, "cam2world": POSE_SMALL, "image_hw": (2, 3), "pixel_dilation": 4}

MISMATCHES = {
    "K_2x2": {"K": np.eye(2)},
    "K_3x4": {"K": np.zeros((3, 4))},
    "K_flat": {"K": np.eye(3).ravel()},
    "K_none": {"K": None},
    "cam2world_3x3": {"cam2world": np.eye(3)},
    "cam2world_4x3": {"cam2world": np.zeros((4, 3))},
    "cam2world_none": {"cam2world": None},
    "image_hw_three_items": {"image_hw": (1, 2, 3)},
    "image_hw_one_item": {"image_hw": (1,)},
    "image_hw_int": {"image_hw": 5},
    "image_hw_text": {"image_hw": ("a", 2)},
    "image_hw_above_int32": {"image_hw": (2**31, 1)},
    "image_hw_none": {"image_hw": None},
    "pixel_dilation_negative": {"pixel_dilation": -1},
    "pixel_dilation_above_uint32": {"pixel_dilation": 2**32},
    "pixel_dilation_none": {"pixel_dilation": None},
}


@pytest.mark.parametrize("change", MISMATCHES.values(), ids=MISMATCHES.keys())
def test_arguments_that_match_no_overload(change):
    node = Node(4, *coloured_cloud(20))
    with pytest.raises(TypeError):
        node.render(**{**GOOD, **change})


def test_missing_and_unknown_arguments():
    node = Node(4, *coloured_cloud(20))
    with pytest.raises(TypeError):
        node.render(K_SMALL, POSE_SMALL)
    with pytest.raises(TypeError):
        node.render(**GOOD, width=3)


@pytest.mark.parametrize("hw", [(-1, 3), (3, -1), (-2, -5), (-1, 0), (0, -1), (-(2**31), 2**31 - 1)])
def test_negative_sizes(hw):
    node = Node(4, *coloured_cloud(20))
    message = f"image_hw must not be negative, got ({hw[0]}, {hw[1]})"
    with pytest.raises(ValueError, match=re.escape(message)):
        node.render(K_SMALL, POSE_SMALL, hw)


def test_size_beyond_memory_is_an_error_not_a_wrapped_count():
    """(2^31 - 1)^2 pixels: counted in 32 bits the element count would wrap to 4
    and the pixel loop write far past it; in 64 bits the image cannot be made and
    the call raises before any ray is cast. Run apart, since a wrap would crash."""
    out = python_output(
        """
        import numpy as np
        from _tessark import Node
        node = Node(4, np.zeros((1, 3)))
        try:
            node.render(np.eye(3), np.eye(4), (2**31 - 1, 2**31 - 1))
        except Exception as error:
            print(type(error).__name__)
        else:
            print("rendered")
        """,
        timeout=120,
    )
    # Larger than any allocation can be: out of memory, like any image that does not fit.
    assert out.strip() == "MemoryError"


# --- cameras on the planes where boxes split -----------------------------------


def room_walls(n, size=(10.0, 10.0, 4.0), seed=3):
    """n coloured points on the walls, floor and ceiling of the box [0, size],
    its corners among them: the root's box is the room, split at its centre."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(0.0, 1.0, size=(n, 3)) * size
    axis = rng.integers(0, 3, size=n)
    points[np.arange(n), axis] = np.where(rng.random(n) < 0.5, 0.0, np.asarray(size)[axis])
    points[:8] = [[x, y, z] for x in (0.0, size[0]) for y in (0.0, size[1]) for z in (0.0, size[2])]
    return points, rng.uniform(0.0, 1.0, size=(n, 3)).astype(np.float32)


LOOKING_ALONG = {
    # camera +z along world +x or +y, image rows down world -z
    "x": np.array([[0.0, 0.0, 1.0], [-1.0, 0.0, 0.0], [0.0, -1.0, 0.0]]),
    "y": np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, 0.0]]),
}


def filled(image):
    return float(np.mean(image[..., 3] > 0))


@pytest.mark.parametrize(
    "centre, nudged, along",
    [
        # The room's centre: on a split plane of every box around it.
        ((5.0, 5.0, 2.0), (5.0 + 1e-9, 5.0 - 1e-9, 2.0 + 1e-9), "x"),
        # On the root's y split plane, looking into the boxes beyond it.
        ((3.3, 5.0, 1.7), (3.3, 5.0 + 1e-9, 1.7), "y"),
    ],
    ids=["room_centre", "split_plane"],
)
def test_camera_on_split_planes_sees_the_room_as_one_beside_them(centre, nudged, along):
    """A camera standing where boxes meet opens the boxes whose faces it stands
    on, as if it stood a hair away."""
    tree = Node(16, *room_walls(60_000))
    K = pinhole(60.0, 60.0, 80.0, 60.0)
    seen = filled(tree.render(K, pose(LOOKING_ALONG[along], centre), (120, 160)))
    beside = filled(tree.render(K, pose(LOOKING_ALONG[along], nudged), (120, 160)))
    assert beside > 0.99
    assert abs(seen - beside) <= 0.005


def test_symmetric_wall_seen_along_its_plane_of_symmetry():
    """A wall symmetric about x = 0 from a camera at x = 0, the principal point
    on a pixel centre: the middle column's rays run within the plane x = 0,
    where the tree splits, and see the wall like the columns beside it."""
    rng = np.random.default_rng(5)
    half = rng.uniform(0.0, 3.0, size=(20_000, 1))
    y = rng.uniform(-2.0, 2.0, size=(20_000, 1))
    wall = np.vstack([np.hstack([half, y, np.full_like(y, 5.0)]), np.hstack([-half, y, np.full_like(y, 5.0)])])
    tree = Node(8, wall, np.full(wall.shape, 0.5, dtype=np.float32))
    width = 64
    image = tree.render(pinhole(32.0, 32.0, width / 2 + 0.5, 24.5), np.eye(4), (48, width))
    rows_seen = (image[..., 3] > 0).sum(axis=0)
    middle = width // 2
    assert rows_seen[middle - 1] > 20
    assert rows_seen[middle] >= min(rows_seen[middle - 1], rows_seen[middle + 1])
    np.testing.assert_allclose(image[image[:, middle, 3] > 0, middle, 3], 5.0, rtol=1e-2)
