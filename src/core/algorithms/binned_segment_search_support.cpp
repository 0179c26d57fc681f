// The metric segment search over binned features (see
// binned_segment_search_support.h).
#include "core/algorithms/binned_segment_search_support.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/segment_types.h"
#include "core/algorithms/text_and_values_support.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::trees::binned {

namespace {

namespace P = zq::primitives;
namespace K = zq::kernels;

using Tally = K::RateTally;

Tally tally_of(const std::array<int64_t, 16> &codes) {
    Tally tally;
    for (int code = 0; code < 16; ++code) {
        const int64_t count = codes[(size_t)code];
        tally.rows += count;
        for (int bit = 0; bit < 4; ++bit)
            if ((code >> bit) & 1) tally.counts[bit] += count;
    }
    return tally;
}

void add(Tally &into, const Tally &more) {
    into.rows += more.rows;
    for (int bit = 0; bit < 4; ++bit) into.counts[bit] += more.counts[bit];
}

Tally minus(const Tally &whole, const Tally &part) {
    Tally out;
    out.rows = whole.rows - part.rows;
    for (int bit = 0; bit < 4; ++bit) out.counts[bit] = whole.counts[bit] - part.counts[bit];
    return out;
}

// The metric of a set of rows: one rate's share, or the privileged rows'
// rate less the unprivileged rows' (NaN without a denominator row).
double value_of(const Tally &tally, bool difference) {
    if (difference) return K::rate_difference(tally);
    if (tally.counts[0] == 0) return std::numeric_limits<double>::quiet_NaN();
    return (double)tally.counts[1] / (double)tally.counts[0];
}

// The split score of a left side within its node, as the metric tree scores
// a split: a side of fewer than two rows is no split, the side alone that
// reaches min_samples stands for it, else the better side (a NaN side giving
// way to the other); false without a number.
bool split_score(const Tally &left, const Tally &node, const SearchSettings &settings, double &score) {
    const Tally right = minus(node, left);
    if (left.rows < 2 || right.rows < 2) return false;
    const bool difference = settings.flags.by_group;
    const int64_t least = (int64_t)std::ceil(settings.min_samples);
    score = K::combined_sides(value_of(left, difference), value_of(right, difference), left.rows >= least,
                              right.rows >= least, settings.maximize);
    return !std::isnan(score);
}

// One node of the grown tree.
struct Grown {
    P::NodeRule rule;
    nb::object node;  // the tree node that keeps the rule's text and tree
    Tally tally;
    double score = 0.0;
    long long depth = 0;
    Py_ssize_t parent = -1;
    std::vector<Py_ssize_t> children;
};

// The metric tree's stop rule (zorq_stop_split) for a node's rows and score.
bool stops(const Grown &grown, const SearchSettings &settings) {
    if (settings.min_samples > 0 && settings.min_samples > (double)grown.tally.rows) return true;
    if (settings.max_depth > 0 && settings.max_depth <= grown.depth) return true;
    if (std::isinf(grown.score) && grown.score > 0) return true;
    if (std::isnan(grown.score)) return true;
    if (settings.find_most_granular) return false;
    return settings.maximize ? grown.score > settings.threshold : settings.threshold > grown.score;
}

// The per-bin tallies of one feature at one node, the missing rows' last.
std::vector<Tally> feature_bins(P::LevelTallies &tallies, size_t node, size_t feature) {
    std::vector<Tally> bins((size_t)tallies.bins[feature]);
    for (int64_t bin = 0; bin < tallies.bins[feature]; ++bin) bins[(size_t)bin] = tally_of(tallies.at(node, feature, bin));
    return bins;
}

// The value at ascending place `place` of the node's values, the bins
// holding one value each with these counts.
double value_at(const std::vector<Tally> &bins, const std::vector<double> &values, int64_t place) {
    int64_t seen = 0;
    for (size_t bin = 0; bin < values.size(); ++bin) {
        seen += bins[bin].rows;
        if (place < seen) return values[bin];
    }
    return values.back();
}

// The candidate bounds of a continuous feature of exact bins at a node, as
// the metric tree proposes them: NumPy's linear quantiles of the node's
// values at the tree's ladder of fractions, or for a small node its median
// (the mean where the median is the largest value).
std::vector<double> exact_candidates(const std::vector<Tally> &bins, const std::vector<double> &values,
                                     int64_t present, int64_t node_rows, const SearchSettings &settings) {
    std::vector<double> candidates;
    const double rows = (double)present;
    // the ladder's step is read from the node's rows, missing ones included
    const double step = std::max(settings.min_samples / (double)node_rows, 0.01);
    const long long count = (long long)std::floor(1.0 / step);
    if (count > 1) {
        for (long long i = 1; i < count; ++i) {
            const double fraction = (double)i * step;
            double virtual_index = (double)(present - 1) * fraction, value;
            if (virtual_index >= (double)(present - 1)) {
                value = value_at(bins, values, present - 1);
            } else if (virtual_index < 0) {
                value = value_at(bins, values, 0);
            } else {
                const double previous_index = std::floor(virtual_index);
                const int64_t previous = (int64_t)previous_index;
                const int64_t next = std::min(previous + 1, present - 1);
                const double gamma = virtual_index - previous_index;
                const double low = value_at(bins, values, previous), high = value_at(bins, values, next);
                const double difference = high - low;
                value = gamma >= 0.5 ? high - difference * (1 - gamma) : low + difference * gamma;
            }
            candidates.push_back(value);
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        return candidates;
    }
    const double low = value_at(bins, values, (present - 1) / 2), high = value_at(bins, values, present / 2);
    double median = (low + high) / 2.0;
    if (median == value_at(bins, values, present - 1)) {
        double sum = 0.0;
        for (size_t bin = 0; bin < values.size(); ++bin) sum += (double)bins[bin].rows * values[bin];
        median = sum / rows;
    }
    candidates.push_back(median);
    return candidates;
}

// The best split of a node: the feature's place, the winning bin test and
// its bound (a continuous feature's threshold, or the category's bin).
struct Choice {
    bool found = false;
    size_t feature = 0;
    double score = 0.0;
    double threshold = 0.0;  // continuous
    int64_t last_left_bin = -1;  // continuous: the last bin on the left side; categorical: the category's bin
};

void offer(Choice &best, size_t feature, double score, double threshold, int64_t bin, bool maximize) {
    if (best.found && !K::better_score(score, best.score, maximize)) return;
    best = Choice{true, feature, score, threshold, bin};
}

Choice best_split(P::LevelTallies &tallies, size_t node_place, const Grown &node,
                  const std::vector<P::BinnedFeature> &binned, const SearchSettings &settings) {
    Choice best;
    for (size_t f = 0; f < binned.size(); ++f) {
        const P::BinnedFeature &feature = binned[f];
        std::vector<Tally> bins = feature_bins(tallies, node_place, f);
        const int64_t own = feature.bins();
        int64_t occupied = 0, present = 0;
        for (int64_t bin = 0; bin < own; ++bin) {
            occupied += bins[(size_t)bin].rows > 0;
            present += bins[(size_t)bin].rows;
        }
        if (occupied <= 1) continue;
        if (feature.categorical) {
            for (int64_t bin = 0; bin < own; ++bin) {
                if (bins[(size_t)bin].rows == 0) continue;
                double score;
                if (split_score(bins[(size_t)bin], node.tally, settings, score))
                    offer(best, f, score, 0.0, bin, settings.maximize);
            }
            continue;
        }
        std::vector<double> candidates;
        if (feature.exact) {
            candidates = exact_candidates(bins, feature.bounds, present, node.tally.rows, settings);
        } else {
            for (int64_t bin = 0; bin < own; ++bin)
                if (bins[(size_t)bin].rows > 0 && std::isfinite(feature.bounds[(size_t)bin]))
                    candidates.push_back(feature.bounds[(size_t)bin]);
        }
        // one ascending pass: the left side of bound b holds the bins whose values are <= b
        Tally left;
        int64_t next = 0, last = -1;
        for (double bound : candidates) {
            while (next < own && feature.bounds[(size_t)next] <= bound) {
                add(left, bins[(size_t)next]);
                last = next++;
            }
            double score;
            if (split_score(left, node.tally, settings, score)) offer(best, f, score, bound, last, settings.maximize);
        }
    }
    return best;
}

// The clause "`feature` symbol value" the tree writes for a child.
nb::object child_node(const Grown &parent, nb::handle column, const char *symbol, nb::handle value, long long depth) {
    nb::object label = nb::str(rule_literal(value).c_str());
    WrittenRule rule = joined_rule(parent.node, NodeText::Rule, rule_clause(column, nb::str(symbol), label_value(label)));
    nb::str name(rule.text.c_str(), rule.text.size());
    nb::object node = kw_call(tree_node_class.get(), {},
                              {{"x_mask", nb::none()}, {"depth", nb::int_(depth)}, {"segment_name", name}});
    keep_rule(node, NodeText::Rule, name, rule);
    return node;
}

// The tallies of a child from its parent's bins of the split feature.
Tally side_tally(const std::vector<Tally> &bins, int64_t own, const P::BinClause &clause) {
    Tally out;
    for (int64_t bin = 0; bin <= own; ++bin) {
        bool in = false;
        switch (clause.test) {
        case P::BinTest::AtMost: in = bin < own && bin <= clause.bin; break;
        case P::BinTest::Above: in = bin < own && bin > clause.bin; break;
        case P::BinTest::Equal: in = bin == clause.bin; break;
        case P::BinTest::Unequal: in = bin != clause.bin; break;
        }
        if (in) add(out, bins[(size_t)bin]);
    }
    return out;
}

nb::object score_object(double score) { return nb::float_(score); }

// The category sets and the missing rows' answer the simplified names read.
struct Naming {
    nb::dict cat_sets;
    std::vector<std::pair<nb::object, MissingRows>> missing;
};

Naming naming_of(const std::vector<P::BinnedFeature> &binned, const std::vector<bool> &has_missing) {
    Naming naming;
    for (size_t f = 0; f < binned.size(); ++f) {
        if (!binned[f].categorical) continue;
        nb::set values;
        for (nb::handle value : binned[f].values) values.add(value);
        if (has_missing[f]) values.add(nb::none());
        naming.cat_sets[binned[f].name] = values;
        naming.missing.emplace_back(binned[f].name, has_missing[f] ? MissingRows::Selected : MissingRows::Absent);
    }
    return naming;
}

}  // namespace

std::pair<nb::dict, nb::dict> grown_on_bins(const P::SegmentSearchBackend &backend, nb::handle state,
                                            const std::vector<P::BinnedFeature> &binned, int64_t rows,
                                            const SearchSettings &settings) {
    std::vector<Grown> nodes;
    Grown root;
    root.node = kw_call(tree_node_class.get(), {}, {{"x_mask", nb::none()}, {"depth", nb::int_(0)}, {"segment_name", nb::str("")}});
    nodes.push_back(std::move(root));
    std::vector<bool> has_missing(binned.size(), false);
    std::vector<size_t> level{0};
    bool first = true;
    while (!level.empty()) {
        // the nodes of the level that the stop rule lets grow (the root's
        // rows and score come from the first count)
        std::vector<size_t> growing;
        for (size_t place : level)
            if (first || !stops(nodes[place], settings)) growing.push_back(place);
        if (growing.empty()) break;
        std::vector<P::NodeRule> rules;
        for (size_t place : growing) rules.push_back(nodes[place].rule);
        P::LevelTallies tallies = backend.level(state, settings.flags, binned, rules);
        std::vector<size_t> next_level;
        for (size_t k = 0; k < growing.size(); ++k) {
            Grown &node = nodes[growing[k]];
            if (first) {
                node.tally = Tally();
                if (!binned.empty())
                    for (const Tally &bin : feature_bins(tallies, k, 0)) add(node.tally, bin);
                else
                    node.tally.rows = rows;
                node.score = value_of(node.tally, settings.flags.by_group);
                for (size_t f = 0; f < binned.size(); ++f)
                    has_missing[f] = tally_of(tallies.at(k, f, binned[f].bins())).rows > 0;
                if (stops(node, settings)) continue;
            }
            Choice best = best_split(tallies, k, node, binned, settings);
            if (!best.found) continue;
            const P::BinnedFeature &feature = binned[best.feature];
            std::vector<Tally> bins = feature_bins(tallies, k, best.feature);
            const int64_t f = (int64_t)best.feature;
            P::BinClause left_clause, right_clause;
            nb::object value;
            const char *left_symbol, *right_symbol;
            if (feature.categorical) {
                left_clause = P::BinClause{f, P::BinTest::Equal, best.last_left_bin};
                right_clause = P::BinClause{f, P::BinTest::Unequal, best.last_left_bin};
                value = feature.values[(size_t)best.last_left_bin];
                left_symbol = "==";
                right_symbol = "!=";
            } else {
                left_clause = P::BinClause{f, P::BinTest::AtMost, best.last_left_bin};
                right_clause = P::BinClause{f, P::BinTest::Above, best.last_left_bin};
                // a threshold equal to a value of the column is written as the column holds it
                value = imp("numpy.float64")(best.threshold);
                left_symbol = "<=";
                right_symbol = ">";
            }
            const size_t parent_place = growing[k];
            for (int side = 0; side < 2; ++side) {
                Grown child;
                const P::BinClause &clause = side ? right_clause : left_clause;
                child.rule = nodes[parent_place].rule;
                child.rule.push_back(clause);
                child.depth = nodes[parent_place].depth + 1;
                child.node = child_node(nodes[parent_place], feature.name, side ? right_symbol : left_symbol, value,
                                        child.depth);
                child.tally = side_tally(bins, feature.bins(), clause);
                child.score = value_of(child.tally, settings.flags.by_group);
                child.parent = (Py_ssize_t)parent_place;
                nodes.push_back(std::move(child));
                nodes[parent_place].children.push_back((Py_ssize_t)nodes.size() - 1);
                next_level.push_back(nodes.size() - 1);
            }
        }
        first = false;
        level = std::move(next_level);
    }

    // the listings, walked depth first from the root as the tree lists them
    Naming naming = naming_of(binned, has_missing);
    MissingRowsOf missing_rows = [&](nb::handle column) {
        if (column.is_none()) return MissingRows::Unknown;
        for (const auto &[name, answer] : naming.missing)
            if (py_eq(name, column)) return answer;
        return MissingRows::Absent;
    };
    nb::object summary_class = segment_summary_class.get();
    nb::dict valid, every;
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
        const size_t place = pending.back();
        pending.pop_back();
        const Grown &grown = nodes[place];
        nb::object name = grown.node.attr("segment_name");
        nb::object key;
        if (py_len(name) == 0) {
            key = nb::str("all");
        } else {
            const std::string text = utf8(name);
            RuleTree read = node_rule(grown.node, NodeText::Rule);
            const std::string simplified = simplified_rule(text, read.pandas(), settings.categorical, settings.continuous,
                                                           naming.cat_sets, missing_rows);
            key = nb::str(simplified.c_str(), simplified.size());
        }
        nb::object parent_rule = grown.parent < 0 ? nb::none() : nb::object(nodes[(size_t)grown.parent].node.attr("segment_name"));
        nb::object summary = kw_call(summary_class, {},
                                     {{"business_rule_or_mask", nb::none()},
                                      {"score", score_object(grown.score)},
                                      {"number_of_samples", nb::int_(grown.tally.rows)},
                                      {"total_number_of_samples", nb::int_(rows)},
                                      {"raw_business_rule", name},
                                      {"parent_business_rule", parent_rule}});
        every[key] = summary;
        const bool beyond = settings.maximize ? grown.score > settings.threshold : settings.threshold > grown.score;
        if (beyond && !(settings.min_samples > (double)grown.tally.rows)) valid[key] = summary;
        for (Py_ssize_t child : grown.children) pending.push_back((size_t)child);
    }
    return {valid, every};
}

}  // namespace zq::trees::binned
