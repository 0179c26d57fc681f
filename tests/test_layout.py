"""The layering the source keeps: the Spark back end includes nothing of the
pandas back end (what both share lives in src/core/datasets/), and every
object a module hands out to other modules as C++ (a ModuleObject of a
PackageModule) is an attribute of the module it names, so its first use
from elsewhere finds it once the module is imported; and no two modules
reach each other through their includes, directly or through others."""
import collections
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
    """(source file, dotted module, attribute) of every ModuleObject, its
    module named in the same file or in a header the file includes,
    directly or through others (a module's objects may be declared in a
    header below the module's own)."""
    texts = {path.relative_to(SRC).as_posix(): path.read_text(encoding="utf-8")
             for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h")}

    def visible_modules(source):
        modules, seen, stack = {}, set(), [source]
        while stack:
            name = stack.pop()
            if name in seen or name not in texts:
                continue
            seen.add(name)
            for variable, dotted in PACKAGE_MODULE.findall(texts[name]):
                modules.setdefault(variable, dotted)
            stack.extend(reversed(INCLUDE.findall(texts[name])))
        return modules

    found = []
    for source, text in texts.items():
        declared = MODULE_OBJECT.findall(text)
        modules = visible_modules(source) if declared else {}
        found.extend((source, modules[module], attribute) for _, module, attribute in declared if module in modules)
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


def pair_graph(folder=""):
    """Source+header pair of `folder` (its path without the suffix; all of
    src/ by default) -> the pairs of the folder its source or header
    includes."""
    inside = folder + "/" if folder else ""
    graph = {}
    for path in sources(folder):
        node = path.relative_to(SRC).with_suffix("").as_posix()
        included = (pathlib.PurePosixPath(header).with_suffix("").as_posix()
                    for header in INCLUDE.findall(path.read_text(encoding="utf-8")))
        graph.setdefault(node, set()).update(other for other in included if other.startswith(inside))
    for node, reached in graph.items():
        reached.intersection_update(graph)
        reached.discard(node)
    return graph


def pair_loops(graph):
    """The groups of nodes of `graph` that reach one another (each sorted,
    of two nodes or more), sorted: every loop, however many circles it
    holds."""
    reach = {}
    for start in graph:
        seen, stack = set(), list(graph[start])
        while stack:
            node = stack.pop()
            if node not in seen:
                seen.add(node)
                stack.extend(graph[node])
        reach[start] = seen
    groups = {tuple(sorted(other for other in reach[node] if node in reach[other])) for node in graph}
    return sorted(group for group in groups if len(group) > 1)


def described(loop, graph):
    """A loop as the includes that make it: "a includes b; b includes a"."""
    return "; ".join(f"{node} includes {', '.join(sorted(graph[node] & set(loop)))}" for node in loop)


@pytest.mark.parametrize("graph, loops", [
    ({"a": {"b"}, "b": {"a"}, "c": {"a"}}, [("a", "b")]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a", "d"}, "d": {"e"}, "e": {"d"}, "f": set()}, [("a", "b", "c"), ("d", "e")]),
    ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, []),
])
def test_the_loop_search_finds_every_loop(graph, loops):
    assert pair_loops(graph) == loops


# The folders whose source+header pairs include one another in one direction:
# no pair includes a pair that includes it (a pair whose source includes a
# header that includes its own header is a circle the file graph misses).
ONE_WAY_FOLDERS = ["core/algorithms", "core/datasets", "core/pipelines", "core/snapshots", "engine/implementations/scanner",
                   "host", "kernels", "spark"]


@pytest.mark.parametrize("folder", ONE_WAY_FOLDERS)
def test_no_source_and_header_pair_includes_one_that_includes_it(folder):
    graph = pair_graph(folder)
    assert len(graph) > 10
    found = circles(graph)
    assert not found, found[:3]


def test_no_source_and_header_pair_of_the_source_includes_one_that_includes_it():
    graph = pair_graph()
    assert len(graph) > 400
    found = [described(loop, graph) for loop in pair_loops(graph)]
    if found:
        pytest.fail("pairs that include one another:\n" + "\n".join(found), pytrace=False)


def test_the_daemon_parts_include_one_way():
    """The daemon's module includes its worker transport and what the two
    share; the transport includes what they share, and nothing includes
    the module back."""
    graph = pair_graph("engine/daemons")
    support = "engine/daemons/full/daemon_support/"
    assert graph.get("engine/daemons/full/daemon", set()) >= {support + "worker_transport", support + "request_serving"}
    assert support + "request_serving" in graph[support + "worker_transport"]
    assert not [node for node, reached in graph.items() if "engine/daemons/full/daemon" in reached]
    assert not graph[support + "request_serving"] & {"engine/daemons/full/daemon", support + "worker_transport"}
    found = circles(graph)
    assert not found, found[:3]
    # Calls follow the includes: what a support header declares is defined in
    # its own source, never in the module that includes it (the module would
    # then be called back by the part below it).
    daemon = (SRC / "engine/daemons/full/daemon.cpp").read_text(encoding="utf-8")
    for header in (SRC / "engine/daemons/full/daemon_support").glob("*.h"):
        for name in re.findall(r"^\w[\w:<>,* &]*?\b(\w+)\s*\([^;{]*\)\s*;", header.read_text(encoding="utf-8"), re.M):
            assert not re.search(r"\bzq::full_daemon::" + name + r"\s*\(", daemon), (
                f"{name}, declared in {header.name}, is defined in daemon.cpp"
            )


# The code scanner's parts from the bottom up, then its module, then the
# lineage program, which runs a scan through the module: each includes only
# those before it, and reaches the ones after it (the trace function's entry
# points, the module's engine class) through its TracerState and what the
# module hands down as it is made.
SCANNER_PARTS = ["code_scanner_support/cpython_frames", "code_scanner_support/tracer_state",
                 "code_scanner_support/user_code", "code_scanner_support/skip_folders",
                 "code_scanner_support/call_sites", "code_scanner_support/capture", "code_scanner_support/model_calls",
                 "code_scanner_support/hooks", "code_scanner_support/frame_gate", "code_scanner_support/monitoring",
                 "code_scanner_support/trace_function", "code_scanner", "code_scanner_support/lineage_program"]


def test_the_code_scanner_parts_include_downwards_only():
    folder = "engine/implementations/scanner/"
    graph = pair_graph(folder.rstrip("/"))
    parts = {part: graph[folder + part] for part in SCANNER_PARTS}
    assert sorted(node for node in graph if node.startswith(folder + "code_scanner_support/")) == sorted(
        folder + part for part in SCANNER_PARTS if part.startswith("code_scanner_support/"))
    upwards = [
        f"{part} includes {other[len(folder):]}"
        for position, part in enumerate(SCANNER_PARTS)
        for other in parts[part]
        if other[len(folder):] in SCANNER_PARTS and SCANNER_PARTS.index(other[len(folder):]) > position
    ]
    assert not upwards, upwards


# ------------------------------------------------------------ folders in layers
#
# Each folder's parts (its sub-folders, each with all it holds, and its own
# source+header pairs) stand in layers: a part includes only the parts below
# it, so no part includes, directly or through other parts of the folder, a
# part that includes it. In src/core the store (db/) is below the chart
# summaries and the pipelines, the pipelines below the snapshots. A crossing
# listed below is one the package's own layout makes: modules whose files
# the package fixes, in one folder with what they use.

FOLDER_CROSSINGS = [
    ("engine/anomaly_detection", "core/", "detectors/",
     "the package's core holds the bases the detectors derive from and, beside them, the algorithm wrappers that "
     "run the detectors' rule helpers"),
    ("engine/anomaly_detection", "core/", "interpreters/",
     "the same core holds the algorithm wrappers that hand their rules to the interpreters, and the base the "
     "interpreters derive from"),
    ("engine/implementations/scanner", "code_scanner_support/", "code_scanner",
     "the lineage program, a part of the scanner's support folder, runs a scan through the module (SCANNER_PARTS "
     "holds the order of the parts)"),
]


def folder_part(path, folder):
    """The part of `folder` that the file `path` lies in: a sub-folder
    ("name/") or a source+header pair ("name")."""
    rest = path[len(folder) + 1:] if folder else path
    head, _, tail = rest.partition("/")
    return head + "/" if tail else pathlib.PurePosixPath(head).stem


def folder_graphs(files):
    """folder -> (part -> the parts of the folder it includes), for every
    folder of `files` (path -> the headers it includes)."""
    folders = {""}
    for path in files:
        parts = path.split("/")[:-1]
        folders.update("/".join(parts[:count]) for count in range(1, len(parts) + 1))
    graphs = {}
    for folder in sorted(folders):
        inside = folder + "/" if folder else ""
        graph = {}
        for path, headers in files.items():
            if not path.startswith(inside):
                continue
            part = folder_part(path, folder)
            graph.setdefault(part, set()).update(
                other for other in (folder_part(header, folder) for header in headers
                                    if header.startswith(inside) and header in files) if other != part)
        graphs[folder] = graph
    return graphs


def folder_loops(files, crossings=()):
    """"folder: a includes b; b includes a" for every group of parts of a
    folder that include one another, leaving out the `crossings` (folder,
    part, included part)."""
    found = []
    for folder, graph in folder_graphs(files).items():
        for part, reached in graph.items():
            reached.difference_update(other for where, which, other, *_ in crossings if (where, which) == (folder, part))
        for loop in pair_loops(graph):
            found.append(f"{folder or 'src'}: {described(loop, graph)}")
    return found


@pytest.mark.parametrize("files, loops", [
    ({"core/db/handlers.cpp": ["core/charting.h"], "core/charting.cpp": ["core/db/models/session.h"],
      "core/charting.h": [], "core/db/models/session.h": []},
     ["core: charting includes db/; db/ includes charting"]),
    ({"core/pipelines/eda.cpp": ["core/snapshots/rows.h"], "core/snapshots/rows.h": [],
      "core/snapshots/scan.cpp": ["core/pipelines/pipeline.h"], "core/pipelines/pipeline.h": []},
     ["core: pipelines/ includes snapshots/; snapshots/ includes pipelines/"]),
    ({"core/db/handlers.cpp": ["core/db/models/user.h", "core/config.h"], "core/db/models/user.h": [],
      "core/config.h": [], "core/snapshots/scan.cpp": ["core/db/models/user.h"]}, []),
    ({"a/x.cpp": ["a/b/y.h"], "a/b/y.h": [], "a/b/z.cpp": ["a/x.h"], "a/x.h": []},
     ["a: b/ includes x; x includes b/"]),
])
def test_the_folder_search_finds_parts_that_include_one_another(files, loops):
    assert folder_loops(files) == loops


def include_table():
    return {path.relative_to(SRC).as_posix(): INCLUDE.findall(path.read_text(encoding="utf-8"))
            for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h")}


def test_each_folder_includes_only_the_parts_below_it():
    files = include_table()
    graphs = folder_graphs(files)
    assert {"core", "core/pipelines", "engine", "spark"} <= set(graphs)
    found = folder_loops(files, FOLDER_CROSSINGS)
    if found:
        pytest.fail("parts of a folder that include one another:\n" + "\n".join(found), pytrace=False)


def test_every_folder_crossing_is_still_made():
    graphs = folder_graphs(include_table())
    stale = [f"{folder}: {part} includes {other}" for folder, part, other, _ in FOLDER_CROSSINGS
             if other not in graphs.get(folder, {}).get(part, set())]
    assert not stale, f"no longer made (remove them from the list): {stale}"


# ------------------------------------------------------------ our modules reached by name
#
# A module reaches another module of the package through that module's header
# (a C++ call, or a ModuleObject for what its top level builds); a name the
# system makes replaceable is read through replaceable(module, name, why). No
# module outside src/host/ imports one of ours by name: no import_module, imp,
# opt_imp, nanobind's or the interpreter's import of a "zorq_quorvel..." key, of a constant holding one or of a key
# built at run time, no importlib import function, and no per-file helper
# that hands out our modules' attributes by name.

IMPORT_CALL = re.compile(r"(?<![\w.>])(import_module|opt_imp|imp|module_::import_|PyImport_Import\w*)\s*\(")
STRING_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'|//[^\n]*|/\*.*?\*/', re.DOTALL)
PLAIN_LITERAL = re.compile(r'\s*"((?:\\.|[^"\\\n])*)"\s*')
IMPORT_FUNCTIONS = {"importlib.import_module", "importlib.__import__", "builtins.__import__"}
NAME_HELPER = re.compile(r"\bnb::(?:object|module_)\s+(module_attr|module_of|own_module|module_class)\s*\(")

# Imports by a key that is not written in the call, each for a reason of its
# own: (source, the key as written, why).
ALLOWED_KEYS = [
    ("engine/anomaly_detection/data_firewall/config_parser.cpp", "prefix.c_str()",
     "the firewall configuration names the class to load by its dotted module path: resolving the user's name is "
     "the feature (only the scopes the parser registers are imported)"),
    ("engine/anomaly_detection/data_firewall/config_parser.cpp", "path.c_str()",
     "the same user-given dotted path, in one of the scope's sub-modules"),
    ("engine/implementations/scanner/code_scanner.cpp", "name.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 0",
     "runs the import statements a scanned script begins with, the script's own names, before its tracing starts"),
    ("engine/entities/scanner/datastate_objects.cpp", "library.module",
     "probes the optional third-party libraries whose objects the data-state kinds wrap, from its own table"),
]


def code_of(text):
    """The source with its comments blanked (strings kept), so a comment that
    names a call is no call."""
    return STRING_OR_COMMENT.sub(lambda found: " " if found.group(0).startswith("/") else found.group(0), text)


def call_argument(code, start):
    """The text between the parenthesis that opens at `start` and the one
    that closes it."""
    depth, position = 0, start
    while position < len(code):
        literal = STRING_OR_COMMENT.match(code, position) if code[position] in "\"'" else None
        if literal:
            position = literal.end() - 1
        elif code[position] == "(":
            depth += 1
        elif code[position] == ")":
            depth -= 1
            if depth == 0:
                return code[start + 1:position].strip()
        position += 1
    return code[start + 1:].strip()


def reaches_by_name(source, text):
    """The ways `text` (the source file `source`) reaches our modules by
    name: (source, what), one per call or helper."""
    code = code_of(text)
    allowed = {key for where, key, _ in ALLOWED_KEYS if where == source}
    strings = [found.span() for found in STRING_OR_COMMENT.finditer(code)]
    found = []
    for call in IMPORT_CALL.finditer(code):
        if any(begin < call.start() < end for begin, end in strings):
            continue  # text inside a string
        argument = call_argument(code, call.end() - 1)
        literal = PLAIN_LITERAL.fullmatch(argument)
        if literal is None:
            if argument not in allowed:
                found.append((source, f"{call.group(1)}({argument}): a key that is not written in the call"))
        elif literal.group(1).startswith("zorq_quorvel") or literal.group(1) in IMPORT_FUNCTIONS:
            found.append((source, f'{call.group(1)}("{literal.group(1)}")'))
    found.extend((source, f"{helper}(): a helper that hands out a module's names") for helper in NAME_HELPER.findall(code))
    return found


def source_files():
    for path in sorted(SRC.rglob("*")):
        relative = path.relative_to(SRC).as_posix()
        if path.suffix in (".cpp", ".h") and not relative.startswith("host/"):
            yield relative, path.read_text(encoding="utf-8")


@pytest.mark.parametrize("text, expected", [
    ('m = import_module("zorq_quorvel.core.config");', ['import_module("zorq_quorvel.core.config")']),
    ('const char *kModule = "zorq_quorvel.x";\nnb::object o = import_module(kModule).attr("y");',
     ["import_module(kModule): a key that is not written in the call"]),
    ('auto t = imp("zorq_quorvel.core.snapshots.snapshots.Snapshot");',
     ['imp("zorq_quorvel.core.snapshots.snapshots.Snapshot")']),
    ('auto o = opt_imp("zorq_quorvel.spark.support");', ['opt_imp("zorq_quorvel.spark.support")']),
    ('auto r = nb::module_::import_("zorq_quorvel.a").attr("B");', ['module_::import_("zorq_quorvel.a")']),
    ('PyObject *m = PyImport_ImportModule(name);', ["PyImport_ImportModule(name): a key that is not written in the call"]),
    ('auto l = import_module((std::string(prefix) + name).c_str());',
     ["import_module((std::string(prefix) + name).c_str()): a key that is not written in the call"]),
    ('m.attr("_") = imp("importlib.import_module")("zorq_quorvel.a");', ['imp("importlib.import_module")']),
    ('nb::object module_attr(const char *name) { return own.get().attr(name); }',
     ["module_attr(): a helper that hands out a module's names"]),
    ('auto frame = imp("pandas.DataFrame"); auto spark = opt_imp("pyspark.sql");', []),
    ('// import_module(kModule) once read the module\nauto p = imp("json.dumps");', []),
    ('nb::object o = replaceable(utils_module, "split_dataset", kWhy);', []),
    ('log("the call imp(\\"x\\") failed"); char quote = \'"\'; auto o = imp("zorq_quorvel.a");',
     ['imp("zorq_quorvel.a")']),
])
def test_the_search_for_reaches_by_name_finds_each_kind(text, expected):
    assert [what for _, what in reaches_by_name("core/example.cpp", text)] == expected


def test_no_module_reaches_ours_by_name():
    found = [reach for source, text in source_files() for reach in reaches_by_name(source, text)]
    assert not found, found


def test_every_allowed_key_is_still_used():
    texts = dict(source_files())
    stale = [f"{source}: {key}" for source, key, _ in ALLOWED_KEYS if f"({key})" not in code_of(texts.get(source, ""))]
    assert not stale, f"no longer needed (remove them from the list): {stale}"


# ------------------------------------------------------------ our own functions called by name
#
# A name our own code defines (bound at a module's top level as
# `m.attr("X") = ...`, handed out as a ModuleObject, re-exported with
# from_import, or a member of a class it builds: a method, class or static
# method, property or class attribute) is called through the C++ header of the
# module that defines it (a function, or a ClassMember its class keeps as it
# is built); a call of it read from one of our modules or classes
# (`module.attr("X")(...)`, `store_class.get().attr("X")(...)`, through a
# helper that hands out one of them, or handed to kw_call/call_kw) is a road
# by string the header could take, at a module's top level too (a decorator
# the module just defined is applied in C++). A name the system makes
# replaceable is read through replaceable(module, name, why) instead, which
# says why; a hook a subclass overrides is called on the instance, which is
# none of these receivers.

MODULE = r'(?:(?<![\w.>])(?:\w+\.)?(?:m|module|owner|mod|package)\b|\b\w+_module\.get\(\))'
ASSIGNED_NAME = re.compile(r'\.attr\("(\w+)"\)\s*=(?!=)')
CLASS_MEMBER = re.compile(r'\.(?:method|classmethod|staticmethod|abstract|abstract_property|property|function)'
                          r'\(\s*"(\w+)"|\.attr\(\s*"(\w+)"\s*,|\bns\["(\w+)"\]\s*=(?!=)')
RE_EXPORTED = re.compile(r'\bfrom_import\(\s*[\w:.()]+\s*,\s*(?:"zorq_quorvel[\w.]*"|[\w:]+\.get\(\))\s*,\s*\{([^}]*)\}')
QUOTED_NAME = re.compile(r'"(\w+)"')
OBJECT_HELPER = re.compile(r'\bnb::object\s+(\w+)\s*\(\s*\)\s*(?:const\s*)?\{\s*return\s+(?:\w+::)*(\w+)\.get\(\)\s*;\s*\}')


def our_receivers(texts):
    """The C++ names that hand out one of our modules or classes: every
    PackageModule and ModuleObject variable, and the helpers that return
    one of them (`nb::object store() { return store_class.get(); }`)."""
    texts = [code_of(text) for text in texts]
    variables = {variable for text in texts for variable, _ in PACKAGE_MODULE.findall(text)}
    variables |= {variable for text in texts for variable, _, _ in MODULE_OBJECT.findall(text)}
    helpers = {helper for text in texts for helper, variable in OBJECT_HELPER.findall(text) if variable in variables}
    return variables, helpers


def receiver_pattern(variables, helpers):
    """A module receiver, or one of `variables` read with .get(), or a call of one of `helpers`."""
    kinds = [MODULE]
    if variables:
        kinds.append(r'(?<![\w.>])(?:\w+::)*(?:' + "|".join(sorted(variables)) + r')\.get\(\)')
    if helpers:
        kinds.append(r'(?<![\w.>])(?:\w+::)*(?:' + "|".join(sorted(helpers)) + r')\(\)')
    return "(?:" + "|".join(kinds) + ")"


def names_our_code_defines(texts):
    """Every module attribute the source binds, hands out or re-exports, and
    every member of the classes it builds."""
    names = set()
    for text in texts:
        code = code_of(text)
        names.update(ASSIGNED_NAME.findall(code))
        names.update(attribute for _, _, attribute in MODULE_OBJECT.findall(code))
        names.update(name for pair in CLASS_MEMBER.findall(code) for name in pair if name)
        names.update(re_exported_names([text]))
    return names


def re_exported_names(texts):
    """Every name a module re-exports from another of ours with from_import."""
    names = set()
    for text in texts:
        for listed in RE_EXPORTED.findall(code_of(text)):
            names.update(QUOTED_NAME.findall(listed))
    return names


def own_names_called_by_name(source, text, own_names, variables=(), helpers=()):
    """(source, name) of each call of one of `own_names` read from one of our
    modules or classes (a module receiver, one of `variables` read with
    .get(), or what one of `helpers` returns)."""
    called = calls_read_from(receiver_pattern(variables, helpers), code_of(text))
    return [(source, name) for _, name in called if name in own_names]


def calls_read_from(receiver, code):
    """(receiver, name) of each name read from what the pattern `receiver`
    matches and called there, or handed to kw_call/call_kw."""
    called = re.findall(r'(' + receiver + r')\.attr\("(\w+)"\)\s*\(', code)
    called += re.findall(r'\b(?:kw_call|call_kw)\s*\(\s*(' + receiver + r')\.attr\("(\w+)"\)\s*[,)]', code)
    return called


@pytest.mark.parametrize("text, expected", [
    ('nb::object c = module.attr("get_histogram_calculator")(type);', ["get_histogram_calculator"]),
    ('return owner.attr("output_to_dataframe") (result);', ["output_to_dataframe"]),
    ('nb::object s = package.attr("Store")();', ["Store"]),
    ('steps.append(kw_call(module.attr("Store"), {}, {{"name", name}}));', ["Store"]),
    ('return call_kw(test.module.attr("Store"), nb::tuple(), arguments);', ["Store"]),
    ('nb::object d = m.attr("get_session")("dataset");', ["get_session"]),
    ('auto s = kw_call(store_module.get().attr("Store"), {}, {});', ["Store"]),
    ('nb::object o = replaceable(config_module, "get_config", kWhy)();', []),
    ('nb::object d = module.attr("DEFAULT_ISSUE_LIMIT");', []),
    ('// once module.attr("get_session")() opened it\nnb::object s = store::get_session();', []),
    ('nb::object f = module.attr("not_ours")(x);', []),
    ('kw_call(frame.attr("Store"), {}, {}); dataset.attr("get_session")();', []),
    # our classes, read through their ModuleObject or a helper that returns one
    ('nb::object u = store::user_table.get().attr("get_current_user")(session);', ["get_current_user"]),
    ('pipelines::pipeline_class.get().attr("run")(self);', ["run"]),
    ('call_kw(pipelines::pipeline_class.get().attr("__init__"), nb::make_tuple(self), arguments);', ["__init__"]),
    ('nb::object c = differential().attr("calc_moments")(frame, column);', ["calc_moments"]),
    ('nb::object r = test_class.get().attr("model_validate")(config);', []),
    ('nb::object r = self.attr("run")(); nb::object t = other_class.get().attr("run")();', []),
    ('nb::object n = pipeline_class.get().attr("TYPE");', []),
    ('kw_call(pipeline_class.get().attr("TYPE").attr("upper"), {}, {});', []),
])
def test_the_search_for_own_names_called_by_name_finds_each_kind(text, expected):
    own = {"get_histogram_calculator", "output_to_dataframe", "Store", "get_config", "DEFAULT_ISSUE_LIMIT",
           "get_session", "get_current_user", "run", "__init__", "calc_moments", "TYPE"}
    variables, helpers = {"user_table", "pipeline_class", "test_class"}, {"differential"}
    assert [name for _, name in own_names_called_by_name("core/example.cpp", text, own, variables, helpers)] \
        == expected


def test_the_definitions_search_finds_bound_handed_out_and_re_exported_names():
    names = names_our_code_defines([
        'm.attr("run_test") = fn(m, "run_test", Sig(), &run_test);',
        'inline ModuleObject store_class{store_module, "Store"};',
        'from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});',
        'from_import(m, spark::handlers_module.get(), {"spark_histogram_handler"});',
        'if (m.attr("x") == y) return;',
        'ns.method("__init__", Sig().self(), &init); ns.classmethod("from_record", Sig().cls(), &from_record);',
        'ns.staticmethod("calc_mi", Sig(), &calc_mi); ns.attr("TYPE", nb::str("data"));',
        'ns.ns["score_split"] = abstract_method(score);',
    ])
    assert names == {"run_test", "Store", "Events", "handle_event", "spark_histogram_handler", "__init__",
                     "from_record", "calc_mi", "TYPE", "score_split"}


def test_the_receiver_search_finds_modules_classes_and_their_helpers():
    variables, helpers = our_receivers([
        'inline constexpr PackageModule store_module{"zorq_quorvel.core.store"};',
        'inline ModuleObject store_class{store_module, "Store"};',
        'nb::object store() { return pipeline_store::store_class.get(); }',
        'nb::object frame() { return imp("pandas.DataFrame"); }',
    ])
    assert (variables, helpers) == ({"store_module", "store_class"}, {"store"})


def test_no_module_calls_our_own_functions_by_name():
    texts = [path.read_text(encoding="utf-8") for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h")]
    own = names_our_code_defines(texts)
    variables, helpers = our_receivers(texts)
    assert {"get_session", "handle_event", "Store", "get_histogram_calculator", "__init__", "run"} <= own
    assert {"pipeline_class", "user_table", "data_differential_class"} <= variables
    found = [call for source, text in source_files()
             for call in own_names_called_by_name(source, text, own, variables, helpers)]
    assert not found, found



# A class body in C++ reaches its class's own members as C++ too: what a
# method's `self` or a class method's `cls` calls by name, when it is a
# member the same source (or its header) binds, private or defined by no other
# class of ours, is the C++ function beside it, and a base's member reached
# through super() is the base's C++ function or a ClassMember its class keeps.
# A public member of one of our classes that `self` calls is either that
# C++ function, called as C++, or a member a subclass may override, read
# through replaceable(self, name, why), which says why; no bare
# self.attr("name")(...) of such a member is left.

OWN_RECEIVER = r'(?<![\w.>])(?:self|cls|super_here\([^()]*\)|super_of\([^()]*(?:\([^()]*\)[^()]*)*\))'


def class_members_called_by_name(source, text, own_names, members=()):
    """(source, name) of each call of a member by a class body through its
    own class: one of `own_names` read from `cls` or from super(), a private
    one of `own_names` read from `self`, and any public one of `members`
    (those our classes define) read from `self` without replaceable()."""
    found = []
    for receiver, name in calls_read_from(OWN_RECEIVER, code_of(text)):
        public = not name.startswith("_")
        if receiver == "self" and public and name in members \
                or name in own_names and (receiver.startswith("super_") or receiver == "cls"
                                          or name.startswith("_") and not name.startswith("__")):
            found.append((source, name))
    return found


def class_member_names(text):
    """The names of the members of the classes `text` builds, once per place
    that defines one."""
    return [name for pair in CLASS_MEMBER.findall(code_of(text)) for name in pair if name]


def members_defined_more_than_once(texts):
    """The member names that more than one place of our source defines (a
    hook its subclasses override, or a member several classes have)."""
    counts = collections.Counter(name for text in texts for name in class_member_names(text))
    return {name for name, count in counts.items() if count > 1}


@pytest.mark.parametrize("text, expected", [
    ('nb::object p = self.attr("_parse_call")(node);', ["_parse_call"]),
    ('return kw_call(cls.attr("_construct"), {frame}, {{"name", name}});', ["_construct"]),
    ('nb::object b = cls.attr("from_dataframe")(frame);', ["from_dataframe"]),
    ('kw_call(super_here(self).attr("__init__"), {}, {{"x", x}});', ["__init__"]),
    ('super_of(base_class.get(), self).attr("reset")();', ["reset"]),
    ('nb::object d = super_of(cls).attr("from_split_dataframes")(a, b);', ["from_split_dataframes"]),
    ('nb::object s = self.attr("score_split")(x); nb::object f = self.attr("flush")();', ["score_split", "flush"]),
    # a public member another class of ours defines (a base's hook) is ours too
    ('nb::object v = self.attr("get_x_masked_feature")(node, feature);', ["get_x_masked_feature"]),
    ('nb::object s = kw_call(self.attr("score_split"), {node}, {{"split_value", v}});', ["score_split"]),
    ('nb::object s = replaceable(self, "score_split", trees::kTreeHook)(x);', []),
    ('nb::object r = self.attr("copy")(); nb::object d = frame.attr("score_split")(x);', []),
    ('nb::object s = self.attr("_not_ours")(x); nb::object t = frame.attr("_parse_call")(x);', []),
    ('nb::object s = replaceable(self, "_parse_call", kWhy)(node);', []),
    ('nb::object v = self.attr("_parse_call");', []),
    ('nb::object v = self.attr("score_split"); // self.attr("flush")() once', []),
])
def test_the_search_for_class_members_called_by_name_finds_each_kind(text, expected):
    own = {"_parse_call", "_construct", "from_dataframe", "__init__", "reset", "from_split_dataframes", "score_split",
           "flush"}
    members = {"score_split", "flush", "get_x_masked_feature", "from_dataframe"}
    found = class_members_called_by_name("core/example.cpp", text, own, members)
    assert [name for _, name in found] == expected


def test_the_search_for_members_defined_more_than_once_finds_hooks():
    assert members_defined_more_than_once([
        'ns.method("score_split", Sig().self(), &score); ns.method("flush", Sig().self(), &flush);',
        'tree.method("score_split", Sig().self(), &other_score); ns.attr("TYPE", nb::str("a"));',
    ]) == {"score_split"}


def test_no_class_body_calls_its_own_members_by_name():
    texts = dict(source_files())
    every_text = [path.read_text(encoding="utf-8") for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h")]
    members = {name for text in every_text for name in class_member_names(text)}
    overridden = members_defined_more_than_once(every_text)
    assert {"score_split", "get_x_masked_feature", "get_eval", "is_user_code"} <= members
    found = []
    for source, text in texts.items():
        header = texts.get(source[:-len(".cpp")] + ".h", "") if source.endswith(".cpp") else ""
        own = set(class_member_names(text)) | set(class_member_names(header))
        found.extend(f"{where}: {name}" + (" (a hook: replaceable() says why)" if name in overridden else "")
                     for where, name in class_members_called_by_name(source, text, own, members))
    assert not found, found

# ------------------------------------------------------------ file sizes and the bridge
#
# A source file holds one thing a reader can take in: none is longer than
# LONGEST_SOURCE lines. src/host/ is the bridge to the interpreter: it
# includes only host/ and kernels/, and holds no store logic (no file of it
# reads SQLAlchemy or a database driver through the import cache); what the
# two stores share lives in src/core/db/sql_store_support/.

LONGEST_SOURCE = 1500
STORE_LIBRARY = re.compile(r'\b(?:imp|opt_imp)\(\s*"((?:sqlalchemy|sqlite3|psycopg2?|pg8000)(?:\.[\w.]*)?)"')


def test_no_source_file_is_longer_than_the_bound():
    long_files = {
        path.relative_to(SRC).as_posix(): count
        for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h")
        for count in [len(path.read_text(encoding="utf-8").splitlines())] if count > LONGEST_SOURCE
    }
    assert not long_files, long_files


def store_logic_of(text):
    """The store libraries `text` reads through the import cache, and the
    headers it includes from outside host/ and kernels/."""
    code = code_of(text)
    found = [f'reads "{key}"' for key in STORE_LIBRARY.findall(code)]
    found += [f"includes {header}" for header in INCLUDE.findall(code)
              if not header.startswith(("host/", "kernels/"))]
    return found


@pytest.mark.parametrize("text, expected", [
    ('auto column = imp("sqlalchemy.Column");', ['reads "sqlalchemy.Column"']),
    ('nb::object c = kw_call(imp( "sqlite3.connect"), {path});', ['reads "sqlite3.connect"']),
    ('#include "core/db/sql_store_support/sql_store.h"\n#include "host/host.h"',
     ["includes core/db/sql_store_support/sql_store.h"]),
    ('// imp("sqlalchemy.Column") made the columns here once\nauto frame = imp("pandas.DataFrame");', []),
    ('#include "kernels/parallel.h"\nauto dumps = imp("json.dumps");', []),
])
def test_the_search_for_store_logic_finds_each_kind(text, expected):
    assert store_logic_of(text) == expected


def test_the_bridge_holds_no_store_logic():
    found = {
        path.relative_to(SRC).as_posix(): logic
        for path in sources("host")
        for logic in [store_logic_of(path.read_text(encoding="utf-8"))] if logic
    }
    assert sources("host") and not found, found


# ------------------------------------------------------------ re-exported names read at call time
#
# A module re-exports names of other modules of ours (from_import) for its
# users; its own functions reach what those names hold through the defining
# module's header (a C++ call or a ModuleObject), not by reading the
# re-exported attribute back from a module object when they run. A module's
# top level (its init and the functions that build its classes, which take
# the module as `nb::module_ &` or a ClassNs) reads what it just imported;
# the bodies of the functions it binds, lambdas included, run at call time.

MODULE_READ = re.compile(MODULE + r'\.attr\("(\w+)"\)(?!\s*=(?!=))')
NAMESPACE_HEADER = re.compile(r'\b(?:namespace|extern\s+"C")\b[^;{}]*$')
LAMBDA_HEADER = re.compile(r'\[[^\[\]]*\]\s*(?:\((?:[^()]|\([^()]*\))*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>\s,*&]+)?$')
INIT_HEADER = re.compile(r'\bZQ_(?:MODULE|PACKAGE)\s*\(|\bnb::module_\s*&|\bClassNs\s*&')


def call_time_spans(code):
    """(begin, end) of every block of `code` that runs at call time: the
    bodies of top-level functions that do not build a module's top level,
    and every lambda's body."""
    spans, stack, header_start, position = [], [], 0, 0
    literals = {found.start(): found.end() for found in STRING_OR_COMMENT.finditer(code)}
    while position < len(code):
        if position in literals:
            position = literals[position]
            continue
        char = code[position]
        if char == "{":
            header = code[header_start:position].strip()
            outer = [kind for kind, _ in stack if kind != "namespace"]
            if NAMESPACE_HEADER.search(header) and not outer:
                kind = "namespace"
            elif LAMBDA_HEADER.search(header) and outer:
                kind = "call"
            elif not outer:
                kind = "init" if INIT_HEADER.search(header) else "call"
            else:
                kind = "block"
            stack.append((kind, position))
            header_start = position + 1
        elif char == "}":
            if stack:
                kind, begin = stack.pop()
                if kind == "call":
                    spans.append((begin, position))
            header_start = position + 1
        elif char == ";":
            header_start = position + 1
        elif char == "#" and code[position - 1:position] in ("", "\n"):
            header_start = code.find("\n", position) + 1 or len(code)
            position = header_start
            continue
        position += 1
    return spans


def re_exported_names_read_at_call_time(source, text, re_exported):
    """(source, name) of each read of one of `re_exported` from a module
    object inside a body that runs at call time."""
    code = code_of(text)
    spans = call_time_spans(code)
    return [(source, found.group(1)) for found in MODULE_READ.finditer(code)
            if found.group(1) in re_exported and any(begin < found.start() < end for begin, end in spans)]


@pytest.mark.parametrize("text, expected", [
    ('nb::object is_ours(nb::handle module, nb::handle x) { return isinstance(x, module.attr("Store")); }', ["Store"]),
    ('void def_step(ClassNs &step, nb::handle module) {\n'
     '    nb::object owner = nb::borrow(module);\n'
     '    step.method("run", Sig(), [owner](nb::handle self) { return owner.attr("Store")(self); });\n'
     '    step.attr("LIMIT", module.attr("LIMIT"));\n}', ["Store"]),
    ('namespace zq {\ninline nb::object limit(nb::handle module) {\n    if (x) { return module.attr("LIMIT"); }\n'
     '    return nb::none();\n}\n}', ["LIMIT"]),
    ('ZQ_MODULE(init_x, "zorq_quorvel.x") {\n    from_import(m, "zorq_quorvel.y", {"Store"});\n'
     '    nb::object bases = nb::make_tuple(m.attr("Store"));\n}', []),
    ('void def_signature(nb::module_ &m) { Sig().a("limit", m.attr("LIMIT")); }', []),
    ('nb::object store(nb::handle module) { return replaceable(store_module, "Store", kWhy); }', []),
    ('nb::object text(nb::handle module) { log("{"); return module.attr("not_exported"); }', []),
    ('nb::object kept(nb::handle module) { return nb::getattr(self.attr("Store"), "x"); }', []),
])
def test_the_search_for_re_exported_names_read_at_call_time_finds_each_kind(text, expected):
    assert [name for _, name in re_exported_names_read_at_call_time("core/example.cpp", text, {"Store", "LIMIT"})] \
        == expected


def test_no_function_reads_a_re_exported_name_back_from_a_module_when_it_runs():
    re_exported = re_exported_names(
        path.read_text(encoding="utf-8") for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h"))
    assert {"Pipeline", "IssueAggregate", "DEFAULT_ISSUE_LIMIT"} <= re_exported
    found = [read for source, text in source_files()
             for read in re_exported_names_read_at_call_time(source, text, re_exported)]
    assert not found, found


RESULT_ADDER = re.compile(
    r'\.attr\("add_(?:issue_name|feature_name|measure|metric|threshold|upper_threshold|lower_threshold|value|record|'
    r'error_overview|impact_analysis|recommended_actions|potential_causes|business_rule|raw_business_rule|'
    r'parent_business_rule|mask|number_of_samples|total_number_of_samples|global_tag|issue_found|issue_tested|'
    r'issue|dataissue|aggregate_issue|segment|tag)"\)'
    r'|\b(?:data_issue|issue|segment)_builder_class\.get\(\)\s*\(')


@pytest.mark.parametrize("text, found", [
    ('builder.attr("add_metric")(name);', True),
    ('run.pipeline.attr("add_issue")(issue);', True),
    ('pipeline.attr("add_aggregate_issue")(aggregate); ', True),
    ('nb::object name = self.attr("add_segment")(segment);', True),
    ('pipeline.attr("add_tag")("data pipeline");', True),
    ('nb::object s = segment_builder_class.get()();', True),
    ('pipelines::add_issue(run.pipeline, issue); graph.attr("add_edge")(edge);', False),
    ('self.attr("add_segments")(pipeline); session.attr("add_all")(rows);', False),
])
def test_the_search_for_result_adders_finds_each_kind(text, found):
    assert bool(RESULT_ADDER.search(code_of(text))) is found


def test_results_are_made_by_the_records_of_the_issues_header():
    """Scans and pipelines fill an IssueRecord or SegmentRecord and make the
    Python object once; the builders are for users, and only the issues
    package reads them. A pipeline's steps hand what they find to the
    pipeline's collectors through its header."""
    found = [f"{path.relative_to(SRC)}:{code_of(text)[:match.start()].count(chr(10)) + 1}"
             for path in sorted(SRC.rglob("*.[ch]*")) if path.suffix in {".cpp", ".h"}
             and path.parent != SRC / "core" / "issues"
             for text in [path.read_text()] for match in RESULT_ADDER.finditer(code_of(text))]
    assert not found, found


# A dataset builder's class methods fill an instance of the class they are
# called on: its add_* methods, which a builder subclass may override, are
# read through replaceable() with the reason.
BUILDER_ADDER = re.compile(r'\bbuilder\.attr\("add_\w+"\)')


@pytest.mark.parametrize("text, found", [
    ('builder.attr("add_feature_names")(names);', True),
    ('kw_call(builder.attr("add_train_test_valid_splits"), {splits}, {});', True),
    ('replaceable(builder, "add_feature_names", kSubclassHook)(names);', False),
    ('// builder.attr("add_name")(name)', False),
])
def test_the_search_for_builder_adders_by_name_finds_each_kind(text, found):
    assert bool(BUILDER_ADDER.search(code_of(text))) is found


def test_dataset_builders_say_why_they_call_their_adders_by_name():
    found = [f"{path.relative_to(SRC)}:{code_of(text)[:match.start()].count(chr(10)) + 1}"
             for path in sorted(SRC.rglob("*.[ch]*")) if path.suffix in {".cpp", ".h"}
             and SRC / "host" not in path.parents
             for text in [path.read_text()] for match in BUILDER_ADDER.finditer(code_of(text))]
    assert not found, found


# ------------------------------------------------------------ one seam for both back ends
#
# A scan or a pipeline is written once, against the aggregate primitives of
# the dataset interface (src/core/datasets/aggregate_primitives_support.h):
# where a back end answers differently, the difference is an entry of its
# table, and no scan or pipeline file asks which back end it runs on. A file
# listed would still take the road of the driver's rows.

BACKEND_QUESTION = re.compile(
    r'\b(?:on_spark|on_pandas|is_pandas_backend|hands_rows_over|snapshot_on_driver|inputs_on_driver|_?rows_on_driver\w*'
    r'|DRIVER_ROW_LIMIT)\b'
    r'|\bdata_backend_enum\b[^;]*?"(?:PANDAS|SPARK)"'
    r'|\bisinstance\s*\([^;]*?\b\w*(?:spark|pandas)\w*_(?:class|mixin)\b'
    r'|"zorq_quorvel\.spark\b')
SEAM_FOLDERS = ("core/snapshots", "core/pipelines")
# (none left: a step that needs rows in this process asks the primitives
# for them, inputs_in_process / snapshot_in_process)
STILL_ON_DRIVER_ROWS = {}


def backend_questions(text):
    """The back-end questions the code of `text` asks (comments left out)."""
    return sorted({found.group(0) for found in BACKEND_QUESTION.finditer(code_of(text))})


@pytest.mark.parametrize("text, expected", [
    ("if (driver_rows::on_spark(dataset)) return;", ["on_spark"]),
    ("bool on_pandas(nb::handle d);", ["on_pandas"]),
    ("if (!quality::is_pandas_backend(dataset))", ["is_pandas_backend"]),
    ('nb::object s = driver_rows::snapshot_on_driver(self, "x");', ["snapshot_on_driver"]),
    ('int64_t n = nb::cast<int64_t>(spark.attr("DRIVER_ROW_LIMIT"));', ["DRIVER_ROW_LIMIT"]),
    ('dataset.attr("_rows_on_driver_with")(other);', ["_rows_on_driver_with"]),
    ("DriverInputs d = driver_rows::inputs_on_driver(a, b, m, name);", ["inputs_on_driver"]),
    ('py_eq(d.attr("data_backend"), datasets::data_backend_enum.get().attr("SPARK"))',
     ['data_backend_enum.get().attr("SPARK"']),
    ("zq::isinstance(dataset, datasets::base_pandas_dataset_mixin_class.get())",
     ["isinstance(dataset, datasets::base_pandas_dataset_mixin_class"]),
    ('imp("zorq_quorvel.spark.datasets")', ['"zorq_quorvel.spark']),
    # a comment, a capability of the table and a name that merely ends alike ask nothing
    ("// on_spark(dataset)\nif (primitives::rows_of(d) == primitives::Rows::InProcess) refuse_model_on_spark(s);", []),
])
def test_the_search_for_backend_questions_finds_each_kind(text, expected):
    assert backend_questions(text) == expected


def test_no_scan_or_pipeline_file_asks_which_back_end_it_runs_on():
    asking = {}
    for folder in SEAM_FOLDERS:
        for path in sources(folder):
            name = path.relative_to(SRC).as_posix()
            found = backend_questions(path.read_text(encoding="utf-8"))
            if found and name not in STILL_ON_DRIVER_ROWS:
                asking[name] = found
    assert not asking, asking


def test_every_file_still_on_the_driver_rows_road_asks():
    settled = [name for name in STILL_ON_DRIVER_ROWS
               if not (SRC / name).is_file() or not backend_questions((SRC / name).read_text(encoding="utf-8"))]
    assert not settled, f"no longer asking which back end it runs on; take them off the list: {settled}"


DRIVER_ROWS_ROAD = re.compile(r'\b(?:snapshot_on_driver|inputs_on_driver|_?rows_on_driver\w*|DRIVER_ROW_LIMIT)\b')


def test_the_core_knows_no_row_transfer_of_a_back_end():
    """The rows a step needs in this process come from the primitives'
    in_process entry; how a back end brings them over (the Spark datasets'
    row transfer and its bound) stays in that back end's folder."""
    reaching = {}
    for path in sources("core"):
        found = sorted({m.group(0) for m in DRIVER_ROWS_ROAD.finditer(code_of(path.read_text(encoding="utf-8")))})
        if found:
            reaching[path.relative_to(SRC).as_posix()] = found
    assert not reaching, reaching
