"""The data issues between a base and a comparison dataset (any back end) and
between two plain data frames."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues, get_data_issues


def summary(issues):
    return [(i.name, i.feature, i.value, i.segment) for i in issues]


def test_a_dataset_compared_with_itself_has_only_identical_values(make_dataset, base_frame):
    dataset = make_dataset(base_frame, categorical=["c"])
    assert summary(get_abstractdataset_issues(dataset, dataset)) == [
        ("Identical values", name, "", "all") for name in ["x", "c", "y"]]


def test_the_order_and_kinds_of_a_whole_result(make_dataset, base_frame):
    base = make_dataset(base_frame.assign(only_base=1.0, b=list("pq") * 5), categorical=["c", "b"])
    changed = base_frame.assign(x=base_frame["x"] * 2 - 1, c=list("aaaaaaaaad"), new=2.0, b=list("pr") * 5)
    comparison = make_dataset(changed, categorical=["c", "b"])
    assert summary(get_abstractdataset_issues(base, comparison)) == [
        ("Missing feature", None, "only_base", "all"),
        ("Unrecognized feature", None, "new", "all"),
        ("Min value below base", "x", -1.0, "all"),
        ("Max value above base", "x", 17.0, "all"),
        ("Missing Value", "c", "b", "all"),
        ("Missing Value", "c", "c", "all"),
        ("Unrecognized Value", "c", "d", "all"),
        ("Missing Value", "b", "q", "all"),
        ("Unrecognized Value", "b", "r", "all"),
        ("Identical values", "y", "", "all"),
    ]


@pytest.mark.parametrize("base_c, comparison_c, missing, unrecognized", [
    # a missing value only one side holds is listed after the texts (it does not order beside them)
    (["a", "b", None, "q"] * 2 + ["a", "b"], list("ab") * 5, ["q", None], []),
    (list("ab") * 5, ["a", None, "z", "b"] * 2 + ["a", "b"], [], ["z", None]),
    # a float category's NaN after the numbers, the numbers in order
    ([3.0, 1.0, np.nan, 2.0] * 2 + [1.0, 1.0], [1.0] * 10, [2.0, 3.0, np.nan], []),
])
def test_a_missing_category_on_one_side_comes_after_the_others(make_dataset, base_frame, base_c, comparison_c,
                                                               missing, unrecognized):
    base = make_dataset(base_frame.assign(c=base_c), categorical=["c"])
    comparison = make_dataset(base_frame.assign(c=comparison_c), categorical=["c"])
    found = get_abstractdataset_issues(base, comparison, identical_feature_filter=[], range_feature_filter=[])
    values = {kind: [i.value for i in found if i.name == kind] for kind in ("Missing Value", "Unrecognized Value")}
    same = lambda got, want: len(got) == len(want) and all(
        (g is w) or (g == w) or (pd.isna(g) and pd.isna(w)) for g, w in zip(got, want))
    assert same(values["Missing Value"], missing) and same(values["Unrecognized Value"], unrecognized), values


def test_filters_switches_and_differently_typed_features(make_dataset, base_frame):
    base = make_dataset(base_frame, categorical=["c"])
    comparison = make_dataset(base_frame.assign(x=base_frame["x"] + 20, c=list("zzzzzzzzzz")), categorical=["c"])
    everything_off = dict(search_for_missing_features=False, search_for_unknown_features=False,
                          identical_feature_filter=[], range_feature_filter=[], missing_category_feature_filter=[],
                          unknown_category_feature_filter=[])
    assert get_abstractdataset_issues(base, comparison, **everything_off) == []
    only_categories_of_c = dict(everything_off, missing_category_feature_filter=["c", "absent"])
    assert [i.name for i in get_abstractdataset_issues(base, comparison, **only_categories_of_c)] == ["Missing Value"] * 3
    # a feature categorical in one dataset and continuous in the other gets neither check
    numeric = make_dataset(base_frame.assign(c=np.arange(10.0) + 50))
    assert summary(get_abstractdataset_issues(base, numeric, **dict(everything_off, range_feature_filter=None,
                                                                     missing_category_feature_filter=None))) == []


def test_targets_of_different_names_are_missing_and_unrecognized(make_dataset, base_frame):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    base = make_dataset(base_frame, categorical=["c"])
    comparison = SimpleDatasetBuilder.dataset(features=base_frame.rename(columns={"y": "label"}), label="label",
                                              cat_col=["c"], cont_col=["x"], train_valid_test_splits=(1.0, 0.0, 0.0))
    names = [(i.name, i.value) for i in get_abstractdataset_issues(base, comparison, identical_feature_filter=[])]
    assert names == [("Missing feature", "y"), ("Unrecognized feature", "label")]


def test_frames_compared_column_by_column():
    base = pd.DataFrame({"x": np.arange(10.0), "c": list("abcabcabca"), "gone": 1.0})
    comparison = pd.DataFrame({"x": np.arange(10.0) + 0.5, "c": list("abdabdabda"), "new": 1.0})
    issues = get_data_issues(base, comparison, categorical_features=["c"], continuous_features=["x"])
    assert summary(issues) == [
        ("Missing feature", None, "gone", "all"),
        ("Unrecognized feature", None, "new", "all"),
        ("Max value above base", "x", 9.5, "all"),
        ("Missing Value", "c", "c", "all"),
        ("Unrecognized Value", "c", "d", "all"),
    ]
    # both lists absent: the base is guessed; a numeric column of few values is categorical
    many = pd.DataFrame({"k": [1, 2] * 5000, "v": np.arange(10000.0)})
    guessed = get_data_issues(many, many.assign(k=[1, 3] * 5000, v=many["v"] + 1), identical_feature_filter=[])
    assert summary(guessed) == [("Missing Value", "k", 2, "all"), ("Unrecognized Value", "k", 3, "all"),
                                ("Max value above base", "v", 10000.0, "all")]
    # one list given alone leaves the other empty
    assert summary(get_data_issues(base, comparison, categorical_features=["c"], search_for_missing_features=False,
                                   search_for_unknown_features=False)) == [
        ("Missing Value", "c", "c", "all"), ("Unrecognized Value", "c", "d", "all")]
