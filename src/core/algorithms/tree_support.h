// Shared pieces of the segment tree modules: text conversion that keeps every
// character, weakly held per-node memos, and the registry through which a
// concrete tree offers its split scoring to the native split search.
#pragma once

#include "core/algorithms/abstract_decision_tree.h"
#include "host/arrays.h"
#include "host/caller_records.h"
#include "host/host.h"
#include "kernels/concept_drift_split.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zq::trees {

// The UTF-8 bytes of a str object; lone surrogates pass through unchanged.
inline std::string utf8(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
    return std::string(data, (size_t)size);
}

// The str object of UTF-8 bytes made by `utf8`.
inline nb::str text(const std::string &bytes) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "surrogatepass")));
}

// list(iterable)
inline nb::list list_of(nb::handle values) { return nb::borrow<nb::list>(checked(PySequence_List(values.ptr()))); }

// The labels of `columns` that are not in `excluded`, in the order of `columns`.
inline nb::list labels_not_in(nb::handle columns, nb::handle excluded) {
    nb::list names;
    for (nb::handle label : columns)
        if (!py_contains(excluded, label)) names.append(label);
    return names;
}

// str(value) / format(value, "") as bytes.
inline std::string str_of(nb::handle value) { return utf8(checked(PyObject_Str(value.ptr()))); }
inline std::string format_of(nb::handle value, const char *spec = "") {
    nb::object formatted = checked(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    return utf8(formatted);
}

// pandas.factorize(values)
using arrays::Factorized;
inline Factorized factorized(nb::handle values) { return arrays::factorized_of(imp("pandas.factorize")(values)); }

// The categorical and the continuous columns a guess names. `source` names
// the guess in the refusal of a result that is no such pair (a tree class
// may override its guess).
struct ColumnKinds {
    nb::object categorical, continuous;
};
inline ColumnKinds column_kinds(nb::handle guessed, const char *source) {
    auto [categorical, continuous] = record_fields<2>(guessed, std::string("The result of ") + source,
                                                      "a pair (categorical columns, continuous columns)");
    return {categorical, continuous};
}

// Whether a node score is missing: None, a float NaN, or a value numpy calls
// NaN (a value numpy cannot test is not missing).
inline bool is_nan_or_none(nb::handle score) {
    if (score.is_none()) return true;
    if (PyFloat_Check(score.ptr())) return std::isnan(PyFloat_AS_DOUBLE(score.ptr()));
    try {
        return truthy(imp("numpy.isnan")(score));
    } catch (nb::python_error &) {
        return false;
    }
}

// An abstract method with a default body a subclass may reach through the base.
template <class F>
void abstract_with_body(ClassNs &ns, const char *name, Sig sig, F &&body, const char *doc) {
    ns.ns[name] = imp("abc.abstractmethod")(ns.function(name, std::move(sig), std::forward<F>(body), doc));
}

inline nb::object base_tree_class() {
    return zorq_base_decision_tree_class.get();
}

// ZorqBaseDecisionTree.__init__(self, ...) with the settings every concrete
// tree passes on, plus the caller's further keywords.
inline void init_base_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
                           nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle maximize,
                           nb::handle find_most_granular, nb::handle split_on_features, nb::dict kwargs) {
    nb::dict base_kwargs;
    base_kwargs["x"] = x;
    base_kwargs["y"] = y;
    base_kwargs["continuous"] = continuous;
    base_kwargs["categorical"] = categorical;
    base_kwargs["threshold"] = threshold;
    base_kwargs["min_samples"] = min_samples;
    base_kwargs["max_depth"] = max_depth;
    base_kwargs["maximize"] = maximize;
    base_kwargs["find_most_granular"] = find_most_granular;
    base_kwargs["split_on_features"] = split_on_features;
    for (auto [key, value] : kwargs) base_kwargs[key] = value;
    call_kw(base_tree_class().attr("__init__"), nb::make_tuple(self), base_kwargs);
}

// A process-wide least-recently-used memo of at most `capacity` results, keyed
// by a tree and a node (by identity) and an optional argument (by value).
// Trees and nodes are held weakly: an entry leaves the memo when either dies.
class NodeMemo {
public:
    explicit NodeMemo(size_t capacity) : capacity_(capacity) {}

    // The held result for the key, or the result of `compute`, then held.
    nb::object get(nb::handle tree, nb::handle node, nb::handle argument,
                   const std::function<nb::object()> &compute);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        nb::object tree_reference, node_reference, argument, result;
    };
    void drop_dead();
    nb::object reference_to(nb::handle target);

    size_t capacity_;
    std::vector<Entry> entries_;  // most recently used first
    nb::object purge_;            // weak-reference callback that drops dead entries
};

// The split scoring a concrete tree offers to the native search: for a tree
// whose hooks are the package's own, the per-row hits (a boolean array over
// the rows of x, true where the prediction is right), or None when the native
// search does not know the tree's scoring.
using HitsProvider = std::function<nb::object(nb::handle tree)>;
void register_accuracy_scoring(nb::handle score_split_function, HitsProvider provider);

// The hits of a tree whose score_split is registered, else None.
nb::object accuracy_hits_of(nb::handle tree);

// The score-feature bins of every row that the native drift search sums:
// for psi, the bin of each row of x and of y (contiguous int32 arrays); for
// concept drift, the (target class, feature class) cell of each row, -1 where
// either is missing.
struct BinPlan {
    nb::object x_bins, y_bins;
    int64_t bin_count = 0;
    // set for concept drift: the cells' tables and the measure over them
    std::optional<kernels::ConceptTables> concept_tables;
    // figures summed apart from the measure's own order are confirmed through
    // the hooks (psi over categories; always for concept drift)
    bool confirm = false;
};
using HeldBinPlan = std::shared_ptr<const BinPlan>;

// The drift scoring a concrete tree offers to the native search: for a tree
// scored by the registered measure through its own hooks, its bin plan, else
// no plan (null).
using BinsProvider = std::function<HeldBinPlan(nb::handle tree)>;
void register_psi_scoring(nb::handle score_split_function, BinsProvider provider);

// The bin plan of a tree whose score_split is registered, else null.
HeldBinPlan psi_bins_of(nb::handle tree);

// A record (a struct with named fields) as a Python object: a capsule that
// shares the record, so a table kept in a Python dictionary holds named
// fields rather than tuples read by position.
template <class Record>
nb::capsule record_capsule(std::shared_ptr<Record> record) {
    auto *kept = new std::shared_ptr<Record>(std::move(record));
    return nb::capsule(kept, [](void *held) noexcept { delete static_cast<std::shared_ptr<Record> *>(held); });
}

// The record of a capsule made by record_capsule (null for another object).
template <class Record>
std::shared_ptr<Record> capsule_record(nb::handle held) {
    if (!nb::isinstance<nb::capsule>(held)) return nullptr;
    return *static_cast<const std::shared_ptr<Record> *>(nb::borrow<nb::capsule>(held).data());
}

// Records kept per frame (by identity) and a further key, while the frame
// lives. A frame cannot be hashed, so the table is keyed by the frame's id
// and the key; each entry holds a weak reference that tells whether the frame
// at that id is still the one recorded, and leaves the table when it dies.
template <class Record>
class PerFrameRecords {
public:
    // The record kept for the frame and key, or null.
    std::shared_ptr<Record> find(nb::handle frame, nb::handle key) {
        nb::object slot = slot_of(frame, key);
        if (!table().contains(slot)) return nullptr;
        std::shared_ptr<Entry> entry = capsule_record<Entry>(table()[slot]);
        if (!entry || !entry->frame_reference().is(frame)) return nullptr;
        return entry->record;
    }
    // Keeps `record` for the frame and key, in place of any earlier one.
    std::shared_ptr<Record> keep(nb::handle frame, nb::handle key, Record record) {
        nb::object slot = slot_of(frame, key);
        bool first = !table().contains(slot);
        auto entry = std::make_shared<Entry>();
        entry->frame_reference = imp("weakref.ref")(frame);
        entry->record = std::make_shared<Record>(std::move(record));
        table()[slot] = record_capsule(entry);
        if (first) imp("weakref.finalize")(frame, table().attr("pop"), slot, nb::none());
        return entry->record;
    }

private:
    struct Entry {
        nb::object frame_reference;
        std::shared_ptr<Record> record;
    };
    static nb::object slot_of(nb::handle frame, nb::handle key) {
        return nb::make_tuple(nb::int_((intptr_t)frame.ptr()), key);
    }
    nb::dict &table() {
        if (!table_.is_valid()) table_ = nb::dict();
        return table_;
    }
    nb::dict table_;
};

// One record per tree, kept while the tree lives: a weak dictionary keyed by
// the tree holds each record in a capsule. A tree that cannot be hashed gets
// no record.
template <class Record>
class PerTreeRecords {
public:
    // Whether the tree can have a record (it can be hashed).
    static bool can_hold(nb::handle tree) {
        if (PyObject_Hash(tree.ptr()) != -1) return true;
        PyErr_Clear();
        return false;
    }
    // The tree's record, or null.
    std::shared_ptr<Record> find(nb::handle tree) {
        if (!can_hold(tree)) return nullptr;
        return capsule_record<Record>(table().attr("get")(tree, nb::none()));
    }
    // Keeps `record` for the tree, in place of any earlier one, and returns
    // it as kept (null for a tree that cannot have one).
    std::shared_ptr<Record> keep(nb::handle tree, Record record) {
        if (!can_hold(tree)) return nullptr;
        auto kept = std::make_shared<Record>(std::move(record));
        table()[tree] = record_capsule(kept);
        return kept;
    }

private:
    nb::object &table() {
        if (!table_.is_valid()) table_ = imp("weakref.WeakKeyDictionary")();
        return table_;
    }
    nb::object table_;
};

}  // namespace zq::trees
