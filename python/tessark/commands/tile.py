"""``tessark tile``: point files cut into a scene, a folder of tiles and its index."""

from __future__ import annotations

import argparse
import time

from tessark.commands.common import coordinates, plural
from tessark.scenes import make_scene
from tessark.tree_files import DEFAULT_MAX_POINTS


def run(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    scene = make_scene(
        args.inputs, args.out, args.size, max_points_per_node=args.max_points or DEFAULT_MAX_POINTS,
        progress=not args.no_progress,
    )
    print(
        f"wrote {plural(len(scene.tiles), 'tile')} of {scene.points:,} {'coloured' if scene.colours else 'uncoloured'} "
        f"points, [{coordinates(scene.low)}] .. [{coordinates(scene.high)}], and their index {scene.path} "
        f"in {time.perf_counter() - start:.2f} s"
    )
    return 0
