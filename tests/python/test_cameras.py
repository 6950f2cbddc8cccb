"""Cameras from other conventions: OpenCV, NeRF (OpenGL axes) and COLMAP files.

Each case places marker points by hand where the format's own definition
says a pixel looks, at a known depth, writes the camera in that format (the
COLMAP files as text by hand or packed with struct from the published
layout), and checks that the renderer, given what our conversion or reader
makes of it, lights exactly those pixels at those depths.
"""

import json
import math
import re
import struct
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import tessark
from support import LENS_HEIGHT, LENS_WIDTH, LENSES, lit_pixels, nerfstudio_file, synthetic_scene, world2cam
from tessark import lens

WIDTH, HEIGHT = 40, 30
# (row, col) of the pixels the markers must light, and each marker's depth.
PIXELS = [(0, 0), (12, 7), (5, 33), (29, 39)]
DEPTHS = [2.0, 3.5, 5.0, 7.25]


def rotation(axis, angle):
    """Rodrigues' formula: the rotation by angle (radians) about axis."""
    k = np.asarray(axis, float) / np.linalg.norm(axis)
    cross = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(angle) * cross + (1 - math.cos(angle)) * cross @ cross


def quaternion_matrix(w, x, y, z):
    """The rotation of a unit Hamilton quaternion (w first, as COLMAP writes it)."""
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
        ]
    )


# An arbitrary orientation and position, far from the identity.
TURN = rotation([0.3, -0.5, 0.8], 2.1)
CENTRE = np.array([1.0, -2.0, 0.5])
QUATERNION = np.array([0.35, -0.6, 0.2, 0.69])
QUATERNION /= np.linalg.norm(QUATERNION)
W2C_R = quaternion_matrix(*QUATERNION)
W2C_T = np.array([0.4, -1.5, 2.0])


def opencv_markers(fx, fy, cx, cy, R, t):
    """OpenCV: pixel (row, col) has its centre at (col, row); x_cam = R X + t, z forward."""
    cam = [np.array([(c - cx) / fx, (r - cy) / fy, 1.0]) * d for (r, c), d in zip(PIXELS, DEPTHS)]
    return np.array([R.T @ (x - t) for x in cam])


def colmap_markers(fx, fy, cx, cy, R, t):
    """COLMAP: the top-left pixel's centre is (0.5, 0.5); otherwise OpenCV's pinhole and axes."""
    return opencv_markers(fx, fy, cx - 0.5, cy - 0.5, R, t)


def nerf_markers(fx, fy, cx, cy, c2w):
    """NeRF/OpenGL: pixel centres at +0.5, camera x right, y up, looking along -z."""
    cam = [
        np.array([(c + 0.5 - cx) / fx, -(r + 0.5 - cy) / fy, -1.0]) * d for (r, c), d in zip(PIXELS, DEPTHS)
    ]
    return np.array([c2w[:3, :3] @ x + c2w[:3, 3] for x in cam])


def opengl_pose():
    pose = np.eye(4)
    pose[:3, :3], pose[:3, 3] = TURN, CENTRE
    return pose


def case_opencv(tmp_path):
    fx, fy, cx, cy = 105.0, 98.0, 19.3, 14.1
    K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
    world2cam = np.hstack([W2C_R, W2C_T[:, None]])  # 3 x 4 [R | t]
    view = tessark.View("cv", tessark.intrinsics_from_opencv(K), tessark.pose_from_world2cam(world2cam), HEIGHT, WIDTH)
    return view, opencv_markers(fx, fy, cx, cy, W2C_R, W2C_T)


def case_opengl_pose(tmp_path):
    fx, fy, cx, cy = 100.0, 104.0, 21.0, 14.5
    K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
    view = tessark.View("gl", K, tessark.pose_from_opengl(opengl_pose()), HEIGHT, WIDTH)
    return view, nerf_markers(fx, fy, cx, cy, opengl_pose())


def case_nerf_intrinsics(tmp_path):
    fx, fy, cx, cy = 100.0, 104.0, 21.0, 14.5
    frame = {"file_path": "images/frame_0001.png", "transform_matrix": opengl_pose().tolist()}
    data = {"fl_x": fx, "fl_y": fy, "cx": cx, "cy": cy, "w": WIDTH, "h": HEIGHT, "frames": [frame]}
    (tmp_path / "transforms.json").write_text(json.dumps(data))
    [view] = tessark.read_cameras(tmp_path / "transforms.json")
    assert view.name == "images/frame_0001.png"
    return view, nerf_markers(fx, fy, cx, cy, opengl_pose())


def case_nerf_angle(tmp_path):
    image = pytest.importorskip("PIL.Image", reason="the image size is read with the viz extra")
    (tmp_path / "train").mkdir()
    image.new("RGB", (WIDTH, HEIGHT)).save(tmp_path / "train" / "r_0.png")
    angle = 0.4
    frame = {"file_path": "./train/r_0", "rotation": 0.1, "transform_matrix": opengl_pose().tolist()}
    (tmp_path / "transforms_train.json").write_text(json.dumps({"camera_angle_x": angle, "frames": [frame]}))
    [view] = tessark.read_cameras(tmp_path / "transforms_train.json")
    focal = 0.5 * WIDTH / math.tan(0.5 * angle)
    return view, nerf_markers(focal, focal, WIDTH / 2, HEIGHT / 2, opengl_pose())


def colmap_text(folder, camera_line):
    folder.mkdir()
    (folder / "cameras.txt").write_text(f"# Camera list with one line of data per camera:\n{camera_line}\n")
    qw, qx, qy, qz = QUATERNION.tolist()
    tx, ty, tz = W2C_T.tolist()
    (folder / "images.txt").write_text(
        "# Image list with two lines of data per image:\n"
        f"7 {qw!r} {qx!r} {qy!r} {qz!r} {tx!r} {ty!r} {tz!r} 3 left/img_07.jpg\n\n"
    )
    (folder / "points3D.txt").write_text("")


def colmap_binary(folder, model_id, params):
    folder.mkdir()
    cameras = struct.pack("<Q", 1) + struct.pack(f"<IiQQ{len(params)}d", 3, model_id, WIDTH, HEIGHT, *params)
    image = struct.pack("<I4d3dI", 7, *QUATERNION, *W2C_T, 3) + b"left/img_07.jpg\0" + struct.pack("<Q", 0)
    (folder / "cameras.bin").write_bytes(cameras)
    (folder / "images.bin").write_bytes(struct.pack("<Q", 1) + image)
    (folder / "points3D.bin").write_bytes(struct.pack("<Q", 0))


def case_colmap_text_pinhole(tmp_path):
    pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    colmap_text(tmp_path / "sparse", f"3 PINHOLE {WIDTH} {HEIGHT} 110.5 102.0 18.25 16.75")
    [view] = tessark.read_cameras(tmp_path / "sparse")
    assert view.name == "left/img_07.jpg"
    return view, colmap_markers(110.5, 102.0, 18.25, 16.75, W2C_R, W2C_T)


def case_colmap_binary_simple_pinhole(tmp_path):
    pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    colmap_binary(tmp_path / "sparse", 0, (99.0, 22.5, 13.0))  # SIMPLE_PINHOLE: f, cx, cy
    [view] = tessark.read_cameras(tmp_path / "sparse")
    assert view.name == "left/img_07.jpg"
    return view, colmap_markers(99.0, 99.0, 22.5, 13.0, W2C_R, W2C_T)


CONVENTIONS = {
    "OpenCV K and world-to-camera [R | t]": case_opencv,
    "OpenGL camera-to-world pose": case_opengl_pose,
    "NeRF transforms.json with fl_x fl_y cx cy w h": case_nerf_intrinsics,
    "NeRF transforms.json with camera_angle_x and the image's size": case_nerf_angle,
    "COLMAP text model, PINHOLE": case_colmap_text_pinhole,
    "COLMAP binary model, SIMPLE_PINHOLE": case_colmap_binary_simple_pinhole,
}


@pytest.mark.parametrize("case", CONVENTIONS)
def test_markers_land_where_the_format_says(tmp_path, case):
    view, markers = CONVENTIONS[case](tmp_path)
    assert (view.height, view.width) == (HEIGHT, WIDTH)
    colours = np.linspace(0.1, 0.9, 3 * len(markers), dtype=np.float32).reshape(-1, 3)
    # One leaf: the markers sit on the faces of their own bounding box, where
    # a split tree's box tests (which ignore the cone) would be at stake.
    tree = tessark.Node(len(markers), markers, colours)
    # The narrowest cone, over a field of view narrow enough that a marker on
    # a pixel's centre reaches no other pixel; one half a pixel off lights two.
    [(_, image)] = tessark.render_views(tree, [view], pixel_dilation=1, progress=False)
    assert lit_pixels(image) == sorted(PIXELS)
    for (row, col), depth, colour in zip(PIXELS, DEPTHS, colours):
        assert image[row, col, 3] == pytest.approx(depth, rel=1e-6)
        np.testing.assert_array_equal(image[row, col, :3], colour)


def test_nerf_frames_override_shared_intrinsics_and_keep_their_order(tmp_path):
    pose = opengl_pose().tolist()
    frames = [
        {"file_path": "b.png", "transform_matrix": pose},
        {"file_path": "a.png", "transform_matrix": pose, "fl_x": 50.0, "w": 64, "h": 48, "cx": 30.0},
    ]
    shared = {"fl_x": 30.0, "fl_y": 31.0, "cx": 20.0, "cy": 15.0, "w": 40, "h": 30, "k1": 0.0, "p1": 0.0}
    (tmp_path / "transforms.json").write_text(json.dumps({**shared, "camera_model": "OPENCV", "frames": frames}))
    first, second = tessark.read_cameras(tmp_path)  # the folder finds transforms.json
    assert [first.name, second.name] == ["b.png", "a.png"]
    np.testing.assert_array_equal(first.K, [[30, 0, 20], [0, 31, 15], [0, 0, 1]])
    np.testing.assert_array_equal(second.K, [[50, 0, 30], [0, 31, 15], [0, 0, 1]])
    assert (first.width, first.height, second.width, second.height) == (40, 30, 64, 48)


def nerf_frame(**changes):
    frame = {"file_path": "f.png", "transform_matrix": opengl_pose().tolist()}
    return {"w": 40, "h": 30, "fl_x": 30.0, "frames": [{**frame, **changes}]}


SCALED = (opengl_pose() * np.array([[1.5], [1.5], [1.5], [1.0]])).tolist()
# Two images of camera 1 as COLMAP's text layout has them: each line of an image followed by its 2-D points.
TWO_IMAGES = "1 1 0 0 0 0 0 0 1 a.png\n\n2 1 0 0 0 0 0 0 1 b.png\n\n"
# A PINHOLE camera 1 (40 x 30) and one image of it, a.png, packed as COLMAP's binary files.
BINARY_CAMERA = struct.pack("<QIiQQ4d", 1, 1, 1, 40, 30, 33, 33, 20, 15)
BINARY_IMAGE = struct.pack("<QI4d3dI", 1, 1, 1, 0, 0, 0, 0, 0, 0, 1) + b"a.png\0" + struct.pack("<Q", 0)
# case -> (files to write in the folder, path to read, reason)
BAD_CAMERAS = {
    "COLMAP text camera of no COLMAP model": (
        {
            "cameras.txt": "1 KANNALA_BRANDT 40 30 33 20 15 0.01\n",
            "images.txt": "1 1 0 0 0 0 0 0 1 a.png\n\n",
            "points3D.txt": "",
        },
        ".",
        "cameras.txt: camera 1 has the model 'KANNALA_BRANDT', which is not rendered; the supported models are "
        "SIMPLE_PINHOLE",
    ),
    "COLMAP text camera a parameter short": (
        {"cameras.txt": "\n1 PINHOLE 40 30 33 33 20\n", "images.txt": TWO_IMAGES},
        ".",
        "cameras.txt: camera 1 has 3 parameters, but PINHOLE takes 4 (fx fy cx cy)",
    ),
    "COLMAP panorama whose params are not its size": (
        {
            # EQUIRECTANGULAR (id 17): w h.
            "cameras.bin": struct.pack("<QIiQQ2d", 1, 1, 17, 40, 30, 60, 30),
            "images.bin": BINARY_IMAGE,
            "points3D.bin": struct.pack("<Q", 0),
        },
        ".",
        "cameras.bin: camera 1 is EQUIRECTANGULAR with w=60, h=30, but its image is 40 x 30 pixels",
    ),
    "COLMAP camera with a negative focal length": (
        {
            "cameras.txt": "1 OPENCV 40 30 -33 33 20 15 0 0 0 0\n",
            "images.txt": "1 1 0 0 0 0 0 0 1 a.png\n\n",
            "points3D.txt": "",
        },
        ".",
        "camera 1: OPENCV needs positive focal lengths, got fx=-33.0",
    ),
    "COLMAP image of a missing camera": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n", "images.txt": "1 1 0 0 0 0 0 0 9 a.png\n\n", "points3D.txt": ""},
        ".",
        "images.txt: image 1 ('a.png') uses camera 9, which cameras.txt does not hold",
    ),
    "COLMAP binary image of a missing camera": (
        {
            "cameras.bin": BINARY_CAMERA,
            "images.bin": struct.pack("<QI4d3dI", 1, 12, 1, 0, 0, 0, 0, 0, 0, 7) + b"a.jpg\0" + struct.pack("<Q", 0),
            "points3D.bin": struct.pack("<Q", 0),
        },
        ".",
        "images.bin: image 12 ('a.jpg') uses camera 7, which cameras.bin does not hold",
    ),
    "COLMAP image without a name": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n", "images.txt": "1 1 0 0 0 0 0 0 1\n\n"},
        ".",
        "images.txt: line 1: image 1 is not IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME",
    ),
    "COLMAP model without images": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n", "images.txt": "", "points3D.txt": ""},
        ".",
        "it holds no views",
    ),
    "COLMAP images.txt written without the 2-D point lines": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n", "images.txt": "# by hand\n" + TWO_IMAGES.replace("\n\n", "\n")},
        ".",
        "images.txt: line 3 should hold the 2-D points of image 1 ('a.png'), but is '2 1 0 0 0 0 0 0 1 b.png'; "
        "each image takes two lines, the second holding its 2-D points as X Y POINT3D_ID, or empty",
    ),
    "COLMAP images.txt ending on an image": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n", "images.txt": TWO_IMAGES.rstrip("\n") + "\n"},
        ".",
        "images.txt: line 3: image 2 ('b.png') is the last line, with no line of 2-D points after it",
    ),
    "COLMAP text model without images.txt": (
        {"cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n"},
        ".",
        "the text model needs cameras.txt, images.txt; images.txt missing",
    ),
    "COLMAP binary model without points3D.bin": (
        {"cameras.bin": BINARY_CAMERA, "images.bin": BINARY_IMAGE},
        ".",
        "the binary model needs cameras.bin, images.bin, points3D.bin; points3D.bin missing",
    ),
    "COLMAP text model read beside a partial binary one": (
        {"cameras.bin": BINARY_CAMERA, "cameras.txt": "1 PINHOLE 0 30 33 33 20 15\n", "images.txt": TWO_IMAGES},
        ".",
        "cameras.txt: camera 1 has width 0, outside 1..2147483647 pixels (read cameras.txt, not cameras.bin: the "
        "binary model needs images.bin and points3D.bin too)",
    ),
    "COLMAP binary model read beside a text one": (
        {
            "cameras.bin": struct.pack("<QIiQQ4d", 1, 1, 1, 40, 30, -33, 33, 20, 15),
            "images.bin": BINARY_IMAGE,
            "points3D.bin": struct.pack("<Q", 0),
            "cameras.txt": "1 PINHOLE 40 30 33 33 20 15\n",
            "images.txt": TWO_IMAGES,
        },
        ".",
        "camera 1: PINHOLE needs positive focal lengths, got fx=-33.0 (read cameras.bin, not cameras.txt: the binary "
        "model wins when both are there, as in COLMAP)",
    ),
    "NeRF pinhole with distortion": (
        {"transforms.json": json.dumps({**nerf_frame(), "camera_model": "PINHOLE", "k1": 0.02, "p2": -0.001})},
        "transforms.json",
        "frame 0 (f.png) has lens distortion (k1=0.02, p2=-0.001) that camera_model PINHOLE does not take",
    ),
    "NeRF fisheye with tangential distortion": (
        {"transforms.json": json.dumps({**nerf_frame(), "camera_model": "OPENCV_FISHEYE", "k1": 0.1, "p1": 0.01})},
        "transforms.json",
        "frame 0 (f.png) has lens distortion (p1=0.01) that camera_model OPENCV_FISHEYE does not take",
    ),
    "NeRF model not rendered": (
        {"transforms.json": json.dumps({**nerf_frame(), "camera_model": "FISHEYE624"})},
        "transforms.json",
        "frame 0 (f.png) uses camera_model 'FISHEYE624', which is not rendered; the supported ones are "
        "EQUIRECTANGULAR, OPENCV, OPENCV_FISHEYE, ORTHOGRAPHIC, PINHOLE, SIMPLE_PINHOLE",
    ),
    "NeRF is_fisheye given as a string": (
        {"transforms.json": json.dumps({**nerf_frame(), "is_fisheye": "false"})},
        "transforms.json",
        "frame 0 (f.png) has is_fisheye='false', which is not a JSON boolean (true or false)",
    ),
    "NeRF panorama of a focal length not its size's": (
        {"transforms.json": json.dumps({**nerf_frame(), "camera_model": "EQUIRECTANGULAR", "cx": 20})},
        "transforms.json",
        "frame 0 (f.png) is an EQUIRECTANGULAR camera of 40 x 30 pixels with fl_x=30.0; nerfstudio maps a "
        "panorama of that size with fl_x=20, fl_y=30, cx=20, cy=15",
    ),
    "NeRF frame without a pose": (
        {"transforms.json": json.dumps(nerf_frame(transform_matrix=None) | {"frames": [{"file_path": "f.png"}]})},
        "transforms.json",
        "frame 0 (f.png) has no transform_matrix",
    ),
    "NeRF pose with a scale": (
        {"transforms.json": json.dumps(nerf_frame(transform_matrix=SCALED))},
        "transforms.json",
        "frame 0 (f.png) has a transform_matrix that is not a camera pose",
    ),
    "NeRF size neither given nor measurable": (
        {"transforms.json": json.dumps({"camera_angle_x": 0.7, "frames": nerf_frame()["frames"]})},
        "transforms.json",
        "gives no w and h, and the first frame's image",
    ),
    "NeRF without frames": ({"transforms.json": json.dumps({"fl_x": 30, "frames": []})}, "transforms.json", "it holds no views"),
    "NeRF broken JSON": ({"transforms.json": '{"frames": ['}, "transforms.json", "Expecting value"),
    "folder of neither": ({"notes.txt": "hello"}, ".", "the folder holds neither a COLMAP model"),
}


@pytest.mark.parametrize("case", BAD_CAMERAS)
def test_unusable_camera_files_name_the_file_and_reason(tmp_path, case):
    files, target, reason = BAD_CAMERAS[case]
    if any(name.startswith(("cameras", "images")) for name in files):
        pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    for name, contents in files.items():
        if isinstance(contents, bytes):
            (tmp_path / name).write_bytes(contents)
        else:
            (tmp_path / name).write_text(contents)
    path = tmp_path / target if target != "." else tmp_path
    with pytest.raises(ValueError, match=f"^cannot read cameras from {re.escape(str(path))}: .*{re.escape(reason)}"):
        tessark.read_cameras(path)


def test_missing_camera_path_and_missing_pycolmap(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="nowhere"):
        tessark.read_cameras(tmp_path / "nowhere")
    (tmp_path / "cameras.txt").write_text("")
    monkeypatch.setitem(sys.modules, "pycolmap", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'tessark[cameras]'")):
        tessark.read_cameras(tmp_path)


@pytest.mark.parametrize(
    "call, reason",
    [
        (lambda: tessark.intrinsics_from_opencv(np.eye(3)[:2]), "K must be a 3 x 3 matrix"),
        (lambda: tessark.intrinsics_from_opencv([[1, 0, 1], [0, 1, 1], [0, 1, 1]]), "K's last row must be 0 0 1"),
        (lambda: tessark.pose_from_opengl(np.diag([1.0, 1.0, -1.0, 1.0])), "must be a rotation"),
        (lambda: tessark.pose_from_opengl(np.diag([2.0, 2.0, 2.0, 1.0])), "must be a rotation"),
        (lambda: tessark.pose_from_world2cam(np.full((4, 4), np.nan)), "world2cam must be finite"),
        (lambda: tessark.pose_from_world2cam(np.eye(4)[[0, 1, 3, 2]]), "last row must be 0 0 0 1"),
        (lambda: tessark.pose_from_world2cam(np.eye(3)), "world2cam must be a 4 x 4 matrix"),
    ],
)
def test_conversions_reject_what_is_not_a_camera(call, reason):
    with pytest.raises(ValueError, match=re.escape(reason)):
        call()


# --- every lens model, from scenes COLMAP makes -------------------------------------


def assert_views_are_the_scenes(views, scene, model):
    """Each view is its image's camera and pose, and projects every point the image saw onto its pixel."""
    images = [scene.images[i] for i in sorted(scene.images)]
    assert [view.name for view in views] == [image.name for image in images]
    seen = 0
    for view, image in zip(views, images):
        camera = scene.cameras[image.camera_id]
        assert (view.model, view.width, view.height) == (model, camera.width, camera.height)
        np.testing.assert_allclose(view.params, camera.params, rtol=1e-15)
        # COLMAP's pose, from its own matrix: x_cam = R X + t.
        rotation, translation = world2cam(image)[:, :3], world2cam(image)[:, 3]
        np.testing.assert_allclose(view.cam2world[:3, :3], rotation.T, atol=1e-12)
        np.testing.assert_allclose(view.cam2world[:3, 3], -rotation.T @ translation, atol=1e-12)
        for observation in image.points2D:
            if observation.has_point3D():
                world = scene.points3D[observation.point3D_id].xyz
                camera_point = view.cam2world[:3, :3].T @ (world - view.cam2world[:3, 3])
                pixel = lens.project(view.model, view.params, camera_point[None])[0]
                np.testing.assert_allclose(pixel, observation.xy, rtol=0, atol=1e-6)
                seen += 1
    assert seen >= 40


@pytest.mark.parametrize("form", ["text", "binary", "text without points3D.txt"])
@pytest.mark.parametrize("model", LENSES)
def test_colmap_models_of_every_lens_read_back(tmp_path, model, form):
    scene = synthetic_scene(model)
    (scene.write_binary if form == "binary" else scene.write_text)(str(tmp_path))
    if form == "text without points3D.txt":
        (tmp_path / "points3D.txt").unlink()
    files = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    views = tessark.read_cameras(tmp_path)
    # The user's folder is read, never written.
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == files
    assert_views_are_the_scenes(views, scene, model)
    for view in views:
        if model == "EQUIRECTANGULAR":
            assert view.K is None
        else:
            np.testing.assert_array_equal(view.K[[0, 1, 0, 1], [0, 1, 2, 2]], lens.intrinsics_of(model, view.params))


def test_hand_written_text_model_without_points_reads_as_pycolmap_does(tmp_path):
    """COLMAP's documented layout by hand: comments, a 2-D point line naming 3-D points that no file holds, an empty
    one, an image line with trailing spaces and no rigs.txt, frames.txt or points3D.txt."""
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    files = {
        "cameras.txt": "# CAMERA_ID MODEL WIDTH HEIGHT PARAMS[]\n1 SIMPLE_RADIAL 40 30 33 20 15 -0.05\n"
        "2 OPENCV 64 48 50 51 32 24 0.01 0 0 0\n",
        "images.txt": "# IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME\n# POINTS2D[] as (X, Y, POINT3D_ID)\n"
        "5 0.5 0.5 -0.5 0.5 1 2 3 2 left/b.png   \n12.5 3.25 7 20 21.5 -1\n"
        "3 0.6 0 0.8 0 -1 0 4 1 a.png\n\n",
    }
    for name, text in files.items():
        (tmp_path / "model" / name).parent.mkdir(exist_ok=True)
        (tmp_path / "model" / name).write_text(text)
        (tmp_path / "reference" / name).parent.mkdir(exist_ok=True)
        (tmp_path / "reference" / name).write_text(text)
    (tmp_path / "reference" / "points3D.txt").write_text("")
    views = tessark.read_cameras(tmp_path / "model")
    assert sorted(path.name for path in (tmp_path / "model").iterdir()) == ["cameras.txt", "images.txt"]
    reference = pycolmap.Reconstruction(str(tmp_path / "reference"))
    images = [reference.images[i] for i in sorted(reference.images)]
    assert [view.name for view in views] == ["a.png", "left/b.png"] == [image.name for image in images]
    for view, image in zip(views, images):
        camera = reference.cameras[image.camera_id]
        assert (view.model, view.width, view.height) == (camera.model.name, camera.width, camera.height)
        np.testing.assert_array_equal(view.params, camera.params)
        rotation, translation = world2cam(image)[:, :3], world2cam(image)[:, 3]
        np.testing.assert_allclose(view.cam2world[:3, :3], rotation.T, atol=1e-12)
        np.testing.assert_allclose(view.cam2world[:3, 3], -rotation.T @ translation, atol=1e-12)


@pytest.mark.parametrize("points", [True, False], ids=["with points3D.txt", "without points3D.txt"])
def test_text_models_with_byte_order_marks_and_names_with_spaces(tmp_path, points):
    """COLMAP's text layout gives an image the rest of its line as its name; an editor may put a BOM in front."""
    pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    bom = "\ufeff"
    files = {
        "cameras.txt": bom + "# Camera list with one line of data per camera:\n1 PINHOLE 40 30 33 33 20 15\n",
        "images.txt": bom + "# Image list with two lines of data per image:\n"
        "2 1 0 0 0 0 0 0 1 my image.png\n\n1 1 0 0 0 0 0 0 1 left/two  spaces.png\n1 2 -1\n",
    }
    if points:
        files["points3D.txt"] = bom + "# 3D point list with one line of data per point:\n"
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    views = tessark.read_cameras(tmp_path)
    assert [view.name for view in views] == ["left/two  spaces.png", "my image.png"]
    assert {path.name: path.read_text(encoding="utf-8") for path in tmp_path.iterdir()} == files
    # A NeRF file too.
    (tmp_path / "transforms.json").write_text(bom + json.dumps({**nerf_frame(), "is_fisheye": False}), encoding="utf-8")
    [view] = tessark.read_cameras(tmp_path / "transforms.json")
    assert (view.name, view.model) == ("f.png", "PINHOLE")


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_read_points_takes_a_colmap_models_points(tmp_path, binary):
    scene = synthetic_scene("OPENCV")
    (scene.write_binary if binary else scene.write_text)(str(tmp_path))
    positions, colours = tessark.read_points(tmp_path)
    ids = sorted(scene.points3D)
    np.testing.assert_array_equal(positions, [scene.points3D[i].xyz for i in ids])
    assert positions.dtype == np.float64 and colours.dtype == np.float32
    eight_bit = np.array([scene.points3D[i].color for i in ids], np.float32)
    np.testing.assert_array_equal(colours, eight_bit / np.float32(255))
    assert len(set(map(tuple, colours))) > 1


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "per-frame"])
@pytest.mark.parametrize(
    "model, keys",
    [
        ("OPENCV", ("k1", "k2", "p1", "p2")),
        ("OPENCV_FISHEYE", ("k1", "k2", "k3", "k4")),
        ("PINHOLE", ()),
        ("EQUIRECTANGULAR", ()),
    ],
)
def test_nerfstudio_files_of_colmap_scenes_read_back(tmp_path, model, keys, shared):
    scene = synthetic_scene(model)
    # Both of the scene's cameras share the table's parameters, so one shared set describes them.
    (tmp_path / "transforms.json").write_text(json.dumps(nerfstudio_file(scene, model, keys, shared)))
    views = tessark.read_cameras(tmp_path / "transforms.json")
    for view in views:
        np.testing.assert_allclose(view.cam2world[3], [0, 0, 0, 1])
    assert_views_are_the_scenes(views, scene, model)


def test_instant_ngp_files_without_a_camera_model():
    pose = opengl_pose().tolist()
    frame = {"file_path": "f.png", "transform_matrix": pose}
    lens_keys = {"fl_x": 30.0, "fl_y": 31.0, "cx": 20.0, "cy": 15.0, "w": 40, "h": 30}
    cases = [
        ({"k1": 0.0, "p1": 0.0}, "PINHOLE", [30, 31, 20, 15]),
        ({"k1": 0.1, "k2": -0.02, "p1": 0.001, "p2": 0.002}, "OPENCV", [30, 31, 20, 15, 0.1, -0.02, 0.001, 0.002]),
        ({"k1": 0.1, "k3": 0.01}, "FULL_OPENCV", [30, 31, 20, 15, 0.1, 0, 0, 0, 0.01, 0, 0, 0]),
        ({"is_fisheye": True, "k1": 0.1, "k4": 0.003}, "OPENCV_FISHEYE", [30, 31, 20, 15, 0.1, 0, 0, 0.003]),
    ]
    for distortion, model, params in cases:
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "transforms.json"
            path.write_text(json.dumps({"frames": [frame]} | lens_keys | distortion))
            [view] = tessark.read_cameras(path)
        assert view.model == model
        np.testing.assert_array_equal(view.params, params)
        assert (view.pinhole_K is not None) == (model == "PINHOLE")


# --- View ---------------------------------------------------------------------------


def test_view_keeps_its_old_form_and_takes_any_model():
    K = np.array([[30.0, 0.0, 20.0], [0.0, 31.0, 15.0], [0.0, 0.0, 1.0]])
    old = tessark.View("old", K, np.eye(4), 30, 40)
    assert old.model == "PINHOLE" and old.params.dtype == np.float64
    np.testing.assert_array_equal(old.params, [30, 31, 20, 15])
    assert old.pinhole_K is old.K
    radial = tessark.View("r", None, np.eye(4), 30, 40, "SIMPLE_RADIAL", [30, 20, 15, 0.1])
    np.testing.assert_array_equal(radial.K, [[30, 0, 20], [0, 30, 15], [0, 0, 1]])
    assert radial.pinhole_K is None
    undistorted = tessark.View("u", K, np.eye(4), 30, 40, "OPENCV", [30, 31, 20, 15, 0, 0, 0, 0])
    assert undistorted.pinhole_K is undistorted.K
    fisheye = tessark.View("f", None, np.eye(4), 30, 40, "OPENCV_FISHEYE", [30, 31, 20, 15, 0, 0, 0, 0])
    assert fisheye.pinhole_K is None
    panorama = tessark.View("p", None, np.eye(4), 30, 60, "EQUIRECTANGULAR", [60, 30])
    assert panorama.K is None and panorama.pinhole_K is None


@pytest.mark.parametrize(
    "arguments, reason",
    [
        (("OPENCV", [30, 31, 20, 15]), "view 'v': OPENCV takes 8 parameters (fx fy cx cy k1 k2 p1 p2), got 4"),
        (("FISHEYE624", [1, 2, 3]), "unknown camera model 'FISHEYE624'"),
        (("FOV", [30, 31, 20, np.inf, 0.5]), "view 'v': FOV parameters must be finite"),
        (("RADIAL", []), "view 'v': RADIAL needs its params (f cx cy k1 k2)"),
        (("PINHOLE", [30, 31, 20, 16]), "view 'v': K (fx=30.0, fy=31.0, cx=20.0, cy=15.0) disagrees with the PINHOLE"),
        (("ORTHOGRAPHIC", [2, 2, 20, 15]), "view 'v': ORTHOGRAPHIC has no K; give None"),
    ],
)
def test_view_refuses_what_its_model_cannot_be(arguments, reason):
    K = np.array([[30.0, 0.0, 20.0], [0.0, 31.0, 15.0], [0.0, 0.0, 1.0]])
    with pytest.raises(ValueError, match=re.escape(reason)):
        tessark.View("v", K, np.eye(4), 30, 40, *arguments)
