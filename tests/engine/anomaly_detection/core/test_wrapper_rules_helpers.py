import math

import numpy as np
import pytest
from scipy import stats

from zorq_quorvel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _chi2_contingency,
    _cramers_v,
    _kruskal_wallis_test,
    _pearson_corr,
    _rankdata,
    _spearman_corr,
    _spearman_corr_matrix,
)


def reference_dense_ranks(values):
    order = np.argsort(values)
    ranks = np.empty(len(values))
    current = 1.0
    ranks[order[0]] = current
    for position in range(1, len(values)):
        if values[order[position]] != values[order[position - 1]]:
            current += 1.0
        ranks[order[position]] = current
    return ranks


def reference_pearson(x, y):
    x_mean, y_mean = sum(x) / len(x), sum(y) / len(x)
    numerator = sum((a - x_mean) * (b - y_mean) for a, b in zip(x, y))
    denominator = math.sqrt(sum((a - x_mean) ** 2 for a in x) * sum((b - y_mean) ** 2 for b in y))
    return 0.0 if denominator == 0.0 else numerator / denominator


@pytest.mark.parametrize(
    "values, expected",
    [([3, 1, 4, 1, 5], [2, 1, 3, 1, 4]), ([7], [1]), ([2.0, np.nan, 1.0, np.nan], [2, 3, 1, 4])],
)
def test_dense_ranks(values, expected):
    ranks = _rankdata(np.array(values, dtype=float))
    assert ranks.dtype == np.float64
    assert sorted(ranks.tolist()) == sorted(expected)
    if not np.isnan(values).any():
        assert ranks.tolist() == expected


def test_spearman_uses_dense_ranks_and_constant_columns_give_zero():
    assert _spearman_corr(np.array([1, 1, 2, 3]), np.array([1, 2, 3, 4])) == pytest.approx(0.9438798, abs=1e-7)
    assert _pearson_corr(np.ones(5), np.arange(5.0)) == 0.0


def test_spearman_matrix_equals_the_cell_formula_on_random_data_with_ties():
    rng = np.random.default_rng(3)
    data = np.column_stack([rng.integers(0, 6, 300), rng.normal(size=300), np.full(300, 2.0), rng.integers(0, 3, 300)])
    matrix = _spearman_corr_matrix(data)
    for first in range(4):
        for second in range(4):
            expected = reference_pearson(
                list(reference_dense_ranks(data[:, first])), list(reference_dense_ranks(data[:, second]))
            )
            assert matrix[first, second] == pytest.approx(expected, abs=1e-12)
    assert matrix[2].tolist() == [0.0] * 4
    assert matrix[0, 0] == pytest.approx(1.0)
    assert (matrix == matrix.T).all()


@pytest.mark.parametrize(
    "table, chi2, cramers",
    [
        ([[10, 0], [0, 10]], 20.0, 1.0),
        ([[10, 0, 0], [0, 10, 10]], 30.0, 0.9819805),
        ([[0, 0], [0, 0]], 0.0, 0.0),
        ([[1, 0]], 0.0, 0.0),
        ([[3, 4, 5]], 0.0, 0.0),
    ],
)
def test_chi_square_and_cramers_v(table, chi2, cramers):
    assert _chi2_contingency(np.array(table)) == pytest.approx(chi2)
    assert _cramers_v(np.array(table)) == pytest.approx(cramers, abs=1e-7)


def test_chi_square_matches_scipy_without_correction():
    table = np.array([[12, 5, 7], [3, 9, 14]])
    expected = stats.chi2_contingency(table, correction=False)[0]
    assert _chi2_contingency(table) == pytest.approx(expected)


@pytest.mark.parametrize(
    "groups, h_stat, p_value",
    [
        ([[1, 2, 3], [4, 5, 6]], 3.857142857, 0.0495346),
        ([[1, 1, 2], [2, 3, 3]], 3.047619, 0.0808556),
        ([[1, 2], [3, 4], [5, 6]], 4.571429, 0.1017014),
    ],
)
def test_kruskal_wallis_without_tie_correction(groups, h_stat, p_value):
    result = _kruskal_wallis_test([np.array(group) for group in groups])
    assert result[0] == pytest.approx(h_stat, abs=1e-6)
    assert result[1] == pytest.approx(p_value, abs=1e-7)


@pytest.mark.parametrize("groups", [[], [np.array([1.0, 2.0])]])
def test_kruskal_wallis_needs_two_groups(groups):
    h_stat, p_value = _kruskal_wallis_test(groups)
    assert math.isnan(h_stat) and math.isnan(p_value)


def test_degenerate_inputs_fail_with_the_arithmetic_errors():
    with pytest.raises(IndexError):
        _rankdata(np.array([]))
    with pytest.raises(ZeroDivisionError):
        _pearson_corr(np.array([]), np.array([]))
    with pytest.raises(ValueError):
        _chi2_contingency(np.array([1, 2, 3]))
    with pytest.raises(ZeroDivisionError):
        _kruskal_wallis_test([np.array([]), np.array([])])
    assert math.isnan(_kruskal_wallis_test([np.array([]), np.array([1.0, 2.0])])[0])
