// The split search of the segment trees over pandas frames (see
// split_search_support.h): the candidates of a column, the search through
// the tree's scoring hooks, and the native search over the column buffers.
#include "core/algorithms/split_search_support.h"
#include "core/algorithms/drift_sides_support.h"
#include "core/algorithms/kept_node_counts_support.h"
#include "core/algorithms/prepared_columns_support.h"
#include "core/algorithms/psi_sides_support.h"
#include "core/algorithms/split_column_rules_support.h"
#include "core/algorithms/child_rows_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "core/measures/drift_measures.h"
#include "host/arrays.h"
#include "kernels/concept_drift_bins.h"
#include "kernels/concept_drift_split.h"
#include "kernels/drift_split_bins.h"
#include "kernels/ks_distribution.h"
#include "kernels/ks_split.h"
#include "kernels/side_screening.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"
#include "kernels/split_rows.h"
#include "kernels/split_search.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zq::trees {

OwnSplitHooks &own_split_hooks() {
    static auto *hooks = new OwnSplitHooks();
    return *hooks;
}

namespace {

// ---------------------------------------------------------------- split search: shared steps

// The fractions of the quantile ladder of a node of `rows` rows.
std::vector<double> quantile_fractions(double min_samples, double rows) {
    return kernels::quantile_ladder_fractions(min_samples, rows);
}

// ---------------------------------------------------------------- split search: native path

PerTreeRecords<PreparedColumns> &prepared_columns() {
    static auto *records = new PerTreeRecords<PreparedColumns>();
    return *records;
}

// The prepared columns of an x that the open search read, shared by its
// trees; null for any other x.
std::shared_ptr<PreparedColumns> shared_columns_of(nb::handle x, bool create) {
    SharedTreeInputs *shared = SharedTreeInputs::current();
    if (!shared || !shared->holds(x)) return nullptr;
    std::shared_ptr<void> &record = shared->record_of(x);
    if (!record && create) record = std::make_shared<PreparedColumns>(PreparedColumns{nb::borrow(x), nb::none(), {}, {}});
    return std::static_pointer_cast<PreparedColumns>(record);
}

// The prepared columns of the tree's present x (a new x starts afresh).
std::shared_ptr<PreparedColumns> prepared_columns_of(nb::handle self) {
    nb::object x = tree_values(self, true);
    if (std::shared_ptr<PreparedColumns> shared = shared_columns_of(x, true)) return shared;
    std::shared_ptr<PreparedColumns> held = prepared_columns().find(self);
    if (held && held->x.is(x)) return held;
    return prepared_columns().keep(self, PreparedColumns{x, nb::none(), {}, {}});
}

}  // namespace

std::shared_ptr<PreparedColumns> known_columns_of(nb::handle self) {
    nb::object x = tree_values(self, true);
    if (SharedTreeInputs *shared = SharedTreeInputs::current(); shared && shared->holds(x))
        return shared_columns_of(x, false);
    std::shared_ptr<PreparedColumns> held = prepared_columns().find(self);
    return held && held->x.is(x) ? held : nullptr;
}

namespace {

// Whether every item of an array of objects is a float (of Python's own
// type or NumPy's float64) or None.
bool only_float_objects(nb::handle column) {
    nb::object items = imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("builtins.object"));
    const Py_ssize_t count = py_len(items);
    if (count == 0) return true;
    auto **data = reinterpret_cast<PyObject **>(
        nb::cast<uintptr_t>(items.attr("__array_interface__")["data"][nb::int_(0)]));
    PyTypeObject *float64 = (PyTypeObject *)imp("numpy.float64").ptr();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = data[i];
        if (item != Py_None && !PyFloat_CheckExact(item) && Py_TYPE(item) != float64) return false;
    }
    return true;
}

// The float64 buffer of the column at `position` of a frame the open search
// holds (given as what its trees read: the frame or its array), where the
// frame holds the column so; else None.
nb::object frame_floats(nb::handle values, Py_ssize_t position) {
    SharedTreeInputs *shared = SharedTreeInputs::current();
    if (!shared || !shared->holds(values)) return nb::none();
    return shared->float_column(values, position);
}

// The prepared continuous form of a column the frame holds as float64, read
// from the frame's buffer: its array holds the same numbers, as float64 or
// as Python floats (where the frame mixes kinds); null for any other column
// (or an array of another kind).
HeldColumn frame_float_column(nb::handle values, Py_ssize_t position) {
    nb::object floats = frame_floats(values, position);
    if (floats.is_none()) return nullptr;
    nb::object dtype = values_dtype(values);
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "O" && !(kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8)) return nullptr;
    auto prepared = std::make_shared<PreparedColumn>();
    prepared->values = floats;
    prepared->order = nb::none();
    prepared->object_values = kind == "O";
    prepared->kind = kind[0];
    // a float64 value is a Python float among objects, NaN included
    prepared->float_objects = kind == "O";
    prepared->frame_floats = true;
    return prepared;
}

// The prepared form of one column of x, or null when the column's values do
// not allow it.
HeldColumn prepare_column_in(const std::shared_ptr<PreparedColumns> &per_tree, Py_ssize_t position,
                             bool categorical) {
    if (!per_tree) return nullptr;
    PreparedColumns::Key key{position, categorical};
    auto known = per_tree->x_columns.find(key);
    if (known != per_tree->x_columns.end()) return known->second;
    HeldColumn prepared;
    if (!categorical) {
        if (HeldColumn floats = frame_float_column(per_tree->x, position)) {
            per_tree->x_columns[key] = floats;
            return floats;
        }
    }
    nb::object column = values_column(per_tree->x, position);
    try {
        if (categorical) {
            auto [codes, uniques] = factorized(column);
            // codes renumbered in the interpreter's ascending order of the values
            nb::object values = list_of(uniques);
            nb::object order = imp("builtins.sorted")(imp("builtins.range")(py_len(values)),
                                                      nb::arg("key") = values.attr("__getitem__"));
            nb::object sorted_values = nb::list();
            nb::object renumber = imp("numpy.empty")(py_len(values) + 1, nb::arg("dtype") = imp("numpy.int32"));
            Py_ssize_t rank = 0;
            for (nb::handle original : order) {
                sorted_values.attr("append")(values[original]);
                renumber[original] = rank++;
            }
            renumber[nb::int_(-1)] = -1;
            prepared = std::make_shared<PreparedColumn>();
            prepared->categorical = true;
            prepared->codes = imp("numpy.ascontiguousarray")(getitem(renumber, codes), nb::arg("dtype") = imp("numpy.int32"));
            prepared->categories = sorted_values;
        } else {
            // the library interpolates float64, integers and Python numbers as doubles do;
            // other kinds (float32, booleans) are left to the hooks
            nb::object dtype = column.attr("dtype");
            std::string kind = nb::cast<std::string>(dtype.attr("kind"));
            bool exact = kind == "O" || (kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8) ||
                         ((kind == "i" || kind == "u") && py_len(column) > 0 &&
                          nb::cast<double>(nb::float_(imp("numpy.max")(imp("numpy.abs")(column)))) < 9007199254740992.0);
            if (exact) {
                prepared = std::make_shared<PreparedColumn>();
                prepared->values = imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64"));
                // the ascending order is filled in by the search, sorted natively with the other columns
                prepared->order = nb::none();
                prepared->object_values = kind == "O";
                prepared->kind = kind[0];
                if (kind == "O") prepared->float_objects = only_float_objects(column);
            }
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        prepared = nullptr;
    }
    per_tree->x_columns[key] = prepared;
    return prepared;
}

HeldColumn prepare_column(nb::handle self, Py_ssize_t position, bool categorical) {
    return prepare_column_in(prepared_columns_of(self), position, categorical);
}

bool is_own(nb::handle self, const char *name, nb::handle own) {
    return nb::getattr(self.type(), name, nb::none()).is(own);
}

// Whether the native search may stand in for the hooks at this node.
bool native_search_allowed(nb::handle self, nb::handle anode) {
    OwnSplitHooks &own = own_split_hooks();
    if (!is_own(self, "score_split_categorical", own.score_split_categorical) ||
        !is_own(self, "score_split_continuous", own.score_split_continuous) ||
        !is_own(self, "better_split_score", own.better_split_score) ||
        !is_own(self, "get_x_masked_feature", own.get_x_masked_feature))
        return false;
    if (debug_enabled(self)) return false;  // the hooks write the per-candidate messages
    if (PyObject_Hash(self.ptr()) == -1) {        // per-tree tables are keyed by the tree
        PyErr_Clear();
        return false;
    }
    nb::object mask = anode.attr("x_mask");
    if (!zq::isinstance(mask, imp("numpy.ndarray")) || nb::cast<std::string>(mask.attr("dtype").attr("kind")) != "b" ||
        !py_eq(arrays::row_count(mask), self.attr("number_of_samples")))
        return false;
    if (!zq::isinstance(self.attr("min_samples"), imp("numbers.Real")) ||
        !std::isfinite(nb::cast<double>(nb::float_(self.attr("min_samples")))))
        return false;
    return true;
}

struct NativeColumn {
    Py_ssize_t position;
    nb::object feature, fallback_candidates;
    HeldColumn prepared;
    bool categorical = false;
    std::vector<double> fractions;
    // filled by the workers
    kernels::ColumnBest best;
    std::vector<double> candidates;
};

// Sorts, in parallel and without the interpreter's lock, every continuous
// column whose ascending order is not yet known.
template <class Column>
void sort_unsorted_columns_of(std::vector<Column> &columns) {
    std::vector<size_t> unsorted;
    for (size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].categorical && columns[i].prepared->order.is_none()) unsorted.push_back(i);
    if (unsorted.empty()) return;
    std::vector<const double *> values(unsorted.size());
    std::vector<int64_t> lengths(unsorted.size());
    std::vector<nb::object> holders;
    for (size_t k = 0; k < unsorted.size(); ++k) {
        nb::object array = columns[unsorted[k]].prepared->values;
        holders.push_back(array);
        ValueArray buffer = nb::cast<ValueArray>(array);
        values[k] = buffer.data();
        lengths[k] = (int64_t)buffer.shape(0);
    }
    std::vector<std::vector<int64_t>> orders(unsorted.size());
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(unsorted.size(), [&](size_t k) {
            orders[(size_t)k] = kernels::ascending_order(values[(size_t)k], lengths[(size_t)k]);
        });
    }
    for (size_t k = 0; k < unsorted.size(); ++k) {
        nb::object order = imp("numpy.empty")(orders[k].size(), nb::arg("dtype") = imp("numpy.int64"));
        nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> target =
            nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(order);
        std::copy(orders[k].begin(), orders[k].end(), target.data());
        columns[unsorted[k]].prepared->order = order;
    }
}

// A small node's median fallback for a continuous feature, through the
// library as the hooks compute it: the candidates and their values; false
// when the node holds at most one distinct value (no split).
bool median_fallback(nb::handle self, nb::handle anode, nb::handle feature, nb::object &candidates,
                     std::vector<double> &values) {
    nb::object present = present_values(own_split_hooks().x_masked_feature(self, anode, feature));
    if (py_len(imp("numpy.unique")(present)) <= 1) return false;
    candidates = continuous_candidates(self, anode, feature, present);
    for (nb::handle value : candidates) values.push_back(nb::cast<double>(nb::float_(value)));
    return true;
}

// The rows of a node of x (a boolean mask over `all_rows` rows) as
// ascending row positions, listed once for every column that reads them.
struct NodeRowList {
    int64_t all_rows = 0;
    std::vector<int64_t> rows;
};

NodeRowList listed_node_rows(nb::handle mask_object) {
    nb::object contiguous = imp("numpy.ascontiguousarray")(mask_object);
    FlagArray mask = nb::cast<FlagArray>(contiguous);
    NodeRowList listed;
    listed.all_rows = (int64_t)mask.shape(0);
    nb::gil_scoped_release unlocked;
    listed.rows = kernels::kept_rows(reinterpret_cast<const uint8_t *>(mask.data()), listed.all_rows);
    return listed;
}

// The median fallback of a small node is read from the prepared float form
// of the column (numbers, or Python floats held as objects), as NumPy
// computes it over the node's values without missing ones (np.median, and
// np.mean where the median is the largest value): the mean of the middle one
// or two of the sorted values, NumPy's pairwise sum from 0.0 over numbers,
// the sum from the first value over Python floats (as NumPy adds objects),
// sums over integers taken per buffer of 8,192 values converted.

// The float form the native median reads; nothing where the values are not
// all of those kinds, or not one value a row of the node's sample (the
// hooks compute the median).
const double *median_values(const PreparedColumn &prepared, const NodeRowList &node) {
    const char kind = prepared.kind;
    if (!(kind == 'f' || kind == 'i' || kind == 'u' || (kind == 'O' && prepared.float_objects))) return nullptr;
    ValueArray column = nb::cast<ValueArray>(prepared.values);
    if (node.all_rows != (int64_t)column.shape(0)) return nullptr;
    return column.data();
}

// The median fallback's bound from the float form, without the
// interpreter's lock: 0 for no split (at most one distinct value), 1 with
// the bound, -1 where a zero among Python floats leaves the sign of the
// median to NumPy's selection (the hooks compute it).
int native_median(const double *data, char kind, const std::vector<int64_t> &rows, double &bound) {
    std::vector<double> present;
    present.reserve(rows.size());
    // the node's rows in ascending order, as a pass over the mask meets them
    for (int64_t row : rows)
        if (!std::isnan(data[row])) present.push_back(data[row]);
    bool distinct = false;
    for (double value : present) distinct = distinct || value != present.front();
    if (!distinct) return 0;
    int found = 1;
    const bool objects = kind == 'O';
    std::vector<double> sorted = present;
    const size_t count = sorted.size(), middle = count / 2;
    std::nth_element(sorted.begin(), sorted.begin() + (ptrdiff_t)middle, sorted.end());
    const double upper = sorted[middle];
    const double lower = count % 2 ? upper : *std::max_element(sorted.begin(), sorted.begin() + (ptrdiff_t)middle);
    if (count % 2)
        bound = objects ? upper : 0.0 + upper;
    else
        bound = (objects ? lower + upper : (0.0 + lower) + upper) / 2.0;
    // which of 0.0 and -0.0 NumPy's selection leaves in the middle
    // is its own: a sum from 0.0 drops the sign, one of objects keeps it
    if (objects && (lower == 0.0 || upper == 0.0)) found = -1;
    const double largest = *std::max_element(present.begin(), present.end());
    if (found > 0 && bound == largest) {
        double sum;
        if (objects) {
            sum = present.front();
            for (size_t k = 1; k < count; ++k) sum += present[k];
        } else if (kind == 'f') {
            sum = kernels::pairwise_sum(present.data(), (int64_t)count);
        } else {
            constexpr size_t buffer = 8192;
            sum = 0.0;
            for (size_t start = 0; start < count; start += buffer)
                sum += kernels::pairwise_sum(present.data() + start, (int64_t)std::min(buffer, count - start));
        }
        bound = sum / (double)count;
    }
    return found;
}

// A column's single candidate of the median fallback, as the hooks hand it
// (a NumPy float64 in a list), and its bound.
void median_candidate(double bound, nb::object &candidates, std::vector<double> &values) {
    nb::list single;
    single.append(imp("numpy.float64")(bound));
    candidates = single;
    values.push_back(bound);
}

// Whether the search scores `feature` (a split feature, categorical or
// continuous), and as a category or not; a feature no rule can name is
// refused, not left out.
bool scored_feature(nb::handle self, nb::handle feature, bool &categorical) {
    if (!truthy(replaceable(self, "is_split_feature", trees::kTreeHook)(feature))) return false;
    categorical = truthy(replaceable(self, "is_categorical", trees::kTreeHook)(feature));
    if (!categorical && !truthy(replaceable(self, "is_continuous", trees::kTreeHook)(feature))) return false;
    require_rule_name(feature);
    return true;
}

// The columns the accuracy search scores, in the tree's order, prepared
// (sorted or factorised once per tree); false when the hooks must decide (a
// column the tree cannot prepare).
bool collect_accuracy_columns(nb::handle self, nb::handle anode, double min_samples, int64_t node_rows,
                              std::vector<NativeColumn> &columns) {
    nb::object x_columns = self.attr("x_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        NativeColumn column;
        if (!scored_feature(self, feature, column.categorical)) continue;
        column.position = position;
        column.feature = feature;
        column.prepared = prepare_column(self, position, column.categorical);
        if (!column.prepared) return false;
        if (!column.categorical) {
            column.fractions = quantile_fractions(min_samples, (double)node_rows);
            if (column.fractions.empty() &&
                !median_fallback(self, anode, feature, column.fallback_candidates, column.candidates))
                continue;
        }
        columns.push_back(std::move(column));
    }
    sort_unsorted_columns_of(columns);
    return true;
}

// The buffers of one column, read without the interpreter's lock.
struct AccuracyBuffers {
    const double *values = nullptr;
    const int64_t *order = nullptr;
    int64_t order_length = 0;
    const int32_t *codes = nullptr;
    int64_t categories = 0;
};

// The buffers of every column; false when a buffer does not have the tree's
// `rows` rows (the hooks decide).
bool accuracy_column_buffers(const std::vector<NativeColumn> &columns, int64_t rows,
                             std::vector<AccuracyBuffers> &buffers) {
    buffers.assign(columns.size(), AccuracyBuffers{});
    for (size_t i = 0; i < columns.size(); ++i) {
        const PreparedColumn &prepared = *columns[i].prepared;
        if (columns[i].categorical) {
            CodeArray codes = nb::cast<CodeArray>(prepared.codes);
            if ((int64_t)codes.shape(0) != rows) return false;
            buffers[i].codes = codes.data();
            buffers[i].categories = py_len(prepared.categories);
        } else {
            ValueArray values = nb::cast<ValueArray>(prepared.values);
            OrderArray order = nb::cast<OrderArray>(prepared.order);
            if ((int64_t)values.shape(0) != rows) return false;
            buffers[i].values = values.data();
            buffers[i].order = order.data();
            buffers[i].order_length = (int64_t)order.shape(0);
        }
    }
    return true;
}

// What the accuracy kernels read of the node: its rows and hits over the
// tree's rows, and their totals.
struct AccuracyNode {
    const uint8_t *mask = nullptr, *hits = nullptr;
    int64_t rows = 0, node_rows = 0, node_hits = 0;
    // a rate search: `hits` are the rate codes, tallied over the node
    bool rates = false;
    kernels::RateTally tally;
};

// The best candidate of every column, by the kernels over all threads and
// without the interpreter's lock; a continuous column's candidates are its
// quantiles at the node (or the fallback the hooks gave).
void score_accuracy_columns(std::vector<NativeColumn> &columns, const std::vector<AccuracyBuffers> &buffers,
                            const AccuracyNode &node, const kernels::SplitRule &rule) {
    nb::gil_scoped_release unlocked;
    kernels::parallel_for(columns.size(), [&](size_t index) {
        NativeColumn &column = columns[(size_t)index];
        const AccuracyBuffers &buffer = buffers[(size_t)index];
        if (column.categorical) {
            column.best = node.rates ? kernels::best_categorical_rate(buffer.codes, node.rows, buffer.categories,
                                                                      node.mask, node.hits, node.tally, rule)
                                     : kernels::best_categorical_accuracy(buffer.codes, node.rows, buffer.categories,
                                                                          node.mask, node.hits, node.node_rows,
                                                                          node.node_hits, rule);
            return;
        }
        kernels::SortedNodeColumn sorted =
            kernels::gather_sorted(buffer.order, buffer.order_length, node.mask, node.rows, buffer.values, node.hits);
        auto best_of = [&]() {
            return node.rates ? kernels::best_continuous_rate(sorted, column.candidates, node.tally, rule)
                              : kernels::best_continuous_accuracy(sorted, column.candidates, node.node_rows,
                                                                  node.node_hits, rule);
        };
        if (column.fractions.empty()) {
            column.best = best_of();
            return;
        }
        if (kernels::count_distinct_sorted(sorted.values) <= 1) {
            column.best.distinct = kernels::count_distinct_sorted(sorted.values);
            return;
        }
        column.candidates = kernels::linear_quantiles_distinct(sorted.values, column.fractions);
        column.best = best_of();
    });
}

// The split of the best column as the hooks give it: (feature, value,
// score), the first column met winning a tie; None without a candidate. A
// rate search's score is the hook's own score object for the winner (a
// NumPy or a Python float, as the metric gives it).
nb::object pick_accuracy_split(nb::handle self, nb::handle anode, const std::vector<NativeColumn> &columns,
                               bool maximize, bool rates) {
    const NativeColumn *winner = nullptr;
    for (const NativeColumn &column : columns) {
        if (column.best.candidate < 0) continue;
        if (!winner || kernels::better_score(column.best.score, winner->best.score, maximize)) winner = &column;
    }
    if (!winner) return nb::none();
    nb::object value;
    if (winner->categorical) {
        value = winner->prepared->categories[nb::int_(winner->best.candidate)];
    } else if (winner->fallback_candidates.is_valid()) {
        value = winner->fallback_candidates[nb::int_(winner->best.candidate)];
    } else {
        double bound = winner->candidates[(size_t)winner->best.candidate];
        value = winner->prepared->object_values ? nb::object(nb::float_(bound)) : imp("numpy.float64")(bound);
    }
    if (rates) {
        nb::object score = winner->categorical
                               ? replaceable(self, "score_split_categorical", trees::kTreeHook)(anode, value, winner->feature)
                               : replaceable(self, "score_split_continuous", trees::kTreeHook)(anode, value, winner->feature);
        return nb::make_tuple(winner->feature, value, score);
    }
    // the accuracy metric's value is a float of the share of hits
    return nb::make_tuple(winner->feature, value, nb::float_(winner->best.score));
}

using RateCodeArray = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The best split by the share of hits, or with `rates` by the rate
// difference of the rate codes (None when no candidate wins), or nothing
// when the hooks must decide.
std::optional<nb::object> native_split_search(nb::handle self, nb::handle anode, nb::handle hits_object,
                                              bool rates = false) {
    nb::object mask_object = imp("numpy.ascontiguousarray")(anode.attr("x_mask"));
    nb::object hits_contiguous = rates ? imp("numpy.ascontiguousarray")(hits_object, nb::arg("dtype") = imp("numpy.uint8"))
                                       : imp("numpy.ascontiguousarray")(hits_object, nb::arg("dtype") = imp("builtins.bool"));
    FlagArray mask = nb::cast<FlagArray>(mask_object);
    AccuracyNode node;
    node.rows = (int64_t)mask.shape(0);
    node.rates = rates;
    if (rates) {
        RateCodeArray codes = nb::cast<RateCodeArray>(hits_contiguous);
        if ((int64_t)codes.shape(0) != node.rows) return std::nullopt;
        node.hits = codes.data();
    } else {
        FlagArray hits = nb::cast<FlagArray>(hits_contiguous);
        if ((int64_t)hits.shape(0) != node.rows) return std::nullopt;
        node.hits = reinterpret_cast<const uint8_t *>(hits.data());
    }
    node.mask = reinterpret_cast<const uint8_t *>(mask.data());
    node.node_rows = nb::cast<int64_t>(anode.attr("number_of_samples"));
    kernels::SplitRule rule;
    double min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    rule.min_samples = (int64_t)std::ceil(min_samples);
    rule.maximize = truthy(self.attr("maximize"));

    std::vector<NativeColumn> columns;
    if (!collect_accuracy_columns(self, anode, min_samples, node.node_rows, columns)) return std::nullopt;
    {
        nb::gil_scoped_release unlocked;
        if (rates) {
            node.tally = kernels::rate_tally(node.hits, node.rows, node.mask);
        } else {
            for (int64_t row = 0; row < node.rows; ++row)
                if (node.mask[row] && node.hits[row]) ++node.node_hits;
        }
    }
    std::vector<AccuracyBuffers> buffers;
    if (!accuracy_column_buffers(columns, node.rows, buffers)) return std::nullopt;
    score_accuracy_columns(columns, buffers, node, rule);
    return pick_accuracy_split(self, anode, columns, rule.maximize, rates);
}

// ---------------------------------------------------------------- native split search: drift (psi over fixed bins)

using BinArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The prepared form of the y column of a split column: its values as float64
// (continuous; bucketed with the x column's by bucket_split_columns) or its
// codes in the x column's categories.
// `per_tree`: the tree's prepared columns (prepared_columns_of), `y` its present y.
HeldColumn prepare_y_column(const std::shared_ptr<PreparedColumns> &per_tree, nb::handle y, Py_ssize_t y_position,
                            const PreparedColumn &x_prepared, bool categorical) {
    PreparedColumns::Key key{y_position, categorical};
    if (per_tree && !per_tree->y.is(y)) {
        // the columns read belong to the tree's present y
        per_tree->y = nb::borrow(y);
        per_tree->y_columns.clear();
    }
    if (per_tree) {
        auto known = per_tree->y_columns.find(key);
        if (known != per_tree->y_columns.end()) return known->second;
    }
    // a continuous column the frame holds as float64 is read from its buffer
    nb::object column = categorical || frame_floats(y, y_position).is_none() ? values_column(y, y_position) : nb::none();
    auto prepared = std::make_shared<PreparedColumn>();
    prepared->categorical = categorical;
    if (categorical) {
        // plain text looked up natively, anything else by pandas
        nb::object codes = arrays::text_indexer(x_prepared.categories, column);
        if (codes.is_none()) {
            nb::object index = imp("pandas.Index")(x_prepared.categories, nb::arg("dtype") = imp("builtins.object"));
            codes = index.attr("get_indexer")(imp("pandas.Series")(column, nb::arg("dtype") = imp("builtins.object")));
        }
        prepared->codes = imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int32"));
        prepared->categories = x_prepared.categories;
    } else {
        // the search reads the values through the buckets they share with the x column's
        nb::object floats = frame_floats(y, y_position);
        prepared->values = floats.is_none()
                               ? nb::object(imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64")))
                               : floats;
        if (!floats.is_none()) prepared->frame_floats = float64_or_objects(values_dtype(y));
        prepared->order = nb::none();
    }
    if (per_tree) per_tree->y_columns[key] = prepared;
    return prepared;
}


// Whether the float form of a continuous column of the tree's x or y (at
// `position`) compares with a bound as the values do (see comparable_column).
bool float_form_compares(nb::handle tree, PreparedColumn &prepared, bool of_x, Py_ssize_t position) {
    if (prepared.answers_comparisons) return *prepared.answers_comparisons;
    return comparable_column(prepared, tree_values(tree, of_x), position);
}

// A split column of a drift search holds a bucket per value up to this many
// distinct values over both samples, else this many quantile buckets of the
// base values (see kernels::concept_bucket_edges).
constexpr int64_t kMostSplitBuckets = 1024;

// The buckets of the continuous split columns over both samples, made once
// for each column's prepared comparison form (once per search where its
// trees share their frames), the columns not yet bucketed spread over the
// cores.
void bucket_split_columns(const std::vector<std::pair<HeldColumn, HeldColumn>> &pairs) {
    struct Work {
        ValueArray x_values, y_values;
        HeldColumn y_prepared;
        std::shared_ptr<PreparedColumn::Buckets> buckets;
    };
    std::vector<Work> work;
    for (const auto &[x_prepared, y_prepared] : pairs) {
        if (y_prepared->buckets) continue;
        bool listed = false;  // a column met twice is bucketed once
        for (const Work &item : work) listed = listed || item.y_prepared == y_prepared;
        if (listed) continue;
        work.push_back(Work{nb::cast<ValueArray>(x_prepared->values), nb::cast<ValueArray>(y_prepared->values),
                            y_prepared, std::make_shared<PreparedColumn::Buckets>()});
    }
    if (work.empty()) return;
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(work.size(), [&](size_t index) {
            Work &item = work[index];
            PreparedColumn::Buckets &buckets = *item.buckets;
            kernels::concept_bucket_samples(item.x_values.data(), (int64_t)item.x_values.shape(0), item.y_values.data(),
                                            (int64_t)item.y_values.shape(0), kMostSplitBuckets, buckets.edges,
                                            buckets.exact, buckets.x_codes, buckets.y_codes);
        });
    }
    for (Work &item : work) item.y_prepared->buckets = std::move(item.buckets);
}

// The columns the search scores, in the tree's order, prepared; false when
// the hooks must decide (a column the comparison lacks, or one the tree
// cannot prepare).
bool collect_drift_columns(nb::handle self, nb::handle anode, const DriftSearch &search,
                           std::vector<DriftColumn> &columns) {
    nb::object x_columns = self.attr("x_columns"), y_columns = self.attr("y_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    std::optional<NodeRowList> node_rows;  // listed once, for the first column that reads them
    std::vector<std::pair<HeldColumn, HeldColumn>> unbucketed;
    const OwnSplitHooks &own = own_split_hooks();
    const ColumnRules rules(self, y_columns, own.drift_is_split_feature, own.is_categorical, own.is_continuous);
    // the tree's prepared columns and its y, read once for the node's columns
    // (at the first that is scored: they are those every column would read)
    std::shared_ptr<PreparedColumns> per_tree;
    nb::object y_values;
    std::optional<std::vector<double>> fractions;
    // the columns whose single candidate is the median of the node's values
    // (a node too small for quantiles): the place among `columns`, the float
    // form the native median reads (none: the hooks compute it), the result
    struct PendingMedian {
        size_t column;
        const double *data;
        char kind;
        int found = -1;
        double bound = 0.0;
    };
    std::vector<PendingMedian> medians;
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        DriftColumn column;
        std::optional<bool> scored = rules.scored(feature, column.categorical);
        if (!(scored ? *scored : scored_feature(self, feature, column.categorical))) continue;
        column.position = position;
        column.feature = feature;
        std::optional<Py_ssize_t> y_position = rules.y_place(feature);
        if (!y_position)
            y_position = py_contains(y_columns, feature) ? nb::cast<Py_ssize_t>(y_columns.attr("index")(feature)) : -1;
        if (*y_position < 0) return false;  // the hooks raise the look-up error
        if (!per_tree) {
            per_tree = prepared_columns_of(self);
            y_values = tree_values(self, false);
        }
        column.prepared = prepare_column_in(per_tree, position, column.categorical);
        if (!column.prepared) return false;
        column.y_prepared = prepare_y_column(per_tree, y_values, *y_position, *column.prepared, column.categorical);
        if (!column.categorical) {
            // a float form that may compare otherwise than the values (integers
            // of 2**53 or more) would count other sides than the split the
            // tree makes: the hooks decide
            if (!float_form_compares(self, *column.prepared, true, position) ||
                !float_form_compares(self, *column.y_prepared, false, *y_position))
                return false;
            if (!column.y_prepared->buckets) unbucketed.emplace_back(column.prepared, column.y_prepared);
            if (!fractions) fractions = quantile_fractions(search.min_samples, (double)search.node_rows);
            column.fractions = *fractions;
            if (column.fractions.empty()) {
                if (!node_rows) node_rows = listed_node_rows(anode.attr("x_mask"));
                medians.push_back({columns.size(), median_values(*column.prepared, *node_rows), column.prepared->kind});
            }
        }
        columns.push_back(std::move(column));
    }
    bucket_split_columns(unbucketed);
    if (medians.empty()) return true;
    // the small node's medians, a column a part over the cores, then each
    // column's candidate (or the hooks' median) in the columns' order
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(medians.size(), [&](size_t k) {
            PendingMedian &median = medians[k];
            if (median.data) median.found = native_median(median.data, median.kind, node_rows->rows, median.bound);
        });
    }
    std::vector<char> dropped(columns.size(), 0);
    for (const PendingMedian &median : medians) {
        DriftColumn &column = columns[median.column];
        if (median.found > 0)
            median_candidate(median.bound, column.fallback_candidates, column.fallback_bounds);
        else if (median.found == 0 ||
                 !median_fallback(self, anode, column.feature, column.fallback_candidates, column.fallback_bounds))
            dropped[median.column] = 1;
    }
    size_t kept = 0;
    for (size_t i = 0; i < columns.size(); ++i)
        if (!dropped[i]) {
            if (kept != i) columns[kept] = std::move(columns[i]);
            ++kept;
        }
    columns.resize(kept);
    return true;
}

// The buffers of every column on both samples; false when a buffer does not
// have the node's rows (the hooks decide).
bool drift_column_buffers(const std::vector<DriftColumn> &columns, const kernels::DriftNode &node,
                          std::vector<kernels::DriftColumnBuffers> &buffers,
                          std::vector<kernels::BucketedColumn> &bucketed_columns) {
    buffers.assign(columns.size(), kernels::DriftColumnBuffers{});
    bucketed_columns.assign(columns.size(), kernels::BucketedColumn{});
    for (size_t i = 0; i < columns.size(); ++i) {
        const PreparedColumn &prepared = *columns[i].prepared, &y_prepared = *columns[i].y_prepared;
        kernels::DriftColumnBuffers &buffer = buffers[i];
        if (columns[i].categorical) {
            CodeArray x_codes = nb::cast<CodeArray>(prepared.codes), y_codes = nb::cast<CodeArray>(y_prepared.codes);
            if ((int64_t)x_codes.shape(0) != node.x_rows || (int64_t)y_codes.shape(0) != node.y_rows) return false;
            buffer.x_codes = x_codes.data();
            buffer.y_codes = y_codes.data();
            buffer.categories = py_len(prepared.categories);
        } else {
            ValueArray x_values = nb::cast<ValueArray>(prepared.values), y_values = nb::cast<ValueArray>(y_prepared.values);
            const PreparedColumn::Buckets &buckets = *y_prepared.buckets;
            if ((int64_t)x_values.shape(0) != node.x_rows || (int64_t)y_values.shape(0) != node.y_rows ||
                (int64_t)buckets.x_codes.size() != node.x_rows || (int64_t)buckets.y_codes.size() != node.y_rows)
                return false;
            kernels::BucketedColumn &bucketed = bucketed_columns[i];
            bucketed.x_values = x_values.data();
            bucketed.y_values = y_values.data();
            bucketed.x_codes = buckets.x_codes.data();
            bucketed.y_codes = buckets.y_codes.data();
            bucketed.edges = buckets.edges.data();
            bucketed.edge_count = (int64_t)buckets.edges.size();
            bucketed.exact = buckets.exact;
        }
    }
    return true;
}

// Empties every buffer of `sides`, keeping its room.
void clear_column_sides(ColumnSides &sides) {
    sides.column = nullptr;
    for (std::vector<int64_t> *part : {&sides.slots, &sides.base_left, &sides.base_right, &sides.comparison_left,
                                       &sides.comparison_right, &sides.base_left_rows, &sides.base_right_rows,
                                       &sides.comparison_left_rows, &sides.comparison_right_rows, &sides.left_bins,
                                       &sides.right_bins})
        part->clear();
    sides.usable.clear();
    sides.left_values.clear();
    sides.right_values.clear();
    sides.left_failed.clear();
    sides.right_failed.clear();
}

// The bytes the buffers of `sides` hold room for.
size_t column_sides_bytes(const ColumnSides &sides) {
    size_t bytes = 0;
    for (const std::vector<int64_t> *part : {&sides.slots, &sides.base_left, &sides.base_right, &sides.comparison_left,
                                             &sides.comparison_right, &sides.base_left_rows, &sides.base_right_rows,
                                             &sides.comparison_left_rows, &sides.comparison_right_rows,
                                             &sides.left_bins, &sides.right_bins})
        bytes += part->capacity() * sizeof(int64_t);
    bytes += (sides.left_values.capacity() + sides.right_values.capacity()) * sizeof(double);
    return bytes + sides.usable.capacity() / 8 + sides.left_failed.capacity() + sides.right_failed.capacity();
}

// The sides' buffers of the node searched last, by the place of their column
// among the node's columns: the next node of the trees of one score feature
// (the same columns) fills them again. Allocating them afresh at every node
// and freeing them after it cost the search about a tenth of its time at
// 10,000 rows x 200 columns (the room came fresh from the system, and went
// back to it, at every node). Taken and given back under the interpreter
// lock, so one search holds them at a time; dropped with the kept node
// counts once a score feature's trees are grown, and not kept past
// kSpareSidesBytes.
std::vector<ColumnSides> &spare_sides() {
    static auto *spare = new std::vector<ColumnSides>();
    return *spare;
}
constexpr size_t kSpareSidesBytes = size_t(256) << 20;

// Room for `slots` candidates of `bin_count` cells in every buffer of `sides`.
void reserve_column_sides(ColumnSides &sides, size_t slots, int64_t bin_count) {
    const size_t cells = slots * (size_t)std::max<int64_t>(bin_count, 0);
    sides.slots.reserve(slots);
    for (std::vector<int64_t> *part : {&sides.base_left, &sides.base_right, &sides.comparison_left, &sides.comparison_right})
        part->reserve(cells);
    for (std::vector<int64_t> *part : {&sides.base_left_rows, &sides.base_right_rows, &sides.comparison_left_rows,
                                       &sides.comparison_right_rows})
        part->reserve(slots);
    sides.usable.reserve(slots);
    sides.left_values.reserve(slots);
    sides.right_values.reserve(slots);
}

// The sides of `column`, filled into `sides` (emptied by clear_column_sides).
void column_sides(ColumnSides &sides, const DriftColumn &column, const DriftSearch &search,
                  const kernels::LeftCounts &x_node, const kernels::LeftCounts &y_node, int64_t bin_count) {
    sides.column = &column;
    const kernels::DriftSplitCounts &counts = column.counts;
    if (column.categorical) {
        for (int64_t code = 0; code < (int64_t)counts.base.rows.size(); ++code)
            if (counts.base.rows[(size_t)code] > 0) sides.slots.push_back(code);
    } else {
        for (int64_t index = 0; index < (int64_t)counts.candidates.size(); ++index) sides.slots.push_back(index);
    }
    const int64_t comparison_total = y_node.rows[0];
    reserve_column_sides(sides, sides.slots.size(), bin_count);
    // every buffer sized once and written through its pointer (a push per
    // cell checked the room of four buffers at every cell)
    const size_t width = (size_t)std::max<int64_t>(bin_count, 0), cells = sides.slots.size() * width;
    for (std::vector<int64_t> *part : {&sides.base_left, &sides.base_right, &sides.comparison_left, &sides.comparison_right})
        part->resize(cells);
    int64_t *base_left = sides.base_left.data(), *base_right = sides.base_right.data();
    int64_t *comparison_left = sides.comparison_left.data(), *comparison_right = sides.comparison_right.data();
    const int64_t *x_bins = x_node.bins.data(), *y_bins = y_node.bins.data();
    for (size_t at = 0; at < sides.slots.size(); ++at) {
        const int64_t slot = sides.slots[at];
        int64_t left_rows = counts.base.rows[(size_t)slot], right_rows = search.node_rows - left_rows;
        int64_t comparison_left_count = counts.comparison.rows[(size_t)slot];
        int64_t comparison_right_count = comparison_total - comparison_left_count;
        // drift: a side of fewer than two base rows is no split; concept
        // drift scores every split; a side without comparison rows has no
        // score in either (there is no drift to measure in it)
        bool split = search.concept || (left_rows >= 2 && right_rows >= 2);
        sides.usable.push_back(split);
        sides.base_left_rows.push_back(left_rows);
        sides.base_right_rows.push_back(right_rows);
        sides.comparison_left_rows.push_back(comparison_left_count);
        sides.comparison_right_rows.push_back(comparison_right_count);
        const int64_t *base = counts.base.bins.data() + (size_t)slot * width;
        const int64_t *comparison = counts.comparison.bins.data() + (size_t)slot * width;
        const size_t offset = at * width;
        for (size_t bin = 0; bin < width; ++bin) {
            base_left[offset + bin] = base[bin];
            base_right[offset + bin] = x_bins[bin] - base[bin];
            comparison_left[offset + bin] = comparison[bin];
            comparison_right[offset + bin] = y_bins[bin] - comparison[bin];
        }
    }
    sides.left_values.assign(sides.slots.size(), 0.0);
    sides.right_values.assign(sides.slots.size(), 0.0);
}

// Whether a candidate has a score: the cells of the sides of each candidate
// within rounding of the best then put in the order the measure sums them
// (that of their bins' first rows on each side), so that measured again
// their scores are the measure's own to the last bit; the others lie too far
// from the best for rounding to matter.
bool order_near_ties(std::vector<ColumnSides> &all, const std::vector<ScoredCandidate> &scored, bool maximize,
                     const kernels::NodeRowLists &listed, const kernels::DriftNode &node,
                     const std::vector<kernels::DriftColumnBuffers> &buffers,
                     const std::vector<kernels::BucketedColumn> &bucketed, const std::vector<DriftColumn> &columns) {
    const ScoredCandidate *winner = nullptr;
    for (const ScoredCandidate &candidate : scored)
        if (!winner || kernels::better_score(candidate.score, winner->score, maximize)) winner = &candidate;
    if (!winner) return false;
    for (ColumnSides &sides : all) {
        const size_t index = (size_t)(sides.column - columns.data());
        for (const ScoredCandidate &candidate : scored) {
            if (candidate.column != sides.column || !near_score(candidate.score, winner->score)) continue;
            const size_t k = (size_t)(std::find(sides.slots.begin(), sides.slots.end(), candidate.slot) - sides.slots.begin());
            kernels::ListedSplit split;
            if (sides.column->categorical) {
                split.x_codes = buffers[index].x_codes, split.y_codes = buffers[index].y_codes;
                split.code = (int32_t)candidate.slot;
            } else {
                split.x_values = bucketed[index].x_values, split.y_values = bucketed[index].y_values;
                split.bound = sides.column->counts.candidates[(size_t)candidate.slot];
            }
            if (sides.left_bins.empty()) sides.left_bins.assign(sides.slots.size(), node.bin_count);
            if (sides.right_bins.empty()) sides.right_bins.assign(sides.slots.size(), node.bin_count);
            const size_t at = k * (size_t)node.bin_count;
            std::tie(sides.left_bins[k], sides.right_bins[k]) = kernels::order_split_sides(
                listed, node.x_bins, node.y_bins, node.bin_count, split, {&sides.base_left[at], &sides.comparison_left[at]},
                {&sides.base_right[at], &sides.comparison_right[at]});
        }
    }
    return true;
}

// The rows of both sides of the split of `column` at `value`, read from the
// prepared column in one pass per sample and handed to the children the tree
// makes of this split (see keep_split_children); false, handing nothing,
// where the values must be compared.
bool hand_split_children(nb::handle self, nb::handle anode, const DriftColumn &column, nb::handle value,
                         const kernels::NodeRowLists &listed, SplitRows &x_rows, SplitRows &y_rows) {
    const std::string symbol = column.categorical ? "==" : "<=";
    nb::object x_mask = anode.attr("x_mask"), y_mask = anode.attr("y_mask");
    if (!prepared_split_rows(self, x_mask, column.feature, symbol, value, true, x_rows, listed.x_rows, listed.x_count) ||
        !prepared_split_rows(self, y_mask, column.feature, symbol, value, false, y_rows, listed.y_rows, listed.y_count))
        return false;
    keep_split_children(self, x_mask, y_mask, column.feature, value, {x_rows.passing, y_rows.passing},
                        {x_rows.opposite, y_rows.opposite});
    return true;
}

// The split of the winner with the score the tree's score_split gives it,
// read from the sides' measures the search computed (a side without a
// comparison row has none): the side alone that reaches min_samples, else
// the better side. The sides' scores are kept for the children, as
// score_split keeps them. Nothing where the split's rows cannot be read from
// the prepared columns (the hooks then score it).
std::optional<nb::object> natively_scored_split(nb::handle self, nb::handle anode, const ScoredCandidate &winner,
                                                nb::handle value, const kernels::NodeRowLists &listed) {
    const DriftColumn &column = *winner.column;
    SplitRows x_rows, y_rows;
    if (!hand_split_children(self, anode, column, value, listed, x_rows, y_rows)) return std::nullopt;
    const nb::object &x_left = x_rows.passing, &y_left = y_rows.passing, &x_right = x_rows.failing,
                     &y_right = y_rows.failing;
    const int64_t counts[4] = {x_rows.passing_count, y_rows.passing_count, x_rows.failing_count, y_rows.failing_count};
    auto score_object = [](double score) {
        return std::isnan(score) ? nb::none() : nb::object(imp("numpy.float64")(score));
    };
    nb::object left = score_object(winner.left), right = score_object(winner.right);
    // the measure notes each side whose exact p-value failed, as score_split
    // measures both; a side it leaves to its child is noted there
    if (winner.left_failed && !std::isinf(winner.left)) measures::note_exact_ks_fallback();
    if (winner.right_failed && !std::isinf(winner.right)) measures::note_exact_ks_fallback();
    // a side the Kolmogorov-Smirnov search left unmeasured (it could not
    // decide the split: an infinite stand-in) is measured by its child
    keep_side_scores(self, x_left, y_left, std::isinf(winner.left) ? nb::handle() : nb::handle(left), x_right, y_right,
                     std::isinf(winner.right) ? nb::handle() : nb::handle(right), counts);
    if (std::isnan(winner.left)) return nb::make_tuple(column.feature, value, right);
    if (std::isnan(winner.right)) return nb::make_tuple(column.feature, value, left);
    return nb::make_tuple(column.feature, value, winner.score == winner.left ? left : right);
}

// The winner pick_drift_split takes among `scored`: the first of the best
// (null where there is no candidate).
template <class Candidates>
auto best_candidate(Candidates &scored, bool maximize) -> decltype(scored.data()) {
    decltype(scored.data()) winner = nullptr;
    for (auto &candidate : scored)
        if (!winner || kernels::better_score(candidate.score, winner->score, maximize)) winner = &candidate;
    return winner;
}

// The p-value of the winner's side that the Kolmogorov-Smirnov search left
// at its infinite stand-in, from the side's counts (as the child's measure
// gives it over the same values), with whether its exact p-value failed.
void measure_winners_open_side(const std::vector<ColumnSides> &all, std::vector<ScoredCandidate> &scored,
                               const DriftSearch &search, int64_t bin_count) {
    ScoredCandidate *winner = best_candidate(scored, search.rule.maximize);
    if (!winner || std::isinf(winner->left) == std::isinf(winner->right)) return;
    for (const ColumnSides &sides : all) {
        if (sides.column != winner->column) continue;
        const auto slot = std::find(sides.slots.begin(), sides.slots.end(), winner->slot);
        if (slot == sides.slots.end()) return;
        const size_t offset = (size_t)(slot - sides.slots.begin()) * (size_t)bin_count;
        const bool left = std::isinf(winner->left);
        const kernels::BinnedKs ks =
            left ? kernels::binned_ks_statistic(&sides.base_left[offset], &sides.comparison_left[offset], bin_count)
                 : kernels::binned_ks_statistic(&sides.base_right[offset], &sides.comparison_right[offset], bin_count);
        kernels::KsMethod method = kernels::KsMethod::Exact;
        double value;
        {
            nb::gil_scoped_release unlocked;
            value = kernels::binned_ks_p_value(ks, &method);
        }
        if (std::isnan(value)) return;
        (left ? winner->left : winner->right) = value;
        (left ? winner->left_failed : winner->right_failed) = method == kernels::KsMethod::ExactFailed;
        return;
    }
}

// The split of the best candidate as the hooks give it: (feature, value,
// score), None without a candidate. Figures summed apart from the measure's
// own order (the concept-drift measures) may differ
// from it in the last bits: with `confirm`, the candidates within rounding of
// the best are scored again through the hooks, in search order, and the
// hooks' comparison picks among them.
nb::object pick_drift_split(nb::handle self, nb::handle anode, const std::vector<ScoredCandidate> &scored,
                            bool maximize, bool confirm, bool native_scores, const kernels::NodeRowLists &listed) {
    const ScoredCandidate *winner = best_candidate(scored, maximize);
    if (!winner) return nb::none();
    auto split_value = [&](const DriftColumn &column, int64_t candidate) -> nb::object {
        if (column.categorical) return column.prepared->categories[nb::int_(candidate)];
        if (column.fallback_candidates.is_valid()) return column.fallback_candidates[nb::int_(candidate)];
        double bound = column.counts.candidates[(size_t)candidate];
        return column.prepared->object_values ? nb::object(nb::float_(bound)) : nb::object(imp("numpy.float64")(bound));
    };
    // the score object as the scoring hook gives it for a split
    auto hook_score = [&](const DriftColumn &column, nb::handle value) {
        return column.categorical ? replaceable(self, "score_split_categorical", trees::kTreeHook)(anode, value, column.feature)
                                  : replaceable(self, "score_split_continuous", trees::kTreeHook)(anode, value, column.feature);
    };
    if (!confirm) {
        nb::object value = split_value(*winner->column, winner->slot);
        if (native_scores) {
            std::optional<nb::object> scored_split = natively_scored_split(self, anode, *winner, value, listed);
            if (scored_split) return *scored_split;
        }
        nb::object score = hook_score(*winner->column, value);
        // the children of the split scored through the hook take its rows too
        SplitRows x_rows, y_rows;
        hand_split_children(self, anode, *winner->column, value, listed, x_rows, y_rows);
        return nb::make_tuple(winner->column->feature, value, score);
    }
    nb::object best_split = nb::none(), best_score = nb::none();
    nb::object better = self.attr("better_split_score");
    for (const ScoredCandidate &candidate : scored) {
        if (!near_score(candidate.score, winner->score)) continue;
        nb::object value = split_value(*candidate.column, candidate.slot);
        nb::object score = hook_score(*candidate.column, value);
        if (truthy(better(score, best_score))) {
            best_score = score;
            best_split = nb::make_tuple(candidate.column->feature, value, score);
        }
    }
    return best_split;
}

}  // namespace

// The split columns' counts of one node of a drift search (see KeptNodes):
// its columns with their candidates and left sides' counts, and the node's
// own counts; each tree makes its sides from them.
struct KeptNodeCounts {
    nb::object x_bins, y_bins;  // held, so that no other array takes their address
    int64_t bin_count = 0, node_rows = 0;
    double min_samples = 0.0;
    bool concept = false;
    std::vector<int64_t> x_rows, y_rows;
    std::vector<DriftColumn> columns;
    // the columns' buffers (of their prepared forms, which `columns` holds)
    std::vector<kernels::DriftColumnBuffers> buffers;
    std::vector<kernels::BucketedColumn> bucketed;
    kernels::LeftCounts x_node, y_node;
    size_t bytes = 0;
};

namespace {

// The search that kept nodes last, whose nodes forget_kept_node_counts drops.
std::weak_ptr<PreparedColumns> &last_kept_in() {
    static auto *last = new std::weak_ptr<PreparedColumns>();
    return *last;
}

// Whether two searches collected the same columns, prepared alike, with
// the same candidates' fractions or bounds.
bool same_drift_columns(const std::vector<DriftColumn> &a, const std::vector<DriftColumn> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].position != b[i].position || a[i].categorical != b[i].categorical || a[i].prepared != b[i].prepared ||
            a[i].y_prepared != b[i].y_prepared || a[i].fractions != b[i].fractions ||
            a[i].fallback_bounds != b[i].fallback_bounds)
            return false;
    return true;
}

// The best split by psi over fixed bins, or by concept drift over class
// tables (None when no candidate wins), or nothing when the hooks must decide.
std::optional<nb::object> native_psi_search(nb::handle self, nb::handle anode, const BinPlan &plan) {
    nb::object x_mask_object = imp("numpy.ascontiguousarray")(anode.attr("x_mask"));
    nb::object y_mask_object = anode.attr("y_mask");
    if (!zq::isinstance(y_mask_object, imp("numpy.ndarray")) ||
        nb::cast<std::string>(y_mask_object.attr("dtype").attr("kind")) != "b")
        return std::nullopt;
    y_mask_object = imp("numpy.ascontiguousarray")(y_mask_object);
    FlagArray x_mask = nb::cast<FlagArray>(x_mask_object), y_mask = nb::cast<FlagArray>(y_mask_object);
    BinArray x_bins = nb::cast<BinArray>(plan.x_bins), y_bins = nb::cast<BinArray>(plan.y_bins);
    kernels::DriftNode node;
    node.x_rows = (int64_t)x_mask.shape(0);
    node.y_rows = (int64_t)y_mask.shape(0);
    if ((int64_t)x_bins.shape(0) != node.x_rows || (int64_t)y_bins.shape(0) != node.y_rows) return std::nullopt;
    node.x_mask = reinterpret_cast<const uint8_t *>(x_mask.data());
    node.y_mask = reinterpret_cast<const uint8_t *>(y_mask.data());
    node.x_bins = x_bins.data();
    node.y_bins = y_bins.data();
    node.bin_count = plan.bin_count;

    DriftSearch search;
    search.concept = plan.concept_tables.has_value();
    search.tables = plan.concept_tables.value_or(kernels::ConceptTables{});
    search.jensen_shannon = !search.concept && plan.jensen_shannon;
    search.kolmogorov_smirnov = !search.concept && plan.kolmogorov_smirnov;
    search.first_appearance = !search.concept && !search.kolmogorov_smirnov && plan.first_appearance;
    search.min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    search.rule.min_samples = (int64_t)std::ceil(search.min_samples);
    search.rule.maximize = truthy(self.attr("maximize"));
    search.node_rows = nb::cast<int64_t>(anode.attr("number_of_samples"));

    std::vector<DriftColumn> collected;
    if (!collect_drift_columns(self, anode, search, collected)) return std::nullopt;
    // another tree of the search may have counted the node over these bins:
    // a node that holds every row of both samples (a tree's root, the one
    // kind of node kept), looked up before its rows are listed
    std::shared_ptr<PreparedColumns> shared = shared_columns_of(tree_values(self, true), false);
    const bool whole = shared && kernels::all_flags_set(node.x_mask, node.x_rows) &&
                       kernels::all_flags_set(node.y_mask, node.y_rows);
    std::shared_ptr<KeptNodeCounts> kept;
    if (whole)
        kept = shared->kept_nodes.find(plan.x_bins, plan.y_bins, [&](const KeptNodeCounts &held) {
            return held.bin_count == plan.bin_count && held.node_rows == search.node_rows &&
                   held.min_samples == search.min_samples &&
                   held.concept == search.concept && (int64_t)held.x_rows.size() == node.x_rows &&
                   (int64_t)held.y_rows.size() == node.y_rows && same_drift_columns(held.columns, collected);
        });
    const bool counted = kept != nullptr;
    if (!counted) {
        kept = std::make_shared<KeptNodeCounts>();
        if (!drift_column_buffers(collected, node, kept->buffers, kept->bucketed)) return std::nullopt;
        kept->columns = std::move(collected);
        // the node's rows listed once (the base and the comparison rows side
        // by side); every column's counts read only those
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(2, [&](size_t sample) {
            (sample ? kept->y_rows : kept->x_rows) = sample ? kernels::kept_rows(node.y_mask, node.y_rows)
                                                            : kernels::kept_rows(node.x_mask, node.x_rows);
        });
    }
    const std::vector<kernels::DriftColumnBuffers> &buffers = kept->buffers;
    const std::vector<kernels::BucketedColumn> &bucketed = kept->bucketed;
    const kernels::NodeRowLists listed{kept->x_rows.data(), kept->y_rows.data(), (int64_t)kept->x_rows.size(),
                                       (int64_t)kept->y_rows.size()};
    std::vector<DriftColumn> &columns = kept->columns;
    std::vector<ColumnSides> all_sides;
    // the sides' buffers of the last node, each column's filled again (see spare_sides)
    std::vector<ColumnSides> per_column = std::move(spare_sides());
    spare_sides().clear();
    per_column.resize(columns.size());
    {
        nb::gil_scoped_release unlocked;
        if (!counted) {
            kernels::parallel_for(2, [&](size_t sample) {
                (sample ? kept->y_node : kept->x_node) =
                    sample ? kernels::listed_node_counts(listed.y_rows, listed.y_count, node.y_bins, node.bin_count)
                           : kernels::listed_node_counts(listed.x_rows, listed.x_count, node.x_bins, node.bin_count);
            });
        }
        auto count_column = [&](size_t index) {
            DriftColumn &column = columns[index];
            if (column.categorical) {
                const kernels::DriftColumnBuffers &codes = buffers[index];
                column.counts.base = kernels::listed_left_counts_categorical(
                    codes.x_codes, listed.x_rows, listed.x_count, codes.categories, node.x_bins, node.bin_count);
                column.counts.comparison = kernels::listed_left_counts_categorical(
                    codes.y_codes, listed.y_rows, listed.y_count, codes.categories, node.y_bins, node.bin_count);
                for (int64_t rows : column.counts.base.rows)
                    if (rows > 0) ++column.counts.distinct;
                return;
            }
            column.counts = kernels::bucketed_drift_split_counts(listed, node.x_bins, node.y_bins, node.bin_count,
                                                                 bucketed[index], column.fractions,
                                                                 column.fallback_bounds);
        };
        // every column's counts (unless another tree counted them) and then
        // its sides, in the columns' order, in one pass over the cores: a
        // column's sides read only its own counts and the node's
        // (each part makes its column's room: room the calling thread made
        // for every column at once came fresh from the system at every node,
        // 20% of the search at 10,000 x 200, where a helper reuses its own)
        kernels::parallel_for(columns.size(), [&](size_t index) {
            if (!counted) count_column(index);
            clear_column_sides(per_column[index]);
            if (columns[index].counts.distinct > 1)
                column_sides(per_column[index], columns[index], search, kept->x_node, kept->y_node, node.bin_count);
        });
        for (ColumnSides &sides : per_column)
            if (!sides.slots.empty()) all_sides.push_back(std::move(sides));
    }
    if (!counted && whole) {
        kept->x_bins = plan.x_bins;
        kept->y_bins = plan.y_bins;
        kept->bin_count = plan.bin_count;
        kept->node_rows = search.node_rows;
        kept->min_samples = search.min_samples;
        kept->concept = search.concept;
        kept->bytes = (kept->x_rows.size() + kept->y_rows.size()) * sizeof(int64_t);
        for (const DriftColumn &column : columns)
            kept->bytes += (column.counts.base.bins.size() + column.counts.comparison.bins.size() +
                            column.counts.base.rows.size() + column.counts.comparison.rows.size()) *
                           sizeof(int64_t);
        if (shared->kept_nodes.keep(kept)) last_kept_in() = shared;
    }
    std::vector<ScoredCandidate> scored;
    auto measure_and_score = [&] {
        if (search.kolmogorov_smirnov)
            measure_ks_sides(all_sides, search, node.bin_count);
        else if (search.jensen_shannon || search.concept)
            measure_all_sides(all_sides, search, node.bin_count);
        else
            psi_of_sides(all_sides, search, node.bin_count);
        scored.clear();
        for (const ColumnSides &sides : all_sides) score_column_sides(sides, search, scored);
    };
    measure_and_score();
    // the sides summed in code order: near ties are summed again in the measure's own order
    if (search.first_appearance &&
        order_near_ties(all_sides, scored, search.rule.maximize, listed, node, buffers, bucketed, columns))
        measure_and_score();
    // figures summed apart from the measure's own order are confirmed by the hooks
    const bool confirm = search.concept || plan.confirm;
    // psi and the Jensen-Shannon distance over fixed numeric bins sum their
    // sides as the measures do (NumPy's logarithm and pairwise sums, SciPy's
    // steps): the winner's score is read, not measured
    const bool native_scores = !search.concept && (!search.kolmogorov_smirnov || plan.exact_values);
    // the side of the winner the Kolmogorov-Smirnov search left unmeasured
    // (it could not decide the split) measured now from its counts, which
    // hold a bin per value where the scores are read: the child it makes
    // keeps it, rather than masking and sorting its rows' values again
    if (native_scores && search.kolmogorov_smirnov) measure_winners_open_side(all_sides, scored, search, node.bin_count);
    // the sides' buffers kept for the next node, each at its column's place
    size_t spare_bytes = 0;
    for (ColumnSides &sides : all_sides) {
        const size_t index = (size_t)(sides.column - columns.data());
        per_column[index] = std::move(sides);
    }
    for (const ColumnSides &sides : per_column) spare_bytes += column_sides_bytes(sides);
    all_sides.clear();
    if (spare_bytes <= kSpareSidesBytes) spare_sides() = std::move(per_column);
    return pick_drift_split(self, anode, scored, search.rule.maximize, confirm, native_scores, listed);
}

}  // namespace

void forget_kept_node_counts() {
    spare_sides().clear();
    spare_sides().shrink_to_fit();
    if (std::shared_ptr<PreparedColumns> kept_in = last_kept_in().lock()) kept_in->kept_nodes.clear();
    last_kept_in().reset();
}

nb::object find_best_split(nb::handle self, nb::handle anode) {
    if (native_search_allowed(self, anode)) {
        nb::object hits = accuracy_hits_of(self);
        if (!hits.is_none() && anode.attr("y_mask").is(anode.attr("x_mask"))) {
            std::optional<nb::object> found = native_split_search(self, anode, hits);
            if (found) return *found;
        }
        nb::object rate_codes = rate_codes_of(self);
        if (!rate_codes.is_none() && anode.attr("y_mask").is(anode.attr("x_mask"))) {
            std::optional<nb::object> found = native_split_search(self, anode, rate_codes, true);
            if (found) return *found;
        }
        HeldBinPlan plan = psi_bins_of(self);
        if (plan) {
            std::optional<nb::object> found = native_psi_search(self, anode, *plan);
            if (found) return *found;
        }
    }
    SearchBest best;
    nb::object x_columns = self.attr("x_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        if (!truthy(replaceable(self, "is_split_feature", trees::kTreeHook)(feature))) continue;
        require_rule_name(feature);  // a feature no rule can name is refused, not left out
        search_column_with_hooks(self, anode, feature, best);
        log_debug(self, {nb::str("Best Split "), in_quotes(best.split)});
    }
    return best.split;
}

}  // namespace zq::trees
