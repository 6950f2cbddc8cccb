"""The version of the installed package."""

from importlib import metadata

try:
    __version__: str = metadata.version("tessark")
except metadata.PackageNotFoundError:
    # A source tree used without installing it has no metadata to read.
    __version__ = "0+unknown"
