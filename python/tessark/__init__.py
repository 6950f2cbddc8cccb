"""Coloured point clouds in an octree: build, render, save and load.

``Node`` is the native octree. The helpers around it read point files and
camera sets, make and convert cameras, render many views, and turn rendered
images into pictures and depth maps; those that need an optional package
import it on first use and name the extra that brings it when it is missing
(``tessark.extras.require`` imports an optional package the same way for
code built on tessark).

``point_ids``, ``render_attribute`` and ``visible_points`` tell which
point each pixel sees: label and attribute images aligned with the colour
and depth images, and how many views see each point.

``Scene`` is a scene larger than memory, a folder of tiles (``make_scene``
cuts point files into one), which the renderers take wherever they take a
``Node``.

A ``Node`` pickles (and copies) as the bytes of its octree file. Every call
into the native module holds the interpreter lock for its whole length, so
Python threads take turns; run builds and renders side by side in worker
processes instead, started with ``spawn`` or ``forkserver`` (a process
forked after OpenMP has run can hang).
"""

from _tessark import Node

from tessark.attributes import point_ids, render_attribute, visible_points
from tessark.camera import intrinsics, intrinsics_from_opencv, look_at, pose_from_opengl, pose_from_world2cam
from tessark.camera_files import read_cameras
from tessark.images import colour_image, depth_image
from tessark.maps import make_map
from tessark.photo_colours import colourise
from tessark.readers import read_points
from tessark.version import __version__
from tessark.render import ortho_view, panorama_view, render_view, render_views
from tessark.scenes import Scene, make_scene
from tessark.views import View, orbit_views
from tessark.writers import read_depth_scale, save_depth_npy, save_depth_png, save_png

__all__ = [
    "Node",
    "Scene",
    "__version__",
    "View",
    "colour_image",
    "colourise",
    "depth_image",
    "intrinsics",
    "intrinsics_from_opencv",
    "look_at",
    "make_map",
    "make_scene",
    "orbit_views",
    "ortho_view",
    "panorama_view",
    "pose_from_opengl",
    "point_ids",
    "pose_from_world2cam",
    "read_cameras",
    "read_depth_scale",
    "read_points",
    "render_attribute",
    "render_view",
    "render_views",
    "save_depth_npy",
    "save_depth_png",
    "save_png",
    "visible_points",
]
