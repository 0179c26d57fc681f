#!/usr/bin/env bash
# Creates .venv (once) and installs the package with its test and benchmark
# extras into it. Sourced by the other scripts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
# The pinned build tools go into the venv (cmake and ninja included), and the
# build runs with the venv's bin first on PATH, so it needs none of the machine's.
.venv/bin/python -m pip install --quiet -r scripts/build-requirements.txt
# A persistent build folder keeps rebuilds incremental (ccache is used when present).
PATH="$root/.venv/bin:$PATH" .venv/bin/python -m pip install --quiet --no-build-isolation \
  -Cbuild-dir=build/venv ".[test,bench]"
