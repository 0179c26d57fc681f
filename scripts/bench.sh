#!/usr/bin/env bash
# The benchmarks: each prints its result as a ratio against a reference
# measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# the Spark benchmarks need PySpark, the metric tree's reference SliceLine
"$root/scripts/setup.sh" spark,bench
cd "$root"
exec "${ZQ_VENV:-.venv}/bin/python" bench/run.py "$@"
