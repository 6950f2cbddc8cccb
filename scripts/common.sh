# The opening every script here sources: strict mode, the project root, the
# virtual environment's tools, messages, and the C++ builds of
# CMakePresets.json. Defines nothing else and runs nothing.
#   source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
set -euo pipefail

TESSARK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The environment setup.sh makes (another one with VENV=...); BIN holds its
# Python, CMake and Ninja, which the C++ builds use too.
VENV="${VENV:-$TESSARK_ROOT/.venv}"
BIN="$VENV/bin"

# Two parallel jobs in every CMake build, pip's included: the machines this
# runs on have two cores, shared.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

# Messages go to stderr, tagged with the name of the script that was run.
TESSARK_SCRIPT="$(basename "$0" .sh)"
say() { printf '[%s] %s\n' "$TESSARK_SCRIPT" "$*" >&2; }

# require_commands PACKAGES COMMAND...: stops, naming the Debian packages to
# install, when a command is missing.
require_commands() {
    local packages="$1" command
    shift
    for command in "$@"; do
        if ! command -v "$command" >/dev/null 2>&1; then
            say "$command not found; install the Debian packages $packages"
            exit 1
        fi
    done
}

# build_preset PRESET DIR [CMAKE ARGUMENTS]: configures the build flavour
# PRESET of CMakePresets.json in DIR with the environment's CMake and Ninja
# (arguments such as -DCMAKE_CXX_COMPILER=... override the preset's), and
# builds it.
build_preset() {
    local preset="$1" dir="$2"
    shift 2
    "$BIN/cmake" -S "$TESSARK_ROOT" -B "$dir" --preset "$preset" -DCMAKE_MAKE_PROGRAM="$BIN/ninja" "$@" >/dev/null
    "$BIN/cmake" --build "$dir"
}
