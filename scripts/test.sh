#!/usr/bin/env bash
# The test suite: install, then run pytest through the installed module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
# The kernels' own C++ tests first: a kernel fault shows without the interpreter.
"$root/scripts/kernel_tests.sh"
# The store's tests also run against a private local PostgreSQL server.
"$root/scripts/postgres.sh" run .venv/bin/python -m pytest tests "$@"
# The expectation tests again, in the environment that has Great Expectations.
exec "$root/scripts/postgres.sh" run "$root/scripts/expectations.sh"
