"""Spark metrics against the core pandas metrics on the same rows, local[2].

Ratio = pandas time / Spark time (above 1: Spark is faster). Sizes 10^4 to
10^6 by default; ZQ_BENCH_SPARK_SIZES="4,5,6,7" picks the powers of ten."""
import os
import sys

import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


def session():
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]").appName("zq-bench-spark-metrics")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "4").config("spark.sql.ansi.enabled", "false")
             .config("spark.driver.memory", "2g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def frames(spark, rows):
    """The same columns in pandas and in Spark (built by Spark from the row number)."""
    import pyspark.sql.functions as F

    i = np.arange(rows)
    users, items = i // 10, i % 10
    score = ((i * 7) % 11) / 2.0
    rating = ((i * 5) % 11) / 2.0
    pdf = pd.DataFrame({"user_id": users, "item_id": items, "score": score, "rating": rating,
                        "p": (i * 3) % 2, "y": (i // 3) % 2, "timestamp": i % 20})
    base = spark.range(rows).select(F.col("id").alias("i"))
    sdf = base.select((F.col("i") / 10).cast("long").alias("user_id"), (F.col("i") % 10).alias("item_id"),
                      (((F.col("i") * 7) % 11) / 2.0).alias("score"), (((F.col("i") * 5) % 11) / 2.0).alias("rating"),
                      ((F.col("i") * 3) % 2).alias("p"), ((F.col("i") / 3).cast("long") % 2).alias("y"),
                      (F.col("i") % 20).alias("timestamp")).cache()
    sdf.count()
    return pdf, sdf


def run(best_of, report):
    import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
    from zorq_quorvel.core.metrics.accuracy import accuracy
    from zorq_quorvel.core.metrics.bias import equal_odds_tpr
    from zorq_quorvel.core.metrics.recommender import map_at_k, mae, precision

    spark = session()
    sizes = [int(power) for power in os.environ.get("ZQ_BENCH_SPARK_SIZES", "4,5,6").split(",")]
    for power in sizes:
        rows = 10 ** power
        pdf, sdf = frames(spark, rows)
        preds = {"pandas": pdf[["user_id", "item_id", "score"]], "spark": sdf.select("user_id", "item_id", "score")}
        labels = {"pandas": pdf[["user_id", "item_id", "rating"]], "spark": sdf.select("user_id", "item_id", "rating")}
        cases = {
            "accuracy": lambda kind, data: (accuracy(pred="p", label="y", data=data) if kind == "spark"
                                            else accuracy(pred=data["p"], label=data["y"])),
            "equal_odds_tpr": lambda kind, data: (
                equal_odds_tpr(pred="p", label="y", positive_outcome_label=1, data=data) if kind == "spark"
                else equal_odds_tpr(pred=data["p"], label=data["y"], positive_outcome_label=1)),
            "mae": lambda kind, data: mae(pred=preds[kind], label=labels[kind]),
            "precision": lambda kind, data: precision(pred=preds[kind], label=labels[kind], relevance_threshold=3.5),
            "map_at_k": lambda kind, data: map_at_k(pred=preds[kind], label=labels[kind]),
        }
        for name, call in cases.items():
            # one Spark run: the metrics cache their one-row result frame, so
            # a repeat of the same plan would only read that cache
            spark_time = best_of(lambda: call("spark", sdf), repeat=1)
            pandas_time = best_of(lambda: call("pandas", pdf), repeat=3)
            report(f"spark {name} 10^{power} rows", spark_time, pandas_time, f"({pandas_time / spark_time:.3g})")
        sdf.unpersist()
