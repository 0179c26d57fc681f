"""The encoding family."""
import math
import re

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.metrics.encodings as package
from zorq_quorvel.core.metrics.encodings import (ENCODING_METRICS_REGISTRY, EncodingMetric, encoding_drift,
                                                 encoding_metric, hypercube_iou, proxy_encoding_metric)
from zorq_quorvel.core.metrics.encodings import metrics as module


def frame(vectors, as_arrays=False, index_first=True):
    cells = [np.asarray(v, dtype=float) if as_arrays else list(v) for v in vectors]
    columns = {"id": range(len(cells)), "emb": cells} if index_first else {"emb": cells, "id": range(len(cells))}
    return pd.DataFrame(columns)


def call(metric, base, comparison, **extra):
    return metric(base_embedding=base, comparison_embedding=comparison, index_feature="id", **extra).value


def test_registry_and_exports():
    assert [m.__name__ for m in ENCODING_METRICS_REGISTRY] == ["encoding_drift", "hypercube_iou"]
    assert getattr(module, "__final_metric_counts") == {"ENCODING_METRICS": 2}
    assert package.__all__ == ["ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric",
                               "hypercube_iou", "proxy_encoding_metric"]


@pytest.mark.parametrize("as_arrays", [False, True])
def test_worked_figures(as_arrays):
    base = frame([(0, 0), (2, 2)], as_arrays)
    comparison = frame([(1, 1), (3, 3)], as_arrays, index_first=False)
    assert call(encoding_drift, base, comparison) == 1.0
    assert call(hypercube_iou, base, comparison) == pytest.approx(1 / 9)
    assert encoding_drift(base_embedding=base, comparison_embedding=base, index_feature="id") == EncodingMetric(
        "encoding_drift", 0.0)
    same = hypercube_iou(base_embedding=base, comparison_embedding=base, index_feature="id").value
    assert same == 1 and type(same) is int
    assert call(encoding_drift, base, comparison, pipeline_option=True) == 1.0


def test_boxes_apart_or_touching():
    base = frame([(0, 0), (1, 5)])
    assert call(hypercube_iou, base, frame([(1, 0), (2, 5)])) == 0.0
    assert call(hypercube_iou, base, frame([(3, 0), (4, 5)])) == 0.0


def test_overlap_stays_meaningful_for_degenerate_volumes():
    # a dimension with one value in both sets is left out on both sides
    base = frame([(0, 7), (2, 7)])
    assert call(hypercube_iou, base, frame([(1, 7), (3, 7)])) == pytest.approx(1 / 3)
    assert call(hypercube_iou, base, frame([(5, 7), (6, 7)])) == 0.0
    # many small extents: both volumes underflow, the ratio does not
    dims = 400
    small = frame([np.zeros(dims), np.full(dims, 0.1)])
    shifted = frame([np.full(dims, 0.05), np.full(dims, 0.15)])
    expected = (0.05 / 0.15) ** dims
    assert call(hypercube_iou, small, shifted) == pytest.approx(expected, rel=1e-9)
    assert call(hypercube_iou, small, shifted) > 0
    # many large extents: both volumes overflow, the ratio does not
    big = frame([np.zeros(dims), np.full(dims, 1e3)])
    big_shifted = frame([np.full(dims, 500.0), np.full(dims, 1500.0)])
    assert call(hypercube_iou, big, big_shifted) == pytest.approx((500 / 1500) ** dims, rel=1e-9)
    assert call(hypercube_iou, big, big) == 1


def test_against_numpy_and_other_cells():
    rng = np.random.default_rng(4)
    a, b = rng.normal(size=(200, 6)), rng.normal(0.3, 1.2, size=(150, 6))
    base, comparison = frame(a, True), frame(b)
    assert call(encoding_drift, base, comparison) == pytest.approx(float(np.mean(np.abs(a.mean(0) - b.mean(0)))))
    inter = np.clip(np.minimum(a.max(0), b.max(0)) - np.maximum(a.min(0), b.min(0)), 0, None)
    union = np.vstack([a, b]).max(0) - np.vstack([a, b]).min(0)
    assert call(hypercube_iou, base, comparison) == pytest.approx(np.prod(inter) / np.prod(union))
    # tuples and float32 arrays are stacked by numpy
    odd = pd.DataFrame({"id": range(200), "emb": [tuple(v) for v in a.astype(np.float32)]})
    assert call(encoding_drift, odd, comparison) == pytest.approx(float(np.mean(np.abs(a.mean(0) - b.mean(0)))), rel=1e-6)
    with_nan = frame([(0, np.nan), (1, 1)])
    pair = frame([(0, 0), (2, 2)])
    assert math.isnan(call(encoding_drift, with_nan, pair)) and math.isnan(call(hypercube_iou, with_nan, pair))


def test_errors():
    base = frame([(0, 0), (1, 1)])
    with pytest.raises(ValueError, match=r"^encoding_drift\(\): base_embedding has no column 'nope' \(index_feature\); "
                                         r"its columns: 'id', 'emb'\.$"):
        encoding_drift(base_embedding=base, comparison_embedding=base, index_feature="nope")
    with pytest.raises(ValueError, match="holds only its index column 'id' and no embeddings"):
        encoding_drift(base_embedding=base[["id"]], comparison_embedding=base, index_feature="id")
    with pytest.raises(ValueError, match="comparison_embedding has no column 'emb', the embeddings column"):
        encoding_drift(base_embedding=base, comparison_embedding=base.rename(columns={"emb": "x"}), index_feature="id")
    with pytest.raises(ValueError):
        hypercube_iou(base_embedding=base, comparison_embedding=frame([(0, 0, 0)]), index_feature="id")
    with pytest.raises(ValueError):
        encoding_drift(base_embedding=frame([(0, 0), (1, 1, 1)]), comparison_embedding=base, index_feature="id")
    with pytest.raises(TypeError, match="^Argument base_embedding must be of type"):
        encoding_drift(base_embedding=[[0, 1]], comparison_embedding=base, index_feature="id")
    with pytest.raises(ValueError, match="None of the specified"):
        encoding_drift(index_feature="id")


def tuples(vectors):
    return pd.DataFrame({"id": range(len(vectors)), "emb": [tuple(v) for v in vectors]})


@pytest.mark.parametrize("metric", [encoding_drift, hypercube_iou])
@pytest.mark.parametrize("cells", [frame, lambda vectors: frame(vectors, True), tuples], ids=["lists", "arrays", "tuples"])
@pytest.mark.parametrize("base_dimensions, comparison_dimensions", [(1, 3), (2, 3), (3, 1)])
def test_sets_of_different_dimensions_are_refused_naming_both(metric, cells, base_dimensions, comparison_dimensions):
    # one dimension against three used to broadcast into a number
    base = cells([[0.0] * base_dimensions, [1.0] * base_dimensions])
    comparison = cells([[2.0] * comparison_dimensions, [3.0] * comparison_dimensions])
    shown = {1: "1 dimension", 2: "2 dimensions", 3: "3 dimensions"}
    with pytest.raises(ValueError, match=rf"^{metric.__name__}\(\): base_embedding holds vectors of "
                                         rf"{shown[base_dimensions]} and comparison_embedding vectors of "
                                         rf"{shown[comparison_dimensions]} in the column 'emb'; the two sets must "
                                         r"have the same number of dimensions\.$"):
        metric(base_embedding=base, comparison_embedding=comparison, index_feature="id")


@pytest.mark.parametrize("cells", [frame, tuples], ids=["lists", "tuples"])
def test_vectors_of_different_lengths_within_a_set_are_refused(cells):
    with pytest.raises(ValueError, match=r"^encoding_drift\(\): the column 'emb' of comparison_embedding holds vectors "
                                         r"of different lengths \(2, 3\); every row's embedding must have the same "
                                         r"number of dimensions\.$"):
        encoding_drift(base_embedding=cells([(0, 0), (1, 1)]), comparison_embedding=cells([(0, 0), (1, 1, 1)]),
                       index_feature="id")


def wide(rows, shift, seed, note=False):
    """An index column and 16 columns of one number each: together the embedding."""
    values = np.random.default_rng(seed).normal(shift, 1, (rows, 16))
    table = pd.DataFrame(values, columns=[f"e{i}" for i in range(16)])
    table.insert(0, "item_id", range(rows))
    return table.assign(note="x") if note else table


@pytest.mark.parametrize("metric", [encoding_drift, hypercube_iou])
def test_a_wide_frame_is_one_vector_over_its_columns(metric):
    base, comparison = wide(200, 0, 1), wide(200, 3, 2)
    as_cells = [pd.DataFrame({"item_id": t["item_id"], "v": list(t.iloc[:, 1:].to_numpy())}) for t in (base, comparison)]
    value = metric(base_embedding=base, comparison_embedding=comparison, index_feature="item_id").value
    assert value == pytest.approx(metric(base_embedding=as_cells[0], comparison_embedding=as_cells[1],
                                         index_feature="item_id").value)
    a, b = base.iloc[:, 1:].to_numpy(), comparison.iloc[:, 1:].to_numpy()
    if metric is encoding_drift:
        assert value == pytest.approx(float(np.mean(np.abs(a.mean(0) - b.mean(0)))))
        assert value > 2.5


@pytest.mark.parametrize("base, comparison, message", [
    (wide(50, 0, 1, note=True), wide(50, 0, 2, note=True),
     r"^encoding_drift\(\): the column 'e0' of base_embedding holds one number per row, not a vector, and the other "
     r"columns are no vector either, as 'note' holds no numbers\. The encoding metrics read each row's embedding "
     r"either from the first column other than the index, one vector per cell"),
    (pd.DataFrame({"item_id": range(3), "v": ["a", "b", "c"]}), pd.DataFrame({"item_id": range(3), "v": ["a"] * 3}),
     r"^encoding_drift\(\): the column 'v' of base_embedding holds str values such as 'a', not vectors\."),
    (wide(50, 0, 1), wide(50, 0, 2).drop(columns="e3"),
     r"^encoding_drift\(\): comparison_embedding lacks the embedding columns 'e3' of base_embedding\.$"),
], ids=["numbers beside text", "text", "a dimension missing"])
def test_a_frame_of_no_vectors_is_refused_naming_the_column_and_the_shape(base, comparison, message):
    with pytest.raises(ValueError, match=message):
        encoding_drift(base_embedding=base, comparison_embedding=comparison, index_feature="item_id")


def test_user_metric_and_back_end():
    @encoding_metric
    def spread(base_embedding, comparison_embedding, index_feature, **_):
        return 2.0

    assert ENCODING_METRICS_REGISTRY[-1] is spread
    module.reset_metric_registry()
    assert len(ENCODING_METRICS_REGISTRY) == 2

    class Distributed(list):
        pass

    proxy_encoding_metric("encoding_drift", Distributed)(lambda **kwargs: 0.5)
    try:
        assert call(encoding_drift, Distributed(), Distributed()) == 0.5
    finally:
        getattr(module, "__ENCODING_METRIC_HANDLER_REGISTRY").clear()


@pytest.mark.parametrize("base, comparison, message", [
    ([[0.0, 1.0], [1.0, 2.0]], [[0.0, 1.0, 3.0], [1.0, 2.0, 4.0]],
     "base_embedding holds vectors of 2 dimensions and comparison_embedding vectors of 3 dimensions"),
    ([[0.0, 1.0], [1.0]], [[0.0, 1.0], [1.0, 2.0]],
     "the column 'v' of base_embedding holds vectors of different lengths (1, 2)"),
    ([[0.0, 1.0], [1.0, 2.0]], [[], []],
     "base_embedding holds vectors of 2 dimensions and comparison_embedding vectors of 0 dimensions"),
], ids=["between-sets", "within-a-set", "no-values"])
def test_vectors_of_other_lengths_are_refused_in_our_words(base, comparison, message):
    frames = [pd.DataFrame({"id": range(len(vectors)), "v": vectors}) for vectors in (base, comparison)]
    for metric in (encoding_drift, hypercube_iou):
        with pytest.raises(ValueError, match=re.escape(f"{metric.__name__}(): {message}")):
            metric(base_embedding=frames[0], comparison_embedding=frames[1], index_feature="id")
