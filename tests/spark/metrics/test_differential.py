"""The Spark metrics against the core on the same rows.

Every case builds the same small table as a pandas frame and as a Spark
frame and calls the core function on the one and the Spark function
(through the core's dispatch) on the other. The two values agree to 1e-9,
or the case names a difference that the guide (docs/guide/spark.md, the
table "Where the Spark metrics answer otherwise") lists, and both values are
pinned. Errors agree in kind and words.

The session runs with Spark's default ANSI mode (on): the Spark metrics
guard their divisors whatever the setting.
"""
import math
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats as scipy_stats

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from zorq_quorvel.core import calculation_handlers as core_handlers
from zorq_quorvel.core.measures import drift_measures
from zorq_quorvel.core.metrics import accuracy as acc
from zorq_quorvel.core.metrics import bias
from zorq_quorvel.core.metrics import encodings
from zorq_quorvel.core.metrics import recommender as rec
from zorq_quorvel.core.metrics.metrics import metric_diff
from zorq_quorvel.spark import calculation_handlers as spark_handlers

GUIDE = pathlib.Path(__file__).parents[3] / "docs" / "guide" / "spark.md"


@pytest.fixture(scope="module", autouse=True)
def ansi_on(spark):
    spark.conf.set("spark.sql.ansi.enabled", "true")
    yield
    spark.conf.unset("spark.sql.ansi.enabled")


@pytest.fixture(autouse=True)
def ansi_default():
    """Overrides the package's fixture: the module's setting (on) holds."""
    yield


# ---------------------------------------------------------------- tables

class Table:
    """Rows under a Spark schema ("name type, ..."), made into either frame.
    None is a missing value (null in Spark, NaN or None in pandas); a float
    NaN stays NaN on both sides."""

    def __init__(self, schema, rows):
        self.schema, self.rows = schema, rows
        self.names = [part.strip().split(" ")[0] for part in schema.split(",")]

    def pandas(self):
        frame = pd.DataFrame(self.rows, columns=self.names)
        for part in self.schema.split(","):
            name, kind = part.strip().split(" ", 1)
            if kind == "double":
                frame[name] = frame[name].astype("float64")
        return frame

    def spark(self, session):
        return session.createDataFrame(self.rows, self.schema)

    def without(self, name):
        """The table without the column `name`."""
        at = self.names.index(name)
        parts = [part.strip() for at_part, part in enumerate(self.schema.split(",")) if at_part != at]
        return Table(", ".join(parts), [row[:at] + row[at + 1:] for row in self.rows])


def table(schema, *rows):
    return Table(schema, list(rows))


# ---------------------------------------------------------------- calls
# each call takes the frame kind ("pandas" or a Spark session) and returns a float

def build(item, side):
    if isinstance(item, Table):
        return item.pandas() if side == "pandas" else item.spark(side)
    return item


def family_call(metric, **arguments):
    def run(side):
        return metric(**{name: build(value, side) for name, value in arguments.items()}).value
    return run


def diff_call(inner, data, groups=(["a"], ["b"]), **arguments):
    def run(side):
        frame = build(data, side)
        result = metric_diff(metric=inner, pred="p", label="y", protected="g", data=frame, privileged=groups[0],
                             unprivileged=groups[1], positive_outcome_label=1, negative_outcome_label=0, **arguments)
        return next(iter(result.values())) if isinstance(result, dict) else result
    return run


def windows_call(metric, data, **arguments):
    """The drift metrics: Spark reads one frame of time windows; the core the
    first window as training and the second as test data."""
    def run(side):
        if side != "pandas":
            return metric(data=data.spark(side), **arguments).value
        frame = data.pandas()
        times = sorted(frame["t"].unique())
        first = frame[frame["t"] == times[0]] if times else frame
        second = frame[frame["t"] == times[1]] if len(times) > 1 else None
        column = lambda part, name: None if part is None else part[[name]].reset_index(drop=True)
        if metric is rec.concept_drift:
            return metric(pred=column(first, "p"), label=column(first, "y"), pred_test=column(second, "p"),
                          label_test=column(second, "y")).value
        return metric(pred=column(first, "p"), pred_test=column(second, "p")).value
    return run


def reconstruction_call(data):
    """Spark reads prediction and label of one frame; the core the two as
    training and test predictions."""
    def run(side):
        if side != "pandas":
            return rec.reconstruction_loss(data=data.spark(side), pred="p", label="y").value
        frame = data.pandas()
        return rec.reconstruction_loss(pred=frame[["p"]], pred_test=frame[["y"]]).value
    return run


def ks_call(first, second):
    def run(side):
        if side == "pandas":
            return drift_measures.kolmogorov_smirnov(first.pandas()["x"].to_numpy(),
                                                     second.pandas()["x"].to_numpy()).value
        return spark_handlers.spark_ks_2samp(first.spark(side), second.spark(side))[1]
    return run


def ks_statistic_call(first, second):
    def run(side):
        if side == "pandas":
            finite = [values[np.isfinite(values)] for values in (first.pandas()["x"].to_numpy(),
                                                                 second.pandas()["x"].to_numpy())]
            return scipy_stats.ks_2samp(*finite).statistic
        return spark_handlers.spark_ks_2samp(first.spark(side), second.spark(side))[0]
    return run


def histogram_call(first, second, **arguments):
    """The flattened fractions of both sides."""
    def run(side):
        if side == "pandas":
            sides = core_handlers.default_histogram_handler(first.pandas()["x"].to_numpy(),
                                                            second.pandas()["x"].to_numpy(), **arguments)
        else:
            sides = spark_handlers.spark_histogram_handler(first.spark(side), second.spark(side), **arguments)
        return [float(value) for part in sides for value in part]
    return run


# ---------------------------------------------------------------- cases

LABELLED = table("p long, y long, g string, a double",
                 *[(i % 2, (i // 2) % 2, "ab"[i % 3 == 0], float(i)) for i in range(12)])
WITH_NAN = table("p double, y double, g string, a double",
                 (1.0, 1.0, "a", 1.0), (float("nan"), float("nan"), "a", 2.0), (0.0, 1.0, "b", 3.0),
                 (float("nan"), 0.0, "b", 4.0))
EMPTY = table("p long, y long, g string, a double")
ONE_CLASS = table("p long, y long, g string, a double", (1, 1, "a", 1.0), (0, 1, "b", 2.0))
NEIGHBOURS = table("p double, y long, a double", *[((i * 7) % 5 / 4, i % 2, float(i * i)) for i in range(14)])
TWO_FEATURES = table("p double, y long, a double, b double",
                     *[((i * 7) % 5 / 4, i % 2, float(i), float((i * 3) % 7) * 100) for i in range(14)])

RATED = [(1, "a", 0.9), (1, "b", 0.5), (1, "c", 0.1), (2, "a", 0.3), (2, "c", 0.8), (3, "b", 0.6)]
PRED = table("user_id long, item_id string, score double", *RATED)
LABEL = table("user_id long, item_id string, rating double", *[(u, i, round(1.0 - s, 2)) for u, i, s in RATED])
RATINGS = table("user_id long, item_id string, rating double",
                (1, "a", 4.0), (1, "b", 1.0), (1, "c", 5.0), (2, "a", 2.0), (2, "c", 4.0), (3, "b", 3.0))
NAN_SCORE = table("user_id long, item_id string, score double",
                  (1, "a", float("nan")), (1, "b", 0.5), (2, "a", 0.3), (2, "c", 0.8))
NAN_SCORE_LABEL = table("user_id long, item_id string, rating double",
                        (1, "a", 0.2), (1, "b", 0.9), (2, "a", 0.7), (2, "c", 0.6))
NAN_RATING = table("user_id long, item_id string, rating double",
                   (1, "a", 4.0), (1, "b", float("nan")), (1, "c", 5.0), (2, "a", 2.0), (2, "c", 4.0), (3, "b", 3.0))
NULL_RATING = table("user_id long, item_id string, rating double",
                    (1, "a", 0.1), (1, "b", None), (1, "c", 0.9), (2, "a", 0.7), (2, "c", 0.2), (3, "b", 0.4))
ZERO_RATINGS = table("user_id long, item_id string, rating double", *[(u, i, 0.0) for u, i, _ in RATED])
TIED = table("user_id long, item_id string, score double",
             *[(1, item, 1.0) for item in "abcdefgh"])
TIED_LABEL = table("user_id long, item_id string, rating double",
                   *[(1, item, float(position == 7)) for position, item in enumerate("abcdefgh")])
PARTIAL_LABEL = table("user_id long, item_id string, rating double", (1, "a", 0.7), (1, "c", 0.9), (2, "c", 0.1))
EXTRA_LABEL = table("user_id long, item_id string, rating double",
                    (1, "a", 0.7), (1, "c", 0.9), (1, "z", 1.0), (2, "c", 0.1))
NO_ITEM_LABEL = table("user_id long, rating double", (1, 0.2), (2, 0.9))

SCORED = table("user_id string, item_id string, score double",
               ("u1", "i1", 3.0), ("u1", "i2", 1.0), ("u2", "i1", 2.0))
META = table("item_id string, f1 double, f2 double", ("i1", 1.0, 0.0), ("i2", 0.0, 1.0))
ZERO_META = table("item_id string, f1 double, f2 double", ("i1", 0.0, 0.0), ("i2", 0.0, 1.0))
ONLY_IDS = table("item_id string", ("i1",), ("i2",))
TEXT_META = table("item_id string, f1 double, colour string", ("i1", 1.0, "red"), ("i2", 0.0, "blue"))
ONE_ITEM_LISTS = table("user_id long, item_id string, score double",
                       (1, "x", 0.9), (1, "z", 0.8), (2, "y", 0.7), (3, "x", 0.5), (3, "y", 0.4))
XYZ_META = table("item_id string, f1 double, f2 double", ("x", 1.0, 0.0), ("y", 0.6, 0.8), ("z", 2.0, 0.0))

TWO_WINDOWS = table("p double, y double, t long",
                    (1.0, 1.5, 1), (2.0, 2.0, 1), (3.0, 2.0, 1), (2.0, 4.0, 2), (4.0, 3.0, 2), (6.0, 6.5, 2), (5.0, 5.0, 2))
ONE_WINDOW = table("p double, y double, t long", (1.0, 1.5, 1), (2.0, 2.0, 1))
RECONSTRUCTED = table("p double, y double", (1.0, 1.5), (2.0, 2.0), (3.0, 1.0), (4.0, 4.25))
RECONSTRUCTED_NULL = table("p double, y double", (1.0, 1.5), (None, 2.0), (3.0, 1.0))
NO_ROWS = table("p double, y double")

EMBEDDED = table("id long, v array<double>", (1, [0.0, 1.0]), (2, [1.0, 3.0]), (3, [0.5, 2.0]))
EMBEDDED_OTHER = table("id long, v array<double>", (1, [0.5, 2.0]), (2, [2.0, 2.5]))
EMBEDDED_LONGER = table("id long, v array<double>", (1, [0.5, 2.0, 1.0]), (2, [2.0, 2.5, 0.0]))
EMBEDDED_NAN = table("id long, v array<double>", (1, [0.0, 1.0]), (2, [1.0, float("nan")]), (3, [0.5, 2.0]))

TEXT_LABELLED = table("p string, y string, g string, a double",
                      *[(str(i % 2), str((i // 2) % 2), "ab"[i % 3 == 0], float(i)) for i in range(12)])
MIXED_KINDS = table("p string, y long, g long, a double",
                    *[(str(i % 2), (i // 2) % 2, 1 + (i % 3 == 0), float(i)) for i in range(12)])
TEXT_USERS = table("user_id string, item_id string, rating double", *[(str(u), i, round(1.0 - s, 2)) for u, i, s in RATED])
NEGATIVE_RATING = table("user_id long, item_id string, rating double", (1, "a", -1.0), (1, "b", 1.0), (1, "c", 0.0),
                        (2, "a", -2.0), (2, "c", -1.0))
TWICE = table("user_id long, item_id string, score double", *RATED, (1, "a", 0.9))  # a pair given twice
LABELLED_TWICE = table("user_id long, item_id string, rating double", *LABEL.rows, (1, "a", 0.2))
UNKEYED_LABEL = LABEL.without("item_id")  # one row per prediction, paired by position in the core
MISSING_META = table("item_id string, f1 double, f2 double", ("i1", 1.0, 0.0))
NAN_META = table("item_id string, f1 double, f2 double", ("i1", 1.0, 0.0), ("i2", float("nan"), 1.0))
NULL_META = table("item_id string, f1 double, f2 double", ("i1", 1.0, 0.0), ("i2", None, 1.0))
EMPTY_META = table("item_id string, f1 double, f2 double")
NO_PREDICTIONS = table("user_id long, item_id string, score double")
NULL_WINDOWS = table("p double, y double, t long",
                     (1.0, 1.5, 1), (None, 2.0, 1), (3.0, 2.0, 1), (2.0, 4.0, 2), (4.0, 3.0, 2), (6.0, 6.5, 2))
FEW_NEIGHBOURS = table("p double, y long, g string, a double",
                       *[((i * 7) % 5 / 4, i % 2, "ab"[i % 2], float(i * i)) for i in range(24)])
TEXT_PREDICTIONS = table("p string, y long, a double", *[("ab"[i % 2], i % 2, float(i)) for i in range(12)])

SAMPLE = table("x double", *[(float((i * 37) % 101),) for i in range(60)])
SHIFTED = table("x double", *[(float((i * 37) % 101) + 9.0,) for i in range(50)])
EMPTY_SAMPLE = table("x double")


def pairs_call(metric, first, second):
    """The core's form of concept drift on both back ends: pred and label of
    `first` as training, of `second` as test data, each a frame of one column."""
    def run(side):
        def column(data, name):
            frame = build(data, side)
            return frame[[name]] if side == "pandas" else frame.select(name)
        return metric(pred=column(first, "p"), label=column(first, "y"), pred_test=column(second, "p"),
                      label_test=column(second, "y")).value
    return run


def case(name, call, rule=None, core=None, spark=None):
    """A case; with `rule`, the guide's row that explains why the two sides
    differ, and the two pinned values."""
    return pytest.param(call, rule, core, spark, id=name)


def frame_kw(metric, data=LABELLED, **extra):
    return family_call(metric, pred="p", label="y", data=data, positive_outcome_label=1, negative_outcome_label=0,
                       **extra)


CASES = [
    # accuracy and bias, the column form on both back ends
    *[case(f"{metric.__name__}-{name}", frame_kw(metric, data))
      for metric in (acc.accuracy, acc.true_pos_rate, acc.true_neg_rate, bias.demographic_parity)
      for name, data in (("labelled", LABELLED), ("nan", WITH_NAN), ("empty", EMPTY), ("one-class", ONE_CLASS))],
    *[case(f"{metric.__name__}-{name}", frame_kw(metric, data))
      for metric in (bias.equal_odds_tpr, bias.equal_odds_tnr, bias.equal_opportunity)
      for name, data in (("labelled", LABELLED), ("nan", WITH_NAN))],
    case("true_pos_rate-no-outcome-label", family_call(acc.true_pos_rate, pred="p", label="y", data=LABELLED),
         rule="required outcome labels", core=math.nan, spark=TypeError),
    case("individual_fairness-one-feature", family_call(bias.individual_fairness, pred="p", label="y", data=NEIGHBOURS)),
    case("individual_fairness-two-scales", family_call(bias.individual_fairness, pred="p", label="y", data=TWO_FEATURES),
         rule="raw features", core=0.6875, spark=0.7071428571428572),
    case("individual_fairness-below-ten-rows",
         family_call(bias.individual_fairness, pred="p", label="y", data=table("p double, y long, a double",
                                                                                 (1.0, 1, 2.0), (0.0, 1, 3.0)))),
    case("individual_fairness-text-column", family_call(bias.individual_fairness, pred="p", label="y", data=LABELLED)),
    case("individual_fairness-nan-feature",
         family_call(bias.individual_fairness, pred="p", label="y",
                     data=table("p double, y long, a double", *[(float(i % 2), 1, float("nan") if i == 3 else float(i))
                                                                   for i in range(12)]))),
    *[case(f"metric_diff-{inner.__name__}-{name}", diff_call(inner, data))
      for inner in (acc.accuracy, acc.true_pos_rate, bias.demographic_parity)
      for name, data in (("labelled", LABELLED), ("nan", WITH_NAN))],
    # text and numbers are different values, as in the core
    *[case(f"{metric.__name__}-text-against-number", frame_kw(metric, TEXT_LABELLED))
      for metric in (acc.accuracy, acc.true_pos_rate, acc.true_neg_rate, bias.demographic_parity,
                     bias.equal_opportunity)],
    case("accuracy-text-against-number-columns", frame_kw(acc.accuracy, MIXED_KINDS)),
    *[case(f"metric_diff-{inner.__name__}-text-groups-on-numbers", diff_call(inner, MIXED_KINDS))
      for inner in (acc.accuracy, bias.demographic_parity)],
    case("metric_diff-number-groups-on-text", diff_call(acc.accuracy, LABELLED, groups=([1], ["b"]))),
    *[case(f"{metric.__name__}-user-kinds-differ", family_call(metric, pred=PRED, label=TEXT_USERS),
           rule="user and item kinds", core=value, spark=ValueError)
      for metric, value in ((rec.precision, 0.0), (rec.ndcg, math.nan), (rec.mae, math.nan))],
    # individual fairness refusals and forms
    case("individual_fairness-no-label", family_call(bias.individual_fairness, pred="p", data=NEIGHBOURS.without("y"))),
    case("individual_fairness-text-predictions",
         family_call(bias.individual_fairness, pred="p", label="y", data=TEXT_PREDICTIONS)),
    # relevance, ranking and error over (user, item) pairs
    *[case(f"{metric.__name__}-{name}", family_call(metric, pred=pred, label=label, **extra))
      for metric in (rec.precision, rec.recall_score, rec.f1_score)
      for name, pred, label, extra in (("rated", PRED, LABEL, {}), ("nan-score", NAN_SCORE, NAN_SCORE_LABEL, {}),
                                       ("threshold", PRED, LABEL, {"relevance_threshold": 0.3}))],
    case("precision-unmatched-pairs", family_call(rec.precision, pred=PRED, label=PARTIAL_LABEL),
         rule="pooled over the joined pairs", core=0.25, spark=0.5),
    *[case(f"{metric.__name__}-{name}", family_call(metric, pred=pred, label=label, **extra))
      for metric in (rec.map_at_k, rec.mar_at_k)
      for name, pred, label, extra in (("ratings", PRED, RATINGS, {"relevance_threshold": 3.5}),
                                       ("nan-rating", PRED, NAN_RATING, {"relevance_threshold": 3.5}),
                                       ("k1", PRED, RATINGS, {"relevance_threshold": 3.5, "k": 1}),
                                       ("nan-score", NAN_SCORE, NAN_SCORE_LABEL, {"relevance_threshold": 0.5}))],
    case("map_at_k-default-threshold", family_call(rec.map_at_k, pred=PRED, label=LABEL),
         rule="default relevance threshold 3.5", core=0.20833333333333334, spark=math.nan),
    *[case(f"ndcg-{name}", family_call(rec.ndcg, pred=pred, label=label, **extra))
      for name, pred, label, extra in (("ratings", PRED, RATINGS, {}), ("k2", PRED, RATINGS, {"k": 2}),
                                       ("nan-rating", PRED, NAN_RATING, {}), ("zero-ratings", PRED, ZERO_RATINGS, {}),
                                       ("tied-scores", TIED, TIED_LABEL, {"k": 8}))],
    case("ndcg-unlabelled-items", family_call(rec.ndcg, pred=PRED, label=EXTRA_LABEL),
         rule="ideal gain of every labelled item", core=0.9285764881697516, spark=0.7998169638478722),
    case("ndcg-negative-ratings", family_call(rec.ndcg, pred=PRED, label=NEGATIVE_RATING)),
    case("map_at_k-unlabelled-predictions", family_call(rec.map_at_k, pred=PRED, label=PARTIAL_LABEL,
                                                        relevance_threshold=0.5),
         rule="ranked over the joined pairs", core=2 / 3, spark=0.75),
    case("mar_at_k-unlabelled-predictions", family_call(rec.mar_at_k, pred=PRED, label=PARTIAL_LABEL,
                                                        relevance_threshold=0.5)),
    case("precision-pair-twice", family_call(rec.precision, pred=TWICE, label=LABEL)),
    *[case(f"{metric.__name__}-labelled-pair-twice", family_call(metric, pred=PRED, label=LABELLED_TWICE),
           rule="a labelled pair given twice", core=core, spark=spark)
      for metric, core, spark in ((rec.precision, 0.25, 0.2), (rec.f1_score, 2 / 7, 0.25),
                                  (rec.ndcg, 0.7128775888652117, 0.7222296755417319))],
    *[case(f"{metric.__name__}-labels-without-items", family_call(metric, pred=PRED, label=UNKEYED_LABEL),
           rule="labels without an item column", core=core, spark=ValueError)
      for metric, core in ((rec.precision, 0.25), (rec.mae, 0.4666666666666667))],
    case("mae-rated", family_call(rec.mae, pred=PRED, label=LABEL)),
    case("rmse-rated", family_call(rec.rmse, pred=PRED, label=LABEL)),
    case("mae-nan-rating", family_call(rec.mae, pred=PRED, label=NAN_RATING),
         rule="missing ratings skipped by mae and rmse", core=math.nan, spark=3.0599999999999996),
    case("rmse-nan-rating", family_call(rec.rmse, pred=PRED, label=NAN_RATING),
         rule="missing ratings skipped by mae and rmse", core=math.nan, spark=3.240678941209697),
    case("mae-null-rating", family_call(rec.mae, pred=PRED, label=NULL_RATING),
         rule="missing ratings skipped by mae and rmse", core=math.nan, spark=0.56),
    case("coverage-rated", family_call(rec.coverage, pred=PRED)),
    case("coverage-nan-score", family_call(rec.coverage, pred=NAN_SCORE)),
    # similarity of the recommended items
    *[case(f"{metric.__name__}-{name}", family_call(metric, pred=pred, item_metadata=meta, k=k))
      for metric in (rec.personalisation, rec.intra_list_similarity)
      for name, pred, meta, k in (("worked", SCORED, META, 2), ("zero-row", SCORED, ZERO_META, 2),
                                  ("one-item-lists", ONE_ITEM_LISTS, XYZ_META, 3), ("k1", SCORED, META, 1))],
    *[case(f"intra_list_similarity-{name}", family_call(rec.intra_list_similarity, pred=SCORED, item_metadata=meta, k=2))
      for name, meta in (("item-without-metadata", MISSING_META), ("nan-feature", NAN_META),
                         ("null-feature", NULL_META), ("empty-metadata", EMPTY_META))],
    case("personalisation-no-predictions", family_call(rec.personalisation, pred=NO_PREDICTIONS, item_metadata=META)),
    case("personalisation-no-predictions-only-ids",
         family_call(rec.personalisation, pred=NO_PREDICTIONS, item_metadata=ONLY_IDS)),
    case("personalisation-only-ids", family_call(rec.personalisation, pred=SCORED, item_metadata=ONLY_IDS)),
    case("intra_list_similarity-only-ids", family_call(rec.intra_list_similarity, pred=SCORED, item_metadata=ONLY_IDS)),
    case("personalisation-text-metadata", family_call(rec.personalisation, pred=SCORED, item_metadata=TEXT_META)),
    case("ndcg-label-without-item", family_call(rec.ndcg, pred=PRED, label=NO_ITEM_LABEL)),
    # drift over time windows
    case("concept_drift-two-windows", windows_call(rec.concept_drift, TWO_WINDOWS, pred="p", label="y",
                                                   timestamp_col="t"),
         rule="concept drift over time windows", core=0.5001466993710572, spark=0.5),
    case("concept_drift-one-window", windows_call(rec.concept_drift, ONE_WINDOW, pred="p", label="y",
                                                  timestamp_col="t")),
    case("prediction_drift-two-windows", windows_call(rec.prediction_drift, TWO_WINDOWS, pred="p", timestamp_col="t"),
         rule="prediction drift over time windows", core=0.97, spark=0.92),
    case("concept_drift-training-and-test", pairs_call(rec.concept_drift, TWO_WINDOWS, RECONSTRUCTED)),
    case("concept_drift-one-test-row", pairs_call(rec.concept_drift, RECONSTRUCTED,
                                                  table("p double, y double", (2.0, 3.5)))),
    case("concept_drift-null-window-score", windows_call(rec.concept_drift, NULL_WINDOWS, pred="p", label="y",
                                                         timestamp_col="t"),
         rule="windows skip a missing score", core=math.nan, spark=0.53),
    case("prediction_drift-null-window-score", windows_call(rec.prediction_drift, NULL_WINDOWS, pred="p",
                                                            timestamp_col="t"),
         rule="windows skip a missing score", core=math.nan, spark=0.71),
    case("prediction_drift-one-window", windows_call(rec.prediction_drift, ONE_WINDOW, pred="p", timestamp_col="t")),
    case("reconstruction_loss-rows", reconstruction_call(RECONSTRUCTED),
         rule="reconstruction loss squared", core=0.69, spark=1.08),
    case("reconstruction_loss-empty", reconstruction_call(NO_ROWS)),
    case("reconstruction_loss-null", reconstruction_call(RECONSTRUCTED_NULL),
         rule="reconstruction loss squared", core=math.nan, spark=2.12),
    case("reconstruction_loss-one-row", reconstruction_call(table("p double, y double", (2.0, 2.0)))),
    # embeddings
    *[case(f"{metric.__name__}-{name}", family_call(metric, base_embedding=base, comparison_embedding=other,
                                                    index_feature="id"))
      for metric in (encodings.encoding_drift, encodings.hypercube_iou)
      for name, base, other in (("sets", EMBEDDED, EMBEDDED_OTHER), ("same", EMBEDDED, EMBEDDED),
                                ("nan-inside", EMBEDDED_NAN, EMBEDDED_OTHER),
                                ("different-lengths", EMBEDDED, EMBEDDED_LONGER))],
    # the Kolmogorov-Smirnov p-value and the histogram handler
    case("ks-same", ks_call(SAMPLE, SAMPLE)),
    case("ks-shifted", ks_call(SAMPLE, SHIFTED), rule="asymptotic KS p-value", core=0.8076375143673235,
         spark=0.8284946107653381),
    case("ks-empty", ks_call(SAMPLE, EMPTY_SAMPLE)),
    # the statistic leaves infinities out, as SciPy's on the finite values
    case("ks-statistic-infinity", ks_statistic_call(table("x double", (1.0,), (2.0,), (3.0,)),
                                                    table("x double", (1.5,), (2.5,), (float("inf"),), (10.0,),
                                                          (float("-inf"),)))),
    case("histogram-default", histogram_call(SAMPLE, SHIFTED)),
    case("histogram-bins", histogram_call(SAMPLE, SHIFTED, number_of_bins=7)),
    case("histogram-quantiles", histogram_call(SAMPLE, SHIFTED, number_of_bins=4, bucket_type="quantiles"),
         rule="approximate percentiles",
         core=[17 / 60, 16 / 60, 14 / 60, 13 / 60, 0.2, 0.24, 0.24, 0.32],
         spark=[17 / 60, 0.25, 0.25, 13 / 60, 0.2, 0.24, 0.24, 0.32]),
]


def outcome(call, side):
    try:
        return "value", call(side)
    except Exception as error:  # noqa: BLE001  the kind and words are compared
        return "error", (type(error).__name__, re.sub(r"^\w+\(\): ", "", str(error)))


def same(first, second):
    if isinstance(first, list) or isinstance(second, list):
        return len(first) == len(second) and all(same(a, b) for a, b in zip(first, second))
    first, second = float(first), float(second)
    if math.isnan(first) or math.isnan(second):
        return math.isnan(first) and math.isnan(second)
    return abs(first - second) <= 1e-9


@pytest.mark.parametrize("call, rule, core_value, spark_value", CASES)
def test_spark_metrics_answer_as_the_core(spark, call, rule, core_value, spark_value):
    core_kind, core_result = outcome(call, "pandas")
    spark_kind, spark_result = outcome(call, spark)
    if rule is not None:
        assert f"| {rule} |" in GUIDE.read_text(), f"the guide's table lists no difference {rule!r}"
        for kind, result, pinned in ((core_kind, core_result, core_value), (spark_kind, spark_result, spark_value)):
            if isinstance(pinned, type):
                assert kind == "error" and result[0] == pinned.__name__, result
            else:
                assert kind == "value" and same(result, pinned), result
        return
    assert spark_kind == core_kind, (core_result, spark_result)
    if core_kind == "error":
        assert spark_result == core_result
    else:
        assert same(spark_result, core_result), (core_result, spark_result)
