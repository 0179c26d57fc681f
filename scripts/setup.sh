#!/usr/bin/env bash
# Creates the venv and installs the package into it, with the extras named
# by the first argument (comma-separated: test, bench, spark, ...); without
# one, only the package and its dependencies (what the main job needs).
# Called by the other scripts: scripts/test.sh asks for "test,bench".
#
#   PYTHON        the interpreter (default python3): a command, a path or a
#                 version (python3.12, 3.12); a pyenv shim that does not run
#                 is passed over for the pyenv install of its version
#   ZQ_VENV       the venv folder (default .venv)
#   ZQ_BUILD_DIR  the persistent build folder (default build/venv for .venv,
#                 build/venv-3.13 for .venv-3.13, ...)
#
# A venv made by another interpreter than PYTHON (another version, or another
# installation) is made again, and its build folder with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
extras="${1:-}"
# shellcheck source=scripts/find_python.sh
. "$root/scripts/find_python.sh"
python="$(find_python "${PYTHON:-python3}")"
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
# The extras hold PySpark, a source distribution built in this venv without
# build isolation, so its build tools come with them.
if [ -n "$extras" ]; then
  "$venv/bin/python" -m pip install --quiet -r scripts/sdist-build-requirements.txt
fi

# A persistent build folder keeps rebuilds incremental (ccache is used when
# present). The first build runs 400 steps, about 10 CPU-minutes. Its
# progress (CMake's steps and ninja's "[n/N]" lines) is shown; everything pip
# says goes to the log, whose end is shown when the install fails.
mkdir -p build
echo "setup.sh: installing into $venv (build folder $builddir; the first build takes minutes, see README)"
status=0
PATH="$root/$venv/bin:$PATH" "$venv/bin/python" -m pip install -v --no-build-isolation \
  -Cbuild-dir="$builddir" ".${extras:+[$extras]}" >"$log" 2>&1 &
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
