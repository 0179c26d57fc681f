// The drift segment search over binned features (see
// binned_drift_search_support.h).
#include "core/algorithms/binned_drift_search_support.h"
#include "core/measures/drift_measures.h"
#include "kernels/concept_drift_split.h"
#include "kernels/ks_split.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace zq::trees::binned {

namespace {

namespace P = zq::primitives;
namespace K = zq::kernels;

constexpr double kNoScore = std::numeric_limits<double>::quiet_NaN();

// A side's class counts: the base rows' classes, then the comparison rows'.
using Counts = std::vector<int64_t>;

int64_t side_rows(const Counts &counts, int64_t classes, int side) {
    int64_t rows = 0;
    for (int64_t k = 0; k < classes; ++k) rows += counts[(size_t)(side * classes + k)];
    return rows;
}

void add(Counts &into, const int64_t *more) {
    for (size_t k = 0; k < into.size(); ++k) into[k] += more[k];
}

// psi of two count vectors as the measure sums it: the shares of each
// sample's values, an empty bucket's share counted as 0.0001, then the
// pairwise sum of (e - a) * log(e / a) over the buckets.
double psi_of(const std::vector<int64_t> &base, const std::vector<int64_t> &comparison) {
    double base_total = 0.0, comparison_total = 0.0;
    for (size_t k = 0; k < base.size(); ++k) {
        base_total += (double)base[k];
        comparison_total += (double)comparison[k];
    }
    if (base_total == 0.0 || comparison_total == 0.0) return kNoScore;
    std::vector<double> terms(base.size());
    for (size_t k = 0; k < base.size(); ++k) {
        double expected = (double)base[k] / base_total, actual = (double)comparison[k] / comparison_total;
        if (expected == 0) expected = 0.0001;
        if (actual == 0) actual = 0.0001;
        terms[k] = (expected - actual) * std::log(expected / actual);
    }
    return K::pairwise_sum(terms.data(), (int64_t)terms.size());
}

// The counts of the scored column's buckets (its histogram): the classes
// themselves, or the distinct values of an exact numeric column counted in
// the bucket of `edges` that holds them (numpy.histogram's rule).
std::vector<int64_t> bucket_counts(const P::ScoredColumn &scored, const int64_t *classes) {
    const int64_t present = scored.classes() - 1;
    if (scored.categorical || !scored.exact) return std::vector<int64_t>(classes, classes + present);
    const std::vector<double> &edges = scored.edges;
    std::vector<int64_t> buckets(edges.size() > 1 ? edges.size() - 1 : 0, 0);
    for (int64_t k = 0; k < present; ++k) {
        const double value = scored.numbers[(size_t)k];
        if (buckets.empty() || !(value >= edges.front()) || value > edges.back()) continue;
        size_t bucket = (size_t)(std::upper_bound(edges.begin(), edges.end(), value) - edges.begin());
        bucket = bucket == 0 ? 0 : std::min(bucket - 1, buckets.size() - 1);
        buckets[bucket] += classes[k];
    }
    return buckets;
}

}  // namespace

bool drift_score_of(nb::handle measure, DriftScore &score) {
    if (measure.is(measures::psi_measure.get())) score = DriftScore::Psi;
    else if (measure.is(measures::jensen_shannon_measure.get())) score = DriftScore::JensenShannon;
    else if (measure.is(measures::kolmogorov_smirnov_measure.get())) score = DriftScore::KolmogorovSmirnov;
    else return false;
    return true;
}

double drift_of_counts(DriftScore score, const P::ScoredColumn &scored, const int64_t *base, const int64_t *comparison) {
    const int64_t present = scored.classes() - 1;
    if (score == DriftScore::KolmogorovSmirnov) return K::binned_ks_p_value(base, comparison, present);
    std::vector<int64_t> base_buckets = bucket_counts(scored, base), comparison_buckets = bucket_counts(scored, comparison);
    if (base_buckets.empty()) return kNoScore;
    if (score == DriftScore::Psi) return psi_of(base_buckets, comparison_buckets);
    return K::binned_jensen_shannon(base_buckets.data(), comparison_buckets.data(), (int64_t)base_buckets.size());
}

namespace {

// One node of a grown tree.
struct Grown {
    P::NodeRule rule;
    nb::object node;
    Counts counts;  // 2 x classes
    int64_t rows = 0;  // base rows
    double score = kNoScore;
    long long depth = 0;
    Py_ssize_t parent = -1;
    std::vector<Py_ssize_t> children;
};

struct Tree {
    const DriftTreeSettings *settings;
    std::vector<Grown> nodes;
    std::vector<size_t> level{0};
};

// The measure of a node or side: NaN without a base or comparison value.
double measured(const DriftTreeSettings &settings, const P::ScoredColumn &scored, const Counts &counts) {
    const int64_t classes = scored.classes();
    return drift_of_counts(settings.score, scored, counts.data(), counts.data() + classes);
}

// The best split of a node: the feature, the winning bin and threshold.
struct Choice {
    bool found = false;
    size_t feature = 0;
    double score = 0.0, threshold = 0.0;
    int64_t bin = -1;
};

// The counts of each bin of one feature at one node (each 2 x classes).
std::vector<Counts> feature_bins(P::DriftLevelCounts &counts, size_t node, size_t feature) {
    const size_t width = 2 * (size_t)counts.classes[node];
    std::vector<Counts> bins((size_t)counts.bins[feature], Counts(width, 0));
    for (int64_t bin = 0; bin < counts.bins[feature]; ++bin) {
        const int64_t *cells = counts.at(node, feature, bin, 0);
        std::copy(cells, cells + width, bins[(size_t)bin].begin());
    }
    return bins;
}

void offer(Choice &best, size_t feature, double score, double threshold, int64_t bin, bool maximize) {
    if (best.found && !K::better_score(score, best.score, maximize)) return;
    best = Choice{true, feature, score, threshold, bin};
}

// A candidate split of a node: its left side's counts and what it offers.
struct Candidate {
    size_t feature = 0;
    double threshold = 0.0;
    int64_t bin = -1;
    Counts left;
    int64_t left_rows = 0, right_rows = 0;
    double values[2] = {kNoScore, kNoScore};  // the sides' measures (NaN: no score)
    bool read[2] = {false, false};            // the sides the split's score reads
};

// The sides of a candidate the drift tree's split score reads: none where a
// side holds fewer than two base rows (no split); the side alone that
// reaches min_samples, else both; never a side without comparison rows.
bool sides_read(Candidate &candidate, const Grown &node, const DriftTreeSettings &settings, int64_t classes) {
    candidate.left_rows = side_rows(candidate.left, classes, 0);
    candidate.right_rows = node.rows - candidate.left_rows;
    if (candidate.left_rows < 2 || candidate.right_rows < 2) return false;
    const int64_t least = (int64_t)std::ceil(settings.stop.min_samples);
    const bool left_large = candidate.left_rows >= least, right_large = candidate.right_rows >= least;
    const int64_t left_comparison = side_rows(candidate.left, classes, 1);
    const int64_t right_comparison = side_rows(node.counts, classes, 1) - left_comparison;
    candidate.read[0] = (left_large == right_large || left_large) && left_comparison > 0;
    candidate.read[1] = (left_large == right_large || right_large) && right_comparison > 0;
    return true;
}

// The counts of a candidate's side (the right one: the node's less the left).
Counts side_counts(const Candidate &candidate, const Grown &node, int side) {
    if (side == 0) return candidate.left;
    Counts right(node.counts);
    for (size_t k = 0; k < right.size(); ++k) right[k] -= candidate.left[k];
    return right;
}

// The Kolmogorov-Smirnov p-values of the candidates' sides that can decide
// the split, as the core's split search reads them (the exact lattice walked
// only where a side may reach the best: kernels::deciding_ks_p_values).
void measure_ks_sides(std::vector<Candidate> &candidates, const Grown &node, const DriftTreeSettings &settings,
                      int64_t classes) {
    std::vector<std::pair<size_t, int>> sides;
    for (size_t c = 0; c < candidates.size(); ++c)
        for (int side = 0; side < 2; ++side)
            if (candidates[c].read[side]) sides.emplace_back(c, side);
    std::vector<K::BinnedKs> statistics(sides.size());
    K::parallel_for(sides.size(), [&](size_t index) {
        const Counts counts = side_counts(candidates[sides[index].first], node, sides[index].second);
        statistics[index] = K::binned_ks_statistic(counts.data(), counts.data() + classes, classes - 1);
    });
    std::vector<double> values = K::deciding_ks_p_values(statistics, settings.stop.maximize);
    for (size_t index = 0; index < sides.size(); ++index)
        candidates[sides[index].first].values[sides[index].second] = values[index];
}

// The split score of a candidate, as the drift tree scores a split: the side
// alone that reaches min_samples stands for the split, else the better side.
bool split_score(const Candidate &candidate, const DriftTreeSettings &settings, double &score) {
    const int64_t least = (int64_t)std::ceil(settings.stop.min_samples);
    score = K::combined_sides(candidate.values[0], candidate.values[1], candidate.left_rows >= least,
                              candidate.right_rows >= least, settings.stop.maximize);
    return !std::isnan(score);
}

// Pure C++ over the level's cells: the nodes of a level are searched in
// parallel without the interpreter lock.
Choice best_split(P::DriftLevelCounts &counts, size_t place, const Grown &node,
                  const std::vector<P::BinnedFeature> &binned, const DriftTreeSettings &settings,
                  const P::ScoredColumn &scored) {
    const int64_t classes = scored.classes();
    std::vector<Candidate> candidates;
    auto propose = [&](size_t f, double threshold, int64_t bin, const Counts &left) {
        Candidate candidate{f, threshold, bin, left};
        if (sides_read(candidate, node, settings, classes)) candidates.push_back(std::move(candidate));
    };
    for (size_t f = 0; f < binned.size(); ++f) {
        // a tree does not split on the column it scores
        if ((int64_t)f == scored.feature) continue;
        const P::BinnedFeature &feature = binned[f];
        std::vector<Counts> bins = feature_bins(counts, place, f);
        const int64_t own = feature.bins();
        std::vector<int64_t> base_rows(bins.size());
        int64_t occupied = 0;
        for (size_t bin = 0; bin < bins.size(); ++bin) {
            base_rows[bin] = side_rows(bins[bin], classes, 0);
            if ((int64_t)bin < own) occupied += base_rows[bin] > 0;
        }
        // the candidates come from the node's base rows
        if (occupied <= 1) continue;
        if (feature.categorical) {
            for (int64_t bin = 0; bin < own; ++bin)
                if (base_rows[(size_t)bin] > 0) propose(f, 0.0, bin, bins[(size_t)bin]);
            continue;
        }
        std::vector<double> bounds =
            detail::continuous_candidates(feature, base_rows, node.rows, settings.stop.min_samples);
        Counts left(2 * (size_t)classes, 0);
        int64_t next = 0, last = -1;
        for (double bound : bounds) {
            while (next < own && feature.bounds[(size_t)next] <= bound) {
                add(left, bins[(size_t)next].data());
                last = next++;
            }
            propose(f, bound, last, left);
        }
    }
    if (settings.score == DriftScore::KolmogorovSmirnov) {
        measure_ks_sides(candidates, node, settings, classes);
    } else {
        for (Candidate &candidate : candidates)
            for (int side = 0; side < 2; ++side)
                if (candidate.read[side]) candidate.values[side] = measured(settings, scored, side_counts(candidate, node, side));
    }
    Choice best;
    for (const Candidate &candidate : candidates) {
        double score;
        if (split_score(candidate, settings, score))
            offer(best, candidate.feature, score, candidate.threshold, candidate.bin, settings.stop.maximize);
    }
    return best;
}

// A rule as a key: its clauses' (feature, test, bin).
std::vector<int64_t> rule_key(const P::NodeRule &rule) {
    std::vector<int64_t> key;
    for (const P::BinClause &clause : rule) {
        key.push_back(clause.feature);
        key.push_back((int64_t)clause.test);
        key.push_back(clause.bin);
    }
    return key;
}

nb::object score_object(double score) { return std::isnan(score) ? nb::none() : nb::object(nb::float_(score)); }

int64_t total_of(const Counts &counts) {
    int64_t rows = 0;
    for (int64_t count : counts) rows += count;
    return rows;
}

// Where a node's cells of a level come from: counted by the back end (its
// place among the counted nodes), or its parent's cells of the level before
// less those of counted nodes that, with it, make up the parent.
struct CellSource {
    bool derived = false;
    size_t counted = 0;
    size_t parent = 0;
    std::vector<size_t> less;
};

// The nodes a level asks the back end to count, each distinct rule (with
// its scored column) once.
struct CountedNodes {
    std::map<std::vector<int64_t>, size_t> place_of;
    std::vector<P::NodeRule> rules;
    std::vector<int64_t> groups, scored_of;
    size_t add(std::vector<int64_t> key, const P::NodeRule &rule, int64_t group, int64_t scored) {
        auto [found, added] = place_of.emplace(std::move(key), rules.size());
        if (added) {
            rules.push_back(rule);
            groups.push_back(group);
            scored_of.push_back(scored);
        }
        return found->second;
    }
};

std::vector<int64_t> scored_key(const P::NodeRule &rule, int64_t scored) {
    std::vector<int64_t> key = rule_key(rule);
    key.push_back(scored);
    return key;
}

// The other side of a split's clause.
P::BinClause other_side(P::BinClause clause) {
    switch (clause.test) {
    case P::BinTest::AtMost: clause.test = P::BinTest::Above; break;
    case P::BinTest::Above: clause.test = P::BinTest::AtMost; break;
    case P::BinTest::Equal: clause.test = P::BinTest::Unequal; break;
    case P::BinTest::Unequal: clause.test = P::BinTest::Equal; break;
    }
    return clause;
}

// A level's nodes (`rules`, `groups`, `scored_of`: each distinct rule once)
// split into those the back end counts and those found from the level
// before (`before`, its nodes' places by key in `before_place`). Every row
// of a node split on a feature lies in one side of the split or holds the
// feature's missing bin (a numeric feature's sides leave it out; a category
// and the rest take it in), so a side's cells are its parent's less its
// sibling's and, for a numeric feature, those of the parent's rows missing
// it. Of the two sides the one of fewer rows is counted (with the parent's
// missing rows, where it has any) and the other found, where that reads
// fewer rows than counting the growing sides themselves; a stopped side is
// counted for its growing sibling where it holds fewer rows. `rows` holds
// each node's rows of both datasets by key, a stopped one's too.
std::vector<CellSource> level_sources(const std::vector<P::NodeRule> &rules, const std::vector<int64_t> &groups,
                                      const std::vector<int64_t> &scored_of,
                                      const std::map<std::vector<int64_t>, size_t> &place_of,
                                      const std::map<std::vector<int64_t>, int64_t> &rows,
                                      P::DriftLevelCounts *before,
                                      const std::map<std::vector<int64_t>, size_t> &before_place,
                                      CountedNodes &counted) {
    std::vector<CellSource> sources(rules.size());
    std::vector<bool> decided(rules.size(), false);
    for (size_t p = 0; p < rules.size(); ++p) {
        if (decided[p]) continue;
        decided[p] = true;
        const P::NodeRule &rule = rules[p];
        const int64_t scored = scored_of[p];
        auto direct = [&](size_t place) {
            sources[place].counted = counted.add(scored_key(rules[place], scored), rules[place], groups[place], scored);
        };
        if (!before || rule.empty()) {
            direct(p);
            continue;
        }
        const P::BinClause last = rule.back();
        P::NodeRule parent(rule.begin(), rule.end() - 1), sibling = parent;
        sibling.push_back(other_side(last));
        auto parent_found = before_place.find(scored_key(parent, scored));
        const std::vector<int64_t> sibling_key = scored_key(sibling, scored);
        auto own_rows = rows.find(scored_key(rule, scored)), sibling_rows = rows.find(sibling_key);
        if (parent_found == before_place.end() || own_rows == rows.end() || sibling_rows == rows.end()) {
            direct(p);
            continue;
        }
        auto sibling_place = place_of.find(sibling_key);
        const bool sibling_grows = sibling_place != place_of.end();
        if (sibling_grows) decided[sibling_place->second] = true;
        // the parent's rows missing the feature where the sides leave them out
        const size_t at = parent_found->second;
        const bool numeric = last.test == P::BinTest::AtMost || last.test == P::BinTest::Above;
        int64_t missing = 0;
        if (numeric) {
            const int64_t missing_bin = before->bins[(size_t)last.feature] - 1;
            for (int side = 0; side < 2; ++side) {
                const int64_t *cells = before->at(at, (size_t)last.feature, missing_bin, side);
                for (int64_t k = 0; k < before->classes[at]; ++k) missing += cells[k];
            }
        }
        const int64_t own = own_rows->second, other = sibling_rows->second;
        const int64_t both = own + (sibling_grows ? other : 0);
        const bool count_own = sibling_grows && own + missing < both && own <= other;
        const bool count_other = other + missing < both && !count_own;
        if (!count_own && !count_other) {
            direct(p);
            if (sibling_grows) direct(sibling_place->second);
            continue;
        }
        CellSource source;
        source.derived = true;
        source.parent = at;
        if (count_own) {
            direct(p);
            source.less.push_back(sources[p].counted);
        } else {
            source.less.push_back(sibling_grows ? (direct(sibling_place->second), sources[sibling_place->second].counted)
                                                : counted.add(sibling_key, sibling, groups[p], scored));
        }
        if (missing > 0) {
            P::NodeRule rest = parent;
            rest.push_back(P::BinClause{last.feature, P::BinTest::Equal, before->bins[(size_t)last.feature] - 1});
            source.less.push_back(counted.add(scored_key(rest, scored), rest, groups[p], scored));
        }
        sources[count_own ? sibling_place->second : p] = std::move(source);
    }
    return sources;
}

// The level's cells of every node from the back end's cells of the counted
// ones (`got`) and the level before's.
P::DriftLevelCounts level_cells(P::DriftLevelCounts &got, const std::vector<CellSource> &sources,
                                const std::vector<int64_t> &node_classes, const P::DriftLevelCounts *before) {
    P::DriftLevelCounts out;
    out.features = got.features;
    out.bins = got.bins;
    out.offset = got.offset;
    out.width = got.width;
    out.allocate(node_classes);
    bool negative = false;
    {
        nb::gil_scoped_release unlocked;
        for (size_t p = 0; p < sources.size(); ++p) {
            const CellSource &source = sources[p];
            const size_t size = (size_t)out.width * 2 * (size_t)node_classes[p];
            int64_t *into = out.cells.data() + out.start[p];
            if (!source.derived) {
                const int64_t *from = got.cells.data() + got.start[source.counted];
                std::copy(from, from + size, into);
                continue;
            }
            const int64_t *parent = before->cells.data() + before->start[source.parent];
            std::copy(parent, parent + size, into);
            for (size_t less : source.less) {
                const int64_t *from = got.cells.data() + got.start[less];
                for (size_t k = 0; k < size; ++k) {
                    into[k] -= from[k];
                    negative = negative || into[k] < 0;
                }
            }
        }
    }
    // the sides of a split and the rows it leaves out make up the parent
    if (negative) raise_value_error("A level's counts do not add up to their parent node's.");
    return out;
}

}  // namespace

std::vector<GrownDrift> grown_drift_on_bins(const P::DriftSegmentSearchBackend &backend, nb::handle state,
                                            const std::vector<P::BinnedFeature> &binned,
                                            const std::vector<P::ScoredColumn> &columns, std::array<int64_t, 2> rows,
                                            const std::vector<DriftTreeSettings> &trees, nb::handle categorical,
                                            nb::handle continuous) {
    std::vector<Tree> grown(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        grown[t].settings = &trees[t];
        Grown root;
        root.node = detail::root_node();
        root.rows = rows[0];
        grown[t].nodes.push_back(std::move(root));
    }
    std::vector<bool> has_missing(binned.size(), false);
    bool first = true;
    // the level before's cells of every node and their places by rule
    P::DriftLevelCounts before;
    std::map<std::vector<int64_t>, size_t> before_place;
    while (true) {
        // the growing nodes of every tree, each distinct rule counted once
        std::map<std::vector<int64_t>, size_t> place_of;
        std::vector<P::NodeRule> rules;
        std::vector<int64_t> groups;  // a rule's first tree: the nodes of one tree hold no row in common
        std::vector<int64_t> scored_of;  // a rule's scored column
        std::vector<std::vector<std::pair<size_t, size_t>>> growing(trees.size());  // (node, place)
        std::map<std::vector<int64_t>, int64_t> rows_of;  // every node's rows of both datasets, by rule
        for (size_t t = 0; t < grown.size(); ++t) {
            Tree &tree = grown[t];
            for (size_t node : tree.level) {
                const Grown &candidate = tree.nodes[node];
                std::vector<int64_t> key = rule_key(candidate.rule);
                key.push_back((int64_t)trees[t].scored);
                if (!first) rows_of.emplace(key, total_of(candidate.counts));
                if (!first && detail::stops(candidate.rows, candidate.score, candidate.depth, trees[t].stop)) continue;
                auto [found, added] = place_of.emplace(std::move(key), rules.size());
                if (added) {
                    rules.push_back(candidate.rule);
                    groups.push_back((int64_t)t);
                    scored_of.push_back((int64_t)trees[t].scored);
                }
                growing[t].emplace_back(node, found->second);
            }
        }
        if (rules.empty() || binned.empty()) break;
        CountedNodes counted;
        const std::vector<CellSource> sources =
            level_sources(rules, groups, scored_of, place_of, rows_of, first ? nullptr : &before, before_place, counted);
        P::DriftLevelCounts got = backend.level(state, binned, columns, counted.rules, counted.groups, counted.scored_of);
        std::vector<int64_t> node_classes(rules.size());
        for (size_t p = 0; p < rules.size(); ++p) node_classes[p] = columns[(size_t)scored_of[p]].classes();
        if (got.start.size() != counted.rules.size() || (!first && got.width != before.width))
            raise_value_error("A level's counts do not lay out the nodes asked for.");
        for (size_t c = 0; c < counted.rules.size(); ++c)
            if (got.classes[c] != columns[(size_t)counted.scored_of[c]].classes())
                raise_value_error("A level's counts do not lay out the nodes asked for.");
        P::DriftLevelCounts counts = level_cells(got, sources, node_classes, first ? nullptr : &before);
        got = P::DriftLevelCounts();
        // the roots' counts on the first level, then the best split of every
        // growing node of every tree in parallel, then the children in order
        std::vector<std::array<size_t, 3>> searches;  // (tree, node, place)
        for (size_t t = 0; t < grown.size(); ++t) {
            Tree &tree = grown[t];
            const DriftTreeSettings &settings = trees[t];
            const P::ScoredColumn &scored = columns[settings.scored];
            const int64_t classes = scored.classes();
            for (auto [index, place] : growing[t]) {
                if (first) {
                    Grown &root = tree.nodes[index];
                    root.counts.assign(2 * (size_t)classes, 0);
                    for (int64_t bin = 0; bin < counts.bins[0]; ++bin) add(root.counts, counts.at(place, 0, bin, 0));
                    root.rows = side_rows(root.counts, classes, 0);
                    root.score = measured(settings, scored, root.counts);
                    for (size_t f = 0; f < binned.size(); ++f) {
                        const int64_t *missing = counts.at(place, f, binned[f].bins(), 0);
                        for (int64_t k = 0; k < 2 * classes; ++k) has_missing[f] = has_missing[f] || missing[k] > 0;
                    }
                    if (detail::stops(root.rows, root.score, root.depth, settings.stop)) continue;
                }
                searches.push_back({t, index, place});
            }
        }
        std::vector<Choice> choices(searches.size());
        {
            nb::gil_scoped_release unlocked;
            K::parallel_for(searches.size(), [&](size_t s) {
                const auto [t, index, place] = searches[s];
                const DriftTreeSettings &settings = trees[t];
                choices[s] = best_split(counts, place, grown[t].nodes[index], binned, settings, columns[settings.scored]);
            });
        }
        std::vector<std::vector<size_t>> next_levels(trees.size());
        for (size_t s = 0; s < searches.size(); ++s) {
            const auto [t, index, place] = searches[s];
            const Choice &best = choices[s];
            if (!best.found) continue;
            Tree &tree = grown[t];
            const DriftTreeSettings &settings = trees[t];
            const P::ScoredColumn &scored = columns[settings.scored];
            const int64_t classes = scored.classes();
            const P::BinnedFeature &feature = binned[best.feature];
            std::vector<Counts> bins = feature_bins(counts, place, best.feature);
            detail::Split split = detail::split_of(feature, (int64_t)best.feature, best.bin, best.threshold);
            for (int side = 0; side < 2; ++side) {
                Grown child;
                const Grown &parent = tree.nodes[index];
                child.rule = parent.rule;
                child.rule.push_back(split.clauses[side]);
                child.depth = parent.depth + 1;
                child.node = detail::child_node(parent.node, feature.name, split.symbols[side], split.value, child.depth);
                child.counts.assign(2 * (size_t)classes, 0);
                for (int64_t bin = 0; bin <= feature.bins(); ++bin)
                    if (detail::in_side(split.clauses[side], bin, feature.bins())) add(child.counts, bins[(size_t)bin].data());
                child.rows = side_rows(child.counts, classes, 0);
                child.score = measured(settings, scored, child.counts);
                child.parent = (Py_ssize_t)index;
                tree.nodes.push_back(std::move(child));
                tree.nodes[index].children.push_back((Py_ssize_t)tree.nodes.size() - 1);
                next_levels[t].push_back(tree.nodes.size() - 1);
            }
        }
        for (size_t t = 0; t < grown.size(); ++t) grown[t].level = std::move(next_levels[t]);
        before = std::move(counts);
        before_place = std::move(place_of);
        first = false;
    }

    std::vector<GrownDrift> results;
    for (size_t t = 0; t < grown.size(); ++t) {
        const Tree &tree = grown[t];
        const detail::StopRule &stop = trees[t].stop;
        const int64_t classes = columns[trees[t].scored].classes();
        std::vector<detail::ListedNode> listed;
        nb::dict place_by_rule;
        for (size_t place = 0; place < tree.nodes.size(); ++place) {
            const Grown &node = tree.nodes[place];
            const bool beyond = stop.maximize ? node.score > stop.threshold : stop.threshold > node.score;
            listed.push_back(detail::ListedNode{node.node, score_object(node.score), node.rows, node.parent,
                                                node.children, beyond && !(stop.min_samples > (double)node.rows)});
            place_by_rule[node.node.attr("segment_name")] = nb::int_(place);
        }
        GrownDrift result;
        std::tie(result.valid, result.every) =
            detail::listings(listed, binned, has_missing, rows[0], categorical, continuous);
        for (auto [key, summary] : result.valid) {
            const Grown &node = tree.nodes[nb::cast<size_t>(place_by_rule[summary.attr("raw_business_rule")])];
            std::array<std::vector<int64_t>, 2> sides;
            if (!node.counts.empty())
                for (int side = 0; side < 2; ++side)
                    sides[(size_t)side].assign(node.counts.begin() + side * classes,
                                               node.counts.begin() + (side + 1) * classes);
            result.valid_counts.emplace_back(nb::borrow(key), std::move(sides));
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace zq::trees::binned
