// Module zorq_quorvel.core.calculation_handlers: per-data-type registries of
// calculation and histogram handlers, and the default histogram bucketing that
// serves every data type without a handler of its own.
//
// The bucket counting runs natively over the sample buffers. Missing values
// (NaN, None, pandas' NA and NaT) are left out of every histogram: they are
// no bucket or category, and each fraction is a share of the values present,
// so a sample whose values are all missing has NaN in every bucket.
// Numeric samples are counted without the interpreter lock by
// numpy.histogram's rule; infinite values are missing values too: like NaN
// they take no part in equal-width bins, quantiles or breakpoints and are
// counted nowhere. Booleans are the numbers 0 and 1 (two categories with
// is_categorical). Category counts follow the counter semantics of the
// interpreter on the very objects the samples hand out, missing values aside:
// - numeric arrays: values are equal as numbers are; integer and boolean
//   arrays of different kinds are compared as integers where numpy joins them
//   without loss;
// - categorical series (numeric or text categories of one dtype): counted on
//   their codes, the category values matched as a counter matches them;
// - object arrays: one pass under the lock with the objects' own hash and
//   equality (identity first, as a dict does); exact str and float compare
//   natively;
// - fixed-width text arrays: counted natively without the lock;
// - anything else (lists, mixed types, extension dtypes): counted on the
//   objects of each sample and of their concatenation, exactly as three
//   counters would.
#include "core/calculation_handlers.h"
#include "host/caller_records.h"

#include <cmath>
#include <cstring>

#include "host/arrays.h"
#include "kernels/histogram.h"

using namespace zq;

namespace {

// ---------------------------------------------------------------- array views

using arrays::dtype_kind;
using arrays::is_ndarray;
using arrays::ndim_of;
using arrays::numeric_view;
using arrays::raw_view;
using arrays::NumericView;
using arrays::RawView;

// ---------------------------------------------------------------- results

nb::list fractions(const std::vector<int64_t> &counts, Py_ssize_t len) {
    nb::list out;
    if (len == 0) return out;
    const double d = (double)len;
    for (int64_t c : counts) out.append(nb::float_((double)c / d));
    return out;
}

// Per-category shares of the `present` values of a sample of `len` items:
// none for an empty sample, NaN in every category for a sample whose values
// are all missing.
nb::list present_fractions(const std::vector<int64_t> &counts, Py_ssize_t len, int64_t present) {
    if (len == 0) return nb::list();
    if (present <= 0) {
        nb::list out;
        for (size_t k = 0; k < counts.size(); ++k) out.append(nb::float_(NAN));
        return out;
    }
    return fractions(counts, (Py_ssize_t)present);
}

int64_t total_of(const std::vector<int64_t> &counts) {
    int64_t total = 0;
    for (int64_t count : counts) total += count;
    return total;
}

// Fractions of two samples in which every value present is counted in some
// category.
nb::object present_pair(const std::vector<int64_t> &first, Py_ssize_t len_e, const std::vector<int64_t> &second,
                        Py_ssize_t len_n) {
    return nb::make_tuple(present_fractions(first, len_e, total_of(first)),
                          present_fractions(second, len_n, total_of(second)));
}

// ---------------------------------------------------------------- missing values

using histogram::MissingMarkers;

// ---------------------------------------------------------------- object keys

// Keys equal as a dict finds them: identity, then equal hashes and ==.
bool keys_equal(PyObject *stored, PyObject *o) {
    if (stored == o) return true;
    PyTypeObject *ts = Py_TYPE(stored), *to = Py_TYPE(o);
    if (ts == &PyUnicode_Type && to == &PyUnicode_Type) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(stored);
        if (n != PyUnicode_GET_LENGTH(o) || PyUnicode_KIND(stored) != PyUnicode_KIND(o)) return false;
        return std::memcmp(PyUnicode_DATA(stored), PyUnicode_DATA(o), (size_t)n * PyUnicode_KIND(o)) == 0;
    }
    if (ts == &PyFloat_Type && to == &PyFloat_Type) return PyFloat_AS_DOUBLE(stored) == PyFloat_AS_DOUBLE(o);
    // arbitrary code may run: keep both alive across the comparison
    Py_INCREF(o);
    Py_INCREF(stored);
    int r = PyObject_RichCompareBool(stored, o, Py_EQ);
    Py_DECREF(stored);
    Py_DECREF(o);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

using histogram::runs_no_code;

// Open-addressing table of Python objects (held by reference) with dict
// semantics, counting per entry. Used with the interpreter lock held.
// Objects already seen are found again by address through a small cache, so
// a sample that repeats the same objects is counted without hashing them.
class ObjectTable {
public:
    struct Entry {
        PyObject *key;
        Py_hash_t hash;
        int64_t count;
    };
    std::vector<Entry> entries;  // in order of first appearance

    ObjectTable() {
        rehash(64);
        seen_.assign(SEEN_SLOTS, Seen{nullptr, 0});
    }
    ~ObjectTable() {
        for (Entry &e : entries) Py_DECREF(e.key);
        for (Seen &s : seen_)
            if (s.obj) Py_DECREF(s.obj);
    }
    ObjectTable(const ObjectTable &) = delete;
    ObjectTable &operator=(const ObjectTable &) = delete;

    // index of the entry for `o`, added when absent
    size_t add(PyObject *o) {
        size_t si = seen_slot(o);
        if (seen_[si].obj == o) return seen_[si].idx;
        // only this path runs hashes and comparisons; a key of another type
        // got into the table through here too, so its own equality (run
        // when later objects are compared with it) is covered as well
        ran_code_ = ran_code_ || !runs_no_code(o);
        Py_hash_t h = PyObject_Hash(o);
        if (h == -1 && PyErr_Occurred()) throw nb::python_error();
        size_t idx = find(o, h);
        if (idx == NONE) {
            size_t i = (size_t)mix((uint64_t)h) & mask_;
            while (slots_[i] >= 0) i = (i + 1) & mask_;
            Py_INCREF(o);
            slots_[i] = (int64_t)entries.size();
            entries.push_back(Entry{o, h, 0});
            if (entries.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
            idx = entries.size() - 1;
        }
        // remember the address (held, so it cannot be reused by another object)
        Seen &s = seen_[si];
        if (!s.obj && seen_count_ < SEEN_SLOTS / 2) {
            Py_INCREF(o);
            s.obj = o;
            s.idx = idx;
            ++seen_count_;
        }
        return idx;
    }

    // True once an object's own hash or equality may have run (any code).
    bool may_have_run_code() const { return ran_code_; }

    // count of the entry equal to `o` (hash `h`), 0 when absent
    int64_t count_of(PyObject *o, Py_hash_t h) const {
        size_t idx = find(o, h);
        return idx == NONE ? 0 : entries[idx].count;
    }

private:
    static constexpr size_t NONE = (size_t)-1;
    static constexpr size_t SEEN_SLOTS = 8192;
    struct Seen {
        PyObject *obj;
        size_t idx;
    };
    std::vector<int64_t> slots_;
    std::vector<Seen> seen_;  // direct-mapped by address
    size_t mask_ = 0, seen_count_ = 0;
    bool ran_code_ = false;

    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return x;
    }
    static size_t seen_slot(PyObject *o) { return (size_t)mix((uint64_t)(uintptr_t)o >> 4) & (SEEN_SLOTS - 1); }

    size_t find(PyObject *o, Py_hash_t h) const {
        size_t i = (size_t)mix((uint64_t)h) & mask_;
        while (slots_[i] >= 0) {
            const Entry &e = entries[(size_t)slots_[i]];
            if (e.key == o || (e.hash == h && keys_equal(e.key, o))) return (size_t)slots_[i];
            i = (i + 1) & mask_;
        }
        return NONE;
    }
    void rehash(size_t cap) {
        slots_.assign(cap, -1);
        mask_ = cap - 1;
        for (size_t j = 0; j < entries.size(); ++j) {
            size_t i = (size_t)mix((uint64_t)entries[j].hash) & mask_;
            while (slots_[i] >= 0) i = (i + 1) & mask_;
            slots_[i] = (int64_t)j;
        }
    }
};

// Beyond this many distinct objects in a sample, counting them by address
// first saves nothing: each item is looked up in the table directly.
constexpr size_t MOST_ADDRESSES = size_t(1) << 16;

// Both samples are object arrays of a few distinct objects, each of the
// interpreter's own text, numbers or None: the items are counted by address
// without the lock (kernels::count_distinct_words), then each distinct
// object is looked up once, side by side in order of first appearance, which
// gives the very categories and counts of the item-by-item pass. Each
// object is read again where its array holds it, under the lock; an invalid
// handle when an array changed meanwhile, holds more distinct objects or
// one whose hash or equality could run code.
nb::object object_categories_by_address(const RawView (&views)[2], Py_ssize_t len_e, Py_ssize_t len_n) {
    kernels::WordCounts tallies[2];
    bool counted = true;
    {
        nb::gil_scoped_release release;
        for (int side = 0; side < 2 && counted; ++side)
            counted = kernels::count_distinct_words(views[side].data, views[side].size, views[side].stride,
                                                    MOST_ADDRESSES, tallies[side]);
    }
    if (!counted) return nb::object();
    // looked up before the objects are read: a first lookup may run the
    // interpreter, and so other threads that change the arrays
    MissingMarkers missing;
    std::vector<nb::object> objects[2];  // held: nothing else may drop them
    for (int side = 0; side < 2; ++side) {
        const kernels::WordCounts &tally = tallies[side];
        for (size_t i = 0; i < tally.words.size(); ++i) {
            PyObject *o = *reinterpret_cast<PyObject *const *>(views[side].data + tally.positions[i] * views[side].stride);
            if (reinterpret_cast<uintptr_t>(o) != tally.words[i]) return nb::object();
            if (!o) o = Py_None;
            if (!runs_no_code(o)) return nb::object();
            objects[side].push_back(nb::borrow(o));
        }
    }
    ObjectTable table;
    std::vector<int64_t> ce, cn;
    for (int side = 0; side < 2; ++side) {
        std::vector<int64_t> &mine = side == 0 ? ce : cn;
        for (size_t i = 0; i < objects[side].size(); ++i) {
            if (missing.is_missing(objects[side][i].ptr())) continue;
            size_t idx = table.add(objects[side][i].ptr());
            if (idx >= ce.size()) {
                ce.resize(idx + 1, 0);
                cn.resize(idx + 1, 0);
            }
            mine[idx] += tallies[side].counts[i];
        }
    }
    return present_pair(ce, len_e, cn, len_n);
}

// Both samples are object arrays: their concatenation holds the very same
// objects, so one table serves the three counters.
nb::object object_categories(nb::handle ea, nb::handle na, Py_ssize_t len_e, Py_ssize_t len_n) {
    const RawView views[2] = {raw_view(ea), raw_view(na)};
    nb::object by_address = object_categories_by_address(views, len_e, len_n);
    if (by_address.is_valid()) return by_address;
    MissingMarkers missing;
    ObjectTable table;
    std::vector<int64_t> ce, cn;
    for (int side = 0; side < 2; ++side) {
        nb::handle a = side == 0 ? ea : na;
        std::vector<int64_t> &mine = side == 0 ? ce : cn;
        RawView v = raw_view(a);
        for (int64_t i = 0; i < v.size; ++i) {
            // re-read each item: a comparison may have run code that changed the array
            PyObject *o = *reinterpret_cast<PyObject *const *>(v.data + i * v.stride);
            if (!o) o = Py_None;
            // held while its hash and equality run: that code may replace the
            // item in the array and drop the array's reference to it
            nb::object held = nb::borrow(o);
            if (missing.is_missing(held.ptr())) continue;
            size_t idx = table.add(held.ptr());
            if (idx >= ce.size()) {
                ce.resize(idx + 1, 0);
                cn.resize(idx + 1, 0);
            }
            ++mine[idx];
            // once the table has run an object's own hash or equality, that
            // code may have resized or replaced the array's buffer: the view
            // is taken again after each item from then on
            if (table.may_have_run_code()) v = raw_view(a);
        }
    }
    return present_pair(ce, len_e, cn, len_n);
}

// The general case: counters over the concatenation and over each sample, on
// the objects that iterating each of them hands out.
nb::object generic_categories(nb::handle e, nb::handle n, Py_ssize_t len_e, Py_ssize_t len_n) {
    nb::object combined = imp("numpy.concatenate")(nb::make_tuple(e, n));
    MissingMarkers missing;
    ObjectTable all, te, tn;
    // the values present in each sample: a value of a sample that equals
    // none of the concatenation's (numpy may have converted it there) is
    // present but in no category
    int64_t present = 0;
    auto fill = [&missing, &present](nb::handle seq, ObjectTable &t, bool count) {
        present = 0;
        nb::object it = checked(PyObject_GetIter(seq.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object o = nb::steal(item);
            if (missing.is_missing(o.ptr())) continue;
            ++present;
            size_t idx = t.add(o.ptr());
            if (count) ++t.entries[idx].count;
        }
        if (PyErr_Occurred()) throw nb::python_error();
    };
    fill(combined, all, false);
    fill(e, te, true);
    int64_t present_e = present;
    fill(n, tn, true);
    int64_t present_n = present;
    std::vector<int64_t> ce, cn;
    ce.reserve(all.entries.size());
    cn.reserve(all.entries.size());
    for (const ObjectTable::Entry &k : all.entries) {
        ce.push_back(te.count_of(k.key, k.hash));
        cn.push_back(tn.count_of(k.key, k.hash));
    }
    return nb::make_tuple(present_fractions(ce, len_e, present_e), present_fractions(cn, len_n, present_n));
}

// The sample's values as a numpy array when iterating the sample hands out
// objects of the same values (a plain ndarray, or a pandas series backed by a
// numpy array of numbers, booleans or objects); otherwise an invalid handle.
nb::object plain_array(nb::handle x) {
    if (is_ndarray(x)) return nb::borrow(x);
    PyObject *pd = PyImport_GetModule(nb::str("pandas").ptr());
    if (!pd) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object pandas = nb::steal(pd);
    if (!nb::hasattr(pandas, "Series") || !zq::isinstance(x, pandas.attr("Series"))) return nb::object();
    nb::object dtype = x.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return nb::object();
    std::string k = nb::cast<std::string>(dtype.attr("kind"));
    if (k != "b" && k != "i" && k != "u" && k != "f" && k != "O") return nb::object();
    nb::object arr = x.attr("to_numpy")();
    return is_ndarray(arr) ? arr : nb::object();
}

// A pandas series of categorical dtype, or an invalid handle.
nb::object categorical_series(nb::handle x) {
    PyObject *pd = PyImport_GetModule(nb::str("pandas").ptr());
    if (!pd) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object pandas = nb::steal(pd);
    if (!nb::hasattr(pandas, "Series") || !nb::hasattr(pandas, "CategoricalDtype") ||
        !zq::isinstance(x, pandas.attr("Series")) || !zq::isinstance(x.attr("dtype"), pandas.attr("CategoricalDtype")))
        return nb::object();
    return nb::borrow(x);
}

// Two categorical series counted on their codes. Iterating such a series
// hands out its category values, and numpy's array of it holds the same
// values, so the counters see one category per distinct value: the category
// values of both series are matched with the interpreter's hash and equality
// (as a counter matches them) and the codes are counted natively. This holds
// for categories of one numpy dtype on both sides: numbers, booleans or text.
// Missing values (code -1) are left out. Anything else gives an invalid
// handle.
nb::object coded_categories(nb::handle e, nb::handle n, Py_ssize_t len_e, Py_ssize_t len_n) {
    nb::object ce = categorical_series(e), cn = categorical_series(n);
    if (!ce.is_valid() || !cn.is_valid()) return nb::object();
    nb::object cats_e = ce.attr("dtype").attr("categories"), cats_n = cn.attr("dtype").attr("categories");
    nb::object dtype = cats_e.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype")) || !py_eq(dtype, cats_n.attr("dtype"))) return nb::object();
    char kind = dtype_kind(cats_e);
    if (kind != 'O' && kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return nb::object();
    nb::object codes_e = ce.attr("array").attr("codes"), codes_n = cn.attr("array").attr("codes");
    NumericView ve, vn;
    if (!numeric_view(codes_e, ve) || !numeric_view(codes_n, vn) || ve.view.size != len_e || vn.view.size != len_n)
        return nb::object();
    ObjectTable table;
    std::vector<int64_t> ids[2];
    for (int side = 0; side < 2; ++side) {
        nb::object values = (side == 0 ? cats_e : cats_n).attr("tolist")();
        std::vector<int64_t> &mine = ids[side];
        mine.push_back(kernels::LEFT_OUT_CATEGORY);  // a missing value
        for (nb::handle value : values) {
            if (kind == 'O' && Py_TYPE(value.ptr()) != &PyUnicode_Type) return nb::object();
            mine.push_back((int64_t)table.add(value.ptr()));
        }
    }
    int64_t nids = (int64_t)table.entries.size();
    kernels::CategoryCounts cc;
    bool ok;
    {
        nb::gil_scoped_release release;
        ok = kernels::count_coded_categories(ve.view, ids[0].data(), ids[0].size(), vn.view, ids[1].data(), ids[1].size(),
                                       nids, cc);
    }
    if (!ok) return nb::object();
    return present_pair(cc.first, len_e, cc.second, len_n);
}

nb::object categorical_pair(nb::handle e, nb::handle n, Py_ssize_t len_e, Py_ssize_t len_n) {
    nb::object coded = coded_categories(e, n, len_e, len_n);
    if (coded.is_valid()) return coded;
    nb::object ea = plain_array(e), na = plain_array(n);
    if (ea.is_valid() && na.is_valid() && ndim_of(ea) == 1 && ndim_of(na) == 1) {
        NumericView ve, vn;
        if (numeric_view(ea, ve) && numeric_view(na, vn)) {
            kernels::CategoryCounts cc;
            bool ok = true;
            {
                nb::gil_scoped_release release;
                if (ve.view.kind == vn.view.kind)
                    kernels::count_categories(ve.view, vn.view, cc);
                else
                    ok = kernels::count_integer_categories(ve.view, vn.view, cc);
            }
            if (ok) return present_pair(cc.first, len_e, cc.second, len_n);
        }
        char ke = dtype_kind(ea), kn = dtype_kind(na);
        if (ke == 'O' && kn == 'O') return object_categories(ea, na, len_e, len_n);
        if (ke == kn && (ke == 'U' || ke == 'S') && nb::cast<bool>(ea.attr("dtype").attr("isnative")) &&
            nb::cast<bool>(na.attr("dtype").attr("isnative"))) {
            RawView re = raw_view(ea), rn = raw_view(na);
            int cs = ke == 'U' ? 4 : 1;
            kernels::TextView te{re.data, re.size, re.stride, re.itemsize, cs};
            kernels::TextView tn{rn.data, rn.size, rn.stride, rn.itemsize, cs};
            kernels::CategoryCounts cc;
            {
                nb::gil_scoped_release release;
                kernels::count_text_categories(te, tn, cc);
            }
            return present_pair(cc.first, len_e, cc.second, len_n);
        }
    }
    return generic_categories(e, n, len_e, len_n);
}

// ---------------------------------------------------------------- numeric

// The bucket count given by the caller: a positive whole number.
int64_t bucket_count(nb::handle o) {
    if (PyFloat_Check(o.ptr()) && !PyIndex_Check(o.ptr())) {
        double d = PyFloat_AsDouble(o.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!std::isfinite(d) || d != std::floor(d))
            raise_value_error("number_of_bins must be a positive whole number, not " + zq::repr(o) + ".");
        if (d < 1) raise_value_error("number_of_bins must be a positive whole number, not " + zq::repr(o) + ".");
        if (d > 1e15) raise_value_error("number_of_bins is too large: " + zq::repr(o) + ".");
        return (int64_t)d;
    }
    if (!PyIndex_Check(o.ptr()))
        raise_type_error("number_of_bins must be a whole number, not " +
                         nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(o.ptr())).attr("__name__")) + ".");
    nb::object idx = checked(PyNumber_Index(o.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) raise_value_error("number_of_bins is too large: " + zq::repr(o) + ".");
    if (overflow < 0 || v < 1)
        raise_value_error("number_of_bins must be a positive whole number, not " + zq::repr(o) + ".");
    return (int64_t)v;
}

// The percentage grid i / n * 100, i = 0..n.
std::vector<double> percentage_grid(int64_t n) {
    std::vector<double> percentages((size_t)n + 1);
    for (int64_t i = 0; i <= n; ++i) percentages[(size_t)i] = (double)i / (double)n * 100.0;
    return percentages;
}

nb::object float_array(const std::vector<double> &v) {
    nb::list l;
    for (double d : v) l.append(nb::float_(d));
    return imp("numpy.array")(l, nb::arg("dtype") = imp("numpy.float64"));
}

// Native form of explicit edges: doubles (mode 1) or int64 (mode 2); mode 0
// when numpy must count (NaN, decreasing, fewer than two edges, other dtypes).
struct Edges {
    int mode = 0;
    std::vector<double> doubles;
    std::vector<int64_t> integers;
    nb::object array;  // the numpy array of the edges, when one exists
};

void settle_float_edges(Edges &native_edges) {
    native_edges.mode = 0;
    if (native_edges.doubles.size() < 2) return;
    for (size_t k = 0; k < native_edges.doubles.size(); ++k) {
        if (std::isnan(native_edges.doubles[k])) return;
        if (k && native_edges.doubles[k - 1] > native_edges.doubles[k]) return;
    }
    native_edges.mode = 1;
}

void edges_from_array(Edges &native_edges, nb::handle arr) {
    native_edges.array = nb::borrow(arr);
    native_edges.mode = 0;
    NumericView v;
    if (!numeric_view(arr, v)) return;
    kernels::NumKind k = v.view.kind;
    if (k == kernels::NumKind::F64 || k == kernels::NumKind::F32) {
        native_edges.doubles.resize((size_t)v.view.size);
        for (int64_t j = 0; j < v.view.size; ++j)
            native_edges.doubles[(size_t)j] = k == kernels::NumKind::F64 ? ((const double *)v.view.data)[j * v.view.stride]
                                                  : (double)((const float *)v.view.data)[j * v.view.stride];
        settle_float_edges(native_edges);
        return;
    }
    if (!kernels::is_integer_kind(k) || k == kernels::NumKind::U64) return;
    native_edges.integers.resize((size_t)v.view.size);
    for (int64_t j = 0; j < v.view.size; ++j) {
        int64_t x = 0;
        switch (k) {
            case kernels::NumKind::I8: x = ((const int8_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::I16: x = ((const int16_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::I32: x = ((const int32_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::I64: x = ((const int64_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::U8: x = ((const uint8_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::U16: x = ((const uint16_t *)v.view.data)[j * v.view.stride]; break;
            case kernels::NumKind::U32: x = ((const uint32_t *)v.view.data)[j * v.view.stride]; break;
            default: return;
        }
        native_edges.integers[(size_t)j] = x;
    }
    if (native_edges.integers.size() < 2) return;
    for (size_t j = 1; j < native_edges.integers.size(); ++j)
        if (native_edges.integers[j - 1] > native_edges.integers[j]) return;
    native_edges.mode = 2;
}

nb::list no_value_fractions(int64_t nbins, Py_ssize_t len) {
    nb::list out;
    if (len == 0) return out;
    for (int64_t k = 0; k < nbins; ++k) out.append(nb::float_(NAN));
    return out;
}

// Per-bucket shares of the values present in `arr` (NaN left out of both
// the counts and the whole); values outside the edges are present but in no
// bucket, as numpy.histogram counts them.
nb::list count_sample(nb::handle arr, Py_ssize_t len, Edges &native_edges) {
    nb::list empty;
    if (len == 0) return empty;
    NumericView v;
    if (native_edges.mode != 0 && numeric_view(arr, v) && v.view.kind != kernels::NumKind::Bool && v.view.size == len) {
        size_t m = native_edges.mode == 1 ? native_edges.doubles.size() : native_edges.integers.size();
        std::vector<int64_t> counts(m - 1, 0);
        int64_t missing = 0;
        {
            nb::gil_scoped_release release;
            if (native_edges.mode == 1) {
                kernels::count_buckets(v.view, native_edges.doubles.data(), m, counts.data(), &missing);
            } else {
                kernels::count_buckets_i64(v.view, native_edges.integers.data(), m, counts.data());
                missing = kernels::count_missing(v.view);
            }
        }
        if (missing == len) return no_value_fractions((int64_t)m - 1, len);
        return fractions(counts, len - (Py_ssize_t)missing);
    }
    if (!native_edges.array.is_valid()) native_edges.array = float_array(native_edges.doubles);
    nb::object values = nb::borrow(arr);
    if (dtype_kind(arr) == 'f') values = arr[imp("numpy.isfinite")(arr)];
    nb::object counts = imp("numpy.histogram")(values, native_edges.array)[0];
    Py_ssize_t present = nb::cast<Py_ssize_t>(values.attr("size"));
    if (present == 0) return no_value_fractions((int64_t)py_len(counts), len);
    nb::object frac = checked(PyNumber_TrueDivide(counts.ptr(), nb::int_(present).ptr()));
    return nb::borrow<nb::list>(frac.attr("tolist")());
}

// Both samples counted as count_sample counts each (float edges, numbers
// read in place), their parts on one set of threads; false, with nothing
// counted, when either cannot be counted so.
bool count_sample_pair(nb::handle ea, nb::handle na, Py_ssize_t len_e, Py_ssize_t len_n, const Edges &native_edges,
                       nb::list &fractions_expected, nb::list &fractions_new) {
    if (native_edges.mode != 1 || len_e == 0 || len_n == 0) return false;
    NumericView ve, vn;
    if (!numeric_view(ea, ve) || !numeric_view(na, vn)) return false;
    for (const NumericView *view : {&ve, &vn})
        if (view->view.kind == kernels::NumKind::Bool) return false;
    if (ve.view.size != len_e || vn.view.size != len_n) return false;
    const size_t m = native_edges.doubles.size();
    std::vector<int64_t> counts[2] = {std::vector<int64_t>(m - 1, 0), std::vector<int64_t>(m - 1, 0)};
    int64_t *count_rows[2] = {counts[0].data(), counts[1].data()};
    int64_t missing[2] = {0, 0};
    {
        const kernels::NumView views[2] = {ve.view, vn.view};
        nb::gil_scoped_release release;
        kernels::count_buckets_of_samples(views, 2, native_edges.doubles.data(), m, count_rows, missing);
    }
    const Py_ssize_t lengths[2] = {len_e, len_n};
    nb::list *results[2] = {&fractions_expected, &fractions_new};
    for (int side = 0; side < 2; ++side)
        *results[side] = missing[side] == lengths[side]
                             ? no_value_fractions((int64_t)m - 1, lengths[side])
                             : fractions(counts[side], lengths[side] - (Py_ssize_t)missing[side]);
    return true;
}

// An object array that holds only the interpreter's numbers and None.
bool numbers_and_none(nb::handle array) {
    if (ndim_of(array) != 1) return false;
    for (nb::handle item : array.attr("tolist")()) {
        PyObject *o = item.ptr();
        if (o != Py_None && !PyFloat_CheckExact(o) && !PyLong_CheckExact(o)) return false;
    }
    return true;
}

// The sample as numbers: booleans are 0 and 1, and numbers with None among
// them are floats with NaN for None.
nb::object numeric_array(nb::handle sample) {
    nb::object array = histogram::numbers_of(sample);
    char kind = dtype_kind(array);
    if (kind == 'b') return array.attr("astype")(imp("numpy.uint8"));
    if (kind == 'O' && numbers_and_none(array)) return array.attr("astype")(imp("numpy.float64"));
    return array;
}

// The combined sample without its NaN and infinite values (floating
// dtypes); an invalid handle when nothing is left.
nb::object finite_values(nb::handle combined) {
    nb::object np = imp("numpy");
    if (dtype_kind(combined) != 'f') return nb::borrow(combined);
    nb::object finite = np.attr("isfinite")(combined);
    nb::object kept = nb::borrow(combined);
    if (!truthy(finite.attr("all")())) kept = kept[finite];
    if (py_len(kept) == 0) return nb::object();
    return kept;
}

// Integers beyond 2**53 have no exact float64: equal-width edges and
// quantiles, computed as doubles, would put values that differ into one
// bucket. Where either sample holds such an integer, both samples become
// their exact offsets from the smaller minimum (uint64, so the whole int64
// range fits), which moves every edge by the same amount and so no value to
// another bucket.
void offset_large_integers(nb::object &first, nb::object &second) {
    nb::object np = imp("numpy");
    nb::object *samples[2] = {&first, &second};
    nb::object lowest, highest;
    for (nb::object *sample : samples) {
        char kind = dtype_kind(*sample);
        if (kind != 'i' && kind != 'u') return;
        if (ndim_of(*sample) != 1 || py_len(*sample) == 0) continue;
        nb::object low = nb::int_(np.attr("min")(*sample)), high = nb::int_(np.attr("max")(*sample));
        if (!lowest.is_valid() || low < lowest) lowest = low;
        if (!highest.is_valid() || high > highest) highest = high;
    }
    if (!lowest.is_valid()) return;
    nb::object exact = nb::int_(int64_t(1) << 53);
    nb::object magnitude_low = checked(PyNumber_Absolute(lowest.ptr()));
    nb::object magnitude_high = checked(PyNumber_Absolute(highest.ptr()));
    if (!(magnitude_low > exact) && !(magnitude_high > exact)) return;
    nb::object all_bits = checked(PyLong_FromUnsignedLongLong(UINT64_MAX));
    if (highest - lowest > all_bits) return;  // no uint64 holds the span
    // x - lowest taken modulo 2**64 is exact, as the true difference lies in [0, 2**64)
    nb::object base = np.attr("uint64")(checked(PyNumber_And(lowest.ptr(), all_bits.ptr())));
    for (nb::object *sample : samples)
        *sample = np.attr("subtract")(sample->attr("astype")(np.attr("uint64")), base);
}

// Integers beyond int64 held as objects (see histogram::exact_integers):
// both samples become their offsets from the smaller minimum, taken exactly
// by the interpreter, as uint64. A span beyond 2**64 is shifted right until
// it fits, which keeps the order of the values and their place among
// equal-width edges but for the rounding a double of the offset has anyway.
void offset_integer_objects(nb::object &first, nb::object &second) {
    nb::object np = imp("numpy"), smallest = imp("builtins.min"), largest = imp("builtins.max");
    nb::object lowest = smallest(smallest(first), smallest(second));
    first = np.attr("subtract")(first, lowest);
    second = np.attr("subtract")(second, lowest);
    nb::object highest = largest(largest(first), largest(second));
    const long long bits = nb::cast<long long>(highest.attr("bit_length")());
    if (bits > 64) {
        nb::object shift = nb::int_(bits - 64);
        first = np.attr("right_shift")(first, shift);
        second = np.attr("right_shift")(second, shift);
    }
    first = first.attr("astype")(np.attr("uint64"));
    second = second.attr("astype")(np.attr("uint64"));
}

// NaN and infinite values are missing values: they take no part in
// equal-width bins, quantiles or explicit breakpoints and are never counted,
// neither in a bucket nor in the whole the fractions are taken of.
nb::object numeric_pair(nb::handle e, nb::handle n, Py_ssize_t len_e, Py_ssize_t len_n, int64_t nbins,
                        nb::handle bucket_type, nb::handle breakpoints) {
    nb::object np = imp("numpy");
    nb::object ea, na;
    histogram::ExactForm form;
    // integers beyond 2**53 held as objects are counted on their values
    // present, as integers (missing values count in no bucket and not in the
    // whole, as below)
    if (histogram::exact_integers(histogram::numbers_of(e), histogram::numbers_of(n), ea, na, form) &&
        form != histogram::ExactForm::Numbers && (form == histogram::ExactForm::Int64 || breakpoints.is_none())) {
        if (form == histogram::ExactForm::Integers) offset_integer_objects(ea, na);
        len_e = py_len(ea);
        len_n = py_len(na);
    } else {
        ea = numeric_array(e);
        na = numeric_array(n);
    }
    // explicit integer breakpoints count integers exactly (numpy's own rule)
    if (breakpoints.is_none()) offset_large_integers(ea, na);
    Edges native_edges;
    if (!breakpoints.is_none()) {
        edges_from_array(native_edges, np.attr("asarray")(breakpoints));
    } else if (py_eq(bucket_type, nb::str("bins"))) {
        NumericView ve, vn;
        kernels::EdgeStatus status = kernels::EdgeStatus::Unsupported;
        if (numeric_view(ea, ve) && numeric_view(na, vn) && ve.view.kind == vn.view.kind) {
            kernels::NumView views[2] = {ve.view, vn.view};
            nb::gil_scoped_release release;
            status = kernels::equal_width_edges(views, 2, nbins, native_edges.doubles);
        }
        if (status == kernels::EdgeStatus::NoNumbers) return nb::make_tuple(no_value_fractions(nbins, len_e), no_value_fractions(nbins, len_n));
        if (status == kernels::EdgeStatus::Ok) {
            settle_float_edges(native_edges);
        } else {
            nb::object combined = finite_values(np.attr("concatenate")(nb::make_tuple(ea, na)));
            if (!combined.is_valid()) return nb::make_tuple(no_value_fractions(nbins, len_e), no_value_fractions(nbins, len_n));
            // samples of two kinds: the edges of their common type
            NumericView vc;
            if (numeric_view(combined, vc) && kernels::equal_width_edges(&vc.view, 1, nbins, native_edges.doubles) ==
                                                  kernels::EdgeStatus::Ok) {
                settle_float_edges(native_edges);
            } else {
                nb::object lo = np.attr("min")(combined), hi = np.attr("max")(combined);
                nb::object edges = histogram::scale_range(float_array(percentage_grid(nbins)), lo, hi);
                // the last edge is the largest value itself, which rounding could miss
                edges[nb::int_(-1)] = hi;
                edges_from_array(native_edges, edges);
            }
        }
    } else if (py_eq(bucket_type, nb::str("quantiles"))) {
        nb::object combined = finite_values(np.attr("concatenate")(nb::make_tuple(ea, na)));
        if (!combined.is_valid()) return nb::make_tuple(no_value_fractions(nbins, len_e), no_value_fractions(nbins, len_n));
        nb::object percentages = float_array(percentage_grid(nbins));
        nb::object dtype = combined.attr("dtype");
        char k = dtype_kind(combined);
        nb::object edges;
        // one call for float64 and integer data gives the very values of one
        // call per percentage; float32 and others keep their per-value dtype
        if (py_eq(dtype, np.attr("float64")) || k == 'i' || k == 'u') {
            // the concatenation is ours: numpy may partition it in place
            edges = np.attr("percentile")(combined, percentages, nb::arg("overwrite_input") = true);
        } else {
            nb::list parts;
            for (nb::handle q : percentages) parts.append(np.attr("percentile")(combined, q));
            edges = np.attr("array")(parts);
        }
        edges_from_array(native_edges, edges);
    } else {
        native_edges.doubles = percentage_grid(nbins);
        settle_float_edges(native_edges);
    }
    nb::list fractions_expected, fractions_new;
    if (!count_sample_pair(ea, na, len_e, len_n, native_edges, fractions_expected, fractions_new)) {
        fractions_expected = count_sample(ea, len_e, native_edges);
        fractions_new = count_sample(na, len_n, native_edges);
    }
    return nb::make_tuple(fractions_expected, fractions_new);
}

}  // namespace

namespace zq {
namespace histogram {

nb::object numbers_of(nb::handle sample) {
    nb::object dtype = nb::getattr(sample, "dtype", nb::none());
    if (!dtype.is_none() && !zq::isinstance(dtype, imp("numpy.dtype")) && nb::hasattr(sample, "to_numpy")) {
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (PyUnicode_Check(kind.ptr()) && PyUnicode_GetLength(kind.ptr()) == 1 &&
            std::string("biuf").find(nb::cast<std::string>(kind)) != std::string::npos)
            return kw_call(sample.attr("to_numpy"), {},
                           {{"dtype", imp("numpy.float64")}, {"na_value", nb::float_(NAN)}});
    }
    return imp("numpy.asarray")(sample);
}

namespace {

// The numbers of one sample as exact_integers reads them.
struct IntegerScan {
    bool numbers = true;        // only numbers and missing values
    bool large = false;         // an integer of the interpreter's beyond 2**53, held as an object
    bool integers = true;       // every value present an integer
    bool within_int64 = true;   // every integer present within int64
    nb::list present;           // the values present
};

IntegerScan scan_integers(nb::handle array, const MissingMarkers &missing) {
    IntegerScan scan;
    const char kind = is_ndarray(array) && ndim_of(array) == 1 ? dtype_kind(array) : '\0';
    if (kind != 'O' && kind != 'i' && kind != 'u' && kind != 'f') {
        scan.numbers = false;
        return scan;
    }
    const bool objects = kind == 'O';
    const long long exact = 1LL << 53;
    // numpy's numbers come out as the interpreter's, objects as they are
    for (nb::handle value : array.attr("tolist")()) {
        PyObject *o = value.ptr();
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow) scan.within_int64 = false;
            if (objects && (overflow || v > exact || v < -exact)) scan.large = true;
        } else if (PyFloat_CheckExact(o)) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(o))) continue;
            scan.integers = false;
        } else if (objects && missing.is_missing(o)) {
            continue;
        } else {
            scan.numbers = false;
            return scan;
        }
        scan.present.append(value);
    }
    return scan;
}

}  // namespace

bool exact_integers(nb::handle first, nb::handle second, nb::object &first_values, nb::object &second_values,
                    ExactForm &form) {
    MissingMarkers missing;
    nb::handle samples[2] = {first, second};
    IntegerScan scans[2];
    bool scanned[2] = {false, false}, large = false;
    // object arrays first: only they can hold the integers in question
    for (int side = 0; side < 2; ++side) {
        if (!is_ndarray(samples[side]) || dtype_kind(samples[side]) != 'O') continue;
        scans[side] = scan_integers(samples[side], missing);
        scanned[side] = true;
        if (!scans[side].numbers) return false;
        large = large || scans[side].large;
    }
    if (!large) return false;
    for (int side = 0; side < 2; ++side) {
        if (!scanned[side]) scans[side] = scan_integers(samples[side], missing);
        if (!scans[side].numbers || py_len(scans[side].present) == 0) return false;
    }
    form = !scans[0].integers || !scans[1].integers             ? ExactForm::Numbers
           : scans[0].within_int64 && scans[1].within_int64 ? ExactForm::Int64
                                                              : ExactForm::Integers;
    nb::object np = imp("numpy");
    nb::object dtype = form == ExactForm::Int64 ? np.attr("int64") : np.attr("object_");
    first_values = np.attr("array")(scans[0].present, nb::arg("dtype") = dtype);
    second_values = np.attr("array")(scans[1].present, nb::arg("dtype") = dtype);
    return true;
}

nb::object scale_range(nb::handle input, nb::handle min, nb::handle max) {
    nb::object np = imp("numpy");
    nb::object x = nb::borrow(input);
    nb::object neg = checked(PyNumber_Negative(np.attr("min")(x).ptr()));
    x = checked(PyNumber_InPlaceAdd(x.ptr(), neg.ptr()));
    nb::object span = checked(PyNumber_Subtract(max.ptr(), min.ptr()));
    nb::object factor = checked(PyNumber_TrueDivide(span.ptr(), np.attr("max")(x).ptr()));
    x = checked(PyNumber_InPlaceMultiply(x.ptr(), factor.ptr()));
    x = checked(PyNumber_InPlaceAdd(x.ptr(), min.ptr()));
    return x;
}

nb::object bucket_pair(nb::handle expected, nb::handle actual, nb::handle number_of_bins, nb::handle bucket_type,
                       nb::handle is_categorical, nb::handle breakpoints) {
    Py_ssize_t len_e = py_len(expected), len_n = py_len(actual);
    // Two empty samples have no buckets at all.
    if (len_e == 0 && len_n == 0) return nb::make_tuple(nb::list(), nb::list());
    int64_t nbins = 0;
    if (number_of_bins.is_none() && breakpoints.is_none()) {
        double sturges = 1.0 + 3.322 * std::log10((double)(len_e + len_n));
        nbins = std::max<int64_t>(10, (int64_t)std::nearbyint(sturges));
    }
    if (truthy(is_categorical)) return categorical_pair(expected, actual, len_e, len_n);
    if (!number_of_bins.is_none() && breakpoints.is_none()) nbins = bucket_count(number_of_bins);
    return numeric_pair(expected, actual, len_e, len_n, nbins, bucket_type, breakpoints);
}

nb::object bucket_pair_fn(nb::handle m, const char *name) {
    return fn(m, name,
              Sig()
                  .at("expected_dist", "np.ndarray")
                  .at("new_dist", "np.ndarray")
                  .at("number_of_bins", "int", nb::none())
                  .at("bucket_type", "str", nb::str("bins"))
                  .at("is_categorical", "bool", nb::bool_(false))
                  .at("breakpoints", "List[float]", nb::none())
                  .stars("kwargs")
                  .returns("Tuple[List[float], List[float]]"),
              [](nb::handle expected_dist, nb::handle new_dist, nb::handle number_of_bins, nb::handle bucket_type,
                 nb::handle is_categorical, nb::handle breakpoints, nb::dict) {
                  return bucket_pair(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints);
              });
}

nb::object scale_range_fn(nb::handle m) {
    return fn(m, "scale_range", Sig().a("input").a("min").a("max"),
              &scale_range);
}

}  // namespace histogram
}  // namespace zq

namespace {

// ---------------------------------------------------------------- registries

// The registries are read from the module at call time, so rebinding them
// (or swapping them in a test) is honoured.
nb::object histogram_handlers() {
    return replaceable(calculation::calculation_handlers_module, "HISTOGRAM_CALCULATION_HANDLERS",
                       calculation::kHandlerRegistry);
}

nb::object generic_handlers() {
    return replaceable(calculation::calculation_handlers_module, "GENERIC_CALCULATION_HANDLERS",
                       calculation::kHandlerRegistry);
}

void register_histogram_handler(nb::handle atype, nb::handle handler) {
    nb::object table = histogram_handlers();
    if (PyObject_SetItem(table.ptr(), atype.ptr(), handler.ptr()) < 0) throw nb::python_error();
}

nb::object get_histogram_calculator(nb::handle atype) {
    return histogram_handlers().attr("get")(atype, calculation::default_histogram_handler.get());
}

// Stores `handler` under GENERIC_CALCULATION_HANDLERS[calculation_name][atype]
// and hands it back, so the registering decorator leaves the function as it is.
nb::object register_calculation(nb::handle calculation_name, nb::handle atype, nb::handle handler) {
    nb::object inner = getitem(generic_handlers(), calculation_name);
    if (PyObject_SetItem(inner.ptr(), atype.ptr(), handler.ptr()) < 0) throw nb::python_error();
    return nb::borrow(handler);
}

// The decorator that registers a function as `calculation_name` for `atype`.
nb::object proxy_calculation_for_type(nb::handle module, nb::handle calculation_name, nb::handle atype) {
    nb::object name = nb::borrow(calculation_name), type = nb::borrow(atype);
    return fn(module, "wrapped_register", Sig().at("handler", "Callable").returns("Callable"),
              [name, type](nb::handle handler) { return register_calculation(name, type, handler); },
              {"", "proxy_calculation_for_type.<locals>.wrapped_register", ""});
}

// The handler registered as `calculation_name` for exactly `atype`, or None.
nb::object get_calculation_handler(nb::handle calculation_name, nb::handle atype) {
    nb::object inner = getitem(generic_handlers(), calculation_name);
    PyObject *handler = PyObject_GetItem(inner.ptr(), atype.ptr());
    if (!handler) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(handler);
}

// ---------------------------------------------------------------- binding

void def_imported_names(nb::module_ &m) {
    m.attr("Counter") = imp("collections.Counter");
    m.attr("defaultdict") = imp("collections.defaultdict");
    for (const char *name : {"Any", "Callable", "List", "Optional", "Tuple", "Type"})
        m.attr(name) = imp("typing").attr(name);
    m.attr("np") = imp("numpy");
}

void def_registries(nb::module_ &m) {
    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = nb::dict();
    m.attr("GENERIC_CALCULATION_HANDLERS") = imp("collections.defaultdict")(imp("builtins.dict"));
    m.attr("register_histogram_handler") =
        fn(m, "register_histogram_handler", Sig().at("atype", "Any").at("handler", "Callable"),
           &register_histogram_handler);
    m.attr("proxy_calculation_for_type") =
        fn(m, "proxy_calculation_for_type", Sig().at("calculation_name", "str").at("atype", "Type[Any]"),
           [m](nb::handle calculation_name, nb::handle atype) { return proxy_calculation_for_type(m, calculation_name, atype); });
    m.attr("get_histogram_calculator") = fn(m, "get_histogram_calculator", Sig().at("atype", "Any").returns("Callable"),
                                            &get_histogram_calculator);
    m.attr("get_calculation_handler") =
        fn(m, "get_calculation_handler",
           Sig().at("calculation_name", "str").at("atype", "Any").returns("Optional[Callable]"),
           [](nb::handle calculation_name, nb::handle atype) { return ::get_calculation_handler(calculation_name, atype); });
}

void def_histograms(nb::module_ &m) {
    m.attr("scale_range") = histogram::scale_range_fn(m);
    calculation::default_histogram_handler.define(m, histogram::bucket_pair_fn(m, "default_histogram_handler"));
}

}  // namespace

namespace zq::calculation {

nb::object get_calculation_handler(nb::handle calculation_name, nb::handle atype) {
    return ::get_calculation_handler(calculation_name, atype);
}

nb::object get_histogram_calculator(nb::handle atype) { return ::get_histogram_calculator(atype); }

MetricParams metric_calculation_params(nb::handle result, nb::handle dataset) {
    auto [data, predictions, target, exclude_labels] =
        record_fields<4>(result,
                         "The result of " + zq::str(dataset.type().attr("__name__")) + ".get_metric_calculation_params()",
                         "a tuple (data, predictions, target, labels to leave out)");
    return {data, predictions, target, exclude_labels};
}

HandledPredictions handled_predictions(nb::handle result, nb::handle handler) {
    auto [frame, prediction_label] =
        record_fields<2>(result,
                         "The result of the predictions handler " +
                             zq::str(nb::getattr(handler, "__qualname__", nb::repr(handler))),
                         "a pair (data with the predictions, name of the prediction column)");
    return {frame, prediction_label};
}

nb::object registered_histogram_handler(nb::handle atype) { return histogram_handlers().attr("get")(atype); }

nb::object register_calculation(nb::handle calculation_name, nb::handle atype, nb::handle handler) {
    return ::register_calculation(calculation_name, atype, handler);
}

void register_histogram(nb::handle atype, nb::handle handler) {
    ::register_histogram_handler(atype, handler);
}

}  // namespace zq::calculation

ZQ_MODULE(init_core_calculation_handlers, "zorq_quorvel.core.calculation_handlers") {
    m.attr("__doc__") = "\nAbstract away calculation details\n\n";
    def_imported_names(m);
    def_registries(m);
    def_histograms(m);
}
