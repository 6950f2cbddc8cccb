"""The ``tessark`` command: build a tree from a point file, describe a tree, render views.

    tessark build scan.laz -o scan.octree
    tessark info scan.octree
    tessark render scan.octree --cameras sparse/0 --out renders
    tessark render scan.laz --orbit 36 --size 640x480 --fov 60 --out orbit
    tessark render scan.laz --panorama 2 3 1.6 --out pano
    tessark render tile.laz --ortho 0.5 --nearest --out map
    tessark render-dataset manifest.json --out renders --workers 2

A user's mistake (a missing or unreadable file, a bad camera file, a depth
that does not fit) prints one line naming the file and the reason and exits
with status 1; wrong arguments exit with status 2, as argparse does.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from _tessark import Node
from tessark.camera_files import colmap_model_note, read_cameras
from tessark.colouring import colour_by_height, colour_by_values
from tessark.errors import UserError, describe_os_error
from tessark.extras import require
from tessark.readers import SUFFIXES, read_las_intensity, read_points
from tessark.tree_files import DEFAULT_MAX_POINTS, TREE_SUFFIX, load_tree, root_box, tree_has_colours, tree_points
from tessark.version import __version__
from tessark.view_files import (
    BLIND_SHARE, DEPTH_FORMATS, OutputOptions, camera_file_hint, check_output_names, describe_seen, other_depth_scale,
    outputs_exist, write_view_files,
)
from tessark.render import ortho_view, panorama_view, render_views
from tessark.views import View, default_up, orbit_views, robust_box
from tessark.writers import save_tree

Number = TypeVar("Number", int, float)

# The field of view an orbit is framed for; --fov then zooms.
ORBIT_FOV = 60.0
ORBIT_SIZE = (640, 480)
# Square pixels of a whole sphere, fine enough to read a room's details.
PANORAMA_SIZE = (2048, 1024)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with ``argv`` (default: ``sys.argv[1:]``); returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        status: int = args.run(args, parser)
        return status
    except SystemExit as exit_:
        # argparse exits for --help and for wrong arguments; return its status.
        return exit_.code if isinstance(exit_.code, int) else 2
    except (UserError, ValueError, RuntimeError, ImportError, MemoryError) as error:
        _error(str(error) or type(error).__name__)
    except OSError as error:
        _error(describe_os_error(error))
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    return 1


def _error(message: str) -> None:
    # One line, even when a library's message spans several.
    print(f"tessark: error: {' '.join(message.split())}", file=sys.stderr)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessark",
        description="Coloured point clouds in an octree: build, describe and render.",
        epilog="Run 'tessark COMMAND --help' for the options of each command.",
    )
    parser.add_argument("--version", action="version", version=f"tessark {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    _add_build(commands)
    _add_info(commands)
    _add_render(commands)
    _add_render_dataset(commands)
    return parser


POINT_FILES = ", ".join(SUFFIXES)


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
    build.set_defaults(run=_build)


def _add_info(commands: Any) -> None:
    info = commands.add_parser(
        "info",
        help="print a tree's counts and box and check it",
        description="Prints the nodes, levels and points of a saved tree, its root box, and whether "
        "its check (Node.test) passes. Exits with status 1 when the check fails.",
    )
    info.add_argument("tree", type=Path, metavar="TREE.octree", help="a tree saved by 'tessark build' or Node.save")
    info.set_defaults(run=_info)


def _add_render(commands: Any) -> None:
    render = commands.add_parser(
        "render",
        help="render views into colour and 16-bit depth PNGs",
        description="Renders every view of a camera file, an orbit around the cloud, a 360 degree panorama "
        "or a top-down map into "
        "DIR/<name>.colour.png and DIR/<name>.depth.png (16-bit, depth x scale, 0 where nothing "
        "is seen, the scale recorded in the file), where <name> is the view's name without folders "
        "(unless --keep-folders) and image suffix. INPUT is a "
        f"saved tree ({TREE_SUFFIX}) or a point file ({POINT_FILES}) built on the fly; a cloud without "
        "colours is coloured by height. A view that sees less than 1% of its pixels is warned about.",
    )
    render.add_argument("input", type=Path, metavar="INPUT", help="a saved tree or a point file")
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
        help="a top-down map of the cloud's box, named ortho: RESOLUTION units per pixel, looking down -z, north "
        "(+y) up and east (+x) right; its depth is the distance below the top of the box, taken one pixel "
        "(RESOLUTION) above the highest point (the command prints its height)",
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
        help="the world's up, also the top row of a panorama (default by the file: 0 0 1 for LAS/LAZ, saved trees "
        "and the rest; 0 -1 0 for PCD, mostly RGB-D frames in camera axes; 0 1 0 for PLY)",
    )
    orbit.add_argument(
        "--forward", type=float, nargs=3, action=_Direction, default=None, metavar=("X", "Y", "Z"),
        help="--panorama: the direction the picture's centre looks along, levelled at right angles to the up "
        "(default 1 0 0; 0 1 0 when the up is along x)",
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
        "--dilation", type=_non_negative_int, default=4, metavar="D",
        help="pixel_dilation of the render: the cone of each ray, in half-pixel diagonals (default 4)",
    )
    rendering.add_argument(
        "--nearest", action="store_true",
        help="each pixel sees the nearest point inside its cone whichever octree box holds it: no seams along "
        "box faces with a wide cone (--dilation 8 or more on a sparse cloud), slower",
    )

    colours = render.add_argument_group("colours")
    _add_colour_by(colours)
    colours.add_argument(
        "--background", type=_byte, nargs=3, default=(0, 0, 0), metavar=("R", "G", "B"),
        help="colour of the pixels that see no point, 0..255 each (default 0 0 0, black)",
    )

    output = render.add_argument_group("output")
    output.add_argument(
        "--out", type=_output_folder, required=True, metavar="DIR", help="folder for the pictures (made if missing)"
    )
    output.add_argument(
        "--depth-scale", type=_positive_float, default=1000.0, metavar="S",
        help="depth PNG value per unit of depth (default 1000: millimetres for metres)",
    )
    output.add_argument(
        "--depth-format", choices=DEPTH_FORMATS, default="png",
        help="png: DIR/<name>.depth.png, 16-bit, depth x --depth-scale; npy: DIR/<name>.depth.npy, float32 "
        "depth as rendered; both (default png)",
    )
    output.add_argument(
        "--depth-preview", action="store_true",
        help="also write DIR/<name>.depth.preview.png: the depth through a colormap, near blue to far red, "
        "for the eye (a metric depth PNG looks black in a viewer)",
    )
    output.add_argument(
        "--keep-folders", action="store_true",
        help="keep the folders of the views' names in the output: cam0/000.jpg writes DIR/cam0/000.colour.png "
        "(for rigs whose cameras name their images alike)",
    )
    output.add_argument(
        "--skip-existing", action="store_true",
        help="leave views whose files all exist (a depth PNG at this --depth-scale), to resume an interrupted "
        "run; a view whose depth PNG is at another scale is rendered again",
    )
    output.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    render.set_defaults(run=_render)


def _add_render_dataset(commands: Any) -> None:
    dataset = commands.add_parser(
        "render-dataset",
        help="render every view of every scan of a manifest on a Dask cluster",
        description="Renders every view of every scan listed in MANIFEST (JSON: "
        '{"scans": [{"name", "cloud", "cameras", "max_points_per_node", "pixel_dilation", "nearest"}]}, paths '
        "relative to its folder; cameras of any model 'tessark render --cameras' reads; nearest true or false, "
        "as render's --nearest) into DIR/<scan name>/<view name>.colour.png and .depth.png, the files "
        "'tessark render' writes for each scan alone. Runs on a local cluster of worker processes, or "
        "on a running Dask cluster with --scheduler, whose workers must see the inputs and DIR at the "
        "same paths. Views whose two files exist are skipped, so a rerun finishes an interrupted run; one "
        "whose depth PNG was written at another --depth-scale is rendered again. "
        "A scan that cannot be read fails alone; the run then ends with status 1 and names it. "
        "Needs the distributed extra.",
    )
    dataset.add_argument("manifest", type=Path, metavar="MANIFEST", help="the manifest (JSON)")
    dataset.add_argument(
        "--out", type=_output_folder, required=True, metavar="DIR", help="folder for the pictures (made if missing)"
    )
    cluster = dataset.add_mutually_exclusive_group()
    cluster.add_argument(
        "--workers", type=_positive_int, default=None, metavar="N",
        help="start a local cluster of N worker processes (default: one per core)",
    )
    cluster.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="use the running Dask cluster whose scheduler is at ADDRESS, such as tcp://host:8786",
    )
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
    dataset.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    dataset.set_defaults(run=_render_dataset)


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


def _read_cloud(path: Path) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float32] | None]:
    start = time.perf_counter()
    points, colours = read_points(path)
    kind = "coloured" if colours is not None else "uncoloured"
    print(f"read {len(points):,} {kind} points from {path} in {time.perf_counter() - start:.2f} s")
    return points, colours


COLOUR_BY = ("rgb", "height", "intensity")


def _add_colour_by(group: Any) -> None:
    group.add_argument(
        "--colour-by", choices=COLOUR_BY, default=None,
        help="point files: rgb, the file's own colours; height, a colormap over the height range of the "
        "cloud's bulk, along the world's up (z; y for PLY; -y for PCD; render's --up); intensity, grey by LAS/LAZ intensity (default: rgb when the file has colours, else height)",
    )


def _colour_cloud(
    path: Path, points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32] | None, colour_by: str | None,
    up: Sequence[float] | None = None,
) -> npt.NDArray[np.float32] | None:
    """The colours the tree is built with, as --colour-by asks; height runs along ``up`` (default: the file's)."""
    if colour_by is None:
        colour_by = "rgb" if colours is not None else "height"
    if colour_by == "rgb":
        if colours is None:
            raise UserError(f"{path}: the file has no colours; use --colour-by height or --colour-by intensity")
        return colours
    if colour_by == "height":
        axis = default_up(path) if up is None else up
        print(
            f"coloured by height along {_short(np.asarray(axis))} (--colour-by): low to high along the viridis "
            "colormap, purple to yellow"
        )
        return colour_by_height(points, axis)
    intensity = read_las_intensity(path)
    if intensity is None:
        raise UserError(f"{path}: every point's intensity is 0, so the file records none; use --colour-by height")
    print("coloured by intensity (--colour-by): dark to bright")
    return colour_by_values(intensity, "gray")


def _build_tree(points: npt.NDArray[np.float64], colours: npt.NDArray[np.float32] | None, limit: int) -> Node:
    start = time.perf_counter()
    tree = Node(limit, points) if colours is None else Node(limit, points, colours)
    nodes, levels, count = tree.len()
    print(f"built {nodes:,} nodes over {levels} levels holding {count:,} points in {time.perf_counter() - start:.2f} s")
    return tree


def _check_colour_by(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.colour_by == "intensity" and args.input.suffix.lower() not in (".las", ".laz"):
        parser.error(f"--colour-by intensity needs a LAS or LAZ file, which records an intensity; {args.input} is not one")


def _build(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    _check_colour_by(args, parser)
    # Before the read and the build: a folder that cannot be made fails at once.
    args.output.parent.mkdir(parents=True, exist_ok=True)
    points, colours = _read_cloud(args.input)
    colours = _colour_cloud(args.input, points, colours, args.colour_by)
    tree = _build_tree(points, colours, args.max_points or DEFAULT_MAX_POINTS)
    start = time.perf_counter()
    save_tree(tree, args.output)
    size = args.output.stat().st_size
    print(f"saved {args.output} ({size:,} bytes) in {time.perf_counter() - start:.2f} s")
    return 0


def _info(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    tree = load_tree(args.tree)
    nodes, levels, points = tree.len()
    low, high = root_box(args.tree)
    print(f"{args.tree}")
    print(f"  nodes   {nodes:,}")
    print(f"  levels  {levels}")
    print(f"  points  {points:,}")
    print(f"  box     [{_vector(low)}] .. [{_vector(high)}]")
    print(f"  colours {'yes' if tree_has_colours(args.tree) else 'no (its colour pictures are black)'}")
    try:
        tree.test()
    except RuntimeError as error:
        print(f"  check   fails: {error}")
        return 1
    print("  check   passes")
    return 0


def _short(values: npt.NDArray[np.float64]) -> str:
    return " ".join(f"{v:.6g}" for v in values.tolist())


def _vector(values: npt.NDArray[np.float64]) -> str:
    # The shortest text that reads back to the same double: a UTM box keeps
    # its centimetres.
    return ", ".join(repr(float(v)) for v in values.tolist())


def _render(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    is_tree = args.input.suffix.lower() == TREE_SUFFIX
    source = _source(args)
    for option, sources in VIEW_OPTIONS.items():
        if getattr(args, option) is not None and source not in sources:
            shown = " and ".join(f"--{name}" for name in sources)
            parser.error(f"--{option} applies to {shown} only; {SOURCE_REASONS[source]}")
    forward = _panorama_forward(args, parser) if source == "panorama" else None
    for option in ("max_points", "colour_by"):
        if is_tree and getattr(args, option) is not None:
            parser.error(f"--{option.replace('_', '-')} applies to point files only; {args.input} is a saved tree")
    _check_colour_by(args, parser)
    args.out.mkdir(parents=True, exist_ok=True)

    # Views first: a bad camera file should fail before a long build.
    views: list[View] | None = None
    if args.cameras is not None:
        views = read_cameras(args.cameras)
        check_output_names(views, args.keep_folders)
        note = colmap_model_note(args.cameras)
        print(f"read {len(views)} views from {args.cameras}" + (f" ({note})" if note else ""))

    if is_tree:
        tree = load_tree(args.input)
        points_count = tree.len()[2]
        if args.orbit is not None and points_count:
            # The dense bulk, so that stray points far away do not shrink it.
            low, high = robust_box(tree_points(args.input))
        elif (args.ortho is not None or args.panorama is not None) and points_count:
            # The root box is the points' own bounds.
            low, high = root_box(args.input)
    else:
        points, colours = _read_cloud(args.input)
        if len(points) == 0:
            raise UserError(f"{args.input}: the file holds no points to render")
        colours = _colour_cloud(args.input, points, colours, args.colour_by, args.up)
        if args.ortho is not None:
            # A map covers every point, stray ones too.
            low, high = points.min(axis=0), points.max(axis=0)
        else:
            # The dense bulk, so that stray points far away do not shrink it.
            low, high = robust_box(points)
        tree = _build_tree(points, colours, args.max_points or DEFAULT_MAX_POINTS)
        points_count = len(points)
        del points, colours
    if points_count == 0:
        raise UserError(f"{args.input}: the tree holds no points to render")

    if source == "panorama":
        assert forward is not None  # found above, before any work
        width, height = args.size or PANORAMA_SIZE
        up = default_up(args.input) if args.up is None else args.up
        views = [panorama_view(args.panorama, width, height, up=up, forward=forward)]
        print(
            f"panorama from {_short(np.asarray(args.panorama))}, up {_short(np.asarray(up))}, "
            f"its centre looking along {_short(np.asarray(forward))}; depth is the distance from that point"
        )
    elif source == "ortho":
        views = [_map_view(low, high, args.ortho)]
        top = float(high[2]) + args.ortho
        print(
            f"map of [{_short(low)}] .. [{_short(high)}] at {args.ortho:g} per pixel, {views[0].width} x "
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
        print(
            f"orbit around [{_short(low)}] .. [{_short(high)}] (the bulk of the cloud), "
            f"up {_short(np.asarray(up))}, from {distance:.4g} away"
        )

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
            hint = _blind_hint(args, f"[{_short(low)}] .. [{_short(high)}]" if source == "panorama" else "")
            _warn(f"{view.name} {describe_seen(seen[-1])}: {hint}", above_a_bar=not args.no_progress)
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


# The options that shape the views, and the sources of views they apply to.
VIEW_OPTIONS = {
    "size": ("orbit", "panorama"),
    "fov": ("orbit",),
    "elevation": ("orbit",),
    "up": ("orbit", "panorama"),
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


def _panorama_forward(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[float, ...]:
    """--forward, or +x (+y when the up is along x), levelled at right angles to the up."""
    up = np.asarray(default_up(args.input) if args.up is None else args.up, dtype=np.float64)
    up /= np.linalg.norm(up)
    if args.forward is not None:
        forward = np.asarray(args.forward, dtype=np.float64)
    else:
        # Within about 25 degrees of x, x levelled would be short and ill-defined.
        forward = np.array([1.0, 0.0, 0.0]) if abs(up[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    forward /= np.linalg.norm(forward)
    # Levelled, so the horizon runs straight across the picture's middle row.
    level = forward - np.dot(forward, up) * up
    length = float(np.linalg.norm(level))
    if length < 1e-6:
        parser.error(f"--forward {_short(forward)} is along the up {_short(up)}; give a direction across it")
    return tuple((level / length).tolist())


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


def _blind_hint(args: argparse.Namespace, box: str = "") -> str:
    """The likeliest cause of a view that sees (almost) nothing, for what the user asked; ``box`` the cloud's."""
    if args.dilation == 0 or args.cameras is not None:
        return camera_file_hint(args.dilation)
    if getattr(args, "panorama", None) is not None:
        return (
            f"the point {_short(np.asarray(args.panorama))} may lie far from the cloud, which spans {box}; from "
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


def _warn(message: str, above_a_bar: bool = False) -> None:
    line = f"tessark: warning: {' '.join(message.split())}"
    if above_a_bar and sys.stderr.isatty():
        # Through tqdm, so that the progress bar is drawn again below the line, not through it.
        require("tqdm", "the progress bar of tessark render").tqdm.write(line, file=sys.stderr)
    else:
        print(line, file=sys.stderr)


def _render_dataset(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    # Imported on use: the runner registers the size of a tree with Dask when
    # imported, which the other commands need not wait for.
    from tessark import distributed

    scans = distributed.read_manifest(args.manifest)
    start = time.perf_counter()
    if args.scheduler is not None:
        cluster = distributed.connect(args.scheduler)
    else:
        cluster = distributed.local_client(args.workers)
    with cluster as client:
        if args.scheduler is not None:
            where = f"the cluster at {args.scheduler}"
        else:
            where = f"a local cluster started in {time.perf_counter() - start:.2f} s"
        count = len(scans)
        print(f"{count} scan{'' if count == 1 else 's'} on {where}, {len(client.nthreads())} workers")
        summary = distributed.render_dataset(
            scans, args.out, client, depth_scale=args.depth_scale, batch_size=args.batch_size,
            retries=args.retries, progress=not args.no_progress,
        )
    for blind in summary.blind:
        # Named as its files are: DIR/<scan>/<view>.
        _warn(f"{blind.scan}/{blind.view} {describe_seen(blind.seen)}: {camera_file_hint(blind.pixel_dilation, '"pixel_dilation":')}")
    line = (
        f"rendered {summary.rendered} views, skipped {summary.skipped}, failed {summary.failed} "
        f"into {args.out} in {summary.seconds:.2f} s ({summary.views_per_second:.2f} views per second)"
    )
    if summary.blind:
        line += f"; views that see less than 1% of their pixels: {len(summary.blind)} (see the warnings)"
    if summary.unlisted:
        # Their views are not known, so no count of views holds them.
        noun = "scan" if summary.unlisted == 1 else "scans"
        line += f"; {summary.unlisted} more {noun} failed whose views could not be listed"
    print(line)
    for failure in summary.failures:
        _error(str(failure))
    return 0 if summary.ok else 1


if __name__ == "__main__":
    sys.exit(main())
