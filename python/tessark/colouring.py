"""Colours for clouds that have none: by height, or by a per-point value such as LAS intensity."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from tessark.extras import require

# The share of points left out at each end of a range, so that a few stray
# points (a bird over a tile, a spike under it) do not squeeze the colours of
# everything else into one end of the map.
TAIL = 0.005


def colour_by_values(values: npt.ArrayLike, cmap: str = "viridis") -> npt.NDArray[np.float32]:
    """One colour per value, ``(N, 3)`` float32 in 0..1, through matplotlib's colormap ``cmap``.

    The values from the 0.5th to the 99.5th percentile span the map; those
    beyond take its ends. Non-finite values take its start. Needs matplotlib
    (the ``viz`` extra). Raises ValueError for an unknown colormap.
    """
    array = np.asarray(values, dtype=np.float64).reshape(-1)
    matplotlib = require("matplotlib", "colouring a cloud by height or intensity")
    try:
        colormap = matplotlib.colormaps[cmap]
    except KeyError as error:
        raise ValueError(f"unknown colormap {cmap!r}") from error
    finite = np.isfinite(array)
    scaled = np.zeros(len(array))
    if finite.any():
        low, high = np.quantile(array[finite], [TAIL, 1.0 - TAIL])
        if high > low:
            scaled[finite] = (array[finite] - low) / (high - low)
    rgba = colormap(np.clip(scaled, 0.0, 1.0))
    return np.ascontiguousarray(rgba[:, :3], dtype=np.float32)


def colour_by_height(
    points: npt.ArrayLike, up: npt.ArrayLike = (0.0, 0.0, 1.0), cmap: str = "viridis"
) -> npt.NDArray[np.float32]:
    """One colour per point of an ``(N, 3)`` cloud by its height along ``up`` (z by default), low to high along ``cmap``.

    See ``colour_by_values`` for the range. Raises ValueError for a cloud
    that is not ``(N, 3)`` or an ``up`` that is zero.
    """
    array = np.asarray(points, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"expected an (N, 3) cloud, got shape {array.shape}")
    axis = np.asarray(up, dtype=np.float64)
    if axis.shape != (3,) or not np.any(axis != 0):
        raise ValueError(f"up must be three numbers, not all zero, got {axis.tolist()}")
    return colour_by_values(array @ axis, cmap)
