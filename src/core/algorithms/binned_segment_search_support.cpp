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
    return detail::stops(grown.tally.rows, grown.score, grown.depth,
                         detail::StopRule{settings.threshold, settings.min_samples, settings.max_depth,
                                          settings.maximize, settings.find_most_granular});
}

// The per-bin tallies of one feature at one node, the missing rows' last.
std::vector<Tally> feature_bins(P::LevelTallies &tallies, size_t node, size_t feature) {
    std::vector<Tally> bins((size_t)tallies.bins[feature]);
    for (int64_t bin = 0; bin < tallies.bins[feature]; ++bin) bins[(size_t)bin] = tally_of(tallies.at(node, feature, bin));
    return bins;
}

}  // namespace

namespace detail {

double value_at(const std::vector<int64_t> &rows, const std::vector<double> &values, int64_t place) {
    int64_t seen = 0;
    for (size_t bin = 0; bin < values.size(); ++bin) {
        seen += rows[bin];
        if (place < seen) return values[bin];
    }
    return values.back();
}

namespace {

// The candidate bounds of a continuous feature of exact bins at a node, as
// the trees propose them: NumPy's linear quantiles of the node's values at
// the tree's ladder of fractions, or for a small node its median (the mean
// where the median is the largest value).
std::vector<double> exact_candidates(const std::vector<int64_t> &bins, const std::vector<double> &values,
                                     int64_t present, int64_t node_rows, double min_samples) {
    std::vector<double> candidates;
    const double rows = (double)present;
    // the ladder's step is read from the node's rows, missing ones included
    const double step = std::max(min_samples / (double)node_rows, 0.01);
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
        for (size_t bin = 0; bin < values.size(); ++bin) sum += (double)bins[bin] * values[bin];
        median = sum / rows;
    }
    candidates.push_back(median);
    return candidates;
}

}  // namespace

std::vector<double> continuous_candidates(const P::BinnedFeature &feature, const std::vector<int64_t> &rows,
                                          int64_t node_rows, double min_samples) {
    const int64_t own = feature.bins();
    int64_t present = 0;
    for (int64_t bin = 0; bin < own; ++bin) present += rows[(size_t)bin];
    if (feature.exact) return exact_candidates(rows, feature.bounds, present, node_rows, min_samples);
    std::vector<double> candidates;
    for (int64_t bin = 0; bin < own; ++bin)
        if (rows[(size_t)bin] > 0 && std::isfinite(feature.bounds[(size_t)bin]))
            candidates.push_back(feature.bounds[(size_t)bin]);
    return candidates;
}

bool in_side(const P::BinClause &clause, int64_t bin, int64_t own) {
    switch (clause.test) {
    case P::BinTest::AtMost: return bin < own && bin <= clause.bin;
    case P::BinTest::Above: return bin < own && bin > clause.bin;
    case P::BinTest::Equal: return bin == clause.bin;
    case P::BinTest::Unequal: return bin != clause.bin;
    }
    return false;
}

nb::object root_node() {
    return kw_call(tree_node_class.get(), {}, {{"x_mask", nb::none()}, {"depth", nb::int_(0)}, {"segment_name", nb::str("")}});
}

// The clause "`feature` symbol value" the tree writes for a child.
nb::object child_node(nb::handle parent, nb::handle column, const char *symbol, nb::handle value, long long depth) {
    nb::object label = nb::str(rule_literal(value).c_str());
    WrittenRule rule = joined_rule(parent, NodeText::Rule, rule_clause(column, nb::str(symbol), label_value(label)));
    nb::str name(rule.text.c_str(), rule.text.size());
    nb::object node = kw_call(tree_node_class.get(), {},
                              {{"x_mask", nb::none()}, {"depth", nb::int_(depth)}, {"segment_name", name}});
    keep_rule(node, NodeText::Rule, name, rule);
    return node;
}

Split split_of(const P::BinnedFeature &feature, int64_t f, int64_t bin, double threshold) {
    Split split;
    if (feature.categorical) {
        split.clauses[0] = P::BinClause{f, P::BinTest::Equal, bin};
        split.clauses[1] = P::BinClause{f, P::BinTest::Unequal, bin};
        split.value = feature.values[(size_t)bin];
        split.symbols[0] = "==";
        split.symbols[1] = "!=";
    } else {
        split.clauses[0] = P::BinClause{f, P::BinTest::AtMost, bin};
        split.clauses[1] = P::BinClause{f, P::BinTest::Above, bin};
        // a threshold equal to a value of the column is written as the column holds it
        split.value = imp("numpy.float64")(threshold);
        split.symbols[0] = "<=";
        split.symbols[1] = ">";
    }
    return split;
}

namespace {

// The category sets and the missing rows' answer the simplified names read.
struct Naming {
    nb::dict cat_sets;
    std::vector<std::pair<nb::object, MissingRows>> missing;
};

Naming naming_of(const std::vector<P::BinnedFeature> &binned, const std::vector<bool> &has_missing) {
    Naming naming;
    for (size_t f = 0; f < binned.size(); ++f) {
        if (!binned[f].categorical) continue;
        naming.missing.emplace_back(binned[f].name, has_missing[f] ? MissingRows::Selected : MissingRows::Absent);
        // a feature of unlisted categories has no known set: its exclusions
        // are written as they are, as the whole set (far more categories than
        // a rule excludes) would write them
        if (binned[f].unlisted > 0) continue;
        nb::set values;
        for (nb::handle value : binned[f].values) values.add(value);
        if (has_missing[f]) values.add(nb::none());
        naming.cat_sets[binned[f].name] = values;
    }
    return naming;
}

}  // namespace

std::pair<nb::dict, nb::dict> listings(const std::vector<ListedNode> &nodes, const std::vector<P::BinnedFeature> &binned,
                                       const std::vector<bool> &has_missing, int64_t rows, nb::handle categorical,
                                       nb::handle continuous) {
    Naming naming = naming_of(binned, has_missing);
    MissingRowsOf missing_rows = [&](nb::handle column) {
        if (column.is_none()) return MissingRows::Unknown;
        for (const auto &[name, answer] : naming.missing)
            if (py_eq(name, column)) return answer;
        return MissingRows::Absent;
    };
    nb::object summary_class = segment_summary_class.get();
    nb::dict valid, every;
    // walked depth first from the root as the trees list them
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
        const size_t place = pending.back();
        pending.pop_back();
        const ListedNode &listed = nodes[place];
        nb::object name = listed.node.attr("segment_name");
        nb::object key;
        if (py_len(name) == 0) {
            key = nb::str("all");
        } else {
            const std::string text = utf8(name);
            RuleTree read = node_rule(listed.node, NodeText::Rule);
            const std::string simplified = simplified_rule(text, read.pandas(), categorical, continuous,
                                                           naming.cat_sets, missing_rows);
            key = nb::str(simplified.c_str(), simplified.size());
        }
        nb::object parent_rule =
            listed.parent < 0 ? nb::none() : nb::object(nodes[(size_t)listed.parent].node.attr("segment_name"));
        nb::object summary = kw_call(summary_class, {},
                                     {{"business_rule_or_mask", nb::none()},
                                      {"score", listed.score},
                                      {"number_of_samples", nb::int_(listed.rows)},
                                      {"total_number_of_samples", nb::int_(rows)},
                                      {"raw_business_rule", name},
                                      {"parent_business_rule", parent_rule}});
        every[key] = summary;
        if (listed.valid) valid[key] = summary;
        for (Py_ssize_t child : listed.children) pending.push_back((size_t)child);
    }
    return {valid, every};
}

bool stops(int64_t rows, double score, long long depth, const StopRule &rule) {
    if (rule.min_samples > 0 && rule.min_samples > (double)rows) return true;
    if (rule.max_depth > 0 && rule.max_depth <= depth) return true;
    if (std::isinf(score) && score > 0) return true;
    if (std::isnan(score)) return true;
    if (rule.find_most_granular) return false;
    return rule.maximize ? score > rule.threshold : rule.threshold > score;
}

}  // namespace detail

namespace {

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

std::vector<int64_t> rows_of(const std::vector<Tally> &bins) {
    std::vector<int64_t> rows(bins.size());
    for (size_t bin = 0; bin < bins.size(); ++bin) rows[bin] = bins[bin].rows;
    return rows;
}

Choice best_split(P::LevelTallies &tallies, size_t node_place, const Grown &node,
                  const std::vector<P::BinnedFeature> &binned, const SearchSettings &settings) {
    Choice best;
    for (size_t f = 0; f < binned.size(); ++f) {
        const P::BinnedFeature &feature = binned[f];
        std::vector<Tally> bins = feature_bins(tallies, node_place, f);
        const int64_t own = feature.bins();
        int64_t occupied = 0;
        for (int64_t bin = 0; bin < own; ++bin) occupied += bins[(size_t)bin].rows > 0;
        if (occupied <= 1) continue;
        if (feature.categorical) {
            // the categories held together past the listed ones are of one row each: never a split
            for (int64_t bin = 0; bin < feature.listed(); ++bin) {
                if (bins[(size_t)bin].rows == 0) continue;
                double score;
                if (split_score(bins[(size_t)bin], node.tally, settings, score))
                    offer(best, f, score, 0.0, bin, settings.maximize);
            }
            continue;
        }
        std::vector<double> candidates =
            detail::continuous_candidates(feature, rows_of(bins), node.tally.rows, settings.min_samples);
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

// The tallies of a child from its parent's bins of the split feature.
Tally side_tally(const std::vector<Tally> &bins, int64_t own, const P::BinClause &clause) {
    Tally out;
    for (int64_t bin = 0; bin <= own; ++bin)
        if (detail::in_side(clause, bin, own)) add(out, bins[(size_t)bin]);
    return out;
}

}  // namespace

namespace {

// One tree of a search grown with others: its nodes, the level it grows next
// and the place of its flags among the kinds a level counts.
struct GrowingTree {
    const SearchSettings *settings = nullptr;
    std::vector<Grown> nodes;
    std::vector<size_t> level{0};
    int64_t kind = 0;
};

bool same_rule(const P::NodeRule &a, const P::NodeRule &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].feature != b[i].feature || a[i].test != b[i].test || a[i].bin != b[i].bin) return false;
    return true;
}

}  // namespace

std::vector<std::pair<nb::dict, nb::dict>> grown_on_bins(const P::SegmentSearchBackend &backend, nb::handle state,
                                                         const std::vector<P::BinnedFeature> &binned, int64_t rows,
                                                         const std::vector<SearchSettings> &searches) {
    std::vector<GrowingTree> trees(searches.size());
    std::vector<P::RowFlags> kinds;
    for (size_t t = 0; t < searches.size(); ++t) {
        GrowingTree &tree = trees[t];
        tree.settings = &searches[t];
        Grown root;
        root.node = detail::root_node();
        tree.nodes.push_back(std::move(root));
        auto known = std::find(kinds.begin(), kinds.end(), searches[t].flags);
        tree.kind = (int64_t)(known - kinds.begin());
        if (known == kinds.end()) kinds.push_back(searches[t].flags);
    }
    std::vector<bool> has_missing(binned.size(), false);
    bool first = true;
    while (true) {
        // the nodes of every tree's level that the stop rule lets grow (the
        // roots' rows and scores come from the first count); a node of the
        // same rows and flags in several trees is counted once
        std::vector<P::NodeRule> rules;
        std::vector<int64_t> kind_of, group_of;
        std::vector<std::vector<std::pair<size_t, size_t>>> counted(trees.size());  // (node place, counted place)
        for (size_t t = 0; t < trees.size(); ++t) {
            GrowingTree &tree = trees[t];
            for (size_t place : tree.level) {
                if (!first && stops(tree.nodes[place], *tree.settings)) continue;
                const P::NodeRule &rule = tree.nodes[place].rule;
                size_t at = rules.size();
                for (size_t k = 0; k < rules.size(); ++k)
                    if (kind_of[k] == tree.kind && same_rule(rules[k], rule)) {
                        at = k;
                        break;
                    }
                if (at == rules.size()) {
                    rules.push_back(rule);
                    kind_of.push_back(tree.kind);
                    group_of.push_back((int64_t)t);
                }
                counted[t].emplace_back(place, at);
            }
        }
        if (rules.empty()) break;
        // the kinds of flags a level's count holds are bounded: more are
        // counted in further counts
        std::vector<int64_t> batch_of(rules.size(), 0);
        std::vector<P::LevelTallies> tallied;
        for (size_t from = 0; from < kinds.size(); from += P::kMostLevelFlags) {
            const size_t to = std::min(kinds.size(), from + P::kMostLevelFlags);
            std::vector<P::RowFlags> some(kinds.begin() + (std::ptrdiff_t)from, kinds.begin() + (std::ptrdiff_t)to);
            std::vector<P::NodeRule> some_rules;
            std::vector<int64_t> some_kinds, some_groups;
            for (size_t k = 0; k < rules.size(); ++k) {
                if (kind_of[k] < (int64_t)from || kind_of[k] >= (int64_t)to) continue;
                batch_of[k] = (int64_t)some_rules.size();
                some_rules.push_back(rules[k]);
                some_kinds.push_back(kind_of[k] - (int64_t)from);
                some_groups.push_back(group_of[k]);
            }
            if (some_rules.empty()) {
                tallied.emplace_back();
                continue;
            }
            tallied.push_back(backend.level(state, some, binned, some_rules, some_kinds, some_groups));
        }
        for (size_t t = 0; t < trees.size(); ++t) {
            GrowingTree &tree = trees[t];
            const SearchSettings &settings = *tree.settings;
            P::LevelTallies &tallies = tallied[(size_t)tree.kind / P::kMostLevelFlags];
            std::vector<size_t> next_level;
            for (const auto &[place, at] : counted[t]) {
                const size_t k = (size_t)batch_of[at];
                if (first) {
                    Grown &node = tree.nodes[place];
                    node.tally = Tally();
                    if (!binned.empty())
                        for (const Tally &bin : feature_bins(tallies, k, 0)) add(node.tally, bin);
                    else
                        node.tally.rows = rows;
                    node.score = value_of(node.tally, settings.flags.by_group);
                    for (size_t f = 0; f < binned.size(); ++f)
                        has_missing[f] = has_missing[f] || tally_of(tallies.at(k, f, binned[f].bins())).rows > 0;
                    if (stops(node, settings)) continue;
                }
                Choice best = best_split(tallies, k, tree.nodes[place], binned, settings);
                if (!best.found) continue;
                const P::BinnedFeature &feature = binned[best.feature];
                std::vector<Tally> bins = feature_bins(tallies, k, best.feature);
                detail::Split split = detail::split_of(feature, (int64_t)best.feature, best.last_left_bin, best.threshold);
                for (int side = 0; side < 2; ++side) {
                    Grown child;
                    child.rule = tree.nodes[place].rule;
                    child.rule.push_back(split.clauses[side]);
                    child.depth = tree.nodes[place].depth + 1;
                    child.node = detail::child_node(tree.nodes[place].node, feature.name, split.symbols[side],
                                                    split.value, child.depth);
                    child.tally = side_tally(bins, feature.bins(), split.clauses[side]);
                    child.score = value_of(child.tally, settings.flags.by_group);
                    child.parent = (Py_ssize_t)place;
                    tree.nodes.push_back(std::move(child));
                    tree.nodes[place].children.push_back((Py_ssize_t)tree.nodes.size() - 1);
                    next_level.push_back(tree.nodes.size() - 1);
                }
            }
            tree.level = std::move(next_level);
        }
        first = false;
    }

    std::vector<std::pair<nb::dict, nb::dict>> out;
    for (GrowingTree &tree : trees) {
        const SearchSettings &settings = *tree.settings;
        std::vector<detail::ListedNode> listed;
        for (const Grown &grown : tree.nodes) {
            const bool beyond = settings.maximize ? grown.score > settings.threshold : settings.threshold > grown.score;
            listed.push_back(detail::ListedNode{grown.node, nb::float_(grown.score), grown.tally.rows, grown.parent,
                                                grown.children,
                                                beyond && !(settings.min_samples > (double)grown.tally.rows)});
        }
        out.push_back(detail::listings(listed, binned, has_missing, rows, settings.categorical, settings.continuous));
    }
    return out;
}

}  // namespace zq::trees::binned
