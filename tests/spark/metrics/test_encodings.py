import math

import numpy as np
import pandas as pd
import pytest
from pyspark.ml.linalg import Vectors

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from zorq_quorvel.core.metrics.encodings import encoding_drift, hypercube_iou


def both_back_ends(spark, base, comparison):
    """The same vectors as Spark frames and as pandas frames."""
    def spark_frame(vectors):
        return spark.createDataFrame([(i, Vectors.dense(v)) for i, v in enumerate(vectors)], ["id", "v"])

    def pandas_frame(vectors):
        return pd.DataFrame({"id": range(len(vectors)), "v": [np.array(v, dtype=float) for v in vectors]})

    return (spark_frame(base), spark_frame(comparison)), (pandas_frame(base), pandas_frame(comparison))


@pytest.mark.parametrize(
    "base, comparison, expected_iou",
    [
        ([[0, 0], [2, 2]], [[1, 1], [3, 3]], 1 / 9),
        ([[0, 0], [2, 2]], [[0, 0], [2, 2]], 1.0),
        ([[0, 5], [2, 5]], [[3, 5], [4, 5]], 0.0),  # apart in one dimension, one constant dimension
        ([[0, 5], [4, 5]], [[1, 5], [2, 5]], 0.25),  # inside, the constant dimension skipped on both sides
        ([[0.0] * 400, [1e-3] * 400], [[0.0] * 400, [5e-4] * 400], 0.5 ** 400),  # volumes that underflow
    ],
)
def test_spark_and_core_give_the_same_values(spark, base, comparison, expected_iou):
    (spark_base, spark_comparison), (pandas_base, pandas_comparison) = both_back_ends(spark, base, comparison)
    spark_iou = hypercube_iou(base_embedding=spark_base, comparison_embedding=spark_comparison, index_feature="id")
    pandas_iou = hypercube_iou(base_embedding=pandas_base, comparison_embedding=pandas_comparison, index_feature="id")
    assert spark_iou.value == pytest.approx(expected_iou, rel=1e-9) and spark_iou.value == pytest.approx(pandas_iou.value)
    spark_drift = encoding_drift(base_embedding=spark_base, comparison_embedding=spark_comparison, index_feature="id")
    pandas_drift = encoding_drift(base_embedding=pandas_base, comparison_embedding=pandas_comparison, index_feature="id")
    assert spark_drift.value == pytest.approx(pandas_drift.value)


def test_encoding_column_choice_and_refusals(spark):
    frame = spark.createDataFrame([(1, Vectors.dense([1.0]), Vectors.dense([9.0]))], ["id", "v", "w"])
    assert encoding_drift(base_embedding=frame, comparison_embedding=frame, index_feature="id", k=3).value == 0.0
    only_index = spark.createDataFrame([(1,)], ["id"])
    with pytest.raises(ValueError, match="^No encoding columns found.$"):
        hypercube_iou(base_embedding=only_index, comparison_embedding=only_index, index_feature="id")
    empty = frame.limit(0)
    with pytest.raises(ValueError, match="^Empty embeddings.$"):
        hypercube_iou(base_embedding=empty, comparison_embedding=frame, index_feature="id")
    with pytest.raises(ValueError, match="^Empty embeddings.$"):
        encoding_drift(base_embedding=frame, comparison_embedding=empty, index_feature="id")
    longer = spark.createDataFrame([(1, Vectors.dense([1.0, 2.0]))], ["id", "v"])
    with pytest.raises(ValueError, match="the two sets must have the same number of dimensions"):
        hypercube_iou(base_embedding=frame, comparison_embedding=longer, index_feature="id")
    assert not math.isnan(hypercube_iou(base_embedding=frame, comparison_embedding=frame, index_feature="id").value)
