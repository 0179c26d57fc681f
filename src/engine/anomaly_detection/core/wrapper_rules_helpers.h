// zorq_quorvel.engine.anomaly_detection.core.wrapper_rules_helpers as C++: the
// rank and contingency statistics the rule engines reduce their columns with.
#pragma once

#include "host/host.h"

namespace zq::rule_statistics {

// Dense-rank Spearman correlations between the columns of a two-dimensional array.
nb::object spearman_corr_matrix(nb::handle data);
// Bias-corrected Cramer's V of a contingency table.
double cramers_v(nb::handle confusion_matrix);
// Kruskal-Wallis H (no tie correction) and its p-value; (nan, nan) for fewer than two groups.
nb::object kruskal_wallis_test(nb::handle groups);

}  // namespace zq::rule_statistics
