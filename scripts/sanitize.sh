#!/usr/bin/env bash
# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, then
# under ThreadSanitizer, then a short fuzz of the file reader; any failure or
# sanitizer report fails the script. Runs standalone or from test.sh.
# Needs g++, and clang with its sanitizer runtimes and LLVM's OpenMP
# (Debian: clang, libclang-rt-14-dev, libomp-14-dev).
#   TESSARK_FUZZ_SECONDS  length of the fuzz run (default 60)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
BIN="$VENV/bin"
FUZZ_SECONDS="${TESSARK_FUZZ_SECONDS:-60}"

say() { printf '[sanitize] %s\n' "$*" >&2; }

# configure_and_build BUILD_DIR COMPILER SANITIZERS
configure_and_build() {
    "$BIN/cmake" -S "$ROOT" -B "$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$BIN/ninja" \
        -DCMAKE_CXX_COMPILER="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTESSARK_BUILD_PYTHON=OFF -DTESSARK_BUILD_TESTS=ON -DTESSARK_SANITIZE="$3" >/dev/null
    "$BIN/cmake" --build "$1" -j 2
}

for tool in g++ clang++; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        say "$tool not found; install the Debian packages g++ clang libclang-rt-14-dev libomp-14-dev"
        exit 1
    fi
done

say "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (g++, libgomp)"
configure_and_build "$ROOT/build/cpp-asan" g++ address,undefined
ASAN_OPTIONS="detect_leaks=1:strict_init_order=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$BIN/ctest" --test-dir "$ROOT/build/cpp-asan" --output-on-failure -j 2

# ThreadSanitizer cannot see the synchronisation inside an OpenMP runtime
# that is not instrumented; LLVM's libomp reports it to TSan through its
# Archer tool, so this build uses clang and libomp, with Archer required.
# A test that cannot run under it skips itself there and says why.
say "C++ tests under ThreadSanitizer (clang, libomp with Archer)"
configure_and_build "$ROOT/build/cpp-tsan" clang++ thread
ARCHER="$(dirname "$(readlink -f "$(command -v clang++)")")/../lib/libarcher.so"
if [ ! -f "$ARCHER" ]; then
    say "LLVM's OpenMP tool libarcher.so not found at $ARCHER; install libomp-14-dev"
    exit 1
fi
TSAN_LOG="$ROOT/build/cpp-tsan/tsan.log"
# Four threads per region, so that regions really run in parallel.
status=0
OMP_TOOL_LIBRARIES="$ARCHER" ARCHER_OPTIONS="verbose=1" OMP_NUM_THREADS=4 \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1" \
    "$ROOT/build/cpp-tsan/tessark_cpp_tests" >"$TSAN_LOG" 2>&1 || status=$?
if ! grep -q 'Archer detected OpenMP application with TSan' "$TSAN_LOG"; then
    cat "$TSAN_LOG" >&2
    say "Archer did not start, so ThreadSanitizer would report libomp's own synchronisation"
    exit 1
fi
if [ "$status" -ne 0 ] || grep -q 'WARNING: ThreadSanitizer' "$TSAN_LOG"; then
    cat "$TSAN_LOG" >&2
    say "ThreadSanitizer run failed (status $status)"
    exit 1
fi
# The totals with the names of skipped tests, and the reasons they gave.
sed -n '/^\[==========\] .* ran\./,$p' "$TSAN_LOG" >&2
grep -A 1 ': Skipped$' "$TSAN_LOG" >&2 || true

say "fuzzing the file reader for $FUZZ_SECONDS s"
bash "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
say "all sanitizer runs clean"
