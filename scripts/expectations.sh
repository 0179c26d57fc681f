#!/usr/bin/env bash
# The expectation tests in the environment that has Great Expectations
# (.venv-ge, numpy 1.26.4): the library needs numpy < 2, so it cannot share
# .venv. The package installed there is the wheel of .venv's persistent
# build, so nothing is compiled a second time. ZQ_VENV=.venv-3.12 uses
# .venv-3.12-ge and the build of .venv-3.12. Run it under
# scripts/postgres.sh, as the main suite is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/find_python.sh
. "$root/scripts/find_python.sh"
python="$(find_python "${PYTHON:-python3}")"
venv="${ZQ_VENV:-.venv}"
builddir="${ZQ_BUILD_DIR:-build/${venv#.}}"
ge="$venv-ge"
wheels="build/expectations-wheel${venv#.venv}"
# A Great Expectations venv of another interpreter version than PYTHON
# cannot take the wheel built for PYTHON: it is made again.
version='import sys; print(*sys.version_info[:2])'
if [ -x "$ge/bin/python" ] && [ "$("$ge/bin/python" -c "$version" 2>/dev/null)" != "$("$python" -c "$version")" ]; then
  rm -rf "$ge"
fi
if [ ! -x "$ge/bin/python" ]; then
  "$python" -m venv "$ge"
fi
"$ge/bin/python" -m pip install --quiet -r scripts/expectations-requirements.txt
rm -rf "$wheels"
PATH="$root/$venv/bin:$PATH" "$venv/bin/python" -m pip wheel --quiet --no-deps --no-build-isolation \
  -Cbuild-dir="$builddir" . -w "$wheels"
"$ge/bin/python" -m pip install --quiet --no-deps --force-reinstall "$wheels"/zorq_quorvel-*.whl
exec "$ge/bin/python" -m pytest tests/core/test_expectations.py tests/core/pipelines/test_ge_pipeline.py \
  tests/core/snapshots/test_validation_scans.py tests/spark/test_expectation_scans_on_spark.py -p no:cacheprovider "$@"
