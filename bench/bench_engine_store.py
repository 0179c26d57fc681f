"""Engine store JSON serializer and lineage JSON export against plain Python
implementations of the same conversions."""
import copy
import dataclasses
import itertools
import json
import math
import random

import pydot

from zorq_quorvel.engine.db.serializer import json_serializer
from zorq_quorvel.engine.utils.dot_to_json import generate_json_lineage


@dataclasses.dataclass
class Measurement:
    score: float
    count: int


def document(records=100_000):
    generator = random.Random(0)
    rows = []
    for index in range(records):
        value = math.nan if index % 17 == 0 else generator.random()
        rows.append({"id": index, "score": value, "bounds": (generator.random(), math.inf if index % 29 == 0 else 1.0),
                     "name": f"feature_{index % 50}", "tags": ["a", "b"]})
    return {"rows": rows, "summary": {"mean": 0.5, "worst": -math.inf}}


def python_walk(value):
    if isinstance(value, (list, tuple)):
        return [python_walk(item) for item in value]
    if isinstance(value, dict):
        return {key: python_walk(item) for key, item in value.items()}
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        return str(value)
    return value


def python_serializer(value):
    return json.dumps(python_walk(copy.deepcopy(value)), allow_nan=False)


def clustered_graph(nodes=5_000, clusters=50):
    root = pydot.Dot("full-lineage", graph_type="digraph", compound="true")
    per_cluster = nodes // clusters
    names = []
    for cluster_number in range(clusters):
        cluster = pydot.Subgraph(f"cluster_{cluster_number}", label=f'"step {cluster_number}"', color="blue")
        for index in range(per_cluster):
            name = f"n{cluster_number}_{index}"
            names.append(name)
            cluster.add_node(pydot.Node(name, label=f'"df_{index}"', shape="box", fontsize=12))
            if index:
                cluster.add_edge(pydot.Edge(f"n{cluster_number}_{index - 1}", name))
        root.add_subgraph(cluster)
    for cluster_number in range(1, clusters):
        root.add_edge(pydot.Edge(f"n{cluster_number - 1}_0", f"n{cluster_number}_0", style="dashed"))
    return root


def unquote(text):
    if isinstance(text, str) and text.startswith('"') and text.endswith('"'):
        return text[1:-1]
    return text


def python_lineage(graph):
    """The same conversion written directly in Python over pydot's lists."""
    objects_counter, edges_counter = itertools.count(), itertools.count()

    def number(g):
        if not g.get("_gvid"):
            g.set("_gvid", next(objects_counter))
        for sub in g.get_subgraph_list():
            sub.set("_gvid", next(objects_counter))
            number(sub)
        for node in g.get_node_list():
            node.set("_gvid", next(objects_counter))

    def number_edges(g):
        for sub in g.get_subgraph_list():
            number_edges(sub)
        for edge in g.get_edge_list():
            edge.set("_gvid", next(edges_counter))

    index = {}

    def enumerate_names(g):
        for node in g.get_node_list():
            assert node.get_name() not in index
            index[node.get_name()] = node
        for sub in g.get_subgraph_list():
            enumerate_names(sub)

    def make(element):
        entry = {unquote(k): unquote(v) for k, v in element.get_attributes().items()}
        entry["name"] = unquote(element.get_name())
        return entry

    def entries(g):
        objects, edges, children = [], [], []
        for sub in g.get_subgraph_list():
            entry = make(sub)
            objects.append(entry)
            children.append(entry)
            inner_objects, inner_edges, inner_children = entries(sub)
            entry["nodes"] = [child["_gvid"] for child in inner_children]
            objects.extend(inner_objects)
            edges.extend(inner_edges)
        for node in g.get_node_list():
            entry = make(node)
            objects.append(entry)
            children.append(entry)
        for edge in g.get_edge_list():
            entry = {unquote(k): unquote(v) for k, v in edge.get_attributes().items()}
            entry["tail"] = index[edge.get_source()].get("_gvid")
            entry["head"] = index[edge.get_destination()].get("_gvid")
            edges.append(entry)
        return objects, edges, children

    number(graph)
    number_edges(graph)
    enumerate_names(graph)
    objects, edges, _ = entries(graph)
    return json.dumps({"objects": objects, "edges": edges})


def run(best_of, report):
    value = document()
    assert json.loads(json_serializer(value)) == json.loads(python_serializer(value))
    report("json_serializer, 100,000 records with NaN and infinities",
           best_of(lambda: json_serializer(value), repeat=3),
           best_of(lambda: python_serializer(value), repeat=3))
    graph = clustered_graph()
    assert generate_json_lineage(graph) == python_lineage(graph)
    report("generate_json_lineage, 5,000 nodes in 50 clusters",
           best_of(lambda: generate_json_lineage(graph), repeat=3),
           best_of(lambda: python_lineage(graph), repeat=3))
