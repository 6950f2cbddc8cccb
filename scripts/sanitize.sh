#!/usr/bin/env bash
# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, then
# under ThreadSanitizer, then a short fuzz of the file reader; any failure or
# sanitizer report fails the script. Runs standalone or from test.sh, with
# the CMake and Ninja of .venv (made by setup.sh).
# Needs g++, and clang with its sanitizer runtimes and LLVM's OpenMP
# (Debian: clang, libclang-rt-14-dev, libomp-14-dev).
#   TESSARK_FUZZ_SECONDS  length of the fuzz run (default 60)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_SECONDS="${TESSARK_FUZZ_SECONDS:-60}"
require_commands "g++ clang libclang-rt-14-dev libomp-14-dev" g++ clang++

say "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (g++, libgomp)"
build_preset asan-ubsan "$TESSARK_ROOT/build/asan-ubsan"
(cd "$TESSARK_ROOT" && "$BIN/ctest" --preset asan-ubsan)

# ThreadSanitizer cannot see the synchronisation inside an OpenMP runtime
# that is not instrumented; LLVM's libomp reports it to TSan through its
# Archer tool, so this build uses clang and libomp, with Archer required.
# A test that cannot run under it skips itself there and says why.
say "C++ tests under ThreadSanitizer (clang, libomp with Archer)"
TSAN_BUILD="$TESSARK_ROOT/build/tsan"
build_preset tsan "$TSAN_BUILD"
ARCHER="$(dirname "$(readlink -f "$(command -v clang++)")")/../lib/libarcher.so"
if [ ! -f "$ARCHER" ]; then
    say "LLVM's OpenMP tool libarcher.so not found at $ARCHER; install libomp-14-dev"
    exit 1
fi
TSAN_LOG="$TSAN_BUILD/tsan.log"
# Four threads per region, so that regions really run in parallel.
status=0
OMP_TOOL_LIBRARIES="$ARCHER" ARCHER_OPTIONS="verbose=1" OMP_NUM_THREADS=4 \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1" \
    "$TSAN_BUILD/tessark_cpp_tests" >"$TSAN_LOG" 2>&1 || status=$?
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
VENV="$VENV" bash "$TESSARK_ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
say "all sanitizer runs clean"
