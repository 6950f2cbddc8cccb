"""``tessark colourise``: a cloud coloured from the photos of a camera file, each point only by photos that see it."""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from tessark.camera_files import colmap_model_note, read_cameras
from tessark.cloud_files import check_cloud_target, write_coloured_cloud
from tessark.photo_colours import colourise, find_photos
from tessark.commands.common import plural, warn
from tessark.errors import UserError
from tessark.sources import build_tree, input_kind_problem, is_tree_file, read_cloud
from tessark.tree_files import DEFAULT_MAX_POINTS


def run(args: argparse.Namespace) -> int:
    check_cloud_target(args.output)
    problem = input_kind_problem(args.input)
    if problem is not None:
        raise UserError(problem)
    if is_tree_file(args.input):
        raise UserError(
            f"{args.input} is a saved tree; colourise the point file it was built from, whose points and other "
            "fields the output keeps"
        )
    # The cameras and every photo checked before the cloud is read and built.
    views = read_cameras(args.cameras)
    note = colmap_model_note(args.cameras)
    print(f"read {plural(len(views), 'camera')} from {args.cameras}" + (f" ({note})" if note else ""))
    find_photos(views, args.images)
    args.output.parent.mkdir(parents=True, exist_ok=True)

    points, colours = read_cloud(args.input, print)
    if len(points) == 0:
        raise UserError(f"{args.input}: the file holds no points to colour")
    # Only the tree's depths are rendered: its colours do not matter.
    tree = build_tree(points, None, args.max_points or DEFAULT_MAX_POINTS, print)
    unseen = None if args.unseen is None else tuple(args.unseen)
    start = time.perf_counter()
    if args.scheduler is not None:
        from tessark.distributed import connect

        with connect(args.scheduler) as client:
            result = colourise(
                points, views, args.images, tree=tree, colours=colours, unseen=unseen, pixel_dilation=args.dilation,
                tolerance=args.tolerance, progress=not args.no_progress, client=client,
            )
    else:
        result = colourise(
            points, views, args.images, tree=tree, colours=colours, unseen=unseen, pixel_dilation=args.dilation,
            tolerance=args.tolerance, progress=not args.no_progress, workers=args.workers,
        )
    elapsed = time.perf_counter() - start
    if result.blind:
        shown = ", ".join(result.blind[:3]) + (", ..." if len(result.blind) > 3 else "")
        warn(
            f"{plural(len(result.blind), 'photo')} saw no point of the cloud ({shown}): are the cameras in the "
            "cloud's coordinates and units?"
        )
    if unseen is not None:
        kept = f"took {' '.join(map(str, unseen))} (--unseen)"
    elif colours is not None:
        kept = "kept their colour"
    else:
        kept = "are black, the cloud having no colour (--unseen sets one)"
    # Kept bit for bit only where they stay as they were.
    keep = (result.photos == 0) if unseen is None and colours is not None else None
    las_source = args.input if Path(args.input).suffix.lower() in (".las", ".laz") else None
    write_coloured_cloud(args.output, points, result.colours, las_source=las_source, keep=keep, photos=result.photos)
    cones = ""
    if result.pixel_dilation > args.dilation:
        cones = f", cones up to {result.pixel_dilation} half-pixel diagonals to span it"
    print(
        f"coloured {result.seen:,} of {len(points):,} points from {plural(len(views), 'photo')} in {elapsed:.2f} s "
        f"({elapsed / max(len(views), 1):.3f} s per photo; point spacing {result.spacing:.4g}{cones}); "
        f"{result.unseen:,} seen by no photo {kept}; wrote {args.output}"
    )
    return 0
