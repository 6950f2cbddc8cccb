"""Imports of the optional packages behind the ``viz`` extra."""

from __future__ import annotations

import importlib
from types import ModuleType


def require(module: str, feature: str) -> ModuleType:
    """Imports ``module`` or says which extra brings it.

    The helpers import their optional packages on first use, so that
    ``import tessark`` needs nothing beyond NumPy.
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{feature} needs the optional package {module.split('.')[0]!r}; "
            "install it with: pip install 'tessark[viz]'"
        ) from error
