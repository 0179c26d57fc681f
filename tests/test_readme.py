"""The README as a reader meets it: rendered by a CommonMark renderer, and every
Python example run as written, each in a fresh folder with its own stores.

Code fences name their language first; further words of the info string say
how an example runs:

- ``spark``: needs PySpark and a Java runtime (skipped without them);
- ``expectations``: needs Great Expectations (skipped without it);
- ``file=NAME``: the block is a file the other examples use; it is written
  under NAME into the folder of every example (and run itself when Python);
- ``name=NAME`` / ``after=NAME``: an example that continues the one named
  NAME runs after it, in the same process (as a reader runs them in turn).
"""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from markdown_it import MarkdownIt

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def tokens():
    return MarkdownIt("commonmark").enable("table").parse(README.read_text(encoding="utf-8"))


def fences():
    return [token for token in tokens() if token.type == "fence"]


def block_options(token):
    words = token.info.split()
    language = words[0] if words else ""
    options = {}
    for word in words[1:]:
        key, _, value = word.partition("=")
        options[key] = value or True
    return language, options


# ---------------------------------------------------------------- rendering

def test_every_code_fence_is_closed():
    lines = README.read_text(encoding="utf-8").splitlines()
    for token in fences():
        start, end = token.map
        closing = lines[end - 1].strip() if end - 1 > start else ""
        assert closing.startswith(token.markup) and closing.strip(token.markup[0]) == "", (
            f"the code fence opened on line {start + 1} is not closed before the end of the README")


def test_every_section_heading_renders_as_a_heading():
    # a heading swallowed by an open fence or a stray block disappears from the rendered page
    source = [line[3:].strip() for line in README.read_text(encoding="utf-8").splitlines() if line.startswith("## ")]
    stream = tokens()
    rendered = [stream[i + 1].content for i, token in enumerate(stream)
                if token.type == "heading_open" and token.tag == "h2"]
    assert rendered == source


def test_no_paragraph_or_list_item_appears_twice():
    seen = {}
    for token in tokens():
        if token.type != "inline" or len(token.content) < 120:
            continue
        assert token.content not in seen, f"repeated text (lines {seen[token.content]} and {token.map}): {token.content[:80]}"
        seen[token.content] = token.map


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
    for token in fences():
        language, options = block_options(token)
        if language == "python":
            found.append(pytest.param(token, options, id=f"line-{token.map[0] + 1}"))
    return found


def test_code_fence_options_are_known():
    for token in fences():
        language, options = block_options(token)
        assert set(options) <= KNOWN_OPTIONS, f"line {token.map[0] + 1}: unknown fence options {options}"


def named_examples():
    return {options["name"]: token.content for token in fences()
            for _, options in [block_options(token)] if isinstance(options.get("name"), str)}


def test_continued_examples_name_an_earlier_example():
    names = named_examples()
    for token in fences():
        _, options = block_options(token)
        if "after" in options:
            assert options["after"] in names, f"line {token.map[0] + 1}: no example is named {options['after']!r}"


def files_of_readme():
    return {options["file"]: token.content for token in fences()
            for _, options in [block_options(token)] if isinstance(options.get("file"), str)}


@pytest.mark.parametrize("token, options", python_blocks())
def test_readme_python_example_runs(token, options, tmp_path):
    for need, (present, reason) in REQUIREMENTS.items():
        if options.get(need) and not present():
            pytest.skip(f"{reason} (README line {token.map[0] + 1})")
    work = tmp_path / "work"
    work.mkdir()
    for name, content in files_of_readme().items():
        (work / name).write_text(content, encoding="utf-8")
    script = tmp_path / "example.py"
    before = named_examples()[options["after"]] if "after" in options else ""
    script.write_text(before + token.content, encoding="utf-8")
    env = dict(os.environ)
    # both stores (and the per-user configuration) live in this test's folder
    for name in ("ZORQ_QUORVEL_DSN", "ZORQ_DSN"):
        env.pop(name, None)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    env["MPLBACKEND"] = "Agg"
    done = subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, (f"README example at line {token.map[0] + 1} failed:\n"
                                  f"{done.stdout[-3000:]}\n{done.stderr[-6000:]}")
