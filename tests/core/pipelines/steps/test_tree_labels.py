import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.measures import pearsons, pointbiserial
from zorq_quorvel.core.pipelines.steps import GetTreeSegmentLabelStep


def proxy_dataset(n=600):
    """`zip` stands in for the protected attribute; `noise` does not."""
    rng = np.random.default_rng(4)
    protected = rng.integers(0, 2, n)
    x = pd.DataFrame({"zip": protected * 10.0 + rng.normal(0, 1, n), "noise": rng.normal(0, 1, n)})
    target = pd.Series(rng.integers(0, 2, n))
    empty = x.iloc[:0]
    return BiasPandasDataset(
        x_train=x,
        y_train=target,
        protected_train=pd.Series(protected),
        x_valid=empty,
        y_valid=target.iloc[:0],
        protected_valid=pd.Series([], dtype=int),
        x_test=empty,
        y_test=target.iloc[:0],
        protected_test=pd.Series([], dtype=int),
        col={"features_col": ["zip", "noise"], "cat_col": [], "cont_col": ["zip", "noise"]},
        target_name="label",
        protected_name="group",
    )


@pytest.fixture
def tree_pipeline(pipeline):
    pipeline.store.dataset = proxy_dataset()
    pipeline.store.bias_params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    pipeline.store.encoder = None
    return pipeline


def test_proxy_feature_gives_a_segment_and_measures_per_feature(tree_pipeline, caplog):
    with caplog.at_level(logging.INFO):
        GetTreeSegmentLabelStep(group_threshold=50).execute(tree_pipeline.log, tree_pipeline)
    store = tree_pipeline.store
    assert store.segmentation_function == "tree_segmentation"
    assert set(store.measure_dict) == {"proxy", "correlation"}
    assert set(store.measure_dict["proxy"]) == {"zip", "noise"} and set(store.measure_dict["correlation"]) == {"zip", "noise"}
    assert store.measure_dict["proxy"]["zip"] in (pearsons, pointbiserial)
    assert store.all_segment_labels == list(range(len(store.segment_masks)))
    assert store.segment_business_rules[0] != "All"
    assert all(len(mask) == 600 for mask in store.segment_masks.values())
    assert "Checking proxy for feature zip" in caplog.text and "Checking Skew" in caplog.text
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]


def test_no_segment_gives_all_rows_numbered_after_existing_labels(tree_pipeline):
    store = tree_pipeline.store
    store.all_segment_labels = [0, 1]
    store.segment_masks = {0: "a", 1: "b"}
    store.segment_business_rules = {0: "r0", 1: "r1"}
    # thresholds no score reaches
    GetTreeSegmentLabelStep(proxy_threshold=2, correlation_threshold=2, skew_threshold=2, group_threshold=50).execute(
        tree_pipeline.log, tree_pipeline
    )
    assert store.all_segment_labels == [0, 1, 2]
    assert store.segment_business_rules == {0: "r0", 1: "r1", 2: "All"}
    assert store.segment_masks[2] == [True] * 600 and store.segment_masks[0] == "a"


def test_missing_encoder_fails_before_anything_is_stored(pipeline):
    pipeline.store.dataset = proxy_dataset()
    pipeline.store.bias_params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    with pytest.raises(AttributeError, match="encoder"):
        GetTreeSegmentLabelStep().execute(pipeline.log, pipeline)
    assert pipeline.store.get("segment_masks", None) is None
