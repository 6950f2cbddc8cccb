"""Maps for GIS: the GeoTIFFs of `tessark map` and make_map, read back with rasterio."""

import importlib.util
import math
import os

import numpy as np
import pytest

import tessark
from support import DATA, needs_data
from tessark import maps
from tessark.cli import main
from tessark.colouring import colour_by_height
from tessark.maps import DSM_NODATA, Grid, make_map, map_grid

rasterio = pytest.importorskip("rasterio", reason="maps need the geo extra")
pyproj = pytest.importorskip("pyproj", reason="maps need the geo extra")
needs_dask = pytest.mark.skipif(
    importlib.util.find_spec("distributed") is None, reason="a map on a cluster needs the distributed extra"
)

# Swiss LV95 coordinates: a real-sized offset, where float32 would lose the centimetres.
EAST, NORTH, ALTITUDE = 2_600_000.0, 1_200_000.0, 430.0


def terrain(count, seed, coloured=True):
    """Hilly ground under scattered trees, with a pond that holds no point: the pixels over it see nothing."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, 150, count), rng.uniform(0, 100, count)
    z = 5 * np.sin(x / 17) + 3 * np.cos(y / 11) + rng.uniform(0, 0.1, count)
    canopy = rng.random(count) < 0.15
    z[canopy] += rng.uniform(2, 20, canopy.sum())
    keep = (x - 40) ** 2 + (y - 60) ** 2 > 8**2
    points = np.column_stack([x + EAST, y + NORTH, z + ALTITUDE])[keep]
    colours = rng.integers(0, 256, (count, 3), dtype=np.uint8)[keep] if coloured else None
    return points, colours


def save_cloud(path, points, colours=None):
    if colours is None:
        np.savez(path, points=points)
    else:
        np.savez(path, points=points, colours=colours)
    return path


def read_map(folder):
    """The orthophoto (H, W, 4) and DSM (H, W) and each file's profile and tags."""
    with rasterio.open(folder / "ortho.tif") as ortho, rasterio.open(folder / "dsm.tif") as dsm:
        return (
            np.moveaxis(ortho.read(), 0, -1), dsm.read(1),
            {"ortho": _describe(ortho), "dsm": _describe(dsm)},
        )


def _describe(dataset):
    return {
        "crs": dataset.crs, "transform": tuple(dataset.transform)[:6], "nodata": dataset.nodata,
        "colours": dataset.colorinterp, "overviews": dataset.overviews(1), "dtype": dataset.dtypes[0],
        "structure": dataset.tags(ns="IMAGE_STRUCTURE"), "tiles": dataset.block_shapes[0],
    }


def highest_within(points, colours, grid, dilation):
    """Brute force: per pixel, the highest point within ``dilation`` half-diagonals of its centre, and its colour.

    Each point is offered to every pixel whose centre may lie within reach,
    and kept where it is the highest so far: no tree, no rays.
    """
    r = grid.resolution
    reach = dilation * r * math.sqrt(0.5)
    height, width = grid.height, grid.width
    best = np.full(height * width, -np.inf)
    owner = np.full(height * width, -1)
    col0 = np.floor((points[:, 0] - grid.xmin) / r).astype(np.int64)
    row0 = np.floor((grid.ymax - points[:, 1]) / r).astype(np.int64)
    steps = math.ceil(reach / r) + 1
    for dr in range(-steps, steps + 1):
        for dc in range(-steps, steps + 1):
            row, col = row0 + dr, col0 + dc
            centre_x = grid.xmin + (col + 0.5) * r
            centre_y = grid.ymax - (row + 0.5) * r
            near = (points[:, 0] - centre_x) ** 2 + (points[:, 1] - centre_y) ** 2 <= reach**2
            near &= (row >= 0) & (row < height) & (col >= 0) & (col < width)
            index = np.flatnonzero(near)
            if len(index) == 0:
                continue
            pixel = row[index] * width + col[index]
            order = np.lexsort((points[index, 2], pixel))  # by pixel, then z: the last of each pixel is its highest
            pixel, index = pixel[order], index[order]
            last = np.r_[pixel[1:] != pixel[:-1], True]
            pixel, index = pixel[last], index[last]
            higher = points[index, 2] > best[pixel]
            best[pixel[higher]] = points[index[higher], 2]
            owner[pixel[higher]] = index[higher]
    seen = owner >= 0
    rgb = np.zeros((height * width, 3), np.uint8)
    rgb[seen] = colours[owner[seen]]
    return np.where(seen, best, np.nan).reshape(height, width), rgb.reshape(height, width, 3)


@pytest.mark.parametrize("dilation, coloured", [(2, True), (5, False)])
def test_every_pixel_shows_the_highest_point_within_its_footprint(tmp_path, dilation, coloured):
    points, colours = terrain(250_000, seed=7, coloured=coloured)
    cloud = save_cloud(tmp_path / "terrain.npz", points, colours)
    # Blocks that cut the grid unevenly, and the default: the same files, byte for byte.
    summary = make_map(cloud, tmp_path / "blocks", 0.5, dilation=dilation, block_size=70, progress=False)
    make_map(cloud, tmp_path / "whole", 0.5, dilation=dilation, progress=False)
    for name in ("ortho.tif", "dsm.tif"):
        assert (tmp_path / "blocks" / name).read_bytes() == (tmp_path / "whole" / name).read_bytes()
    assert summary.blocks == math.ceil(summary.grid.width / 70) * math.ceil(summary.grid.height / 70) > 4

    ortho, dsm, _ = read_map(tmp_path / "blocks")
    # A cloud without colours is coloured by height, as render colours it.
    expected_colours = colours if coloured else tessark.colour_image(
        np.concatenate([colour_by_height(points), np.ones((len(points), 1), np.float32)], axis=1)[None]
    )[0]
    heights, rgb = highest_within(points, expected_colours, summary.grid, dilation)
    seen = ~np.isnan(heights)
    assert 0.5 < seen.mean() < 1.0, "the pond must leave pixels that see nothing"
    np.testing.assert_array_equal(ortho[..., 3] == 255, seen)
    np.testing.assert_array_equal(ortho[..., 3][~seen], 0)
    np.testing.assert_array_equal(dsm[~seen], DSM_NODATA)
    # Heights as float32 holds them; the colours name the very point.
    np.testing.assert_allclose(dsm[seen], heights[seen], rtol=0, atol=1e-4)
    np.testing.assert_array_equal(ortho[..., :3][seen], rgb[seen])
    assert summary.seen == pytest.approx(seen.mean())


def test_markers_sit_on_their_pixels_in_a_cloud_optimized_geotiff(tmp_path, capsys):
    # Flat grey ground, 300 x 200 m at 0.5 m, and single tall points of known colour and height.
    rng = np.random.default_rng(3)
    ground = np.column_stack([rng.uniform(0.3, 300, 400_000) + EAST, rng.uniform(0, 199.9, 400_000) + NORTH,
                              rng.uniform(0, 0.2, 400_000) + ALTITUDE])
    markers = np.array([[12.3, 45.6, 31.0], [250.05, 0.2, 7.5], [0.4, 199.8, 12.25]]) + [EAST, NORTH, ALTITUDE]
    marker_colours = np.array([[255, 0, 0], [0, 200, 40], [10, 20, 250]], np.uint8)
    cloud = save_cloud(
        tmp_path / "markers.npz", np.concatenate([ground, markers]),
        np.concatenate([np.full((len(ground), 3), 128, np.uint8), marker_colours]),
    )
    status = main(["map", str(cloud), "--resolution", "0.5", "--crs", "EPSG:2056", "--out", str(tmp_path / "map")])
    printed = capsys.readouterr().out
    assert status == 0, printed
    assert "600 x 400 pixels" in printed and "CH1903+ / LV95 (EPSG:2056)" in printed

    ortho, dsm, files = read_map(tmp_path / "map")
    # The x/y box snapped outward to whole half metres: 2600000.3 -> 2600000, 1200199.9 -> 1200200.
    for info in files.values():
        assert info["crs"] == rasterio.crs.CRS.from_epsg(2056)
        assert info["transform"] == (0.5, 0.0, EAST, 0.0, -0.5, NORTH + 200)
        assert info["structure"]["LAYOUT"] == "COG" and info["structure"]["COMPRESSION"] == "DEFLATE"
        assert info["tiles"] == (512, 512) and info["overviews"] == [2]
    assert files["ortho"]["dtype"] == "uint8" and files["ortho"]["colours"][3] == rasterio.enums.ColorInterp.alpha
    assert files["dsm"]["dtype"] == "float32" and files["dsm"]["nodata"] == DSM_NODATA
    for (x, y, z), colour in zip(markers, marker_colours):
        row, col = int((NORTH + 200 - y) // 0.5), int((x - EAST) // 0.5)
        np.testing.assert_array_equal(ortho[row, col], [*colour, 255])
        assert dsm[row, col] == pytest.approx(z, abs=1e-4)
    seen = dsm[ortho[..., 3] == 255]
    assert np.all((seen > ALTITUDE - 1e-4) & (seen < ALTITUDE + 31.0001))


@pytest.mark.parametrize(
    "low, high, resolution, bounds, expected",
    [
        # Snapped outward to multiples of the resolution, so neighbouring tiles share the grid's lines.
        ((600000.3, 5000000.7), (600010.1, 5000003.2), 0.5, None, Grid(600000.0, 5000003.5, 0.5, 21, 6)),
        ((100.0, 0.0), (200.0, 100.0), 0.25, None, Grid(100.0, 100.0, 0.25, 400, 400)),
        ((-7.2, -7.2), (-7.2, -7.2), 1.0, None, Grid(-8.0, -7.0, 1.0, 1, 1)),
        # Given bounds stay; the grid grows east and south to whole pixels.
        ((0, 0), (1, 1), 1.0, (0.0, 0.0, 10.2, 5.0), Grid(0.0, 5.0, 1.0, 11, 5)),
        ((0, 0), (1, 1), 0.1, (0.0, 0.0, 0.3, 0.7), Grid(0.0, 0.7, 0.1, 3, 7)),
    ],
)
def test_the_grid_of_a_box_or_of_bounds(low, high, resolution, bounds, expected):
    assert map_grid(low, high, resolution, bounds) == expected


@pytest.fixture
def las_file(tmp_path):
    """LAS files written with laspy, with a CRS and without."""
    laspy = pytest.importorskip("laspy", reason="the las extra is not installed")

    def write(name, crs, count=2000):
        points, colours = terrain(count, seed=5)
        header = laspy.LasHeader(point_format=3, version="1.2")
        # z to 0.1 micrometre, so no two points of a footprint tie in height: which of a tie a pixel shows
        # follows the order the points are stored in, which one tree and a scene's tiles do not share.
        header.offsets, header.scales = points.min(axis=0), [0.001, 0.001, 1e-7]
        if crs is not None:
            header.add_crs(pyproj.CRS(crs))
        las = laspy.LasData(header)
        las.x, las.y, las.z = points.T
        las.red, las.green, las.blue = colours.T.astype(np.uint16)
        path = tmp_path / name
        las.write(str(path))
        return path

    return write


def saved_tree(tmp_path):
    points, colours = terrain(2000, seed=5)
    path = tmp_path / "cloud.octree"
    tessark.Node(16, points, colours.astype(np.float32) / 255).save(str(path))
    return path


@pytest.mark.parametrize(
    "make_input, options, expected",
    [
        (lambda t, las: las("lv95.las", "EPSG:2056"), [], "EPSG:2056"),
        (lambda t, las: las("lv95.las", "EPSG:2056"), ["--crs", "EPSG:32632"], "EPSG:32632"),
        (lambda t, las: saved_tree(t), ["--crs", "EPSG:2056"], "EPSG:2056"),
        (lambda t, las: las("bare.las", None), [], None),
        (lambda t, las: saved_tree(t), [], None),
    ],
    ids=["from the file", "--crs over the file's", "--crs for a tree", "a file without one", "a tree without one"],
)
def test_the_crs_comes_from_the_file_or_crs(tmp_path, capsys, las_file, make_input, options, expected):
    cloud = make_input(tmp_path, las_file)
    status = main(["map", str(cloud), "--resolution", "2", "--out", str(tmp_path / "map"), *options])
    _, err = capsys.readouterr()
    assert status == 0, err
    *_, files = read_map(tmp_path / "map")
    for info in files.values():
        assert info["crs"] == (None if expected is None else rasterio.crs.CRS.from_user_input(expected))
    warning = f"tessark: warning: {cloud} records no CRS and --crs gives none"
    if expected is None:
        assert err.startswith(warning) and err.count("\n") == 1
    else:
        assert err == ""


@needs_data
def test_a_real_las_file_keeps_its_geotiff_keys(tmp_path):
    laspy = pytest.importorskip("laspy", reason="the las extra is not installed")
    path = DATA / "simple1_4.las"
    with laspy.open(str(path)) as reader:
        recorded = reader.header.parse_crs()
    assert recorded is not None, "simple1_4.las records a CRS in GeoTIFF keys"
    summary = make_map(path, tmp_path, 1.0, progress=False)
    assert summary.crs == recorded
    with rasterio.open(summary.dsm) as dsm:
        assert pyproj.CRS.from_wkt(dsm.crs.to_wkt()).equals(recorded, ignore_axis_order=True)


@needs_dask
def test_a_map_made_by_two_workers_is_the_map_made_in_one_process(tmp_path):
    points, colours = terrain(60_000, seed=11)
    cloud = save_cloud(tmp_path / "terrain.npz", points, colours)
    alone = make_map(cloud, tmp_path / "alone", 0.5, crs="EPSG:2056", block_size=64, progress=False)
    shared = make_map(cloud, tmp_path / "shared", 0.5, crs="EPSG:2056", block_size=64, workers=2, progress=False)
    assert shared.blocks == alone.blocks > 2
    for name in ("ortho.tif", "dsm.tif"):
        assert (tmp_path / "shared" / name).read_bytes() == (tmp_path / "alone" / name).read_bytes()


@needs_dask
def test_a_scene_mapped_by_two_workers_is_the_map_of_its_point_file(tmp_path, las_file):
    from tessark.scenes import make_scene

    cloud = las_file("lv95.las", "EPSG:2056", count=60_000)
    scene = make_scene([cloud], tmp_path / "scene", 40.0, max_points_per_node=16, progress=False)
    assert len(scene.tiles) == 12
    alone = make_map(cloud, tmp_path / "alone", 0.5, block_size=64, progress=False)
    # A cache of about two tiles: blocks load, drop and load again the tiles they reach.
    tiled = make_map(
        scene.path, tmp_path / "tiled", 0.5, block_size=64, workers=2, tile_cache=2 * scene.tiles[0].tree_bytes,
        progress=False,
    )
    assert tiled.grid == alone.grid and tiled.crs.equals(alone.crs) and alone.crs.to_epsg() == 2056
    ortho, dsm, files = read_map(tmp_path / "tiled")
    expected_ortho, expected_dsm, expected_files = read_map(tmp_path / "alone")
    np.testing.assert_array_equal(dsm, expected_dsm)
    np.testing.assert_array_equal(ortho, expected_ortho)
    assert files == expected_files


def test_an_interrupted_map_leaves_the_last_files_and_no_other(tmp_path, monkeypatch):
    points, colours = terrain(20_000, seed=13)
    cloud = save_cloud(tmp_path / "terrain.npz", points, colours)
    out = tmp_path / "map"
    make_map(cloud, out, 1.0, progress=False)
    before = {name: (out / name).read_bytes() for name in ("ortho.tif", "dsm.tif")}
    # A killed run's temporary file, left by a process that is gone.
    stale = out / ".tessark-999999999-0123456789abcdef.tmp"
    stale.write_bytes(b"half a GeoTIFF")

    rendered = []
    render_block = maps.render_block

    def interrupted(*args, **kwargs):
        if len(rendered) == 3:
            raise KeyboardInterrupt
        rendered.append(args[2])
        return render_block(*args, **kwargs)

    monkeypatch.setattr(maps, "render_block", interrupted)
    with pytest.raises(KeyboardInterrupt):
        make_map(cloud, out, 0.5, block_size=32, progress=False)
    assert len(rendered) == 3
    assert sorted(os.listdir(out)) == ["dsm.tif", "ortho.tif"]
    assert {name: (out / name).read_bytes() for name in before} == before


@pytest.mark.parametrize(
    "options, status, message",
    [
        (["--resolution", "0"], 2, "argument --resolution: must be a positive number, got 0"),
        (["--resolution", "-0.5"], 2, "argument --resolution: must be a positive number, got -0.5"),
        (["--resolution", "nan"], 2, "argument --resolution: must be a positive number, got nan"),
        (["--resolution", "1", "--bounds", "10", "0", "5", "8"], 2,
         "argument --bounds: the bounds (--bounds) XMIN YMIN XMAX YMAX must have XMIN < XMAX and YMIN < YMAX, got 10 0 5 8"),
        (["--resolution", "1", "--bounds", "0", "3", "5", "3"], 2, "must have XMIN < XMAX and YMIN < YMAX, got 0 3 5 3"),
        (["--resolution", "1", "--bounds", "0", "0", "inf", "3"], 2, "argument --bounds: the bounds (--bounds) must be four finite"),
        (["--resolution", "1", "--crs", "EPSG:99999"], 2, "argument --crs: unknown CRS 'EPSG:99999'"),
        (["--resolution", "1", "--crs", "not a crs"], 2, "argument --crs: unknown CRS 'not a crs'"),
        (["--resolution", "0.001", "--bounds", "0", "0", "100", "100"], 2,
         "the map would be 100,000 x 100,000 = 10,000,000,000 pixels at resolution 0.001, more than the 2^31 one "
         "process makes: choose a coarser resolution (--resolution)"),
        (["--resolution", "1e-5"], 1, "pixels at resolution 1e-05, more than the 2^31 one process makes"),
        (["--resolution", "1", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], 2,
         "argument --scheduler: not allowed with argument --workers"),
    ],
)
def test_command_line_mistakes_name_the_option(tmp_path, capsys, options, status, message):
    points, _ = terrain(1000, seed=1, coloured=False)
    cloud = save_cloud(tmp_path / "terrain.npz", points)
    assert main(["map", str(cloud), "--out", str(tmp_path / "map"), *options]) == status
    err = capsys.readouterr().err
    assert message in err
    assert err.count("tessark: error:" if status == 1 else "tessark map: error:") == 1
    assert not (tmp_path / "map" / "ortho.tif").exists()
