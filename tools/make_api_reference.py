"""Writes the API reference in docs/api/ from the installed package's docstrings.

One page per module of the package: the classes, functions and values the
module defines (names imported from elsewhere are left to their own page),
each with its signature and its docstring as help() shows them, and a class's
own public methods and properties. docs/api/index.md lists the pages by
package. The pages are made from the running interpreter's view of the
module, so they say what help() says; tests/test_api_reference.py makes them
again and fails when the checked-in pages differ.

    python tools/make_api_reference.py [output_folder]
"""
import enum
import importlib
import inspect
import os
import pathlib
import re
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "docs" / "api"
PACKAGE = "zorq_quorvel"

# Folders whose paths a module's value can hold: the page names none of them.
MACHINE_PLACES = (os.path.expanduser("~"), tempfile.gettempdir(), sys.prefix, str(ROOT))
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def module_names():
    import zorq_quorvel

    return sorted(name for name in zorq_quorvel._MODULES if not any(part.startswith("_") for part in name.split(".")[1:]))


def page_name(module_name):
    return module_name + ".md"


def clean(text):
    """Text as the page keeps it: no object addresses (they change per run),
    the same on every supported interpreter."""
    # 3.13 names pathlib's classes by their private module (pathlib._local.Path)
    return ADDRESS.sub("", text).replace("pathlib._local.", "pathlib.").rstrip()


def signature_of(obj):
    try:
        return clean(str(inspect.signature(obj)))
    except (TypeError, ValueError):
        return None


def doc_of(obj):
    """The object's own docstring (not one inherited from a base class, which
    changes with the interpreter's version)."""
    if inspect.isclass(obj):
        doc = obj.__dict__.get("__doc__")
    else:
        doc = getattr(obj, "__doc__", None)
    return clean(inspect.cleandoc(doc)) if isinstance(doc, str) and doc.strip() else ""


def defined_in(obj, module_name):
    return getattr(obj, "__module__", None) == module_name


def describe_value(value):
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    if isinstance(value, str) and any(place and place in value for place in MACHINE_PLACES):
        return "str: a path on this machine, set when the module is imported"
    if isinstance(value, (bool, int, float, str, bytes, type(None))):
        return clean(repr(value))
    if isinstance(value, frozenset):
        # a set's order changes with string hashing: its members in sorted order
        members = ", ".join(sorted(clean(repr(member)) for member in value))
        return f"frozenset({{{members}}})"
    if isinstance(value, tuple) and len(repr(value)) <= 200:
        return clean(repr(value))
    if isinstance(value, (list, dict, set)):
        # registries and other mutable values: what they hold depends on what has been imported
        return f"{type(value).__name__} (mutable: its content is what the modules loaded so far put in it)"
    return type(value).__name__


def quote_doc(lines, doc):
    if doc:
        lines.append("")
        lines.append("```text")
        lines.extend(doc.splitlines())
        lines.append("```")


def class_members(cls):
    """The public methods and properties a class defines itself (not inherited)."""
    members = []
    for name, member in cls.__dict__.items():
        if name.startswith("_") and name not in ("__init__", "__call__"):
            continue
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if isinstance(member, property):
            members.append((name, "property", None, doc_of(member)))
        elif callable(member):
            doc = doc_of(member)
            if name == "__init__" and not doc:
                continue
            members.append((name, "method", signature_of(member), doc))
    return sorted(members)


def module_page(module_name):
    module = importlib.import_module(module_name)
    kind = "package" if hasattr(module, "__path__") else "module"
    lines = [f"# `{module_name}`", "", f"*{kind}*"]
    quote_doc(lines, doc_of(module))
    classes, functions, values = [], [], []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or inspect.ismodule(obj):
            continue
        if inspect.isclass(obj):
            if defined_in(obj, module_name):
                classes.append((name, obj))
        elif callable(obj):
            if defined_in(obj, module_name):
                functions.append((name, obj))
        elif name.isupper() or isinstance(obj, enum.Enum):
            values.append((name, obj))
    if kind == "package":
        children = [child for child in module_names() if child.rpartition(".")[0] == module_name]
        if children:
            lines += ["", "## Modules", ""]
            lines += [f"- [`{child}`]({page_name(child)})" for child in children]
    if classes:
        lines += ["", "## Classes"]
        for name, cls in classes:
            bases = ", ".join(base.__name__ for base in cls.__bases__ if base is not object)
            lines += ["", f"### `{name}`" + (f" ({bases})" if bases else "")]
            quote_doc(lines, doc_of(cls))
            if issubclass(cls, enum.Enum):
                lines += ["", "Members: " + ", ".join(f"`{item.name}` = `{clean(repr(item.value))}`" for item in cls)]
            for member, member_kind, signature, doc in class_members(cls):
                head = f"#### `{name}.{member}{signature if signature is not None else ''}`"
                lines.append("")
                lines.append(head + (" (property)" if member_kind == "property" else ""))
                quote_doc(lines, doc)
    if functions:
        lines += ["", "## Functions"]
        for name, function in functions:
            signature = signature_of(function)
            lines += ["", f"### `{name}{signature if signature is not None else '(...)'}`"]
            quote_doc(lines, doc_of(function))
    if values:
        lines += ["", "## Values", ""]
        lines += [f"- `{name}` = `{describe_value(value)}`" for name, value in values]
    return "\n".join(lines) + "\n"


def index_page(names):
    lines = [
        "# API reference",
        "",
        "One page per module, made from the docstrings by `tools/make_api_reference.py`",
        "(the tests check that these pages are today's). `help(name)` shows the same text.",
        "",
    ]
    for name in names:
        depth = name.count(".") - 1
        lines.append("  " * max(depth, 0) + f"- [`{name}`]({page_name(name)})")
    return "\n".join(lines) + "\n"


def pages():
    names = module_names()
    result = {"index.md": index_page(names)}
    for name in names:
        result[page_name(name)] = module_page(name)
    return result


def main(argv):
    out = pathlib.Path(argv[1]) if len(argv) > 1 else DEFAULT_OUT
    out.mkdir(parents=True, exist_ok=True)
    made = pages()
    for old in out.glob("*.md"):
        if old.name not in made:
            old.unlink()
    for name, text in made.items():
        (out / name).write_text(text, encoding="utf-8")
    print(f"{len(made)} pages in {out}")


if __name__ == "__main__":
    main(sys.argv)
