import decimal
import math

import numpy as np
import pytest
import scipy.stats

import zorq_quorvel.spark as zspark
from zorq_quorvel.core import calculation_handlers as core
from zorq_quorvel.core import measures
from zorq_quorvel.spark import calculation_handlers as handlers


def test_import_registers_both_frame_types(spark):
    from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
    from pyspark.sql.dataframe import DataFrame

    assert zspark.SparkClassicDataFrame is ClassicFrame and zspark.SparkDataFrame is DataFrame
    for frame_type in (ClassicFrame, DataFrame):
        assert core.get_histogram_calculator(frame_type) is handlers.spark_histogram_handler
        assert core.get_calculation_handler("ks_2samp", frame_type) is handlers.spark_ks_2samp
    assert core.get_calculation_handler("ks_2samp", list) is None


def test_package_keeps_the_metrics_module_as_underscore(spark):
    import inspect

    import zorq_quorvel.spark.metrics
    from zorq_quorvel.spark.metrics.bias import metrics as bias

    assert getattr(zspark, "_") is zorq_quorvel.spark.metrics
    # the private helper takes no catch-all; the public metrics keep theirs
    assert "_" not in inspect.signature(bias._spark_true_pos_rate).parameters
    assert "_" in inspect.signature(bias.spark_equal_opportunity).parameters


# ---------------------------------------------------------------- Kolmogorov-Smirnov


@pytest.mark.parametrize(
    "first, second",
    [
        ([1, 1, 2], [1, 2, 2]),
        # the second sample starts after the first ends: it counts 0 before
        ([1, 2, 3], [4, 5, 6]),
        ([5, 1, 9, 3, 3, 7], [2, 8, 8, 0]),
        (list(range(100)), list(range(20, 120))),
    ],
)
def test_ks_statistic_is_scipys(frame, first, second):
    statistic, p_value = handlers.spark_ks_2samp(frame(first), frame(second))
    assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second).statistic, abs=1e-12)
    en = math.sqrt(len(first) * len(second) / (len(first) + len(second)))
    assert p_value == pytest.approx(scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * statistic))


def test_ks_statistic_is_scipys_across_value_ranges(spark):
    # more values than the ranges the running sums are split into, ties
    # within and across the samples, rows spread over several partitions
    generator = np.random.default_rng(5)
    cases = [
        (generator.integers(0, 30, 500), generator.integers(5, 40, 700)),
        (generator.normal(0.0, 1.0, 2000), generator.normal(0.3, 1.2, 1500)),
        (np.arange(300.0), np.arange(300.0) + 1000.0),
        (np.repeat([1.0, 2.0], 400), np.repeat([2.0, 3.0], 250)),
    ]
    for first, second in cases:
        frames = [spark.createDataFrame([(float(v),) for v in values], "x double").repartition(3)
                  for values in (first, second)]
        statistic, p_value = handlers.spark_ks_2samp(*frames)
        assert statistic == pytest.approx(scipy.stats.ks_2samp(first, second).statistic, abs=1e-12)
        assert 0.0 <= p_value <= 1.0


def merged_statistic(first, second):
    """The statistic from both samples' counts at or below every value of
    either, missing values and infinities left out, as the core's test
    leaves them out (the merge the kernels walk)."""
    first, second = (np.sort(np.asarray([v for v in values if v is not None and math.isfinite(v)], dtype=float))
                     for values in (first, second))
    every = np.concatenate([first, second])
    difference = (np.searchsorted(first, every, side="right") / len(first)
                  - np.searchsorted(second, every, side="right") / len(second))
    return max(difference.max(), min(max(-difference.min(), 0.0), 1.0))


KS_GENERATOR = np.random.default_rng(11)


@pytest.mark.parametrize(
    "first, second, kind",
    [
        # many rows per fine bucket: the candidate buckets' rows are walked
        (KS_GENERATOR.normal(0.0, 1.0, 30000).round(3), KS_GENERATOR.normal(0.05, 1.0, 20000).round(3), "double"),
        (KS_GENERATOR.integers(0, 200000, 40000), KS_GENERATOR.integers(1000, 210000, 30000), "bigint"),
        (KS_GENERATOR.integers(-40, 40, 5000), KS_GENERATOR.integers(-30, 50, 6000), "int"),
        # a gap wider than every bucket, and infinities (left out) at the ends
        (np.r_[np.arange(500.0), 1e9, np.inf], np.r_[np.arange(250.0, 900.0), -np.inf, -np.inf], "double"),
        # values only the running sums take: no spread, a range too wide for buckets
        ([2.0] * 40 + [np.inf], [2.0] * 30 + [-np.inf] * 5, "double"),
        ([-1.7e308, 0.0, 1.7e308, 5.0], [1.7e308, 3.0, 3.0], "double"),
        ([1, 2, 2, 3, 7], [2, 3, 3, 9], "decimal(10,2)"),
    ],
    ids=["rounded doubles", "longs", "ints", "gap and infinities", "no spread", "widest range", "decimals"],
)
def test_ks_statistic_is_the_merges_exactly(spark, first, second, kind):
    as_value = {"int": int, "bigint": int, "decimal(10,2)": decimal.Decimal}.get(kind, float)
    frames = [spark.createDataFrame([(as_value(value),) for value in values], f"x {kind}").repartition(3)
              for values in (first, second)]
    statistic, _ = handlers.spark_ks_2samp(*frames)
    assert statistic == merged_statistic([float(v) for v in first], [float(v) for v in second])


def test_ks_worked_figures_and_symmetry(frame):
    assert handlers.spark_ks_2samp(frame([1, 1, 2]), frame([1, 2, 2]))[0] == pytest.approx(1 / 3)
    first, second = frame(list(range(100))), frame(list(range(20, 120)))
    statistic, p_value = handlers.spark_ks_2samp(first, second)
    assert statistic == pytest.approx(0.2) and p_value == pytest.approx(0.0314, abs=5e-4)
    assert handlers.spark_ks_2samp(second, first) == pytest.approx((statistic, p_value))
    assert handlers.spark_ks_2samp(first, first) == (0.0, 1.0)


def test_ks_ignores_missing_values_and_handles_empty_samples(frame):
    with_missing = handlers.spark_ks_2samp(frame([1.0, None, 2.0, float("nan"), 3.0]), frame([2.0, 4.0, None]))
    assert with_missing == pytest.approx(handlers.spark_ks_2samp(frame([1.0, 2.0, 3.0]), frame([2.0, 4.0])))
    statistic, p_value = handlers.spark_ks_2samp(frame([1.0, 2.0]), frame([None]))
    assert statistic is None and math.isnan(p_value)
    statistic, p_value = handlers.spark_ks_2samp(frame([]), frame([None]))
    assert statistic is None and math.isnan(p_value)


def test_drift_measure_reads_the_spark_p_value(frame):
    first, second = frame([1.0, 2.0, 3.0, 4.0]), frame([3.0, 4.0, 5.0, 6.0])
    assert measures.kolmogorov_smirnov(first, second).value == handlers.spark_ks_2samp(first, second)[1]


def test_get_cdf_gives_one_row_per_value(frame):
    rows = sorted(tuple(row) for row in handlers.get_cdf(frame([2.0, 1.0, 2.0, None, 4.0]), "cdf").collect())
    assert rows == [(1.0, 0.25), (2.0, 0.75), (4.0, 1.0)]


# ---------------------------------------------------------------- histogram handler

RNG = np.random.default_rng(7)
EXPECTED = RNG.normal(size=300).round(2)
NEW = RNG.normal(0.4, 1.3, size=200).round(2)


@pytest.mark.parametrize(
    "arguments",
    [
        {},
        {"number_of_bins": 7},
        {"number_of_bins": 4, "bucket_type": "percent"},
        {"breakpoints": [-1.0, 0.0, 0.5, 2.0]},
        # the breakpoints decide, the bin count is ignored
        {"breakpoints": [-3.0, -1.0, 1.0, 3.0], "number_of_bins": 12},
    ],
    ids=["default", "bins", "percentage grid", "breakpoints", "breakpoints over bins"],
)
def test_numeric_buckets_equal_the_default_handler(frame, arguments):
    mine = handlers.spark_histogram_handler(frame(EXPECTED.tolist()), frame(NEW.tolist()), **arguments)
    reference = core.default_histogram_handler(EXPECTED, NEW, **arguments)
    assert [len(side) for side in mine] == [len(side) for side in reference]
    for side, reference_side in zip(mine, reference):
        assert side == pytest.approx(reference_side, abs=1e-12)


@pytest.mark.parametrize("bins", [1, 3, 7, 10, 20, 33])
def test_equal_width_buckets_hold_values_at_their_edges_as_numpy_does(frame, bins):
    # values on and next to every edge the range gives
    expected = np.linspace(-2.5, 7.5, 601)
    new = np.r_[np.linspace(-2.5, 7.5, bins + 1), np.nextafter(np.linspace(-2.5, 7.5, bins + 1), 0.0)]
    mine = handlers.spark_histogram_handler(frame(expected.tolist()), frame(new.tolist()), number_of_bins=bins)
    assert [list(side) for side in mine] == [list(side) for side in core.default_histogram_handler(expected, new, bins)]


def test_equal_width_buckets_of_a_range_beyond_the_largest_double(frame):
    expected, new = [-1.7e308, 1.7e308, 0.0, 1.0], [0.5, 1e308, -1e308]
    mine = handlers.spark_histogram_handler(frame(expected), frame(new), number_of_bins=7)
    reference = core.default_histogram_handler(np.array(expected), np.array(new), number_of_bins=7)
    assert [list(side) for side in mine] == [list(side) for side in reference]
    assert sum(reference[0]) == 1.0


def test_quantile_buckets_cut_at_the_inner_quantiles(frame):
    values = [float(v) for v in range(1, 101)]
    expected, new = handlers.spark_histogram_handler(frame(values), frame(values), number_of_bins=4, bucket_type="quantiles")
    # four buckets of about a quarter each, not equal-width buckets of the range
    assert expected == new and sum(expected) == pytest.approx(1.0)
    assert expected == pytest.approx([0.25] * 4, abs=0.02)
    skewed = [1.0] * 90 + [float(v) for v in range(2, 12)]
    expected, _ = handlers.spark_histogram_handler(frame(skewed), frame(skewed), number_of_bins=2, bucket_type="quantiles")
    reference, _ = core.default_histogram_handler(np.array(skewed), np.array(skewed), number_of_bins=2, bucket_type="quantiles")
    assert expected == pytest.approx(reference)


@pytest.mark.parametrize("rows, buckets", [(100, 10), (724, 11)])
def test_default_bin_count_follows_the_union_size(frame, rows, buckets):
    half = [float(v) for v in range(rows // 2)]
    expected, new = handlers.spark_histogram_handler(frame(half), frame(half))
    assert len(expected) == len(new) == buckets


def test_breakpoints_are_real_edges(frame):
    expected, new = handlers.spark_histogram_handler(
        frame([0.5, 2.0, 3.0, 7.0, 10.0, 11.0, -1.0]), frame([1.0, 1.0]), breakpoints=[0, 1, 5, 10]
    )
    # 11 and -1 are outside every bucket but still values of the side
    assert expected == pytest.approx([1 / 7, 2 / 7, 2 / 7])
    assert new == pytest.approx([0.0, 1.0, 0.0])


def test_constant_and_missing_data(frame):
    constant = handlers.spark_histogram_handler(frame([2.0, 2.0]), frame([2.0]), number_of_bins=3)
    assert constant == core.default_histogram_handler(np.array([2.0, 2.0]), np.array([2.0]), number_of_bins=3)
    expected, new = handlers.spark_histogram_handler(frame([None, float("nan")]), frame([1.0, 2.0]), number_of_bins=2)
    assert expected == [] and new == [0.5, 0.5]
    assert handlers.spark_histogram_handler(frame([None]), frame([None]), number_of_bins=2) == ([], [])


@pytest.mark.parametrize(
    "arguments, error",
    [({"breakpoints": [1.0]}, ValueError), ({"breakpoints": [3.0, 1.0]}, ValueError), ({"number_of_bins": 0}, ValueError)],
)
def test_bad_buckets_are_refused(frame, arguments, error):
    with pytest.raises(error):
        handlers.spark_histogram_handler(frame([1.0, 2.0]), frame([1.0]), **arguments)


@pytest.mark.parametrize("options", [{"number_of_bins": 2}, {"number_of_bins": 2, "bucket_type": "quantiles"},
                                     {"breakpoints": [-math.inf, 1.5, math.inf]}])
def test_infinite_values_are_left_out_as_missing_values_are(frame, options):
    inf = float("inf")
    with_infinities = handlers.spark_histogram_handler(frame([1.0, inf, 2.0, -inf]), frame([1.0, 3.0]), **options)
    without = handlers.spark_histogram_handler(frame([1.0, 2.0]), frame([1.0, 3.0]), **options)
    assert with_infinities == pytest.approx(without)


def test_categories_in_counter_order(frame):
    expected, new = handlers.spark_histogram_handler(
        frame(["a", "a", "b"], kind="string"), frame(["b", "c", None], kind="string"), is_categorical=True
    )
    # a and b in the expected aggregation's order, c last; the missing value nowhere
    assert sorted(zip(expected[:2], new[:2])) == pytest.approx(sorted([(2 / 3, 0.0), (1 / 3, 0.5)]))
    assert (expected[2], new[2]) == (0.0, 0.5)
    empty, full = handlers.spark_histogram_handler(
        frame([None], kind="string"), frame(["x"], kind="string"), is_categorical=True
    )
    assert empty == [] and full == [1.0]


def test_psi_runs_on_spark_frames(frame):
    first, second = frame(EXPECTED.tolist()), frame(NEW.tolist())
    assert measures.psi(first, second).value == pytest.approx(measures.psi(EXPECTED, NEW).value)


# ---------------------------------------------------------------- equal-width counts


def test_compute_numeric_histogram_counts_the_upper_edge(frame):
    edges, counts = handlers.computeNumericHistogram(frame(list(range(10)), kind="int"), "x", 9.0, 0.0, 5)
    assert edges == pytest.approx([0.0, 1.8, 3.6, 5.4, 7.2, 9.0]) and counts == [2, 2, 2, 2, 2]
    # a column name that needs quoting is addressed as one column
    edges, counts = handlers.computeNumericHistogram(frame([1.0, 2.0, 12.0], name="a`b c"), "a`b c", 10.0, 0.0, 2)
    assert counts == [2, 1]


def test_scale_range_works_in_place():
    values = np.array([2.0, 4.0, 6.0])
    assert handlers.scale_range(values, 0, 1).tolist() == [0.0, 0.5, 1.0]


# ---------------------------------------------------------------- column names Spark would parse

AWKWARD_NAMES = ["a`b", "a.b", "a b"]
WITH_MISSING = [1.0, None, 2.5, float("nan"), 2.5, 4.0, -1.0]
OTHER_SIDE = [0.5, 2.5, None, 3.0, 7.0]


@pytest.mark.parametrize("name", AWKWARD_NAMES)
@pytest.mark.parametrize(
    "arguments",
    [{}, {"number_of_bins": 3}, {"number_of_bins": 4, "bucket_type": "quantiles"},
     {"number_of_bins": 2, "bucket_type": "percent"}, {"breakpoints": [-1.0, 2.0, 8.0]}],
    ids=["default", "bins", "quantiles", "percentage grid", "breakpoints"],
)
def test_histogram_handler_reads_a_name_as_one_column(frame, name, arguments):
    plain = handlers.spark_histogram_handler(frame(WITH_MISSING), frame(OTHER_SIDE), **arguments)
    awkward = handlers.spark_histogram_handler(frame(WITH_MISSING, name=name), frame(OTHER_SIDE, name=name),
                                               **arguments)
    assert awkward == plain and len(plain[0]) > 0


@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_categories_and_ks_read_a_name_as_one_column(frame, name):
    first, second = ["u", None, "v", "u"], ["v", "w", None]
    assert handlers.spark_histogram_handler(
        frame(first, name=name, kind="string"), frame(second, name=name, kind="string"), is_categorical=True
    ) == handlers.spark_histogram_handler(frame(first, kind="string"), frame(second, kind="string"),
                                          is_categorical=True)
    assert handlers.spark_ks_2samp(frame(WITH_MISSING, name=name), frame(OTHER_SIDE, name=name)) == pytest.approx(
        handlers.spark_ks_2samp(frame(WITH_MISSING), frame(OTHER_SIDE)))
    rows = sorted(tuple(row) for row in handlers.get_cdf(frame([2.0, None, 1.0], name=name), "cdf").collect())
    assert rows == [(1.0, 0.5), (2.0, 1.0)]
    edges, counts = handlers.computeNumericHistogram(frame([1.0, 2.0, 12.0], name=name), name, 10.0, 0.0, 2)
    assert counts == [2, 1]
