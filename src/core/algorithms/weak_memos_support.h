// Weakly held memos of the segment tree modules: a least-recently-used memo
// per tree and node, and records kept per frame or per tree while it lives.
#pragma once

#include "host/held_records.h"
#include "host/host.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zq::trees {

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

namespace zq::trees {

// What the trees of one search share, for the length of that search: the
// frames handed to its trees, read a column at a time (the frame's values as
// one array are made only when a tree is asked for them), and the columns the
// split search prepares of those frames (sorted or factorised once per
// search). The search that opens it owns the frames and keeps them unchanged
// while it is open; one is open per thread at most, and a tree built while
// none is open keeps its own array.
class SharedTreeInputs {
public:
    SharedTreeInputs();
    ~SharedTreeInputs();
    SharedTreeInputs(const SharedTreeInputs &) = delete;
    SharedTreeInputs &operator=(const SharedTreeInputs &) = delete;

    // The open one of this thread, or null.
    static SharedTreeInputs *current();
    // What a tree of the search keeps of `frame`: the frame itself where its
    // columns can be read one at a time as its array holds them (columns of
    // NumPy's numeric, boolean and object dtypes), else its array.
    nb::object read(nb::handle frame);
    // frame.to_numpy(), made the first time the frame is asked for.
    nb::object array_of(nb::handle frame);
    // Whether `values` is a frame this search read or the array of one (and
    // so unchanged while it is open).
    bool holds(nb::handle values) const;
    // The record kept for a frame this search read (or its array), null until set.
    std::shared_ptr<void> &record_of(nb::handle values);
    // The column at `position` of the frame this search read (given as the
    // frame or its array), as float64 values where the frame holds it so;
    // else None.
    nb::object float_column(nb::handle values, Py_ssize_t position);
    // The column at `position` of a frame this search read (or of its
    // array), as the frame's array holds it; made anew at each call.
    nb::object column(nb::handle values, Py_ssize_t position, nb::handle rows = nb::handle());
    // The dtype of the array of a frame this search read (or of that array).
    nb::object dtype_of(nb::handle values);

    // What `compute` gives for a frame the search handed its trees and a
    // key, computed the first time it is asked for.
    nb::object remembered(nb::handle frame, nb::handle key, const std::function<nb::object()> &compute);
    // Drops what was remembered under the keys `drop` picks (no later tree
    // of the search reads them).
    void forget(const std::function<bool(nb::handle key)> &drop);

private:
    struct Remembered {
        nb::object frame, key, value;
    };
    std::vector<Remembered> remembered_;
    struct Read {
        nb::object frame, array;  // the array: None until made
        nb::object dtype;         // the array's dtype, once asked for
        std::shared_ptr<void> record;
        std::vector<std::pair<Py_ssize_t, nb::object>> float_columns;
    };
    Read *find(nb::handle values);
    const Read *find(nb::handle values) const;
    Read &added(nb::handle frame);
    std::vector<Read> read_;
    SharedTreeInputs *outer_;
};

// What a tree reads of its frame x (or y): its array, or the frame itself
// where the tree keeps its frame and makes the array only when asked for it
// (see SharedTreeInputs::read). The package's own readers go through this
// and values_column, so that a search never makes the array.
nb::object tree_values(nb::handle tree, bool of_x);

// The column at `position` of what tree_values gives, as the frame's array
// holds it (of the array's dtype: objects where the frame mixes kinds); with
// `rows` (a row selector), only those rows of it.
nb::object values_column(nb::handle values, Py_ssize_t position, nb::handle rows = nb::handle());

// The dtype of the frame's array (of what tree_values gives).
nb::object values_dtype(nb::handle values);

// The frame whose columns values_column reads, or None for an array.
nb::object kept_frame(nb::handle values);

// The attribute names of a tree's kept frame and array.
const char *frame_attribute(bool of_x);
const char *array_attribute(bool of_x);

}  // namespace zq::trees
