// The drift segment search over binned features (the target-drift and
// feature-drift root-cause trees of a back end that keeps its rows away from the driver,
// through the binned drift search primitives of
// core/datasets/aggregate_primitives_support.h).
//
// Every tree of a run (one per scored column, drift measure and searched
// bound) grows level
// by level at once: one grouped count per level brings, for every node of
// every tree at that level (a node that several trees share counted once),
// the per-bin class counts of the scored column on both sides, and the driver
// chooses each node's split by the drift tree's own rules (the candidates of
// the node's base rows, the measure of each side, the sides' combination,
// the stop rule and the threshold test), so the segments are those the tree
// over the rows finds where the bins hold one value each; between
// approximate quantile bins the candidate thresholds are the bins' bounds.
#pragma once

#include "core/algorithms/binned_segment_search_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <array>
#include <utility>
#include <vector>

namespace zq::trees::binned {

// The measures the search reads from class counts: psi and the
// Jensen-Shannon distance of the two sides' shares over the scored column's
// buckets or categories, and the Kolmogorov-Smirnov p-value over its values
// (or buckets) in ascending order.
enum class DriftScore { Psi, JensenShannon, KolmogorovSmirnov };

// The measure of the registry `measure` is, when the search can read it from
// counts (false for any other, which the trees over rows measure).
bool drift_score_of(nb::handle measure, DriftScore &score);

// One tree of the run: its measure, stop rule and scored column (its place
// among the run's scored columns; a tree does not split on its own column).
struct DriftTreeSettings {
    DriftScore score = DriftScore::Psi;
    detail::StopRule stop;
    size_t scored = 0;
};

// A grown tree: its listings as the drift tree gives them (get_segments and
// get_all_segments) and, for each valid segment, its rows' class counts on
// both sides (base, comparison) for the judgement of what they show.
struct GrownDrift {
    nb::dict valid, every;
    std::vector<std::pair<nb::object, std::array<std::vector<int64_t>, 2>>> valid_counts;  // by listed key
};

// The scored column's measure between a base and a comparison sample given
// as class counts (the column's missing class last, not measured); NaN
// where either holds no value.
double drift_of_counts(DriftScore score, const primitives::ScoredColumn &scored, const int64_t *base,
                       const int64_t *comparison);

// The trees of `trees` grown together over the back end's bins, each over
// its scored column of `scored`.
std::vector<GrownDrift> grown_drift_on_bins(const primitives::DriftSegmentSearchBackend &backend, nb::handle state,
                                            const std::vector<primitives::BinnedFeature> &binned,
                                            const std::vector<primitives::ScoredColumn> &scored,
                                            std::array<int64_t, 2> rows,
                                            const std::vector<DriftTreeSettings> &trees, nb::handle categorical,
                                            nb::handle continuous);

}  // namespace zq::trees::binned
