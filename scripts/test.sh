#!/usr/bin/env bash
# The test suite: install with the test and benchmark extras (the main job
# installs neither), then run pytest through the installed module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test,bench
cd "$root"
# The kernels' own C++ tests first: a kernel fault shows without the interpreter.
"$root/scripts/kernel_tests.sh"
# The tests of both stores (core and engine) also run against a private local
# PostgreSQL server: the fixtures read its URL from ZQ_TEST_POSTGRES_URL.
"$root/scripts/postgres.sh" run "${ZQ_VENV:-.venv}/bin/python" -m pytest tests "$@"
# The expectation tests again, in the environment that has Great Expectations.
exec "$root/scripts/postgres.sh" run "$root/scripts/expectations.sh"
