// The exploratory segment tree of target distributions grown over binned
// features (a back end that keeps its rows away from the driver, through the
// class-count primitives of core/datasets/aggregate_primitives_support.h).
//
// The tree's statistic with the Hellinger distance is the target's class
// counts in each segment: one grouped count per tree level brings the
// per-bin class counts of every node of the level, and the driver chooses
// each node's split from them by the tree's own rules (the candidate
// categories in the order they first appear among the node's rows, the
// candidate thresholds from the node's quantiles, the larger of the two
// sides' distances from all rows, the first best split kept), so the
// segments, their sizes and distances are those of the tree over the rows
// themselves where the numeric features hold at most the bins' values each;
// between approximate quantile bins the candidate thresholds are the bins'
// bounds. The p-values compare each distance with the distances of 1000
// random subsets of the parent rows of the segment's size, drawn from the
// class counts (a multivariate hypergeometric draw per subset): the null
// distribution of the tree over rows, other draws of it.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

namespace zq::trees::eda_binned {

// The bins of a continuous feature: one per distinct value where it holds at
// most this many, else between its approximate percentiles.
inline constexpr int64_t kBins = 100;

struct Settings {
    nb::list features;               // in the frame's order
    nb::list categorical, continuous;  // the kinds the tree reads
    nb::object threshold, min_samples;
    bool merge_subsegments = true;
    nb::object generator;  // a numpy Generator: the null distributions' draws
};

// The summary table of get_demographic_summary (segment, sample_size,
// distance, pvalue, segment_mask: None, the rows staying where they are),
// or None when the back end cannot count these rows (the caller reads them).
nb::object summary_on_bins(const primitives::ClassCountSearchBackend &backend, nb::handle dataset,
                           const Settings &settings, const primitives::Sample &sample);

}  // namespace zq::trees::eda_binned
