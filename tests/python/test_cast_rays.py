"""Batches of rays (Node.cast_rays): the default mode against the render and
the plain walk, the nearest mode against a brute-force search over all points.

The brute force evaluates each point in the order the native hit test uses
(sums left to right), so distances must agree bit for bit. Directions not of
unit length must give the unit directions' hits at distances divided by their
length: bit for bit when the length is a power of two.
"""

import math
import re

import numpy as np
import pytest

from _tessark import Node
from support import Entry, python_output, ray_cast, read_octree

RNG_SEED = 7


def brute_nearest(points, colours, origins, directions, radii, widths=None):
    """The nearest point within each ray's reach over all points: (t or -1, colour or None)."""
    o = origins.reshape(-1, 3)
    d = directions.reshape(-1, 3)
    r = radii.reshape(-1)
    w = np.zeros_like(r) if widths is None else widths.reshape(-1)
    best = np.full(len(d), -1.0)
    seen = [None] * len(d)
    for i in range(len(d)):
        vx, vy, vz = points[:, 0] - o[i, 0], points[:, 1] - o[i, 1], points[:, 2] - o[i, 2]
        t = vx * d[i, 0] + vy * d[i, 1] + vz * d[i, 2]
        wx, wy, wz = vx - t * d[i, 0], vy - t * d[i, 1], vz - t * d[i, 2]
        dist = np.sqrt(wx * wx + wy * wy + wz * wz)
        with np.errstate(invalid="ignore"):
            if w[i] != 0:
                inside = (t >= 0) & (r[i] * t + w[i] >= dist)
            else:
                inside = r[i] * t >= dist
            inside &= t < 1e10
        if inside.any():
            best[i] = t[inside].min()
            ties = inside & (t == best[i])
            seen[i] = {tuple(c) for c in colours[ties].tolist()} if colours is not None else None
    return best, seen


def camera_rays(height, width, f, centre, rotation=np.eye(3), length=1.0):
    """Unit pinhole rays (times length) through the pixel centres, and the render's cone."""
    u, v = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    rays = np.stack([(u - width / 2) / f, (v - height / 2) / f, np.ones_like(u)], axis=-1)
    rays /= np.sqrt((rays[..., 0] * rays[..., 0] + rays[..., 1] * rays[..., 1]) + rays[..., 2] * rays[..., 2])[..., None]
    origins = np.broadcast_to(np.asarray(centre, dtype=np.float64), rays.shape)
    return origins, (rays @ rotation.T) * length, math.sqrt(0.5) / f


def cloud(kind, n=3000, seed=RNG_SEED):
    rng = np.random.default_rng(seed)
    if kind == "cube":
        points = rng.uniform(-1, 1, (n, 3))
    elif kind == "walls":  # thin walls of a room around the origin
        points = rng.uniform(-2, 2, (n, 3))
        axis = rng.integers(0, 3, n)
        points[np.arange(n), axis] = np.where(rng.random(n) < 0.5, -2.0, 2.0)
    elif kind == "clusters":  # two tight clusters far apart, and the space between them
        points = np.concatenate([rng.normal(0, 0.05, (n // 2, 3)), rng.normal(3, 0.05, (n - n // 2, 3))])
    else:
        raise ValueError(kind)
    return points, rng.uniform(0, 1, (len(points), 3)).astype(np.float32)


def power_of_two(length):
    return math.frexp(length)[0] == 0.5


def check_distances(got, want, length):
    """Distances of rays of this length (one number, or one per ray) against
    their unit rays' want: the same rays see something, at want / length."""
    length = np.broadcast_to(length, want.shape)
    assert np.array_equal(got == -1, want == -1), f"{np.sum((got == -1) != (want == -1))} rays differ in seeing"
    hit = want != -1
    if all(power_of_two(x) for x in np.unique(length)):
        assert np.array_equal(got[hit], want[hit] / length[hit])
    else:
        np.testing.assert_allclose(got[hit] * length[hit], want[hit], rtol=1e-13, atol=0)


def check_nearest(tree, points, colours, origins, directions, radii, widths=None, length=1.0):
    """The nearest mode against the brute force, given unit directions times length."""
    got_colours, got = tree.cast_rays(origins, directions * length, radii, widths, nearest=True)
    want, seen = brute_nearest(points, colours, origins, directions, radii, widths)
    check_distances(got.reshape(-1), want, length)
    flat = got_colours.reshape(-1, 3)
    if colours is not None:
        for i in np.nonzero(want > 0)[0]:
            assert tuple(flat[i].tolist()) in seen[i]
    assert np.all(flat[want < 0] == 0)


CAMERAS = {
    # name: (centre, rotation, direction length, dilation)
    "outside": ((0.3, -0.2, -6.0), np.eye(3), 1.0, 4),
    "inside": ((0.1, 0.05, -0.2), np.eye(3), 1.0, 12),
    "sideways_long_directions": ((-6.0, 0.2, 0.1), np.array([[0.0, 0, 1], [0, 1, 0], [-1, 0, 0]]), 2.5, 6),
    "outside_short_directions": ((0.3, -0.2, -6.0), np.eye(3), 0.5, 4),
    "bare_lines": ((0.0, 0.0, -5.0), np.eye(3), 1.0, 0),
}


@pytest.mark.parametrize("limit", [1, 8, 64, 100_000])
@pytest.mark.parametrize("kind", ["cube", "walls", "clusters"])
@pytest.mark.parametrize("camera", CAMERAS.values(), ids=CAMERAS.keys())
def test_nearest_equals_brute_force(kind, limit, camera):
    points, colours = cloud(kind)
    tree = Node(limit, points, colours)
    centre, rotation, length, dilation = camera
    origins, directions, radius = camera_rays(24, 32, 20.0, centre, rotation)
    check_nearest(tree, points, colours, origins, directions, np.broadcast_to(dilation * radius, (24, 32)), length=length)


def test_nearest_with_a_footprint_equals_brute_force():
    # Parallel rays looking down, each reaching a fixed width around it.
    points, colours = cloud("walls")
    tree = Node(8, points, colours)
    x, y = np.meshgrid(np.linspace(-2.2, 2.2, 30), np.linspace(-2.2, 2.2, 20))
    origins = np.stack([x, y, np.full_like(x, 1.0)], axis=-1)
    directions = np.broadcast_to([0.0, 0.0, -1.0], origins.shape)
    check_nearest(tree, points, colours, origins, directions, np.zeros(x.shape), np.full(x.shape, 0.08))


def test_nearest_sees_points_that_the_first_box_rule_misses():
    # A wide cone over a sparse cloud: the default mode loses points near
    # box faces; the nearest mode sees a superset, never farther.
    points, colours = cloud("cube", n=600)
    tree = Node(4, points, colours)
    origins, directions, radius = camera_rays(40, 40, 20.0, (0.0, 0.0, -4.0))
    radii = np.broadcast_to(12 * radius, (40, 40))
    _, default = tree.cast_rays(origins, directions, radii)
    _, nearest = tree.cast_rays(origins, directions, radii, nearest=True)
    assert np.all(nearest[default > 0] > 0)
    assert np.all(nearest[default > 0] <= default[default > 0])
    assert np.sum((nearest > 0) & (default < 0)) > 0


def test_default_mode_gives_the_render_bit_for_bit():
    points, colours = cloud("walls")
    tree = Node(8, points, colours)
    # Rays as the render forms them: K's inverse and the normalisation are exact here.
    K = np.array([[16.0, 0.0, 16.0], [0.0, 16.0, 12.0], [0.0, 0.0, 1.0]])
    for centre in [(0.0, 0.0, -6.0), (0.25, 0.5, 0.0), (0.0, 0.0, 0.0)]:
        pose = np.eye(4)
        pose[:3, 3] = centre
        image = tree.render(K, pose, (24, 32), 5)
        origins, directions, radius = camera_rays(24, 32, 16.0, centre)
        got_colours, t = tree.cast_rays(origins, directions, np.full((24, 32), 5 * radius))
        depth = np.where(t > 0, t * directions[..., 2], t).astype(np.float32)
        assert np.array_equal(got_colours, image[..., :3])
        assert np.array_equal(depth, image[..., 3])
        # The same rays as a list, in Fortran order, give the same results.
        listed = tree.cast_rays(
            np.asfortranarray(origins.reshape(-1, 3)), directions.reshape(-1, 3), np.full(24 * 32, 5 * radius)
        )
        assert np.array_equal(listed[1], t.reshape(-1))


@pytest.mark.parametrize("length", [1.0, 0.25, 3.0])
def test_default_mode_with_a_footprint_follows_the_first_box_rule(tmp_path, length):
    points, colours = cloud("cube", n=400)
    tree = Node(4, points, colours)
    tree.save(tmp_path / "tree.octree")
    root = read_octree(tmp_path / "tree.octree")[0]
    x, y = np.meshgrid(np.linspace(-1.1, 1.1, 12), np.linspace(-1.1, 1.1, 12))
    origins = np.stack([x, y, np.full_like(x, 0.5)], axis=-1)
    directions = np.broadcast_to([0.0, 0.0, -1.0], origins.shape)
    widths = np.full(x.shape, 0.15)
    got_colours, t = tree.cast_rays(origins, directions * length, np.zeros(x.shape), widths)
    want = []
    for i, (o, d) in enumerate(zip(origins.reshape(-1, 3).tolist(), directions.reshape(-1, 3).tolist())):
        distance, colour = ray_cast(root, o, d, 0.0, width=0.15)
        want.append(distance)
        assert tuple(got_colours.reshape(-1, 3)[i].tolist()) == colour
    check_distances(t.reshape(-1), np.array(want), length)
    assert np.sum(t > 0) > 10


def test_trees_the_compact_copy_cannot_hold(tmp_path):
    # A node holding points and children, as a loaded file may: walked node
    # by node, with the same rules.
    box = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
    lower = Entry((-1.0, -1.0, -1.0), (0.0, 1.0, 1.0), points=[(-0.5, 0.1, 0.2)], colours=[(0.0, 1.0, 0.0)])
    upper = Entry((0.0, -1.0, -1.0), (1.0, 1.0, 1.0), points=[(0.5, -0.1, 0.6), (0.01, 0.0, -0.3)])
    root = Entry(*box, points=[(0.0, 0.0, 0.9)], colours=[(1.0, 0.0, 0.0)], children=[lower, upper])
    path = tmp_path / "mixed.octree"
    path.write_bytes(root.bytes())
    tree = Node(str(path))
    points = np.array([(0.0, 0.0, 0.9), (-0.5, 0.1, 0.2), (0.5, -0.1, 0.6), (0.01, 0.0, -0.3)])
    colours = np.array([(1, 0, 0), (0, 1, 0), (0, 0, 0), (0, 0, 0)], dtype=np.float32)
    origins, directions, radius = camera_rays(16, 16, 8.0, (0.0, 0.0, -3.0))
    radii = np.broadcast_to(6 * radius, (16, 16))
    check_nearest(tree, points, colours, origins, directions, radii)
    nodes = read_octree(path)
    _, t = tree.cast_rays(origins, directions, radii)
    for i, (o, d) in enumerate(zip(origins.reshape(-1, 3).tolist(), directions.reshape(-1, 3).tolist())):
        assert t.reshape(-1)[i] == ray_cast(nodes[0], o, d, radii.reshape(-1)[i])[0]


def test_nearest_finds_points_that_lie_outside_their_boxes(tmp_path):
    # A loaded file may hold a leaf whose points lie outside its box (test()
    # would say so); the nearest mode still finds them, by their own bounds.
    rng = np.random.default_rng(9)
    inside = rng.uniform(-1, 1, (6, 3))
    outside = rng.uniform(-1, 1, (6, 3)) + [0.0, 0.0, 1.5]
    # The stray leaf's box lies off to the side, where no ray passes.
    stray = Entry((5.0, 5.0, 5.0), (6.0, 6.0, 6.0), points=[tuple(p) for p in outside])
    upper = Entry((-1.0, -1.0, 0.0), (1.0, 1.0, 1.0), points=[tuple(p) for p in inside])
    path = tmp_path / "stray.octree"
    path.write_bytes(Entry((-1.0, -1.0, -1.0), (6.0, 6.0, 6.0), children=[upper, stray]).bytes())
    tree = Node(str(path))
    points = np.concatenate([outside, inside])
    origins, directions, radius = camera_rays(16, 16, 8.0, (0.0, 0.0, -4.0))
    check_nearest(tree, points, None, origins, directions, np.broadcast_to(8 * radius, (16, 16)))


def test_rays_with_nan_or_infinite_directions_see_nothing():
    points, colours = cloud("cube", n=500)
    tree = Node(8, points, colours)
    origins = np.zeros((6, 3))
    origins[:, 2] = -5
    directions = np.array([[0, 0, 1.0], [np.nan, 0, 1], [0, 0, 1], [0, 0, 1], [0, np.inf, 1], [np.inf, np.inf, np.inf]])
    radii = np.array([0.2, 0.2, np.nan, 0.2, 0.2, 0.2])
    origins[3, 0] = np.nan
    for nearest in (False, True):
        colours_out, t = tree.cast_rays(origins, directions, radii, nearest=nearest)
        assert t[0] > 0
        assert np.all(t[1:] == -1) and np.all(colours_out[1:] == 0)


@pytest.mark.parametrize("nearest", [False, True], ids=["default", "nearest"])
def test_points_1e10_or_more_along_a_ray_are_never_hits(nearest):
    # The walk's bound is on the distance in the scene's units, whatever the direction's length.
    for far, seen in [(9.9e9, 9.9e9), (1e10, -1.0), (3e10, -1.0)]:
        tree = Node(1, np.array([[0.0, 0.0, far], [0.0, 0.5, far]]))
        for length in (1.0, 2.0**-40, 3.0):
            _, t = tree.cast_rays(np.zeros(3), [[0.0, 0.0, length]], 0.0, nearest=nearest)
            assert t[0] == (seen if seen == -1.0 else seen / length), (far, length)


def test_results_do_not_depend_on_the_thread_count():
    code = """
import numpy as np, sys
from _tessark import Node
rng = np.random.default_rng(3)
points = rng.uniform(-1, 1, (20000, 3))
tree = Node(16, points, rng.uniform(0, 1, (20000, 3)).astype(np.float32))
d = rng.normal(size=(64, 48, 3))
d /= np.linalg.norm(d, axis=-1, keepdims=True)
colours, t = tree.cast_rays(np.zeros(d.shape), d, np.full(d.shape[:2], 0.05), nearest=True)
sys.stdout.write(colours.tobytes().hex() + t.tobytes().hex())
"""
    one = python_output(code, env={"OMP_NUM_THREADS": "1"})
    many = python_output(code, env={"OMP_NUM_THREADS": "4"})
    assert one == many


def zero_in_an_image():
    directions = np.ones((2, 3, 3))
    directions[1, 2] = [0.0, -0.0, 0.0]
    return directions


BAD = {
    "directions_not_3": (dict(directions=np.zeros((5, 2))), ValueError, "directions must have shape (N, 3) or (H, W, 3), got (5, 2)"),
    "directions_1d": (dict(directions=np.zeros(3)), ValueError, "directions must have shape (N, 3) or (H, W, 3), got (3,)"),
    "origins_shape": (
        dict(origins=np.zeros((4, 3))), ValueError,
        "origins must have the shape of directions, (5, 3) or broadcast to it, got (4, 3)",
    ),
    "origins_more_axes": (
        dict(origins=np.zeros((1, 5, 3))), ValueError,
        "origins must have the shape of directions, (5, 3) or broadcast to it, got (1, 5, 3)",
    ),
    "radii_shape": (dict(radii=np.zeros((5, 1))), ValueError, "radii must have one value per ray, (5,) or broadcast to it, got (5, 1)"),
    "widths_shape": (dict(widths=np.zeros(4)), ValueError, "widths must have one value per ray, (5,) or broadcast to it, got (4,)"),
    "negative_radius": (dict(radii=np.array([0.1, 0.1, -0.1, 0.1, 0.1])), ValueError, "radii must not be negative"),
    "negative_width": (dict(widths=np.array([0.1, 0.1, -0.1, 0.1, 0.1])), ValueError, "widths must not be negative"),
    "negative_broadcast_width": (dict(widths=-1e-300), ValueError, "widths must not be negative"),
    "zero_direction": (
        dict(directions=np.array([[0, 0, 1], [1, 0, 0], [0, 0, 0], [0, 1, 0], [0, 0, 0]])), ValueError,
        "directions must not be zero, but ray 2's is",
    ),
    "zero_direction_in_an_image": (
        dict(directions=zero_in_an_image(), origins=np.zeros(3), radii=0.1), ValueError,
        "directions must not be zero, but ray (1, 2)'s is",
    ),
    "not_numbers": (dict(radii=["a"] * 5), TypeError, "radii must be an array of real numbers, got dtype <U1"),
    "ragged": (dict(origins=[[0, 0], [0, 0, 0]]), TypeError, "origins must be an array of real numbers"),
}


@pytest.mark.parametrize("change, error, message", BAD.values(), ids=BAD.keys())
def test_shape_and_value_errors(change, error, message):
    tree = Node(8, np.random.default_rng(1).uniform(-1, 1, (100, 3)))
    arguments = dict(origins=np.zeros((5, 3)), directions=np.ones((5, 3)), radii=np.zeros(5), widths=None)
    arguments.update(change)
    for nearest in (False, True):
        with pytest.raises(error, match=re.escape(message)):
            tree.cast_rays(**arguments, nearest=nearest)


# Values that are not real numbers, each made in a given shape.
NOT_REAL = {
    "complex": lambda shape: np.full(shape, 1 + 1e-3j),
    "none": lambda shape: np.full(shape, None),
    "numbers_as_objects": lambda shape: np.full(shape, 0.5, dtype=object),
    "datetime": lambda shape: np.full(shape, np.datetime64("2024-01-01")),
    "timedelta": lambda shape: np.full(shape, np.timedelta64(1, "s")),
    "structured": lambda shape: np.zeros(shape, dtype="f8,f8"),
    "boolean": lambda shape: np.ones(shape, dtype=bool),
    "text": lambda shape: np.full(shape, "0.5"),
}


@pytest.mark.parametrize("argument", ["origins", "directions", "radii", "widths"])
@pytest.mark.parametrize("make", NOT_REAL.values(), ids=NOT_REAL.keys())
def test_values_that_are_not_real_numbers_are_refused(argument, make):
    tree = Node(8, np.random.default_rng(1).uniform(-1, 1, (100, 3)))
    arguments = dict(origins=np.zeros((5, 3)), directions=np.ones((5, 3)), radii=np.zeros(5), widths=np.zeros(5))
    value = make(arguments[argument].shape)
    arguments[argument] = value
    with pytest.raises(TypeError, match=re.escape(f"{argument} must be an array of real numbers, got dtype {value.dtype}")):
        tree.cast_rays(**arguments)


def test_real_numbers_of_any_type_and_layout_give_the_float64_results():
    points, colours = cloud("cube")
    tree = Node(8, points, colours)
    rng = np.random.default_rng(RNG_SEED)
    # Whole numbers and eighths, exact in every type below; directions not negative, for the unsigned types.
    origins = rng.integers(-1, 2, (300, 3)) + np.array([0, 0, -8])
    directions = rng.integers(0, 2, (300, 3)) + np.array([0, 0, 16])
    radii = rng.integers(0, 3, 300) / 8
    want = tree.cast_rays(origins.astype(np.float64), directions.astype(np.float64), radii, nearest=True)
    assert np.sum(want[1] > 0) > 100
    for dtype in (np.float32, np.float16, np.longdouble, np.int64, np.int8, np.uint8, np.uint64):
        float_radii = radii.astype(dtype) if np.issubdtype(dtype, np.floating) else radii.astype(np.float32)
        signed = dtype if dtype not in (np.uint8, np.uint64) else np.int16
        got = tree.cast_rays(origins.astype(signed), np.asfortranarray(directions.astype(dtype)), float_radii, nearest=True)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1]), dtype
    # Broadcast views of other types are converted once, not once per ray.
    one = tree.cast_rays(np.broadcast_to(np.int16([0, 0, -8]), (300, 3)), directions.astype(np.int32), 0.125)
    assert np.array_equal(one[1], tree.cast_rays([0.0, 0.0, -8.0], directions, np.full(300, 0.125))[1])


def test_one_origin_and_one_reach_for_every_ray_are_broadcast():
    points, colours = cloud("walls")
    tree = Node(8, points, colours)
    origins, directions, radius = camera_rays(24, 32, 20.0, (0.3, -0.2, -6.0))
    full = np.ascontiguousarray(origins), np.full((24, 32), 4 * radius), np.full((24, 32), 0.01)
    for nearest in (False, True):
        want = tree.cast_rays(*full[:1], directions, *full[1:], nearest=nearest)
        assert np.sum(want[1] > 0) > 100
        for o, r, w in [
            (np.array([0.3, -0.2, -6.0]), 4 * radius, 0.01),
            ([0.3, -0.2, -6.0], np.float64(4 * radius), np.array(0.01)),
            (origins[:1, :1], np.full((1, 32), 4 * radius), np.full((24, 1), 0.01)),
            (origins[0], full[1][0], full[2]),
        ]:
            got = tree.cast_rays(o, directions, r, w, nearest=nearest)
            assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


# Scale factors of the directions: powers of two scale distances exactly,
# far from 1 as well; others to rounding; and each ray its own.
SCALES = {
    "half": 0.5,
    "twice": 2.0,
    "tiny_power_of_two": 2.0**-600,
    "huge_power_of_two": 2.0**600,
    "just_under_one": 0.99,
    "just_over_one": 1.01,
    "odd": 3.7,
    "each_its_own": None,
}


@pytest.mark.parametrize("nearest", [False, True], ids=["default", "nearest"])
@pytest.mark.parametrize("one_centre", [True, False], ids=["one_centre", "many_origins"])
@pytest.mark.parametrize("scale", SCALES.values(), ids=SCALES.keys())
def test_scaled_directions_see_the_same_points_at_scaled_distances(scale, one_centre, nearest):
    # From one centre the default mode goes by the leaves' shadows, from many by the walk.
    points, colours = cloud("walls")
    tree = Node(8, points, colours)
    rng = np.random.default_rng(RNG_SEED)
    directions = rng.normal(size=(2000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    origins = np.array([0.1, 0.2, -0.3]) if one_centre else rng.uniform(-1.5, 1.5, (2000, 3))
    scales = np.exp(rng.uniform(-5, 5, 2000)) if scale is None else np.full(2000, scale)
    want_colours, want = tree.cast_rays(origins, directions, 0.05, nearest=nearest)
    got_colours, got = tree.cast_rays(origins, directions * scales[:, None], 0.05, nearest=nearest)
    assert np.sum(want > 0) > 1000
    assert np.array_equal(got_colours, want_colours)
    check_distances(got, want, scales)


def test_batches_whose_results_cannot_be_held_are_refused_at_once():
    # A broadcast batch costs nothing to pass; its results would (10^16 rays,
    # beyond any address space). Refused before any value is read, so before
    # the negative radius is found.
    tree = Node(8, np.random.default_rng(1).uniform(-1, 1, (100, 3)))
    shape = (10**8, 10**8)
    directions = np.broadcast_to([0.0, 0.0, 1.0], shape + (3,))
    with pytest.raises(MemoryError):
        tree.cast_rays(np.zeros(3), directions, np.broadcast_to(-1.0, shape))


NON_FINITE = {
    # a point beside the others: the root's box then has an infinite corner,
    # or is NaN along x; every box below it is NaN along that axis
    "infinite_x_last": ([np.inf, 0.5, 0.5], False),
    "minus_infinite_y_last": ([0.5, -np.inf, 0.5], False),
    "nan_x_first": ([np.nan, 0.5, 0.5], True),
}


@pytest.mark.parametrize("extra, first", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_a_non_finite_point_hides_no_other(tmp_path, extra, first):
    points, colours = cloud("cube", n=1000)
    finite = Node(8, points, colours)
    all_points = np.concatenate([[extra], points] if first else [points, [extra]])
    all_colours = np.concatenate([[[1, 1, 1]], colours] if first else [colours, [[1, 1, 1]]]).astype(np.float32)
    tree = Node(8, all_points, all_colours)
    tree.save(tmp_path / "tree.octree")
    root = read_octree(tmp_path / "tree.octree")[0]
    K = np.array([[16.0, 0.0, 16.0], [0.0, 16.0, 12.0], [0.0, 0.0, 1.0]])
    pose = np.eye(4)
    pose[:3, 3] = (0.1, -0.05, -5.0)
    image = tree.render(K, pose, (24, 32), 4)
    lit = np.sum(image[..., 3] > 0)
    assert lit >= 0.8 * np.sum(finite.render(K, pose, (24, 32), 4)[..., 3] > 0)
    # Pixel by pixel the plain walk's, and cast_rays gives the render's image.
    origins, directions, radius = camera_rays(24, 32, 16.0, pose[:3, 3])
    radii = np.full((24, 32), 4 * radius)
    colours_out, t = tree.cast_rays(origins, directions, radii)
    assert np.array_equal(colours_out, image[..., :3])
    assert np.array_equal(np.where(t > 0, t * directions[..., 2], t).astype(np.float32), image[..., 3])
    for i, (o, d) in enumerate(zip(origins.reshape(-1, 3).tolist(), directions.reshape(-1, 3).tolist())):
        assert t.reshape(-1)[i] == ray_cast(root, o, d, radii.reshape(-1)[i])[0]
    # The nearest mode sees the finite points as if the other were not there.
    check_nearest(tree, points, colours, origins, directions, radii)


def test_empty_batches_and_lists():
    tree = Node(8, np.random.default_rng(1).uniform(-1, 1, (100, 3)))
    colours, t = tree.cast_rays(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0))
    assert colours.shape == (0, 3) and t.shape == (0,)
    colours, t = tree.cast_rays([[0, 0, -5]], [[0, 0, 1]], [0.1])
    assert colours.dtype == np.float32 and t.dtype == np.float64 and t.shape == (1,)
