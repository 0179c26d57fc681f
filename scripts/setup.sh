#!/usr/bin/env bash
# Creates the venv and installs the package with its test and benchmark
# extras into it. Sourced by the other scripts.
#
#   PYTHON        the interpreter (default python3); CPython 3.11 to 3.13
#   ZQ_VENV       the venv folder (default .venv)
#   ZQ_BUILD_DIR  the persistent build folder (default build/venv for .venv,
#                 build/venv-3.13 for .venv-3.13, ...)
#
# A venv made by another interpreter than PYTHON (another version, or another
# installation) is made again, and its build folder with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python="${PYTHON:-python3}"
venv="${ZQ_VENV:-.venv}"
builddir="${ZQ_BUILD_DIR:-build/${venv#.}}"
log="build/setup-${venv#.}.log"

# The interpreter a venv runs: its base installation and its full version.
describe='import os, sys; print(os.path.realpath(sys.base_prefix), sys.version.replace(chr(10), " "))'
wanted="$("$python" -c "$describe")"
if [ -x "$venv/bin/python" ]; then
  have="$("$venv/bin/python" -c "$describe" 2>/dev/null || echo "unusable")"
  if [ "$have" != "$wanted" ]; then
    echo "setup.sh: $venv runs $have; $python is $wanted: making $venv and $builddir again"
    rm -rf "$venv" "$builddir"
  fi
fi
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip
# The pinned build tools go into the venv (cmake and ninja included), and the
# build runs with the venv's bin first on PATH, so it needs none of the machine's.
"$venv/bin/python" -m pip install --quiet -r scripts/build-requirements.txt

# A persistent build folder keeps rebuilds incremental (ccache is used when
# present). The first build compiles about 360 files: minutes on 2 cores. Its
# progress (CMake's steps and ninja's "[n/N]" lines) is shown; everything pip
# says goes to the log, whose end is shown when the install fails.
mkdir -p build
echo "setup.sh: installing into $venv (build folder $builddir; the first build takes minutes, see README)"
status=0
PATH="$root/$venv/bin:$PATH" "$venv/bin/python" -m pip install -v --no-build-isolation \
  -Cbuild-dir="$builddir" ".[test,bench]" >"$log" 2>&1 &
pip_pid=$!
# Show the build's progress while pip runs (and stop following when it ends).
tail -n +1 -f --pid="$pip_pid" "$log" 2>/dev/null \
  | grep --line-buffered -E '^\s*(\*\*\* |\[[0-9]+/[0-9]+\] |Building wheel for )' \
  | sed -u -e 's/^\s*//' -e 's/^\(\[[0-9]*\/[0-9]*\] [A-Za-z]* [A-Za-z+]* [a-z]*\) .*\/\([^/]*\)$/\1 \2/' || true
wait "$pip_pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "setup.sh: the install failed (exit $status); the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit "$status"
fi
echo "setup.sh: $venv is ready"
