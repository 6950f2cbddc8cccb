#!/usr/bin/env bash
# Fuzzes the octree-file reader under AddressSanitizer and
# UndefinedBehaviorSanitizer for SECONDS seconds; any finding fails the run.
#   scripts/fuzz.sh SECONDS [extra libFuzzer arguments]
# Needs clang with its sanitizer runtimes and LLVM's OpenMP (Debian: clang,
# libclang-rt-14-dev, libomp-14-dev), and the CMake and Ninja of .venv (made
# by setup.sh). The build goes to build/fuzz (or $TESSARK_FUZZ_BUILD, with
# $TESSARK_FUZZ_CXX as the compiler); the corpus in its corpus/ grows from
# run to run, and a failing input is kept in its artifacts/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [extra libFuzzer arguments]" >&2
    exit 2
fi
SECONDS_TO_RUN="$1"
shift

BUILD="${TESSARK_FUZZ_BUILD:-$TESSARK_ROOT/build/fuzz}"
CXX_FUZZ="${TESSARK_FUZZ_CXX:-clang++}"
require_commands "clang libclang-rt-14-dev libomp-14-dev" "$CXX_FUZZ"

say "building the fuzz target in $BUILD"
build_preset fuzz "$BUILD" -DCMAKE_CXX_COMPILER="$CXX_FUZZ"

mkdir -p "$BUILD/corpus" "$BUILD/artifacts"
rm -rf "$BUILD/seeds"
"$BUILD/tessark_fuzz_seeds" "$BUILD/seeds"

# One thread per render: one core, and the same run for the same input.
# Reports stop the run; UBSan's are fatal as well as compiled non-recoverable.
# A single input running 10 s is a hang, not a slow machine.
LOG="$BUILD/fuzz.log"
say "fuzzing for $SECONDS_TO_RUN s (log: $LOG)"
status=0
OMP_NUM_THREADS="${OMP_NUM_THREADS:-1}" \
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
"$BUILD/tessark_fuzz_load" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/" "$@" "$BUILD/corpus" "$BUILD/seeds" >"$LOG" 2>&1 || status=$?

# The last progress line (executions, cov, ft, corpus) and the totals.
grep -E '^#[0-9]+' "$LOG" | tail -n 1 || true
grep -E '^stat::' "$LOG" || true
echo "corpus: $(find "$BUILD/corpus" -type f | wc -l) files in $BUILD/corpus"
if [ "$status" -ne 0 ]; then
    say "the fuzzer stopped with status $status; its report:"
    grep -E -A 40 'ERROR: |runtime error|==[0-9]+==|deadly signal|Test unit written' "$LOG" | head -n 80 >&2 || tail -n 60 "$LOG" >&2
    exit "$status"
fi
if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$LOG"; then
    say "a sanitizer reported a finding; see $LOG"
    exit 1
fi
