"""Depth maps as 16-bit PNG and .npy, and writers that never leave a truncated file.

The PNGs are decoded by support.read_png, written from the PNG format's
definition, so bit depth and byte order are checked apart from Pillow.
"""

import os
import re
import stat

import numpy as np
import pytest

import tessark
from support import read_png
from tessark import writers

pytest.importorskip("PIL.Image", reason="the PNG writers need the viz extra")


def rendered(depth):
    """A rendered image (H, W, 4) with the given depths and some colour."""
    depth = np.asarray(depth, np.float32)
    image = np.full(depth.shape + (4,), 0.5, np.float32)
    image[..., 3] = depth
    return image


NAN = float("nan")
# case -> (depths, scale, the 16-bit values a reader must find)
DEPTH_PNGS = {
    "millimetres, with holes, NaN and a depth below half a step": (
        [[-1.0, 0.0001, 1.2346], [65.535, 0.0015, NAN]], 1000.0, [[0, 1, 1235], [65535, 2, 0]]
    ),
    "a fifth of a millimetre": ([[0.5, 13.107], [-1.0, 3.0]], 5000.0, [[2500, 65535], [0, 15000]]),
}


@pytest.mark.parametrize("form", ["rendered image", "depth map"])
@pytest.mark.parametrize("case", DEPTH_PNGS)
def test_depth_png_holds_depth_times_scale_in_16_bits(tmp_path, case, form):
    depths, scale, expected = DEPTH_PNGS[case]
    image = rendered(depths) if form == "rendered image" else np.array(depths, np.float32)
    tessark.save_depth_png(image, tmp_path / "depth.png", scale=scale)
    bits, colour_type, values = read_png(tmp_path / "depth.png")
    assert (bits, colour_type) == (16, 0)  # 16-bit grey
    np.testing.assert_array_equal(values, expected)


def test_depth_npy_holds_float_depth_with_zero_where_nothing_was_seen(tmp_path):
    depths = [[-1.0, 0.0001, 1.2346], [123456.75, NAN, 2.5]]
    tessark.save_depth_npy(rendered(depths), tmp_path / "depth.npy")
    written = np.load(tmp_path / "depth.npy")
    assert written.dtype == np.float32 and written.shape == (2, 3)
    np.testing.assert_array_equal(written, np.float32([[0.0, 0.0001, 1.2346], [123456.75, 0.0, 2.5]]))


@pytest.mark.parametrize(
    "depths, scale, largest",
    [([[1.0, 65.6]], 1000.0, "65.6"), ([[-1.0, 14.0]], 5000.0, "14"), ([[2.0, np.inf]], 1.0, "inf")],
)
def test_depth_that_does_not_fit_names_depth_and_scale_and_writes_nothing(tmp_path, depths, scale, largest):
    path = tmp_path / "depth.png"
    path.write_bytes(b"the previous file")
    reason = f"cannot write {path}: the largest depth, {largest}, times the scale {scale:g} exceeds 65535"
    with pytest.raises(ValueError, match=f"^{re.escape(reason)}"):
        tessark.save_depth_png(rendered(depths), path, scale=scale)
    assert path.read_bytes() == b"the previous file"
    assert os.listdir(tmp_path) == ["depth.png"]


@pytest.mark.parametrize("scale", [0.0, -1000.0, np.nan])
def test_depth_png_refuses_a_scale_that_is_not_positive(tmp_path, scale):
    with pytest.raises(ValueError, match="the depth scale must be a positive finite number"):
        tessark.save_depth_png(rendered([[1.0]]), tmp_path / "depth.png", scale=scale)
    assert not os.listdir(tmp_path)


WRITERS = {
    "save_png": lambda path: tessark.save_png(np.zeros((4, 5, 3), np.uint8), path),
    "save_depth_png": lambda path: tessark.save_depth_png(rendered(np.ones((4, 5))), path),
    "save_depth_npy": lambda path: tessark.save_depth_npy(rendered(np.ones((4, 5))), path),
}


class Interrupted(BaseException):
    """Stands for a signal arriving mid-write, which is no Exception."""


@pytest.mark.parametrize("writer", WRITERS)
def test_interrupted_writer_leaves_the_previous_file_and_no_temporary(tmp_path, monkeypatch, writer):
    path = tmp_path / "out.bin"
    path.write_bytes(b"the previous file")

    def interrupt(*args):
        # The complete temporary file is there; the rename never happens.
        assert len(os.listdir(tmp_path)) == 2
        raise Interrupted

    monkeypatch.setattr(writers.os, "replace", interrupt)
    with pytest.raises(Interrupted):
        WRITERS[writer](path)
    assert path.read_bytes() == b"the previous file"
    assert os.listdir(tmp_path) == ["out.bin"]


def test_a_failure_half_way_leaves_nothing_under_the_final_name(tmp_path):
    path = tmp_path / "new.png"
    with pytest.raises(OSError, match="disk full"):
        with writers.atomic_file(path) as stream:
            stream.write(b"\x89PNG half of an image")
            raise OSError("disk full")
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("writer", WRITERS)
def test_writers_keep_permissions_and_links(tmp_path, writer):
    kept = tmp_path / "kept.bin"
    kept.write_bytes(b"old")
    kept.chmod(0o640)
    WRITERS[writer](kept)
    assert stat.S_IMODE(kept.stat().st_mode) == 0o640 and kept.read_bytes() != b"old"

    umask = os.umask(0o022)
    os.umask(umask)
    fresh = tmp_path / "fresh.bin"
    WRITERS[writer](fresh)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask

    target = tmp_path / "target.bin"
    target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to(target.name)
    WRITERS[writer](link)
    assert link.is_symlink() and target.read_bytes() == fresh.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["fresh.bin", "kept.bin", "link.bin", "target.bin"]


def test_missing_folder_names_the_file_asked_for(tmp_path):
    path = tmp_path / "no" / "such" / "depth.png"
    with pytest.raises(FileNotFoundError, match=re.escape(str(path))):
        tessark.save_depth_png(rendered([[1.0]]), path)


def test_save_tree_names_the_file_beside_the_cause_and_leaves_no_temporary(tmp_path, monkeypatch):
    tree = tessark.Node(4, np.random.default_rng(7).uniform(-1, 1, (50, 3)))
    saved = tmp_path / "tree.octree"
    writers.save_tree(tree, saved)
    assert tessark.Node(str(saved)).len() == tree.len()
    with pytest.raises(FileNotFoundError, match=re.escape(str(tmp_path / "no" / "t.octree"))):
        writers.save_tree(tree, tmp_path / "no" / "t.octree")
    with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
        writers.save_tree(tree, tmp_path)
    # A save the binding refuses half way: the message keeps the binding's own beside the path.
    before = saved.read_bytes()
    failing = type("Failing", (), {"save": lambda self, path: (_ for _ in ()).throw(RuntimeError("Failed to write"))})
    with pytest.raises(RuntimeError, match=f"^cannot save the tree to {re.escape(str(saved))}: Failed to write$"):
        writers.save_tree(failing(), saved)
    assert saved.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["tree.octree"]


def test_depth_png_records_its_scale_and_read_depth_scale_reads_it(tmp_path):
    path = tmp_path / "depth.png"
    tessark.save_depth_png(rendered([[1.0, -1.0]]), path, scale=116.5)
    # The chunk as the PNG format lays out a tEXt chunk: keyword, NUL, text.
    assert b"tEXttessark:depth-scale\x00116.5" in path.read_bytes()
    assert tessark.read_depth_scale(path) == 116.5
    tessark.save_png(np.zeros((2, 2), np.uint8), tmp_path / "plain.png")
    assert tessark.read_depth_scale(tmp_path / "plain.png") is None
    (tmp_path / "junk.png").write_bytes(b"not a png")
    with pytest.raises(ValueError, match=re.escape(f"{tmp_path / 'junk.png'}: not a PNG file")):
        tessark.read_depth_scale(tmp_path / "junk.png")
