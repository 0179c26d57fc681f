"""The README and the pages of docs/ as a reader meets them: rendered by a
CommonMark renderer, every relative link leading to a file, and every Python
example of the README and of docs/guide/ run as written, each in a fresh
folder with its own stores.

Code fences name their language first; further words of the info string say
how an example runs:

- ``spark``: needs PySpark and a Java runtime (skipped without them);
- ``expectations``: needs Great Expectations (skipped without it);
- ``file=NAME``: the block is a file the other examples of the same page
  use; it is written under NAME into the folder of each of them (and run
  itself when Python);
- ``name=NAME`` / ``after=NAME``: an example that continues the one named
  NAME on the same page runs after it, in the same process (as a reader runs
  them in turn); the named example may itself continue another.

A comment ``# -> TEXT`` (or ``# prints TEXT``) on a line of an example says
what the statement on that line prints: the example fails when it prints
anything else there. Runs of white space compare as one blank, and ``...``
in TEXT stands for any text.
"""
import ast
import importlib.util
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tokenize

import pytest
from markdown_it import MarkdownIt

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
# every page a reader is sent to; the examples of these run
PAGES = [README, *sorted(DOCS.rglob("*.md"))]
RUN = [README, *sorted((DOCS / "guide").rglob("*.md"))]


def page_id(page):
    return page.relative_to(ROOT).as_posix()


def tokens(page):
    return MarkdownIt("commonmark").enable("table").parse(page.read_text(encoding="utf-8"))


def fences(page):
    return [token for token in tokens(page) if token.type == "fence"]


def block_options(token):
    words = token.info.split()
    language = words[0] if words else ""
    options = {}
    for word in words[1:]:
        key, _, value = word.partition("=")
        options[key] = value or True
    return language, options


# ---------------------------------------------------------------- rendering

def test_the_pages_are_there():
    assert README.is_file() and (DOCS / "guide").is_dir()
    assert len(RUN) > 5


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_code_fence_is_closed(page):
    lines = page.read_text(encoding="utf-8").splitlines()
    for token in fences(page):
        start, end = token.map
        closing = lines[end - 1].strip() if end - 1 > start else ""
        assert closing.startswith(token.markup) and closing.strip(token.markup[0]) == "", (
            f"{page_id(page)}: the code fence opened on line {start + 1} is not closed before the end")


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_section_heading_renders_as_a_heading(page):
    # a heading swallowed by an open fence or a stray block disappears from the rendered page
    source, inside = [], None
    for line in page.read_text(encoding="utf-8").splitlines():
        fence = re.match(r"^(```+|~~~+)", line)
        if fence and inside is None:
            inside = fence.group(1)
        elif inside is not None and line.startswith(inside) and not line.strip(inside[0]).strip():
            inside = None
        elif inside is None and line.startswith("## "):
            source.append(line[3:].strip())
    stream = tokens(page)
    rendered = [stream[i + 1].content for i, token in enumerate(stream)
                if token.type == "heading_open" and token.tag == "h2"]
    assert rendered == source


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_no_paragraph_or_list_item_appears_twice(page):
    seen = {}
    for token in tokens(page):
        if token.type != "inline" or len(token.content) < 120:
            continue
        assert token.content not in seen, (
            f"{page_id(page)}: repeated text (lines {seen[token.content]} and {token.map}): {token.content[:80]}")
        seen[token.content] = token.map


def links(page):
    """The targets of the page's inline links."""
    found = []
    for token in tokens(page):
        for child in token.children or []:
            if child.type == "link_open":
                found.append(child.attrs["href"])
    return found


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_relative_links_lead_to_files(page):
    broken = []
    for target in links(page):
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            continue
        path = (page.parent / target.split("#")[0]).resolve()
        if not path.exists():
            broken.append(target)
    assert not broken, f"{page_id(page)} links to files that do not exist: {broken}"


def test_the_readme_lists_every_scan():
    from zorq_quorvel.core.snapshots import Snapshot, TimeseriesSnapshot

    text = README.read_text(encoding="utf-8")
    scans = sorted({name for cls in (Snapshot, TimeseriesSnapshot) for name in dir(cls)
                    if name.startswith("scan_") or name == "unknown_missing_categories_scan"})
    missing = [name for name in scans if not re.search(rf"[`.]{name}`", text)]
    assert len(scans) > 20 and not missing, f"scans the README does not list: {missing}"


# ---------------------------------------------------------------- examples

def have_java():
    return shutil.which("java") is not None or bool(os.environ.get("JAVA_HOME"))


REQUIREMENTS = {
    "spark": (lambda: importlib.util.find_spec("pyspark") is not None and have_java(),
              "needs PySpark and a Java runtime"),
    "expectations": (lambda: importlib.util.find_spec("great_expectations") is not None,
                     "needs Great Expectations (the expectations extra)"),
}
KNOWN_OPTIONS = set(REQUIREMENTS) | {"file", "name", "after"}


def python_blocks():
    found = []
    for page in RUN:
        for token in fences(page):
            language, options = block_options(token)
            if language == "python":
                found.append(pytest.param(page, token, options, id=f"{page_id(page)}:{token.map[0] + 1}"))
    return found


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_code_fence_options_are_known(page):
    for token in fences(page):
        language, options = block_options(token)
        assert set(options) <= KNOWN_OPTIONS, f"{page_id(page)} line {token.map[0] + 1}: unknown fence options {options}"


def named_examples(page):
    return {options["name"]: (token.content, options) for token in fences(page)
            for _, options in [block_options(token)] if isinstance(options.get("name"), str)}


def leading_text(page, options):
    """The text of the examples an example continues, the first one first."""
    names, text, seen = named_examples(page), "", set()
    while "after" in options:
        assert options["after"] not in seen, f"{page_id(page)}: examples continue each other in a circle"
        seen.add(options["after"])
        content, options = names[options["after"]]
        text = content + text
    return text


@pytest.mark.parametrize("page", RUN, ids=page_id)
def test_continued_examples_name_an_earlier_example(page):
    names = named_examples(page)
    for token in fences(page):
        _, options = block_options(token)
        if "after" in options:
            assert options["after"] in names, (
                f"{page_id(page)} line {token.map[0] + 1}: no example is named {options['after']!r}")
            leading_text(page, options)


def files_of(page):
    return {options["file"]: token.content for token in fences(page)
            for _, options in [block_options(token)] if isinstance(options.get("file"), str)}


@pytest.mark.parametrize("page, token, options", python_blocks())
def test_python_example_runs(page, token, options, tmp_path):
    where = f"{page_id(page)} line {token.map[0] + 1}"
    for need, (present, reason) in REQUIREMENTS.items():
        if options.get(need) and not present():
            pytest.skip(f"{reason} ({where})")
    work = tmp_path / "work"
    work.mkdir()
    for name, content in files_of(page).items():
        (work / name).write_text(content, encoding="utf-8")
    source = leading_text(page, options) + token.content
    done, printed = run_example(source, work, tmp_path)
    assert done.returncode == 0, f"the example at {where} failed:\n{done.stdout[-3000:]}\n{done.stderr[-6000:]}"
    wrong = disagreements(source, printed)
    assert not wrong, f"the example at {where} prints what its comments do not say:\n" + "\n".join(wrong)


def run_example(source, work, tmp_path):
    """Runs the example's text as a script in `work`, with both stores (and
    the per-user configuration) in this test's folder. An example with
    printed comments runs under a recorder of what each line prints; the
    second result maps line numbers to the texts printed there."""
    script = tmp_path / "example.py"
    script.write_text(source, encoding="utf-8")
    env = dict(os.environ)
    for name in ("ZORQ_QUORVEL_DSN", "ZORQ_DSN", "ZORQ_LLM_ENABLED"):
        env.pop(name, None)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    env["MPLBACKEND"] = "Agg"
    if not printed_comments(source):
        done = subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True, text=True,
                              timeout=600)
        return done, {}
    recorder = tmp_path / "print_recorder.py"
    recorder.write_text(PRINT_RECORDER, encoding="utf-8")
    record = tmp_path / "printed.json"
    done = subprocess.run([sys.executable, str(recorder), str(script), str(record)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=600)
    printed = json.loads(record.read_text()) if record.exists() else {}
    return done, {int(line): texts for line, texts in printed.items()}


# ---------------------------------------------------------------- printed comments

# Runs the script argv[1] as __main__ (its folder first on sys.path, as
# `python script` does) and writes to argv[2] what each of its lines printed
# to standard output, by line number.
PRINT_RECORDER = """
import builtins, io, json, os, runpy, sys
script, out = os.path.abspath(sys.argv[1]), sys.argv[2]
printed, real_print = {}, builtins.print
def recording_print(*args, **kwargs):
    caller = sys._getframe(1)
    if caller.f_code.co_filename == script and kwargs.get("file") in (None, sys.stdout):
        text = io.StringIO()
        real_print(*args, **dict(kwargs, file=text))
        printed.setdefault(caller.f_lineno, []).append(text.getvalue())
    real_print(*args, **kwargs)
builtins.print = recording_print
sys.argv, sys.path[0] = [script], os.path.dirname(script)
try:
    runpy.run_path(script, run_name="__main__")
finally:
    with open(out, "w") as handle:
        json.dump(printed, handle)
"""

PRINTED_COMMENT = re.compile(r"^#\s*(?:->|prints)\s+(.*?)\s*$")


def printed_comments(source):
    """{line number: expected text} of the `# -> TEXT` / `# prints TEXT` comments."""
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            said = PRINTED_COMMENT.match(token.string)
            if said:
                found[token.start[0]] = said.group(1)
    return found


def statement_lines(source, line):
    """The lines of the innermost statement that holds `line`."""
    spans = [(node.lineno, node.end_lineno) for node in ast.walk(ast.parse(source))
             if isinstance(node, ast.stmt) and node.lineno <= line <= node.end_lineno]
    first, last = min(spans, key=lambda span: span[1] - span[0], default=(line, line))
    return range(first, last + 1)


def says(expected, printed):
    """Whether the printed text is what the comment says (blanks folded, `...` any text)."""
    fold = lambda text: " ".join(text.split())  # noqa: E731
    pattern = ".*".join(re.escape(fold(part)) for part in fold(expected).split("..."))
    return re.fullmatch(pattern, fold(printed), re.S) is not None


def disagreements(source, printed):
    """One line per printed comment that its statement's printed text does not match."""
    wrong = []
    for line, expected in sorted(printed_comments(source).items()):
        text = "".join(piece for number in statement_lines(source, line) for piece in printed.get(number, []))
        if not text:
            wrong.append(f"line {line}: says it prints {expected!r} but prints nothing")
        elif not says(expected, text):
            wrong.append(f"line {line}: says it prints {expected!r} but prints {text.strip()!r}")
    return wrong


CHECKED = """
import math
print(1 + 1)                      # -> 2
print({"a": [1, 2]})              # -> {'a': ...}
print("pi is", math.pi)           # -> pi is 3.14...
for word in ("x", "y"):
    print(word)                   # prints x y
print(2 + 2)                      # -> 5
print("two",
      "lines", sep="\\n")         # -> two lines
value = 3                         # -> 3
"""


def test_a_printed_comment_that_disagrees_with_the_print_fails(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    done, printed = run_example(CHECKED, work, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("2\n")  # the output still reaches the reader
    assert disagreements(CHECKED, printed) == ["line 8: says it prints '5' but prints '4'",
                                               "line 11: says it prints '3' but prints nothing"]
