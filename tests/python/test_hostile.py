"""Hostile input from Python: corrupted octree files, degenerate clouds, broken cameras.

None of it may kill the interpreter: every call ends in a result or in one of
RuntimeError, ValueError, MemoryError. A signal cannot be caught in the process
it kills, so each group of cases runs in a worker subprocess (this file run as
a script) that announces a case, flushes, runs it and prints its outcome. When
the worker dies, the last case announced is the one that killed it, and the
failure names it with the arguments that rebuild it:

    python tests/python/test_hostile.py files --only files-0123

Cases are fixed: a table for builds and renders, mutations drawn from one seed
per case for files. The workers run under an address-space limit, so a request
for far more memory than the machine has fails as an allocation in the worker
instead of exhausting the machine.
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from support import MAX_LOAD_DEPTH, read_layout, read_octree, run_python

CLEAN = {"ok", "RuntimeError", "ValueError", "MemoryError"}
SEED = 7
MUTATIONS_PER_KIND = 80
ADDRESS_SPACE = 4 << 30  # bytes; the largest legitimate case (two million rows) needs well under 1 GiB

# A camera that sees the unit cube around the origin from z = -4.
K_GOOD = [[40.0, 0.0, 16.0], [0.0, 40.0, 12.0], [0.0, 0.0, 1.0]]
HW_GOOD = (24, 32)


def pose(**entries):
    """cam2world at z = -4 looking along +z, with entries like r0c3=nan changed."""
    m = np.eye(4)
    m[2, 3] = -4.0
    for key, value in entries.items():
        m[int(key[1]), int(key[3])] = value
    return m.tolist()


def with_k(**entries):
    m = np.array(K_GOOD)
    for key, value in entries.items():
        m[int(key[1]), int(key[3])] = value
    return m.tolist()


# --- cases ---------------------------------------------------------------------------


def base_trees(Node):
    """Small trees saved by the code under test: the material files are mutated from."""
    rng = np.random.default_rng(SEED)
    points = rng.uniform(-1.0, 1.0, (40, 3))
    colours = rng.random((40, 3), dtype=np.float32)
    # Each point halves the distance to the last: one deep chain of single children.
    chain = np.array([[2.0**-k, 2.0**-k, 2.0**-k] for k in range(30)])
    odd = np.array([[0.5, -0.0, 0.25], [np.nan, 1.0, 2.0], [np.inf, 0.0, -1.0]])
    odd_rgb = np.array([[np.nan, 1.0, 0.0], [np.inf, -0.0, 0.5], [1.0, 1.0, 1.0]], dtype=np.float32)
    return {
        "plain": Node(4, points),
        "coloured": Node(4, points, colours),
        "chain": Node(1, chain, rng.random((30, 3), dtype=np.float32)),
        "odd-leaf": Node(8, odd, odd_rgb),
        "empty": Node(1, np.empty((0, 3))),
    }


HUGE_COUNTS = [2**64 - 1, 2**63, 2**62 + 1, 2**40, 2**32 + 1, 2**32, 2**31, 2**31 - 1]
HOSTILE_SHAPES = [(1, 3), (-1, -3), (-3, -1), (3, 0), (0, 0), (6, 1), (1, 1), (2**31 - 1, 2**31 - 1),
                  (-(2**31), -1), (-(2**31), -(2**31))]
HOSTILE_F64 = [math.nan, math.inf, -math.inf, 1.7976931348623157e308, 5e-324, -0.0]


def mutate(kind: str, index: int, files: dict[str, bytes]) -> tuple[bytes, dict]:
    """One mutated file and how it was made, drawn from its own seed."""
    rng = np.random.default_rng([SEED, index])
    names = sorted(files)
    base = names[int(rng.integers(len(names)))]
    data = bytearray(files[base])
    layout = read_layout(files[base])
    about = {"kind": kind, "base": base, "seed": [SEED, index]}
    if kind == "bitflip":
        bits = sorted(int(b) for b in rng.integers(0, len(data) * 8, int(rng.integers(1, 9))))
        for b in bits:
            data[b // 8] ^= 1 << (b % 8)
        about["bits"] = bits
    elif kind == "truncate":
        cut = int(rng.integers(0, len(data)))
        del data[cut:]
        about["cut"] = cut
    elif kind == "splice":
        donor_name = names[int(rng.integers(len(names)))]
        donor = files[donor_name]
        start = int(rng.integers(len(donor)))
        piece = donor[start : start + int(rng.integers(1, 97))]
        at = int(rng.integers(len(data) + 1))
        replaced = int(rng.integers(0, 65))
        data[at : at + replaced] = piece
        about.update(donor=donor_name, start=start, length=len(piece), at=at, replaced=replaced)
    elif kind == "repeat":
        start = int(rng.integers(len(data)))
        piece = bytes(data[start : start + int(rng.integers(1, 97))])
        times = int(rng.integers(1, 50))
        data[start:start] = piece * times
        about.update(start=start, length=len(piece), times=times)
    elif kind == "count":
        at = layout.counts[int(rng.integers(len(layout.counts)))]
        (old,) = struct.unpack_from("<Q", data, at)
        choices = HUGE_COUNTS + [old + 1, old + 8, old * 2**20 + 1]
        value = choices[int(rng.integers(len(choices)))] % 2**64
        struct.pack_into("<Q", data, at, value)
        about.update(at=at, old=old, value=value)
    elif kind == "shape":
        at, _ = layout.vectors[int(rng.integers(len(layout.vectors)))]
        rows, cols = HOSTILE_SHAPES[int(rng.integers(len(HOSTILE_SHAPES)))]
        struct.pack_into("<ii", data, at, rows, cols)
        about.update(at=at, rows=rows, cols=cols)
    elif kind == "value":
        at, scalar = layout.vectors[int(rng.integers(len(layout.vectors)))]
        at += 8 + scalar * int(rng.integers(3))
        value = HOSTILE_F64[int(rng.integers(len(HOSTILE_F64)))]
        with np.errstate(over="ignore"):
            data[at : at + scalar] = np.array(value, dtype="<f8" if scalar == 8 else "<f4").tobytes()
        about.update(at=at, value=repr(value))
    else:
        raise ValueError(kind)
    return bytes(data), about


def fixed_files(files: dict[str, bytes]) -> dict[str, bytes]:
    """Hand-made corruptions a random draw would rarely reach."""
    leaf = files["odd-leaf"]
    layout = read_layout(leaf)
    # Chains of single children with NaN boxes: one as deep as a file may nest,
    # ending in a leaf, and one a level deeper whose last node claims 2^64 - 1
    # children and holds one.
    nan_box = b"".join(struct.pack("<ii3d", 3, 1, math.nan, math.nan, math.nan) for _ in range(2))
    link = nan_box + struct.pack("<QQQ", 0, 0, 1)
    deepest = link * MAX_LOAD_DEPTH + leaf
    too_deep = link * MAX_LOAD_DEPTH + nan_box + struct.pack("<QQQ", 0, 0, 2**64 - 1) + leaf
    return {
        "no-bytes": b"",
        "one-byte": b"\x03",
        "zeros": bytes(88),
        "ones": b"\xff" * 88,
        "two-files": files["coloured"] + files["plain"],
        "deepest-nan-boxes": deepest,
        "too-deep-nan-boxes": too_deep,
        "leaf-without-colours-count": leaf[: layout.counts[1]],
    }


@dataclass(frozen=True)
class Build:
    name: str
    make: str  # expression in rng, np, and N (rows) giving (limit, points[, colours])
    hw: tuple = (6, 8)


def grid(scale):
    return f"(1, np.array([[i, j, k] for i in range(-2, 3) for j in range(-2, 3) for k in range(-2, 3)]) * {scale})"


BUILDS = [
    Build("nan-first-row", "(4, np.vstack([[np.nan] * 3, rng.uniform(-1, 1, (200, 3))]))"),
    Build("nan-scattered", "(4, np.where(rng.random((200, 3)) < 0.1, np.nan, rng.uniform(-1, 1, (200, 3))))"),
    Build("nan-everywhere", "(4, np.full((50, 3), np.nan))"),
    Build("inf-scattered", "(4, np.where(rng.random((200, 3)) < 0.1, np.inf, rng.uniform(-1, 1, (200, 3))))"),
    Build("inf-both-signs", "(1, np.array([[np.inf, 0, 0], [-np.inf, 0, 0], [1, 2, 3], [2, 3, 4], [0, 0, 0]]))"),
    Build("inf-everywhere", "(4, np.full((50, 3), -np.inf))"),
    Build("nan-and-inf-spatial-order",  # enough rows for the build's spatial-order path
          "(16, np.where(rng.random((30000, 3)) < 0.2, rng.choice([np.nan, np.inf, -np.inf], (30000, 3)),"
          " rng.uniform(-1, 1, (30000, 3))))"),
    Build("1e308-positive", "(1, rng.uniform(0, 1, (200, 3)) * 1e308)"),
    Build("above-half-max-double", "(1, np.array([[0.0] * 3, [1e308] * 3, [0.9e308] * 3]))"),
    Build("1e308-both-signs", "(1, rng.uniform(-1, 1, (200, 3)) * 1e308)"),
    Build("max-double-both-signs", "(1, np.array([[1.0] * 3, [-1.0] * 3, [0.0] * 3]) * np.finfo(float).max)"),
    Build("max-double-one-axis", "(4, np.vstack([[[np.finfo(float).max, 0, 0], [-np.finfo(float).max, 0, 0]],"
          " rng.uniform(-1, 1, (100, 3))]))"),
    Build("1e-308", "(1, rng.uniform(-1, 1, (200, 3)) * 1e-308)"),
    Build("subnormal-grid", grid("5e-324")),
    Build("subnormal-and-normal", "(1, np.vstack([rng.uniform(-1, 1, (100, 3)) * 1e-320, [[1, 1, 1]]]))"),
    Build("duplicates-2e6", "(64, np.tile([[0.25, 0.5, -0.75]], (2_000_000, 1)))", hw=(1, 2)),
    Build("duplicates-2e6-one-ulp-apart",
          "(64, np.vstack([np.tile([[0.25, 0.5, -0.75]], (2_000_000, 1)), [[0.25, 0.5, np.nextafter(-0.75, 0)]]]),"
          " np.ones((2_000_001, 3), np.float32))", hw=(1, 2)),
    Build("limit-0", "(0, np.vstack([rng.uniform(-1, 1, (500, 3))] * 2))"),
    Build("limit-0-coloured-one-point", "(0, np.zeros((1, 3)), np.ones((1, 3), np.float32))"),
    Build("limit-2^32-1", "(4294967295, rng.uniform(-1, 1, (500, 3)))"),
    Build("colours-nan-inf", "(2, rng.uniform(-1, 1, (60, 3)),"
          " rng.choice(np.array([np.nan, np.inf, -np.inf, 1e38], np.float32), (60, 3)))"),
    Build("colours-one-short", "(4, rng.uniform(-1, 1, (10, 3)), np.ones((9, 3), np.float32))"),
    Build("colours-one-over", "(4, rng.uniform(-1, 1, (10, 3)), np.ones((11, 3), np.float32))"),
    Build("colours-without-points", "(0, np.empty((0, 3)), np.ones((3, 3), np.float32))"),
    Build("no-points-limit-0", "(0, np.empty((0, 3)))"),
]


@dataclass(frozen=True)
class Render:
    name: str
    K: list
    cam2world: list
    hw: tuple
    expect: frozenset
    dilation: int = 4
    blind: bool = False  # a camera with NaN in it must see nothing


OK = frozenset({"ok"})
NAN = math.nan
INF = math.inf
RENDERS = [
    Render("sane", K_GOOD, pose(), HW_GOOD, OK),
    Render("K-zero", [[0.0] * 3] * 3, pose(), HW_GOOD, OK, blind=True),
    Render("K-rank-1", [[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0, 2.0, 3.0]], pose(), HW_GOOD, OK),
    Render("K-nan-focal", with_k(r0c0=NAN), pose(), HW_GOOD, OK, blind=True),
    Render("K-nan-everywhere", [[NAN] * 3] * 3, pose(), HW_GOOD, OK, blind=True),
    Render("K-inf-centre", with_k(r1c2=INF), pose(), HW_GOOD, OK),
    Render("K-tiny-focal", with_k(r0c0=5e-324, r1c1=5e-324), pose(), HW_GOOD, OK),
    Render("K-huge-focal", with_k(r0c0=1e308, r1c1=1e308), pose(), HW_GOOD, OK),
    Render("pose-nan-centre", K_GOOD, pose(r0c3=NAN), HW_GOOD, OK, blind=True),
    Render("pose-nan-rotation", K_GOOD, pose(r1c2=NAN), HW_GOOD, OK, blind=True),
    Render("pose-all-nan", K_GOOD, [[NAN] * 4] * 4, HW_GOOD, OK, blind=True),
    Render("pose-inf-centre", K_GOOD, pose(r2c3=-INF), HW_GOOD, OK),
    Render("pose-inf-rotation", K_GOOD, pose(r0c0=INF), HW_GOOD, OK),
    Render("pose-zero-rotation", K_GOOD, pose(r0c0=0.0, r1c1=0.0, r2c2=0.0), HW_GOOD, OK),
    Render("pose-1e308-centre", K_GOOD, pose(r2c3=-1e308), HW_GOOD, OK),
    Render("size-0x0", K_GOOD, pose(), (0, 0), OK),
    Render("size-0xW", K_GOOD, pose(), (0, 32), OK),
    Render("size-Hx0", K_GOOD, pose(), (24, 0), OK),
    Render("size-0x(2^31-1)", K_GOOD, pose(), (0, 2**31 - 1), OK),
    Render("size-1x10^6", K_GOOD, pose(), (1, 10**6), OK),
    Render("size-10^6x1", K_GOOD, pose(), (10**6, 1), OK),
    Render("size-65536x65536", K_GOOD, pose(), (65536, 65536), frozenset({"MemoryError"})),
    Render("size-46341x46341", K_GOOD, pose(), (46341, 46341), frozenset({"MemoryError"})),
    # More elements than a std::vector may hold: the standard library reports
    # that as length_error, which the binding turns into ValueError.
    Render("size-(2^31-1)^2", K_GOOD, pose(), (2**31 - 1, 2**31 - 1), frozenset({"MemoryError", "ValueError"})),
    Render("size-negative-height", K_GOOD, pose(), (-1, 32), frozenset({"ValueError"})),
    Render("size-negative-width", K_GOOD, pose(), (24, -1), frozenset({"ValueError"})),
    Render("size-both-most-negative", K_GOOD, pose(), (-(2**31), -(2**31)), frozenset({"ValueError"})),
    Render("dilation-0", K_GOOD, pose(), HW_GOOD, OK, dilation=0),
    Render("dilation-2^32-1", K_GOOD, pose(), HW_GOOD, OK, dilation=2**32 - 1),
]


# --- the worker ---------------------------------------------------------------------


def image_facts(image, hw) -> dict:
    """What every image must satisfy, whatever the camera: no NaN depth and black
    wherever nothing is seen (colours themselves may be NaN if stored so)."""
    depth = image[..., 3]
    missed = depth == -1
    return {
        "shape": list(image.shape),
        "expected_shape": [hw[0], hw[1], 4],
        "dtype": str(image.dtype),
        "nan_depths": int(np.isnan(depth).sum()),
        "coloured_misses": int((image[..., :3][missed] != 0).any(axis=-1).sum()),
        "negative_depths": int(((depth < 0) & ~missed).sum()),
        "seen": int((~missed).sum()),
    }


class Worker:
    def __init__(self, only: str | None):
        from _tessark import Node  # imported here so pytest collection stays free of the worker's needs

        self.Node = Node
        self.only = only
        self.tmp = Path(tempfile.mkdtemp(prefix="tessark-hostile-"))
        self.K = np.array(K_GOOD)
        self.pose = np.array(pose())

    def case(self, name: str, about: dict, run) -> None:
        if self.only is not None and name != self.only:
            return
        print(json.dumps({"case": name, "about": about}), flush=True)
        record = {"case": name, "outcome": "ok", "stage": None, "message": "", "facts": {}}
        try:
            run(record)
        except Exception as error:  # anything but a clean error shows up as its own type name
            record["outcome"] = type(error).__name__
            record["message"] = str(error)[:300]
        print(json.dumps(record), flush=True)

    def stage(self, record: dict, name: str) -> None:
        record["stage"] = name

    def files(self) -> None:
        paths = {}
        for name, node in base_trees(self.Node).items():
            paths[name] = self.tmp / f"{name}.octree"
            node.save(str(paths[name]))
        files = {name: path.read_bytes() for name, path in paths.items()}
        kinds = ["bitflip", "truncate", "splice", "repeat", "count", "shape", "value"]
        made = []
        for k, kind in enumerate(kinds):
            for i in range(MUTATIONS_PER_KIND):
                index = k * MUTATIONS_PER_KIND + i
                data, about = mutate(kind, index, files)
                made.append((f"files-{index:04d}", data, about))
        for name, data in fixed_files(files).items():
            made.append((f"files-{name}", data, {"kind": "fixed", "name": name}))
        for name, data, about in made:
            self.case(name, about, functools.partial(self.load_one, data))

    def load_one(self, data: bytes, record: dict) -> None:
        path = self.tmp / "mutated.octree"
        path.write_bytes(data)
        expected = read_layout(data).normalised()
        record["facts"]["loadable"] = expected is not None
        self.stage(record, "load")
        node = self.Node(str(path))
        self.stage(record, "len")
        record["facts"]["len"] = list(node.len())
        self.stage(record, "render")
        record["facts"].update(image_facts(node.render(self.K, self.pose, HW_GOOD), HW_GOOD))
        self.stage(record, "save")
        node.save(str(self.tmp / "again.octree"))
        record["facts"]["saved_as_read"] = (self.tmp / "again.octree").read_bytes() == expected
        # test() may well reject a corrupted tree; only its way of failing matters here.
        self.stage(record, "test")
        node.test()

    def builds(self) -> None:
        for number, build in enumerate(BUILDS):
            self.case(build.name, {"make": build.make, "seed": [SEED, number]},
                      functools.partial(self.build_one, build, number))

    def build_one(self, build: Build, number: int, record: dict) -> None:
        rng = np.random.default_rng([SEED, number])
        args = eval(build.make, {"np": np, "rng": rng})  # the table holds expressions so a report can print them
        rows = len(args[1])
        self.stage(record, "build")
        node = self.Node(*args)
        self.stage(record, "len")
        record["facts"]["len"] = list(node.len())
        record["facts"]["rows"] = rows
        self.stage(record, "render")
        record["facts"].update(image_facts(node.render(self.K, self.pose, build.hw), build.hw))
        self.stage(record, "save")
        node.save(str(self.tmp / "built.octree"))
        saved = (self.tmp / "built.octree").read_bytes()
        record["facts"]["finite_input"] = bool(np.isfinite(args[1]).all())
        record["facts"]["finite_boxes"] = all(math.isfinite(v) for node in read_octree(self.tmp / "built.octree")
                                              for v in node.min_vertex + node.max_vertex)
        self.stage(record, "load")
        again = self.Node(str(self.tmp / "built.octree"))
        again.save(str(self.tmp / "again.octree"))
        record["facts"]["reloads_identically"] = (self.tmp / "again.octree").read_bytes() == saved
        del again, saved, args
        self.stage(record, "test")
        node.test()

    def renders(self) -> None:
        rng = np.random.default_rng(SEED)
        node = self.Node(8, rng.uniform(-1, 1, (2000, 3)), rng.random((2000, 3), dtype=np.float32))
        for case in RENDERS:
            about = {"K": repr(case.K), "cam2world": repr(case.cam2world), "hw": case.hw, "dilation": case.dilation}
            self.case(case.name, about, functools.partial(self.render_one, node, case))

    def render_one(self, node, case: Render, record: dict) -> None:
        self.stage(record, "render")
        image = node.render(np.array(case.K), np.array(case.cam2world), case.hw, case.dilation)
        record["facts"].update(image_facts(image, case.hw))


def worker_main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description="Runs one group of hostile cases, one JSON line per event.")
    parser.add_argument("group", choices=["files", "builds", "renders"])
    parser.add_argument("--only", help="run just this case")
    args = parser.parse_args(argv)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    worker = Worker(args.only)
    try:
        getattr(worker, args.group)()
    finally:
        shutil.rmtree(worker.tmp, ignore_errors=True)


# --- the tests ----------------------------------------------------------------------


@dataclass
class Run:
    group: str
    returncode: int | None  # None when the worker was killed for hanging
    stderr: str
    about: dict  # case -> how it was made
    results: dict  # case -> its outcome record

    def died_in(self) -> str | None:
        unfinished = [case for case in self.about if case not in self.results]
        return unfinished[0] if unfinished else None

    def describe(self, case: str) -> str:
        return (f"{case} {json.dumps(self.about.get(case))}\n  rerun: {sys.executable} {__file__} "
                f"{self.group} --only {case}")


@functools.cache
def run_group(group: str) -> Run:
    try:
        done = run_python(__file__, group, timeout=300, check=False)
        returncode, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as hung:  # a case that never returns is named like one that crashes
        text = [o.decode() if isinstance(o, bytes) else (o or "") for o in (hung.stdout, hung.stderr)]
        returncode, stdout, stderr = None, text[0], text[1] + "\n(killed after 300 s)"
    run = Run(group, returncode, stderr, {}, {})
    for line in stdout.splitlines():
        try:
            event = json.loads(line)
        except json.JSONDecodeError:  # a line cut short by the worker's death
            continue
        if "about" in event:
            run.about[event["case"]] = event["about"]
        else:
            run.results[event["case"]] = event
    return run


@pytest.mark.parametrize("group", ["files", "builds", "renders"])
def test_every_case_ends_in_a_result_or_a_clean_error(group):
    run = run_group(group)
    assert run.about, f"the {group} worker ran no case:\n{run.stderr}"
    culprit = run.died_in()
    assert culprit is None and run.returncode == 0, (
        f"the {group} worker ended with return code {run.returncode} "
        f"({'hung' if run.returncode is None else 'signal ' + str(-run.returncode) if run.returncode < 0 else 'exit'})"
        f" while running\n"
        f"  {run.describe(culprit) if culprit else '(no case: between cases)'}\nstderr:\n{run.stderr[-3000:]}"
    )
    unclean = [f"{run.describe(case)}\n  -> {r['outcome']} in {r['stage']}: {r['message']}"
               for case, r in run.results.items() if r["outcome"] not in CLEAN]
    assert not unclean, "\n".join(unclean)


def test_a_file_loads_exactly_when_it_is_well_formed_and_keeps_what_it_holds():
    """Loading agrees with a plain reading of the format, and saving a loaded
    tree writes back what was read: nothing is lost or invented on the way."""
    run = run_group("files")
    wrong = []
    for case, r in run.results.items():
        facts = r["facts"]
        loaded = r["stage"] != "load" or r["outcome"] == "ok"
        if loaded != facts["loadable"]:
            wrong.append(f"{run.describe(case)}\n  -> loaded: {loaded}, well formed: {facts['loadable']}"
                         f" ({r['outcome']}: {r['message']})")
        elif loaded and r["outcome"] != "ok" and r["stage"] != "test":
            wrong.append(f"{run.describe(case)}\n  -> a loaded tree failed in {r['stage']}: "
                         f"{r['outcome']}: {r['message']}")
        elif loaded and not facts["saved_as_read"]:
            wrong.append(f"{run.describe(case)}\n  -> saving the loaded tree changed its bytes")
    assert not wrong, "\n".join(wrong)
    kinds = {run.about[case]["kind"] for case, r in run.results.items() if r["outcome"] == "ok"}
    assert {"bitflip", "value", "repeat"} <= kinds, "the mutations never produced a loadable file"


def images_of(run: Run):
    for case, r in run.results.items():
        if "shape" in r["facts"]:
            yield case, r["facts"]


@pytest.mark.parametrize("group", ["files", "builds", "renders"])
def test_every_image_has_its_size_no_nan_depth_and_black_misses(group):
    run = run_group(group)
    wrong = [f"{run.describe(case)}\n  -> {facts}" for case, facts in images_of(run)
             if facts["shape"] != facts["expected_shape"] or facts["dtype"] != "float32"
             or facts["nan_depths"] or facts["coloured_misses"]]
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("build", BUILDS, ids=[b.name for b in BUILDS])
def test_a_build_that_succeeds_keeps_every_point_and_passes_its_own_check(build):
    """A build may refuse its input, but a tree it returns holds every row, saves
    and loads back unchanged, passes test() and, from finite points, has finite
    boxes (a NaN box hides its points from every ray).

    The cases whose box reaches past half the largest double (1e308-positive,
    above-half-max-double, max-double-both-signs, 1e308-both-signs,
    max-double-one-axis) guard the split's arithmetic: computed as (max + min) / 2
    or (max - min) / 2, the centre or half extent overflows to infinity, and the
    octant boxes become infinite or NaN, or leave points outside."""
    run = run_group("builds")
    r = run.results.get(build.name)
    assert r is not None, f"not run: {run.describe(build.name)}\n{run.stderr[-2000:]}"
    if r["stage"] == "build":
        assert r["outcome"] == "ValueError", run.describe(build.name)
        return
    facts = r["facts"]
    assert facts["len"][2] == facts["rows"], run.describe(build.name)
    assert facts["reloads_identically"], run.describe(build.name)
    if facts["rows"] == 0:
        # An empty root has neither points nor children, which test() reports.
        assert (r["outcome"], r["stage"]) == ("RuntimeError", "test"), run.describe(build.name)
    else:
        assert r["outcome"] == "ok", f"{run.describe(build.name)}\n  -> {r['outcome']} in {r['stage']}: {r['message']}"
        # A camera facing a finite cloud looks at no point behind it.
        assert facts["negative_depths"] == 0, run.describe(build.name)
        if facts["finite_input"]:
            assert facts["finite_boxes"], f"{run.describe(build.name)}\n  -> a box of the tree is not finite"


def test_mismatched_colours_are_refused_before_anything_is_built():
    run = run_group("builds")
    for name in ("colours-one-short", "colours-one-over", "colours-without-points"):
        r = run.results[name]
        assert (r["outcome"], r["stage"]) == ("ValueError", "build"), run.describe(name)
        assert r["message"] == "Expected points_rgb to be empty or match points size"


@pytest.mark.parametrize("case", RENDERS, ids=[c.name for c in RENDERS])
def test_hostile_camera_or_size(case):
    run = run_group("renders")
    r = run.results.get(case.name)
    assert r is not None, f"not run: {run.describe(case.name)}\n{run.stderr[-2000:]}"
    assert r["outcome"] in case.expect, f"{run.describe(case.name)}\n  -> {r['outcome']}: {r['message']}"
    if case.blind:
        assert r["facts"]["seen"] == 0, run.describe(case.name)
    if case.name == "sane":
        assert r["facts"]["seen"] > 0, "the reference camera must see the cloud, or the blind cases prove nothing"


if __name__ == "__main__":
    worker_main(sys.argv[1:])
