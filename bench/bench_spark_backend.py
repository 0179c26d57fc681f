"""The Spark back end against the core on the same data: the drift measures
(psi, Jensen-Shannon, Kolmogorov-Smirnov through the core functions), the
histogram handler, a dataset's histogram and data profile, and the metrics
(accuracy, equal-odds TPR, MAE, precision). Each Spark result is checked
against the core's before it is timed. Ratio = core time / Spark time (above
1: Spark is faster).

ZQ_SPARK_BACKEND_SIZES: row counts (default 100000,1000000); ZQ_SPARK_MASTER:
the local master (default local[2]); ZQ_SPARK_BACKEND_REPEAT: timed runs per
side (default 3 up to 100,000 rows, else 2); ZQ_SPARK_BACKEND_ONLY: comma-separated
name parts, only the work whose name holds one of them runs (default all).
Each line also gives the number of Spark jobs one call of the work starts
(counted from the status tracker on a job group of its own).
Run alone: python bench/run.py spark_backend
"""
import math
import os
import sys

import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

SIZES = [int(s) for s in os.environ.get("ZQ_SPARK_BACKEND_SIZES", "100000,1000000").split(",")]
MASTER = os.environ.get("ZQ_SPARK_MASTER", "local[2]")
REPEAT = os.environ.get("ZQ_SPARK_BACKEND_REPEAT")
ONLY = [part for part in os.environ.get("ZQ_SPARK_BACKEND_ONLY", "").split(",") if part]


def session():
    from pyspark.sql import SparkSession

    cores = int(MASTER[len("local["):-1]) if MASTER.startswith("local[") and MASTER[6:-1].isdigit() else 2
    spark = (SparkSession.builder.master(MASTER).appName("zq-bench-spark-backend")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", str(2 * cores)).config("spark.sql.ansi.enabled", "false")
             .config("spark.driver.memory", "4g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def columns(ids, floor_div):
    """Every column from the row number by integer formulas, so pandas and
    Spark hold the same values: x and a shifted x2 for drift, k 50 codes,
    p and y 0/1, user/item keys with a score and a rating."""
    return {
        "x": ((ids * 7919) % 1000003) / 1000.0,
        "x2": ((ids * 7919) % 1000003) / 1000.0 * 0.9 + 37.0,
        "k": ids % 50,
        "p": (ids * 3) % 2,
        "y": floor_div(ids, 3) % 2,
        "user_id": floor_div(ids, 10),
        "item_id": ids % 10,
        "score": ((ids * 7) % 11) / 2.0,
        "rating": ((ids * 5) % 11) / 2.0,
    }


def frames(spark, rows):
    import pyspark.sql.functions as F

    pdf = pd.DataFrame(columns(np.arange(rows, dtype=np.int64), lambda a, b: a // b))
    # Spark's / on integers is a double: the floor division is a cast
    spark_columns = columns(F.col("id"), lambda a, b: (a / b).cast("long"))
    sdf = spark.range(rows).select(*[value.alias(name) for name, value in spark_columns.items()])
    sdf = sdf.repartition(spark.sparkContext.defaultParallelism).cache()
    sdf.count()
    return pdf, sdf


def wanted(name):
    return not ONLY or any(part in name for part in ONLY)


def close(ours, reference, what):
    if isinstance(ours, (tuple, list)) or isinstance(reference, (tuple, list)):
        for a, b in zip(ours, reference):
            close(a, b, what)
        assert len(ours) == len(reference), what
        return
    if ours is None or reference is None:
        assert ours is None and reference is None, what
        return
    assert math.isclose(float(ours), float(reference), rel_tol=1e-9, abs_tol=1e-12) or (
        math.isnan(float(ours)) and math.isnan(float(reference))), f"{what}: {ours} != {reference}"


def jobs_of(spark, call):
    """The number of Spark jobs one call starts, and the call's result."""
    context = spark.sparkContext
    group = f"zq-bench-jobs-{jobs_of.calls}"
    jobs_of.calls += 1
    context.setJobGroup(group, group)
    try:
        result = call()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return len(context.statusTracker().getJobIdsForGroup(group)), result


jobs_of.calls = 0


def run(best_of, report_ratio):
    import zorq_quorvel.spark  # noqa: F401  registers the Spark calculations
    from zorq_quorvel.core.calculation_handlers import default_histogram_handler
    from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
    from zorq_quorvel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
    from zorq_quorvel.core.metrics.accuracy import accuracy
    from zorq_quorvel.core.metrics.bias import equal_odds_tpr
    from zorq_quorvel.core.metrics.recommender import mae, precision
    from zorq_quorvel.spark.calculation_handlers import spark_histogram_handler
    from zorq_quorvel.spark.datasets import SimpleSparkDataset

    spark = session()
    print(f"master {MASTER}, sizes {SIZES}")

    def report(name, ours, reference, jobs):
        slower = ours / reference if reference > 0 else float("inf")
        return report_ratio(name, ours, reference, f"(Spark {slower:,.2f}x the core time, {jobs} Spark jobs)")

    for rows in SIZES:
        repeat = int(REPEAT) if REPEAT else 3 if rows <= 100000 else 2
        pdf, sdf = frames(spark, rows)
        tag = f"n={rows:>10,}"
        s_expected, s_actual = sdf.select("x"), sdf.select(sdf["x2"].alias("x"))
        p_expected, p_actual = pdf["x"].to_numpy(), pdf["x2"].to_numpy()

        def pair(name, spark_call, core_call, check=lambda value: value):
            if not wanted(name):
                return
            jobs, result = jobs_of(spark, spark_call)
            close(check(result), check(core_call()), f"{name} {tag}")
            ours = best_of(spark_call, repeat=repeat)
            reference = best_of(core_call, repeat=repeat)
            report(f"{name} {tag}", ours, reference, jobs)

        value = lambda measure: measure.value  # noqa: E731
        pair("psi", lambda: psi(s_expected, s_actual), lambda: psi(p_expected, p_actual), value)
        pair("jensen_shannon", lambda: jensen_shannon(s_expected, s_actual),
             lambda: jensen_shannon(p_expected, p_actual), value)
        pair("kolmogorov_smirnov (statistic)", lambda: kolmogorov_smirnov(s_expected, s_actual),
             lambda: kolmogorov_smirnov(p_expected, p_actual), lambda measure: measure.statistic if hasattr(
                 measure, "statistic") else measure.value)
        pair("histogram handler, 20 bins", lambda: spark_histogram_handler(s_expected, s_actual, 20),
             lambda: default_histogram_handler(p_expected, p_actual, 20))
        k_expected, k_actual = sdf.select("k"), sdf.where("p = 1").select("k")
        pk_expected, pk_actual = pdf["k"].to_numpy(), pdf["k"].to_numpy()[pdf["p"].to_numpy() == 1]
        pair("histogram handler, categorical", lambda: spark_histogram_handler(k_expected, k_actual, is_categorical=True),
             lambda: default_histogram_handler(pk_expected, pk_actual, is_categorical=True),
             lambda result: [sorted(side) for side in result])

        if wanted("dataset histogram") or wanted("dataset generate_data_profile"):
            roles = dict(feature_names=["x", "k"], continuous_features=["x"], categorical_features=["k"],
                         target_name="y")
            sds = SimpleSparkDataset(training_data=sdf.select("x", "k", "y"), **roles)
            pds = SimplePandasDataset(x_train=pdf[["x", "k"]], y_train=pdf["y"], **roles)
            pair("dataset histogram (continuous)", lambda: sds.histogram("x"), lambda: pds.histogram("x"),
                 lambda result: [float(count) for count in result[1]])
            pair("dataset generate_data_profile", lambda: sds.generate_data_profile(),
                 lambda: pds.generate_data_profile(),
                 lambda profile: [float(getattr(feature, field)) for feature in profile.feature_profiles
                                  for field in ("minimum", "maximum", "distinct_values", "missing_values")
                                  if getattr(feature, field, None) is not None])
            sds._all_data.unpersist()

        pair("accuracy", lambda: accuracy(pred="p", label="y", data=sdf).value,
             lambda: accuracy(pred=pdf["p"], label=pdf["y"]).value)
        pair("equal_odds_tpr",
             lambda: equal_odds_tpr(pred="p", label="y", positive_outcome_label=1, data=sdf).value,
             lambda: equal_odds_tpr(pred=pdf["p"], label=pdf["y"], positive_outcome_label=1).value)
        s_pred, s_label = sdf.select("user_id", "item_id", "score"), sdf.select("user_id", "item_id", "rating")
        p_pred, p_label = pdf[["user_id", "item_id", "score"]], pdf[["user_id", "item_id", "rating"]]
        pair("mae (join on user and item)", lambda: mae(pred=s_pred, label=s_label).value,
             lambda: mae(pred=p_pred, label=p_label).value)
        pair("precision (join on user and item)",
             lambda: precision(pred=s_pred, label=s_label, relevance_threshold=3.5).value,
             lambda: precision(pred=p_pred, label=p_label, relevance_threshold=3.5).value)
        sdf.unpersist()
