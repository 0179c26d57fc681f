#!/usr/bin/env bash
# The test suite: install, then run pytest through the installed module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/python -m pytest tests "$@"
