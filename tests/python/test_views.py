"""Rendering many views: render_views and the orbit around a cloud."""

import io
import itertools
import re
import sys

import numpy as np
import pytest

import tessark

RNG = np.random.default_rng(7)
POINTS = RNG.normal(size=(2000, 3)) * [3.0, 2.0, 1.0] + [100.0, -50.0, 20.0]
COLOURS = RNG.uniform(size=(2000, 3)).astype(np.float32)


@pytest.fixture(scope="module")
def tree():
    return tessark.Node(16, POINTS, COLOURS)


def test_render_views_yields_each_view_with_its_render_lazily(tree):
    views = tessark.orbit_views(POINTS.min(axis=0), POINTS.max(axis=0), 3, 48, 32)
    views[2] = tessark.View("smaller", views[2].K / 2 + np.diag([0, 0, 0.5]), views[2].cam2world, 16, 24)
    source = iter(views)
    rendered = tessark.render_views(tree, source, pixel_dilation=2, progress=False)
    first = next(rendered)
    # One view is taken from the source per image handed out: the next one
    # is still there, and the generator goes on after it.
    assert first[0] is views[0] and next(source) is views[1]
    results = [first, *rendered]
    assert [view for view, _ in results] == [views[0], views[2]]
    for view, image in results:
        assert image.shape == (view.height, view.width, 4)
        expected = tree.render(view.K, view.cam2world, (view.height, view.width), 2)
        np.testing.assert_array_equal(image, expected)


class Terminal(io.StringIO):
    def __init__(self, is_tty):
        super().__init__()
        self.is_tty = is_tty

    def isatty(self):
        return self.is_tty


@pytest.mark.parametrize(
    "progress, on_terminal, bar", [(True, True, True), (True, False, False), (False, True, False)]
)
def test_progress_bar_only_when_asked_and_on_a_terminal(tree, monkeypatch, progress, on_terminal, bar):
    pytest.importorskip("tqdm", reason="the progress bar needs the viz extra")
    stderr = Terminal(on_terminal)
    monkeypatch.setattr(sys, "stderr", stderr)
    views = tessark.orbit_views(POINTS.min(axis=0), POINTS.max(axis=0), 3, 8, 8)
    assert len(list(tessark.render_views(tree, views, progress=progress))) == 3
    assert ("3/3" in stderr.getvalue()) == bar


def test_progress_without_tqdm_names_the_extra_only_when_a_bar_is_due(tree, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    views = tessark.orbit_views(POINTS.min(axis=0), POINTS.max(axis=0), 1, 8, 8)
    monkeypatch.setattr(sys, "stderr", Terminal(False))
    assert len(list(tessark.render_views(tree, views))) == 1
    monkeypatch.setattr(sys, "stderr", Terminal(True))
    with pytest.raises(ImportError, match=re.escape("pip install 'tessark[viz]'")):
        list(tessark.render_views(tree, views))


@pytest.mark.parametrize(
    "count, width, height, fov, elevation, up",
    [(4, 64, 48, 60.0, 30.0, (0, 0, 1)), (7, 30, 90, 20.0, -60.0, (0, 1, 0)), (1, 50, 50, 120.0, 0.0, (1, 1, 1)),
     (3, 40, 40, 60.0, 90.0, (0, 0, 1))],
)
def test_orbit_views_circle_the_box_and_each_sees_all_of_it(count, width, height, fov, elevation, up):
    low, high = np.array([10.0, -5.0, 2.0]), np.array([13.0, 1.0, 2.5])
    views = tessark.orbit_views(low, high, count, width, height, fov_deg=fov, elevation_deg=elevation, up=up)
    assert [v.name for v in views] == [f"orbit_{i:03d}" for i in range(count)]
    corners = np.array(list(itertools.product(*zip(low, high))))
    centre = (low + high) / 2
    axis = np.asarray(up, float) / np.linalg.norm(up)
    distances = set()
    for view in views:
        assert (view.width, view.height) == (width, height)
        rotation, eye = view.cam2world[:3, :3], view.cam2world[:3, 3]
        camera = (corners - eye) @ rotation  # world to camera: R^T (p - eye)
        pixels = camera[:, :2] / camera[:, 2:] * np.diag(view.K)[:2] + view.K[:2, 2]
        assert (camera[:, 2] > 0).all()
        assert ((pixels >= 0) & (pixels <= [width, height])).all()
        towards = (eye - centre) / np.linalg.norm(eye - centre)
        assert np.degrees(np.arcsin(towards @ axis)) == pytest.approx(elevation)
        distances.add(round(float(np.linalg.norm(eye - centre)), 9))
    assert len(distances) == 1


@pytest.mark.parametrize(
    "kwargs, reason",
    [
        ({"count": 0}, "at least one view"),
        ({"elevation_deg": 90.5}, "elevation must lie from -90 to 90 degrees"),
        ({"up": (0, 0, 0)}, "up must be three finite numbers, not all zero"),
        ({"high": (1.0, np.inf, 1.0)}, "box corners must be three finite numbers"),
        ({"fov_deg": 180.0}, "fov_deg must lie strictly between 0 and 180"),
    ],
)
def test_orbit_views_reject_bad_arguments(kwargs, reason):
    arguments = {"low": (0.0, 0.0, 0.0), "high": (1.0, 1.0, 1.0), "count": 3, "width": 8, "height": 8} | kwargs
    with pytest.raises(ValueError, match=re.escape(reason)):
        tessark.orbit_views(**arguments)


BAD_VIEWS = {
    "no width": ({"width": 0}, "width must be a whole number from 1 to 2147483647, got 0"),
    "negative height": ({"height": -1}, "height must be a whole number from 1 to 2147483647, got -1"),
    "fractional width": ({"width": 1.5}, "width must be a whole number from 1 to 2147483647, got 1.5"),
    "width True": ({"width": True}, "width must be a whole number from 1 to 2147483647, got True"),
    "width 2**31": ({"width": 2**31}, "got 2147483648"),
    "pose with NaN": ({"cam2world": np.where(np.eye(4) == 1, np.nan, 0)}, "cam2world is not finite"),
    "pose that scales": ({"cam2world": np.diag([2.0, 2.0, 2.0, 1.0])}, "is not a rotation"),
    "pose that mirrors": ({"cam2world": np.diag([1.0, 1.0, -1.0, 1.0])}, "determinant -1"),
    "pose whose last row is not 0 0 0 1": ({"cam2world": np.ones((4, 4))}, "last row must be 0 0 0 1"),
}


@pytest.mark.parametrize("case", BAD_VIEWS)
def test_views_that_would_render_blank_or_wrong_are_refused(case):
    change, reason = BAD_VIEWS[case]
    arguments = {"name": "v", "K": np.array([[10.0, 0, 4], [0, 10.0, 3], [0, 0, 1]]), "cam2world": np.eye(4),
                 "height": 6, "width": 8, **change}
    with pytest.raises(ValueError, match=re.escape(reason)):
        tessark.View(**arguments)


@pytest.mark.parametrize(
    "height, width, model, reason",
    [
        (100_000, 100_000, "PINHOLE", "view 'big' needs about 224 GiB to render its 100000 x 100000 pixels, more than the"),
        # A lens view holds its rays and cones besides its image.
        (40_000, 40_000, "OPENCV", "view 'big' needs about 203 GiB to render its 40000 x 40000 pixels"),
    ],
)
def test_a_view_the_machine_cannot_hold_is_refused_before_rendering(tree, tmp_path, monkeypatch, height, width,
                                                                   model, reason):
    from tessark.view_files import render_to_files

    calls = []
    monkeypatch.setattr(tessark.Node, "render", lambda *args: calls.append(args))
    monkeypatch.setattr(tessark.Node, "cast_rays", lambda *args, **kwargs: calls.append(args))
    params = [1.0, 1.0, 0.5, 0.5] + ([0.0, 0.0, 0.01, 0.0] if model == "OPENCV" else [])
    view = tessark.View("big", None, np.eye(4), height, width, model=model, params=params)
    with pytest.raises(ValueError, match=re.escape(reason)):
        next(tessark.render_views(tree, [view], progress=False))
    # The path render-dataset's workers take.
    with pytest.raises(ValueError, match=re.escape(reason)):
        render_to_files(tree, view, tmp_path)
    assert not calls and not list(tmp_path.iterdir())


# view -> (model, params, nearest) for the memory estimate's cases
MEMORY_CASES = {
    "pinhole": ("PINHOLE", [900.0, 900.0, 600.0, 450.0], False),
    "pinhole, nearest": ("PINHOLE", [900.0, 900.0, 600.0, 450.0], True),
    "OPENCV": ("OPENCV", [900.0, 900.0, 600.0, 450.0, -0.1, 0.01, 0.001, 0.001], False),
    "panorama": ("EQUIRECTANGULAR", [1200.0, 900.0], True),
    "map": ("ORTHOGRAPHIC", [100.0, 100.0, 0.0, 0.0], True),
}


@pytest.mark.parametrize("case", MEMORY_CASES)
def test_the_memory_estimate_bounds_what_a_render_takes(case):
    from support import python_json

    model, params, nearest = MEMORY_CASES[case]
    # A fresh process, so the peak is this render's alone.
    measured, estimate = python_json(f"""
        import json, resource
        import numpy as np
        import tessark
        from tessark.views import view_bytes
        rng = np.random.default_rng(5)
        points = rng.uniform([-5, -5, 1], [5, 5, 9], size=(20_000, 3))
        tree = tessark.Node(32, points, rng.uniform(size=(20_000, 3)).astype(np.float32))
        pose = np.eye(4)
        if {model!r} == "ORTHOGRAPHIC":
            pose[:3, 3] = [-6, -4.5, 0]
        view = tessark.View("v", None, pose, 900, 1200, model={model!r}, params={params!r})
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        tessark.render_view(tree, view, nearest={nearest!r})
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps([after - before, view_bytes(view, {nearest!r})]))
    """)
    assert measured <= estimate, f"{case}: took {measured} bytes, estimated {estimate}"
