"""The embeddings drift scan at its defaults on real sentence embeddings: the
384-dimensional vectors of a small public model (all-MiniLM-L6-v2 in its ONNX
export, downloaded by name from the model hub) of sentences written here on
two topics. Two halves of one topic are not flagged; two topics are, by both
metrics; and the metrics keep the values a direct call gives."""
import itertools

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import PandasEmbeddingsDataset
from zorq_quorvel.core.metrics.encodings import encoding_drift, hypercube_iou
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import EmbeddingsSnapshotManager

MODEL = "Xenova/all-MiniLM-L6-v2"

COOKING = [" ".join(words) + "." for words in itertools.product(
    ["The chef", "My grandmother", "A home cook", "The baker"],
    ["slowly stirred", "gently roasted", "carefully seasoned", "quickly chopped", "baked"],
    ["the onions", "the garlic", "the tomato sauce", "the fresh bread", "the vegetable soup"],
    ["for dinner", "in the kitchen", "with olive oil", "before serving"])]
FINANCE = [" ".join(words) + "." for words in itertools.product(
    ["The central bank", "Investors", "The fund manager", "Analysts"],
    ["raised", "cut", "questioned", "forecast", "reported"],
    ["interest rates", "quarterly earnings", "bond yields", "the inflation outlook", "stock prices"],
    ["this quarter", "after the market closed", "amid recession fears", "for the fiscal year"])]


@pytest.fixture(scope="module")
def embed():
    huggingface_hub = pytest.importorskip("huggingface_hub")
    onnxruntime = pytest.importorskip("onnxruntime")
    tokenizers = pytest.importorskip("tokenizers")
    tokenizer = tokenizers.Tokenizer.from_file(huggingface_hub.hf_hub_download(MODEL, "tokenizer.json"))
    tokenizer.enable_padding()
    tokenizer.enable_truncation(64)
    session = onnxruntime.InferenceSession(huggingface_hub.hf_hub_download(MODEL, "onnx/model_quantized.onnx"),
                                           providers=["CPUExecutionProvider"])

    def vectors(sentences):
        encoded = tokenizer.encode_batch(list(sentences))
        ids = np.array([e.ids for e in encoded], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encoded], dtype=np.int64)
        tokens = session.run(None, {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)})[0]
        pooled = (tokens * mask[..., None]).sum(1) / mask.sum(1, keepdims=True)
        return pooled / np.linalg.norm(pooled, axis=1, keepdims=True)

    return vectors


def dataset(vectors, name):
    frame = pd.DataFrame(vectors, columns=[f"e{i}" for i in range(vectors.shape[1])])
    frame.insert(0, "item_id", range(len(frame)))
    return PandasEmbeddingsDataset(frame, name)


@pytest.fixture(scope="module")
def topics(embed):
    rng = np.random.default_rng(3)
    cooking = embed(rng.choice(COOKING, 300, replace=False))
    finance = embed(rng.choice(FINANCE, 150, replace=False))
    assert cooking.shape == (300, 384)
    return cooking, finance


def scan(base, comparison):
    snapshot = EmbeddingsSnapshotManager(Project("embeddings")).create(
        name="e", dataset=dataset(base, "base"), comparison_dataset=dataset(comparison, "comparison"))
    return snapshot.scan_drift_metrics()


CASES = {
    "halves of one topic": (lambda cooking, finance: (cooking[:150], cooking[150:]), set()),
    "one topic, 200 and 100 rows": (lambda cooking, finance: (cooking[:200], cooking[200:]), set()),
    "two topics": (lambda cooking, finance: (cooking[:150], finance), {"encoding_drift", "hypercube_iou"}),
    "two topics, 300 and 150 rows": (lambda cooking, finance: (cooking, finance), {"encoding_drift", "hypercube_iou"}),
}


@pytest.mark.parametrize("case", CASES)
def test_a_new_topic_is_flagged_and_a_resample_is_not(session, topics, case):
    pick, flagged = CASES[case]
    base, comparison = pick(*topics)
    _, issues, aggregates = scan(base, comparison)
    assert set(issues["metric"]) == flagged
    # the intervals are measured on the base set and shown with the aggregates
    intervals = dict(zip(aggregates["metric"], aggregates["threshold"]))
    assert intervals["encoding_drift"][0] == 0.0 and 0.0 < intervals["encoding_drift"][1] < 0.1
    assert 0.0 <= intervals["hypercube_iou"][0] < 1e-10 and intervals["hypercube_iou"][1] == 1.0


def test_the_metrics_keep_the_values_of_a_direct_call(session, topics):
    cooking, finance = topics
    _, issues, _ = scan(cooking[:150], finance)
    base, comparison = dataset(cooking[:150], "b").embedding_values, dataset(finance, "c").embedding_values
    direct = {metric.__name__: metric(base_embedding=base, comparison_embedding=comparison,
                                      index_feature="item_id").value for metric in (encoding_drift, hypercube_iou)}
    assert dict(zip(issues["metric"], issues["metric_value"])) == pytest.approx(direct)


def test_intervals_the_caller_gives_replace_the_measured_ones(session, topics):
    cooking, _ = topics
    snapshot = EmbeddingsSnapshotManager(Project("embeddings")).create(
        name="e", dataset=dataset(cooking[:150], "base"), comparison_dataset=dataset(cooking[150:], "comparison"))
    # the fixed lower bound that used to be the default flags the resample
    _, issues, _ = snapshot.scan_drift_metrics(metric_thresholds={"hypercube_iou": (0.5, 1.0)})
    assert issues["metric"].tolist() == ["hypercube_iou"]


@pytest.mark.parametrize("dimensions, rows", [(2, 40), (16, 200), (384, 60)])
def test_resamples_of_any_dimension_and_size_pass_and_a_shift_is_flagged(session, dimensions, rows):
    rng = np.random.default_rng(dimensions)
    mixing = rng.normal(size=(dimensions, dimensions)) / np.sqrt(dimensions)
    draw = lambda count: rng.normal(size=(count, dimensions)) @ mixing
    for base, comparison in [(draw(rows), draw(rows)), (draw(rows), draw(rows // 2))]:
        _, issues, _ = scan(base, comparison)
        assert issues.empty
    # every dimension moved by one standard deviation
    _, issues, _ = scan(draw(rows), draw(rows) + 1.0)
    assert "encoding_drift" in set(issues["metric"])
