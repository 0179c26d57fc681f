// The metric segment search over binned features (the root-cause trees of a
// back end that keeps its rows away from the driver, through the binned
// segment search primitives of core/datasets/aggregate_primitives_support.h).
//
// The tree grows level by level: one grouped count per level brings the
// per-bin flag tallies of every node of the level, and the driver chooses
// each node's split from them by the metric tree's own rules (the kernels'
// side scores and their combination, the stop rule, the threshold test and
// the simplified rule names), so the segments are those the tree over the
// rows themselves finds where the bins hold one value each; between
// approximate quantile bins the candidate thresholds are the bins' bounds.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <utility>
#include <vector>

namespace zq::trees::binned {

struct SearchSettings {
    primitives::RowFlags flags;
    double threshold = 0.5;
    double min_samples = 2.0;
    long long max_depth = 5;
    bool maximize = false;
    bool find_most_granular = false;
    // the features the search splits on, in the dataset's order, and the
    // tree's kind lists (the simplified names read them)
    nb::list categorical, continuous;
};

// The grown tree's segments: (the valid ones, every node), keyed by the
// simplified rule as the metric tree lists them (get_segments and
// get_all_segments with the segments below the minimum).
std::pair<nb::dict, nb::dict> grown_on_bins(const primitives::SegmentSearchBackend &backend, nb::handle state,
                                            const std::vector<primitives::BinnedFeature> &binned, int64_t rows,
                                            const SearchSettings &settings);

}  // namespace zq::trees::binned
