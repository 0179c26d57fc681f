"""The code scanner's user-code test: the installation's folders, frame file
names and sources, installed distributions, and call-site digests."""
import hashlib
import inspect
import linecache
import pathlib
import sys
import tempfile

import pytest

from zorq_quorvel.engine.implementations.scanner import DebuggerImplementation


# ---------------------------------------------------------------- user code


def frame_from(filename):
    namespace = {"sys": sys}
    exec(compile("captured = sys._getframe()", filename, "exec"), namespace)
    return namespace["captured"]


@pytest.mark.parametrize(
    "filename, user",
    [
        ("/opt/lib/module.py", False),
        ("/opt/lib", False),
        ("/opt/library_app/module.py", True),
        ("/opt/lib/../elsewhere.py", False),
        ("/tmp/p/helpers.py", True),
        ("/tmpdata/p/helpers.py", True),
        ("/tmp", True),
        ("<frozen importlib._bootstrap>", False),
        ("/home/user/project/pipeline.py", True),
    ],
)
def test_user_code_by_path_components(filename, user):
    engine = DebuggerImplementation(skip_module_paths={"/opt/lib"})
    frame = frame_from(filename)
    assert engine.is_user_code(frame) is user
    assert engine.user_code_cache[engine._get_filename_from_frame(frame)] is user
    assert DebuggerImplementation(skip_module_paths=None).is_user_code(frame) is True


HELPER_PROGRAM = """
import pandas as pd
import scan_helpers
frame = pd.DataFrame({"a": [1, 2, 3]})
doubled = scan_helpers.double(frame)
"""


def helper_states(scanner, folder, module="scan_helpers"):
    """The states a scan of HELPER_PROGRAM records inside the module's function."""
    sys.modules.pop(module, None)
    sys.path.insert(0, str(folder))
    try:
        result = scanner.scan_code(HELPER_PROGRAM)
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop(module, None)
    return [state for state in result.values if any(element.startswith("double,") for element in state.func_stack)]


HELPER_MODULE = "def double(frame):\n    twice = frame * 2\n    return twice\n"


def test_a_helper_module_under_tmp_is_the_users_code(scanner, tmp_path):
    # the user's own module in a temporary folder is traced as one in the home folder is
    folder = tmp_path / "p"
    folder.mkdir()
    (folder / "scan_helpers.py").write_text(HELPER_MODULE)
    assert str(folder).startswith(tempfile.gettempdir())
    assert {tuple(sorted(state.names)) for state in helper_states(scanner, folder)} >= {("frame",), ("twice",)}


def fake_distribution(folder, listed):
    """An installed distribution `scan_helpers` in `folder` whose RECORD
    lists the package and the files `listed`, as pip writes it."""
    package = folder / "scan_helpers"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(HELPER_MODULE)
    info = folder / "scan_helpers-1.0.dist-info"
    info.mkdir()
    rows = ["scan_helpers/__init__.py,sha256=abc,60", "scan_helpers-1.0.dist-info/METADATA,,",
            "scan_helpers-1.0.dist-info/RECORD,,", "../../bin/scan-helpers,,"] + [f"{name},," for name in listed]
    (info / "RECORD").write_text("\n".join(rows) + "\n")


def test_a_library_on_the_path_outside_the_site_folders_is_library_code(scanner, tmp_path):
    # a folder put on the path by hand (PYTHONPATH, sys.path.insert) that
    # holds installed distributions: their modules are library code, and a
    # module of the user's beside them (pip install --target) is not
    libraries = tmp_path / "libraries"
    fake_distribution(libraries, ['"quoted, name.py",,'])
    assert helper_states(scanner, libraries) == []
    package_file = str(libraries / "scan_helpers" / "__init__.py")
    assert scanner.user_code_cache[package_file] is False
    (libraries / "own_module.py").write_text("")
    engine = DebuggerImplementation(skip_module_paths=set())
    for name, user in [("own_module.py", True), ("scan_helpers/__init__.py", False), ("quoted, name.py", False),
                       ("scan_helpers-1.0.dist-info/other.py", False)]:
        assert engine.is_user_code(frame_from(str(libraries / name))) is user, name
    # a distribution whose RECORD is missing is known by its top_level.txt
    plain = tmp_path / "plain"
    fake_distribution(plain, [])
    (plain / "scan_helpers-1.0.dist-info" / "RECORD").unlink()
    (plain / "scan_helpers-1.0.dist-info" / "top_level.txt").write_text("scan_helpers\n")
    assert engine.is_user_code(frame_from(str(plain / "scan_helpers" / "__init__.py"))) is False
    assert engine.is_user_code(frame_from(str(plain / "mine.py"))) is True


def test_file_names_and_sources(tmp_path):
    engine = DebuggerImplementation()
    assert engine._get_filename_from_frame(frame_from("<string>")) == "<string>"
    assert engine._get_filename_from_frame(frame_from("relative/file.py")) == str(pathlib.Path("relative/file.py").absolute())
    source = tmp_path / "source.py"
    source.write_text("a = 1\nb = 2\n")
    assert engine._get_code_source(str(source)) == "a = 1\nb = 2\n"
    assert engine._get_code_source(str(tmp_path / "missing.py")) == ""


def suspended_frame(filename):
    """A suspended generator's frame of code compiled under `filename`: it
    keeps its line and instruction."""
    namespace = {}
    exec(compile("def suspended():\n    value = 1\n    yield value\n", filename, "exec"), namespace)
    generator = namespace["suspended"]()
    next(generator)
    return generator


def serve_lines(monkeypatch, filename):
    """linecache.getlines replaced as doctest does: it serves `filename`."""
    original = linecache.getlines

    def getlines(name, module_globals=None):
        if name == filename:
            return ["def suspended():\n", "    value = 1\n", "    yield value\n"]
        return original(name, module_globals)

    monkeypatch.setattr(linecache, "getlines", getlines)


@pytest.mark.parametrize("filename, prepare", [
    (__file__, None),
    ("<string>", None),
    ("<scan text>", None),
    # lines for a pseudo name: the digest holds the source line as inspect finds it
    ("<string>", lambda monkeypatch: monkeypatch.setitem(
        linecache.cache, "<string>", (3, None, ["def suspended():\n", "    value = 1\n", "    yield value\n"], "<string>"))),
    ("<doctest example[0]>", lambda monkeypatch: serve_lines(monkeypatch, "<doctest example[0]>")),
])
def test_digest_equals_the_interpreters_text_of_the_tuple(monkeypatch, filename, prepare):
    if prepare:
        prepare(monkeypatch)
    if filename == __file__:
        def suspended():
            yield

        generator = suspended()
        next(generator)
    else:
        generator = suspended_frame(filename)
    frame = generator.gi_frame
    engine = DebuggerImplementation()
    info = inspect.getframeinfo(frame, 1)
    digest = engine._create_hash_from_frame(frame)
    expected = hashlib.sha256(
        str((info.filename, info.lineno, info.function, info.code_context, frame.f_lasti)).encode("utf-8")).hexdigest()
    assert digest == expected and len(digest) == 64
    assert (info.code_context is not None) == (prepare is not None or filename == __file__)


# a module that notes whether it was imported under the scan's tracer
TRACE_AT_IMPORT = "import sys\nTRACED_AT_IMPORT = sys.gettrace() is not None\n"


def leading_import_case(tmp_path, program):
    """Scans `program` with a library distribution `lib_first` / `lib_later`
    and the user's modules `own_first` / `broken_lib` on the path: which of
    them were imported under the tracer (the module's TRACED_AT_IMPORT)."""
    libraries = tmp_path / "libraries"
    for name in ("lib_first", "lib_later", "broken_lib"):
        package = libraries / name
        package.mkdir(parents=True)
        body = TRACE_AT_IMPORT if name != "broken_lib" else "import builtins\nbuiltins._broken_runs += 1\nraise ImportError('broken on import')\n"
        (package / "__init__.py").write_text(body)
        info = libraries / f"{name}-1.0.dist-info"
        info.mkdir()
        (info / "RECORD").write_text(f"{name}/__init__.py,,\n{name}-1.0.dist-info/RECORD,,\n")
    own = tmp_path / "own"
    own.mkdir()
    (own / "own_first.py").write_text(TRACE_AT_IMPORT)
    names = ("lib_first", "lib_later", "own_first", "broken_lib")
    sys.path[:0] = [str(libraries), str(own)]
    try:
        from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

        result = DebuggerCodeScanner().scan_code(program)
        return {name: sys.modules[name].TRACED_AT_IMPORT for name in names if name in sys.modules}, result
    finally:
        del sys.path[:2]
        for name in names:
            sys.modules.pop(name, None)


@pytest.mark.parametrize("program, traced", [
    # the leading imports of library code run before the tracing starts
    ('"""A pipeline."""\nimport lib_first\nfrom lib_later import TRACED_AT_IMPORT\nvalue = 1\n',
     {"lib_first": False, "lib_later": False}),
    # a module of the user's own is imported traced, and so is every import after it
    ("import lib_first\nimport own_first\nimport lib_later\n",
     {"lib_first": False, "own_first": True, "lib_later": True}),
    # so is every import after a statement that is not an import
    ("import lib_first\nvalue = 1\nimport lib_later\n", {"lib_first": False, "lib_later": True}),
    ("import lib_first as first, lib_later\n", {"lib_first": False, "lib_later": False}),
    # a relative import is the script's own
    ("from . import own_first\n", None),
])
def test_leading_imports_of_library_code_run_before_the_tracing(tmp_path, program, traced):
    import builtins

    builtins._broken_runs = 0
    try:
        if traced is None:
            with pytest.raises(ImportError):
                leading_import_case(tmp_path, program)
            return
        seen, result = leading_import_case(tmp_path, program)
        assert seen == traced and sys.gettrace() is None
    finally:
        del builtins._broken_runs


def test_a_failing_leading_import_raises_from_the_traced_statement(tmp_path):
    # the import that fails before the tracing is tried again by the traced
    # statement, whose error reaches the caller as it would have
    import builtins

    builtins._broken_runs = 0
    try:
        with pytest.raises(ImportError, match="broken on import"):
            leading_import_case(tmp_path, "import lib_first\nimport broken_lib\nimport lib_later\n")
        assert builtins._broken_runs == 2 and "lib_later" not in sys.modules
    finally:
        del builtins._broken_runs


def test_states_of_a_script_are_the_same_whether_its_imports_lead(tmp_path):
    # the same pipeline with its imports first and after a first statement
    body = ("frame = pd.DataFrame({'a': [1, 2, 3], 'b': [3, 2, 1]})\nmerged = frame.merge(frame, on='a')\n"
            "grouped = merged.groupby('a').sum()\n")
    leading = leading_import_case(tmp_path / "leading", "import pandas as pd\nimport lib_first\n" + body)[1]
    later = leading_import_case(tmp_path / "later", "pass\nimport pandas as pd\nimport lib_first\n" + body)[1]

    def described(result):
        return sorted((sorted(state.names), state.line_no + (0 if result is later else 1), state.func_stack)
                      for state in result.values)

    assert described(leading) == described(later) and len(leading.values) == 3
