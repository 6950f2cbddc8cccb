"""Depth maps as 16-bit PNG and .npy, and writers that never leave a truncated file.

The PNGs are decoded by support.read_png, written from the PNG format's
definition, so bit depth and byte order are checked apart from Pillow.
"""

import os
import re
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import tessark
from support import python_json, read_png, write_nerf
from tessark import writers
from tessark.cli import main
from tessark.errors import describe_os_error
from tessark.view_files import OutputOptions, write_view_files
from tessark.views import View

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
    assert sorted(os.listdir(tmp_path)) == ["tree.octree", "tree.octree.ids"]  # the tree and its point ids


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


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_device_is_named_with_its_cause(writer):
    # Written directly, not through a temporary: the error comes from the last flush, naming no file by itself.
    with pytest.raises(OSError) as caught:
        WRITERS[writer]("/dev/full")
    assert describe_os_error(caught.value) == "/dev/full: No space left on device"


def test_a_write_cut_short_names_the_file_and_the_cause_and_leaves_nothing(tmp_path):
    # A file size limit cuts each write short, as a disk filling up does: NumPy's own writer said only
    # "... requested and ... written", Pillow's and the final flush's named no file.
    results = python_json(
        """
        import json, resource, signal, sys
        import numpy as np
        import tessark
        from tessark.errors import describe_os_error

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        image = np.random.default_rng(7).uniform(0.5, 60.0, (64, 64, 4)).astype(np.float32)
        writers = {
            "colour.png": lambda path: tessark.save_png(tessark.colour_image(image / 60), path),
            "depth.png": lambda path: tessark.save_depth_png(image, path),
            "depth.npy": lambda path: tessark.save_depth_npy(image, path),
        }
        results = {}
        for name, write in writers.items():
            try:
                write(f"{sys.argv[1]}/{name}")
                results[name] = "written"
            except OSError as error:
                results[name] = describe_os_error(error)
        print(json.dumps(results))
        """,
        tmp_path,
    )
    assert results == {name: f"{tmp_path}/{name}: File too large" for name in ("colour.png", "depth.png", "depth.npy")}
    assert os.listdir(tmp_path) == []


def dead_pid():
    """The PID of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def temporary(folder, pid, age=0.0):
    """A temporary file as a writer of process pid names it, last written age seconds ago."""
    path = folder / f".tessark-{pid}-{os.urandom(8).hex()}.tmp"
    path.write_bytes(b"half a picture")
    when = time.time() - age
    os.utime(path, (when, when))
    return path


def test_stale_temporaries_are_removed_and_writes_in_progress_kept(tmp_path):
    started = time.time()
    stale = [
        temporary(tmp_path, dead_pid()),  # its writer is gone
        temporary(tmp_path, os.getpid(), age=3600),  # alive, but not written since before the run: a reused PID
    ]
    # A live writer's file written since the run started.
    kept = [temporary(tmp_path, os.getpid(), age=-5)]
    kept.append(tmp_path / ".tessark-12-notatemporary.tmp")
    kept[-1].write_bytes(b"")
    kept.append(tmp_path / "picture.tmp")
    kept[-1].write_bytes(b"")
    (tmp_path / f".tessark-{dead_pid()}-{'0' * 16}.tmp").mkdir()  # a folder: never a writer's
    os.symlink(kept[0].name, tmp_path / f".tessark-{dead_pid()}-{'1' * 16}.tmp")  # a link: not ours to remove
    assert sorted(writers.remove_stale_temporaries(tmp_path, started)) == sorted(stale)
    assert len(os.listdir(tmp_path)) == 5 and all(path.exists() for path in kept)
    assert writers.remove_stale_temporaries(tmp_path / "missing", started) == []


def test_a_resumed_render_removes_stale_temporaries_from_its_folders(tmp_path, capsys):
    cloud = tmp_path / "cloud.npz"
    rng = np.random.default_rng(7)
    np.savez(cloud, points=rng.uniform([-1.5, -1.0, -4.0], [1.5, 1.0, -2.0], size=(500, 3)))
    cameras = write_nerf(tmp_path / "cams", ["cam0/000.jpg", "cam1/000.jpg"])
    out = tmp_path / "out"
    argv = ["render", cloud, "--cameras", cameras, "--out", out, "--keep-folders", "--depth-scale", 1000]
    assert main([str(a) for a in argv]) == 0
    # A run killed while it wrote cam1/000's depth: its picture is there, its depth only as a temporary.
    (out / "cam1" / "000.depth.png").unlink()
    stale = [temporary(out, dead_pid()), temporary(out / "cam1", dead_pid()), temporary(out / "cam0", 1, age=60)]
    assert main([str(a) for a in [*argv, "--skip-existing"]]) == 0
    assert "skipped 1 view" in capsys.readouterr().out
    assert not any(path.exists() for path in stale)
    assert sorted(os.listdir(out / "cam1")) == ["000.colour.png", "000.depth.png"]


def rendered_view(name):
    return View(name, np.array([[2.0, 0, 2], [0, 2.0, 1.5], [0, 0, 1]]), np.eye(4), 3, 4)


# case -> (links to make under the output folder: name -> target, the view's name, the link named, or None
# when the files are written inside)
LINKS = {
    "a kept folder linked out": ({"cam0": "../outside"}, "cam0/000.jpg", "cam0"),
    "a folder under a link out": ({"cam0": "../outside"}, "cam0/deep/000.jpg", "cam0"),
    "a file linked out": ({"000.colour.png": "../outside/000.png"}, "000.jpg", "000.colour.png"),
    "the depth file linked out": ({"000.depth.png": "../outside/000.depth.png"}, "000.jpg", "000.depth.png"),
    "a link to an absolute path": ({"cam0": "{outside}"}, "cam0/000.jpg", "cam0"),
    "a link that stays inside": ({"real": None, "cam0": "real"}, "cam0/000.jpg", None),
}


@pytest.mark.parametrize("case", LINKS)
def test_view_files_are_never_written_through_a_link_out_of_the_output_folder(tmp_path, case):
    links, name, refused = LINKS[case]
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    for link, target in links.items():
        if target is None:
            (out / link).mkdir()
        else:
            (out / link).symlink_to(target.format(outside=outside))
    image = np.ones((3, 4, 4), np.float32)
    if refused is None:
        files = write_view_files(rendered_view(name), image, out, OutputOptions(keep_folders=True))
        assert all(path.is_file() for path in files.paths.all())
        assert sorted(os.listdir(out / "real")) == ["000.colour.png", "000.depth.png"]
    else:
        reason = (
            f"the view {name!r} is not written: {out / refused} is a link to {links[refused].format(outside=outside)}, "
            f"which leads out of the output folder {out}"
        )
        with pytest.raises(ValueError, match=f"^{re.escape(reason)}$"):
            write_view_files(rendered_view(name), image, out, OutputOptions(keep_folders=True))
    assert os.listdir(outside) == []


def test_an_output_folder_that_is_itself_a_link_is_written(tmp_path):
    (tmp_path / "disk").mkdir()
    (tmp_path / "out").symlink_to("disk")
    write_view_files(rendered_view("cam0/000.jpg"), np.ones((3, 4, 4), np.float32), tmp_path / "out",
                     OutputOptions(keep_folders=True))
    assert sorted(os.listdir(tmp_path / "disk" / "cam0")) == ["000.colour.png", "000.depth.png"]
