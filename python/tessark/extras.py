"""The optional packages, each with the extra of ``pip install 'tessark[...]'`` that brings it.

``require`` is how the package, and code built on it such as
``examples/demo.py``, imports an optional package: on first use, so that
``import tessark`` needs nothing beyond NumPy, and with an ImportError that
names the extra to install when the package is missing::

    from tessark.extras import require

    pil_image = require("PIL.Image", "the orbit GIF")
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType
from typing import Any

# The extra of pyproject.toml that installs each optional top-level package.
EXTRAS = {
    "plyfile": "viz",
    "pypcd4": "viz",
    "matplotlib": "viz",
    "PIL": "viz",
    "tqdm": "viz",
    "laspy": "las",
    "lazrs": "las",
    "pycolmap": "cameras",
    "distributed": "distributed",
    "dask": "distributed",
    "rasterio": "geo",
    "pyproj": "geo",
}


def require(module: str, feature: str) -> ModuleType:
    """Imports ``module`` (a package of ``EXTRAS`` or a module inside one) and returns it.

    ``feature`` names what needs it, for the message. Raises ImportError
    naming the extra when the package is missing, and ValueError for a
    package that no extra of tessark brings.
    """
    package = module.split(".")[0]
    if package not in EXTRAS:
        raise ValueError(f"{package!r} is not an optional package of tessark; those are {', '.join(sorted(EXTRAS))}")
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{feature} needs the optional package {package!r}; "
            f"install it with: pip install 'tessark[{EXTRAS[package]}]'"
        ) from error


def progress_bar(enabled: bool, feature: str, **options: Any) -> Any:
    """A tqdm bar on standard error (``options`` go to ``tqdm.tqdm``) when ``enabled`` and it is a terminal; else None.

    tqdm is imported only then, so work without a bar needs no ``viz``
    extra. ``feature`` names what the bar is for, for the ImportError.
    """
    if not (enabled and sys.stderr.isatty()):
        return None
    return require("tqdm", feature).tqdm(file=sys.stderr, **options)
