"""Every name the native modules import through the import cache, written as
a literal key imp("a.b.C") / opt_imp("a.b.C") in the source, resolves against
the installed dependencies the way the cache resolves it: the first part is
imported, each further part is an attribute of the object so far or else the
submodule of that name. An optional key may fail only when its top-level
package is not installed; a key of a newer interpreter's library (used only
by code compiled for that interpreter) is checked there."""
import importlib
import importlib.util
import pathlib
import re
import sys

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
KEY = re.compile(r'\b(opt_imp|imp)\(\s*"([^"]+)"\s*\)')

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="the source tree is not beside the tests")


def literal_keys():
    keys = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        for call, key in KEY.findall(path.read_text(encoding="utf-8")):
            keys.setdefault((call, key), path.relative_to(SRC).as_posix())
    return keys


KEYS = literal_keys()

# Keys of the interpreter's own library that exist from a version on, with
# that version.
NEWER_LIBRARY = {"sys.monitoring": (3, 12)}


def resolve(dotted):
    parts = dotted.split(".")
    prefix = parts[0]
    current = importlib.import_module(prefix)
    for part in parts[1:]:
        prefix += "." + part
        current = getattr(current, part) if hasattr(current, part) else importlib.import_module(prefix)
    return current


def test_the_source_has_keys():
    assert any(call == "imp" for call, _ in KEYS)


@pytest.mark.parametrize("call, key", sorted(KEYS), ids=[f"{c}:{k}" for c, k in sorted(KEYS)])
def test_key_resolves(call, key):
    top = key.split(".")[0]
    if call == "opt_imp" and importlib.util.find_spec(top) is None:
        pytest.skip(f"{top} is not installed")
    for prefix, version in NEWER_LIBRARY.items():
        if (key == prefix or key.startswith(prefix + ".")) and sys.version_info < version:
            pytest.skip(f"{prefix} is new in CPython {version[0]}.{version[1]}")
    try:
        resolve(key)
    except (ImportError, AttributeError) as error:
        pytest.fail(f'{call}("{key}") in src/{KEYS[(call, key)]} does not resolve: {error!r}')
