"""The layering the source keeps: the Spark back end includes nothing of the
pandas back end (what both share lives in src/core/datasets/), and every
object a module hands out to other modules as C++ (a ModuleObject of a
PackageModule) is an attribute of the module it names, so its first use
from elsewhere finds it once the module is imported; and no two modules
reach each other through their includes, directly or through others."""
import importlib
import pathlib
import re

import pytest

import zorq_quorvel  # noqa: F401  (installs the package's module finder)

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
PACKAGE_MODULE = re.compile(r'\bPackageModule\s+(\w+)\s*\{\s*"([^"]+)"\s*\}')
MODULE_OBJECT = re.compile(r'\bModuleObject\s+(\w+)\s*\{\s*(\w+)\s*,\s*"([^"]+)"\s*\}')

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="the source tree is not beside the tests")


def sources(folder):
    return [path for path in sorted((SRC / folder).rglob("*")) if path.suffix in (".cpp", ".h")]


def test_spark_includes_nothing_of_the_pandas_back_end():
    crossing = [
        f"{path.relative_to(SRC)} includes {header}"
        for path in sources("spark")
        for header in INCLUDE.findall(path.read_text(encoding="utf-8"))
        if header.startswith("core/datasets/pandas/")
    ]
    assert sources("spark") and not crossing, crossing


def module_objects():
    """(source file, dotted module, attribute) of every ModuleObject."""
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8")
        modules = dict(PACKAGE_MODULE.findall(text))
        for _, module, attribute in MODULE_OBJECT.findall(text):
            if module in modules:
                found.append((path.relative_to(SRC).as_posix(), modules[module], attribute))
    return found


OBJECTS = module_objects()


def test_the_source_has_module_objects():
    assert any(source.startswith("core/datasets/") for source, _, _ in OBJECTS)
    assert any(source.startswith("spark/") for source, _, _ in OBJECTS)


@pytest.mark.parametrize("source, module, attribute", OBJECTS, ids=[f"{m}.{a}" for _, m, a in OBJECTS])
def test_module_object_is_an_attribute_of_its_module(source, module, attribute):
    if module.startswith("zorq_quorvel.spark"):
        pytest.importorskip("pyspark")
    assert hasattr(importlib.import_module(module), attribute), f"src/{source}"


def module_graph():
    """Module file -> the module files it reaches through its includes (a
    helper file that is no module is passed through, not a stop)."""
    includes, modules = {}, set()
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.parts[len(SRC.parts)] in ("host", "kernels"):
            continue
        node = path.relative_to(SRC).with_suffix("").as_posix()
        text = path.read_text(encoding="utf-8")
        if path.suffix == ".cpp" and "ZQ_MODULE(" in text:
            modules.add(node)
        includes.setdefault(node, set()).update(
            pathlib.PurePosixPath(header).with_suffix("").as_posix() for header in INCLUDE.findall(text)
        )
    graph = {}
    for module in modules:
        reached, seen, stack = set(), {module}, list(includes.get(module, ()))
        while stack:
            node = stack.pop()
            if node in seen:
                continue
            seen.add(node)
            if node in modules:
                reached.add(node)
            else:
                stack.extend(includes.get(node, ()))
        graph[module] = reached
    return graph


def circles(graph):
    """The circles a depth-first walk of `graph` meets (each as a list of
    nodes ending where it started); empty when the graph has none."""
    done, found = set(), []
    for start in sorted(graph):
        if start in done:
            continue
        path, stack = [start], [iter(sorted(graph[start]))]
        while stack:
            step = next(stack[-1], None)
            if step is None:
                done.add(path.pop())
                stack.pop()
            elif step in path:
                found.append(path[path.index(step):] + [step])
            elif step not in done:
                path.append(step)
                stack.append(iter(sorted(graph[step])))
    return found


def test_the_circle_search_finds_a_circle():
    assert circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c", "a"]]
    assert circles({"a": {"b", "c"}, "b": {"c"}, "c": set()}) == []


def test_no_two_modules_reach_each_other_through_their_includes():
    graph = module_graph()
    assert len(graph) > 100
    found = circles(graph)
    assert not found, found[:3]
