#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (also under
# sanitizers, with a short fuzzing run), the Python tests, the type check,
# and the wheel users install, checked under the other Python version.
# Arguments go to pytest.
TESSARK_SANITIZER_TOOLS=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_package test,all

say "building the C++ tests"
build_preset tests "$TESSARK_ROOT/build/tests"
say "running the C++ tests"
(cd "$TESSARK_ROOT" && "$BIN/ctest" --preset tests)

say "running the C++ tests under sanitizers and fuzzing the file reader"
VENV="$VENV" bash "$TESSARK_ROOT/scripts/sanitize.sh"

say "running the Python tests"
cd "$TESSARK_ROOT"
"$BIN/python" -m pytest tests/python "$@"

say "type-checking the package and the examples"
"$BIN/python" -m mypy --strict --cache-dir "$TESSARK_ROOT/build/mypy-cache" python/tessark examples

say "building the wheel and checking it under another Python"
VENV="$VENV" bash "$TESSARK_ROOT/scripts/wheel.sh" --check
