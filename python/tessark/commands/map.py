"""``tessark map``: an orthophoto and a surface model of a cloud, GeoTIFFs for GIS."""

from __future__ import annotations

import argparse
import time
from typing import Any

from tessark.commands.common import coordinates, plural, warn


def run(args: argparse.Namespace) -> int:
    # Imported on use: the map brings rasterio, and a cluster Dask.
    from tessark import maps

    client: Any = None
    start = time.perf_counter()
    if args.scheduler is not None:
        from tessark import distributed

        with distributed.connect(args.scheduler) as client:
            print(f"the cluster at {args.scheduler}, {len(client.nthreads())} workers")
            summary = _make(maps, args, client)
    else:
        summary = _make(maps, args, None)
    grid = summary.grid
    if summary.crs is None:
        warn(f"{args.input} records no CRS and --crs gives none: the map's files have none, so GIS tools will ask for it")
    crs = "no CRS" if summary.crs is None else f"CRS {_crs_name(summary.crs)}"
    where = f" on {args.workers} local workers" if args.workers is not None else ""
    print(
        f"map of [{coordinates(grid.bounds)}] (xmin, ymin, xmax, ymax) at {grid.resolution:g} per pixel, "
        f"{grid.width:,} x {grid.height:,} pixels, {crs}; {summary.seen:.0%} of pixels see a point"
    )
    print(
        f"wrote {summary.ortho} and {summary.dsm} in {time.perf_counter() - start:.2f} s "
        f"({plural(summary.blocks, 'block')}{where})"
    )
    return 0


def _make(maps: Any, args: argparse.Namespace, client: Any) -> Any:
    return maps.make_map(
        args.input, args.out, args.resolution, bounds=args.bounds, crs=args.crs, dilation=args.dilation,
        max_points=args.max_points, tile_cache=args.tile_cache, client=client, workers=args.workers, progress=not args.no_progress, report=print,
    )


def _crs_name(crs: Any) -> str:
    authority = crs.to_authority()
    return f"{crs.name} ({':'.join(authority)})" if authority else str(crs.name)
