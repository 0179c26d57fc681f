// Views of numpy arrays for the native kernels: see arrays.h.
#include "host/arrays.h"
#include "host/context_manager.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace zq {
namespace arrays {

namespace {

// Gives native code a pointer, a length and a stride for numpy arrays, and turns pandas' nullable
// columns into plain numpy values. Numeric arrays are reached through the buffer protocol and
// arrays of other dtypes through `__array_interface__`; both fall back to a contiguous copy when
// items cannot be read in place. The text functions walk such a raw view and number the strings
// with a hash table that holds borrowed pointers. A view's pointer is good only while the owner
// stored beside it lives. The plain forms build on one another, from column to frame to numpy
// array.
int64_t int_attr(nb::handle o, const char *name) { return nb::cast<int64_t>(o.attr(name)); }

// True when items of `itemsize` bytes aligned to `alignment` can be read in
// place: the first item is aligned and every step is a whole number of items.
bool readable_in_place(const char *data, int64_t stride, int64_t itemsize, int64_t alignment) {
    // Zero-width items would make the remainder below divide by zero.
    if (itemsize <= 0) return true;
    // A 4-byte field of a 6-byte record has stride 6, and 6 % 4 = 2 refuses it. A reversed view
    // with stride -8 over 8-byte items leaves 0 and passes, as does a stride of 0.
    if (stride % itemsize != 0) return false;
    // Start and step are both tested: with an aligned start and an unaligned step, the second item
    // would already be misaligned.
    if (alignment > 1 && (reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(alignment) != 0 ||
                          stride % alignment != 0))
        return false;
    return true;
}

// A fresh C-contiguous, aligned copy of a one-dimensional array.
nb::object contiguous_copy(nb::handle array) { return array.attr("copy")(); }

// Pointer and byte stride of a one-dimensional array through the buffer
// protocol (numeric dtypes; the buffer is released at once, the caller keeps
// the array itself alive).
bool buffer_of(nb::handle array, const char *&data, int64_t &size, int64_t &stride) {
    Py_buffer buffer;
    // The read-only request also admits arrays that are not writable. A refusal leaves a Python
    // error set, which is cleared so that false is an ordinary answer.
    if (PyObject_GetBuffer(array.ptr(), &buffer, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    bool ok = buffer.ndim == 1;
    // `shape` and `strides` belong to the buffer, so they are read before the release. The outputs
    // stay untouched for any other number of dimensions.
    if (ok) {
        data = static_cast<const char *>(buffer.buf);
        size = static_cast<int64_t>(buffer.shape[0]);
        stride = static_cast<int64_t>(buffer.strides[0]);
    }
    PyBuffer_Release(&buffer);
    return ok;
}

}  // namespace

bool is_ndarray(nb::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(imp("numpy.ndarray").ptr()); }

int ndim_of(nb::handle array) { return nb::cast<int>(array.attr("ndim")); }

char dtype_kind(nb::handle array) {
    std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    return kind.empty() ? '?' : kind[0];
}

// `kind` is written only when the result is true.
bool numeric_kind(nb::handle dtype, kernels::NumKind &kind) {
    using N = kernels::NumKind;
    std::string letter = nb::cast<std::string>(dtype.attr("kind"));
    int64_t itemsize = int_attr(dtype, "itemsize");
    if (letter.size() != 1) return false;
    // structured, subarray and non-native dtypes are not plain numbers here
    if (!dtype.attr("fields").is_none() || !dtype.attr("subdtype").is_none()) return false;
    if (itemsize > 1 && !nb::cast<bool>(dtype.attr("isnative"))) return false;
    // the kind among the 8/16/32/64-bit ones given
    auto by_size = [&](N k8, N k16, N k32, N k64) {
        switch (itemsize) {
            case 1: kind = k8; return true;
            case 2: kind = k16; return true;
            case 4: kind = k32; return true;
            case 8: kind = k64; return true;
        }
        return false;
    };
    switch (letter[0]) {
        case 'i': return by_size(N::I8, N::I16, N::I32, N::I64);
        case 'u': return by_size(N::U8, N::U16, N::U32, N::U64);
        case 'f':
            // Half and extended precision floats also have the letter 'f' but match neither size,
            // so they are refused.
            if (itemsize == 4) { kind = N::F32; return true; }
            if (itemsize == 8) { kind = N::F64; return true; }
            return false;
        case 'b':
            if (itemsize == 1) { kind = N::Bool; return true; }
            return false;
        default: return false;
    }
}

bool numeric_view(nb::handle array, NumericView &out) {
    if (!is_ndarray(array) || ndim_of(array) != 1) return false;
    nb::object dtype = array.attr("dtype");
    kernels::NumKind kind;
    if (!numeric_kind(dtype, kind)) return false;
    const int64_t itemsize = int_attr(dtype, "itemsize");
    nb::object owner = nb::borrow(array);
    const char *data = nullptr;
    int64_t size = 0, stride = 0;
    if (!buffer_of(owner, data, size, stride)) return false;
    // The item size serves as the alignment too, so each number lies on a multiple of its own
    // width.
    if (!readable_in_place(data, stride, itemsize, itemsize)) {
        owner = contiguous_copy(array);
        // Pointer, size and stride are read again, since the earlier ones describe the original
        // array and not the copy.
        if (!buffer_of(owner, data, size, stride) || !readable_in_place(data, stride, itemsize, itemsize))
            return false;
    }
    out.owner = std::move(owner);
    out.view.data = data;
    out.view.size = size;
    // Bytes become items: every second float64 has stride 16, giving 16 / 8 = 2. The division is
    // exact because the check above refused any remainder.
    out.view.stride = stride / itemsize;
    out.view.kind = kind;
    return true;
}

RawView raw_view(nb::handle array) {
    RawView v;
    nb::object dtype = array.attr("dtype");
    v.itemsize = int_attr(dtype, "itemsize");
    // Alignment comes from the dtype, not the item size: three-character numpy text takes 12 bytes
    // per item but needs alignment 4.
    const int64_t alignment = std::min<int64_t>(int_attr(dtype, "alignment"), 8);
    v.owner = nb::borrow(array);
    // The first pass tries the array itself, the second its contiguous copy; the error is reached
    // only when both fail.
    for (int attempt = 0; attempt < 2; ++attempt) {
        nb::dict interface = nb::borrow<nb::dict>(v.owner.attr("__array_interface__"));
        nb::tuple data = nb::tuple(interface["data"]);
        v.data = reinterpret_cast<const char *>(nb::cast<uintptr_t>(data[0]));
        // Only the first axis is read and the number of dimensions is not checked, so callers
        // establish that the array is one-dimensional, as `object_vector` does for the text
        // functions.
        v.size = nb::cast<int64_t>(nb::tuple(interface["shape"])[0]);
        nb::object strides = interface["strides"];
        // numpy reports None for the strides of a C-contiguous array, where the step is one item.
        v.stride = strides.is_none() ? v.itemsize : nb::cast<int64_t>(nb::tuple(strides)[0]);
        if (readable_in_place(v.data, v.stride, v.itemsize, alignment)) return v;
        v.owner = contiguous_copy(array);
    }
    raise_value_error("The array's items cannot be read in place, nor from a contiguous copy of it.");
}

// ---------------------------------------------------------------- plain text

namespace {

// Two texts equal as the interpreter finds them.
bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    // The interpreter stores a text in the narrowest kind that fits its characters, so texts of
    // different kinds differ. The kind is also the bytes per character: 5 characters of kind 2
    // compare 10 bytes.
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)length * PyUnicode_KIND(a)) == 0;
}

// Distinct texts numbered in the order they are added, found by hash (an
// open-addressing table of at least twice as many slots as texts).
class TextCodes {
public:
    size_t size() const { return texts_.size(); }
    const std::vector<PyObject *> &texts() const { return texts_; }

    // The code of `text` (a str), added when `add` and not yet known; -1 for
    // a text not known and not added.
    int64_t code_of(PyObject *text, bool add) {
        Py_hash_t hash = PyObject_Hash(text);  // kept by the text itself after the first time
        // -1 is never a valid hash; it signals that hashing raised.
        if (hash == -1) throw nb::python_error();
        size_t slot = place(text, hash);
        if (slots_[slot] >= 0) return slots_[slot];
        if (!add) return -1;
        const int64_t code = (int64_t)texts_.size();
        texts_.push_back(text);
        hashes_.push_back(hash);
        // Growth keeps at least half the slots empty. The 33rd text gives 66 > 64, so the table
        // doubles to 128 and every text is placed anew. `slot` was computed for the old size, so
        // it is used only when the table has not grown.
        if (texts_.size() * 2 > slots_.size()) {
            slots_.assign(slots_.size() * 2, -1);
            for (size_t known = 0; known < texts_.size(); ++known)
                slots_[place(texts_[known], hashes_[known])] = (int64_t)known;
        } else {
            slots_[slot] = code;
        }
        return code;
    }

private:
    // Finds the slot holding `text`, or the empty one where it would go, by stepping forward from
    // the hash's low bits: hash 70 in 64 slots starts at 6. The loop ends because empty slots
    // always remain. Comparing hashes first spares most text comparisons.
    size_t place(PyObject *text, Py_hash_t hash) const {
        const size_t mask = slots_.size() - 1;
        size_t slot = (size_t)hash & mask;
        while (slots_[slot] >= 0 &&
               (hashes_[(size_t)slots_[slot]] != hash || !same_text(texts_[(size_t)slots_[slot]], text)))
            slot = (slot + 1) & mask;
        return slot;
    }
    // Borrowed pointers: the caller keeps the texts alive as long as the table is used. A text's
    // index here and in `hashes_` is its code.
    std::vector<PyObject *> texts_;
    std::vector<Py_hash_t> hashes_;
    // -1 marks an empty slot. The size must stay a power of two, because `place` uses size - 1 as
    // a bit mask.
    std::vector<int64_t> slots_ = std::vector<int64_t>(64, -1);
};

bool object_vector(nb::handle values) { return is_ndarray(values) && ndim_of(values) == 1 && dtype_kind(values) == 'O'; }

PyObject *item_at(const RawView &view, int64_t i) { return *reinterpret_cast<PyObject *const *>(view.data + i * view.stride); }

template <class T>
T *data_of(nb::handle array) {
    // The element type is not checked against the dtype, so `T` has to match what the array was
    // created with. The pointer is good while `array` lives.
    return static_cast<T *>(nb::cast<nb::ndarray<nb::device::cpu>>(array).data());
}

}  // namespace

Factorized text_factorized(nb::handle values) {
    if (!object_vector(values)) return {};
    const RawView view = raw_view(values);
    nb::object codes = imp("numpy.empty")(view.size, nb::arg("dtype") = imp("numpy.int64"));
    int64_t *code_data = data_of<int64_t>(codes);
    TextCodes known;
    PyObject *previous = nullptr;
    int64_t previous_code = -1;
    for (int64_t i = 0; i < view.size; ++i) {
        PyObject *item = item_at(view, i);
        // A run of the same object reuses the last code without hashing. Texts a, a, b, a get
        // codes 0, 0, 1, 0 and uniques [a, b].
        if (item != previous) {
            if (!item || !PyUnicode_CheckExact(item)) return {};
            previous = item;
            previous_code = known.code_of(item, true);
        }
        code_data[i] = previous_code;
    }
    nb::list uniques;
    // The list takes its own references, so the distinct texts outlive the table and the view.
    for (PyObject *text : known.texts()) uniques.append(nb::handle(text));
    return {codes, uniques};
}

// An empty object array gives true, an empty array of another dtype false.
bool all_plain_text(nb::handle values) {
    if (!object_vector(values)) return false;
    const RawView view = raw_view(values);
    for (int64_t i = 0; i < view.size; ++i) {
        PyObject *item = item_at(view, i);
        if (!item || !PyUnicode_CheckExact(item)) return false;
    }
    return true;
}

nb::object text_indexer(nb::handle categories, nb::handle values) {
    if (!object_vector(values)) return nb::none();
    // the categories held in a list of our own: the table keeps their pointers
    nb::object held = nb::steal(PySequence_List(categories.ptr()));
    if (!held.is_valid()) throw nb::python_error();
    TextCodes known;
    for (nb::handle category : held) {
        // Looking up before adding detects a repeat. With repeats refused, each code equals the
        // category's position.
        if (!PyUnicode_CheckExact(category.ptr()) || known.code_of(category.ptr(), false) >= 0) return nb::none();
        known.code_of(category.ptr(), true);
    }
    const RawView view = raw_view(values);
    nb::object codes = imp("numpy.empty")(view.size, nb::arg("dtype") = imp("numpy.int32"));
    int32_t *code_data = data_of<int32_t>(codes);
    PyObject *previous = nullptr;
    int32_t previous_code = -1;
    for (int64_t i = 0; i < view.size; ++i) {
        PyObject *item = item_at(view, i);
        if (item != previous) {
            if (!item || !PyUnicode_CheckExact(item)) return nb::none();
            previous = item;
            // Nothing is added here, so an unknown text gives -1: categories [x, y] and values [y,
            // z, x] give 1, -1, 0.
            previous_code = (int32_t)known.code_of(item, false);
        }
        code_data[i] = previous_code;
    }
    return codes;
}

// ---------------------------------------------------------------- pandas' nullable columns

bool is_nullable_dtype(nb::handle dtype) {
    if (!truthy(imp("pandas.api.types.is_extension_array_dtype")(dtype))) return false;
    // Extension dtypes include categoricals and zoned datetimes, whose marker is NaN or NaT;
    // identity with pd.NA leaves those out.
    return nb::getattr(dtype, "na_value", nb::none()).is(imp("pandas.NA"));
}

namespace {

bool holds_missing(nb::handle values) { return truthy(values.attr("isna")().attr("any")()); }

// to_numpy(dtype=dtype, na_value=missing)
nb::object to_numpy(nb::handle values, nb::handle dtype, nb::handle missing) {
    return kw_call(values.attr("to_numpy"), {}, {{"dtype", dtype}, {"na_value", missing}});
}

}  // namespace

nb::object plain_values(nb::handle values) {
    nb::object dtype = nb::getattr(values, "dtype", nb::none());
    if (dtype.is_none() || !is_nullable_dtype(dtype)) return nb::borrow(values);
    nb::object nan = imp("numpy.nan"), object_type = imp("builtins.object");
    std::string kind = zq::str(nb::getattr(dtype, "kind", nb::str("O")));
    nb::object plain;
    // Integers have no NaN, so [1, NA] becomes float64 [1.0, NaN], where magnitudes above 2^53 may
    // be rounded. Without a missing value the integer width is kept.
    if (kind == "i" || kind == "u")
        plain = holds_missing(values) ? to_numpy(values, imp("numpy.float64"), nan)
                                      : to_numpy(values, dtype.attr("numpy_dtype"), nb::none());
    else if (kind == "f")
        plain = to_numpy(values, dtype.attr("numpy_dtype"), nan);
    else if (kind == "b")
        plain = holds_missing(values) ? to_numpy(values, imp("numpy.float64"), nan)
                                      : to_numpy(values, imp("numpy.bool_"), nb::none());
    else
        plain = to_numpy(values, object_type, nan);
    // Only a Series is rebuilt; a nullable index or array comes back as a bare numpy array.
    if (!zq::isinstance(values, imp("pandas.Series"))) return plain;
    return kw_call(imp("pandas.Series"), {plain}, {{"index", values.attr("index")}, {"name", values.attr("name")}});
}

nb::object plain_frame(nb::handle frame) {
    nb::object dtypes = frame.attr("dtypes");
    Py_ssize_t columns = py_len(dtypes);
    nb::object copy;
    for (Py_ssize_t position = 0; position < columns; ++position) {
        if (!is_nullable_dtype(dtypes.attr("iloc")[nb::int_(position)])) continue;
        // Made at the first nullable column and reused for later ones. The copy shares its data
        // with `frame`, which stays unchanged because `isetitem` replaces a column instead of
        // writing into it.
        if (!copy.is_valid()) copy = kw_call(frame.attr("copy"), {}, {{"deep", nb::bool_(false)}});
        // Columns are taken by position, so repeated column names do not get mixed up.
        nb::object column = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                              nb::int_(position))];
        copy.attr("isetitem")(nb::int_(position), plain_values(column).attr("to_numpy")());
    }
    return copy.is_valid() ? copy : nb::borrow(frame);
}

nb::object plain_numpy(nb::handle values) {
    if (zq::isinstance(values, imp("pandas.DataFrame"))) return plain_frame(values).attr("to_numpy")();
    nb::object plain = plain_values(values);
    // A value without `to_numpy`, such as a numpy array or a list, is returned as it is.
    return nb::hasattr(plain, "to_numpy") ? plain.attr("to_numpy")() : plain;
}

nb::object objects_with_one_missing(nb::handle values) {
    // `numpy.array` copies, so the assignment below does not reach the caller's data. [1, NaN,
    // None] becomes [1, None, None].
    nb::object objects = kw_call(imp("numpy.array"), {plain_values(values)}, {{"dtype", imp("builtins.object")}});
    nb::object missing = imp("pandas.isna")(objects);
    if (truthy(missing.attr("any")())) objects[missing] = nb::none();
    return objects;
}

namespace {

bool is_missing_key(nb::handle key) {
    if (key.is_none() || key.is(imp("pandas.NA")) || key.is(imp("pandas.NaT"))) return true;
    // numpy's float64 derives from Python's float and is handled here; the next test serves the
    // other widths, such as float32.
    if (PyFloat_Check(key.ptr())) return std::isnan(PyFloat_AS_DOUBLE(key.ptr()));
    if (zq::isinstance(key, imp("numpy.floating"))) return std::isnan(nb::cast<double>(nb::float_(key)));
    return false;
}

}  // namespace

nb::list sorted_missing_last(nb::handle keys) {
    nb::list present, missing;
    // Missing keys keep their relative order: [b, None, a, NaN] gives [a, b, None, NaN]. Present
    // keys that cannot be compared with each other still raise from `sorted`.
    for (nb::handle key : keys) (is_missing_key(key) ? missing : present).append(key);
    nb::list sorted = nb::borrow<nb::list>(imp("builtins.sorted")(present));
    for (nb::handle key : missing) sorted.append(key);
    return sorted;
}

nb::object quantiles_of(nb::handle values, nb::handle levels, bool skip_missing) {
    // This quiets only floating-point invalid operations; the warning `nanquantile` gives for an
    // all-NaN slice goes through Python's warnings and still appears.
    nb::object quiet = kw_call(imp("numpy.errstate"), {}, {{"invalid", nb::str("ignore")}});
    return with_block(quiet, [&](nb::handle) {
        return imp(skip_missing ? "numpy.nanquantile" : "numpy.quantile")(values, levels);
    });
}

}  // namespace arrays
}  // namespace zq
