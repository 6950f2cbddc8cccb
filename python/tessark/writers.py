"""Writing pictures and depth maps, each through a temporary file and a rename.

A writer never opens its target for writing: it writes a new file beside it
and renames that over the target once it is complete, so an interrupted or
failed write leaves either the previous file or none, never a truncated one.
"""

from __future__ import annotations

import errno
import io
import math
import os
import re
import secrets
import stat
import struct
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.extras import require

PathLike = str | os.PathLike[str]

# The largest value a 16-bit PNG sample holds.
DEPTH_PNG_MAX = 65535

# The PNG text chunk that records a depth PNG's scale, so that a file says
# how to read it and a resumed run can tell files of another scale.
DEPTH_SCALE_KEY = "tessark:depth-scale"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@contextmanager
def atomic_file(path: PathLike) -> Iterator[BinaryIO]:
    """Opens a new file beside ``path`` for writing; renames it to ``path`` on success.

    A symbolic link at ``path`` stays and the file it names is replaced; an
    existing file's permission bits carry over, a new file gets the usual
    ones (0666 less the umask). When the body raises (an error, or
    KeyboardInterrupt), the temporary file is removed and ``path`` is left as
    it was. Targets that are not regular files (``/dev/null``, a pipe) are
    written directly, as a rename cannot replace them.

    An OSError of the write (the body's, the final flush's or the rename's)
    is raised again naming ``path`` beside its cause, such as
    ``out/a.png: No space left on device``, never the temporary file or no
    file at all.
    """
    shown = os.fspath(path)
    target = Path(os.path.realpath(path))
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with _naming(shown), open(target, "wb") as stream:
            yield stream
        return
    fd, temporary = _create_beside(target, path)
    try:
        with _naming(shown):
            with os.fdopen(fd, "wb") as stream:
                if existing is not None:
                    os.fchmod(stream.fileno(), stat.S_IMODE(existing.st_mode))
                yield stream
            os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


@contextmanager
def atomic_path(path: PathLike) -> Iterator[Path]:
    """``atomic_file`` for writers that take a file name (GDAL): the path of a new empty file beside ``path``.

    The body writes that file by name; it is renamed to ``path`` on success
    and removed when the body raises, as ``atomic_file`` does.
    """
    target = Path(os.path.realpath(path))
    fd, temporary = _create_beside(target, path)
    os.close(fd)
    try:
        yield temporary
        with _naming(os.fspath(path)):
            os.replace(temporary, target)
    except BaseException:
        remove_quietly(temporary)
        raise


@contextmanager
def scratch_file(folder: PathLike) -> Iterator[Path]:
    """The path of a new empty file in ``folder`` for work in progress, removed at the end whatever happens.

    It is named as ``atomic_file``'s temporary files are, so that one a
    killed process left behind is removed as stale (``remove_stale_temporaries``).
    """
    fd, temporary = _create_beside(Path(folder) / "scratch", folder)
    os.close(fd)
    try:
        yield temporary
    finally:
        remove_quietly(temporary)


def remove_quietly(path: PathLike) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


@contextmanager
def _naming(shown: str) -> Iterator[None]:
    # Pillow's and the final flush's errors name no file, and a short write
    # of NumPy's has no errno: a user must learn which file, and why.
    try:
        yield
    except OSError as error:
        if error.errno is not None and error.strerror:
            raise type(error)(error.errno, error.strerror, shown) from error
        raise OSError(f"cannot write {shown}: {error or type(error).__name__}") from error


def _create_beside(target: Path, shown: PathLike) -> tuple[int, Path]:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        # A name that does not grow with the target's, so a long file name
        # still leaves room for it; O_EXCL never reuses or follows one.
        candidate = target.parent / f".tessark-{os.getpid()}-{secrets.token_hex(8)}.tmp"
        try:
            return os.open(candidate, flags, 0o666), candidate
        except FileExistsError:
            continue
        except OSError as error:
            # Name the file the caller asked for, not the temporary.
            raise type(error)(error.errno, error.strerror, os.fspath(shown)) from error
    raise FileExistsError(f"cannot create a temporary file beside {os.fspath(shown)}")


# The name _create_beside gives a temporary file: the writer's PID, then a random part.
TEMPORARY_NAME = re.compile(r"\.tessark-(\d+)-[0-9a-f]{16}\.tmp")


def remove_stale_temporaries(folder: PathLike, started: float | None = None) -> list[Path]:
    """Removes from ``folder`` the temporary files of writes that will never finish; returns them.

    A process killed mid-write (SIGKILL, a lost machine) leaves its temporary
    file behind. One is stale when the process that made it (its PID is in
    the name) is not alive on this machine, or when it was last written
    before ``started`` (a ``time.time()``, default now): a write in progress
    keeps its file fresh, and on shared storage the PID may be another
    machine's. Other files, links and folders are left alone, and so is a
    folder that cannot be listed.
    """
    cutoff = time.time() if started is None else started
    removed: list[Path] = []
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return removed
    for entry in entries:
        match = TEMPORARY_NAME.fullmatch(entry.name)
        if match is None:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
            if not stat.S_ISREG(info.st_mode):
                continue
            if _process_alive(int(match.group(1))) and info.st_mtime >= cutoff:
                continue
            os.unlink(entry.path)
        except FileNotFoundError:
            continue  # gone already: its writer finished, or another cleaner was first
        removed.append(Path(entry.path))
    return removed


def _process_alive(pid: int) -> bool:
    if pid <= 0:
        return False  # 0 and negative PIDs name process groups, never a writer
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process
    except OverflowError:
        return False
    return True


def save_tree(tree: Node, path: PathLike) -> None:
    """Saves ``tree`` (``Node.save``) to ``path`` through a temporary file beside it.

    Targets that are not regular files (``/dev/null``, a pipe) are written
    directly, as in ``atomic_file``. A missing folder, a folder as the
    target or one that cannot be written raises the OSError naming ``path``;
    a failed save raises RuntimeError naming ``path``, with the binding's
    message beside it, and leaves ``path`` as it was.
    """
    shown = os.fspath(path)
    target = Path(os.path.realpath(path))
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), shown)
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        _save(tree, target, shown)
        return
    fd, temporary = _create_beside(target, path)
    os.close(fd)
    try:
        if existing is not None:
            os.chmod(temporary, stat.S_IMODE(existing.st_mode))
        _save(tree, temporary, shown)
        os.replace(temporary, target)
        _move_ids(os.fspath(temporary), shown)
    except BaseException as error:
        for left in (os.fspath(temporary), os.fspath(temporary) + IDS_SUFFIX):
            try:
                os.unlink(left)
            except FileNotFoundError:
                pass
        if isinstance(error, OSError) and error.strerror:
            # Name the file the caller asked for, not the temporary.
            raise type(error)(error.errno, error.strerror, shown) from error
        raise


# The point ids Node.save writes beside a tree's file (see tessark.attributes).
IDS_SUFFIX = ".ids"


def _move_ids(temporary: str, path: str) -> None:
    """Puts the ids saved beside the temporary file beside ``path``, where loading looks; or removes a stale one there when the tree has none."""
    try:
        os.replace(temporary + IDS_SUFFIX, path + IDS_SUFFIX)
    except FileNotFoundError:
        try:
            os.unlink(path + IDS_SUFFIX)
        except FileNotFoundError:
            pass


def _save(tree: Node, path: Path, shown: str) -> None:
    try:
        tree.save(os.fspath(path))
    except RuntimeError as error:
        raise RuntimeError(f"cannot save the tree to {shown}: {error}") from error


def save_png(array: npt.NDArray[Any], path: PathLike) -> None:
    """Writes an 8-bit grey ``(H, W)``, RGB ``(H, W, 3)`` or RGBA ``(H, W, 4)`` array as a PNG.

    Needs Pillow (the ``viz`` extra). Raises ValueError for any other dtype
    or shape: pass a rendered image through ``colour_image`` or
    ``depth_image`` first. Writes through a temporary file (``atomic_file``).
    """
    array = np.asarray(array)
    if array.dtype != np.uint8:
        raise ValueError(f"save_png needs a uint8 array, got {array.dtype}; see colour_image and depth_image")
    if not (array.ndim == 2 or (array.ndim == 3 and array.shape[2] in (3, 4))):
        raise ValueError(f"save_png needs shape (H, W), (H, W, 3) or (H, W, 4), got {array.shape}")
    if 0 in array.shape:
        raise ValueError(f"cannot write an empty image of shape {array.shape}")
    image_module = require("PIL.Image", "save_png")
    picture = image_module.fromarray(np.ascontiguousarray(array))
    with atomic_file(path) as stream:
        picture.save(stream, format="PNG")


def _depth(image: npt.NDArray[Any], caller: str) -> npt.NDArray[np.float64]:
    """The depth of a rendered ``(H, W, 4)`` image, or an ``(H, W)`` depth map, as float64."""
    array = np.asarray(image)
    if array.ndim == 3 and array.shape[2] == 4:
        array = array[..., 3]
    elif array.ndim != 2:
        raise ValueError(f"{caller} needs a rendered image (H, W, 4) or a depth map (H, W), got {array.shape}")
    if 0 in array.shape:
        raise ValueError(f"cannot write an empty depth map of shape {array.shape}")
    if array.dtype.kind not in "iuf":
        raise ValueError(f"{caller} needs numbers, got {array.dtype}")
    return array.astype(np.float64)


def depth_png_values(image: npt.NDArray[Any], scale: float = 1000.0) -> npt.NDArray[np.uint16]:
    """The 16-bit samples ``save_depth_png`` writes: depth x ``scale``, rounded.

    Pixels that saw nothing (depth -1, or any depth not above 0) give 0. A
    seen depth that rounds to 0 gives 1 instead, so that it never reads as
    nothing seen. Raises ValueError naming the largest depth and the scale
    when a depth does not fit in 16 bits, and for a scale that is not a
    positive finite number.
    """
    if not (np.isfinite(scale) and scale > 0):
        raise ValueError(f"the depth scale must be a positive finite number, got {scale}")
    depth = _depth(image, "save_depth_png")
    seen = depth > 0
    scaled = np.rint(np.where(seen, depth, 0.0) * scale)
    if seen.any():
        largest = float(depth[seen].max())
        if not np.rint(largest * scale) <= DEPTH_PNG_MAX:
            fits = f"; a scale of at most {DEPTH_PNG_MAX / largest:.6g} would fit it" if np.isfinite(largest) else ""
            raise ValueError(
                f"the largest depth, {largest:.6g}, times the scale {scale:g} exceeds {DEPTH_PNG_MAX}, "
                f"the largest value of a 16-bit PNG{fits}"
            )
    values = scaled.astype(np.uint16)
    values[seen & (values == 0)] = 1
    return values


def save_depth_png(image: npt.NDArray[Any], path: PathLike, scale: float = 1000.0) -> None:
    """Writes depth as a 16-bit grey PNG of depth x ``scale``, rounded; 0 where nothing was seen.

    ``image`` is a rendered ``(H, W, 4)`` image or an ``(H, W)`` depth map.
    The convention of RGB-D datasets: with the default scale of 1000 a value
    is millimetres when depths are metres (some datasets use 5000). A seen
    depth that rounds to 0 is written as 1. Needs Pillow (the ``viz`` extra).

    Raises ValueError naming the file, the largest depth and the scale when a
    depth does not fit in 16 bits (up to 65.535 at scale 1000), and writes
    nothing then. Writes through a temporary file (``atomic_file``).
    """
    try:
        values = depth_png_values(image, scale)
    except ValueError as error:
        raise ValueError(f"cannot write {os.fspath(path)}: {error}") from error
    image_module = require("PIL.Image", "save_depth_png")
    png_plugin = require("PIL.PngImagePlugin", "save_depth_png")
    # Pillow's 16-bit grey mode, which its PNG writer stores as 16-bit samples.
    picture = image_module.fromarray(np.ascontiguousarray(values))
    text = png_plugin.PngInfo()
    # repr: the shortest text that reads back to the same float.
    text.add_text(DEPTH_SCALE_KEY, repr(float(scale)))
    with atomic_file(path) as stream:
        picture.save(stream, format="PNG", pnginfo=text)


def read_depth_scale(path: PathLike) -> float | None:
    """The scale ``save_depth_png`` stored in a depth PNG; None when the file holds none.

    Reads the file's ``tEXt`` chunks with the standard library alone (no
    Pillow needed): depth = value / scale. Raises ValueError naming the file
    when it is not a PNG or its stored scale is not a positive number, and
    the OSError of ``open`` when it cannot be read.
    """
    name = os.fspath(path)
    with open(name, "rb") as stream:
        if stream.read(8) != PNG_SIGNATURE:
            raise ValueError(f"{name}: not a PNG file")
        while True:
            head = stream.read(8)
            if len(head) < 8:
                return None
            length, kind = struct.unpack(">I4s", head)
            if kind == b"IEND":
                return None
            if kind != b"tEXt":
                stream.seek(length + 4, os.SEEK_CUR)  # the body and its CRC
                continue
            body = stream.read(length)
            stream.seek(4, os.SEEK_CUR)
            keyword, _, value = body.partition(b"\0")
            if keyword.decode("latin-1") != DEPTH_SCALE_KEY:
                continue
            try:
                scale = float(value.decode("latin-1"))
            except ValueError:
                scale = math.nan
            if not (math.isfinite(scale) and scale > 0):
                raise ValueError(f"{name}: the depth scale it records, {value!r}, is not a positive number")
            return scale


def save_depth_npy(image: npt.NDArray[Any], path: PathLike) -> None:
    """Writes depth as an ``(H, W)`` float32 ``.npy`` file, 0 where nothing was seen.

    ``image`` is a rendered ``(H, W, 4)`` image or an ``(H, W)`` depth map;
    the depth is written as rendered, without rounding, and pixels that saw
    nothing (depth not above 0) become 0 as in ``save_depth_png``. Needs only
    NumPy. Writes through a temporary file (``atomic_file``).
    """
    depth = _depth(image, "save_depth_npy")
    out = np.where(depth > 0, depth, 0.0).astype(np.float32)
    # Through memory: NumPy writes a real file with C's fwrite, whose short
    # write ("... requested and ... written") loses the system's reason.
    data = io.BytesIO()
    np.save(data, out, allow_pickle=False)
    with atomic_file(path) as stream:
        stream.write(data.getbuffer())
