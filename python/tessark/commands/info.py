"""``tessark info``: a saved tree's counts and box, and its check; a scene's tiles, points, box and CRS."""

from __future__ import annotations

import argparse

from tessark.commands.common import coordinates
from tessark.scenes import Scene, is_scene_index
from tessark.tree_files import load_tree, root_box, tree_has_colours


def run(args: argparse.Namespace) -> int:
    if is_scene_index(args.tree):
        return _scene(args)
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


def _scene(args: argparse.Namespace) -> int:
    # The index alone: a scene's tiles may be more than memory holds.
    scene = Scene(args.tree)
    print(f"{scene.path}")
    print(f"  tiles   {len(scene.tiles):,} of {scene.tile_size:g} x {scene.tile_size:g}")
    print(f"  points  {scene.points:,}")
    print(f"  box     [{coordinates(scene.low)}] .. [{coordinates(scene.high)}]")
    print(f"  colours {'yes' if scene.colours else 'no (its colour pictures are black)'}")
    print(f"  crs     {' '.join(scene.crs.split()) if scene.crs else 'none recorded'}")
    missing = [tile.path for tile in scene.tiles if not tile.path.is_file()]
    if missing:
        shown = ", ".join(str(path) for path in missing[:3]) + (", ..." if len(missing) > 3 else "")
        print(f"  check   fails: {len(missing)} tile file{'s' if len(missing) > 1 else ''} missing: {shown}")
        return 1
    print("  check   every tile file is there")
    return 0
