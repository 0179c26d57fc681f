"""The code scanner's trace function and the scanned program: values the line
hook walks, and a program that sets or reads the trace function itself."""
import sys

import pytest


# ---------------------------------------------------------------- the tracer and the scanned program


# Module-level values whose isinstance or attribute tests run code that
# deletes the value's own global while the line hook looks at it. Run under
# the interpreter's debug allocator, which fills freed memory, so a hook that
# used the value after its last reference went away would crash the process.
SELF_DELETING_GLOBALS = {
    "class-property": """
class Vanishing:
    @property
    def __class__(self):
        globals().pop("victim", None)
        return int
victim = Vanishing()
after = 1
""",
    "getattr": """
class Vanishing:
    def __getattr__(self, name):
        globals().pop("victim", None)
        return len
victim = Vanishing()
after = 1
""",
    "many-deleted": """
class Vanishing:
    def __getattr__(self, name):
        for key in [k for k in globals() if k.startswith("victim")]:
            globals().pop(key, None)
        return len
for number in range(50):
    globals()["victim%d" % number] = Vanishing()
after = 1
""",
    "non-text-names": """
globals()[1] = object()
globals()[("a", 2)] = object()
after = 1
""",
}


@pytest.mark.parametrize("program", list(SELF_DELETING_GLOBALS), ids=list(SELF_DELETING_GLOBALS))
def test_the_line_hook_holds_the_values_it_walks(tmp_path, program):
    import subprocess

    source = SELF_DELETING_GLOBALS[program] + "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n"
    runner = ("import sys\nfrom zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
              "result = DebuggerCodeScanner().scan_code(sys.stdin.read())\nprint(result.list_dataframes())\n")
    env = dict(__import__("os").environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", runner], input=source, capture_output=True, text=True,
                          timeout=300, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "['frame']"


def test_the_trace_function_seen_by_the_program_is_callable(scanner):
    text = ("import sys\nimport pandas as pd\n"
            "tracer = sys.gettrace()\n"
            "local = tracer(sys._getframe(), 'line', None)\n"
            "sys.settrace(sys.gettrace())\n"
            "frame = pd.DataFrame({'a': [1, 2, 3]})\n"
            "doubled = frame * 2\n")
    scan_globals = {"__name__": "__main__"}
    result = scanner.scan_code(text, scan_globals=scan_globals)
    assert callable(scan_globals["tracer"]) and scan_globals["local"] is scan_globals["tracer"]
    assert sorted(result.list_dataframes()) == ["doubled", "frame"]
    assert sys.gettrace() is None
    # outside a scan the object traces nothing
    assert scan_globals["tracer"](sys._getframe(), "call", None) is None


def test_a_program_that_sets_the_trace_function_again_in_a_function_is_still_scanned(scanner):
    text = ("import sys\nimport pandas as pd\n"
            "def reinstall():\n    sys.settrace(sys.gettrace())\n    return pd.DataFrame({'a': [1]})\n"
            "made = reinstall()\n"
            "kept = made[made.a > 0]\n")
    result = scanner.scan_code(text)
    assert {"made", "kept"} <= set(result.list_dataframes())
