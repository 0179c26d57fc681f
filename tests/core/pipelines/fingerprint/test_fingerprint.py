"""Fingerprints of features, their comparison between two frames, the guessing
of table relations and the fingerprint pipeline."""
import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.pipelines import fingerprint as package
from zorq_quorvel.core.pipelines.fingerprint import fingerprint as fp
from zorq_quorvel.core.store import Store

FT, VT = fp.FeatureType, fp.ValidationType
NAN = float("nan")


def test_the_package_exports():
    assert package.__all__ == ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType",
                               "guess_table_relations"]
    assert [m.name for m in fp.FINGERPRINT_METRICS] == ["count", "min", "max", "mean", "median", "missing", "sum",
                                                        "unique", "std"]
    assert VT.SAMPLE.value == "sample" and FT.DATE.value == 3 and FT.DATE != 3


@pytest.mark.parametrize("values, kind", [
    (["2024-01-01", "2024-02-03", None], FT.DATE),
    (pd.Series(["2024-01-01", "2024-02-03"], dtype="string"), FT.DATE),
    (["red", "green"], FT.CATEGORICAL),
    (["2024-01-01"] * 50 + ["not a date"], FT.DATE),  # only the first 50 values are tried
    (pd.Series([], dtype=object), FT.DATE),
    ([1.5, 2.5], FT.CONTINUOUS),
    ([True, False], FT.CONTINUOUS),
    (pd.Categorical(["a", "b"]), FT.CONTINUOUS),
    (pd.to_datetime(["2024-01-01"]), FT.CONTINUOUS),
])
def test_feature_types(values, kind):
    assert fp.identify_featuretype(pd.Series(values)) == kind


@pytest.mark.parametrize("kind, only, keys", [
    (FT.CONTINUOUS, None, ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]),
    (FT.CATEGORICAL, None, ["count", "missing", "unique"]),
    (FT.ID, None, ["count", "min", "max", "mean", "median", "missing", "unique"]),
    (FT.CONTINUOUS, ["mean", "nope"], ["mean"]),
    (FT.CATEGORICAL, ["mean", "nope"], []),
    (FT.CONTINUOUS, [], ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]),
])
def test_the_metrics_computed_per_type(kind, only, keys):
    assert list(fp.generate_feature_metrics(kind, pd.Series([1.0, 2.0]), only)) == keys


def test_metric_values_of_a_column_of_dates_and_of_groups():
    metrics = fp.generate_feature_metrics(FT.CONTINUOUS, pd.Series([1.0, NAN, 3.0]))
    assert (metrics["count"], metrics["missing"], metrics["unique"], metrics["sum"], metrics["mean"]) == (3, 1, 2, 4.0, 2.0)
    assert metrics["std"] == pytest.approx(math.sqrt(2))
    dates = fp.generate_feature_metrics(FT.DATE, pd.Series(["1970-01-01", "1970-01-03"], dtype=object))
    assert list(dates) == ["count", "min", "max", "mean", "median", "missing", "unique", "std"]
    assert (dates["min"], dates["max"]) == (0, 2 * 86400 * 10**9) and isinstance(dates["std"], pd.Timedelta)
    frame = pd.DataFrame({"g": ["a", "a", "b"], "v": [1.0, NAN, 5.0]})
    grouped = fp.generate_feature_metrics(FT.CONTINUOUS, frame.groupby("g")["v"])
    assert grouped["missing"].to_dict() == {"a": 1, "b": 0} and grouped["count"].to_dict() == {"a": 2, "b": 1}
    prints = fp.create_fingerprints_per_group("v", FT.CONTINUOUS, grouped)
    assert list(prints) == ["a", "b"] and prints["b"].group == "b" and prints["b"].metrics["max"] == 5.0


@pytest.mark.parametrize("x, y, margin, similar", [
    (NAN, NAN, 0.9, True),
    (NAN, 1.0, 0.9, False),
    (1.0, NAN, 0.9, False),
    (100, 110, 0.9, True),
    (100, 111, 0.9, False),
    (111, 100, 0.9, True),
    (0, 0, 0.5, True),
    (0, 1, 0.5, False),
    (10, 10, 1.0, True),
    (10, 10.5, 1.0, False),
    (10, 0, 0.0, True),
    (10, 20, 0.0, True),
    (-100, -100, 0.9, True),  # a negative value is close to itself
    (-100, -109, 0.9, True),
    (-100, -111, 0.9, False),
    (-100, 100, 0.9, False),
    (pd.Timedelta(days=1), pd.Timedelta(hours=25), 0.9, True),
    (pd.NaT, pd.NaT, 0.9, True),
    (pd.NaT, pd.Timedelta(days=1), 0.9, False),
    (pd.NA, pd.NA, 0.9, True),
    (pd.NA, 1.0, 0.9, False),
    (1.0, pd.NA, 0.9, False),
    # truth values (the minimum and maximum of a column of them) read as 0 and 1
    (np.True_, np.True_, 0.9, True),
    (np.False_, np.False_, 0.9, True),
    (np.True_, np.False_, 0.9, False),
    (False, True, 0.9, False),
])
def test_closeness_within_a_margin(x, y, margin, similar):
    assert fp.is_similar(x, y, margin) is similar


def test_similarity():
    assert fp.similarity(100, 90) == pytest.approx(0.9)
    assert fp.similarity(100, 250) == pytest.approx(-0.5)
    assert fp.similarity(np.True_, np.True_) == 1
    with pytest.raises(ZeroDivisionError):
        fp.similarity(0, 1)


def result(passed, feature="a"):
    return fp.Result(description="measure", passed=passed, feature=feature, metric="mean", metric_value=1.0,
                     metric_value_other=2.0)


def test_a_comparison_record_counts_and_renders_its_results():
    record = fp.CompareResult(type=VT.SAMPLE, results=[result(True), result(True), result(True), result(False)])
    assert (record.passed, record.failed, record.total) == (3, 1, 4)
    assert list(record.results_df.columns) == ["Description", "Passed", "Feature", "Group", "Metric", "Value 1", "Value 2"]
    assert repr(record) == "CompareResult(type=<ValidationType.SAMPLE: 'sample'>, matching=[], passed=3, failed=1, total=4)"
    html = record._repr_html_()
    assert html.startswith("<div>\n        <h4>Data is a <b>sample</b> of the first dataset</h4>")
    assert "<p>3 checks passed, 1 failed.</p>" in html and html.endswith("</div>\n        ")
    long = fp.CompareResult(type=VT.PIVOT, results=[result(True, "<b>x</b>")] * 12)
    rendered = long._repr_html_()
    assert "12 rows × 7 columns" in rendered and "..." in rendered
    assert "<b>x</b>" not in rendered and "&lt;b&gt;x&lt;/b&gt;" in rendered  # cell text is escaped


def test_a_comparison_without_results_is_empty():
    record = fp.CompareResult(type=VT.REPLICA, results=[])
    assert (record.passed, record.failed, record.total, len(record.results_df)) == (0, 0, 0, 0)
    assert "0 checks passed, 0 failed." in record._repr_html_()


def numbers(rows, seed=0, columns=("a", "b")):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({c: rng.uniform(10, 20, rows) for c in columns})


def test_equal_frames_are_replicas_that_pass_every_check():
    frame = numbers(100).assign(c=list("xy") * 50)
    compared = fp.compare_datasets(frame, frame)
    assert compared.type == VT.REPLICA and compared.failed == 0
    assert compared.total == 9 + 9 + 3  # two continuous columns, one categorical


@pytest.mark.parametrize("second, relationship, metrics", [
    # same rows, far fewer columns: a part, compared by mean and sum
    (lambda f: f[["a", "b"]], VT.PART, {"mean", "sum"}),
    # a tenth of the rows: means agree, sums do not
    (lambda f: f.iloc[::10], VT.SAMPLE, {"mean"}),
    # fewer rows and as many similar sums as means
    (lambda f: f.iloc[::10] * 10, VT.PIVOT, {"count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"}),
])
def test_the_relationship_of_the_second_frame(second, relationship, metrics):
    first = numbers(1000, columns="abcdefghij")
    compared = fp.compare_datasets(first, second(first))
    assert compared.type == relationship
    assert {r.metric for r in compared.results} == metrics


def test_margins_per_field_change_only_their_column():
    first = numbers(100)
    second = first.assign(b=first["b"] * 1.05)
    loose = fp.compare_datasets(first, second, margin=0.99, margin_per_field={"b": 0.5}, metrics=["mean"])
    assert [(r.feature, r.passed) for r in loose.results] == [("a", True), ("b", True)]
    strict = fp.compare_datasets(first, second, margin=0.99, metrics=["mean"])
    assert [(r.feature, r.passed) for r in strict.results] == [("a", True), ("b", False)]


def test_missing_columns_and_different_types():
    first = pd.DataFrame({"a": [1.0, 2.0], "t": ["x", "y"]})
    second = pd.DataFrame({"a": ["p", "q"], "t": ["x", "y"]})
    (missing,) = fp.compare_feature(first, second.drop(columns="a"), "a", 0.9)
    assert (missing.description, missing.passed, missing.feature, missing.metric) == ("missing feature", False, "a", None)
    (different,) = fp.compare_feature(first, second, "a", 0.9)
    assert (different.description, different.metric_value, different.metric_value_other) == (
        "Column types are different", FT.CONTINUOUS, FT.CATEGORICAL)
    assert fp.compare_features(first, second, 0.9, {}, features=[]) == []
    assert [r.feature for r in fp.compare_features(first, second, 0.9, {}, features=["t", "zzz"])] == ["t"] * 3


def test_a_frame_of_dates_is_a_replica_of_itself_group_by_group():
    frame = pd.DataFrame({"g": ["a", "a", "b", "b"], "d": ["2024-01-01", "2024-01-02", None, "2024-01-05"]})
    assert fp.compare_datasets(frame, frame).failed == 0
    assert fp.compare_datasets(frame, frame, grouping=["g", "d"]).failed == 0


def test_frames_of_nullable_columns_compare_with_themselves():
    frame = pd.DataFrame({"g": ["a", "a", "b"], "v": [1.0, 2.0, None], "i": [1, 2, 3]}).convert_dtypes()
    assert fp.compare_datasets(frame, frame).failed == 0
    assert fp.compare_datasets(frame, frame, grouping="g").failed == 0


@pytest.mark.parametrize("categories, keys, smallest", [
    (["b", "a", None, "b"], ["count", "missing", "unique"], None),
    ([3, 1, None, 3], ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"], 1.0),
])
def test_a_category_column_is_fingerprinted_as_its_values(categories, keys, smallest):
    column = pd.Series(pd.Categorical(categories))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        metrics = fp.generate_feature_metrics(fp.identify_featuretype(column), column)
        frame = pd.DataFrame({"g": ["x", "x", "y", "y"], "c": column})
        assert fp.compare_datasets(frame, frame).failed == 0
        assert fp.compare_datasets(frame, frame, grouping="g").failed == 0
    assert list(metrics) == keys and (metrics["count"], metrics["missing"], metrics["unique"]) == (4, 1, 2)
    assert metrics.get("min") == smallest


def test_grouped_comparison_reports_per_group():
    first = pd.DataFrame({"g": ["a", "a", "b", "b", "c"], "v": [1.0, 2.0, 10.0, 12.0, 5.0],
                          "d": ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-05", "2024-01-09"]})
    second = first.iloc[:4].assign(v=[1.0, 2.0, 30.0, 36.0])
    results = fp.compare_datasets(first, second, grouping="g", metrics=["mean", "min"]).results
    by_group = {(r.feature, r.group, r.metric): r.passed for r in results}
    assert by_group[("v", "a", "mean")] and not by_group[("v", "b", "mean")]
    assert ("v", "c", "mean") not in by_group  # a group of one frame only
    assert isinstance(results[[r.feature for r in results].index("d")].metric_value, (int, np.integer))


def products_reference(original, other, margin=0.99, features=None, max_depth=4):
    """The same search, written with itertools over the interpreter's numbers."""
    counts = original.nunique(dropna=False)
    columns = [c for c in original.columns if not features or c in set(features)]
    rows, found = len(other), []
    for size in range(1, max_depth + 1):
        for combination in itertools.combinations(columns, size):
            product = 1
            for column in combination:
                product *= int(counts[column])
            if fp.is_similar(product, rows, margin):
                found.append((", ".join(sorted(combination)), 1 - abs(product - rows) / product))
    return found


def test_table_relations_match_the_combination_search():
    rng = np.random.RandomState(3)
    original = pd.DataFrame({name: rng.randint(0, size, 2000) for name, size in
                             zip("zyxwvutsrq", [2, 3, 4, 5, 6, 2, 3, 10, 1, 7])})
    for other_rows, margin in [(24, 0.99), (60, 0.9), (7, 1.0), (120, 0.5)]:
        other = pd.DataFrame({"n": range(other_rows)})
        found = [(m.grouping, m.similarity) for m in fp.guess_table_relations(original, other, margin=margin)]
        assert found == pytest.approx(products_reference(original, other, margin)) and found


def test_table_relation_cases():
    original = pd.DataFrame({"b": [1, 2, 3, 1], "a": [1, 1, 1, 1], "m": [1.0, None, 2.0, 2.0]})
    grouped = original.groupby("b").size().reset_index()
    matches = fp.guess_table_relations(original, grouped)
    assert [(m.grouping, m.similarity) for m in matches] == [("b", 1.0), ("m", 1.0), ("a, b", 1.0), ("a, m", 1.0)]
    assert matches[0].to_dict() == {"grouping": "b", "similarity": 1.0}
    assert fp.guess_table_relations(original, grouped, max_depth=0) == []
    assert len(fp.guess_table_relations(original, grouped, max_depth=10**30)) == 4
    assert fp.guess_table_relations(original, grouped, features=["zzz"]) == []
    assert [m.grouping for m in fp.guess_table_relations(original, grouped, features=["b"])] == ["b"]
    empty = fp.guess_table_relations(original.iloc[:0], original.iloc[:0], max_depth=1)
    assert len(empty) == 3 and all(math.isnan(m.similarity) for m in empty)
    with pytest.raises(TypeError, match="not text"):
        fp.guess_table_relations(pd.DataFrame({0: [1], "a": [2]}), grouped)


def test_the_fingerprint_pipeline_reports_failed_checks():
    first = numbers(100).assign(t=list("xy") * 50)
    second = first.iloc[::10].assign(a=lambda f: f["a"] * 3).drop(columns="t")
    pipeline = fp.FingerprintPipeline(first, second, 0.9, {"b": 0.5}, None)
    pipeline.run()
    assert pipeline.compare_result.type == VT.SAMPLE and pipeline.name.startswith("BasePipeline")
    issues = pipeline.get_issues_output()
    assert [(i.name, i.feature, i.metric, i.threshold) for i in issues] == [("sample", "a", "mean", (0.9, 0.9))]
    assert issues[0].metric_value == pytest.approx(first["a"].mean())
    aggregates = {(tuple(a.features), a.metric): a for a in pipeline.get_aggregate_issues()}
    assert aggregates[(("b",), "mean")].threshold == (0.5, 0.5)
    assert (aggregates[(("a",), "mean")].total_issues_tested, aggregates[(("a",), "mean")].issues_found) == (1, 1)
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.number_of_samples) == ("all", 0)


def test_fingerprint_issue_names_and_limits():
    first = pd.DataFrame({"a": [1.0, 2.0], "t": ["x", "y"]})
    pipeline = fp.FingerprintPipeline(first, pd.DataFrame({"a": ["p", "q"], "t": ["x", "y"]}), 0.9, {}, None)
    pipeline.run()
    (issue,) = pipeline.get_issues_output()
    assert issue.name == "Column types are different" and math.isnan(issue.metric_value) and issue.metric is None
    many = pd.DataFrame({c: np.arange(1.0, 11.0) for c in "abcdef"})
    limited = fp.FingerprintPipeline(many, many * 5, 0.9, {}, None, metrics=["mean", "max"])
    limited.issue_storage_limit = 3
    limited.run()
    assert len(limited.get_issues_output()) == 3
    assert sum(a.issues_found for a in limited.get_aggregate_issues()) == 12
    assert all(a.segments == {"all"} and a.metric in ("mean", "max") for a in limited.get_aggregate_issues())


def test_fingerprint_pipeline_arguments():
    frame = numbers(10)
    with pytest.raises(AssertionError):
        fp.FingerprintPipeline(frame, frame.values, 0.9, {}, None)
    pipeline = fp.FingerprintPipeline(frame, frame, 0.9, {}, None)
    with pytest.raises(AssertionError):
        pipeline.steps[0].add_issues(pipeline)
    with pytest.raises(TypeError):
        pipeline.steps[0].execute(pipeline.log, pipeline, unknown=1)
    store = Store()
    store.segment_masks, store.segment_business_rules = {"all": np.array([1, 1, 0])}, {"all": "kept"}
    shared = fp.FingerprintPipeline(frame, frame, 0.9, {}, None)
    shared.store = store
    shared.run()
    assert (shared.get_segments()[0].business_rule, shared.get_segments()[0].number_of_samples) == ("kept", 2)


def centred(rows=2000, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": rng.normal(size=rows), "city": rng.choice(["a", "b", "c"], rows)})


@pytest.mark.parametrize("second", [
    lambda f: f.sample(frac=0.1, random_state=0), lambda f: f.sample(frac=0.1, random_state=1),
    lambda f: f.sample(frac=0.5, random_state=0), lambda f: f.sample(frac=0.5, random_state=2),
    lambda f: f.head(200), lambda f: f.iloc[1000:1300],
])
@pytest.mark.parametrize("seed", [0, 1])
def test_a_sample_of_a_centred_column_is_a_sample(second, seed):
    # a mean near 0 has no band of its own: the column's spread and the
    # sample's size give it one
    first = centred(seed=seed)
    compared = fp.compare_datasets(first, second(first))
    assert compared.type == VT.SAMPLE
    assert {r.metric for r in compared.results} == {"mean"}


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_group_totals_of_a_centred_column_are_a_pivot(seed):
    # the totals are kept to rounding; the group key keeps its mean and the
    # totals' spread is not a sample's
    rng = np.random.default_rng(seed)
    first = centred(seed=seed).drop(columns="city").assign(k=rng.integers(0, 20, 2000))
    assert fp.compare_datasets(first, first.groupby("k").sum().reset_index()).type == VT.PIVOT
    assert fp.compare_datasets(first, first.groupby("k").sum()).type == VT.PIVOT
