"""The ``tessark`` command: build a tree from a point file, describe a tree, render views.

    tessark build scan.laz -o scan.octree
    tessark info scan.octree
    tessark render scan.octree --cameras sparse/0 --out renders
    tessark render scan.laz --orbit 36 --size 640x480 --fov 60 --out orbit
    tessark render scan.laz --panorama 2 3 1.6 --out pano
    tessark render tile.laz --ortho 0.5 --nearest --out map
    tessark tile a.laz b.laz --size 100 --out scene
    tessark render scene/scene.json --cameras sparse/0 --tile-cache 6G --out renders
    tessark render-dataset manifest.json --out renders --workers 2
    tessark map tile.laz --resolution 0.25 --out maps

A user's mistake (a missing or unreadable file, a bad camera file, a depth
that does not fit) prints one line naming the file and the reason and exits
with status 1; wrong arguments exit with status 2, as argparse does.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar

import numpy as np

from tessark.commands.common import error, short
from tessark.commands.render import ORBIT_SIZE, PANORAMA_SIZE
from tessark.errors import UserError, describe_os_error
from tessark.readers import SUFFIXES
from tessark.render import MAX_PIXEL_DILATION
from tessark.scenes import INDEX_NAME, is_scene_index
from tessark.sources import COLOUR_BY, is_tree_file
from tessark.tree_files import DEFAULT_MAX_POINTS, TREE_SUFFIX
from tessark.version import __version__
from tessark.view_files import DEPTH_FORMATS
from tessark.views import default_up

Number = TypeVar("Number", int, float)

def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with ``argv`` (default: ``sys.argv[1:]``); returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        args.check(args, args.subparser)
        # Each command's module is imported on use: render-dataset's brings Dask.
        command = importlib.import_module(f"tessark.commands.{args.command.replace('-', '_')}")
        status: int = command.run(args)
        return status
    except SystemExit as exit_:
        # argparse exits for --help and for wrong arguments; return its status.
        return exit_.code if isinstance(exit_.code, int) else 2
    except (UserError, ValueError, RuntimeError, ImportError, MemoryError) as mistake:
        error(str(mistake) or type(mistake).__name__)
    except OSError as mistake:
        error(describe_os_error(mistake))
    except KeyboardInterrupt:
        error("interrupted")
        return 130
    return 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessark",
        description="Coloured point clouds in an octree: build, describe and render.",
        epilog="Run 'tessark COMMAND --help' for the options of each command.",
    )
    parser.add_argument("--version", action="version", version=f"tessark {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    _add_build(commands)
    _add_tile(commands)
    _add_info(commands)
    _add_render(commands)
    _add_render_dataset(commands)
    _add_colourise(commands)
    _add_map(commands)
    return parser


POINT_FILES = ", ".join(SUFFIXES)


def _add_colour_by(group: Any) -> None:
    group.add_argument(
        "--colour-by", choices=COLOUR_BY, default=None,
        help="point files: rgb, the file's own colours; height, a colormap over the height range of the "
        "cloud's bulk, along the world's up (z; y for PLY; -y for PCD; render's --up); intensity, grey by LAS/LAZ "
        "intensity (default: rgb when the file has colours, else height)",
    )


def _add_picture_options(colours: Any, output: Any, folder: str) -> None:
    """The options of the pictures' colours and of the files each view gets, alike for render and render-dataset.

    ``folder`` is where a view's files go, as the help names it.
    """
    _add_colour_by(colours)
    colours.add_argument(
        "--background", type=_byte, nargs=3, default=(0, 0, 0), metavar=("R", "G", "B"),
        help="colour of the pixels that see no point, 0..255 each (default 0 0 0, black)",
    )
    output.add_argument(
        "--depth-format", choices=DEPTH_FORMATS, default="png",
        help=f"png: {folder}/<name>.depth.png, 16-bit, depth x --depth-scale; npy: {folder}/<name>.depth.npy, "
        "float32 depth as rendered; both (default png)",
    )
    output.add_argument(
        "--depth-preview", action="store_true",
        help=f"also write {folder}/<name>.depth.preview.png: the depth through a colormap, near blue to far red, "
        "for the eye (a metric depth PNG looks black in a viewer)",
    )
    output.add_argument(
        "--keep-folders", action="store_true",
        help=f"keep the folders of the views' names in the output: cam0/000.jpg writes {folder}/cam0/000.colour.png "
        "(for rigs whose cameras name their images alike)",
    )


def _add_build(commands: Any) -> None:
    build = commands.add_parser(
        "build",
        help="build a tree from a point file and save it",
        description=f"Reads a point file ({POINT_FILES}), builds the octree and saves it. "
        "Prints the counts and the time each step took.",
    )
    build.add_argument("input", type=Path, metavar="INPUT", help="the point file")
    build.add_argument(
        "-o", "--output", type=_output_file, required=True, metavar="OUTPUT.octree",
        help="the tree file to write (its folder is made if missing)",
    )
    build.add_argument(
        "--max-points", type=_positive_int, default=None, metavar="N",
        help=f"split every node holding more than N points (default {DEFAULT_MAX_POINTS})",
    )
    _add_colour_by(build)
    build.add_argument(
        "--attributes", type=lambda text: [name for name in text.split(",") if name], default=[], metavar="NAME,...",
        help="LAS/LAZ dimensions (classification, intensity, return_number, point_source_id, user_data, gps_time, "
        "extra dimensions) or .npy files of per-point values to keep beside the tree (OUTPUT.octree.attributes.npz), "
        "so that tessark render --attribute renders them from the saved tree",
    )
    build.set_defaults(check=_check_build, subparser=build)


def _add_tile(commands: Any) -> None:
    tile = commands.add_parser(
        "tile",
        help="cut point files into a scene: a folder of tiles and its index",
        description=f"Reads point files ({POINT_FILES}; LAS/LAZ a chunk at a time, so one larger than memory "
        "too) and cuts their points into cells of SIZE x SIZE in x and y, [k*SIZE, (k+1)*SIZE) anchored at 0, "
        f"z not split. Writes one tree per non-empty cell, DIR/tile_<kx>_<ky>{TREE_SUFFIX}, and the index "
        f"DIR/{INDEX_NAME} (tile paths relative to it, each tile's point count and box, colours, the LAS "
        "files' coordinate system), which 'tessark render' and 'tessark info' take as their input.",
    )
    tile.add_argument("inputs", type=Path, nargs="+", metavar="INPUT", help="the point files")
    tile.add_argument(
        "--size", type=_positive_float, required=True, metavar="S", help="the side of a cell, in the cloud's units"
    )
    tile.add_argument("--out", type=_output_folder, required=True, metavar="DIR", help="folder of the scene (made if missing)")
    tile.add_argument(
        "--max-points", type=_positive_int, default=None, metavar="N",
        help=f"split every node of a tile's tree holding more than N points (default {DEFAULT_MAX_POINTS})",
    )
    tile.add_argument("--no-progress", action="store_true", help="no progress bars, even on a terminal")
    tile.set_defaults(check=_check_nothing, subparser=tile)


def _add_info(commands: Any) -> None:
    info = commands.add_parser(
        "info",
        help="print a tree's counts and box and check it",
        description="Prints the nodes, levels and points of a saved tree, its root box, and whether "
        "its check (Node.test) passes. Exits with status 1 when the check fails.",
    )
    info.add_argument(
        "tree", type=Path, metavar="TREE.octree|scene.json",
        help="a tree saved by 'tessark build' or Node.save, or a scene's index (its tiles, points, box and CRS)",
    )
    info.set_defaults(check=_check_nothing, subparser=info)


def _add_render(commands: Any) -> None:
    render = commands.add_parser(
        "render",
        help="render views into colour and 16-bit depth PNGs",
        description="Renders every view of a camera file, an orbit around the cloud, a 360 degree panorama "
        "or a top-down map into "
        "DIR/<name>.colour.png and DIR/<name>.depth.png (16-bit, depth x scale, 0 where nothing "
        "is seen, the scale recorded in the file), where <name> is the view's name without folders "
        "(unless --keep-folders) and image suffix. INPUT is a "
        f"saved tree ({TREE_SUFFIX}), a point file ({POINT_FILES}) built on the fly, or a scene's index "
        f"({INDEX_NAME}, made by 'tessark tile'), whose tiles are loaded as views reach them; a cloud without "
        "colours is coloured by height. A view that sees less than 1% of its pixels is warned about.",
    )
    render.add_argument("input", type=Path, metavar="INPUT", help="a saved tree, a point file or a scene's index")
    # One group per concern, so that a new option has an obvious place.
    views = render.add_argument_group("views")
    source = views.add_mutually_exclusive_group(required=True)
    source.add_argument(
        "--cameras", type=Path, metavar="FILE_OR_FOLDER",
        help="a NeRF transforms.json (or its folder) or a COLMAP sparse model folder, text or binary",
    )
    source.add_argument("--orbit", type=_positive_int, metavar="N", help="N views circling the cloud instead")
    source.add_argument(
        "--panorama", type=float, nargs=3, action=_Point, metavar=("X", "Y", "Z"),
        help="one 360 x 180 degree (equirectangular) view from this point, named panorama; its depth is the "
        "distance from the point",
    )
    source.add_argument(
        "--ortho", type=_positive_float, metavar="RESOLUTION",
        help="a top-down map of the cloud's box, named ortho: RESOLUTION units per pixel, looking down along the "
        "up (--up; -z for LAS/LAZ), north up and east right (for z up: +y up, +x right); its depth is the distance "
        "below a plane one pixel (RESOLUTION) above the highest point (the command prints its height)",
    )

    orbit = render.add_argument_group("orbit and panorama", "how --orbit frames the cloud, and where --panorama looks")
    orbit.add_argument(
        "--size", type=_size, default=None, metavar="WxH",
        help=f"image size (default {_shown_size(ORBIT_SIZE)}; {_shown_size(PANORAMA_SIZE)} for --panorama)",
    )
    orbit.add_argument(
        "--fov", type=_fov, default=None, metavar="F",
        help="horizontal field of view in degrees, above 0 and below 180 (default 60)",
    )
    orbit.add_argument(
        "--elevation", type=_elevation, default=None, metavar="DEG",
        help="degrees above the horizon, -90 to 90 (default 30)",
    )
    orbit.add_argument(
        "--up", type=float, nargs=3, action=_Direction, default=None, metavar=("X", "Y", "Z"),
        help="the world's up, also the top row of a panorama and what a map looks down along (default by the "
        "file: 0 0 1 for LAS/LAZ, saved trees and the rest; 0 -1 0 for PCD, mostly RGB-D frames in camera axes; "
        "0 1 0 for PLY)",
    )
    orbit.add_argument(
        "--forward", type=float, nargs=3, action=_Direction, default=None, metavar=("X", "Y", "Z"),
        help="--panorama: the direction the picture's centre looks along, levelled at right angles to the up "
        "(default: 0 0 1 for PCD, the RGB-D camera's own forward; else east, 1 0 0, or 0 1 0 when the up is "
        "along x)",
    )
    reach = orbit.add_mutually_exclusive_group()
    reach.add_argument(
        "--distance", type=_positive_float, default=None, metavar="D",
        help="the cameras' distance from the centre, in the cloud's units (default: the nearest at which "
        "the bulk of the cloud fills the picture at a 60 degree field of view)",
    )
    reach.add_argument(
        "--zoom", type=_positive_float, default=None, metavar="Z",
        help="bring the default distance Z times nearer (2: the cloud twice as large; 0.5: half)",
    )

    rendering = render.add_argument_group("rendering")
    rendering.add_argument(
        "--max-points", type=_positive_int, default=None, metavar="N",
        help=f"point files: split nodes holding more than N points (default {DEFAULT_MAX_POINTS})",
    )
    rendering.add_argument(
        "--tile-cache", type=_bytes, default=None, metavar="BYTES",
        help="scenes: keep at most BYTES of loaded tiles (such as 6G; K, M, G and T are powers of 1024), the "
        "least recently used dropped first (default: keep every tile loaded)",
    )
    rendering.add_argument(
        "--dilation", type=_dilation, default=4, metavar="D",
        help="pixel_dilation of the render: the cone of each ray, in half-pixel diagonals (default 4)",
    )
    rendering.add_argument(
        "--nearest", action=argparse.BooleanOptionalAction, default=None,
        help="each pixel sees the nearest point inside its cone whichever octree box holds it: no seams along "
        "box faces, and walls seen edge-on in a map are seen; slower (default: on for panoramas and maps, "
        "--panorama, --ortho and such views of a camera file; off for the rest)",
    )

    colours = render.add_argument_group("colours")
    output = render.add_argument_group("output")
    output.add_argument(
        "--out", type=_output_folder, required=True, metavar="DIR", help="folder for the pictures (made if missing)"
    )
    output.add_argument(
        "--depth-scale", type=_positive_float, default=None, metavar="S",
        help="depth PNG value per unit of depth, recorded in each file (default 1000, millimetres for metres, when "
        "every depth the views can see of the cloud fits 16 bits; else the largest of 1, 2 or 5 times a power of "
        "ten that fits, printed)",
    )
    _add_picture_options(colours, output, "DIR")
    output.add_argument(
        "--skip-existing", action="store_true",
        help="leave views whose files all exist (a depth PNG at this --depth-scale), to resume an interrupted "
        "run; a view whose depth PNG is at another scale is rendered again",
    )
    output.add_argument(
        "--colmap-cameras", action="store_true",
        help="--orbit: also write the views' cameras as a COLMAP text model in DIR/colmap (transforms.json is "
        "always written for generated views)",
    )
    output.add_argument(
        "--attribute", action="append", default=[], metavar="NAME",
        help="also write an image of a per-point attribute, aligned with the colour and depth: a LAS/LAZ dimension "
        "(classification, intensity, return_number, point_source_id, user_data, gps_time, an extra dimension), one "
        "kept by tessark build --attributes, or a .npy of per-point values; integers as DIR/<view>.NAME.png (8-bit, "
        "unseen 255, or 16-bit, unseen 65535, recorded in the file), others as DIR/<view>.NAME.npy (NaN unseen); "
        "repeatable",
    )
    output.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    render.set_defaults(check=_check_render, subparser=render)


def _add_render_dataset(commands: Any) -> None:
    dataset = commands.add_parser(
        "render-dataset",
        help="render every view of every scan of a manifest on a Dask cluster",
        description="Renders every view of every scan listed in MANIFEST (JSON: "
        '{"scans": [{"name", "cloud", "cameras", "max_points_per_node", "pixel_dilation", "nearest", '
        '"keep_folders", "depth_format", "depth_preview", "background", "colour_by"}]}, paths '
        "relative to its folder; a cloud as 'tessark render' reads it, cameras of any model 'tessark render "
        "--cameras' reads; nearest true or false, as render's --nearest; the last five as the options of the "
        "same names, for that scan over the option) into DIR/<scan name>/<view name>.colour.png and "
        ".depth.png, the files "
        "'tessark render' writes for each scan alone. Runs on a local cluster of worker processes, or "
        "on a running Dask cluster with --scheduler, whose workers must see the inputs and DIR at the "
        "same paths. Views whose files exist are skipped, so a rerun finishes an interrupted run; one "
        "whose depth PNG was written at another --depth-scale is rendered again. "
        "A scan that cannot be read fails alone; the run then ends with status 1 and names it. "
        "Needs the distributed extra.",
    )
    dataset.add_argument("manifest", type=Path, metavar="MANIFEST", help="the manifest (JSON)")
    dataset.add_argument(
        "--out", type=_output_folder, required=True, metavar="DIR", help="folder for the pictures (made if missing)"
    )
    _add_cluster(dataset, "render the views", "one per core")
    dataset.add_argument(
        "--depth-scale", type=_positive_float, default=1000.0, metavar="S",
        help="depth PNG value per unit of depth (default 1000: millimetres for metres)",
    )
    dataset.add_argument(
        "--batch-size", type=_positive_int, default=8, metavar="B", help="views rendered by one task, at most (default 8)"
    )
    dataset.add_argument(
        "--retries", type=_non_negative_int, default=2, metavar="R",
        help="times a task that raised an error is tried again (default 2)",
    )
    dataset.add_argument(
        "--worker-timeout", type=_positive_float, default=60.0, metavar="S",
        help="stop when the cluster has had no worker for S seconds (a local cluster whose workers kept dying "
        "stops restarting them); what was not rendered counts as failed, and a rerun renders it (default 60)",
    )
    dataset.add_argument(
        "--tile-cache", type=_bytes, default=None, metavar="BYTES",
        help="scans whose cloud is a scene: each worker keeps at most BYTES of the tiles it loads (such as 6G; "
        "K, M, G and T are powers of 1024), the least recently used dropped first (default: all it loads)",
    )
    dataset.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    per_scan = "for every scan; a scan's key of the same name in the manifest overrides it"
    _add_picture_options(
        dataset.add_argument_group("colours", per_scan), dataset.add_argument_group("output", per_scan),
        "DIR/<scan>",
    )
    dataset.set_defaults(check=_check_nothing, subparser=dataset)


def _add_map(commands: Any) -> None:
    from tessark.maps import DEFAULT_DILATION, DSM_NAME, DSM_NODATA, ORTHO_NAME

    map_ = commands.add_parser(
        "map",
        help="make an orthophoto and a surface model, GeoTIFFs for GIS",
        description=f"Writes DIR/{ORTHO_NAME} (RGB, 8-bit, an alpha band clear where a pixel sees nothing) and "
        f"DIR/{DSM_NAME} (float32 surface height z, nodata {DSM_NODATA:g}), Cloud Optimized GeoTIFFs (tiled, "
        "with overviews, compressed) north up, x east and y north, with the CRS of the input or --crs. Each "
        "pixel shows the highest point within its footprint, a disc of D half-diagonals of a pixel about the "
        "pixel's centre (--dilation), with that point's colour and z. INPUT is a point file "
        f"({POINT_FILES}), a saved tree ({TREE_SUFFIX}) or a scene's index ({INDEX_NAME}, made by 'tessark "
        "tile'), whose tiles are loaded as the blocks reach them; a cloud without colours is coloured by height. "
        "The map is made in blocks of 2048 x 2048 pixels, on a Dask cluster with --workers or --scheduler.",
    )
    map_.add_argument("input", type=Path, metavar="INPUT", help="a point file, a saved tree or a scene's index")
    map_.add_argument(
        "--resolution", type=_positive_float, required=True, metavar="R",
        help="the side of a pixel, in the cloud's units (metres for most CRSs)",
    )
    map_.add_argument(
        "--out", type=_output_folder, required=True, metavar="DIR", help="folder for the two files (made if missing)"
    )
    map_.add_argument(
        "--bounds", type=float, nargs=4, action=_Bounds, default=None, metavar=("XMIN", "YMIN", "XMAX", "YMAX"),
        help="the map's extent; it starts at XMIN, YMAX and grows east and south to whole pixels (default: the "
        "cloud's x and y box snapped outward to multiples of R, so that maps of neighbouring tiles line up)",
    )
    map_.add_argument(
        "--crs", type=_crs, default=None, metavar="CRS",
        help="the files' coordinate reference system, anything pyproj reads (EPSG:2056, WKT, a PROJ string), "
        "over the one the input records (LAS/LAZ: its WKT or GeoTIFF keys; a scene: its LAS files'); without "
        "either the files have none",
    )
    map_.add_argument(
        "--dilation", type=_dilation, default=DEFAULT_DILATION, metavar="D",
        help=f"the footprint's radius in half-diagonals of a pixel (default {DEFAULT_DILATION}, the disc through "
        "the pixel's corners); larger fills gaps between sparse points and widens tall objects",
    )
    map_.add_argument(
        "--max-points", type=_positive_int, default=None, metavar="N",
        help=f"point files: split nodes holding more than N points (default {DEFAULT_MAX_POINTS})",
    )
    map_.add_argument(
        "--tile-cache", type=_bytes, default=None, metavar="BYTES",
        help="scenes: keep at most BYTES of loaded tiles in each process (such as 6G; K, M, G and T are powers "
        "of 1024), the least recently used dropped first (default: keep every tile loaded)",
    )
    _add_cluster(map_, "make the blocks", "none, the blocks one after another in this process")
    map_.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    map_.set_defaults(check=_check_map, subparser=map_)


class _Bounds(argparse.Action):
    """XMIN YMIN XMAX YMAX: finite, with XMIN < XMAX and YMIN < YMAX."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        from tessark.maps import check_bounds

        try:
            setattr(namespace, self.dest, check_bounds(values))
        except ValueError as error:
            raise argparse.ArgumentError(self, str(error)) from None


def _crs(text: str) -> Any:
    from tessark.maps import parse_crs

    try:
        return parse_crs(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _check_map(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """A map too large for one process, known from --bounds before any file is read."""
    from tessark.maps import check_map_size, map_grid

    if args.max_points is not None and (is_tree_file(args.input) or is_scene_index(args.input)):
        parser.error(f"--max-points applies to point files only; {args.input} is not one")
    if args.tile_cache is not None and not is_scene_index(args.input):
        parser.error(f"--tile-cache applies to scenes only; {args.input} is not a scene's index")
    if args.bounds is not None:
        try:
            grid = map_grid((0.0, 0.0), (0.0, 0.0), args.resolution, args.bounds)
            check_map_size(grid, args.workers is not None or args.scheduler is not None)
        except ValueError as error:
            parser.error(str(error))


def _add_colourise(commands: Any) -> None:
    colourise = commands.add_parser(
        "colourise",
        help="colour a cloud from the photos of a camera file, each point by the photos that see it",
        description=f"Colours the points of CLOUD ({POINT_FILES}) from the photos of a camera file: each point "
        "takes the colours of the photos that see it, sampled where it projects through each photo's own lens "
        "(distortion included) and averaged with weights by the detail each photo sees it in (one over the "
        "square of a pixel's size at the point). A photo sees a point only when nothing stands in front of it: "
        "its depth agrees with the depth the cloud renders at its pixel, within --tolerance times the point "
        "spacing plus the pixel's cone at the point. Points no photo sees keep their colour (or take --unseen). "
        "Writes OUT by its suffix: .las or .laz (a LAS input's every dimension kept, its point format upgraded "
        "to one with colour when it has none), .ply or .npz (points, colours, and photos: how many saw each).",
    )
    colourise.add_argument("input", type=Path, metavar="CLOUD", help="the point file")
    colourise.add_argument(
        "--cameras", type=Path, required=True, metavar="MODEL",
        help="the photos' cameras: a COLMAP model (sparse/0, text or binary) or a transforms.json",
    )
    colourise.add_argument(
        "--images", type=Path, required=True, metavar="DIR",
        help="the folder of the photos, by the names the camera file gives them; each must have its camera's size",
    )
    colourise.add_argument(
        "-o", "--output", type=_output_file, required=True, metavar="OUT", help="the coloured cloud (.las, .laz, .ply, .npz)"
    )
    colourise.add_argument(
        "--unseen", type=_byte, nargs=3, default=None, metavar=("R", "G", "B"),
        help="colour of the points no photo sees, 0..255 each (default: their own colour; black for a cloud without)",
    )
    colourise.add_argument(
        "--dilation", type=_positive_int, default=4, metavar="D",
        help="the least cone of the depth render that decides what each photo sees, in half-pixel diagonals "
        "(default 4); a photo whose points lie further apart than that gets a cone that spans their spacing, "
        "so that nothing is seen through the gaps of a surface in front. Wider cones hide more of a surface "
        "next to the edges of what stands in front of it",
    )
    colourise.add_argument(
        "--tolerance", type=_positive_float, default=2.0, metavar="F",
        help="how far behind the rendered depth a point is still seen, in point spacings plus the pixel's cone "
        "radius at the point (default 2)",
    )
    colourise.add_argument(
        "--max-points", type=_positive_int, default=None, metavar="N",
        help=f"split nodes of the tree holding more than N points (default {DEFAULT_MAX_POINTS})",
    )
    _add_cluster(colourise, "take the photos as tasks", "none, one photo after another in this process")
    colourise.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    colourise.set_defaults(check=_check_nothing, subparser=colourise)


def _add_cluster(parser: Any, work: str, default: str) -> None:
    """--workers or --scheduler: where the command's tasks (``work``) run; ``default`` says where without them."""
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument(
        "--workers", type=_positive_int, default=None, metavar="N",
        help=f"{work} on a local Dask cluster of N worker processes (default: {default}); needs the distributed extra",
    )
    cluster.add_argument(
        "--scheduler", metavar="ADDRESS",
        help=f"{work} on the running Dask cluster whose scheduler is at ADDRESS, such as tcp://host:8786; its "
        "workers must see the inputs and the output folder at the same paths",
    )


def _positive_int(text: str) -> int:
    value = _parse(int, text, "a whole number")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return value


def _non_negative_int(text: str) -> int:
    value = _parse(int, text, "a whole number")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return value


def _bytes(text: str) -> int:
    """A size in bytes: a whole number, or one with K, M, G or T (powers of 1024), such as 6G or 512MiB."""
    cleaned = text.strip().upper().removesuffix("IB").removesuffix("B")
    scale = 1024 ** ("KMGT".index(cleaned[-1]) + 1) if cleaned and cleaned[-1] in "KMGT" else 1
    number = cleaned[:-1] if scale > 1 else cleaned
    try:
        value = float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a size in bytes such as 6G or 500M, got {text!r}") from None
    if not (np.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a size of 0 bytes or more, got {text}")
    return int(value * scale)


def _dilation(text: str) -> int:
    value = _non_negative_int(text)
    if value > MAX_PIXEL_DILATION:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_PIXEL_DILATION}, got {text}")
    return value


def _positive_float(text: str) -> float:
    value = _parse(float, text, "a number")
    if not (np.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def _byte(text: str) -> int:
    value = _parse(int, text, "a whole number")
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError(f"must lie in 0..255, got {text}")
    return value


def _fov(text: str) -> float:
    value = _parse(float, text, "a number")
    if not 0.0 < value < 180.0:
        raise argparse.ArgumentTypeError(f"the field of view must lie above 0 and below 180 degrees, got {text}")
    return value


def _elevation(text: str) -> float:
    value = _parse(float, text, "a number")
    if not -90.0 <= value <= 90.0:
        raise argparse.ArgumentTypeError(f"must lie from -90 (straight up) to 90 (straight down) degrees, got {text}")
    return value


def _shown_size(size: tuple[int, int]) -> str:
    return f"{size[0]}x{size[1]}"


class _Point(argparse.Action):
    """Three finite numbers that give a point."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        vector = np.asarray(values, dtype=np.float64)
        if not np.all(np.isfinite(vector)):
            shown = " ".join(f"{v:g}" for v in vector.tolist())
            raise argparse.ArgumentError(self, f"must be a point, three finite numbers, got {shown}")
        setattr(namespace, self.dest, tuple(vector.tolist()))


class _Direction(argparse.Action):
    """Three numbers that give a direction: finite and not all zero."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        vector = np.asarray(values, dtype=np.float64)
        if not (np.all(np.isfinite(vector)) and np.any(vector != 0.0)):
            shown = " ".join(f"{v:g}" for v in vector.tolist())
            raise argparse.ArgumentError(self, f"must be a direction, finite and not all zero, got {shown}")
        setattr(namespace, self.dest, tuple(vector.tolist()))


def _output_folder(text: str) -> Path:
    """A folder to write into: one that exists, or one that can be made."""
    path = Path(text)
    if path.exists() and not path.is_dir():
        raise argparse.ArgumentTypeError(f"{text} is a file, not a folder")
    _check_can_make(path, text)
    return path


def _output_file(text: str) -> Path:
    """A file to write: not a folder, in a folder that exists or can be made."""
    path = Path(text)
    if path.is_dir():
        raise argparse.ArgumentTypeError(f"{text} is a folder; give the file to write in it, such as {path / 'scan.octree'}")
    _check_can_make(path.parent, text)
    return path


def _check_can_make(folder: Path, shown: str) -> None:
    # The nearest existing ancestor must be a folder, or the folders below it
    # cannot be made: say which file is in the way.
    for ancestor in (folder, *folder.parents):
        if ancestor.exists():
            if not ancestor.is_dir():
                raise argparse.ArgumentTypeError(f"{ancestor} is a file, not a folder, so {shown} cannot be written")
            return


def _parse(kind: Callable[[str], Number], text: str, what: str) -> Number:
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None


def _size(text: str) -> tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None
    if width <= 0 or height <= 0:
        raise argparse.ArgumentTypeError(f"the image size must be positive, got {text!r}")
    return width, height


def _check_nothing(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    pass


def _check_build(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    _check_colour_by(args, parser)


def _check_colour_by(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.colour_by == "intensity" and args.input.suffix.lower() not in (".las", ".laz"):
        parser.error(f"--colour-by intensity needs a LAS or LAZ file, which records an intensity; {args.input} is not one")


def _check_render(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """The render's options checked against each other, before any file is read."""
    source = _source(args)
    for option, sources in VIEW_OPTIONS.items():
        if getattr(args, option) is not None and source not in sources:
            shown = " and ".join(f"--{name}" for name in sources)
            parser.error(f"--{option} applies to {shown} only; {SOURCE_REASONS[source]}")
    args.forward_levelled = _panorama_forward(args, parser) if source == "panorama" else None
    if args.colmap_cameras and source != "orbit":
        parser.error("--colmap-cameras applies to --orbit only; COLMAP's text model has no camera for maps and "
                     "panoramas, and a camera file's views have their file already")
    for option in ("max_points", "colour_by"):
        if (is_tree_file(args.input) or is_scene_index(args.input)) and getattr(args, option) is not None:
            what = "a scene" if is_scene_index(args.input) else "a saved tree"
            parser.error(f"--{option.replace('_', '-')} applies to point files only; {args.input} is {what}")
    if args.tile_cache is not None and not is_scene_index(args.input):
        parser.error(f"--tile-cache applies to scenes only; {args.input} is not a scene's index")
    _check_colour_by(args, parser)


# The options that shape the views, and the sources of views they apply to.
VIEW_OPTIONS = {
    "size": ("orbit", "panorama"),
    "fov": ("orbit",),
    "elevation": ("orbit",),
    "up": ("orbit", "panorama", "ortho"),
    "forward": ("panorama",),
    "distance": ("orbit",),
    "zoom": ("orbit",),
}
SOURCE_REASONS = {
    "cameras": "a camera file gives its own views",
    "orbit": "an orbit looks at the cloud's centre",
    "panorama": "a panorama sees all around",
    "ortho": "a map looks straight down, and its size comes from the cloud's box and RESOLUTION",
}


def _source(args: argparse.Namespace) -> str:
    """Which option gives the views: cameras, orbit, panorama or ortho."""
    return next(name for name in SOURCE_REASONS if getattr(args, name) is not None)


def _panorama_forward(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[float, ...] | None:
    """--forward levelled at right angles to the up; None when not given (the input's default then)."""
    if args.forward is None:
        return None
    up = np.asarray(default_up(args.input) if args.up is None else args.up, dtype=np.float64)
    up /= np.linalg.norm(up)
    forward = np.asarray(args.forward, dtype=np.float64)
    forward /= np.linalg.norm(forward)
    # Levelled, so the horizon runs straight across the picture's middle row.
    level = forward - np.dot(forward, up) * up
    length = float(np.linalg.norm(level))
    if length < 1e-6:
        parser.error(f"--forward {short(forward)} is along the up {short(up)}; give a direction across it")
    return tuple((level / length).tolist())


if __name__ == "__main__":
    sys.exit(main())
