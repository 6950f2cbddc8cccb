"""Imports of the optional packages, each named with the extra that brings it."""

from __future__ import annotations

import importlib
from types import ModuleType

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
}


def require(module: str, feature: str) -> ModuleType:
    """Imports ``module`` or says which extra brings it.

    The helpers import their optional packages on first use, so that
    ``import tessark`` needs nothing beyond NumPy.
    """
    package = module.split(".")[0]
    try:
        return importlib.import_module(module)
    except ImportError as error:
        extra = EXTRAS[package]
        raise ImportError(
            f"{feature} needs the optional package {package!r}; "
            f"install it with: pip install 'tessark[{extra}]'"
        ) from error
