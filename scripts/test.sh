#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (also under
# sanitizers, with a short fuzzing run), the Python tests and the type check.
TESSARK_SANITIZER_TOOLS=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_package test,all
PY="$VENV/bin/python"
BIN="$VENV/bin"

say "building the C++ tests"
"$BIN/cmake" -S "$TESSARK_ROOT" -B "$TESSARK_ROOT/build/cpp-tests" -G Ninja -DCMAKE_MAKE_PROGRAM="$BIN/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_PYTHON=OFF -DTESSARK_BUILD_TESTS=ON >/dev/null
"$BIN/cmake" --build "$TESSARK_ROOT/build/cpp-tests" -j 2
say "running the C++ tests"
"$BIN/ctest" --test-dir "$TESSARK_ROOT/build/cpp-tests" --output-on-failure -j 2

say "running the C++ tests under sanitizers and fuzzing the file reader"
VENV="$VENV" bash "$TESSARK_ROOT/scripts/sanitize.sh"

say "running the Python tests"
cd "$TESSARK_ROOT"
"$PY" -m pytest tests/python "$@"

say "type-checking the package and the examples"
"$PY" -m mypy --strict --cache-dir "$TESSARK_ROOT/build/mypy-cache" python/tessark examples
