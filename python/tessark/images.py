"""Turning rendered images into 8-bit pictures (``tessark.writers`` saves them)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from tessark.extras import require

Colour = Sequence[int]


def _check_image(image: npt.NDArray[Any]) -> npt.NDArray[Any]:
    image = np.asarray(image)
    if image.ndim != 3 or image.shape[2] != 4:
        raise ValueError(f"expected a rendered image of shape (H, W, 4), got {image.shape}")
    return image


def _check_colour(background: Colour) -> npt.NDArray[np.uint8]:
    colour = np.asarray(background)
    if colour.shape != (3,) or not np.all((colour >= 0) & (colour <= 255)):
        raise ValueError(f"background must be three values in 0..255, got {background!r}")
    return colour.astype(np.uint8)


def _seen(image: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """The pixels whose ray hit a point: those with a positive depth."""
    depth = _check_image(image)[..., 3]
    return np.asarray(depth > 0)


def colour_image(image: npt.NDArray[Any], background: Colour = (0, 0, 0)) -> npt.NDArray[np.uint8]:
    """Returns the colours of a rendered image as 8-bit RGB, ``(H, W, 3)``.

    Colours are clipped to 0..1 and rounded; pixels that saw nothing take
    ``background`` (three values in 0..255). Raises ValueError for an array
    that is not ``(H, W, 4)`` or a bad background.
    """
    image = _check_image(image)
    fill = _check_colour(background)
    rgb = np.clip(np.nan_to_num(image[..., :3], nan=0.0), 0.0, 1.0)
    out: npt.NDArray[np.uint8] = np.rint(rgb * 255.0).astype(np.uint8)
    out[~_seen(image)] = fill
    return out


def depth_image(
    image: npt.NDArray[Any],
    cmap: str = "turbo",
    background: Colour = (0, 0, 0),
    near: float | None = None,
    far: float | None = None,
) -> npt.NDArray[np.uint8]:
    """Returns the depth of a rendered image as an 8-bit colour map, ``(H, W, 3)``.

    Depths from ``near`` to ``far`` (by default the nearest and farthest seen
    pixel) run through matplotlib's colormap ``cmap``, near at its start;
    pixels that saw nothing take ``background``. Needs matplotlib (the
    ``viz`` extra). Raises ValueError for an unknown colormap, a bad image
    or a bad background.
    """
    image = _check_image(image)
    fill = _check_colour(background)
    matplotlib = require("matplotlib", "depth_image")
    try:
        colormap = matplotlib.colormaps[cmap]
    except KeyError as error:
        raise ValueError(f"unknown colormap {cmap!r}") from error
    mask = _seen(image)
    depth = image[..., 3].astype(np.float64)
    out = np.empty(depth.shape + (3,), dtype=np.uint8)
    out[...] = fill
    if mask.any():
        low = float(depth[mask].min()) if near is None else float(near)
        high = float(depth[mask].max()) if far is None else float(far)
        span = high - low
        scaled = (depth[mask] - low) / span if span > 0 else np.zeros(int(mask.sum()))
        rgba = colormap(np.clip(scaled, 0.0, 1.0), bytes=True)
        out[mask] = rgba[:, :3]
    return out
