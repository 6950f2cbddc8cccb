#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (also under
# sanitizers, with a short fuzzing run), the Python tests on the wheel users
# install, the type check, and that wheel checked under the other Python
# version.
# Arguments go to pytest.
TESSARK_SANITIZER_TOOLS=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The Python tests run against the wheel users install, built once from the
# files git tracks (the package itself is not built a second time) and, at
# the end, checked under another Python.
say "building the wheel"
VENV="$VENV" bash "$TESSARK_ROOT/scripts/wheel.sh"
install_wheel test,all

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

say "checking the wheel under another Python"
VENV="$VENV" bash "$TESSARK_ROOT/scripts/wheel.sh" --check-built
