"""The errors a user of the command or the dataset runner is shown in one line."""

from __future__ import annotations

import os


class UserError(Exception):
    """A mistake in the command's input, reported in one line without a traceback."""


def describe_os_error(error: OSError) -> str:
    """``FILE: reason`` for an error of a named file; the error's own text otherwise."""
    if error.filename is not None and error.strerror:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error)
