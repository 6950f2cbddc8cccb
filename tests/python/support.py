"""What several test files need: a subprocess runner, the real data folder, lit
pixels, and a PNG reader of our own."""

import json
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

import _tessark

DATA = Path(__file__).resolve().parents[3] / "shared" / "data"
needs_data = pytest.mark.skipif(not DATA.is_dir(), reason=f"the real scans are not at {DATA}")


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


def run_python(code: str, *args) -> object:
    """Runs code in a fresh interpreter that imports this _tessark; returns its last line as JSON."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_tessark.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True, text=True, timeout=300, env=env,
    )
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])
