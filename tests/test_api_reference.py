"""The API reference in docs/api is made from the installed package's docstrings
by tools/make_api_reference.py: the checked-in pages must be today's."""
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_maker():
    spec = importlib.util.spec_from_file_location("make_api_reference", ROOT / "tools" / "make_api_reference.py")
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    return maker


def test_the_api_reference_is_todays():
    made = load_maker().pages()
    folder = ROOT / "docs" / "api"
    kept = {path.name: path.read_text(encoding="utf-8") for path in folder.glob("*.md")}
    stale = sorted(name for name in made if kept.get(name) != made[name])
    extra = sorted(set(kept) - set(made))
    assert not stale and not extra, (
        f"docs/api differs from the docstrings (pages not today's: {stale[:10]}, pages of no module: {extra[:10]}); "
        "run: python tools/make_api_reference.py"
    )


def test_every_module_has_a_page_and_the_index_links_it():
    maker = load_maker()
    names = maker.module_names()
    index = maker.index_page(names)
    for name in names:
        assert f"]({maker.page_name(name)})" in index
    assert "zorq_quorvel.core.projects" in names
    page = maker.module_page("zorq_quorvel.core.projects")
    assert "### `open(" in page and "Open the stored project of that name" in page
