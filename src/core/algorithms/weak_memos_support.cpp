// Weakly held per-node memos.
#include "core/algorithms/weak_memos_support.h"
#include <stdexcept>

namespace zq::trees {

nb::object NodeMemo::reference_to(nb::handle target) {
    if (!purge_.is_valid()) {
        // the callback only drops entries; it holds nothing but the memo, which lives for the process
        NodeMemo *memo = this;
        purge_ = fn(nb::handle(), "drop_dead_entries", Sig().a("reference"), [memo](nb::handle) { memo->drop_dead(); });
    }
    return imp("weakref.ref")(target, purge_);
}

void NodeMemo::drop_dead() {
    std::vector<Entry> alive;
    for (Entry &entry : entries_)
        if (!entry.tree_reference().is_none() && !entry.node_reference().is_none()) alive.push_back(std::move(entry));
    entries_.swap(alive);
}

nb::object NodeMemo::get(nb::handle tree, nb::handle node, nb::handle argument,
                         const std::function<nb::object()> &compute) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry &entry = entries_[i];
        if (!entry.tree_reference().is(tree) || !entry.node_reference().is(node)) continue;
        if (!entry.argument.is(argument) && !py_eq(entry.argument, argument)) continue;
        Entry hit = std::move(entry);
        entries_.erase(entries_.begin() + (std::ptrdiff_t)i);
        entries_.insert(entries_.begin(), std::move(hit));
        return entries_.front().result;
    }
    nb::object result = compute();
    Entry entry{reference_to(tree), reference_to(node), nb::borrow(argument), result};
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > capacity_) entries_.pop_back();
    return result;
}

}  // namespace zq::trees

namespace zq::trees {

namespace {
thread_local SharedTreeInputs *open_inputs = nullptr;
}  // namespace

SharedTreeInputs::SharedTreeInputs() : outer_(open_inputs) { open_inputs = this; }

SharedTreeInputs::~SharedTreeInputs() { open_inputs = outer_; }

SharedTreeInputs *SharedTreeInputs::current() { return open_inputs; }

nb::object SharedTreeInputs::array_of(nb::handle frame) {
    for (const Read &read : read_)
        if (read.frame.is(frame)) return read.array;
    read_.push_back(Read{nb::borrow(frame), frame.attr("to_numpy")(), nullptr, {}});
    return read_.back().array;
}

bool SharedTreeInputs::holds(nb::handle array) const {
    for (const Read &read : read_)
        if (read.array.is(array)) return true;
    return false;
}

std::shared_ptr<void> &SharedTreeInputs::record_of(nb::handle array) {
    for (Read &read : read_)
        if (read.array.is(array)) return read.record;
    throw std::logic_error("record_of: an array the search did not read");
}

nb::object SharedTreeInputs::float_column(nb::handle array, Py_ssize_t position) {
    for (Read &read : read_) {
        if (!read.array.is(array)) continue;
        for (const auto &[known, values] : read.float_columns)
            if (known == position) return values;
        nb::object values = nb::none();
        nb::object column =
            getitem(read.frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
        nb::object dtype = column.attr("dtype");
        if (zq::isinstance(dtype, imp("numpy.dtype")) && nb::cast<std::string>(dtype.attr("kind")) == "f" &&
            nb::cast<int>(dtype.attr("itemsize")) == 8)
            values = imp("numpy.ascontiguousarray")(column.attr("to_numpy")());
        read.float_columns.emplace_back(position, values);
        return values;
    }
    return nb::none();
}

nb::object SharedTreeInputs::remembered(nb::handle frame, nb::handle key, const std::function<nb::object()> &compute) {
    for (const Remembered &known : remembered_)
        if (known.frame.is(frame) && (known.key.is(key) || py_eq(known.key, key))) return known.value;
    nb::object value = compute();
    remembered_.push_back(Remembered{nb::borrow(frame), nb::borrow(key), value});
    return value;
}

}  // namespace zq::trees
