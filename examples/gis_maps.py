"""The README's picture of the GIS maps: simple.laz's orthophoto and DSM side by side, as QGIS shows them.

    .venv/bin/python examples/gis_maps.py [--data ../shared/data] [--out gis-maps]

Makes the map with ``tessark.maps.make_map`` (10 m a pixel; the tile's 1,065
points lie about 100 m apart, so a wide footprint of 16 half-diagonals, 113
m) into --out, then reads its two GeoTIFFs back with rasterio and draws
them as QGIS draws a layer it has just opened: the orthophoto in its own
colours over the white canvas, clear where its alpha is; the DSM as
"singleband gray", stretched from the 2 % to the 98 % cumulative count,
black low and white high, its nodata clear. The picture goes to
--out/maps.png; the README's copy is docs/gis_maps.png.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import tessark
from tessark.extras import require
from tessark.maps import make_map

GAP = 16  # white pixels between the two maps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent.parent.parent / "shared" / "data")
    parser.add_argument("--out", type=Path, default=Path("gis-maps"), help="folder for the maps (default: %(default)s)")
    args = parser.parse_args()
    rasterio = require("rasterio", "the picture of the maps")

    summary = make_map(args.data / "simple.laz", args.out, 10.0, dilation=16, progress=False)
    with rasterio.open(summary.ortho) as ortho, rasterio.open(summary.dsm) as dsm:
        rgba = np.moveaxis(ortho.read(), 0, -1)
        heights = dsm.read(1, masked=True)
    white = np.full(rgba.shape[:2] + (3,), 255, np.uint8)
    shown_ortho = np.where(rgba[..., 3:] > 0, rgba[..., :3], white)
    low, high = np.percentile(heights.compressed(), [2, 98])
    grey = (np.clip((heights.filled(low) - low) / (high - low), 0, 1) * 255).round().astype(np.uint8)
    shown_dsm = np.where(heights.mask[..., None], white, np.repeat(grey[..., None], 3, axis=-1))
    gap = np.full((rgba.shape[0], GAP, 3), 255, np.uint8)
    picture = args.out / "maps.png"
    tessark.save_png(np.concatenate([shown_ortho, gap, shown_dsm], axis=1), picture)
    print(f"{summary.grid.width} x {summary.grid.height} pixels, DSM {low:.1f} to {high:.1f} m: {picture}")


if __name__ == "__main__":
    main()
