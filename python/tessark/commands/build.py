"""``tessark build``: a point file read, coloured, built into a tree and saved."""

from __future__ import annotations

import argparse
import time

from tessark.sources import build_tree, colour_cloud, read_cloud
from tessark.tree_files import DEFAULT_MAX_POINTS
from tessark.writers import save_tree


def run(args: argparse.Namespace) -> int:
    # Before the read and the build: a folder that cannot be made fails at once.
    args.output.parent.mkdir(parents=True, exist_ok=True)
    points, colours = read_cloud(args.input, print)
    colours = colour_cloud(args.input, points, colours, args.colour_by, report=print)
    tree = build_tree(points, colours, args.max_points or DEFAULT_MAX_POINTS, print)
    start = time.perf_counter()
    save_tree(tree, args.output)
    size = args.output.stat().st_size
    print(f"saved {args.output} ({size:,} bytes) in {time.perf_counter() - start:.2f} s")
    return 0
