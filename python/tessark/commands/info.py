"""``tessark info``: a saved tree's counts and box, and its check."""

from __future__ import annotations

import argparse

from tessark.commands.common import coordinates
from tessark.tree_files import load_tree, root_box, tree_has_colours


def run(args: argparse.Namespace) -> int:
    tree = load_tree(args.tree)
    nodes, levels, points = tree.len()
    low, high = root_box(args.tree)
    print(f"{args.tree}")
    print(f"  nodes   {nodes:,}")
    print(f"  levels  {levels}")
    print(f"  points  {points:,}")
    print(f"  box     [{coordinates(low)}] .. [{coordinates(high)}]")
    print(f"  colours {'yes' if tree_has_colours(args.tree) else 'no (its colour pictures are black)'}")
    try:
        tree.test()
    except RuntimeError as error:
        print(f"  check   fails: {error}")
        return 1
    print("  check   passes")
    return 0
