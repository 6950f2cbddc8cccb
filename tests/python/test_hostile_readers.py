"""Hostile point, camera and tree files: damaged copies of real scans, of small COLMAP models and of a
small saved tree.

Every reader must end in the ValueError naming the file (the tree files'
readers in the UserError the command prints), never in a signal,
a hang, a MemoryError or a BaseException such as pyo3's PanicException: the
lie is to be found in the header, not by running out of memory on it. The
cases are written into tmp_path and read by a worker (this file run as a
script) under a 1 GiB address-space limit and a time limit. The worker
announces each case and flushes before running it, so a case that kills it
is named, with the command that reruns it:

    python tests/python/test_hostile_readers.py CASES.json --only NAME
"""

from __future__ import annotations

import argparse
import json
import math
import resource
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

from support import DATA, Entry, needs_data, run_python

ADDRESS_SPACE = 1 << 30
TIME_LIMIT = 120  # seconds for one batch of cases
SEED = 7
MUTATIONS_PER_FILE = 40


# --- damaged files, packed with struct from the real ones ----------------------------


def patched(data: bytes, at: int, layout: str, *values) -> bytes:
    out = bytearray(data)
    struct.pack_into(layout, out, at, *values)
    return bytes(out)


def las_vlrs(data: bytes):
    """(offset of the VLR's header, user id, record id, length) of each VLR."""
    (header_size,) = struct.unpack_from("<H", data, 94)
    (count,) = struct.unpack_from("<I", data, 100)
    at, found = header_size, []
    for _ in range(count):
        user, record, length = struct.unpack_from("<16sHH", data, at + 2)
        found.append((at, user.rstrip(b"\0"), record, length))
        at += 54 + length
    return found


def laz_layout(data: bytes) -> tuple[int, int]:
    """(offset of laszip's chunk size, offset of the chunk table) in a LAZ file."""
    [laszip] = [at for at, user, record, _ in las_vlrs(data) if (user, record) == (b"laszip encoded", 22204)]
    (points,) = struct.unpack_from("<I", data, 96)
    (table,) = struct.unpack_from("<q", data, points)
    return laszip + 54 + 12, table


def pcd_with(data: bytes, **entries) -> bytes:
    """A PCD file with header entries (COUNT, WIDTH ...) replaced."""
    end = data.index(b"\nDATA") + 1
    end = data.index(b"\n", end) + 1
    lines = data[:end].split(b"\n")
    for key, value in entries.items():
        lines = [f"{key} {value}".encode() if line.startswith(key.encode() + b" ") else line for line in lines]
    return b"\n".join(lines) + data[end:]


def pcd_body(data: bytes) -> int:
    return data.index(b"\n", data.index(b"\nDATA") + 1) + 1


SMALL_ASCII_PCD = (
    b"VERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 2\nHEIGHT 1\n"
    b"VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n0 0 0 4.2108e+06\n1 1 1 4.2108e+06\n"
)


def npy_bytes(shape, dtype="<f8", body=b"") -> bytes:
    header = repr({"descr": dtype, "fortran_order": False, "shape": tuple(shape)}).encode()
    header += b" " * (-(len(header) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + body


def zip_member(name: str, data: bytes, claimed_size: int | None = None) -> bytes:
    """A one-member zip archive, deflated, whose central directory may claim another size."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = deflate.compress(data) + deflate.flush()
    size = len(data) if claimed_size is None else claimed_size
    crc = zlib.crc32(data)
    raw = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(packed), size, len(raw), 0) + raw
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(packed), size,
                          len(raw), 0, 0, 0, 0, 0, 0) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(packed), 0)
    return local + packed + central + end


def zeros_npz(rows: int) -> bytes:
    """An .npz whose 'points' really holds rows x 3 zeros (a bomb, of sorts).

    After a full flush deflate starts afresh, so one compressed block of
    zeros, repeated, is a valid stream of many: the test need not compress a
    gigabyte.
    """
    header = npy_bytes((rows, 3))
    piece = bytes(1 << 24)
    assert (rows * 24) % len(piece) == 0
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    start = deflate.compress(header) + deflate.flush(zlib.Z_FULL_FLUSH)
    block = deflate.compress(piece) + deflate.flush(zlib.Z_FULL_FLUSH)
    repeats = rows * 24 // len(piece)
    packed = start + block * repeats + deflate.flush()
    crc = zlib.crc32(header)
    for _ in range(repeats):
        crc = zlib.crc32(piece, crc)
    size, raw = len(header) + rows * 24, b"points.npy"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(packed), size, len(raw), 0) + raw
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(packed), size,
                          len(raw), 0, 0, 0, 0, 0, 0) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(packed), 0)
    return local + packed + central + end


def point_cases() -> dict[str, tuple[str, bytes, str]]:
    """name -> (file name, contents, part of the reason); the probes first, then their kin."""
    las = (DATA / "simple.las").read_bytes()
    laz = (DATA / "simple.laz").read_bytes()
    las14 = (DATA / "simple1_4.las").read_bytes()
    las13 = (DATA / "vegetation_1_3.las").read_bytes()
    pcd = (DATA / "milk_color.pcd").read_bytes()
    office = (DATA / "office1.pcd").read_bytes()
    ply = (DATA / "bunny.ply").read_bytes()
    chunk_size_at, table = laz_layout(laz)
    flipped = bytearray(laz)
    for i in range(table + 8, len(laz)):
        flipped[i] ^= 0xFF
    body = pcd_body(pcd)
    vertex_line = b"element vertex 35947"
    # The ends of bunny.ply's lines: 13 of header, 35947 of vertices, then faces.
    ply_line_ends = np.flatnonzero(np.frombuffer(ply, np.uint8) == ord("\n")) + 1
    return {
        "laz-chunk-count-2^32-1": ("c.laz", patched(laz, table + 4, "<I", 2**32 - 1),
                                   "the LAZ chunk table declares 4294967295 chunks"),
        "laz-chunk-entries-flipped": ("c.laz", bytes(flipped), "LAZ chunk table"),
        "laz-chunk-size-1": ("c.laz", patched(laz, chunk_size_at, "<I", 1), "in chunks of 1 make 1065"),
        "laz-chunk-size-0": ("c.laz", patched(laz, chunk_size_at, "<I", 0), "the laszip chunk size is 0"),
        "laz-chunk-table-past-the-end": ("c.laz", patched(laz, 333, "<q", 2**40), "the LAZ chunk table is said"),
        "laz-cut-in-half": ("c.laz", laz[: len(laz) // 2], "LAZ chunk table"),
        "laz-points-2^32-1": ("c.laz", patched(laz, 107, "<I", 2**32 - 1), "chunks of 50000"),
        "las-vlr-count-2^32-1": ("v.las", patched(las, 100, "<I", 2**32 - 1), "the header declares 4294967295 VLRs"),
        "las-vlr-length-past-the-points": ("v.las", patched(las14, las_vlrs(las14)[0][0] + 20, "<H", 60000),
                                           "past the start of the points"),
        "las14-evlrs-far-past-the-end": ("e.las", patched(las14, 235, "<QI", 2**62, 1), "extended VLRs from byte"),
        "las14-evlr-count-2^32-1": ("e.las", patched(las14, 235, "<QI", len(las14) - 60, 2**32 - 1),
                                    "extended VLRs"),
        "las-point-format-99": ("f.las", patched(las, 104, "<B", 99), "point format 99 is not one of the LAS"),
        "las-point-format-11": ("f.las", patched(las, 104, "<B", 11), "point format 11 is not one of the LAS"),
        "las-record-too-short": ("f.las", patched(las, 105, "<H", 10), "needs records of at least 34 bytes"),
        "las-scale-nan": ("s.las", patched(las, 131, "<d", math.nan), "must be finite numbers"),
        "las-scale-inf": ("s.las", patched(las, 147, "<d", math.inf), "must be finite numbers"),
        "las-scale-zero": ("s.las", patched(las, 139, "<d", 0.0), "the scales not zero"),
        "las-offset-nan": ("s.las", patched(las, 155, "<d", math.nan), "must be finite numbers"),
        "las-offset-minus-inf": ("s.las", patched(las, 171, "<d", -math.inf), "must be finite numbers"),
        "las13-points-past-the-end": ("p.las", patched(las13, 107, "<I", 2**32 - 1), "the header declares 4294967295"),
        "las-point-data-past-the-end": ("p.las", patched(las, 96, "<I", 2**31), "the point data is said to start"),
        "las-header-size-65535": ("h.las", patched(las, 94, "<H", 65535), "the header size 65535"),
        "las-version-9.9": ("h.las", patched(las, 24, "<BB", 9, 9), "LAS version 9.9"),
        "las-cut-to-100-bytes": ("h.las", las[:100], "not a LAS file"),
        "pcd-ascii-count-10^7": ("a.pcd", pcd_with(SMALL_ASCII_PCD, COUNT="1 1 1 10000000"),
                                 "the header declares 2 points of 10000003 values"),
        "pcd-ascii-count-10^8": ("a.pcd", pcd_with(SMALL_ASCII_PCD, COUNT="1 1 1 100000000"),
                                 "the header declares 2 points of 100000003 values"),
        "pcd-ascii-points-10^12": ("a.pcd", pcd_with(SMALL_ASCII_PCD, WIDTH=10**12, POINTS=10**12),
                                   "the header declares 1000000000000 points"),
        "pcd-width-not-points": ("w.pcd", pcd_with(pcd, WIDTH=10**9), "WIDTH 1000000000 x HEIGHT 1 is not POINTS"),
        "pcd-height-2^40": ("w.pcd", pcd_with(office, HEIGHT=2**40, POINTS=640 * 2**40), "the uncompressed size"),
        "pcd-compressed-size-past-the-end": ("z.pcd", patched(pcd, body, "<I", 2**32 - 1), "the compressed size"),
        "pcd-uncompressed-size-2^32-1": ("z.pcd", patched(pcd, body + 4, "<I", 2**32 - 1), "the uncompressed size"),
        "pcd-compressed-size-100": ("z.pcd", patched(pcd, body, "<I", 100),
                                    "100 compressed bytes cannot hold the 219264 bytes"),
        "pcd-binary-points-10^9": ("b.pcd", pcd_with(SMALL_ASCII_PCD, DATA="binary", WIDTH=10**9, POINTS=10**9),
                                   "the header declares 1000000000 points of 16 bytes"),
        "pcd-size-3": ("s.pcd", pcd_with(SMALL_ASCII_PCD, SIZE="4 4 4 3"), "field rgb has SIZE 3"),
        "ply-vertex-count-2^40": ("v.ply", ply.replace(vertex_line, b"element vertex %d" % 2**40),
                                  "the header declares 1099511627776 vertex"),
        "ply-face-count-2^40": ("f.ply", ply.replace(b"element face 69451", b"element face %d" % 2**40),
                                "1099511627776 face"),
        "ply-binary-vertex-count-2^40": (
            "b.ply", b"ply\nformat binary_little_endian 1.0\nelement vertex 1099511627776\nproperty float x\n"
            b"property float y\nproperty float z\nend_header\n" + bytes(48), "1099511627776 vertex"),
        # A list's length is only known row by row: plyfile's read of it must fail cleanly.
        "ply-face-list-2^32-1": (
            "l.ply", b"ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
            b"property float z\nelement face 1\nproperty list uint int vertex_indices\nend_header\n"
            + struct.pack("<3fI3i", 0, 0, 0, 2**32 - 1, 0, 1, 2), "early end-of-file"),
        "ply-cut-in-half": ("c.ply", ply[: len(ply) // 2], "cannot read points"),
        # The vertices whole: only the faces' rows, which are not used, show the cut.
        "ply-cut-after-10-faces": ("c.ply", ply[: ply_line_ends[13 + 35947 + 10 - 1]],
                                   "element 'face': row 10: early end-of-file"),
        "npy-rows-10^12": ("n.npy", npy_bytes((10**12, 3), body=bytes(240)), "is declared 1000000000000x3 of float64"),
        "npy-rows-2^62": ("n.npy", npy_bytes((2**62, 3), body=bytes(240)), "is declared 4611686018427387904x3"),
        "npy-objects": ("n.npy", npy_bytes((2, 3), "|O", bytes(48)), "holds Python objects"),
        "npy-cut-in-header": ("n.npy", npy_bytes((2, 3))[:20], "cannot read points"),
        "npz-claims-2^31-bytes": ("z.npz", zip_member("points.npy", npy_bytes((4, 3), body=bytes(96)), 2**31),
                                  "member points.npy claims 2147483648 bytes"),
        "npz-header-claims-10^9-rows": ("z.npz", zip_member("points.npy", npy_bytes((10**9, 3), body=bytes(96))),
                                        "is declared 1000000000x3 of float64"),
        "npz-1-GB-of-zeros": ("z.npz", zeros_npz(21 << 21), "more than 100 times as many"),
        "npz-not-a-zip": ("z.npz", b"PK\x03\x04" + bytes(40), "not an .npz archive"),
    }


# --- cameras -------------------------------------------------------------------------


def colmap_model(folder: Path, text: bool = False) -> None:
    """A model of one PINHOLE camera (64 x 48), one image with two 2-D points, one 3-D point, written by pycolmap."""
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    model = pycolmap.Reconstruction()
    model.add_camera_with_trivial_rig(pycolmap.Camera(model="PINHOLE", width=64, height=48,
                                                      params=[50.0, 50.0, 32.0, 24.0], camera_id=1))
    image = pycolmap.Image(name="a.png", camera_id=1, image_id=1)
    image.points2D = pycolmap.Point2DList([pycolmap.Point2D(np.array([1.0, 2.0])),
                                           pycolmap.Point2D(np.array([3.0, 4.0]))])
    pose = pycolmap.Rigid3d(pycolmap.Rotation3d(np.array([0.0, 0.0, 0.0, 1.0])), np.array([0.0, 0.0, 4.0]))
    model.add_image_with_trivial_frame(image, pose)
    point = model.add_point3D(np.zeros(3), pycolmap.Track())
    model.add_observation(point, pycolmap.TrackElement(1, 0))
    folder.mkdir(parents=True)
    (model.write_text if text else model.write_binary)(str(folder))


def camera_cases(root: Path) -> dict[str, tuple[Path, str]]:
    """name -> (path to read, part of the reason): the folders and files are written under root."""
    base = root / "base"
    colmap_model(base)
    colmap_model(root / "base-text", text=True)
    files = {name: (base / name).read_bytes() for name in ("cameras.bin", "images.bin", "points3D.bin", "frames.bin")}
    # Offsets in the files pycolmap wrote: a camera record starts at 8
    # (id, model, width, height, then four float64); an image record at 8
    # (id, quaternion, translation, camera id, name, 2-D point count).
    name_end = files["images.bin"].index(b"a.png\0") + 6
    changes = {
        "colmap-cameras-cut-at-40": ("cameras.bin", files["cameras.bin"][:40],
                                     "the file ends at byte 40 inside the parameters of camera 1"),
        "colmap-cameras-cut-at-48": ("cameras.bin", files["cameras.bin"][:48],
                                     "the file ends at byte 48 inside the parameters of camera 1"),
        "colmap-cameras-cut-at-56": ("cameras.bin", files["cameras.bin"][:56],
                                     "the file ends at byte 56 inside the parameters of camera 1"),
        "colmap-cameras-count-2^62": ("cameras.bin", patched(files["cameras.bin"], 0, "<Q", 2**62),
                                      "the file declares 4611686018427387904 cameras"),
        "colmap-camera-width-4e9": ("cameras.bin", patched(files["cameras.bin"], 16, "<Q", 4 * 10**9),
                                    "camera 1 has width 4000000000, outside 1..2147483647"),
        "colmap-camera-width-minus-64": ("cameras.bin", patched(files["cameras.bin"], 16, "<q", -64),
                                         "camera 1 has width 18446744073709551552"),
        "colmap-camera-height-0": ("cameras.bin", patched(files["cameras.bin"], 24, "<Q", 0), "camera 1 has height 0"),
        "colmap-camera-model-99": ("cameras.bin", patched(files["cameras.bin"], 12, "<i", 99), "camera 1 has model id 99"),
        "colmap-images-cut-at-10": ("images.bin", files["images.bin"][:10], "the file declares 1 images"),
        "colmap-images-points2D-10^8": ("images.bin", patched(files["images.bin"], name_end, "<Q", 10**8),
                                        "image 1 ('a.png') declares 100000000 entries"),
        "colmap-image-quaternion-zero": ("images.bin", patched(files["images.bin"], 12, "<4d", 0, 0, 0, 0),
                                         "image 1 ('a.png') has the rotation quaternion [0.0, 0.0, 0.0, 0.0]"),
        "colmap-image-quaternion-nan": ("images.bin", patched(files["images.bin"], 12, "<d", math.nan),
                                        "image 1 ('a.png') has the rotation quaternion [nan"),
        "colmap-frame-quaternion-zero": ("frames.bin", patched(files["frames.bin"], 16, "<4d", 0, 0, 0, 0),
                                         "frame 1 has the rotation quaternion"),
        "colmap-points3D-count-2^62": ("points3D.bin", patched(files["points3D.bin"], 0, "<Q", 2**62),
                                       "the file declares 4611686018427387904 3-D points"),
        "colmap-track-length-2^40": ("points3D.bin", patched(files["points3D.bin"], 51, "<Q", 2**40),
                                     "the track of 3-D point 1 of 1 declares 1099511627776 entries"),
    }
    cases = {}
    for name, (file, data, reason) in changes.items():
        folder = root / name
        folder.mkdir()
        for other, contents in files.items():
            (folder / other).write_bytes(data if other == file else contents)
        (folder / "rigs.bin").write_bytes((base / "rigs.bin").read_bytes())
        cases[name] = (folder, f"{file}: {reason}")
    text = {name: (root / "base-text" / name).read_text() for name in
            ("cameras.txt", "images.txt", "points3D.txt", "frames.txt", "rigs.txt")}
    text_changes = {
        "colmap-text-quaternion-0000": ("images.txt", "1 1 0 0 0 0 0 4 1 a.png", "1 0 0 0 0 0 0 4 1 a.png",
                                        "image 1 ('a.png') has the rotation quaternion [0.0, 0.0, 0.0, 0.0]"),
        "colmap-text-quaternion-nan": ("images.txt", "1 1 0 0 0 0 0 4 1 a.png", "1 nan 0 0 0 0 0 4 1 a.png",
                                       "image 1 ('a.png') has the rotation quaternion [nan"),
        "colmap-text-width-minus-64": ("cameras.txt", "1 PINHOLE 64 48", "1 PINHOLE -64 48", "camera 1 has width -64"),
        "colmap-text-width-4e9": ("cameras.txt", "1 PINHOLE 64 48", "1 PINHOLE 4000000000 48",
                                  "camera 1 has width 4000000000"),
        "colmap-text-frame-quaternion-0000": ("frames.txt", "1 1 1 0 0 0", "1 1 0 0 0 0", "frame 1 has the rotation"),
    }
    for name, (file, old, new, reason) in text_changes.items():
        folder = root / name
        folder.mkdir()
        assert old in text[file], (file, old)
        for other, contents in text.items():
            (folder / other).write_text(contents.replace(old, new) if other == file else contents)
        cases[name] = (folder, f"{file}: {reason}")
    frame = {"file_path": "f.png", "transform_matrix": np.eye(4).tolist()}
    nerf = {
        "nerf-w-2^31": ({"w": 2**31, "h": 30}, "frame 0 (f.png) has w=2147483648"),
        "nerf-w-1e20": ({"w": 1e20, "h": 30}, "frame 0 (f.png) has w=1e+20"),
        "nerf-h-0": ({"w": 40, "h": 0}, "frame 0 (f.png) has h=0"),
        "nerf-h-minus-1": ({"w": 40, "h": -1}, "frame 0 (f.png) has h=-1"),
        "nerf-w-nan": ({"w": math.nan, "h": 30}, "frame 0 (f.png) has w=nan"),
    }
    for name, (size, reason) in nerf.items():
        path = root / f"{name}.json"
        path.write_text(json.dumps({"fl_x": 30.0, **size, "frames": [frame]}))
        cases[name] = (path, reason)
    return cases


# --- saved trees ---------------------------------------------------------------------

# A root whose one child holds two coloured points: 280 bytes.
TREE = Entry((0.0, 0.0, 0.0), (4.0, 4.0, 4.0), children=[
    Entry((0.0, 0.0, 0.0), (2.0, 2.0, 2.0), points=[(0.5, 1.0, 2.0), (1.5, 1.0, 0.5)],
          colours=[(1.0, 0.5, 0.25), (0.0, 0.5, 1.0)])])
TREE_READERS = ("load_tree", "root_box", "tree_points", "tree_has_colours", "tree_point_count")


def tree_cases() -> dict[str, tuple[bytes, tuple[str, ...], str]]:
    """name -> (file contents, the readers of tessark.tree_files that must refuse it, the cause they give)."""
    data = TREE.bytes()
    past_the_box = TREE_READERS[:1] + TREE_READERS[2:]
    return {
        "tree-empty": (b"", TREE_READERS, "the file is empty"),
        "tree-cut-in-the-root-box": (data[:40], TREE_READERS, "the file ends early, after 40 bytes (truncated?)"),
        "tree-cut-in-a-position": (data[:200], past_the_box, "the file ends early, after 200 bytes (truncated?)"),
        # Whether the points have colours is known before the cut.
        "tree-cut-in-the-last-count": (data[:-3], ("load_tree", "tree_points", "tree_point_count"),
                                       "the file ends early, after 277 bytes (truncated?)"),
        # Two points where 2^63 are declared, and the file's end.
        "tree-points-2^63": (
            Entry((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), points=[(0.5, 0.5, 0.5)] * 2, counts=(2**63, 0, 0)).bytes()[:-16],
            past_the_box, "the file ends early, after 136 bytes (truncated?)"),
        "tree-children-2^64-1": (data[:80] + struct.pack("<Q", 2**64 - 1) + data[88:],
                                 ("load_tree", "tree_points", "tree_point_count"),
                                 "the file ends early, after 280 bytes (truncated?)"),
    }


# --- the worker ----------------------------------------------------------------------


def worker_main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description="Reads each case of a JSON list, one JSON line per event.")
    parser.add_argument("cases")
    parser.add_argument("--only", help="run just this case")
    parser.add_argument("--package", help="the folder holding the tessark package to test")
    args = parser.parse_args(argv)
    if args.package:
        sys.path.insert(0, args.package)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    import tessark
    import tessark.tree_files

    for case in json.loads(Path(args.cases).read_text()):
        if args.only is not None and case["name"] != args.only:
            continue
        print(json.dumps({"case": case["name"]}), flush=True)
        record = {"case": case["name"], "outcome": "ok", "message": ""}
        try:
            if case["read"] == "points":
                tessark.read_points(case["path"])
            elif case["read"] == "cameras":
                tessark.read_cameras(case["path"])
            else:
                getattr(tessark.tree_files, case["read"])(Path(case["path"]))
        except BaseException as error:  # anything but ValueError shows up as its own type name
            record["outcome"] = type(error).__name__
            record["message"] = str(error)[:600]
        print(json.dumps(record), flush=True)


def run_cases(tmp_path: Path, cases: list[dict], timeout: float = TIME_LIMIT) -> dict[str, dict]:
    """Runs the cases in one worker; case -> its record. A worker that dies or hangs fails the test, naming the case."""
    listing = tmp_path / f"cases-{cases[0]['name']}.json"
    listing.write_text(json.dumps(cases))
    import tessark  # the worker reads with the package this process tests

    package = Path(tessark.__file__).resolve().parents[1]
    try:
        done = run_python(__file__, listing, "--package", package, timeout=timeout, check=False)
        returncode, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as hung:
        returncode = None
        stdout = hung.stdout.decode() if isinstance(hung.stdout, bytes) else hung.stdout or ""
        stderr = f"(killed after {timeout} s)"
    announced, results = [], {}
    for line in stdout.splitlines():
        event = json.loads(line)
        if "outcome" in event:
            results[event["case"]] = event
        else:
            announced.append(event["case"])
    unfinished = [case for case in announced if case not in results]
    assert returncode == 0 and not unfinished, (
        f"the worker ended with {'a hang' if returncode is None else returncode} while reading "
        f"{unfinished[:1] or '(no case)'}\n  rerun: {sys.executable} {__file__} {listing} --package {package} --only "
        f"{unfinished[0] if unfinished else ''}\n{stderr[-3000:]}"
    )
    return results


# --- the tests -----------------------------------------------------------------------


@needs_data
def test_damaged_point_files_end_in_value_error_naming_file_and_reason(tmp_path):
    table = point_cases()
    cases = []
    for name, (file_name, contents, _) in table.items():
        path = tmp_path / name / file_name
        path.parent.mkdir()
        path.write_bytes(contents)
        cases.append({"name": name, "read": "points", "path": str(path)})
    results = run_cases(tmp_path, cases)
    wrong = []
    for case in cases:
        r = results[case["name"]]
        expected = f"cannot read points from {case['path']}: "
        reason = table[case["name"]][2]
        if r["outcome"] != "ValueError" or not r["message"].startswith(expected) or reason not in r["message"]:
            wrong.append(f"{case['name']}: {r['outcome']}: {r['message']}\n  expected ValueError with {reason!r}")
    assert not wrong, "\n".join(wrong)


def test_damaged_camera_files_end_in_value_error_naming_file_and_reason(tmp_path):
    table = camera_cases(tmp_path)
    cases = [{"name": name, "read": "cameras", "path": str(path)} for name, (path, _) in table.items()]
    results = run_cases(tmp_path, cases)
    wrong = []
    for case in cases:
        r = results[case["name"]]
        reason = table[case["name"]][1]
        if (r["outcome"] != "ValueError" or not r["message"].startswith(f"cannot read cameras from {case['path']}: ")
                or reason not in r["message"]):
            wrong.append(f"{case['name']}: {r['outcome']}: {r['message']}\n  expected ValueError with {reason!r}")
    assert not wrong, "\n".join(wrong)


def test_damaged_tree_files_end_in_user_error_naming_file_and_cause(tmp_path):
    table = tree_cases()
    cases = []
    for name, (contents, readers, _) in table.items():
        path = tmp_path / name / "scan.octree"
        path.parent.mkdir()
        path.write_bytes(contents)
        cases += [{"name": f"{name} {reader}", "read": reader, "path": str(path)} for reader in TREE_READERS]
    results = run_cases(tmp_path, cases)
    wrong = []
    for case in cases:
        r = results[case["name"]]
        name, reader = case["name"].split()
        _, readers, cause = table[name]
        if reader not in readers:
            refused = r["outcome"] != "ok"
        else:
            refused = r["outcome"] != "UserError" or not r["message"].endswith(f"{case['path']}: {cause}")
        if refused:
            wrong.append(f"{case['name']}: {r['outcome']}: {r['message']}\n  expected "
                         + (f"UserError ending in {cause!r}" if reader in readers else "a result"))
    assert not wrong, "\n".join(wrong)


def test_undamaged_models_still_read(tmp_path):
    """The checks must pass what pycolmap writes, in both forms, and the real scans."""
    import tessark

    colmap_model(tmp_path / "b")
    colmap_model(tmp_path / "t", text=True)
    # Beside a binary model COLMAP never reads the text files: a stale one must not matter.
    (tmp_path / "b" / "cameras.txt").write_text("1 PINHOLE -64 48 50 50 32 24\n")
    for folder in ("b", "t"):
        [view] = tessark.read_cameras(tmp_path / folder)
        assert (view.name, view.width, view.height) == ("a.png", 64, 48)
        assert view.K[0, 2] == 32.0 and view.K[1, 2] == 24.0


def test_colmap_parameter_counts_match_pycolmap():
    pycolmap = pytest.importorskip("pycolmap", reason="COLMAP models need the cameras extra")
    from tessark.camera_files import COLMAP_MODEL_PARAMS

    for name, model in pycolmap.CameraModelId.__members__.items():
        if int(model) < 0:
            continue
        camera = pycolmap.Camera.create_from_model_id(1, model, 1.0, 10, 10)
        assert COLMAP_MODEL_PARAMS[int(model)] == len(camera.params), name
    assert len(COLMAP_MODEL_PARAMS) == max(int(m) for m in pycolmap.CameraModelId.__members__.values()) + 1


# --- random mutations of the real headers --------------------------------------------


def mutate_header(data: bytes, header_end: int, rng: np.random.Generator) -> bytes:
    """data with a few header bytes overwritten: random bytes, 0xFF runs, or a field set to an extreme."""
    out = bytearray(data)
    for _ in range(int(rng.integers(1, 4))):
        at = int(rng.integers(0, min(header_end, len(data))))
        kind = int(rng.integers(3))
        if kind == 0:
            out[at] = int(rng.integers(256))
        elif kind == 1:
            out[at : at + 4] = b"\xff" * len(out[at : at + 4])
        else:
            width = min(8, len(out) - at)
            out[at : at + width] = bytes(width)
    return bytes(out)


def mutate_pcd_header(data: bytes, rng: np.random.Generator) -> bytes:
    """data with one number of its header replaced by an extreme or a neighbour."""
    end = pcd_body(data)
    header = data[:end].split(b" ")
    numeric = [i for i, word in enumerate(header) if word.strip().lstrip(b"-").replace(b".", b"").isdigit()]
    i = numeric[int(rng.integers(len(numeric)))]
    choices = [b"0", b"-1", b"3", b"4294967295", b"18446744073709551616", b"100000000", b"1e9"]
    tail = b"\n" if header[i].endswith(b"\n") else b""
    header[i] = choices[int(rng.integers(len(choices)))] + tail
    return b" ".join(header) + data[end:]


@needs_data
def test_random_header_mutations_end_in_points_or_value_error(tmp_path):
    rng = np.random.default_rng(SEED)
    cases = []
    for name in ("simple.las", "simple.laz", "simple1_4.las", "milk_color.pcd", "office1.pcd"):
        data = (DATA / name).read_bytes()
        if name.endswith(".pcd"):
            made = [mutate_pcd_header(data, rng) for _ in range(MUTATIONS_PER_FILE)]
        else:
            (offset,) = struct.unpack_from("<I", data, 96)
            # The header, the VLRs and, for LAZ, the chunk table's offset.
            made = [mutate_header(data, offset + 8, rng) for _ in range(MUTATIONS_PER_FILE)]
            if name.endswith(".laz"):
                _, table = laz_layout(data)
                made += [data[:table] + mutate_header(data[table:], 16, rng)
                         for _ in range(MUTATIONS_PER_FILE // 2)]
        for index, contents in enumerate(made):
            path = tmp_path / f"{name}-{index}" / name
            path.parent.mkdir()
            path.write_bytes(contents)
            cases.append({"name": f"{name}-{index}", "read": "points", "path": str(path)})
    results = run_cases(tmp_path, cases)
    wrong = [f"{name}: {r['outcome']}: {r['message']}" for name, r in results.items()
             if r["outcome"] not in ("ok", "ValueError")]
    assert not wrong, "\n".join(wrong)
    assert any(r["outcome"] == "ValueError" for r in results.values())


if __name__ == "__main__":
    worker_main(sys.argv[1:])
