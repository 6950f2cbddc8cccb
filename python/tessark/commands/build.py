"""``tessark build``: a point file read, coloured, built into a tree and saved."""

from __future__ import annotations

import argparse
import time

from tessark.attributes import command_attributes, save_tree_attributes
from tessark.sources import build_tree, colour_cloud, read_cloud
from tessark.tree_files import DEFAULT_MAX_POINTS
from tessark.writers import save_tree


def run(args: argparse.Namespace) -> int:
    # Before the read and the build: a folder that cannot be made fails at once.
    args.output.parent.mkdir(parents=True, exist_ok=True)
    points, colours = read_cloud(args.input, print)
    colours = colour_cloud(args.input, points, colours, args.colour_by, report=print)
    # Before the build: a dimension the file lacks fails at once.
    attributes = command_attributes(args.input, args.attributes, len(points))
    tree = build_tree(points, colours, args.max_points or DEFAULT_MAX_POINTS, print)
    start = time.perf_counter()
    save_tree(tree, args.output)
    size = args.output.stat().st_size
    print(f"saved {args.output} ({size:,} bytes) in {time.perf_counter() - start:.2f} s")
    if attributes:
        # Rows of the input are the tree's ids: the values keep the input's order.
        kept = save_tree_attributes(args.output, {attribute.name: attribute.values for attribute in attributes})
        print(f"kept {', '.join(attribute.name for attribute in attributes)} in {kept}")
    return 0
