# Sourced by scripts/setup.sh and .ci/run: find_python NAME prints the path of
# a CPython that runs for NAME, or says why there is none and fails.
#
# NAME is a command or a path (python3, python3.12, /usr/bin/python3) or a
# version (3.12). A command on PATH is taken when it runs; a pyenv shim of a
# version that no pyenv setting selects does not run ("command not found",
# exit 127), so for a versioned name (python3.12, 3.12) the pyenv install of
# that version is tried next: $PYENV_ROOT/versions/3.12.*/bin/python3.
find_python() {
  local wanted=$1 version="" candidate
  case "$wanted" in
    [0-9]*) version=$wanted wanted="python$wanted" ;;
    python[0-9]*.[0-9]*) version=${wanted#python} ;;
  esac
  for candidate in "$wanted" ${version:+"${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python3}; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys' >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  echo "no CPython runs for '$1': neither '$wanted' on PATH${version:+ nor a pyenv install of $version} starts" >&2
  return 1
}
