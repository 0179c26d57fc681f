// The metric segment search over binned features (the root-cause trees of a
// back end that keeps its rows away from the driver, through the binned
// segment search primitives of core/datasets/aggregate_primitives_support.h).
//
// The trees grow level by level: one grouped count per level brings the
// per-bin flag tallies of every node of the level of every tree of the
// search (a metric and a searched bound each), and the driver chooses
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

// The grown trees' segments, one search each: (the valid ones, every node),
// keyed by the simplified rule as the metric tree lists them (get_segments
// and get_all_segments with the segments below the minimum). The trees grow
// together, a level of all of them one grouped count of the back end.
std::vector<std::pair<nb::dict, nb::dict>> grown_on_bins(const primitives::SegmentSearchBackend &backend, nb::handle state,
                                                         const std::vector<primitives::BinnedFeature> &binned,
                                                         int64_t rows, const std::vector<SearchSettings> &searches);


// What the binned searches share (the metric search here, the drift search
// of binned_drift_search_support.h).
namespace detail {

// The value at ascending place `place` of a node's values, the bins holding
// one value each with these rows.
double value_at(const std::vector<int64_t> &rows, const std::vector<double> &values, int64_t place);

// The candidate bounds of a continuous feature at a node from the node's rows
// in each of its bins (the missing rows' bin not read): for bins of one value
// each the trees' own candidates (NumPy's linear quantiles of the node's
// values at the ladder of fractions, the median for a small node), else the
// bounds of the occupied bins.
std::vector<double> continuous_candidates(const primitives::BinnedFeature &feature, const std::vector<int64_t> &rows,
                                          int64_t node_rows, double min_samples);

// Whether bin `bin` of a feature of `own` bins (its missing rows in bin
// `own`) is on the side of the clause.
bool in_side(const primitives::BinClause &clause, int64_t bin, int64_t own);

// A split's two children: the clauses, the symbols the rules write and the
// value they name (a category, or a continuous feature's threshold).
struct Split {
    primitives::BinClause clauses[2];
    const char *symbols[2] = {"<=", ">"};
    nb::object value;
};
Split split_of(const primitives::BinnedFeature &feature, int64_t f, int64_t bin, double threshold);

// The root's tree node, and a child's, which keeps its rule's text and tree.
nb::object root_node();
nb::object child_node(nb::handle parent, nb::handle column, const char *symbol, nb::handle value, long long depth);

// The trees' stop rule (zorq_stop_split) for a node's rows and score.
struct StopRule {
    double threshold = 0.5, min_samples = 2.0;
    long long max_depth = 5;
    bool maximize = false, find_most_granular = false;
};
bool stops(int64_t rows, double score, long long depth, const StopRule &rule);

// A grown node as the listings read it (the root first).
struct ListedNode {
    nb::object node;
    nb::object score;
    int64_t rows = 0;
    Py_ssize_t parent = -1;
    std::vector<Py_ssize_t> children;
    bool valid = false;  // listed among the valid segments
};

// The grown tree's listings (the valid segments, every node), keyed by the
// simplified rule, walked depth first from the root as the trees list them.
std::pair<nb::dict, nb::dict> listings(const std::vector<ListedNode> &nodes,
                                       const std::vector<primitives::BinnedFeature> &binned,
                                       const std::vector<bool> &has_missing, int64_t rows, nb::handle categorical,
                                       nb::handle continuous);

}  // namespace detail

}  // namespace zq::trees::binned
