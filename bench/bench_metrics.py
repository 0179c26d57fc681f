"""Every registered metric of each tabular family on 1,000,000 rows against a
plain pandas/NumPy/SciPy computation of the same value in the same run (the
two individual-fairness metrics on 100,000 rows: their scikit-learn
neighbour search over 1,000,000 rows alone takes minutes, and it is the same
search on both sides)."""
import datetime
import math
import re
import uuid

import numpy as np
import pandas as pd
from scipy import stats

N = 1_000_000
N_NEIGHBOURS = 100_000


def same(ours, reference):
    if isinstance(ours, pd.Series):
        np.testing.assert_allclose(ours.to_numpy(dtype=float), reference.to_numpy(dtype=float), rtol=1e-9)
        return
    if isinstance(reference, float) and math.isnan(reference):
        assert math.isnan(ours)
        return
    assert ours == reference or math.isclose(ours, reference, rel_tol=1e-9), (ours, reference)


def timed(best_of, report, name, ours, reference, slow=False):
    same(ours(), reference())
    repeat = 1 if slow else 3
    report(name, best_of(ours, repeat=repeat), best_of(reference, repeat=repeat))


# ---------------------------------------------------------------- accuracy and bias

def accuracy_cases(rng):
    from zorq_quorvel.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate

    label = rng.integers(0, 2, N)
    pred = np.where(rng.random(N) < 0.8, label, 1 - label)
    return [
        ("accuracy", lambda: accuracy(pred=pred, label=label).value, lambda: float(np.mean(pred == label))),
        ("true_pos_rate", lambda: true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value,
         lambda: float(np.sum((pred == label) & (label == 1)) / np.sum(label == 1))),
        ("true_neg_rate", lambda: true_neg_rate(pred=pred, label=label, negative_outcome_label=0).value,
         lambda: float(np.sum((pred == label) & (label == 0)) / np.sum(label == 0))),
    ]


def neighbour_indices(data):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    scaled = StandardScaler().fit_transform(data)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]


def bias_cases(rng):
    from zorq_quorvel.core.metrics.bias import (demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity,
                                                individual_fairness, individual_fairness_cf)

    label = rng.integers(0, 2, N)
    pred = np.where(rng.random(N) < 0.8, label, 1 - label)
    data = rng.normal(size=(N_NEIGHBOURS, 3))
    small_pred = (data[:, 0] + rng.normal(size=N_NEIGHBOURS) > 0).astype(int)
    protected = rng.choice(np.array(["f", "m"], dtype=object), N_NEIGHBOURS)

    def reference_fairness():
        indices = neighbour_indices(data)
        return 1.0 - float(np.mean(np.abs(small_pred - small_pred[indices].mean(axis=1))))

    def reference_counterfactual():
        indices = neighbour_indices(data)
        rows = indices[(small_pred == 0) & (protected == "f")]
        counterfactual = (protected == "m") & (small_pred == 1)
        return float(np.sum(counterfactual[rows].any(axis=1)) / len(rows))

    def tpr():
        return float(np.sum((pred == label) & (label == 1)) / np.sum(label == 1))

    return [
        ("demographic_parity", lambda: demographic_parity(pred=pred, positive_outcome_label=1).value,
         lambda: np.sum(pred == 1) / len(pred)),
        ("equal_odds_tpr", lambda: equal_odds_tpr(pred=pred, label=label, positive_outcome_label=1).value, tpr),
        ("equal_odds_tnr", lambda: equal_odds_tnr(pred=pred, label=label, negative_outcome_label=0).value,
         lambda: float(np.sum((pred == label) & (label == 0)) / np.sum(label == 0))),
        ("equal_opportunity", lambda: equal_opportunity(pred=pred, label=label, positive_outcome_label=1).value, tpr),
        ("individual_fairness (100,000 rows)", lambda: individual_fairness(data=data, pred=small_pred).value,
         reference_fairness, True),
        ("individual_fairness_cf (100,000 rows)",
         lambda: individual_fairness_cf(pred=small_pred, data=data, protected=protected, privileged="m",
                                        unprivileged="f", positive_outcome_label=1,
                                        negative_outcome_label=0).value,
         reference_counterfactual, True),
    ]


# ---------------------------------------------------------------- anomaly scores

def anomaly_cases(rng):
    from zorq_quorvel.core.metrics.anomaly import iqr, mad, zscore

    x = pd.Series(rng.standard_t(3, N))

    def plain_iqr():
        q3, q1 = float(np.quantile(x, 0.75)), float(np.quantile(x, 0.25))
        w = q3 - q1
        return ((q1 - x) / w).clip(lower=0) + ((x - q3) / w).clip(lower=0)

    def plain_mad():
        med = x.median()
        return ((x - med) / (x - med).abs().median()).abs().fillna(0)

    return [
        ("zscore", lambda: zscore(x), lambda: ((x - x.mean()) / x.std()).abs().fillna(0)),
        ("mad", lambda: mad(x), plain_mad),
        ("iqr", lambda: iqr(x), plain_iqr),
    ]


# ---------------------------------------------------------------- two-sample families

def categorical_cases(rng):
    from zorq_quorvel.core.metrics.categorical_data.metrics import missing_categories

    words = np.array([f"c{i}" for i in range(60)], dtype=object)
    base = pd.Series(words[rng.integers(0, 50, N)])
    comparison = pd.Series(words[rng.integers(0, 60, N)])
    return [("missing_categories", lambda: missing_categories(base, comparison).value,
             lambda: len(set(comparison.astype("category").cat.categories)
                         - set(base.astype("category").cat.categories)))]


def distribution_cases(rng):
    from zorq_quorvel.core.metrics.distribution_change import (anderson_darling, compare_kurtosis, compare_skew,
                                                               levenes_test)

    base = rng.gamma(2.0, size=N)
    comparison = rng.gamma(2.5, size=N)
    return [
        ("compare_skew", lambda: compare_skew(base, comparison).value,
         lambda: abs(abs(stats.skew(base) - stats.skew(comparison)) / stats.skew(base))),
        ("compare_kurtosis", lambda: compare_kurtosis(base, comparison).value,
         lambda: abs(abs(stats.kurtosis(base) - stats.kurtosis(comparison)) / stats.kurtosis(base))),
        ("levenes_test", lambda: levenes_test(base, comparison).value,
         lambda: stats.levene(base, comparison, center="mean")[1]),
        ("anderson_darling", lambda: anderson_darling(base, comparison).value,
         lambda: stats.anderson_ksamp([base, comparison]).pvalue, True),
    ]


def encoding_cases(rng):
    from zorq_quorvel.core.metrics.encodings import encoding_drift, hypercube_iou

    dims = 8
    a, b = rng.normal(size=(N, dims)), rng.normal(0.1, 1.1, size=(N, dims))
    base = pd.DataFrame({"id": np.arange(N), "embedding": list(a)})
    comparison = pd.DataFrame({"id": np.arange(N), "embedding": list(b)})
    kwargs = dict(base_embedding=base, comparison_embedding=comparison, index_feature="id")

    def plain_drift():
        return float(np.mean(np.abs(np.mean(np.vstack(base["embedding"]), axis=0)
                                    - np.mean(np.vstack(comparison["embedding"]), axis=0))))

    def plain_iou():
        x, y = np.vstack(base["embedding"]), np.vstack(comparison["embedding"])
        u = np.vstack([x, y])
        union = np.prod(u.max(axis=0) - u.min(axis=0))
        inter = np.prod(np.clip(np.min([x.max(axis=0), y.max(axis=0)], axis=0)
                                - np.max([x.min(axis=0), y.min(axis=0)], axis=0), 0, None))
        return float(inter / union)

    return [
        ("encoding_drift, 8-dimensional array cells", lambda: encoding_drift(**kwargs).value, plain_drift),
        ("hypercube_iou, 8-dimensional array cells", lambda: hypercube_iou(**kwargs).value, plain_iou),
    ]


# ---------------------------------------------------------------- mixed data types

DATE_FORMATS = ["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d",
                "%d/%m/%y"]
EMAIL = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"


def plain_date_formats(column):
    def infer_format(date_str):
        if pd.isna(date_str):
            return "None"
        if not isinstance(date_str, str):
            return None
        for fmt in DATE_FORMATS:
            try:
                datetime.datetime.strptime(date_str, fmt)
                return fmt
            except ValueError:
                continue
        return "NaT"

    return column.apply(infer_format).nunique()


def plain_separators(column):
    counts = {}
    for chars in column.str.findall(r"[^a-zA-Z0-9]"):
        if not isinstance(chars, list):
            continue
        for c in set(chars):
            counts[c] = counts.get(c, 0) + 1
    return int((pd.Series(counts, dtype=float) / len(column) > 0.05).sum())


def plain_uuid(column):
    def is_uuid(val):
        try:
            uuid.UUID(val, version=4)
            return True
        except (ValueError, AttributeError, TypeError):
            return False

    return int(all(column.apply(is_uuid)))


def plain_integers(column):
    def is_integer(x):
        try:
            return float(x).is_integer()
        except Exception:
            return False

    return int(all(column.apply(is_integer)) and column.is_unique)


def plain_utf8(column):
    def encodable(x):
        try:
            x.encode("utf-8")
            return True
        except Exception:
            return False

    return int(all(column.apply(encodable)))


def mixed_cases(rng):
    from zorq_quorvel.core.metrics.mixed_datatypes import metrics as mixed

    days = pd.date_range("1990-01-01", periods=20000).to_pydatetime()
    picks = rng.integers(0, len(days), N)
    formats = rng.integers(0, 4, N)
    shapes = ["%Y-%m-%d", "%d/%m/%Y", "%B %d, %Y", "%Y%m%d"]
    dates = pd.Series([days[p].strftime(shapes[f]) for p, f in zip(picks, formats)], dtype=object)
    dates[::97] = "not a date"
    words = pd.Series([f"item-{i}_x" if i % 3 else f"ITEM {i}" for i in range(N)], dtype=object)
    uuids = pd.Series([str(uuid.UUID(int=int(v))) for v in rng.integers(0, 2**62, N)], dtype=object)
    integers = pd.Series([str(i) for i in rng.permutation(N)], dtype=object)
    emails = pd.Series([f"user{i}@mail{i % 7}.example.org" for i in range(N)], dtype=object)
    small_dates = dates[:100_000]

    def plain_capitalisation(column):
        s = column.str
        return 0 if s.isupper().all() or s.islower().all() else 1

    def plain_invalid_dates(column):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            parsed = pd.to_datetime(column, errors="coerce", format="mixed", infer_datetime_format=True)
        return parsed.isna().sum() / parsed.shape[0]

    def plain_numbers(column):
        return pd.to_numeric(column, errors="coerce").isna().sum() / column.shape[0]

    def plain_emails(column):
        return int(all(column.str.match(EMAIL, na=False)) and column.is_unique)

    return [
        ("proportion_of_invalid_dates (pandas parses; 100,000 rows)",
         lambda: mixed.proportion_of_invalid_dates(small_dates).value, lambda: plain_invalid_dates(small_dates), True),
        ("count_date_string_formats", lambda: mixed.count_date_string_formats(dates).value,
         lambda: plain_date_formats(dates), True),
        ("check_mixed_numbers_characters (pandas converts)",
         lambda: mixed.check_mixed_numbers_characters(integers).value, lambda: plain_numbers(integers)),
        ("check_mixed_capitalisation", lambda: mixed.check_mixed_capitalisation(words).value,
         lambda: plain_capitalisation(words)),
        ("different_separators_count", lambda: mixed.different_separators_count(words).value,
         lambda: plain_separators(words), True),
        ("check_utf_8_encoding", lambda: mixed.check_utf_8_encoding(words).value, lambda: plain_utf8(words)),
        ("check_valid_uuid", lambda: mixed.check_valid_uuid(uuids).value, lambda: plain_uuid(uuids), True),
        ("check_unique_integers", lambda: mixed.check_unique_integers(integers).value,
         lambda: plain_integers(integers)),
        ("check_unique_emails", lambda: mixed.check_unique_emails(emails).value, lambda: plain_emails(emails)),
    ]


def run(best_of, report):
    rng = np.random.default_rng(17)
    families = [("accuracy", accuracy_cases), ("bias", bias_cases), ("anomaly", anomaly_cases),
                ("categorical_data", categorical_cases), ("distribution_change", distribution_cases),
                ("encodings", encoding_cases), ("mixed_datatypes", mixed_cases)]
    for family, cases in families:
        for case in cases(rng):
            name, ours, reference = case[:3]
            slow = len(case) > 3 and case[3]
            timed(best_of, report, f"{family} {name}", ours, reference, slow)


if __name__ == "__main__":
    import sys

    sys.path.insert(0, __import__("os").path.dirname(__file__))
    from run import best_of, report

    run(best_of, report)
