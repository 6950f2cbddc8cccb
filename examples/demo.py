"""Builds an octree from a generated coloured cloud and reports its size."""

import time

import numpy as np

import tessark


def main() -> None:
    rng = np.random.default_rng(7)
    points = rng.uniform(-1.0, 1.0, size=(200_000, 3))
    colours = ((points + 1.0) / 2.0).astype(np.float32)
    start = time.perf_counter()
    tree = tessark.Node(32, points, colours)
    elapsed = time.perf_counter() - start
    nodes, levels, count = tree.len()
    print(f"built {count} points into {nodes} nodes over {levels} levels in {elapsed:.3f} s")


if __name__ == "__main__":
    main()
