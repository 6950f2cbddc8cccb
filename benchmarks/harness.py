"""What every benchmark script runs on: timing, memory probes, the command line, and
workers in fresh interpreters with the tables they fill.

Every measured case runs in a fresh interpreter (``run_worker``) so that memory freed by
one case, and allocator state left behind, cannot flatter or penalise the next one. The
clouds the cases measure come from ``clouds``.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent

# ---------------------------------------------------------------------------------------
# Timing and memory
# ---------------------------------------------------------------------------------------


def time_runs(fn, repeats: int, setup=None, budget: float | None = None, first: float | None = None) -> list[float]:
    """Wall-clock seconds of up to `repeats` calls of fn(); setup() runs untimed before each.

    `first` is a time already measured for the first call (for instance one taken inside a
    memory probe); it counts as a run. Once the runs have used `budget` seconds no new run
    starts, so slow references at large sizes stay affordable; there is always one run.
    """
    times = [] if first is None else [first]
    while len(times) < repeats:
        if budget is not None and times and sum(times) >= budget:
            break
        if setup is not None:
            setup()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def time_interleaved(fns: dict, repeats: int, budget: float | None = None) -> dict[str, list[float]]:
    """Like time_runs for several functions, taking turns run by run.

    On a shared machine the load drifts; taking turns lets a busy spell hit every
    implementation alike instead of whichever happened to be measured then.
    """
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            if budget is not None and times[name] and sum(times[name]) >= budget:
                continue
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return times


def median(values: list[float]) -> float:
    return statistics.median(values)


def rss_bytes() -> int:
    """Resident set size of this process now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss() -> bool:
    """Restarts the kernel's peak-RSS mark at the current RSS; False where not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_bytes() -> int:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def release_free_heap() -> bool:
    """Hands memory that glibc keeps after free() back to the system; False where there is no glibc."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        return False
    return True


class MemoryProbe:
    """RSS added by a block of code, and the peak reached inside it, above the start.

    `added` is the RSS right after the block; `held` is the RSS once glibc has returned
    the memory freed inside the block (temporary copies of the input, say), which is what
    the result of the block really keeps.
    """

    def __enter__(self):
        release_free_heap()
        self.peak_resettable = reset_peak_rss()
        self.before = rss_bytes()
        self.peak_before = peak_rss_bytes()
        return self

    def __exit__(self, *exc):
        self.after = rss_bytes()
        peak = peak_rss_bytes()
        self.added = self.after - self.before
        release_free_heap()
        self.held = rss_bytes() - self.before
        # Without a reset the mark may predate the block; then only a rise above it counts.
        self.peak_added = max(peak - self.before, self.added) if self.peak_resettable else max(
            peak - self.peak_before, self.added)
        return False


# ---------------------------------------------------------------------------------------
# Command line, banner and scratch folder
# ---------------------------------------------------------------------------------------

QUICK_SIZES = (10**4, 10**5)
QUICK_REPEATS = 3


def _short_count(n: int) -> str:
    """A count the way it is typed on the command line: 100000 as 1e5."""
    mantissa, exponent = f"{n:.0e}".split("e")
    return f"{mantissa}e{int(exponent)}"


class BenchParser(argparse.ArgumentParser):
    """The options every benchmark script takes, with that script's defaults.

    Without --sizes the script measures `full_sizes`, or QUICK_SIZES with --quick; --quick
    also cuts the runs to QUICK_REPEATS, and to `quick_repeats_large` from --large points on.
    The script adds its own options to the parser afterwards.
    """

    def __init__(self, description: str, *, full_sizes, repeats: int, repeats_large: int,
                 quick_repeats_large: int, budget: float, counted: str = "point counts",
                 tmpdir_help: str = "where the shared .npy inputs are written (removed afterwards)"):
        super().__init__(description=description)
        self.full_sizes = list(full_sizes)
        self.quick_repeats_large = quick_repeats_large
        self.add_argument("--sizes", type=lambda s: [int(float(x)) for x in s.split(",")], default=None,
                          help=f"comma-separated {counted} (default {','.join(map(_short_count, self.full_sizes))})")
        self.add_argument("--repeats", type=int, default=repeats, help="runs per measurement below --large points")
        self.add_argument("--repeats-large", type=int, default=repeats_large,
                          help="runs per measurement from --large points on")
        self.add_argument("--large", type=int, default=5_000_000, help="point count from which --repeats-large applies")
        self.add_argument("--budget", type=float, default=budget,
                          help="seconds after which no further run of one measurement starts (at least one run)")
        self.add_argument("--tmpdir", type=Path, default=REPO_DIR / "build" / "bench-tmp", help=tmpdir_help)
        self.add_argument("--quick", action="store_true", help="few runs and, unless --sizes is given, small sizes")
        self.add_argument("--worker", help=argparse.SUPPRESS)

    def parse_args(self, args=None, namespace=None):
        parsed = super().parse_args(args, namespace)
        if parsed.sizes is None:
            parsed.sizes = list(QUICK_SIZES if parsed.quick else self.full_sizes)
        if parsed.quick:
            parsed.repeats, parsed.repeats_large = QUICK_REPEATS, self.quick_repeats_large
        return parsed


def run_script(argv, parse_args, worker, measure_all) -> None:
    """What each script's main does with its own parts.

    An interpreter started by run_worker only runs the job given in --worker and prints the
    reply; a run from the command line prints the machine line that heads the output and
    then measures.
    """
    args = parse_args(argv)
    if args.worker:
        worker_reply(worker(json.loads(args.worker)))
        return
    print(f"python {platform.python_version()}, numpy {np.__version__}, {platform.machine()}, {os.cpu_count()} CPUs")
    measure_all(args)


@contextlib.contextmanager
def scratch_folder(parent: Path, prefix: str):
    """A fresh folder below `parent` for one run's files, removed with its contents afterwards."""
    parent.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# Workers and tables
# ---------------------------------------------------------------------------------------


def run_worker(script: str, job: dict, timeout: float = 1800.0, env: dict | None = None) -> dict:
    """Runs `script --worker JSON` in a fresh interpreter and returns the JSON it prints last.

    `env` adds to this process's environment, for what must be set before the worker
    starts (OMP_NUM_THREADS, or PYTHONPATH to measure another build of the module).
    """
    proc = subprocess.run(
        [sys.executable, script, "--worker", json.dumps(job)],
        capture_output=True, text=True, timeout=timeout, cwd=BENCH_DIR,
        env=None if env is None else {**os.environ, **env},
    )
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-3:]
        return {"error": " | ".join(tail) or f"exit code {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def worker_reply(result: dict) -> None:
    print(json.dumps(result), flush=True)


def import_module_retrying(name: str, attempts: int = 5, wait: float = 2.0):
    """Imports the extension, waiting briefly if it is being rebuilt at that moment."""
    import importlib

    for attempt in range(attempts):
        try:
            return importlib.import_module(name)
        except ImportError:
            if attempt == attempts - 1:
                raise
            time.sleep(wait)


def save_cloud(folder: Path, key: str, points: np.ndarray, colours: np.ndarray | None) -> dict:
    """Writes a cloud for workers to load, so every implementation sees the same arrays."""
    folder.mkdir(parents=True, exist_ok=True)
    ref = {"points": str(folder / f"{key}-xyz.npy")}
    np.save(ref["points"], points)
    if colours is not None:
        ref["colours"] = str(folder / f"{key}-rgb.npy")
        np.save(ref["colours"], colours)
    return ref


def load_cloud(ref: dict) -> tuple[np.ndarray, np.ndarray | None]:
    points = np.load(ref["points"])
    colours = np.load(ref["colours"]) if "colours" in ref else None
    return points, colours


def remove_cloud(ref: dict) -> None:
    for key in ("points", "colours"):
        if key in ref:
            Path(ref[key]).unlink(missing_ok=True)


def print_table(headers: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)), flush=True)


def yes_no(ok: bool) -> str:
    return "yes" if ok else "NO"


def fmt(value: float | None, pattern: str) -> str:
    return "-" if value is None else format(value, pattern)
