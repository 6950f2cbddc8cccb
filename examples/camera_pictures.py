"""The README's pictures of a panorama and a map, from the real scans in ../shared/data.

    .venv/bin/python examples/camera_pictures.py [--data ../shared/data] [--out camera-pictures]

The pictures go to camera-pictures/ in the current directory, made when
missing; the README's copies are in docs/ (--out docs writes them anew).

panorama.png: office1.pcd (one RGB-D frame of an office) as a 360 x 180
degree panorama from a point inside the room, half a metre left of the
sensor and 2.6 m into the room. map.png: simple.laz (1,065 LiDAR points over
3 x 5 km) as a top-down map at 10 m a pixel with a wide footprint: the
default walk's seams, the same map with nearest=True, and its surface
height.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import tessark


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent.parent.parent / "shared" / "data")
    parser.add_argument("--out", type=Path, default=Path("camera-pictures"),
                        help="folder for panorama.png and map.png, made when missing (default: %(default)s)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    points, colours = tessark.read_points(args.data / "office1.pcd")
    assert colours is not None
    tree = tessark.Node(32, points, colours)
    # The scan is in its sensor's axes: y down, looking along +z.
    view = tessark.panorama_view((-0.5, 0.0, 2.6), 1024, up=(0, -1, 0), forward=(0, 0, 1))
    image = tessark.render_view(tree, view, 4, nearest=True)
    tessark.save_png(tessark.colour_image(image), args.out / "panorama.png")

    points, colours = tessark.read_points(args.data / "simple.laz")
    assert colours is not None
    tree = tessark.Node(16, points, colours)
    low, high = points.min(axis=0), points.max(axis=0)
    view = tessark.ortho_view(low, high, 10.0)
    seams = tessark.render_view(tree, view, 12)
    seamless = tessark.render_view(tree, view, 12, nearest=True)
    gap = np.full((view.height, 8, 3), 255, dtype=np.uint8)
    background = (255, 255, 255)
    panels = [
        tessark.colour_image(seams, background),
        gap,
        tessark.colour_image(seamless, background),
        gap,
        tessark.depth_image(seamless, background=background),
    ]
    tessark.save_png(np.concatenate(panels, axis=1), args.out / "map.png")


if __name__ == "__main__":
    main()
