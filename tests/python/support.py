"""Helpers that several test files share."""

import json
import os
import subprocess
import sys

import _tessark


def run_python(code: str, *args) -> object:
    """Runs code in a fresh interpreter that imports this _tessark; returns its last line as JSON."""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_tessark.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True, text=True, timeout=300, env=env,
    )
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])
