// The exploratory segment tree over binned features (see
// eda_binned_search_support.h).
#include "core/algorithms/eda_binned_search_support.h"
#include "core/algorithms/binned_segment_search_support.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/eda_decisiontree.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "host/arrays.h"
#include "kernels/subset_shuffle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::trees::eda_binned {

namespace {

namespace P = zq::primitives;
namespace K = zq::kernels;

using Counts = std::vector<int64_t>;

int64_t total(const Counts &counts) {
    int64_t sum = 0;
    for (int64_t count : counts) sum += count;
    return sum;
}

// The Hellinger distance of two segments' class counts, as the tree's
// hellinger_distance takes it of their target values.
double hellinger(const Counts &first, const Counts &second) {
    const int64_t a = total(first), b = total(second);
    if ((a == 0) != (b == 0)) raise(PyExc_ZeroDivisionError, "division by zero");
    if (a == 0) return 0.0;
    return K::hellinger_of_counts(first, (double)a, second, (double)b);
}

constexpr int64_t kNullSamples = 1000;

// The distance of two segments and its p-value: the share of 1000 random
// subsets of the larger one (the second on equal sizes), of the smaller
// one's size, at least as far from it.
std::pair<double, double> distance_and_pvalue(const Counts &first, const Counts &second, nb::handle generator) {
    const double distance = hellinger(first, second);
    const Counts &parent = total(first) > total(second) ? first : second;
    const int64_t child = std::min(total(first), total(second));
    nb::list colors;
    for (int64_t count : parent) colors.append(nb::int_(count));
    nb::object drawn = kw_call(imp("numpy.ascontiguousarray"),
                               {kw_call(generator.attr("multivariate_hypergeometric"), {colors, nb::int_(child)},
                                        {{"size", nb::int_(kNullSamples)}}).attr("ravel")()},
                               {{"dtype", imp("numpy.int64")}});
    arrays::NumericView view;
    if (!arrays::numeric_view(drawn, view)) raise_type_error("Expected whole numbers from the generator.");
    const int64_t *data = static_cast<const int64_t *>(view.view.data);
    const size_t classes = parent.size();
    int64_t at_least = 0;
    {
        nb::gil_scoped_release unlocked;
        Counts subset(classes);
        for (int64_t sample = 0; sample < kNullSamples; ++sample) {
            std::copy(data + sample * (int64_t)classes, data + (sample + 1) * (int64_t)classes, subset.begin());
            if (K::hellinger_of_counts(parent, (double)total(parent), subset, (double)child) >= distance) ++at_least;
        }
    }
    return {distance, (double)at_least / (double)kNullSamples};
}

struct Grown {
    Counts counts;
    int64_t rows = 0;
    nb::object node;  // the tree node that keeps the rule's text and tree
    double distance = 0.0, pvalue = 1.0;
    long long depth = 0;
    Py_ssize_t parent = -1;
    std::vector<size_t> children;
    bool build = true;
};

// The class counts of one bin of a feature at a node.
Counts bin_counts(const P::ClassTallies &tallies, size_t node, size_t feature, int64_t bin) {
    const size_t cell = tallies.cell(node, feature, bin);
    return Counts(tallies.counts.begin() + (std::ptrdiff_t)(cell * (size_t)tallies.classes),
                  tallies.counts.begin() + (std::ptrdiff_t)((cell + 1) * (size_t)tallies.classes));
}

void add(Counts &into, const Counts &more) {
    for (size_t c = 0; c < into.size(); ++c) into[c] += more[c];
}

Counts minus(const Counts &whole, const Counts &part) {
    Counts out(whole.size());
    for (size_t c = 0; c < whole.size(); ++c) out[c] = whole[c] - part[c];
    return out;
}

// A split's score: the larger of its sides' distances from all rows, 0.0
// when a side has fewer than two rows.
double split_score(const Counts &root, const Counts &left, const Counts &right) {
    if (total(left) < 2 || total(right) < 2) return 0.0;
    double score = 0.0;
    for (const Counts *side : {&left, &right}) {
        const double distance = hellinger(root, *side);
        if (!(score > distance)) score = distance;
    }
    return score;
}

using binned::detail::value_at;

// The thresholds the tree tries on a continuous feature of exact bins at a
// node (its continuous_candidates): the distinct quantiles of the node's
// values on a grid of about min_samples rows per interval (at most 99
// levels), or the median of a small node; every distinct value when that
// gives one candidate. A node with a missing value has missing quantiles,
// hence every distinct value. Each candidate comes with whether it is one
// of the column's values (written as the column holds it) or a quantile.
struct Candidate {
    double value;
    int64_t bin;  // exact: the bin of the value when it is one of the values (else -1)
};

std::vector<Candidate> exact_candidates(const std::vector<int64_t> &rows, const std::vector<double> &values,
                                        int64_t missing, int64_t node_rows, double min_samples) {
    int64_t present = 0, distinct = 0;
    for (int64_t count : rows) {
        present += count;
        distinct += count > 0;
    }
    const double step = std::max(min_samples / (double)node_rows, 0.01);
    const long long levels_count = (long long)std::floor(1.0 / step);
    std::vector<double> levels;
    for (long long level = 1; level < levels_count; ++level) levels.push_back((double)level * step);
    std::vector<double> found;
    bool missing_candidate = false;
    if (missing > 0) {
        missing_candidate = true;  // NaN quantiles or median: one candidate, NaN
    } else if (levels.empty()) {
        const double low = value_at(rows, values, (present - 1) / 2), high = value_at(rows, values, present / 2);
        found.push_back((low + high) / 2.0);
    } else {
        for (const P::QuantileRead &read : P::quantile_reads(present, levels))
            found.push_back(P::quantile_between(value_at(rows, values, read.previous), value_at(rows, values, read.next),
                                                read.weight));
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    std::vector<Candidate> candidates;
    const size_t count = missing_candidate ? 1 : found.size();
    if (count == 1 && distinct + (missing > 0 ? 1 : 0) > 1) {
        for (size_t bin = 0; bin < values.size(); ++bin)
            if (rows[bin] > 0) candidates.push_back(Candidate{values[bin], (int64_t)bin});
        return candidates;
    }
    for (double value : found)
        if (!std::isnan(value)) candidates.push_back(Candidate{value, -1});
    return candidates;
}

struct Choice {
    bool found = false;
    double score = -std::numeric_limits<double>::infinity();
    size_t feature = 0;
    int64_t bin = 0;        // categorical: the category's bin; continuous: the last bin on the left
    nb::object value;       // the split value as the rule writes it
    void offer(double candidate, size_t f, int64_t b, nb::object shown) {
        if (!(candidate > score)) return;
        found = true;
        score = candidate;
        feature = f;
        bin = b;
        value = std::move(shown);
    }
};

// What the tree reads of a feature beyond its bins.
struct FeatureView {
    nb::list shown;             // categorical: each bin's value as the rule writes it
    bool whole_values = false;  // continuous: the column holds whole numbers, no missing one
};

Choice best_split(const P::ClassTallies &tallies, size_t place, const Grown &node, const Counts &root,
                  const std::vector<P::BinnedFeature> &binned, const std::vector<FeatureView> &views,
                  double min_samples) {
    Choice best;
    for (size_t f = 0; f < binned.size(); ++f) {
        const P::BinnedFeature &feature = binned[f];
        const int64_t own = feature.bins();
        std::vector<Counts> bins;
        std::vector<int64_t> rows;
        int64_t occupied = 0;
        for (int64_t bin = 0; bin <= own; ++bin) {
            bins.push_back(bin_counts(tallies, place, f, bin));
            rows.push_back(total(bins.back()));
            occupied += rows.back() > 0;
        }
        // one value (the missing one counting as a value): no split
        if (occupied <= 1) continue;
        if (feature.categorical) {
            // the categories in the order they first appear among the node's rows
            std::vector<std::pair<int64_t, int64_t>> order;
            for (int64_t bin = 0; bin < own; ++bin)
                if (rows[(size_t)bin] > 0) order.emplace_back(tallies.first[tallies.cell(place, f, bin)], bin);
            std::sort(order.begin(), order.end());
            for (const auto &[first_row, bin] : order) {
                const Counts &left = bins[(size_t)bin];
                best.offer(split_score(root, left, minus(node.counts, left)), f, bin,
                           nb::borrow(views[f].shown[(size_t)bin]));
            }
            continue;
        }
        std::vector<Candidate> candidates;
        if (feature.exact) {
            std::vector<int64_t> value_rows(rows.begin(), rows.end() - 1);
            candidates = exact_candidates(value_rows, feature.bounds, rows.back(), node.rows, min_samples);
        } else {
            for (int64_t bin = 0; bin < own; ++bin)
                if (rows[(size_t)bin] > 0 && std::isfinite(feature.bounds[(size_t)bin]))
                    candidates.push_back(Candidate{feature.bounds[(size_t)bin], -1});
        }
        Counts present(root.size(), 0);
        for (int64_t bin = 0; bin < own; ++bin) add(present, bins[(size_t)bin]);
        Counts left(root.size(), 0);
        int64_t next = 0, last = -1;
        for (const Candidate &candidate : candidates) {
            while (next < own && feature.bounds[(size_t)next] <= candidate.value) {
                add(left, bins[(size_t)next]);
                last = next++;
            }
            nb::object shown = candidate.bin >= 0 && views[f].whole_values
                                   ? nb::object(imp("builtins.int")(feature.values[(size_t)candidate.bin]))
                                   : nb::object(nb::float_(candidate.value));
            best.offer(split_score(root, left, minus(present, left)), f, last, shown);
        }
    }
    return best;
}

nb::object child_node(const Grown &parent, nb::handle column, const char *symbol, nb::handle value, long long depth) {
    WrittenRule rule = joined_rule(parent.node, NodeText::Rule, rule_clause(column, nb::str(symbol), rule_value(value)));
    nb::str name(rule.text.c_str(), rule.text.size());
    nb::object node = kw_call(tree_node_class.get(), {},
                              {{"x_mask", nb::none()}, {"depth", nb::int_(depth)}, {"segment_name", name}});
    keep_rule(node, NodeText::Rule, name, rule);
    return node;
}

// The values a categorical feature's rules write: as the tree's frame holds
// them, where the column is read as numbers when all its values are
// (pandas.to_numeric), and a whole number of a column with missing values
// held as a float.
nb::list shown_values(const P::BinnedFeature &feature, bool has_missing) {
    nb::list values = nb::borrow<nb::list>(imp("builtins.list")(feature.values));
    if (has_missing) values.append(nb::none());
    nb::object series = kw_call(imp("pandas.Series"), {values}, {{"dtype", imp("builtins.object")}});
    nb::object converted;
    try {
        converted = imp("pandas.to_numeric")(series);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        converted = series;
    }
    nb::list shown = nb::borrow<nb::list>(converted.attr("tolist")());
    if (has_missing) shown.attr("pop")();
    return shown;
}

// A stand-in of the tree for its simplify_segment_name: the kinds, the
// categories of each categorical feature and a frame whose columns hold the
// values (a missing one where the feature has missing rows).
nb::object naming_tree(const Settings &settings, const std::vector<P::BinnedFeature> &binned,
                       const std::vector<FeatureView> &views, const std::vector<bool> &has_missing) {
    nb::dict columns, sets;
    Py_ssize_t length = 1;
    for (size_t f = 0; f < binned.size(); ++f)
        if (binned[f].categorical) length = std::max(length, py_len(views[f].shown) + 1);
    for (size_t f = 0; f < binned.size(); ++f) {
        if (!binned[f].categorical) continue;
        nb::list values = nb::borrow<nb::list>(imp("builtins.list")(views[f].shown));
        nb::set categories;
        for (nb::handle value : values) categories.add(value);
        if (has_missing[f]) {
            values.append(nb::none());
            categories.add(nb::none());
        }
        if (py_len(values) == 0) values.append(nb::none());
        while (py_len(values) < length) values.append(values[0]);
        columns[binned[f].name] = kw_call(imp("pandas.Series"), {values}, {{"dtype", imp("builtins.object")}});
        sets[binned[f].name] = categories;
    }
    nb::dict config;
    config["cat_sets"] = sets;
    return kw_call(imp("types.SimpleNamespace"), {},
                   {{"categorical", settings.categorical},
                    {"continuous", settings.continuous},
                    {"x", imp("pandas.DataFrame")(columns)},
                    {"config", config}});
}

bool is_descendant(const std::vector<Grown> &nodes, size_t inner, size_t outer) {
    for (Py_ssize_t at = nodes[inner].parent; at >= 0; at = nodes[(size_t)at].parent)
        if ((size_t)at == outer) return true;
    return false;
}

}  // namespace

nb::object summary_on_bins(const P::ClassCountSearchBackend &backend, nb::handle dataset, const Settings &settings,
                           const P::Sample &sample) {
    std::vector<nb::object> features;
    std::vector<bool> categorical;
    for (nb::handle name : settings.features) {
        const bool is_categorical = py_contains(settings.categorical, name);
        if (!is_categorical && !py_contains(settings.continuous, name)) continue;
        require_rule_name(name);
        features.push_back(nb::borrow(name));
        categorical.push_back(is_categorical);
    }
    if (features.empty()) return nb::none();
    std::vector<P::BinnedFeature> binned;
    nb::list classes;
    int64_t all_rows = 0;
    nb::object state = backend.prepare(dataset, features, categorical, kBins, sample, binned, classes, all_rows);
    if (state.is_none()) return nb::none();
    struct Release {
        const P::ClassCountSearchBackend &backend;
        nb::object state;
        ~Release() {
            try {
                backend.finish(state);
            } catch (nb::python_error &) {
            }
        }
    } release{backend, state};
    const int64_t classes_count = (int64_t)py_len(classes);
    const double min_samples = nb::cast<double>(nb::float_(settings.min_samples));

    std::vector<Grown> nodes(1);
    nodes[0].node = kw_call(tree_node_class.get(), {}, {{"x_mask", nb::none()}, {"depth", nb::int_(0)}, {"segment_name", nb::str("")}});
    std::vector<bool> has_missing(binned.size(), false);
    std::vector<FeatureView> views(binned.size());
    Counts root;
    std::vector<size_t> level{0};
    bool first = true;
    while (!level.empty()) {
        P::ClassTallies tallies = backend.level(state, binned, classes_count, level.size());
        std::vector<P::NodeSplit> splits;
        std::vector<size_t> next_level;
        for (size_t k = 0; k < level.size(); ++k) {
            Grown &node = nodes[level[k]];
            node.counts.assign((size_t)classes_count, 0);
            for (int64_t bin = 0; bin <= binned[0].bins(); ++bin) add(node.counts, bin_counts(tallies, k, 0, bin));
            node.rows = total(node.counts);
            if (first) {
                root = node.counts;
                for (size_t f = 0; f < binned.size(); ++f) {
                    has_missing[f] = total(bin_counts(tallies, 0, f, binned[f].bins())) > 0;
                    // a truth value with holes is held in pandas' nullable
                    // dtype, whose exclusions leave the missing rows out: read on the rows
                    if (binned[f].categorical && has_missing[f])
                        for (nb::handle value : binned[f].values)
                            if (PyBool_Check(value.ptr())) return nb::none();
                    if (binned[f].categorical) {
                        views[f].shown = shown_values(binned[f], has_missing[f]);
                    } else {
                        bool whole = binned[f].exact && !has_missing[f];
                        for (nb::handle value : binned[f].values)
                            whole = whole && PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
                        views[f].whole_values = whole;
                    }
                }
                first = false;
            }
            auto [distance, pvalue] = distance_and_pvalue(root, node.counts, settings.generator);
            node.distance = distance;
            node.pvalue = pvalue;
            if (!node.build || min_samples > (double)node.rows) continue;
            Choice best = best_split(tallies, k, node, root, binned, views, min_samples);
            if (!best.found || std::isinf(node.distance) || best.score == -std::numeric_limits<double>::infinity()) continue;
            const P::BinnedFeature &feature = binned[best.feature];
            Counts left(root.size(), 0), right(root.size(), 0);
            for (int64_t bin = 0; bin <= feature.bins(); ++bin) {
                const Counts counts = bin_counts(tallies, k, best.feature, bin);
                const bool missing = bin == feature.bins();
                if (feature.categorical) add(bin == best.bin ? left : right, counts);
                else if (!missing) add(bin <= best.bin ? left : right, counts);
            }
            // a child with none or all of the node's rows: the node stays a leaf
            bool degenerate = false;
            for (const Counts *side : {&left, &right})
                degenerate = degenerate || total(*side) == 0 || total(*side) == node.rows;
            if (degenerate) continue;
            P::NodeSplit split;
            split.node = (int64_t)k;
            split.feature = (int64_t)best.feature;
            split.bin = best.bin;
            split.categorical = feature.categorical;
            split.first_child = (int64_t)next_level.size();
            splits.push_back(split);
            const size_t parent_place = level[k];
            const char *symbols[2] = {feature.categorical ? "==" : "<=", feature.categorical ? "!=" : ">"};
            for (int side = 0; side < 2; ++side) {
                Grown child;
                child.depth = nodes[parent_place].depth + 1;
                child.node = child_node(nodes[parent_place], feature.name, symbols[side], best.value, child.depth);
                child.parent = (Py_ssize_t)parent_place;
                child.build = !(min_samples > (double)total(side ? right : left));
                nodes.push_back(std::move(child));
                nodes[parent_place].children.push_back(nodes.size() - 1);
                next_level.push_back(nodes.size() - 1);
            }
        }
        if (splits.empty()) break;
        backend.split(state, binned, splits);
        level = std::move(next_level);
    }

    // the valid segments, walked depth first from the root as get_segments lists them
    nb::object namer = naming_tree(settings, binned, views, has_missing);
    nb::object simplify = nb::getattr(trees::zorq_eda_tree_class.get(), "simplify_segment_name");
    const double threshold = nb::cast<double>(nb::float_(settings.threshold));
    std::vector<nb::object> keys;
    std::vector<size_t> places;
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
        const size_t place = pending.back();
        pending.pop_back();
        const Grown &grown = nodes[place];
        for (auto child = grown.children.rbegin(); child != grown.children.rend(); ++child) pending.push_back(*child);
        if (!(threshold > grown.pvalue) || min_samples > (double)grown.rows) continue;
        nb::object name = grown.node.attr("segment_name");
        nb::object key;
        if (py_len(name) == 0) {
            key = nb::str("all");
        } else {
            HandedRule handed(name, node_rule(grown.node, NodeText::Rule));
            key = simplify(namer, name);
        }
        bool seen = false;
        for (size_t i = 0; i < keys.size() && !seen; ++i)
            if (py_eq(keys[i], key)) {
                places[i] = place;  // a listing's later entry of the same name replaces its value
                seen = true;
            }
        if (!seen) {
            keys.push_back(key);
            places.push_back(place);
        }
    }
    // highest distance first, equal distances in the listing's order
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return nodes[places[a]].distance > nodes[places[b]].distance; });
    std::vector<size_t> listed;
    for (size_t i : order) listed.push_back(i);
    // each segment inside another listed one whose target is not
    // significantly different from it is dropped
    std::vector<bool> dropped(listed.size(), false);
    if (settings.merge_subsegments) {
        std::vector<size_t> by_size(listed.size());
        for (size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
        std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) {
            return nodes[places[listed[a]]].rows > nodes[places[listed[b]]].rows;
        });
        for (size_t outer : by_size)
            for (size_t inner : by_size) {
                if (inner == outer) continue;
                const size_t outer_node = places[listed[outer]], inner_node = places[listed[inner]];
                if (!is_descendant(nodes, inner_node, outer_node)) continue;
                const double pvalue = distance_and_pvalue(nodes[outer_node].counts, nodes[inner_node].counts,
                                                          settings.generator).second;
                if (pvalue > threshold) dropped[inner] = true;
            }
    }
    nb::list names, sizes, distances, pvalues;
    Py_ssize_t kept = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (dropped[i]) continue;
        const Grown &grown = nodes[places[listed[i]]];
        names.append(keys[listed[i]]);
        sizes.append(nb::int_(grown.rows));
        distances.append(nb::float_(grown.distance));
        pvalues.append(nb::float_(grown.pvalue));
        ++kept;
    }
    nb::object masks = kw_call(imp("numpy.full"), {nb::int_(kept), nb::none()}, {{"dtype", imp("builtins.object")}});
    nb::object table = imp("pandas.DataFrame")();
    table["segment"] = names;
    table["sample_size"] = sizes;
    table["distance"] = distances;
    table["pvalue"] = pvalues;
    table["segment_mask"] = masks;
    return table;
}

}  // namespace zq::trees::eda_binned
