"""The module table agrees with the source tree: each module file registers
exactly the module its path names (src/core/config.cpp is
zorq_quorvel.core.config, src/core/__init__.cpp the package
zorq_quorvel.core; a file that registers nothing is the code of the header
beside it), the package lists exactly those, and each imports."""
import importlib
import pathlib
import re

import pytest

import zorq_quorvel

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
REGISTRATION = re.compile(r'\bZQ_(MODULE|PACKAGE)\s*\(\s*\w+\s*,\s*"([^"]+)"\s*\)')
# the folders of shared code, which serve no module of their own
SHARED = {"host", "kernels"}

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="the source tree is not beside the tests")


def registrations():
    """(path relative to src, kind, dotted name) of every registration."""
    found = []
    for path in sorted(SRC.rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        # the macro's own definition lines are no registration
        for kind, dotted in REGISTRATION.findall(text):
            found.append((path.relative_to(SRC), kind, dotted))
    return found


def expected_name(relative):
    parts = list(relative.with_suffix("").parts)
    package = parts[-1] == "__init__"
    if package:
        parts = parts[:-1]
    return ".".join(["zorq_quorvel", *parts]), package


def test_every_module_file_registers_its_own_dotted_name():
    found = registrations()
    assert found, "no module registration found under src/"
    per_file = {}
    for relative, kind, dotted in found:
        per_file.setdefault(relative, []).append((kind, dotted))
    for relative, entries in per_file.items():
        assert relative.parts[0] not in SHARED, f"{relative} is shared code but registers {entries}"
        name, package = expected_name(relative)
        assert entries == [("PACKAGE" if package else "MODULE", name)], relative
    # a file among the modules that registers nothing is the support code
    # of its header, shared by the modules beside it
    for path in SRC.rglob("*.cpp"):
        relative = path.relative_to(SRC)
        if relative.parts[0] in SHARED or relative == pathlib.Path("module.cpp") or relative in per_file:
            continue
        assert path.with_suffix(".h").exists(), f"{relative} registers no module and is no header's code"


def is_support_path(relative):
    """A file of helpers says so by its place: its name ends in `support`
    or it sits in a folder whose name ends in `_support`."""
    return relative.stem.endswith("support") or any(part.endswith("_support") for part in relative.parts[:-1])


def test_files_without_a_module_say_so_by_their_place():
    modules = {relative.with_suffix("") for relative, _, _ in registrations()}
    unnamed = []
    for path in sorted([*SRC.rglob("*.h"), *SRC.rglob("*.cpp")]):
        relative = path.relative_to(SRC)
        if relative.parts[0] in SHARED or relative == pathlib.Path("module.cpp"):
            continue
        # a module's own header and code are named by the module
        if relative.with_suffix("") in modules or is_support_path(relative):
            continue
        unnamed.append(str(relative))
    assert not unnamed, f"helper files not named as such: {unnamed}"
    # and no module is named as if it were a helper
    assert not [m for m in modules if is_support_path(m.with_suffix(".cpp"))]


def test_the_package_lists_exactly_the_registered_modules():
    names = [dotted for _, _, dotted in registrations()]
    assert len(names) == len(set(names))
    assert len(zorq_quorvel._MODULES) == len(set(zorq_quorvel._MODULES))
    assert set(zorq_quorvel._MODULES) == set(names)


@pytest.mark.parametrize("name", sorted(zorq_quorvel._MODULES))
def test_every_listed_module_imports(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    is_package = hasattr(module, "__path__")
    assert is_package == any(dotted == name and kind == "PACKAGE" for _, kind, dotted in registrations())
    parent, _, child = name.rpartition(".")
    assert getattr(importlib.import_module(parent), child) is module
