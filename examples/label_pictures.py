"""The README's picture of a label image: simple.las's LAS classes beside its colours, pixel for pixel.

    .venv/bin/python examples/label_pictures.py [--data ../shared/data] [--out label-pictures]

The picture goes to label-pictures/labels.png in the current directory,
made when missing; the README's copy is docs/labels.png (--out docs writes
it anew). simple.las (1,065 LiDAR points over 3 x 5 km) seen from above at
10 m a pixel in the seamless mode: its colours, then the classification of
the very point each pixel shows (class 1, unclassified, grey; class 2,
ground, brown; white where no point is seen).
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

import tessark
from tessark.attributes import read_las_dimension

# LAS classes as colours; unseen pixels (255) white.
CLASS_COLOURS = {1: (150, 150, 150), 2: (150, 100, 50), 255: (255, 255, 255)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent.parent.parent / "shared" / "data")
    parser.add_argument("--out", type=Path, default=Path("label-pictures"),
                        help="folder for labels.png, made when missing (default: %(default)s)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    path = args.data / "simple.las"
    points, colours = tessark.read_points(path)
    classes = read_las_dimension(path, "classification")
    if colours is None:
        raise SystemExit(f"{path} has no colours to show beside its classes")
    tree = tessark.Node(16, points, colours)
    view = tessark.ortho_view(points.min(axis=0), points.max(axis=0), 10.0)
    image = tessark.render_view(tree, view, 12, nearest=True)
    labels = tessark.render_attribute(tree, view, classes, 12, nearest=True)

    shown = np.zeros(labels.shape + (3,), dtype=np.uint8)
    for value, colour in CLASS_COLOURS.items():
        shown[labels == value] = colour
    gap = np.full((view.height, 8, 3), 255, dtype=np.uint8)
    picture = np.concatenate([tessark.colour_image(image, (255, 255, 255)), gap, shown], axis=1)
    tessark.save_png(picture, args.out / "labels.png")


if __name__ == "__main__":
    main()
