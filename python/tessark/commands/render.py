"""``tessark render``: the views of a camera file, an orbit, a panorama or a map rendered into files."""

from __future__ import annotations

import argparse
import time

import numpy as np
import numpy.typing as npt

from tessark.camera_files import colmap_model_note, read_cameras
from tessark.commands.common import short, warn
from tessark.errors import UserError
from tessark.render import ortho_view, panorama_view, render_views
from tessark.sources import open_source
from tessark.view_files import (
    BLIND_SHARE, OutputOptions, camera_file_hint, check_output_names, describe_seen, other_depth_scale,
    outputs_exist, write_view_files,
)
from tessark.views import View, default_up, orbit_views

# The field of view an orbit is framed for; --fov then zooms.
ORBIT_FOV = 60.0
ORBIT_SIZE = (640, 480)
# Square pixels of a whole sphere, fine enough to read a room's details.
PANORAMA_SIZE = (2048, 1024)


def run(args: argparse.Namespace) -> int:
    args.out.mkdir(parents=True, exist_ok=True)

    # Views first: a bad camera file should fail before a long build.
    views: list[View] | None = None
    if args.cameras is not None:
        views = read_cameras(args.cameras)
        check_output_names(views, args.keep_folders)
        note = colmap_model_note(args.cameras)
        print(f"read {len(views)} views from {args.cameras}" + (f" ({note})" if note else ""))

    source = open_source(
        args.input, max_points=args.max_points, colour_by=args.colour_by, up=args.up, report=print
    )
    tree = source.tree
    low = high = np.zeros(3)
    if args.orbit is not None:
        low, high = source.bulk_box()
    elif args.ortho is not None or args.panorama is not None:
        low, high = source.full_box()

    if args.panorama is not None:
        forward = args.forward_levelled
        width, height = args.size or PANORAMA_SIZE
        up = default_up(args.input) if args.up is None else args.up
        views = [panorama_view(args.panorama, width, height, up=up, forward=forward)]
        print(
            f"panorama from {short(args.panorama)}, up {short(up)}, "
            f"its centre looking along {short(forward)}; depth is the distance from that point"
        )
    elif args.ortho is not None:
        views = [_map_view(low, high, args.ortho)]
        top = float(high[2]) + args.ortho
        print(
            f"map of [{short(low)}] .. [{short(high)}] at {args.ortho:g} per pixel, {views[0].width} x "
            f"{views[0].height} pixels, north up, looking down from z = {top:.10g}: a point's height is "
            f"{top:.10g} minus its depth"
        )
    if views is None:
        width, height = args.size or ORBIT_SIZE
        up = default_up(args.input) if args.up is None else args.up
        views = orbit_views(
            low, high, args.orbit, width, height,
            fov_deg=ORBIT_FOV if args.fov is None else args.fov,
            elevation_deg=30.0 if args.elevation is None else args.elevation,
            up=up, framing_fov_deg=ORBIT_FOV, distance=args.distance, zoom=args.zoom or 1.0,
        )
        distance = float(np.linalg.norm(views[0].cam2world[:3, 3] - (low + high) / 2))
        print(f"orbit around [{short(low)}] .. [{short(high)}] (the bulk of the cloud), up {short(up)}, from {distance:.4g} away")

    options = OutputOptions(
        depth_scale=args.depth_scale, depth_format=args.depth_format, depth_preview=args.depth_preview,
        keep_folders=args.keep_folders, background=tuple(args.background),
    )
    pending = [view for view in views if not (args.skip_existing and outputs_exist(view, args.out, options))]
    skipped = len(views) - len(pending)
    # Written at another scale: rendered again, so that a folder never mixes scales.
    rescaled = [other_depth_scale(view, args.out, options) for view in pending] if args.skip_existing else []
    old_scales = sorted({scale for scale in rescaled if scale is not None})
    start = time.perf_counter()
    seen = []
    blind = 0
    for view, image in render_views(tree, pending, args.dilation, progress=not args.no_progress, nearest=args.nearest):
        seen.append(write_view_files(view, image, args.out, options).seen)
        if seen[-1] < BLIND_SHARE:
            blind += 1
            # Only a panorama's hint names the box; a tree seen through a camera file has none at hand.
            hint = blind_hint(args, f"[{short(low)}] .. [{short(high)}]" if args.panorama is not None else "")
            warn(f"{view.name} {describe_seen(seen[-1])}: {hint}", above_a_bar=not args.no_progress)
    elapsed = time.perf_counter() - start
    summary = f"rendered {len(pending)} views into {args.out} in {elapsed:.2f} s"
    if pending:
        summary += f" ({elapsed / len(pending):.3f} s per view); {np.mean(seen):.0%} of pixels see a point"
    if blind:
        summary += f"; views that see less than 1% of their pixels: {blind} (see the warnings)"
    if skipped:
        summary += f"; skipped {skipped} views already there"
    if old_scales:
        count = sum(scale is not None for scale in rescaled)
        summary += (
            f"; {count} of them rendered again, as their depth PNG was at scale {' or '.join(old_scales)}, "
            f"not {args.depth_scale:g}"
        )
    print(summary)
    return 0


def _map_view(low: npt.NDArray[np.float64], high: npt.NDArray[np.float64], resolution: float) -> View:
    """The top-down map of the box, its plane one pixel above the highest point.

    At the box's own top the highest points would lie at depth 0, which the
    depth files keep for "nothing seen". A cloud without extent in x or y
    still gets one pixel across.
    """
    top = np.array(high, dtype=np.float64)
    top[:2] = np.maximum(top[:2], np.asarray(low[:2], dtype=np.float64) + resolution / 2)
    top[2] += resolution
    return ortho_view(low, top, resolution)


def blind_hint(args: argparse.Namespace, box: str = "") -> str:
    """The likeliest cause of a view that sees (almost) nothing, for what the user asked; ``box`` the cloud's."""
    if args.dilation == 0 or args.cameras is not None:
        return camera_file_hint(args.dilation)
    if getattr(args, "panorama", None) is not None:
        return (
            f"the point {short(args.panorama)} may lie far from the cloud, which spans {box}; from "
            "inside it a panorama sees all around, or a sparse cloud needs a larger --dilation"
        )
    if getattr(args, "ortho", None) is not None:
        return (
            f"the map's pixels ({args.ortho:g} across) may be much finer than the spacing of the points; try a "
            "coarser --ortho or a larger --dilation"
        )
    if args.distance is not None or args.zoom is not None:
        return (
            "--distance or --zoom may put the camera too far from the cloud, or inside it; without them "
            "the orbit frames the cloud's bulk"
        )
    return "the cloud's points may be too sparse for the picture's size; try a larger --dilation"
