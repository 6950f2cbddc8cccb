"""Checks an installed tessark the way a user meets it: imported from outside
the source tree, it builds a small cloud and renders it to the expected
pixels. Run by scripts/wheel.sh --check in a fresh environment holding the
repaired wheel and NumPy alone, and by cibuildwheel on each wheel it builds."""

import os
import sys
from pathlib import Path

import numpy as np

import _tessark
import tessark


def main() -> int:
    # Both modules come from the installed wheel, not from a source tree.
    for module in (tessark, _tessark):
        where = Path(module.__file__ or "").resolve()
        if Path(sys.prefix).resolve() not in where.parents:
            print(f"{module.__name__} was imported from {where}, outside {sys.prefix}", file=sys.stderr)
            return 1

    # A pinhole camera at the origin looking along +z, 8 x 8 pixels, with two
    # points on the rays through two pixel centres: (x, y) = (4, 4) at depth 5
    # and (1, 6) at depth 2. A cone of one half-pixel diagonal sees each
    # point from its own pixel alone.
    K = np.array([[8.0, 0.0, 4.0], [0.0, 8.0, 4.0], [0.0, 0.0, 1.0]])
    points = np.array([[0.3125, 0.3125, 5.0], [-0.625, 0.625, 2.0], [0.5625, 0.5625, 9.0]])
    colours = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], dtype=np.float32)
    tree = tessark.Node(1, points, colours)
    tree.test()
    if tree.len()[2] != 3:
        print(f"the tree holds {tree.len()[2]} points, not 3", file=sys.stderr)
        return 1
    image = tree.render(K, np.eye(4), (8, 8), 1)

    expected = np.zeros((8, 8, 4), dtype=np.float32)
    expected[..., 3] = -1.0
    expected[4, 4] = [1.0, 0.0, 0.0, 5.0]  # the nearer of the two points on that ray
    expected[6, 1] = [0.0, 1.0, 0.0, 2.0]
    if image.dtype != np.float32 or image.shape != (8, 8, 4) or not np.allclose(image, expected, atol=1e-5):
        print(f"unexpected render:\n{image}", file=sys.stderr)
        return 1
    print(f"tessark from {Path(tessark.__file__ or '').parent} on Python {sys.version.split()[0]}: "
          f"the render shows the expected pixels (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
