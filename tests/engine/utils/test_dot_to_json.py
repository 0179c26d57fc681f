import itertools
import json
import os
import subprocess
import sys
import textwrap

import pydot
import pytest

from zorq_quorvel.engine.utils import dot_to_json
from zorq_quorvel.engine.utils.dot_to_json import (
    _generate_nodes_and_edges, generate_json_lineage, get_node_name, set_edge_gvids, set_node_gvids, unquote,
    unquoted_attrs)


def worked_example():
    root = pydot.Dot("R", graph_type="digraph")
    a, b = pydot.Subgraph("A", color="red"), pydot.Subgraph("B")
    b.add_node(pydot.Node("d"))
    b.add_edge(pydot.Edge("d", "d"))
    a.add_subgraph(b)
    a.add_node(pydot.Node("r", shape="box"))
    a.add_edge(pydot.Edge("r", "d", style="dashed"))
    root.add_subgraph(a)
    root.add_node(pydot.Node("m"))
    root.add_edge(pydot.Edge("d", "m"))
    return root


def test_worked_example():
    root = worked_example()
    document = json.loads(generate_json_lineage(root))
    assert list(document) == ["objects", "edges"]
    objects = document["objects"]
    assert [(o["name"], o["_gvid"], o.get("nodes")) for o in objects] == [
        ("A", 1, [2, 4]), ("B", 2, [3]), ("d", 3, None), ("r", 4, None), ("m", 5, None)]
    assert list(objects[0]) == ["color", "_gvid", "name", "nodes"]
    assert list(objects[3]) == ["shape", "_gvid", "name"]
    assert [(e["_gvid"], e["tail"], e["head"]) for e in document["edges"]] == [(0, 3, 3), (1, 4, 3), (2, 3, 5)]
    assert list(document["edges"][1]) == ["style", "_gvid", "tail", "head"]
    assert root.get("_gvid") == 0
    assert generate_json_lineage(root) == generate_json_lineage(root)


def test_small_graphs():
    empty = pydot.Dot()
    assert generate_json_lineage(empty) == '{"objects": [], "edges": []}'
    assert empty.get("_gvid") == 0
    pair = pydot.Dot()
    pair.add_node(pydot.Node("a"))
    pair.add_node(pydot.Node("b"))
    pair.add_edge(pydot.Edge("a", "b"))
    assert generate_json_lineage(pair) == (
        '{"objects": [{"_gvid": 1, "name": "a"}, {"_gvid": 2, "name": "b"}], '
        '"edges": [{"_gvid": 0, "tail": 1, "head": 2}]}')
    assert generate_json_lineage(pair, indent=2).startswith('{\n  "objects": [\n    {\n      "_gvid": 1,')
    lonely = pydot.Dot()
    lonely.add_subgraph(pydot.Subgraph("S"))
    assert json.loads(generate_json_lineage(lonely))["objects"] == [{"_gvid": 1, "name": "S", "nodes": []}]


def test_existing_numbers():
    root = pydot.Dot()
    root.set("_gvid", 7)
    root.add_subgraph(pydot.Subgraph("S"))
    root.add_node(pydot.Node("n", _gvid=99, label="x"))
    document = json.loads(generate_json_lineage(root))
    assert [(o["name"], o["_gvid"]) for o in document["objects"]] == [("S", 1), ("n", 2)]
    assert list(document["objects"][1]) == ["_gvid", "label", "name"]
    plain = pydot.Dot()
    plain.set("_gvid", 7)
    plain.add_node(pydot.Node("n"))
    assert json.loads(generate_json_lineage(plain))["objects"][0]["_gvid"] == 0


def test_quoting_and_text():
    root = pydot.Dot()
    node = pydot.Node('"q"', label='"ü"', width=3, tip='"', esc='"a\\"b"')
    node.set("name", "old")
    root.add_node(node)
    root.add_node(pydot.Node("q"))
    root.add_edge(pydot.Edge('"q"', "q"))
    text = generate_json_lineage(root)
    assert "\\u00fc" in text
    objects = json.loads(text)["objects"]
    assert objects[0]["name"] == "q" and objects[1]["name"] == "q"
    assert list(objects[0]) == ["label", "width", "tip", "esc", "name", "_gvid"] and objects[0]["width"] == 3 and objects[0]["tip"] == ""
    assert objects[0]["esc"] == 'a\\"b'
    assert json.loads(text)["edges"][0]["tail"] == 1 and json.loads(text)["edges"][0]["head"] == 2


def test_edge_ends_without_declared_node_become_objects():
    root = worked_example()
    root.add_edge(pydot.Edge("m", "ghost"))
    root.add_edge(pydot.Edge("A", "ghost"))
    root.add_edge(pydot.Edge("parent", "m"))
    document = json.loads(generate_json_lineage(root))
    assert document["objects"][5:] == [{"_gvid": 6, "name": "ghost"}, {"_gvid": 7, "name": "A"},
                                       {"_gvid": 8, "name": "parent"}]
    assert [(e["tail"], e["head"]) for e in document["edges"][3:]] == [(5, 6), (7, 6), (8, 5)]
    assert [o["_gvid"] for o in document["objects"][:5]] == [1, 2, 3, 4, 5]


def test_an_undeclared_end_met_many_times_keeps_its_number(tmp_path):
    # each edge entry holds the number of its undeclared end: the number must
    # count every holder, or it is freed while edges still refer to it (run in
    # a child process, which such a fault may crash)
    program = textwrap.dedent("""
        import sys, pydot
        from zorq_quorvel.engine.utils.dot_to_json import _generate_nodes_and_edges, set_node_gvids
        root = pydot.Dot("R", graph_type="digraph")
        for number in range(400):
            root.add_node(pydot.Node(f"n{number}"))
        for round in range(200):
            root.add_edge(pydot.Edge("n0", "ghost"))
        set_node_gvids(root)
        objects, edges, children = _generate_nodes_and_edges(root, {})
        ghost = edges[-1]["head"]
        print(ghost, all(edge["head"] is ghost for edge in edges), sys.getrefcount(ghost) >= len(edges))
    """)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    number, shared, counted = done.stdout.split()
    assert int(number) > 256 and shared == "True" and counted == "True"


@pytest.mark.parametrize("placement", ["twice in root", "two subgraphs", "subgraph and root"])
def test_name_stored_twice(placement):
    root = pydot.Dot()
    first, second = pydot.Subgraph("S1"), pydot.Subgraph("S2")
    root.add_subgraph(first)
    root.add_subgraph(second)
    if placement == "twice in root":
        root.obj_dict["nodes"]["n"] = [pydot.Node("n").obj_dict, pydot.Node("n").obj_dict]
    elif placement == "two subgraphs":
        first.add_node(pydot.Node("n"))
        second.add_node(pydot.Node("n"))
    else:
        first.add_node(pydot.Node("n"))
        root.add_node(pydot.Node("n"))
    with pytest.raises(AssertionError) as raised:
        generate_json_lineage(root)
    assert str(raised.value) == ""


def test_unwritable_value():
    root = pydot.Dot()
    root.add_node(pydot.Node("n"))
    root.get_node_list()[0].set("bad", {1})
    with pytest.raises(TypeError):
        generate_json_lineage(root)


def test_helpers():
    assert unquote('"a"') == "a" and unquote('"') == "" and unquote("a") == "a" and unquote(5) == 5
    assert unquote('""x""') == '"x"'
    assert unquoted_attrs({'"a"': 1, "a": '"2"', "b": "x"}) == {"a": "2", "b": "x"}
    assert list(unquoted_attrs({'"a"': 1, "b": 2, "a": 3})) == ["a", "b"]
    assert get_node_name(pydot.Node('"n"')) == "n"
    root = worked_example()
    set_node_gvids(root, itertools.count(10))
    assert [n.get("_gvid") for n in root.get_node_list()] == [15]
    set_edge_gvids(root)
    assert [e.get("_gvid") for e in root.get_edge_list()] == [2]
    index = {}
    objects, edges, children = _generate_nodes_and_edges(root, {
        n.get_name(): n for g in (root, root.get_subgraph_list()[0], root.get_subgraph_list()[0].get_subgraph_list()[0])
        for n in g.get_node_list()})
    assert [c["name"] for c in children] == ["A", "m"] and len(objects) == 5 and len(edges) == 3
    assert index == {}
    assert dot_to_json.NodeDict.__annotations__.keys() == {"name", "_gvid", "nodes"}


STAND_IN_SCANNER = '''
import sys, types
import pydot
name = "zorq_quorvel.engine.implementations.scanner.code_scanner"
try:
    __import__(name)
except ImportError:
    module = types.ModuleType(name)
    class Result:
        def __init__(self, names):
            self.names = names
        def create_full_lineage_graph(self, format="dot"):
            graph = pydot.Dot("full-lineage", graph_type="digraph", compound="true")
            for variable in self.names:
                graph.add_node(pydot.Node(variable))
            graph.add_edge(pydot.Edge(self.names[0], self.names[-1]))
            return graph.to_string()
    class DebuggerCodeScanner:
        def scan_code(self, code_str):
            space = {"__name__": "__main__"}
            exec(code_str, space)
            return Result(sorted(k for k in space if not k.startswith("__")))
    module.DebuggerCodeScanner = DebuggerCodeScanner
    sys.modules[name] = module
'''


def run_entry(tmp_path, *arguments, cwd=None):
    site = tmp_path / "site"
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(STAND_IN_SCANNER)
    env = dict(os.environ, PYTHONPATH=str(site))
    return subprocess.run([sys.executable, "-m", "zorq_quorvel.engine.utils.dot_to_json", *arguments],
                          cwd=cwd or tmp_path, env=env, capture_output=True, text=True, timeout=120)


def test_program_without_argument(tmp_path):
    done = run_entry(tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("Usage: ") and done.stderr.rstrip().endswith(" script.py")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_program_help(tmp_path, flag):
    done = run_entry(tmp_path, flag)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("Usage: ") and "script.py [output_folder]" in done.stdout
    assert "dot_to_json.json" in done.stdout and os.listdir(tmp_path) == ["site"]


def test_program_writes_into_named_or_private_folder(tmp_path):
    (tmp_path / "work").mkdir()
    (tmp_path / "work" / "pipeline.py").write_text(textwrap.dedent("""
        import os
        import pandas as pd
        frame = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
        kept = frame[frame.a > 1]
        print("from the script", os.path.basename(os.getcwd()))
    """))
    done = run_entry(tmp_path, "work/pipeline.py", "out/lineage")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    folder = tmp_path / "out" / "lineage"
    dot_text = (folder / "dot_to_json.dot").read_text()
    document = json.loads((folder / "dot_to_json.json").read_text())
    assert document["objects"] and document == json.loads(generate_json_lineage(pydot.graph_from_dot_data(dot_text)[0]))
    private = run_entry(tmp_path, "work/pipeline.py")
    assert private.returncode == 0, private.stderr
    lines = private.stdout.splitlines()
    assert len(lines) == 1 and "from the script work" in private.stderr
    created = lines[0]
    assert os.path.isdir(created) and oct(os.stat(created).st_mode & 0o777) == "0o700"
    assert sorted(os.listdir(created)) == ["dot_to_json.dot", "dot_to_json.json"]


def test_scan_result_lineage_json_refers_only_to_its_objects():
    scanner_module = pytest.importorskip("zorq_quorvel.engine.implementations.scanner.code_scanner")
    code = textwrap.dedent("""
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        frame = pd.DataFrame({"a": [1, 2, 3, 4], "b": [0, 1, 0, 1]})
        features = frame[["a"]]
        labels = frame["b"]
        model = LogisticRegression()
        model.fit(features, labels)
    """)
    result = scanner_module.DebuggerCodeScanner().scan_code(code_str=code)
    document = json.loads(result.create_full_lineage_graph(format="json"))
    numbers = [entry["_gvid"] for entry in document["objects"]]
    assert numbers == list(range(1, len(numbers) + 1))
    assert document["edges"] and all(e["tail"] in numbers and e["head"] in numbers for e in document["edges"])


def test_module_without_main_has_no_program(tmp_path):
    done = subprocess.run([sys.executable, "-m", "zorq_quorvel.engine.db.serializer"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "No code object available" in done.stderr
