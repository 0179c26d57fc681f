#!/usr/bin/env bash
# The benchmarks: each prints its result as a ratio against a reference
# measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/python bench/run.py "$@"
