import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from zorq_quorvel.core.algorithms import ZorqMetricDecisionTreeDataset
from zorq_quorvel.core.models import Model
from zorq_quorvel.spark.datasets import SimpleSparkDatasetBuilder


def test_metric_tree_over_a_spark_dataset_scores_the_executors_predictions(spark):
    """The metric tree on the dataset interface reaches a Spark dataset through
    the "predictions" calculation registered for Spark frames: each node's
    score is the accuracy of the model on the node's validation rows."""
    rng = np.random.RandomState(0)
    frame = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400)})
    frame["y"] = ((frame.a > 0) ^ (frame.b > 1.0)).astype(int)
    dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(
        spark.createDataFrame(frame), target_feature="y", cont_features=["a", "b"]
    ).build()
    classifier = LogisticRegression().fit(frame[["a", "b"]], frame.y)
    tree = ZorqMetricDecisionTreeDataset(dataset, Model(model_fitted=classifier), threshold=0.95, max_depth=2,
                                         min_samples=20)
    tree.build_decision_tree()

    # the validation split with its target, in one collect
    validation = dataset._validation_data.select("a", "b", "y").toPandas()
    correct = classifier.predict(validation[["a", "b"]]) == validation.y.to_numpy()
    assert tree.nodes[0].number_of_samples == len(validation)
    assert tree.nodes[0].score == pytest.approx(correct.mean())
    assert len(tree.nodes) > 1
    for node in tree.nodes[1:]:
        rows = validation.eval(node.segment_name).to_numpy()
        assert node.number_of_samples == rows.sum()
        assert node.score == pytest.approx(correct[rows].mean())
