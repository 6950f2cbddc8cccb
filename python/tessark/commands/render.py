"""``tessark render``: the views of a camera file, an orbit, a panorama or a map rendered into files."""

from __future__ import annotations

import argparse
import time

import numpy as np
import numpy.typing as npt

from tessark.attributes import command_attributes, write_attribute_images
from tessark.camera_files import colmap_model_note, read_cameras
from tessark.camera_export import write_colmap_text, write_transforms
from tessark.commands.common import coordinates, plural, short, warn
from tessark.render import ortho_view, panorama_view, render_views_by, seamless_by_default
from tessark.sources import open_source
from tessark.view_files import (
    BLIND_SHARE, DEFAULT_DEPTH_SCALE, OutputOptions, camera_file_hint, check_output_names, clean_output_folders,
    describe_seen, fitting_depth_scale, other_depth_scale, outputs_exist, recorded_depth_scale, write_view_files,
)
from tessark.views import View, default_forward, default_up, map_axes, orbit_views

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
        print(f"read {plural(len(views), 'view')} from {args.cameras}" + (f" ({note})" if note else ""))
        if args.skip_existing and _all_there(args, views):
            # Nothing to render: the cloud is neither read nor built.
            print(f"rendered 0 views into {args.out}; skipped {plural(len(views), 'view')} already there")
            return 0

    source = open_source(
        args.input, max_points=args.max_points, colour_by=args.colour_by, up=args.up, report=print,
        tile_cache=args.tile_cache,
    )
    attributes = command_attributes(args.input, args.attribute, source.points)
    low, high = source.full_box()
    up = default_up(args.input) if args.up is None else args.up
    if args.panorama is not None:
        forward = args.forward_levelled if args.forward_levelled is not None else default_forward(args.input, up)
        width, height = args.size or PANORAMA_SIZE
        views = [panorama_view(args.panorama, width, height, up=up, forward=forward)]
        print(
            f"panorama from {coordinates(args.panorama, ' ')}, up {short(up)}, its centre looking along {short(forward)}; "
            "depth is the distance from that point"
        )
    elif args.ortho is not None:
        views = [ortho_view(low, high, args.ortho, up=up)]
        east, north, axis = map_axes(up)
        top = float(views[0].cam2world[:3, 3] @ axis)
        along = "z" if np.array_equal(axis, [0.0, 0.0, 1.0]) else f"the up {short(axis)}"
        print(
            f"map of [{coordinates(low)}] .. [{coordinates(high)}] at {args.ortho:g} per pixel, {views[0].width} x "
            f"{views[0].height} pixels, looking down along {short(-axis)}, north ({short(north)}) up and east "
            f"({short(east)}) right; its plane lies at {along} = {top:.12g}, one pixel above the highest point: a "
            f"point's height is {top:.12g} minus its depth"
        )
    elif views is None:
        low, high = source.bulk_box()
        width, height = args.size or ORBIT_SIZE
        views = orbit_views(
            low, high, args.orbit, width, height,
            fov_deg=ORBIT_FOV if args.fov is None else args.fov,
            elevation_deg=30.0 if args.elevation is None else args.elevation,
            up=up, framing_fov_deg=ORBIT_FOV, distance=args.distance, zoom=args.zoom or 1.0,
        )
        distance = float(np.linalg.norm(views[0].cam2world[:3, 3] - (low + high) / 2))
        print(
            f"orbit around [{coordinates(low)}] .. [{coordinates(high)}] (the bulk of the cloud), up {short(up)}, "
            f"from {distance:.4g} away, the first view from the south"
        )
        low, high = source.full_box()

    def nearest(view: View) -> bool:
        return seamless_by_default(view) if args.nearest is None else bool(args.nearest)

    depth_scale = _depth_scale(args, views, low, high)
    options = OutputOptions(
        depth_scale=depth_scale, depth_format=args.depth_format, depth_preview=args.depth_preview,
        keep_folders=args.keep_folders, background=tuple(args.background),
    )
    if args.skip_existing:
        # Resuming: the temporary files of writers killed in the last run go.
        clean_output_folders(views, args.out, options)
    pending = [view for view in views if not (args.skip_existing and outputs_exist(view, args.out, options))]
    skipped = len(views) - len(pending)
    # Written at another scale: rendered again, so that a folder never mixes scales.
    rescaled = [other_depth_scale(view, args.out, options) for view in pending] if args.skip_existing else []
    old_scales = sorted({scale for scale in rescaled if scale is not None})
    start = time.perf_counter()
    seen: list[float] = []
    blind: list[tuple[View, float]] = []
    # The tree is made only now: a resumed run with nothing left to do never builds it.
    rendered = render_views_by(source.tree, pending, args.dilation, not args.no_progress, nearest) if pending else iter(())
    for view, image in rendered:
        seen.append(write_view_files(view, image, args.out, options).seen)
        if attributes:
            write_attribute_images(source.tree, view, attributes, args.out, args.dilation, nearest(view), args.keep_folders)
        if seen[-1] < BLIND_SHARE:
            blind.append((view, seen[-1]))
    elapsed = time.perf_counter() - start
    if args.cameras is None:
        # Generated views get a camera file, so their pictures can be used and rendered again.
        cameras = write_transforms(views, args.out, options)
        print(f"wrote the cameras of the views to {cameras} (nerfstudio's transforms.json)")
        if args.colmap_cameras:
            print(f"and as a COLMAP text model in {write_colmap_text(views, args.out, options)}")
    if blind:
        warn(_blind_warning(args, blind, len(pending), low, high, nearest(blind[0][0])))
    summary = f"rendered {plural(len(pending), 'view')} into {args.out} in {elapsed:.2f} s"
    if pending:
        summary += f" ({elapsed / len(pending):.3f} s per view); {np.mean(seen):.0%} of pixels see a point"
    if blind:
        summary += f"; views that see less than 1% of their pixels: {len(blind)} (see the warning)"
    if skipped:
        summary += f"; skipped {plural(skipped, 'view')} already there"
    if old_scales:
        count = sum(scale is not None for scale in rescaled)
        summary += (
            f"; {count} of them rendered again, as their depth PNG was at scale {' or '.join(old_scales)}, "
            f"not {depth_scale:g}"
        )
    print(summary)
    return 0


def _all_there(args: argparse.Namespace, views: list[View]) -> bool:
    """Whether every view's files are there, at the scale asked for or, without one, the scale they hold."""
    scale = args.depth_scale
    if scale is None and args.depth_format != "npy":
        # A run without --depth-scale chose the scale from the cloud; its files record it.
        scale = recorded_depth_scale(views[0], args.out, OutputOptions(keep_folders=args.keep_folders))
        if scale is None:
            return False
    options = OutputOptions(
        depth_scale=scale or DEFAULT_DEPTH_SCALE, depth_format=args.depth_format, depth_preview=args.depth_preview,
        keep_folders=args.keep_folders,
    )
    return all(outputs_exist(view, args.out, options) for view in views)


def _depth_scale(
    args: argparse.Namespace, views: list[View], low: npt.NDArray[np.float64], high: npt.NDArray[np.float64]
) -> float:
    """--depth-scale, or one at which every depth the views can see of the cloud fits 16 bits."""
    if args.depth_format == "npy":
        if args.depth_scale is not None:
            warn("--depth-scale applies to depth PNGs; --depth-format npy writes the depths as rendered, unscaled")
        return DEFAULT_DEPTH_SCALE
    if args.depth_scale is not None:
        return float(args.depth_scale)
    scale, farthest = fitting_depth_scale(views, low, high)
    if scale != DEFAULT_DEPTH_SCALE:
        print(
            f"depth PNGs at scale {scale:g} (values per unit of depth, recorded in each file): depths may reach "
            f"{farthest:.6g}, beyond the 65.535 the default 1000 holds; --depth-scale sets another"
        )
    return scale


def _blind_warning(
    args: argparse.Namespace, blind: list[tuple[View, float]], rendered: int, low: npt.NDArray[np.float64],
    high: npt.NDArray[np.float64], nearest: bool,
) -> str:
    """One warning for every view that sees (almost) nothing, with the likeliest cause, measured where it can be."""
    names = ", ".join(view.name for view, _ in blind[:3]) + (", ..." if len(blind) > 3 else "")
    if len(blind) == 1:
        what = f"{blind[0][0].name} {describe_seen(blind[0][1])}"
    else:
        nothing = sum(share == 0.0 for _, share in blind)
        what = (
            f"{len(blind)} of {rendered} views see a point in less than 1% of their pixels ({names}; "
            f"{nothing} see nothing)"
        )
    return f"{what}: {blind_hint(args, [view for view, _ in blind], low, high, nearest)}"


def blind_hint(
    args: argparse.Namespace, views: list[View], low: npt.NDArray[np.float64], high: npt.NDArray[np.float64],
    nearest: bool = False,
) -> str:
    """The likeliest cause of views that see (almost) nothing, measured from where their cameras are."""
    size = float(np.linalg.norm(high - low))
    centres = np.array([view.cam2world[:3, 3] for view in views])
    outside = np.maximum(np.maximum(low - centres, centres - high), 0.0)
    gap = float(np.median(np.linalg.norm(outside, axis=1)))
    if gap > 10.0 * max(size, 1e-9) and args.ortho is None:
        who = "--distance or --zoom put the camera" if args.orbit is not None else "the cameras lie"
        return (
            f"{who} far from the cloud (a median {gap:.4g} from its box, which is {size:.4g} across, "
            f"[{coordinates(low)}] .. [{coordinates(high)}]): are the poses in the cloud's coordinates and units?"
        )
    if args.dilation == 0:
        return camera_file_hint(0)
    if args.cameras is not None:
        return camera_file_hint(args.dilation)
    if args.panorama is not None:
        return f"the cloud's points may be too sparse for {view_size(views[0])} pixels; try a larger --dilation or a smaller --size"
    if args.ortho is not None:
        if not nearest:
            return "a wall or slope seen edge-on has no seen face in the default mode: use --nearest"
        return f"the map's pixels ({args.ortho:g} across) may be much finer than the spacing of the points; try a coarser --ortho or a larger --dilation"
    if args.distance is not None or args.zoom is not None:
        return "--distance or --zoom may put the camera inside the cloud; without them the orbit frames the cloud's bulk"
    return "the cloud's points may be too sparse for the picture's size; try a larger --dilation or a smaller --size"


def view_size(view: View) -> str:
    return f"{view.width} x {view.height}"
