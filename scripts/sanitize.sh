#!/usr/bin/env bash
# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer: builds
# the extension with both into its own venv (.venv-sanitize) and build folder
# (build/sanitize), then runs pytest with the sanitizer runtime preloaded into
# the (uninstrumented) interpreter. Any finding stops the run with a report.
# Arguments go to pytest (test paths given there replace the whole suite).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/find_python.sh
. "$root/scripts/find_python.sh"
python="$(find_python "${PYTHON:-python3}")"
# ZQ_SANITIZE_VENV names another venv (and build folder), for another interpreter
venv="${ZQ_SANITIZE_VENV:-.venv-sanitize}"
builddir=build/sanitize
[ "$venv" = .venv-sanitize ] || builddir="build/${venv#.}"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet -r scripts/build-requirements.txt -r scripts/sdist-build-requirements.txt
PATH="$root/$venv/bin:$PATH" "$venv/bin/python" -m pip install --quiet --no-build-isolation \
  -Cbuild-dir="$builddir" -Ccmake.define.ZQ_SANITIZE=ON ".[test]"

# The kernels' C++ tests under both sanitizers, leaks included.
ZQ_VENV="$venv" ZQ_SANITIZE=ON "$root/scripts/kernel_tests.sh"

# The runtime must come first; the C++ runtime beside it, so the sanitizer
# finds the exception machinery it wraps when it starts (the interpreter
# itself does not load it).
asan="$(${CXX:-c++} -print-file-name=libasan.so)"
cxxrt="$(${CXX:-c++} -print-file-name=libstdc++.so.6)"
if [ ! -e "$asan" ] || [ ! -e "$cxxrt" ]; then
  echo "sanitize.sh: the compiler has no libasan.so or libstdc++.so.6" >&2
  exit 1
fi
# CPython keeps its objects to the end (leaks are not findings here); one
# finding ends the run so its report is the last thing printed (pytest
# captures only what Python writes, so the report reaches the terminal).
# Findings inside the Java runtime of the Spark tests are not ours: they are
# suppressed by the library they are made in (scripts/asan-suppressions.txt).
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:suppressions=$root/scripts/asan-suppressions.txt${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# pymalloc hands out blocks of its own arenas, which the sanitizer cannot see:
# the interpreter's plain malloc lets it check every object
export PYTHONMALLOC=malloc
# The store's tests run against a private PostgreSQL server as in the plain
# suite; it starts before the sanitizer runtime is preloaded, which only the
# interpreter under test gets (the server's own programs must not load it).
exec "$root/scripts/postgres.sh" run env LD_PRELOAD="$asan $cxxrt${LD_PRELOAD:+ $LD_PRELOAD}" \
  "$venv/bin/python" -m pytest -p no:cacheprovider --capture=sys "${@:-tests}"
