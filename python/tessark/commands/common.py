"""What several commands print: warnings above a progress bar, and numbers as users read them."""

from __future__ import annotations

import sys

import numpy as np
import numpy.typing as npt

from tessark.extras import require


def error(message: str) -> None:
    """Prints a user's mistake as the command does: one line, tagged."""
    # One line, even when a library's message spans several.
    print(f"tessark: error: {' '.join(message.split())}", file=sys.stderr)


def warn(message: str, above_a_bar: bool = False) -> None:
    line = f"tessark: warning: {' '.join(message.split())}"
    if above_a_bar and sys.stderr.isatty():
        # Through tqdm, so that the progress bar is drawn again below the line, not through it.
        require("tqdm", "the progress bar of tessark render").tqdm.write(line, file=sys.stderr)
    else:
        print(line, file=sys.stderr)


def short(values: npt.ArrayLike) -> str:
    """Numbers to 6 significant digits, as a user reads them."""
    # Adding 0.0 turns -0.0 into 0.0: "0 0 -1", not "-0 -0 -1".
    return " ".join(f"{v + 0.0:.6g}" for v in np.asarray(values, dtype=np.float64).reshape(-1).tolist())


def coordinates(values: npt.ArrayLike, separator: str = ", ") -> str:
    """Coordinates to 12 significant digits: a UTM northing keeps its millimetres, float noise goes."""
    return separator.join(f"{v + 0.0:.12g}" for v in np.asarray(values, dtype=np.float64).reshape(-1).tolist())


def plural(count: int, noun: str, nouns: str | None = None) -> str:
    return f"{count:,} {noun if count == 1 else (nouns or noun + 's')}"
