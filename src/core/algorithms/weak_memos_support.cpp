// Weakly held per-node memos.
#include "core/algorithms/weak_memos_support.h"
#include <algorithm>
#include <stdexcept>
#include <string>

namespace zq::trees {

// Keeps results and column reads that the segment trees would otherwise repeat. NodeMemo::get
// searches a recency-ordered list whose tree and node references are weak, and their callback
// clears out dead entries. SharedTreeInputs forms a per-thread stack of open searches; the free
// functions values_dtype and values_column ask the innermost one first and read the frame or array
// directly when it does not hold the values. A frame has to pass through read or array_of before
// record_of, column or dtype_of accept it, since those throw for unknown values.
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
    // Calling a dead weak reference gives None. Survivors keep their order, and the dropped
    // entries' objects are released only when `alive` goes out of scope, after entries_ already
    // holds the survivors.
    for (Entry &entry : entries_)
        if (!entry.tree_reference().is_none() && !entry.node_reference().is_none()) alive.push_back(std::move(entry));
    entries_.swap(alive);
}

nb::object NodeMemo::get(nb::handle tree, nb::handle node, nb::handle argument,
                         const std::function<nb::object()> &compute) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry &entry = entries_[i];
        // A dead reference gives None, so a new tree placed at a dead one's address cannot match
        // the old entry.
        if (!entry.tree_reference().is(tree) || !entry.node_reference().is(node)) continue;
        // Identity is tried first, which spares a comparison and lets a NaN object match itself.
        if (!entry.argument.is(argument) && !py_eq(entry.argument, argument)) continue;
        // The entry is moved out before the erase shifts the rest: with A, B, C held, a hit on C
        // leaves C, A, B.
        Entry hit = std::move(entry);
        entries_.erase(entries_.begin() + (std::ptrdiff_t)i);
        entries_.insert(entries_.begin(), std::move(hit));
        return entries_.front().result;
    }
    // Runs before the memo is touched, so a throwing compute leaves nothing behind, and no index
    // or reference into entries_ is held across the call.
    nb::object result = compute();
    Entry entry{reference_to(tree), reference_to(node), nb::borrow(argument), result};
    entries_.insert(entries_.begin(), std::move(entry));
    // With capacity 2 and A, B held, adding C gives C, A, B and drops B, the least recently used.
    // At capacity 0 the result is still returned but not held.
    if (entries_.size() > capacity_) entries_.pop_back();
    return result;
}

}  // namespace zq::trees

namespace zq::trees {

namespace {
thread_local SharedTreeInputs *open_inputs = nullptr;
}  // namespace

SharedTreeInputs::SharedTreeInputs() : outer_(open_inputs) { open_inputs = this; }

// Reopens whatever was open before, so nested instances must be destroyed in reverse order and on
// the thread that created them.
SharedTreeInputs::~SharedTreeInputs() { open_inputs = outer_; }

SharedTreeInputs *SharedTreeInputs::current() { return open_inputs; }

namespace {

// Whether each column of `frame` reads, one at a time, as the frame's array
// holds it: NumPy dtypes of numbers, booleans and objects (a date or an
// extension dtype converts otherwise column by column than frame-wide).
bool reads_by_column(nb::handle frame) {
    if (!zq::isinstance(frame, imp("pandas.DataFrame"))) return false;
    nb::object numpy_dtype = imp("numpy.dtype");
    for (nb::handle dtype : frame.attr("dtypes")) {
        if (!zq::isinstance(dtype, numpy_dtype)) return false;
        std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        // One unsuitable column decides for the whole frame: a datetime64 column has kind M, so
        // its frame is read through its array. A frame without columns passes.
        if (kind.size() != 1 || std::string("biufcO").find(kind) == std::string::npos) return false;
    }
    return true;
}

// The dtype of frame.to_numpy(): the frame's dtypes alone decide it, so that
// of its first zero rows is the same.
nb::object array_dtype(nb::handle frame) {
    nb::object none_rows = getitem(frame.attr("iloc"), nb::slice(nb::int_(0), nb::int_(0), nb::none()));
    return none_rows.attr("to_numpy")().attr("dtype");
}

// Selects by position, so duplicate column labels do not matter.
nb::object frame_column(nb::handle frame, Py_ssize_t position) {
    return getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
}

}  // namespace

// Matches by identity only, so an equal copy is not found. The None test keeps a None argument
// from matching a frame whose array is not made yet. The pointer stays valid only until read_
// grows.
SharedTreeInputs::Read *SharedTreeInputs::find(nb::handle values) {
    for (Read &read : read_)
        if (read.frame.is(values) || (!read.array.is_none() && read.array.is(values))) return &read;
    return nullptr;
}

const SharedTreeInputs::Read *SharedTreeInputs::find(nb::handle values) const {
    for (const Read &read : read_)
        if (read.frame.is(values) || (!read.array.is_none() && read.array.is(values))) return &read;
    return nullptr;
}

SharedTreeInputs::Read &SharedTreeInputs::added(nb::handle frame) {
    for (Read &read : read_)
        if (read.frame.is(frame)) return read;
    read_.push_back(Read{nb::borrow(frame), nb::none(), nb::object(), nullptr, {}});
    return read_.back();
}

nb::object SharedTreeInputs::read(nb::handle frame) {
    // The reference survives the array_of call below, because that call finds this same frame and
    // appends nothing.
    Read &read = added(frame);
    // Once the array exists it is handed out even for a frame that could be read by column.
    if (!read.array.is_none() || !reads_by_column(frame)) return array_of(frame);
    return read.frame;
}

nb::object SharedTreeInputs::array_of(nb::handle frame) {
    Read &read = added(frame);
    if (read.array.is_none()) read.array = frame.attr("to_numpy")();
    return read.array;
}

bool SharedTreeInputs::holds(nb::handle values) const { return find(values) != nullptr; }

// The frame and its array lead to the same slot. The type is erased, so callers must agree on what
// they store, and the reference must not be kept while further frames are added.
std::shared_ptr<void> &SharedTreeInputs::record_of(nb::handle values) {
    if (Read *read = find(values)) return read->record;
    throw std::logic_error("record_of: values the search did not read");
}

nb::object SharedTreeInputs::float_column(nb::handle values, Py_ssize_t position) {
    Read *read = find(values);
    if (!read) return nb::none();
    // A None result is stored too, so a column that is not float64 is examined once.
    for (const auto &[known, column] : read->float_columns)
        if (known == position) return column;
    nb::object column = frame_column(read->frame, position), result = nb::none();
    nb::object dtype = column.attr("dtype");
    // The dtype class is checked first because pandas' own Float64 extension dtype also reports
    // kind f. A float32 column has itemsize 4 and yields None.
    if (zq::isinstance(dtype, imp("numpy.dtype")) && nb::cast<std::string>(dtype.attr("kind")) == "f" &&
        nb::cast<int>(dtype.attr("itemsize")) == 8)
        result = imp("numpy.ascontiguousarray")(column.attr("to_numpy")());
    read->float_columns.emplace_back(position, result);
    return result;
}

namespace {

// The rows `rows` (all where null) of a frame's column at `position`, of
// `dtype`: the frame's own values selected, then converted, as the frame's
// array converts them.
nb::object column_as(nb::handle frame, Py_ssize_t position, nb::handle dtype, nb::handle rows) {
    nb::object values = frame_column(frame, position).attr("to_numpy")();
    // Selecting before converting limits the conversion to the chosen rows.
    if (rows.is_valid()) values = getitem(values, rows);
    if (nb::borrow(values.attr("dtype")).equal(dtype)) return values;
    // In a frame of one int64 and one float64 column the array is float64, so the integer 3 comes
    // back as 3.0.
    return imp("numpy.asarray")(values, nb::arg("dtype") = dtype);
}

}  // namespace

nb::object SharedTreeInputs::column(nb::handle values, Py_ssize_t position, nb::handle rows) {
    Read *read = find(values);
    if (!read) throw std::logic_error("column: values the search did not read");
    if (!read->array.is_none()) {
        nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
        return getitem(read->array, nb::make_tuple(rows.is_valid() ? nb::borrow(rows) : all, position));
    }
    return column_as(read->frame, position, dtype_of(values), rows);
}

nb::object SharedTreeInputs::dtype_of(nb::handle values) {
    Read *read = find(values);
    if (!read) throw std::logic_error("dtype_of: values the search did not read");
    if (!read->array.is_none()) return read->array.attr("dtype");
    // Kept after the first request, so reading many columns derives the dtype once without making
    // the array.
    if (!read->dtype.is_valid()) read->dtype = array_dtype(read->frame);
    return read->dtype;
}

const char *frame_attribute(bool of_x) { return of_x ? "_x_frame" : "_y_frame"; }
const char *array_attribute(bool of_x) { return of_x ? "_x" : "_y"; }

nb::object tree_values(nb::handle tree, bool of_x) {
    nb::object frame = nb::getattr(tree, frame_attribute(of_x), nb::none());
    if (!frame.is_none()) return frame;
    return tree.attr(of_x ? "x" : "y");
}

nb::object kept_frame(nb::handle values) {
    if (zq::isinstance(values, imp("pandas.DataFrame"))) return nb::borrow(values);
    return nb::none();
}

nb::object SharedTreeInputs::remembered(nb::handle frame, nb::handle key, const std::function<nb::object()> &compute) {
    for (const Remembered &known : remembered_)
        if (known.frame.is(frame) && (known.key.is(key) || py_eq(known.key, key))) return known.value;
    // If compute throws, nothing is remembered. The entry then holds the frame strongly, so its
    // identity cannot pass to another frame while the entry exists.
    nb::object value = compute();
    remembered_.push_back(Remembered{nb::borrow(frame), nb::borrow(key), value});
    return value;
}

void SharedTreeInputs::forget(const std::function<bool(nb::handle key)> &drop) {
    // The test sees only the key, so a picked key is dropped for every frame it was remembered
    // under.
    remembered_.erase(std::remove_if(remembered_.begin(), remembered_.end(),
                                     [&](const Remembered &known) { return drop(known.key); }),
                      remembered_.end());
}

nb::object values_dtype(nb::handle values) {
    if (SharedTreeInputs *open = SharedTreeInputs::current(); open && open->holds(values)) return open->dtype_of(values);
    if (zq::isinstance(values, imp("pandas.DataFrame"))) return array_dtype(values);
    return values.attr("dtype");
}

nb::object values_column(nb::handle values, Py_ssize_t position, nb::handle rows) {
    if (SharedTreeInputs *open = SharedTreeInputs::current(); open && open->holds(values))
        return open->column(values, position, rows);
    // With no open search holding the frame, the dtype is derived again on each call.
    if (zq::isinstance(values, imp("pandas.DataFrame"))) return column_as(values, position, array_dtype(values), rows);
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    return getitem(values, nb::make_tuple(rows.is_valid() ? nb::borrow(rows) : all, position));
}

}  // namespace zq::trees
