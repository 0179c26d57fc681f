"""The source parser: line ownership, enclosing functions and statement analysis."""
import astroid
import pytest

from zorq_quorvel.engine.implementations.scanner import AstParser

SOURCE = '''import pandas as pd

def load(path):
    frame = pd.read_csv(
        path,
        sep=",",
    )
    return frame

class Cleaner:
    def run(self, d):
        def inner(x):
            return x
        total = 0
        total += 1
        f = lambda v: v
        return d

for i in range(3):
    print(i)
a = b = f(x)
x, (y, z) = g(w)
d.col = 1
s[0] = 2
r = d.merge(o, on=k).fillna(0)
c = d[x] + 1
x, y = f(a), g(b)
l = [f(v) for v in d]
'''


@pytest.fixture(scope="module")
def parser():
    parser = AstParser()
    parser.parse_source(SOURCE)
    return parser


def node_at(parser, line):
    return parser.line_mappings.get(line)


def test_line_mappings(parser):
    statement = node_at(parser, 4)
    assert isinstance(statement, astroid.nodes.Assign)
    assert node_at(parser, 5) is statement and node_at(parser, 7) is statement
    assert isinstance(node_at(parser, 3), astroid.nodes.FunctionDef)
    assert node_at(parser, 1) is None and node_at(parser, 2) is None  # import, blank line
    assert isinstance(node_at(parser, 19), astroid.nodes.For) and isinstance(node_at(parser, 20), astroid.nodes.Expr)
    assert parser.line_mappings[100] is None


@pytest.mark.parametrize(
    "line, name",
    [(3, "load"), (4, "load"), (8, "load"), (13, "inner"), (14, "run"), (15, "main"), (16, "run"), (20, "main"),
     (100, "main")],
)
def test_function_names(parser, line, name):
    assert parser.get_func_name(line) == name


def test_empty_source():
    parser = AstParser()
    parser.parse_source("")
    assert dict(parser.line_mappings) == {} and parser.get_func_name(1) == "main"
    with pytest.raises(astroid.AstroidSyntaxError):
        AstParser().parse_source("def broken(:\n")


@pytest.mark.parametrize(
    "line, names, parents",
    [
        (21, ["a", "b"], {"f": {"f"}, "x": {"f"}}),
        (22, ["x", ""], {"g": {"g"}, "w": {"g"}}),
        (23, ["col"], {}),
        (24, [""], {}),
        (25, ["r"], {"d": {"d.merge"}, "o": {"d.merge"}, "k": {"k"}}),
        (26, ["c"], {"d": {"d[x]"}, "x": {"d[x]"}}),
        (20, ["anon_return"], {"print": {"print"}, "i": {"print"}}),
    ],
)
def test_statement_analysis(parser, line, names, parents):
    info, assign_names = parser.parse_node_info(node_at(parser, line))
    assert assign_names == names and dict(info) == parents


def test_calls_and_returns(parser):
    call = astroid.extract_node("d.dropna(inplace=True)")
    info, names = parser.parse_node_info(call)
    assert names == ["d"] and dict(info) == {"d": {"d.dropna"}}
    info, names = parser.parse_node_info(node_at(parser, 8))
    assert names == ["anon_return"] and dict(info) == {"frame": {"frame"}}
    tuple_return = astroid.extract_node("def f(a, b):\n    return a, b\n").body[0]
    info, _ = parser.parse_node_info(tuple_return)
    assert dict(info) == {"a": {""}, "b": {""}}
    assert AstParser.format_func_name(astroid.extract_node("pd.read_csv(path)")) == "pd.read_csv"


def test_tuple_returns_and_comprehensions(parser):
    tuple_line = node_at(parser, 27)
    assert parser._is_tuple_return(tuple_line)
    queue = parser.split_tuple_return(tuple_line)
    assert [node.as_string() for node in queue] == ["x = f(a)", "y = g(b)"]
    first_info, first_names = parser.parse_node_info(queue[0])
    assert first_names == ["x"] and dict(first_info) == {"f": {"f"}, "a": {"f"}}
    assert not parser._is_tuple_return(node_at(parser, 22))
    assert not parser._is_tuple_return(astroid.extract_node("x, y = a, b, c"))
    assert parser._is_list_comprehension(node_at(parser, 28))
    assert not parser._is_list_comprehension(node_at(parser, 21))


def test_parsing_builds_the_tree_without_inference(tmp_path, monkeypatch):
    """The tree is the one astroid.parse builds, but building it loads none of
    the modules the source imports: astroid.parse infers the target of an
    attribute assignment, which builds the imported module (a whole library
    in a real pipeline) on the first scan of a process."""
    (tmp_path / "parser_probe_module.py").write_text("class Thing:\n    pass\n\n\nthing = Thing()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    source = SOURCE + "import parser_probe_module\nparser_probe_module.thing.size = 3\n"
    parser = AstParser()
    parser.parse_source(source)
    assert "parser_probe_module" not in astroid.MANAGER.astroid_cache
    reference = astroid.parse(source)
    assert "parser_probe_module" in astroid.MANAGER.astroid_cache
    assert parser.base_module.as_string() == reference.as_string()
    mapped = {line: (type(node).__name__, node.as_string()) for line, node in parser.line_mappings.items()}
    assert mapped[source.count("\n")] == ("Assign", "parser_probe_module.thing.size = 3")
    assert mapped[4] == ("Assign", "frame = pd.read_csv(path, sep=',')")


def test_a_text_parsed_before_gives_each_new_parser_the_same_tree_and_its_own_mappings():
    source = SOURCE + "again = 1\n"
    first = AstParser()
    first.parse_source(source)
    assert first.line_mappings[500] is None  # stored, as a defaultdict does
    second = AstParser()
    second.parse_source(source)
    assert second.base_module is first.base_module
    assert second.line_mappings is not first.line_mappings and type(second.line_mappings) is type(first.line_mappings)
    assert 500 not in second.line_mappings and second.line_mappings[501] is None and 501 not in first.line_mappings
    expected = {line: node for line, node in first.line_mappings.items() if line != 500}
    assert list(second.line_mappings.items())[:len(expected)] == list(expected.items())
    assert second.get_func_name(4) == "load" and second.parse_node_info(node_at(second, 25))[1] == ["r"]


class CapturingMore(AstParser):
    NODE_TYPES_TO_CAPTURE = AstParser.NODE_TYPES_TO_CAPTURE + (astroid.nodes.Import,)


def test_a_subclass_with_other_node_types_walks_the_text_itself():
    source = SOURCE + "subclassed = 1\n"
    AstParser().parse_source(source)
    parser = CapturingMore()
    parser.parse_source(source)
    assert isinstance(node_at(parser, 1), astroid.nodes.Import) and isinstance(node_at(parser, 4), astroid.nodes.Assign)
    plain = AstParser()
    plain.parse_source(source)
    assert node_at(plain, 1) is None


BOOTSTRAP_PROGRAM = r'''
import astroid, astroid.raw_building
from zorq_quorvel.engine.implementations.scanner import AstParser, DebuggerCodeScanner
text = "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nsize = len(frame)\n"
DebuggerCodeScanner().scan_code(text)
parser = AstParser()
parser.parse_source(text)
unbooted = astroid.raw_building.InspectBuilder.bootstrapped
astroid.parse(text)
print(unbooted, astroid.raw_building.InspectBuilder.bootstrapped,
      [node.name for node in astroid.extract_node("len([1])").func.inferred()])
'''


def test_a_scan_leaves_astroids_builtins_to_the_first_builder_of_its_own():
    # the scanner builds its trees without astroid's model of the builtins;
    # the next builder made elsewhere builds it, and inference works as ever
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-W", "ignore", "-c", BOOTSTRAP_PROGRAM], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True", "['len']"]
