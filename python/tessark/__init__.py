"""Coloured point clouds in an octree: build, render, save and load.

``Node`` is the native octree. The helpers around it make cameras, read
point files and turn rendered images into pictures; those that need the
optional packages of the ``viz`` extra import them on first use.

A ``Node`` pickles (and copies) as the bytes of its octree file. Every call
into the native module holds the interpreter lock for its whole length, so
Python threads take turns; run builds and renders side by side in worker
processes instead, started with ``spawn`` or ``forkserver`` (a process
forked after OpenMP has run can hang).
"""

from _tessark import Node

from tessark.camera import intrinsics, look_at
from tessark.images import colour_image, depth_image, save_png
from tessark.readers import read_points

__all__ = [
    "Node",
    "colour_image",
    "depth_image",
    "intrinsics",
    "look_at",
    "read_points",
    "save_png",
]
