"""``tessark render-dataset``: every view of every scan of a manifest, rendered on a Dask cluster."""

from __future__ import annotations

import argparse
import time
from typing import Any

from tessark.commands.common import error, warn
from tessark.view_files import camera_file_hint, describe_seen


def run(args: argparse.Namespace) -> int:
    # Imported on use: the runner registers the size of a tree with Dask when
    # imported, which the other commands need not wait for.
    from tessark import distributed

    scans = distributed.read_manifest(args.manifest)
    start = time.perf_counter()
    if args.scheduler is not None:
        cluster = distributed.connect(args.scheduler)
    else:
        cluster = distributed.local_client(args.workers)
    with cluster as client:
        if args.scheduler is not None:
            where = f"the cluster at {args.scheduler}"
        else:
            where = f"a local cluster started in {time.perf_counter() - start:.2f} s"
        count = len(scans)
        print(f"{count} scan{'' if count == 1 else 's'} on {where}, {len(client.nthreads())} workers")
        summary = distributed.render_dataset(
            scans, args.out, client, depth_scale=args.depth_scale, depth_format=args.depth_format,
            depth_preview=args.depth_preview, keep_folders=args.keep_folders, background=tuple(args.background),
            colour_by=args.colour_by, batch_size=args.batch_size, retries=args.retries,
            worker_timeout=args.worker_timeout, progress=not args.no_progress, tile_cache=args.tile_cache,
        )
    # One warning per scan, its views named as their files are (DIR/<scan>/<view>): a dataset of
    # cameras in the wrong axes would otherwise print the same line for each of its views.
    by_scan: dict[str, list[Any]] = {}
    for blind in summary.blind:
        by_scan.setdefault(blind.scan, []).append(blind)
    for scan, views in by_scan.items():
        hint = camera_file_hint(views[0].pixel_dilation, '"pixel_dilation":')
        if len(views) == 1:
            warn(f"{scan}/{views[0].view} {describe_seen(views[0].seen)}: {hint}")
            continue
        shown = ", ".join(f"{scan}/{view.view}" for view in views[:3]) + (", ..." if len(views) > 3 else "")
        nothing = sum(view.seen == 0.0 for view in views)
        warn(f"{len(views)} views of scan {scan!r} see a point in less than 1% of their pixels ({shown}; {nothing} see nothing): {hint}")
    line = (
        f"rendered {summary.rendered} views, skipped {summary.skipped}, failed {summary.failed} "
        f"into {args.out} in {summary.seconds:.2f} s ({summary.views_per_second:.2f} views per second)"
    )
    if summary.blind:
        line += f"; views that see less than 1% of their pixels: {len(summary.blind)} (see the warnings)"
    if summary.unlisted:
        # Their views are not known, so no count of views holds them.
        noun = "scan" if summary.unlisted == 1 else "scans"
        line += f"; {summary.unlisted} more {noun} failed whose views could not be listed"
    print(line)
    for failure in summary.failures:
        error(str(failure))
    if summary.stopped:
        error(summary.stopped)
    return 0 if summary.ok else 1
