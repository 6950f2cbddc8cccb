#!/usr/bin/env bash
# Sets everything up with the benchmark peers (the `bench` extra) and runs one
# benchmark: bash scripts/bench.sh build|render|io|laz|ply|dataset|cameras|lens [options of that script].
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

which="${1:-}"
case "$which" in
    build|render|io|laz|ply|dataset|cameras|lens) shift ;;
    *) say "usage: bash scripts/bench.sh build|render|io|laz|ply|dataset|cameras|lens [options]"; exit 2 ;;
esac

# Open3D's wheel needs libusb at import time.
DEBIAN_PACKAGES=(libusb-1.0-0)
install_debian_packages
install_package bench,all
cd "$TESSARK_ROOT"
"$VENV/bin/python" "benchmarks/bench_$which.py" "$@"
