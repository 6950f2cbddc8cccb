"""What several test files need, written once: the real data folder, a runner
of fresh interpreters, octree files read and packed byte by byte, lit pixels,
a PNG reader of our own and a NeRF camera file."""

from __future__ import annotations

import heapq
import json
import math
import os
import struct
import subprocess
import sys
import textwrap
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Union

import numpy as np
import pytest

# --- the real scans ------------------------------------------------------------

# TESSARK_DATA names another folder; by default the data sits beside the repository.
DATA = Path(os.environ.get("TESSARK_DATA") or Path(__file__).resolve().parents[3] / "shared" / "data")
needs_data = pytest.mark.skipif(
    not DATA.is_dir(), reason=f"the real scans are not at {DATA} (set TESSARK_DATA to their folder)"
)


# --- fresh interpreters --------------------------------------------------------


def run_python(*args: object, env: dict[str, str] | None = None, timeout: float = 300,
               check: bool = True) -> subprocess.CompletedProcess[str]:
    """Runs this interpreter in a fresh process; args follow ``python`` on the
    command line (``"-c", code, ...`` or a script and its arguments).

    The child imports the _tessark and the tessark this process imports. Its OpenMP settings
    are those in env and no others: inherited OMP_ variables are dropped, so a
    thread count is always the test's choice. With check, a child that exits
    non-zero fails the test with its stderr. A child still running after
    timeout seconds raises subprocess.TimeoutExpired, which holds what it
    printed until then.
    """
    import _tessark  # on use: the readers in this file need no built module
    import tessark

    child_env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")} | (env or {})
    module_dir = os.path.dirname(os.path.abspath(_tessark.__file__))
    # The package's folder first: a source tree tested over an installed
    # package must not meet the installed copy in the child.
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(tessark.__file__)))
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_dir, module_dir, child_env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=child_env)
    if check:
        assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stderr}"
    return done


def python_output(code: str, *args: object, env: dict[str, str] | None = None, timeout: float = 300) -> str:
    """The standard output of code (dedented) run by run_python with args, which must succeed."""
    return run_python("-c", textwrap.dedent(code), *args, env=env, timeout=timeout).stdout


def python_json(code: str, *args: object, env: dict[str, str] | None = None, timeout: float = 300) -> object:
    """The last line code prints, read as JSON (see python_output)."""
    return json.loads(python_output(code, *args, env=env, timeout=timeout).strip().splitlines()[-1])


# --- octree files, read and packed with struct, never by the code under test ---
#
# The layout of an octree file: per node, two vector entries (min_vertex,
# max_vertex), the position count and entries, the colour count and entries,
# the child count, then the children's entries in depth-first pre-order. A
# vector entry is a signed 32-bit row count, a signed 32-bit column count and
# one coefficient block (float64 for boxes and positions, float32 for
# colours). Counts are unsigned 64-bit. Everything is little-endian with no
# padding and no header.

MAX_LOAD_DEPTH = 256  # Node::max_load_depth, the deepest nesting a file may have

Coefficients = Union[tuple, list, bytes]


@dataclass(frozen=True)
class Vec:
    """A vector entry with chosen row and column counts.

    values: three numbers, or the raw coefficient block as bytes (to store
    exact bit patterns such as NaN payloads). The block is written as given,
    whatever the counts say.
    """

    values: Coefficients
    rows: int = 3
    cols: int = 1


@dataclass
class Entry:
    """One node entry to pack and, through children, its whole subtree.

    Each vector is a Vec, three numbers, or a raw coefficient block. counts,
    when given, is (P, C, K) stored in place of the list lengths, so a file can
    claim more entries than it holds.
    """

    min_vertex: Coefficients | Vec
    max_vertex: Coefficients | Vec
    points: list = field(default_factory=list)
    colours: list = field(default_factory=list)
    children: list = field(default_factory=list)
    counts: tuple | None = None

    def pieces(self) -> list[bytes]:
        """The file's fields in pre-order, one piece per read the loader makes."""
        p, c, k = self.counts or (len(self.points), len(self.colours), len(self.children))
        out = vector_pieces(self.min_vertex, "d") + vector_pieces(self.max_vertex, "d")
        out.append(u64(p))
        for point in self.points:
            out += vector_pieces(point, "d")
        out.append(u64(c))
        for colour in self.colours:
            out += vector_pieces(colour, "f")
        out.append(u64(k))
        for child in self.children:
            out += child.pieces()
        return out

    def bytes(self) -> bytes:
        return b"".join(self.pieces())


def u64(value: int) -> bytes:
    return struct.pack("<Q", value)


def vector_pieces(vector: Coefficients | Vec, scalar: str) -> list[bytes]:
    """Row count, column count and coefficient block of one vector entry."""
    if not isinstance(vector, Vec):
        vector = Vec(vector)
    values = vector.values
    block = values if isinstance(values, bytes) else struct.pack("<3" + scalar, *values)
    return [struct.pack("<i", vector.rows), struct.pack("<i", vector.cols), block]


def f64_bits(bits: int) -> bytes:
    """One float64 coefficient with exactly these bits."""
    return struct.pack("<Q", bits)


def f32_bits(bits: int) -> bytes:
    """One float32 coefficient with exactly these bits."""
    return struct.pack("<I", bits)


@dataclass
class FileNode:
    """One node entry of an octree file, as stored (coefficients bit for bit)."""

    min_vertex: tuple
    max_vertex: tuple
    points: np.ndarray  # P x 3 float64, file order
    points_rgb: np.ndarray  # C x 3 float32, file order
    children: list = field(default_factory=list)
    depth: int = 0
    index: int = 0  # position in pre-order; the root is 0


@dataclass
class Layout:
    """A file read the way the loader reads it: its nodes, and where its fields lie."""

    data: bytes
    nodes: list = field(default_factory=list)  # FileNodes in pre-order, as far as reading got
    counts: list = field(default_factory=list)  # offsets of the uint64 counts read
    runs: list = field(default_factory=list)  # (offset, entries, scalar size) of each run of vector entries read
    reshaped: list = field(default_factory=list)  # offsets of the vector entries read that are not 3 x 1
    end: int | None = None  # where the root's entry ends; None when loading must fail

    @property
    def vectors(self) -> list[tuple[int, int]]:
        """(offset of the row count, scalar size) of every vector entry read, in file order."""
        return [(start + i * (8 + 3 * scalar), scalar) for start, n, scalar in self.runs for i in range(n)]

    def normalised(self) -> bytes | None:
        """What save() must write for the tree that loading gives: the bytes
        read, with every vector entry stored as 3 x 1; None when loading must fail."""
        if self.end is None:
            return None
        out = bytearray(self.data[: self.end])
        for at in self.reshaped:
            struct.pack_into("<ii", out, at, 3, 1)
        return bytes(out)


class _Unloadable(Exception):
    pass


def read_layout(data: bytes) -> Layout:
    """Reads data the way the loader is documented to: any row x column count
    whose product is 3, counts trusted only as far as the bytes go, nesting up
    to MAX_LOAD_DEPTH, trailing bytes ignored."""
    layout = Layout(data)
    offset = 0

    def count() -> int:
        nonlocal offset
        if offset + 8 > len(data):
            raise _Unloadable
        layout.counts.append(offset)
        (n,) = struct.unpack_from("<Q", data, offset)
        offset += 8
        return n

    def vectors(n: int, scalar: int) -> np.ndarray:
        """n vector entries in a row as an n x 3 array; each takes 8 + 3 scalars
        whatever its shape, so a count larger than the bytes left cannot load."""
        nonlocal offset
        size = 8 + 3 * scalar
        if n > (len(data) - offset) // size:
            raise _Unloadable
        entries = np.frombuffer(data, np.dtype([("rows", "<i4"), ("cols", "<i4"), ("values", f"<f{scalar}", 3)]),
                                count=n, offset=offset)
        rows, cols = entries["rows"].astype(np.int64), entries["cols"].astype(np.int64)
        layout.runs.append((offset, n, scalar))
        if (rows * cols != 3).any():
            raise _Unloadable
        layout.reshaped += (offset + size * np.flatnonzero((rows != 3) | (cols != 1))).tolist()
        offset += n * size
        return entries["values"].copy()

    def node(depth: int) -> FileNode:
        low, high = vectors(1, 8)[0], vectors(1, 8)[0]
        points = vectors(count(), 8)
        points_rgb = vectors(count(), 4)
        this = FileNode(tuple(low.tolist()), tuple(high.tolist()), points, points_rgb, depth=depth,
                        index=len(layout.nodes))
        layout.nodes.append(this)
        children = count()
        if children and depth >= MAX_LOAD_DEPTH:
            raise _Unloadable
        for _ in range(children):  # each child takes bytes, so a huge count ends at the end of data
            this.children.append(node(depth + 1))
        return this

    try:
        node(0)
    except _Unloadable:
        return layout
    layout.end = offset
    return layout


def read_octree(path) -> list[FileNode]:
    """The nodes of a file node.save() wrote, in depth-first pre-order (index 0 is the root).

    Stricter than loading, as save()'s output must be: every vector entry is
    3 x 1 and the root's entry ends the file.
    """
    data = Path(path).read_bytes()
    layout = read_layout(data)
    assert layout.end is not None, f"{path} does not load (read {len(layout.nodes)} nodes)"
    assert not layout.reshaped, f"vector entries at {layout.reshaped[:5]} are not 3 x 1"
    assert layout.end == len(data), f"{len(data) - layout.end} bytes after the last node entry"
    return layout.nodes


# --- the ray cast the slow, obvious way -------------------------------------


def ieee_div(a, b):
    """a / b as C++ divides doubles: a zero divisor gives a signed infinity or NaN."""
    if b == 0.0:
        if a == 0.0 or a != a:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def runs_within_face(lo, hi, origin, direction):
    """A zero component with a finite origin on a finite face of that slab."""
    finite = all(math.isfinite(v) for v in (lo, hi, origin))
    return direction == 0.0 and finite and origin in (lo, hi)


def unbounded_axis(lo, hi, origin, direction):
    """A NaN side of the box (a build makes them below an infinite or NaN
    root corner) along an axis where the ray is finite."""
    return (lo != lo or hi != hi) and math.isfinite(origin) and math.isfinite(direction)


def slab(lo, hi, origin, direction, within_face_plane=True):
    entry = exit_ = 0.0
    for a in range(3):
        t_lo = ieee_div(lo[a] - origin[a], direction[a])
        t_hi = ieee_div(hi[a] - origin[a], direction[a])
        near = t_hi if t_hi < t_lo else t_lo
        far = t_hi if t_hi > t_lo else t_lo
        if within_face_plane and runs_within_face(lo[a], hi[a], origin[a], direction[a]):
            # A ray running within a face plane: this axis does not limit it.
            near, far = -math.inf, math.inf
        if unbounded_axis(lo[a], hi[a], origin[a], direction[a]):
            near, far = -math.inf, math.inf
        if a == 0:
            entry, exit_ = near, far
        else:
            if near > entry:
                entry = near
            if far < exit_:
                exit_ = far
    if exit_ < 0:
        return -1.0
    if entry > exit_:
        return -1.0
    if entry < 0 or (entry == 0 and within_face_plane):
        # Inside, or on the boundary going in (an entry of +0 or -0).
        return 0.00001
    return entry


def point_t(p, origin, d, radius, width=0.0):
    """(t, is within reach) of one point, evaluated in the same order as the C++
    code: within radius * t + width of the ray's line, and in front of the
    origin where the ray has a width."""
    v = (p[0] - origin[0], p[1] - origin[1], p[2] - origin[2])
    t = (v[0] * d[0] + v[1] * d[1]) + v[2] * d[2]
    w = (v[0] - t * d[0], v[1] - t * d[1], v[2] - t * d[2])
    dist = math.sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2])
    if width != 0.0:
        return t, t >= 0 and radius * t + width >= dist
    return t, radius * t >= dist


def ray_cast(root, origin, d, radius, box_test=slab, width=0.0):
    """Best-first by entry distance; the first node with a hit decides. Ties go
    to the lower pre-order index, which among siblings is the earlier child."""
    queue = [(0.0, root.index, root)]
    best = 1e10
    colour = (0.0, 0.0, 0.0)
    while queue:
        _, _, node = heapq.heappop(queue)
        hit = False
        for k, p in enumerate(node.points.tolist()):
            t, inside = point_t(p, origin, d, radius, width)
            if inside and t < best:
                best = t
                if k < len(node.points_rgb):
                    colour = tuple(node.points_rgb[k].tolist())
                hit = True
        if hit:
            return best, colour
        for child in node.children:
            key = box_test(child.min_vertex, child.max_vertex, origin, d)
            if key > 0:
                heapq.heappush(queue, (key, child.index, child))
    return -1.0, (0.0, 0.0, 0.0)


# --- images and camera files ----------------------------------------------------


def lit_pixels(image):
    """The (row, col) of every pixel that saw a point, in row order."""
    return [tuple(int(i) for i in p) for p in np.argwhere(image[..., 3] > 0)]


def read_png(path):
    """Decodes a non-interlaced grey or RGB PNG of 8 or 16 bits from its bytes.

    Written from the PNG format's definition, so that a writer's mistake in
    bit depth or byte order cannot be undone by the same library reading it
    back. Returns (bit depth, colour type, array of shape (H, W) or (H, W, 3)).
    """
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    position, chunks = 8, {}
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        kind = data[position + 4 : position + 8]
        body = data[position + 8 : position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length : position + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in chunk {kind!r}"
        chunks[kind] = chunks.get(kind, b"") + body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert interlace == 0 and colour in (0, 2) and depth in (8, 16)
    channels = 1 if colour == 0 else 3
    step = channels * depth // 8  # bytes per pixel, the distance the filters look back
    stride = width * step
    raw = zlib.decompress(chunks[b"IDAT"])
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1) : (y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                row[i] = (row[i] + predictor) & 0xFF
            else:
                assert kind == 0, f"unknown filter {kind}"
        rows.append(bytes(row))
        previous = row
    dtype = ">u2" if depth == 16 else "u1"  # PNG samples are big-endian
    array = np.frombuffer(b"".join(rows), dtype=dtype).reshape(height, width, channels)
    return depth, colour, (array[..., 0] if channels == 1 else array).astype(np.int64)


def write_nerf(folder, names, width=40, height=30):
    """A NeRF transforms.json in folder: one view per name, the i-th an OpenGL
    camera at (0.1 i, 0, 0) looking along -z, with a focal length of 0.75 x width."""
    frames = []
    for i, name in enumerate(names):
        pose = np.eye(4)
        pose[0, 3] = 0.1 * i
        frames.append({"file_path": name, "transform_matrix": pose.tolist()})
    focal = 0.75 * width
    data = {"fl_x": focal, "fl_y": focal, "cx": width / 2, "cy": height / 2, "w": width, "h": height, "frames": frames}
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "transforms.json"
    path.write_text(json.dumps(data))
    return path


# --- camera models ---------------------------------------------------------------

# A camera of every lens model for a LENS_WIDTH x LENS_HEIGHT image, in
# COLMAP's parameter order: distortion strong enough to matter, the fisheyes
# wide enough that the image corners lie beyond 90 degrees from the axis.
LENS_WIDTH, LENS_HEIGHT = 160, 120
LENSES = {
    "SIMPLE_PINHOLE": [130.0, 80.3, 59.6],
    "PINHOLE": [130.0, 124.0, 80.3, 59.6],
    "SIMPLE_RADIAL": [130.0, 80.3, 59.6, -0.08],
    "RADIAL": [130.0, 80.3, 59.6, -0.08, 0.01],
    "OPENCV": [130.0, 124.0, 80.3, 59.6, -0.08, 0.01, 0.001, -0.002],
    "FULL_OPENCV": [130.0, 124.0, 80.3, 59.6, -0.08, 0.01, 0.001, -0.002, 0.001, 0.02, -0.003, 0.001],
    "OPENCV_FISHEYE": [50.0, 52.0, 80.3, 59.6, 0.05, -0.01, 0.002, -0.0005],
    "SIMPLE_RADIAL_FISHEYE": [50.0, 80.3, 59.6, 0.03],
    "RADIAL_FISHEYE": [50.0, 80.3, 59.6, 0.03, -0.005],
    "THIN_PRISM_FISHEYE": [50.0, 52.0, 80.3, 59.6, 0.05, -0.01, 0.001, -0.002, 0.002, -0.0005, 0.001, -0.001],
    "FOV": [130.0, 124.0, 80.3, 59.6, 0.9],
    "RAD_TAN_THIN_PRISM_FISHEYE": [50.0, 52.0, 80.3, 59.6, 0.05, -0.01, 0.002, -0.0005, 1e-4, -1e-5,
                                   0.001, -0.002, 0.001, -0.0005, 0.0008, -0.0003],
    "SIMPLE_DIVISION": [130.0, 80.3, 59.6, -0.3],
    "DIVISION": [130.0, 124.0, 80.3, 59.6, -0.3],
    "SIMPLE_FISHEYE": [50.0, 80.3, 59.6],
    "FISHEYE": [50.0, 52.0, 80.3, 59.6],
    "EUCM": [50.0, 52.0, 80.3, 59.6, 0.6, 1.1],
    "EQUIRECTANGULAR": [160.0, 120.0],
}


def colmap_camera(model, params, width=LENS_WIDTH, height=LENS_HEIGHT):
    """pycolmap's camera of that model and parameters: the reference for ours."""
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP's camera models come with the cameras extra")
    camera = pycolmap.Camera.create_from_model_name(1, model, 1.0, width, height)
    camera.params = params
    return camera


def synthetic_scene(model):
    """A COLMAP scene of cameras of one model: points, poses, and each point's exact pixel in each image."""
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    options = pycolmap.SyntheticDatasetOptions()
    options.camera_model_id = getattr(pycolmap.CameraModelId, model)
    options.camera_params = LENSES[model]
    options.camera_width, options.camera_height = LENS_WIDTH, LENS_HEIGHT
    options.num_rigs, options.num_cameras_per_rig, options.num_frames_per_rig = 2, 1, 3
    options.num_points3D = 40
    scene = pycolmap.synthesize_dataset(options)
    colours = np.random.default_rng(11).integers(0, 256, size=(len(scene.points3D), 3), dtype=np.uint8)
    for colour, point_id in zip(colours, sorted(scene.points3D)):
        scene.points3D[point_id].color = colour
    return scene


def world2cam(image):
    pose = image.cam_from_world
    return (pose() if callable(pose) else pose).matrix()


def nerfstudio_file(scene, model, keys, shared):
    """transforms.json as ns-process-data writes it from a COLMAP model: OpenGL poses, COLMAP's params."""
    frames = []
    intrinsics = {}
    for image_id in sorted(scene.images):
        image = scene.images[image_id]
        camera = scene.cameras[image.camera_id]
        if model == "EQUIRECTANGULAR":
            # nerfstudio maps a panorama's pixels by fx = w / 2, fy = h and the image centre.
            fx, fy, cx, cy, coefficients = camera.width / 2, camera.height, camera.width / 2, camera.height / 2, []
        else:
            fx, fy, cx, cy, *coefficients = camera.params
        intrinsics = {"fl_x": fx, "fl_y": fy, "cx": cx, "cy": cy, "w": camera.width, "h": camera.height}
        intrinsics |= dict(zip(keys, coefficients)) | {"camera_model": model}
        rotation, translation = world2cam(image)[:, :3], world2cam(image)[:, 3]
        pose = np.eye(4)
        pose[:3, :3], pose[:3, 3] = rotation.T, -rotation.T @ translation
        pose[:3, 1:3] *= -1  # OpenCV axes to OpenGL's
        frames.append({"file_path": image.name, "transform_matrix": pose.tolist()} | ({} if shared else intrinsics))
    return ({"frames": frames} | intrinsics) if shared else {"frames": frames}
