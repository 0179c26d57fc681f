// The bias metrics of a validation split as the absolute difference between
// the privileged and the unprivileged group, written once for every back end
// against the datasets' aggregate primitives: the scan of a snapshot and the
// scan pipeline both compute them here.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <functional>
#include <vector>

namespace zq::metrics {

// What the differences are computed over: the bias dataset (whose back end
// answers the primitives), its scored validation rows and the bias
// parameters (protected groups and outcome labels).
struct BiasRows {
    nb::object dataset;
    primitives::ScoredRows rows;
    nb::object bias_params;
};

// |privileged - unprivileged| of each metric function of `metric_functions`,
// by its name, as metric_diff gives it on the same rows:
// - the built-in rates (demographic_parity, equal_odds_tpr, equal_odds_tnr,
//   equal_opportunity) from one grouped count of the rows by (protected
//   value, prediction, label), the values compared on the driver as the
//   metrics compare them;
// - individual_fairness_cf: NaN, as metric_diff gives it;
// - any other metric (individual_fairness, one a user registered) through
//   metric_diff on the rows brought into this process once: every row unless
//   `sample` asks for fewer.
// `sample` applies to every metric alike. `check` (when given) sees the
// counted cells before any value is computed from them, and may refuse them.
using CellCheck = std::function<void(const std::vector<primitives::OutcomeCell> &)>;
nb::dict bias_differences(const BiasRows &in, nb::handle metric_functions, const primitives::Sample &sample,
                          const CellCheck &check = CellCheck());

}  // namespace zq::metrics
