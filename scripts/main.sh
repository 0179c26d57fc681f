#!/usr/bin/env bash
# The main job: install, then scan the bundled sample data.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
exec "${ZQ_VENV:-.venv}/bin/python" examples/scan_sample.py "$@"
