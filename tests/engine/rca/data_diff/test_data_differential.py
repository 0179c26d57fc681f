"""Statistics of one frame and of a child frame against its parent, checked
against direct NumPy, SciPy and scikit-learn computations."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

from zorq_quorvel.engine.rca.data_diff import data_differential
from zorq_quorvel.engine.rca.data_diff.data_differential import DataDifferential as DD


def test_package_exports_nothing():
    import zorq_quorvel.engine.rca.data_diff as package

    assert not hasattr(package, "__all__") or package.__all__ == []
    assert data_differential.DataDifferential is DD


def test_moments_match_numpy_and_scipy(frames):
    child, _ = frames
    child = child.assign(text=["x"] * len(child))
    child.loc[0, "a"] = np.nan
    moments = DD.calc_moments(child, exclude_col="target")
    assert list(moments.index) == ["a", "b"] and moments.index.name == "feature"
    assert list(moments.columns) == ["mean", "var", "skew", "kurt"]
    values = child["a"].dropna().to_numpy()
    assert moments.loc["a", "mean"] == pytest.approx(np.mean(values))
    assert moments.loc["a", "var"] == pytest.approx(np.var(values, ddof=1))
    assert moments.loc["a", "skew"] == pytest.approx(stats.skew(values, bias=False))
    assert moments.loc["a", "kurt"] == pytest.approx(stats.kurtosis(values, fisher=False, bias=False))


def test_pearson_kurtosis_of_a_normal_sample():
    sample = pd.DataFrame({"x": np.random.default_rng(0).normal(size=20000)})
    assert DD.calc_moments(sample).loc["x", "kurt"] == pytest.approx(3.0, abs=0.1)


@pytest.mark.parametrize(
    "column, expected",
    [([1.5, np.nan], [1.5, np.nan, np.nan, np.nan]), ([np.nan, np.nan], [np.nan] * 4)],
)
def test_moments_of_short_columns(column, expected):
    row = DD.calc_moments(pd.DataFrame({"x": column})).loc["x"].tolist()
    np.testing.assert_array_equal(row, expected)


def test_moments_of_degenerate_frames():
    assert DD.calc_moments(pd.DataFrame()).shape == (0, 0)
    no_numbers = DD.calc_moments(pd.DataFrame({"s": ["a", "b"]}))
    assert list(no_numbers.columns) == ["mean", "var", "skew", "kurt"] and len(no_numbers) == 0
    assert no_numbers.index.name == "feature"
    # an exclude_col that is absent or not numeric changes nothing
    frame = pd.DataFrame({"x": [1.0, 2.0, 4.0], "s": ["a", "b", "c"]})
    pd.testing.assert_frame_equal(DD.calc_moments(frame, "s"), DD.calc_moments(frame, "nope"))
    pd.testing.assert_frame_equal(DD.calc_corr_matrix(frame, "s"), DD.calc_corr_matrix(frame))


def test_moment_differences(frames):
    child, parent = frames
    parent = parent.assign(only_parent=1.0)
    diff = DD.diff_moments(child, parent, exclude_col="target")
    assert diff.index.names == ["feature", "moment"] and list(diff.columns) == ["diff"]
    assert list(diff.loc["a"].index) == ["mean", "var", "skew", "kurt"]
    assert diff.loc[("a", "mean"), "diff"] == pytest.approx(child["a"].mean() - parent["a"].mean())
    assert diff.loc["only_parent", "diff"].isna().all()
    empty = DD.diff_moments(pd.DataFrame(), pd.DataFrame())
    assert list(empty.columns) == ["diff"] and len(empty) == 0


def test_mutual_information_numeric_features_only(frames):
    child, _ = frames
    with_text = child.assign(city=["p", "q", "r"] * 100)
    mi = DD.calc_mi(with_text)
    assert mi.name == "MI" and list(mi.index) == ["a", "b"]
    expected = mutual_info_regression(child[["a", "b"]], child["target"], random_state=0)
    np.testing.assert_allclose(mi.to_numpy(), expected)
    np.testing.assert_array_equal(DD.calc_mi(with_text).to_numpy(), mi.to_numpy())


def test_mutual_information_of_a_text_label(frames):
    child, _ = frames
    labelled = child.assign(target=child["target"].astype(str))
    expected = mutual_info_classif(child[["a", "b"]], child["target"], random_state=0)
    np.testing.assert_allclose(DD.calc_mi(labelled).to_numpy(), expected)


@pytest.mark.parametrize(
    "frame",
    [pd.DataFrame(), pd.DataFrame({"a": [1.0, 2.0]}), pd.DataFrame({"target": [1, 0]}),
     pd.DataFrame({"s": ["x", "y"], "target": [1, 0]})],
)
def test_mutual_information_without_features(frame):
    mi = DD.calc_mi(frame)
    assert mi.empty and mi.name == "MI"


def test_mutual_information_differences(frames):
    child, parent = frames
    diff = DD.diff_mi(child.assign(extra=child["a"] * 2), parent.drop(columns="target"))
    assert diff.name == "mi_diff"
    pd.testing.assert_series_equal(diff, DD.calc_mi(child.assign(extra=child["a"] * 2)).rename("mi_diff"),
                                   check_index=False)


def test_correlation_statistics(frames):
    child, parent = frames
    child = child.assign(c=np.linspace(0, 1, len(child)))
    matrix = DD.calc_corr_matrix(child, "target")
    assert list(matrix.index) == list(matrix.columns) == ["a", "b", "c"]
    diff = DD.diff_corr_matrix(child, parent, "target")
    assert diff.loc["c"].isna().all() and diff.loc["a", "b"] == pytest.approx(
        child[["a", "b"]].corr().loc["a", "b"] - parent[["a", "b"]].corr().loc["a", "b"]
    )
    assert DD.calc_corr_det_val(child, "target") == pytest.approx(np.linalg.det(matrix.to_numpy()))
    assert np.isnan(DD.calc_corr_det_val(pd.DataFrame({"s": ["a"]})))
    assert DD.diff_corr_det(child, parent, "target") >= 0
    assert np.isnan(DD.diff_corr_det(pd.DataFrame(), parent))
    # the features of the two sides differ: one NaN cell makes the mean NaN
    assert np.isnan(DD.diff_corr_avg_distance(child, parent, "target"))
    assert DD.compute_corr_avg_distance(parent, parent, "target") == 0.0
    assert DD.calc_corr_avg_distance(child[["a"]], parent) == 0.0
    empty_child = DD.diff_corr_matrix(pd.DataFrame(), parent)
    assert empty_child.isna().all().all() and list(empty_child.columns) == ["a", "b", "target"]


def test_coefficient_of_variation(frames):
    child, parent = frames
    child = child.assign(flat=1.0, negative=-child["b"], zero=np.tile([-1.0, 1.0], 150), single=np.nan)
    parent = parent.assign(flat=1.0, negative=-parent["b"], zero=np.tile([-1.0, 1.0], 150), single=np.nan)
    table = DD.diff_cv(child, parent, exclude_col="target", alpha=0.05)
    assert list(table.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat", "p_value", "significant_10"]
    assert list(table["feature"]) == ["a", "b", "flat", "negative", "zero"]
    row = table.set_index("feature").loc["b"]
    cv = parent["b"].std() / parent["b"].mean()
    assert row["cv_parent"] == pytest.approx(cv) and row["cv_diff"] == pytest.approx(0.0)
    assert row["p_value"] == pytest.approx(1.0) and row["significant_10"] == 0
    a = table.set_index("feature").loc["a"]
    se = np.sqrt(1 / (2 * 299) + 1 / (2 * 299))
    z = (np.log(a["cv_child"]) - np.log(a["cv_parent"])) / se
    assert a["z_stat"] == pytest.approx(z) and a["p_value"] == pytest.approx(2 * stats.norm.sf(abs(z)))
    for name in ["flat", "negative", "zero"]:
        degenerate = table.set_index("feature").loc[name]
        assert degenerate[["cv_diff", "z_stat", "p_value"]].isna().all() and degenerate["significant_10"] == 0
    assert table["significant_10"].dtype.kind == "i"
    assert DD.diff_cv(pd.DataFrame(), parent).empty


def test_target_correlation_fisher(frames):
    child, parent = frames
    child = child.assign(flat=1.0)
    parent = parent.assign(flat=1.0)
    table = DD.diff_target_corr_fisher(child, parent)
    assert table.index.name == "feature" and list(table.index) == ["a", "b", "flat"]
    assert list(table.columns) == ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]
    assert table.loc["flat", ["child_corr", "z_diff", "z_stat", "p_value"]].isna().all()
    r = child["target"].corr(child["b"])
    assert table.loc["b", "child_corr"] == pytest.approx(r)
    four = pd.DataFrame({"target": [0.0, 1.0, 0.0, 1.0], "x": [0.1, 0.5, 0.3, 0.2]})
    row = DD.diff_target_corr_fisher(four, four.assign(x=[0.3, 0.1, 0.2, 0.9])).iloc[0]
    assert row["z_stat"] == pytest.approx(row["z_diff"] / np.sqrt(2))
    assert DD.diff_target_corr_fisher(child.drop(columns="target"), parent).empty
    # a correlation of magnitude 1 on either side yields no row
    assert DD.diff_target_corr_fisher(four.assign(x=four["target"]), four).empty
    assert DD.diff_target_corr_fisher(four.iloc[:3], four).empty


def test_operations_reach_each_other_through_the_class(monkeypatch, frames):
    child, parent = frames
    calls = []
    original = DD.calc_corr_matrix

    def counting(df, exclude_col=None):
        calls.append(exclude_col)
        return original(df, exclude_col)

    monkeypatch.setattr(DD, "calc_corr_matrix", staticmethod(counting))
    DD.diff_corr_avg_distance(child, parent, "target")
    assert calls == ["target", "target"]
