// The registry through which a concrete segment tree offers its split scoring
// to the native split search: the per-row hits of an accuracy scoring and the
// bin plan of a drift scoring.
#pragma once

#include "host/host.h"
#include "kernels/concept_drift_split.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zq::trees {

// The split scoring a concrete tree offers to the native search: for a tree
// whose hooks are the package's own, the per-row hits (a boolean array over
// the rows of x, true where the prediction is right), or None when the native
// search does not know the tree's scoring.
using HitsProvider = std::function<nb::object(nb::handle tree)>;
void register_accuracy_scoring(nb::handle score_split_function, HitsProvider provider);

// The hits of a tree whose score_split is registered, else None.
nb::object accuracy_hits_of(nb::handle tree);

// The rate scoring a concrete tree offers (a bias metric taken with
// metric_diff through the tree's own hooks): per row of x the rate codes of
// kernels::RateTally (a contiguous uint8 array), or None.
void register_rate_scoring(nb::handle score_split_function, HitsProvider provider);

// The rate codes of a tree whose score_split is registered, else None.
nb::object rate_codes_of(nb::handle tree);

// The score-feature bins of every row that the native drift search sums:
// for psi, the bin of each row of x and of y (contiguous int32 arrays); for
// concept drift, the (target class, feature class) cell of each row, -1 where
// either is missing.
struct BinPlan {
    nb::object x_bins, y_bins;
    int64_t bin_count = 0;
    // the measure over a side's bins (drift): psi, the Jensen-Shannon
    // distance, or the Kolmogorov-Smirnov p-value over bins in ascending order
    // of the score feature's values (each distinct value its own bin where
    // the column has few, else the measure's bucket edges)
    bool jensen_shannon = false, kolmogorov_smirnov = false;
    // the Kolmogorov-Smirnov bins are the score feature's values themselves
    // (each distinct value or category its own bin, not bucket edges): a
    // side's p-value is then the measure's on the side's values
    bool exact_values = false;
    // set for concept drift: the cells' tables and the measure over them
    std::optional<kernels::ConceptTables> concept_tables;
    // figures summed apart from the measure's own order are confirmed through
    // the hooks (always for concept drift)
    bool confirm = false;
    // bins of categories, which the measures sum in the order a side's rows
    // meet them (the base rows, then the comparison rows): the search sums
    // the sides of the candidates near the best again in that order
    bool first_appearance = false;
    // psi over categories the frames hold as objects: the distinct values by
    // code (an array of objects), so a node's values are handed to the
    // measure as one object per category (equal values, in the same rows)
    nb::object categories;
};
using HeldBinPlan = std::shared_ptr<const BinPlan>;

// The drift scoring a concrete tree offers to the native search: for a tree
// scored by the registered measure through its own hooks, its bin plan, else
// no plan (null).
using BinsProvider = std::function<HeldBinPlan(nb::handle tree)>;
void register_psi_scoring(nb::handle score_split_function, BinsProvider provider);

// The bin plan of a tree whose score_split is registered, else null.
HeldBinPlan psi_bins_of(nb::handle tree);

// Whether NumPy's logarithm of 1.0 is +0.0 (checked once per process).
bool numpy_log_of_one_is_zero();

}  // namespace zq::trees
