"""The API reference in docs/api is made from the installed package's docstrings
by tools/make_api_reference.py: the checked-in pages must be today's."""
import importlib.util
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAKER = ROOT / "tools" / "make_api_reference.py"


def load_maker():
    spec = importlib.util.spec_from_file_location("make_api_reference", MAKER)
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    return maker


def test_the_api_reference_is_todays(tmp_path):
    # made in a fresh interpreter, as a developer makes them: nothing another
    # test put into a registry or a module value shows on a page
    subprocess.run([sys.executable, str(MAKER), str(tmp_path)], check=True, capture_output=True, timeout=600)
    made = {path.name: path.read_text(encoding="utf-8") for path in tmp_path.glob("*.md")}
    kept = {path.name: path.read_text(encoding="utf-8") for path in (ROOT / "docs" / "api").glob("*.md")}
    stale = sorted(name for name in made if kept.get(name) != made[name])
    extra = sorted(set(kept) - set(made))
    assert made and not stale and not extra, (
        f"docs/api differs from the docstrings (pages not today's: {stale[:10]}, pages of no module: {extra[:10]}); "
        "run: python tools/make_api_reference.py"
    )


def test_every_module_has_a_page_and_the_index_links_it():
    maker = load_maker()
    names = maker.module_names()
    index = maker.index_page(names)
    for name in names:
        assert f"]({maker.page_name(name)})" in index
    assert "zorq_quorvel.core.projects" in names and not any(".._" in name or "._" in name for name in names)
    page = maker.module_page("zorq_quorvel.core.projects")
    assert "### `open(" in page and "Open the stored project of that name" in page
