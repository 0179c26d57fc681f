#!/usr/bin/env bash
# The numeric kernels' own C++ tests (tests/kernels), built and run without
# the interpreter. ZQ_SANITIZE=ON builds them with AddressSanitizer and UBSan.
# Uses the cmake and ninja of the venv made by scripts/setup.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
venv="${ZQ_VENV:-.venv}"
sanitize="${ZQ_SANITIZE:-OFF}"
build="build/kernel-tests"
[ "$sanitize" = "ON" ] && build="build/kernel-tests-sanitize"
export PATH="$root/$venv/bin:$PATH"
cmake -S tests/kernels -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
"$build/kernel_tests"
