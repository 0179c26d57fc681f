"""Where a measure or metric keeps a convention of its own against its
reference library, it does what help() says, and help() says how the
reference differs."""
import inspect
import math

import numpy as np
import pytest
from fairlearn.metrics import true_positive_rate
from scipy import stats

from zorq_quorvel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
from zorq_quorvel.core.metrics.bias import equal_opportunity, individual_fairness
from zorq_quorvel.core.metrics.encodings import hypercube_iou
from zorq_quorvel.core.pipelines.eda_pipeline import calculate_hellinger_distance


@pytest.mark.parametrize("documented, phrases", [
    (psi, ["0.0001", "percentage grid", "numpy.histogram over numpy.linspace", "RuntimeWarning"]),
    (jensen_shannon, ["percentage grid", "RuntimeWarning"]),
    (kolmogorov_smirnov, ["infinities", "ks_2samp counts the infinities", "TypeError"]),
    (equal_opportunity, ["fairlearn's\ntrue_positive_rate gives 0.0"]),
    (individual_fairness, ["standardised features", "(10)"]),
    (hypercube_iou, ["joint bounding box"]),
    (calculate_hellinger_distance, ["count as one category"]),
], ids=lambda value: getattr(value, "__name__", ""))
def test_help_names_the_convention(documented, phrases):
    text = inspect.getdoc(documented)
    for phrase in phrases:
        assert phrase in text, (documented.__name__, phrase)


def test_a_group_without_actual_positives_has_no_true_positive_rate():
    pred, label = np.array([1, 0, 1]), np.array([0, 0, 0])
    assert true_positive_rate(label, pred, pos_label=1) == 0.0
    assert math.isnan(equal_opportunity(pred, label, positive_outcome_label=1).value)


def test_hellinger_counts_missing_values_as_a_category():
    assert calculate_hellinger_distance(["a", None, "b"], ["a", "a", "b"]) > 0.3
    assert calculate_hellinger_distance(["a", None], [None, "a"]) == 0.0


def test_psi_fills_an_empty_bucket_with_a_small_share():
    # all of the comparison in the top bucket, none in the bottom one
    base, comparison = np.array([0.0] * 50 + [1.0] * 50), np.array([1.0] * 100)
    value = psi(base, comparison, number_of_bins=2).value
    assert value == pytest.approx((0.5 - 0.0001) * np.log(0.5 / 0.0001) + (0.5 - 1.0) * np.log(0.5 / 1.0))
    assert kolmogorov_smirnov(base, comparison).value == stats.ks_2samp(base, comparison)[1]
