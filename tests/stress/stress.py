"""Build, render, save, load and free trees in a loop from several threads, and watch
resident memory and the images.

Run by hand, for example:

    .venv/bin/python tests/stress/stress.py                       # 5 minutes, 4 threads
    .venv/bin/python tests/stress/stress.py --seconds 30 --threads 2

Each thread repeats: build a tree from a random cloud (size, shape and node limit drawn
from the iteration's own seed), render it, save it to a scratch file, load the file,
render the loaded tree and require the two images to be equal bit for bit. Every
iteration also renders one tree shared by all threads, built at the start, and requires
the image its first render gave. Resident memory is sampled every few seconds.

Samples taken while the threads work swing with the trees they hold at that moment, so
every few seconds the threads also stop together between iterations, holding no tree,
and the allocator returns its free pages: the resident memory then is what stays in
use. Memory counts as flat when the median of the last three settled figures exceeds
the median of the first three after the warm-up by no more than the tolerance (a
median, because the allocator's arenas move by a few MB from one settle to the next). The
script exits with status 1 on any image mismatch, any error in a thread, or growth beyond
the tolerance. Resident memory is measured as the benchmarks measure it, with their
harness.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

import numpy as np

from _tessark import Node

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
from harness import release_free_heap, rss_bytes  # noqa: E402  (the benchmarks' folder is not a package)

SEED = 7
LIMITS = (8, 32, 64)
K = np.array([[200.0, 0.0, 80.0], [0.0, 200.0, 60.0], [0.0, 0.0, 1.0]])
CAM2WORLD = np.array([[1.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, -4.0], [0, 0, 0, 1]])
IMAGE_HW = (120, 160)


def release_free_memory() -> int | None:
    """RSS after glibc hands its free pages back: what is still in use, not cached."""
    return rss_bytes() if release_free_heap() else None


def cloud(seed, min_points: int, max_points: int):
    """A coloured cloud and node limit, all drawn from seed: a uniform cube, a thin
    shell or a few dense clusters, so trees of different shapes come and go."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(min_points, max_points + 1))
    shape = int(rng.integers(3))
    if shape == 0:
        points = rng.uniform(-1.0, 1.0, (n, 3))
    elif shape == 1:
        points = rng.normal(size=(n, 3))
        points /= np.linalg.norm(points, axis=1, keepdims=True)
    else:
        centres = rng.uniform(-1.0, 1.0, (8, 3))
        points = centres[rng.integers(8, size=n)] + rng.normal(scale=0.02, size=(n, 3))
    colours = rng.random((n, 3), dtype=np.float32)
    return int(LIMITS[rng.integers(len(LIMITS))]), points, colours


class Shared:
    """What the threads share: counters, the first error, and the reference tree and image."""

    def __init__(self, reference: Node, reference_image: np.ndarray):
        self.lock = threading.Lock()
        self.next_iteration = 0
        self.iterations = 0
        self.renders_compared = 0
        self.mismatches: list[str] = []
        self.errors: list[str] = []
        self.reference = reference
        self.reference_image = reference_image
        # Set by the monitor to stop every thread between iterations; the threads
        # and the monitor meet at the barrier twice: stopped, then measured.
        self.pause = threading.Event()
        self.barrier: threading.Barrier | None = None

    def settle_point(self) -> None:
        """Where a thread holds no tree: wait here while the monitor measures."""
        if self.pause.is_set() and self.barrier is not None:
            self.barrier.wait()
            self.barrier.wait()

    def take_iteration(self) -> int:
        with self.lock:
            i = self.next_iteration
            self.next_iteration += 1
            return i

    def finished(self, compared: int, mismatches: list[str]) -> None:
        with self.lock:
            self.iterations += 1
            self.renders_compared += compared
            self.mismatches.extend(mismatches)


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def work(shared: Shared, scratch: Path, deadline: float, args) -> None:
    path = scratch / f"thread-{threading.get_ident()}.octree"
    try:
        while True:
            # Before the deadline check, so that no thread leaves while the
            # monitor waits for all of them.
            shared.settle_point()
            if time.monotonic() >= deadline:
                break
            i = shared.take_iteration()
            limit, points, colours = cloud((SEED, 1, i), args.min_points, args.max_points)
            tree = Node(limit, points, colours)
            del points, colours
            first = tree.render(K, CAM2WORLD, IMAGE_HW)
            tree.save(path)
            loaded = Node(path)
            again = loaded.render(K, CAM2WORLD, IMAGE_HW)
            shared_image = shared.reference.render(K, CAM2WORLD, IMAGE_HW)
            mismatches = []
            if not same_bits(first, again):
                mismatches.append(f"iteration {i}: the loaded tree renders differently from the built one")
            if loaded.len() != tree.len():
                mismatches.append(f"iteration {i}: loaded len() {loaded.len()} != built {tree.len()}")
            if not same_bits(shared_image, shared.reference_image):
                mismatches.append(f"iteration {i}: the shared tree renders differently from its first render")
            del tree, loaded, first, again, shared_image
            path.unlink()
            shared.finished(2, mismatches)
    except threading.BrokenBarrierError:
        pass
    except BaseException:
        with shared.lock:
            shared.errors.append(traceback.format_exc())
        if shared.barrier is not None:
            shared.barrier.abort()


def median_in(samples, start: float, end: float) -> float | None:
    inside = [rss for t, rss, *_ in samples if start <= t <= end]
    return statistics.median(inside) if inside else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=300.0, help="how long the threads run")
    parser.add_argument("--threads", type=int, default=4, help="Python threads working at once")
    parser.add_argument("--sample", type=float, default=5.0, help="seconds between memory samples")
    parser.add_argument("--warmup", type=float, default=60.0,
                        help="seconds before memory must be flat (allocator arenas and thread pools fill first)")
    parser.add_argument("--window", type=float, default=60.0, help="length of the compared stretches, seconds")
    parser.add_argument("--settle", type=float, default=20.0,
                        help="seconds between settled samples, taken with every thread stopped and no tree held")
    parser.add_argument("--tolerance-mb", type=float, default=16.0,
                        help="allowed growth of the settled RSS from the start of the run after warm-up to its end")
    parser.add_argument("--min-points", type=int, default=10_000)
    parser.add_argument("--max-points", type=int, default=200_000)
    args = parser.parse_args()
    if args.seconds < args.warmup + 2 * args.window:
        print(f"note: {args.seconds:g} s is shorter than warm-up + two windows "
              f"({args.warmup + 2 * args.window:g} s); the stretches overlap or are missing")

    print(f"tessark stress: {args.threads} threads for {args.seconds:g} s, clouds of "
          f"{args.min_points}..{args.max_points} coloured points, renders {IMAGE_HW[0]} x {IMAGE_HW[1]}, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}, {os.cpu_count()} CPUs")
    start_rss = rss_bytes()
    _, points, colours = cloud((SEED, 0), 100_000, 100_000)
    reference = Node(32, points, colours)
    del points, colours
    shared = Shared(reference, reference.render(K, CAM2WORLD, IMAGE_HW))

    samples = []  # (seconds, rss bytes, iterations, renders compared)
    with tempfile.TemporaryDirectory(prefix="tessark-stress-") as scratch:
        began = time.monotonic()
        deadline = began + args.seconds
        threads = [threading.Thread(target=work, args=(shared, Path(scratch), deadline, args), daemon=True)
                   for _ in range(args.threads)]
        shared.barrier = threading.Barrier(args.threads + 1)
        settled = []  # (seconds, rss bytes) with every thread stopped between iterations
        next_settle = began + args.settle
        for thread in threads:
            thread.start()
        print(f"{'seconds':>8} {'RSS MB':>8} {'iterations':>10} {'compared':>9} {'mismatches':>10}")
        next_sample = began + args.sample
        while any(thread.is_alive() for thread in threads):
            # Far enough from the deadline that every thread is still looping.
            if time.monotonic() >= next_settle and next_settle < deadline - 30.0 and not shared.errors:
                next_settle += args.settle
                shared.pause.set()
                try:
                    shared.barrier.wait(timeout=120)
                    gc.collect()
                    rss = release_free_memory()
                    if rss is not None:
                        settled.append((time.monotonic() - began, rss))
                        print(f"{settled[-1][0]:8.1f} {rss / 2**20:8.1f}   settled: all threads stopped, "
                              f"free pages returned", flush=True)
                    shared.pause.clear()
                    shared.barrier.wait(timeout=120)
                except threading.BrokenBarrierError:
                    shared.pause.clear()
                continue
            time.sleep(min(0.2, max(0.0, next_sample - time.monotonic())))
            if time.monotonic() < next_sample and any(thread.is_alive() for thread in threads):
                continue
            next_sample += args.sample
            now = time.monotonic() - began
            with shared.lock:
                row = (now, rss_bytes(), shared.iterations, shared.renders_compared, len(shared.mismatches))
            samples.append(row[:4])
            print(f"{row[0]:8.1f} {row[1] / 2**20:8.1f} {row[2]:10d} {row[3]:9d} {row[4]:10d}", flush=True)
        elapsed = time.monotonic() - began

    end_rss = rss_bytes()
    del shared.reference
    gc.collect()
    trimmed_rss = release_free_memory()
    after_warmup = median_in(samples, args.warmup, args.warmup + args.window)
    last = median_in(samples, elapsed - args.window, elapsed)
    settled_after_warmup = [rss for t, rss in settled if t >= args.warmup]
    print()
    print(f"RSS at start (before the shared tree): {start_rss / 2**20:.1f} MB; at the end: {end_rss / 2**20:.1f} MB; "
          f"peak sample: {max(s[1] for s in samples) / 2**20:.1f} MB")
    if trimmed_rss is not None:
        print(f"RSS once the shared tree is freed and the allocator has returned its free pages: "
              f"{trimmed_rss / 2**20:.1f} MB")
    failed = False
    if after_warmup is not None and last is not None:
        first_minute = median_in(samples, 0.0, max(args.window, samples[0][0]))
        print(f"median RSS while working: first {args.window:g} s {first_minute / 2**20:.1f} MB; "
              f"{args.warmup:g}..{args.warmup + args.window:g} s {after_warmup / 2**20:.1f} MB; "
              f"last {args.window:g} s {last / 2**20:.1f} MB")
    if len(settled_after_warmup) < 4:
        print("memory: fewer than four settled samples after the warm-up; run longer")
        failed = True
    else:
        early = statistics.median(settled_after_warmup[:3])
        late = statistics.median(settled_after_warmup[-3:])
        growth = (late - early) / 2**20
        print(f"settled RSS after warm-up: median of the first three {early / 2**20:.1f} MB, "
              f"of the last three {late / 2**20:.1f} MB, "
              f"range {min(settled_after_warmup) / 2**20:.1f}..{max(settled_after_warmup) / 2**20:.1f} MB; "
              f"growth {growth:+.1f} MB (tolerance {args.tolerance_mb:g} MB)")
        if growth > args.tolerance_mb:
            print("FAIL: resident memory grows")
            failed = True
    rate = shared.iterations / elapsed if elapsed > 0 else 0.0
    print(f"iterations: {shared.iterations} in {elapsed:.1f} s ({rate:.2f}/s); renders compared: "
          f"{shared.renders_compared}; mismatches: {len(shared.mismatches)}; thread errors: {len(shared.errors)}")
    for line in shared.mismatches[:20]:
        print("MISMATCH:", line)
    for error in shared.errors:
        print("ERROR in a thread:\n" + error)
    if shared.mismatches or shared.errors:
        failed = True
    if shared.iterations == 0:
        print("FAIL: no iteration finished")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
