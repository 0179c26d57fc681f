#!/usr/bin/env bash
# The expectation tests in the environment that has Great Expectations
# (.venv-ge, numpy 1.26.4): the library needs numpy < 2, so it cannot share
# .venv. The package installed there is the wheel of .venv's persistent
# build, so nothing is compiled a second time. Run it under
# scripts/postgres.sh, as the main suite is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/find_python.sh
. "$root/scripts/find_python.sh"
python="$(find_python "${PYTHON:-python3}")"
if [ ! -x .venv-ge/bin/python ]; then
  "$python" -m venv .venv-ge
fi
.venv-ge/bin/python -m pip install --quiet -r scripts/expectations-requirements.txt
rm -rf build/expectations-wheel
PATH="$root/.venv/bin:$PATH" .venv/bin/python -m pip wheel --quiet --no-deps --no-build-isolation \
  -Cbuild-dir=build/venv . -w build/expectations-wheel
.venv-ge/bin/python -m pip install --quiet --no-deps --force-reinstall build/expectations-wheel/zorq_quorvel-*.whl
exec .venv-ge/bin/python -m pytest tests/core/test_expectations.py tests/core/pipelines/test_ge_pipeline.py \
  tests/core/snapshots/test_validation_scans.py -p no:cacheprovider "$@"
