"""The README's picture of a LiDAR tile coloured from photos, from simple1_4.las in ../shared/data.

    .venv/bin/python examples/colourise_picture.py [--data ../shared/data] [--out colourise-picture]

The picture goes to colourise-picture/colourise.png, made when missing; the
README's copy is docs/colourise.png (--out docs writes it anew).

No photos of the tile exist here, so the photos are made: the tile (22,600
points with their own colours) is rendered from four drone cameras looking
down at it at 45 degrees from each side (an orbit's), through a distorted OPENCV lens.
Then the tile, its colours dropped, is coloured from those four photos with
tessark.colourise, the points that no photo sees in magenta. The panels: the
tile as it arrives without colour, one of the photos, the tile after.
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np

import tessark
from tessark.extras import require

SIZE = (480, 360)
LENS = np.array([380.0, 380.0, 240.0, 180.0, -0.15, 0.04, 0.0005, -0.0005])
MAGENTA = (255, 0, 255)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent.parent.parent / "shared" / "data")
    parser.add_argument("--out", type=Path, default=Path("colourise-picture"),
                        help="folder for colourise.png, made when missing (default: %(default)s)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    pil_image = require("PIL.Image", "the picture")

    points, colours = tessark.read_points(args.data / "simple1_4.las")
    assert colours is not None
    low, high = points.min(axis=0), points.max(axis=0)
    coloured = tessark.Node(32, points, colours)

    # Four drone views from each side, 45 degrees down, each framing the tile.
    photos = [
        tessark.View(f"photo_{i}.png", None, view.cam2world, SIZE[1], SIZE[0], model="OPENCV", params=LENS)
        for i, view in enumerate(tessark.orbit_views(low, high, 4, *SIZE, fov_deg=64, elevation_deg=45, zoom=1.5))
    ]
    grey = np.full_like(colours, 0.6)
    with tempfile.TemporaryDirectory() as folder:
        shots = {}
        for view in photos:
            shot = tessark.colour_image(tessark.render_view(coloured, view, 4, nearest=True), (255, 255, 255))
            pil_image.fromarray(shot).save(Path(folder) / view.name)
            shots[view.name] = shot
        result = tessark.colourise(points, photos, folder, unseen=MAGENTA, progress=False)
    print(f"{result.seen:,} of {len(points):,} points seen by a photo, {result.unseen:,} by none")

    # Seen from between two of the photos, lower down.
    look = tessark.orbit_views(low, high, 1, *SIZE, fov_deg=60, elevation_deg=20, start_azimuth_deg=45, zoom=1.4)[0]
    before = tessark.render_view(tessark.Node(32, points, grey), look, 4, nearest=True)
    after = tessark.render_view(tessark.Node(32, points, result.colours), look, 4, nearest=True)
    gap = np.full((SIZE[1], 8, 3), 255, dtype=np.uint8)
    panels = [
        tessark.colour_image(before, (255, 255, 255)), gap, shots["photo_0.png"], gap,
        tessark.colour_image(after, (255, 255, 255)),
    ]
    tessark.save_png(np.concatenate(panels, axis=1), args.out / "colourise.png")


if __name__ == "__main__":
    main()
