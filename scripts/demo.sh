#!/usr/bin/env bash
# Sets everything up and runs the demo; arguments go to the demo.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_package test,all
cd "$TESSARK_ROOT"
"$VENV/bin/python" examples/demo.py "$@"
