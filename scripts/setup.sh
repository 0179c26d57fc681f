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
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" \
  "nanobind==3.1.0; python_version>='3.10'" "nanobind==2.9.2; python_version<'3.10'"
# A persistent build folder keeps rebuilds incremental (ccache is used when present).
.venv/bin/python -m pip install --quiet --no-build-isolation -Cbuild-dir=build/venv ".[test,bench]"
