"""The Spark back end against the pandas back end on the same data, on a
local[2] session: the histogram handler, the two-sample KS test, the data
profile, dataset construction (three split hashes), filter_count, quantiles
and histogram. Ratio = pandas time / Spark time (above 1: Spark is faster).

Sizes: ZQ_SPARK_BENCH_SIZES (comma-separated row counts), default
10000,100000,1000000,10000000. Run alone: python bench/run.py spark
"""
import os

import numpy as np
import pandas as pd
import scipy.stats

SIZES = [int(s) for s in os.environ.get("ZQ_SPARK_BENCH_SIZES", "10000,100000,1000000,10000000").split(",")]


def session():
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.driver.memory", "3g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def frames(spark, rows):
    """The same rows in Spark and in pandas: x a spread of values, k 50 codes,
    y a 0/1 target, computed from the row number by the same formulas."""
    from pyspark.sql import functions as F

    sdf = spark.range(rows).select(
        ((F.col("id") * 7919) % 1000003 / 1000.0).alias("x"),
        (F.col("id") % 50).cast("int").alias("k"),
        ((F.col("id") * 31) % 2).cast("int").alias("y"),
    )
    ids = np.arange(rows, dtype=np.int64)
    pdf = pd.DataFrame({"x": (ids * 7919) % 1000003 / 1000.0, "k": (ids % 50).astype(np.int32),
                        "y": ((ids * 31) % 2).astype(np.int32)})
    return sdf, pdf


def run(best_of, report_ratio):
    def report(name, ours, reference):
        # the ratio printed with two decimals hides small ones: say how many
        # times slower Spark is as well
        slower = ours / reference if reference > 0 else float("inf")
        return report_ratio(name, ours, reference, f"(Spark {slower:,.1f}x the pandas time)")

    from zorq_quorvel.core.calculation_handlers import default_histogram_handler
    from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
    from zorq_quorvel.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp
    from zorq_quorvel.spark.datasets import SimpleSparkDataset

    spark = session()
    roles = dict(feature_names=["x", "k"], continuous_features=["x"], categorical_features=["k"], target_name="y")
    for rows in SIZES:
        repeat = 3 if rows <= 100000 else 1
        sdf, pdf = frames(spark, rows)
        sdf = sdf.cache()
        sdf.count()
        half = rows // 2
        s_first, s_second = sdf.select("x").limit(half).cache(), sdf.select("x").exceptAll(sdf.select("x").limit(half)).cache()
        s_first.count(), s_second.count()
        p_first, p_second = pdf["x"].to_numpy()[:half], pdf["x"].to_numpy()[half:]
        tag = f"n={rows:>9,}"

        ours = best_of(lambda: spark_histogram_handler(s_first, s_second), repeat=repeat)
        reference = best_of(lambda: default_histogram_handler(p_first, p_second), repeat=repeat)
        report(f"histogram handler {tag}", ours, reference)

        ours = best_of(lambda: spark_ks_2samp(s_first, s_second), repeat=repeat)
        reference = best_of(lambda: scipy.stats.ks_2samp(p_first, p_second), repeat=repeat)
        report(f"ks_2samp {tag}", ours, reference)

        s_train, s_valid, s_test = sdf.randomSplit([0.6, 0.2, 0.2], seed=2)
        cut1, cut2 = int(rows * 0.6), int(rows * 0.8)
        p_parts = [pdf.iloc[:cut1], pdf.iloc[cut1:cut2], pdf.iloc[cut2:]]

        def build_spark():
            return SimpleSparkDataset(s_train, s_valid, s_test, **roles)

        def build_pandas():
            return SimplePandasDataset(
                x_train=p_parts[0][["x", "k"]], y_train=p_parts[0]["y"], x_valid=p_parts[1][["x", "k"]],
                y_valid=p_parts[1]["y"], x_test=p_parts[2][["x", "k"]], y_test=p_parts[2]["y"], **roles)

        ours = best_of(build_spark, repeat=repeat)
        reference = best_of(build_pandas, repeat=repeat)
        report(f"dataset construction {tag}", ours, reference)

        sds, pds = build_spark(), build_pandas()
        sds.number_of_samples  # fills the persisted union
        counter = iter(range(10**6))

        def spark_count():
            sds.filter_count(f"x > {next(counter) % 500}.5")

        def pandas_count():
            pds.filter_count(f"x > {next(counter) % 500}.5")

        ours = best_of(spark_count, repeat=repeat)
        reference = best_of(pandas_count, repeat=repeat)
        report(f"filter_count (no memo hit) {tag}", ours, reference)

        ours = best_of(lambda: sds.quantiles("x", [0.25, 0.5, 0.75]), repeat=repeat)
        reference = best_of(lambda: pds.quantiles("x", [0.25, 0.5, 0.75]), repeat=repeat)
        report(f"quantiles {tag}", ours, reference)

        ours = best_of(lambda: sds.histogram("x"), repeat=repeat)
        reference = best_of(lambda: pds.histogram("x"), repeat=repeat)
        report(f"histogram {tag}", ours, reference)

        ours = best_of(lambda: sds.generate_data_profile(), repeat=repeat)
        reference = best_of(lambda: pds.generate_data_profile(), repeat=repeat)
        report(f"generate_data_profile {tag}", ours, reference)

        sds._all_data.unpersist()
        for frame in (sdf, s_first, s_second):
            frame.unpersist()
