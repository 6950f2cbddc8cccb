# Sourced by the scripts that need the package's environment (test.sh,
# demo.sh, bench.sh, wheel.sh): installs the Debian packages that are missing
# and makes the virtual environment .venv; install_package then builds and
# installs the package into it, and install_wheel installs the wheel that
# scripts/wheel.sh made. Safe to run again: a second run only rebuilds what
# changed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DEBIAN_PACKAGES=(libeigen3-dev libcereal-dev libgtest-dev g++)
# The test command also needs clang, its sanitizer runtimes and LLVM's
# OpenMP, for the fuzzing and ThreadSanitizer builds.
if [ "${TESSARK_SANITIZER_TOOLS:-0}" = 1 ]; then
    DEBIAN_PACKAGES+=(clang libclang-rt-14-dev libomp-14-dev)
fi

install_debian_packages() {
    local missing=()
    local pkg
    for pkg in "${DEBIAN_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        say "missing Debian packages: ${missing[*]}"
        say "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
    say "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Prints "major minor path" for every usable interpreter of 3.12 or later.
python_candidates() {
    local candidates=() c
    for c in python3 python3.12 python3.13 python3.14 python3.15 python3.16; do
        command -v "$c" >/dev/null 2>&1 && candidates+=("$(command -v "$c")")
    done
    local roots=("${PYENV_ROOT:-$HOME/.pyenv}/versions"/*/bin /usr/bin /usr/local/bin)
    for c in "${roots[@]}"; do
        for c in "$c"/python3.[0-9]*; do
            [[ -x "$c" && "$c" != *-config ]] && candidates+=("$c")
        done
    done
    for c in "${candidates[@]}"; do
        "$c" -c 'import sys, venv, ensurepip; v = sys.version_info
if v >= (3, 12): print(v[0], v[1], sys.executable)' 2>/dev/null || true
    done
}

find_python() {
    local best
    best="$(python_candidates | sort -k1,1n -k2,2n | tail -n 1)"
    if [ -z "$best" ]; then
        say "no Python 3.12 or later with venv was found on this machine; install one (for example python3.12-venv) and run again"
        exit 1
    fi
    printf '%s\n' "${best#* * }"
}

make_venv() {
    local python
    python="$(find_python)"
    local want
    want="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    if [ -x "$VENV/bin/python" ]; then
        local have
        have="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo none)"
        [ "$have" = "$want" ] && return 0
        say "replacing $VENV (Python $have) with Python $want"
        rm -rf "$VENV"
    fi
    say "creating $VENV with $python (Python $want)"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
}

# Installs what pyproject.toml's [build-system] requires, so that builds can
# run without isolation and reuse their build folders.
install_build_requirements() {
    local listed requirements
    listed="$("$BIN/python" - "$TESSARK_ROOT/pyproject.toml" <<'PY'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
PY
)"
    mapfile -t requirements <<<"$listed"
    "$BIN/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"
}

# Installs the package (and the given extras) with its build tools. Builds
# reuse build/<wheel tag>, so a second run only recompiles what changed. A
# first install takes minutes (downloads and the compile): it is announced,
# and its steps are shown as they go; pip's whole output is kept in
# build/install.log, and its end shown when the install fails.
install_package() {
    local extras="$1"
    local log="$TESSARK_ROOT/build/install.log"
    install_build_requirements
    if compgen -G "$TESSARK_ROOT/build/cp3*/CMakeCache.txt" >/dev/null; then
        say "installing tessark[$extras]; the build recompiles what changed since the last one"
    else
        say "installing tessark[$extras]: pip fetches the dependencies and the build compiles the C++ core," \
            "about 3.5 minutes on a new machine (one of them compiling, on two cores)"
    fi
    # Unbuffered, so that each step shows when it happens.
    if ! PYTHONUNBUFFERED=1 "$BIN/python" -m pip install -v --disable-pip-version-check --no-build-isolation \
        "$TESSARK_ROOT[$extras]" 2>&1 | tee "$log" | build_steps; then
        tail -n 30 "$log" >&2
        say "the install failed; pip's whole output is in $log"
        exit 1
    fi
}

# Of pip's -v output, one line per step, tagged as say tags its messages:
# scikit-build-core's stages ("*** Building project with Ninja..."), each
# compile and link as it ends ("[3/33] compiled src/octree/build.cpp"), and
# the packages pip fetches and installs (its long lists cut short). The
# first rule that matches prints.
build_steps() {
    local tag="[$TESSARK_SCRIPT]"
    sed -u -n -E \
        -e "s/^ *\*\*\* (.*)/$tag \1/p; t" \
        -e "s#^ *(\[[0-9]+/[0-9]+\]) Building CXX object [^ ]*\.dir/(.*/site-packages/)?(.*)\.o\$#$tag   \1 compiled \3#p; t" \
        -e "s#^ *(\[[0-9]+/[0-9]+\] .*)#$tag   \1#p; t" \
        -e "s/^ *((Collecting|Downloading) .*)/$tag pip: \1/p; t" \
        -e "s/^ *((Installing collected packages:|Successfully installed) .{60}).+/$tag pip: \1 .../p; t" \
        -e "s/^ *((Installing collected packages:|Successfully installed) .*)/$tag pip: \1/p" >&2
}

# Installs the wheel scripts/wheel.sh made in dist/, with the extras given.
install_wheel() {
    local extras="$1"
    local wheel=("$TESSARK_ROOT/dist"/tessark-*.whl)
    "$BIN/python" -m pip install -q --disable-pip-version-check "${wheel[0]}[$extras]"
    # An earlier run may have installed the same version: replace it.
    "$BIN/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "${wheel[0]}"
}

# Two runs in one checkout share .venv and build/: let the second wait. A
# script run by one that holds the lock (wheel.sh from test.sh) goes on.
if [ -z "${TESSARK_SETUP_LOCKED:-}" ]; then
    mkdir -p "$TESSARK_ROOT/build"
    exec {TESSARK_LOCK}>"$TESSARK_ROOT/build/.setup.lock"
    flock "$TESSARK_LOCK"
    export TESSARK_SETUP_LOCKED=1
fi

install_debian_packages
make_venv
