// Module zorq_quorvel.core.datasets.utils: dataset utilities -- column type
// guessing and role exclusion, row splitting, frame hashing, value encoding,
// the bounded mask cache, common histogram bin edges and conditional
// probability tables.
#include "host/host.h"
#include "kernels/crosstab.h"
#include "kernels/rowhash.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zq;

namespace {

nb::object py_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object py_sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object py_mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object py_div(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object py_pow(nb::handle a, nb::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
// str(o)
nb::object to_text(nb::handle o) { return checked(PyObject_Str(o.ptr())); }

// ---------------------------------------------------------------- row hashing

// Python int of a 128-bit value.
nb::object u128_to_int(const kernels::U128 &v) {
    nb::object hi = nb::steal(PyLong_FromUnsignedLongLong(v.hi));
    nb::object lo = nb::steal(PyLong_FromUnsignedLongLong(v.lo));
    nb::object sh = nb::steal(PyLong_FromLong(64));
    nb::object shifted = checked(PyNumber_Lshift(hi.ptr(), sh.ptr()));
    return checked(PyNumber_Or(shifted.ptr(), lo.ptr()));
}

// UTF-8 bytes of a str object (kept alive by the caller).
void utf8_of(nb::handle s, const char *&p, size_t &n) {
    Py_ssize_t len = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!data) throw nb::python_error();
    p = data;
    n = (size_t)len;
}

void text_cell(nb::handle s, kernels::RowHashCell &c) {
    const char *p;
    size_t n;
    utf8_of(s, p, n);
    if (n > UINT32_MAX) raise_value_error("A value's text is too long to hash (more than 4 GiB).");
    c.kind = kernels::RowHashCell::Text;
    c.p = p;
    c.n = (uint32_t)n;
}

// Everything a prepared column keeps alive while the kernel runs.
struct Keep {
    std::vector<nb::object> objects;                           // arrays, lists, fallback texts
    std::vector<std::vector<kernels::RowHashCell>> cell_arrays;  // per object column
};

// Resolves the values of a Python list into kernel cells. Text, floats and
// machine-sized integers are read directly; booleans and None have fixed
// texts; anything else is turned into text by str() here, one cell at a time.
void cells_from_list(nb::handle seq, Keep &keep, kernels::RowHashColumn &col, size_t nrows) {
    nb::object lst = checked(PySequence_Fast(seq.ptr(), "values must be a sequence"));
    keep.objects.push_back(lst);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(lst.ptr());
    if ((size_t)n != nrows) raise_value_error("A column does not have one value per row.");
    PyObject **items = PySequence_Fast_ITEMS(lst.ptr());
    keep.cell_arrays.emplace_back((size_t)n);
    std::vector<kernels::RowHashCell> &cells = keep.cell_arrays.back();
    static const char kTrue[] = "True", kFalse[] = "False", kNone[] = "None";
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = items[i];
        kernels::RowHashCell &c = cells[(size_t)i];
        if (PyUnicode_CheckExact(o)) {
            text_cell(o, c);
        } else if (PyFloat_CheckExact(o)) {
            c.kind = kernels::RowHashCell::Float;
            c.f = PyFloat_AS_DOUBLE(o);
        } else if (o == Py_True) {
            c.p = kTrue;
            c.n = 4;
        } else if (o == Py_False) {
            c.p = kFalse;
            c.n = 5;
        } else if (o == Py_None) {
            c.p = kNone;
            c.n = 4;
        } else {
            if (PyLong_CheckExact(o)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (v == -1 && PyErr_Occurred()) throw nb::python_error();
                if (!overflow) {
                    c.kind = kernels::RowHashCell::Int;
                    c.i = v;
                    continue;
                }
            }
            nb::object s = checked(PyObject_Str(o));
            keep.objects.push_back(s);
            text_cell(s, c);
        }
    }
    col.kind = kernels::RowHashColumn::Cells;
    col.data = cells.data();
    col.stride = 1;
}

template <typename Tp>
void numeric_column(nb::handle arr, Keep &keep, kernels::RowHashColumn &col, kernels::RowHashColumn::Kind kind) {
    keep.objects.push_back(nb::borrow(arr));
    auto a = nb::cast<nb::ndarray<const Tp, nb::ndim<1>>>(arr);
    col.kind = kind;
    col.data = a.data();
    col.stride = a.stride(0);
}

// A numpy array as a kernel column; `arr` has one of the dtypes float64,
// int64, uint64, bool or datetime64[ns].
void array_column(nb::handle arr, Keep &keep, kernels::RowHashColumn &col) {
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "f") {
        numeric_column<double>(arr, keep, col, kernels::RowHashColumn::Float64);
    } else if (kind == "i") {
        numeric_column<int64_t>(arr, keep, col, kernels::RowHashColumn::Int64);
    } else if (kind == "u") {
        numeric_column<uint64_t>(arr, keep, col, kernels::RowHashColumn::UInt64);
    } else if (kind == "b") {
        numeric_column<bool>(arr, keep, col, kernels::RowHashColumn::Bool);
    } else {  // "M": datetime64[ns], read as its int64 ticks
        numeric_column<int64_t>(arr.attr("view")("int64"), keep, col, kernels::RowHashColumn::DateTimeNs);
    }
}

// The plain numpy dtype a value kind widens to without changing its text, or
// "" when the kernel cannot read it directly.
const char *wide_dtype(nb::handle dtype) {
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind == "f") return "float64";
    if (kind == "i") return "int64";
    if (kind == "u") return "uint64";
    if (kind == "b") return "bool";
    if (kind == "M" && nb::cast<std::string>(dtype.attr("str")).find("[ns]") != std::string::npos)
        return "datetime64[ns]";
    return "";
}

// The column values exactly as the row series of a row-wise apply holds
// them. `row_dtype` is the dtype of those row series (the frame's common
// dtype); the row values are the column values cast to it.
void prepare_column(nb::handle s, nb::handle row_dtype, bool row_is_numpy, Keep &keep, kernels::RowHashColumn &col,
                    size_t nrows) {
    nb::object np_dtype = imp("numpy.dtype");
    if (row_is_numpy) {
        std::string row_kind = nb::cast<std::string>(row_dtype.attr("kind"));
        if (row_kind != "O") {
            const char *wide = wide_dtype(row_dtype);
            if (*wide) {
                nb::object arr = kw_call(s.attr("to_numpy"), {}, {{"dtype", row_dtype}});
                arr = kw_call(arr.attr("astype"), {nb::str(wide)}, {{"copy", nb::bool_(false)}});
                array_column(arr, keep, col);
            } else {
                cells_from_list(s.attr("astype")(row_dtype).attr("tolist")(), keep, col, nrows);
            }
            return;
        }
        // object rows: each column keeps its own values, boxed as objects
        nb::object cd = s.attr("dtype");
        if (zq::isinstance(cd, np_dtype)) {
            const char *wide = wide_dtype(cd);
            if (*wide) {
                nb::object arr = kw_call(s.attr("to_numpy"), {}, {{"dtype", nb::str(wide)}});
                array_column(arr, keep, col);
                return;
            }
            if (nb::cast<std::string>(cd.attr("kind")) == "O") {
                cells_from_list(s.attr("tolist")(), keep, col, nrows);
                return;
            }
        }
        // boxed as the frame's own object interleave boxes them (the array's
        // astype(object): Timestamps, category values, pd.NA ...)
        nb::object obj = imp("numpy.asarray")(s.attr("array").attr("astype")(nb::str("object")));
        cells_from_list(obj.attr("tolist")(), keep, col, nrows);
        return;
    }
    // extension row dtype: each row is assembled in that dtype
    cells_from_list(s.attr("astype")(row_dtype).attr("tolist")(), keep, col, nrows);
}

unsigned hash_threads(size_t cells) {
    if (cells < (1u << 16)) return 1;
    unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 1;
    return std::min(hw, 8u);
}

nb::object mask128() {
    nb::object one = nb::steal(PyLong_FromLong(1));
    nb::object sh = nb::steal(PyLong_FromLong(128));
    nb::object p = checked(PyNumber_Lshift(one.ptr(), sh.ptr()));
    return py_sub(p, one);
}

// Text of a row series: str() of every value of to_list(), joined by "|".
nb::object hash_row_series(nb::handle row) {
    nb::object values = row.attr("to_list")();
    nb::object lst = checked(PySequence_Fast(values.ptr(), "to_list() must return a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(lst.ptr());
    PyObject **items = PySequence_Fast_ITEMS(lst.ptr());
    std::string text;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) text += '|';
        nb::object s = checked(PyObject_Str(items[i]));
        const char *p;
        size_t len;
        utf8_of(s, p, len);
        text.append(p, len);
    }
    return u128_to_int(kernels::md5_u128(text.data(), text.size()));
}

nb::object hash_frame(nb::handle df, nb::handle hash_columns_fn, bool own_row_hash) {
    Py_ssize_t n = py_len(df);
    if (n == 0) return nb::int_(0);
    if (!own_row_hash || !zq::isinstance(df, imp("pandas.DataFrame"))) {
        // a row hash rebound on the module, or not a frame: the row-wise apply
        // of the object itself with the module's current row hash decides
        nb::object rows = kw_call(df.attr("apply"), {hash_columns_fn}, {{"axis", nb::int_(1)}});
        // the sum as an unbounded integer: row hashes that fit a NumPy integer
        // type sum to a NumPy scalar, which cannot take the 128-bit mask
        nb::object total = checked(PyNumber_Long(nb::object(rows.attr("sum")()).ptr()));
        return checked(PyNumber_And(total.ptr(), mask128().ptr()));
    }
    nb::object columns = df.attr("columns");
    Py_ssize_t ncols = py_len(columns);
    Keep keep;
    keep.cell_arrays.reserve((size_t)ncols);
    std::vector<kernels::RowHashColumn> cols((size_t)ncols);
    if (ncols > 0) {
        nb::object iloc = df.attr("iloc");
        nb::object row_dtype = iloc[nb::int_(0)].attr("dtype");
        bool row_is_numpy = zq::isinstance(row_dtype, imp("numpy.dtype"));
        nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            nb::object s = iloc[nb::make_tuple(all_rows, nb::int_(j))];
            prepare_column(s, row_dtype, row_is_numpy, keep, cols[(size_t)j], (size_t)n);
        }
    }
    kernels::U128 total;
    {
        nb::gil_scoped_release release;
        total = kernels::hash_rows(cols, (size_t)n, hash_threads((size_t)n * (size_t)(ncols ? ncols : 1)));
    }
    return u128_to_int(total);
}

// ---------------------------------------------------------------- splitting

nb::tuple range_tuple(Py_ssize_t begin, Py_ssize_t end) {
    nb::list l;
    for (Py_ssize_t i = begin; i < end; ++i) l.append(nb::int_(i));
    return nb::tuple(l);
}

nb::object split_positions(nb::handle df, nb::handle splits, nb::handle seed) {
    Py_ssize_t n = py_len(df);
    nb::object v = splits[nb::int_(1)];
    nb::object t = splits[nb::int_(2)];
    nb::object tts = imp("sklearn.model_selection.train_test_split");
    nb::object zero = nb::int_(0);
    auto as_tuple = [](nb::handle o) { return nb::tuple(nb::steal(PySequence_Tuple(o.ptr()))); };
    if (py_eq(v, zero)) {
        // validation is the last row; every other row is training or testing
        if (n == 0) return nb::make_tuple(nb::tuple(), nb::tuple(), nb::tuple());
        nb::tuple last = nb::make_tuple(nb::int_(n - 1));
        if (n == 1) return nb::make_tuple(nb::tuple(), last, nb::tuple());
        if (py_eq(t, nb::float_(0.0))) return nb::make_tuple(range_tuple(0, n - 1), last, nb::tuple());
        nb::object rest = imp("builtins.range")(nb::int_(n - 1));
        nb::object parts = kw_call(tts, {rest}, {{"test_size", t}, {"random_state", seed}});
        return nb::make_tuple(as_tuple(parts[nb::int_(0)]), last, as_tuple(parts[nb::int_(1)]));
    }
    if (py_eq(v, nb::int_(1))) return nb::make_tuple(nb::tuple(), range_tuple(0, n), nb::tuple());
    nb::object positions = imp("builtins.range")(nb::int_(n));
    nb::object remaining, testing;
    if (py_eq(t, nb::float_(0.0))) {
        remaining = positions;
        testing = nb::tuple();
    } else {
        nb::object parts = kw_call(tts, {positions}, {{"test_size", t}, {"random_state", seed}});
        remaining = parts[nb::int_(0)];
        testing = parts[nb::int_(1)];
    }
    nb::object share = py_sub(nb::int_(1), t);
    nb::object adjusted = py_div(v, share);
    nb::object parts = kw_call(tts, {remaining}, {{"random_state", seed}, {"test_size", adjusted}});
    return nb::make_tuple(as_tuple(parts[nb::int_(0)]), as_tuple(parts[nb::int_(1)]), as_tuple(testing));
}

// ---------------------------------------------------------------- conditional tables

// (counter, value list) of one dataset's values; binned values become bin
// numbers 1..number_of_bins on quantile edges of the pooled values.
std::pair<nb::object, nb::object> counter_values(nb::handle values, nb::handle all_values, bool is_categorical,
                                                 nb::handle number_of_bins) {
    nb::object Counter = imp("collections.Counter");
    if (is_categorical) {
        nb::object counter = Counter(values);
        nb::object it = checked(PyObject_GetIter(all_values.ptr()));
        nb::object zero = nb::int_(0);
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object v = nb::steal(raw);
            int has = PyDict_Contains(counter.ptr(), v.ptr());
            if (has < 0) throw nb::python_error();
            if (!has && PyObject_SetItem(counter.ptr(), v.ptr(), zero.ptr()) < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return {counter, checked(PySequence_List(values.ptr()))};
    }
    nb::object levels = py_div(imp("numpy.arange")(number_of_bins), number_of_bins);
    nb::object edges = imp("numpy.quantile")(all_values, levels);
    nb::object bins = imp("numpy.digitize")(values, edges);
    return {Counter(bins), checked(PySequence_List(bins.ptr()))};
}

// key -> position of its first equal among the sorted keys
nb::dict key_positions(nb::handle sorted_keys) {
    nb::dict pos;
    Py_ssize_t i = 0;
    for (nb::handle k : sorted_keys) {
        if (PyDict_SetDefault(pos.ptr(), k.ptr(), nb::int_(i).ptr()) == nullptr) throw nb::python_error();
        ++i;
    }
    return pos;
}

std::vector<int64_t> positions_of(nb::handle values, const nb::dict &pos) {
    nb::object lst = checked(PySequence_Fast(values.ptr(), "values must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(lst.ptr());
    PyObject **items = PySequence_Fast_ITEMS(lst.ptr());
    std::vector<int64_t> out((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *hit = PyDict_GetItemWithError(pos.ptr(), items[i]);
        if (!hit) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise_value_error(zq::repr(items[i]) + " is not in list");
        }
        out[(size_t)i] = PyLong_AsLongLong(hit);
    }
    return out;
}

nb::object conditionals_from_counter(nb::handle target_counter, nb::handle feature_counter, nb::handle target_values,
                                     nb::handle feature_values) {
    nb::object sorted = imp("builtins.sorted");
    // the table's shape is that of the sorted key lists that the positions
    // index, never what the counters report as their length
    nb::object tkeys = sorted(target_counter), fkeys = sorted(feature_counter);
    size_t T = (size_t)py_len(tkeys), F = (size_t)py_len(fkeys);
    nb::object n_features = nb::int_(py_len(feature_values));
    std::vector<double> marginal;
    marginal.reserve(F);
    for (nb::handle k : fkeys)
        marginal.push_back(nb::cast<double>(py_div(feature_counter[k], n_features)));
    nb::object table = imp("numpy.zeros")(nb::make_tuple(nb::int_((Py_ssize_t)T), nb::int_((Py_ssize_t)F)));
    std::vector<int64_t> rows = positions_of(target_values, key_positions(tkeys));
    // the feature value of row i is feature_values[i]
    nb::object fv = checked(PySequence_Fast(feature_values.ptr(), "values must be a sequence"));
    if (PySequence_Fast_GET_SIZE(fv.ptr()) < (Py_ssize_t)rows.size())
        raise(nb::handle(PyExc_IndexError), "list index out of range");
    nb::object fv_head = checked(PySequence_GetSlice(fv.ptr(), 0, (Py_ssize_t)rows.size()));
    std::vector<int64_t> cols = positions_of(fv_head, key_positions(fkeys));
    double n_targets = (double)rows.size();
    auto out = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig>>(table);
    if (T * F > 0) {
        bool inside;
        {
            nb::gil_scoped_release release;
            inside = kernels::conditional_table(rows.data(), cols.data(), rows.size(), T, F, marginal.data(),
                                                n_targets, out.data());
        }
        if (!inside)
            raise(nb::handle(PyExc_IndexError), "A key position lies outside the conditional table.");
    }
    return table;
}

// `table_fn` is the module's calculate_conditionals_from_counter as bound at
// the call, or None while it is the function defined above (called directly).
nb::object conditional_probs(nb::handle base, nb::handle comp, nb::handle number_of_bins, nb::handle table_fn) {
    auto table_of = [&](nb::handle tc, nb::handle fc, nb::handle tl, nb::handle fl) -> nb::object {
        if (table_fn.is_none()) return conditionals_from_counter(tc, fc, tl, fl);
        return table_fn(tc, fc, tl, fl);
    };
    nb::dict result;
    nb::object concat = imp("numpy.concatenate");
    nb::object bt = base.attr("target");
    nb::object ct = comp.attr("target");
    nb::object pooled_t = concat(nb::make_tuple(bt, ct));
    auto [btc, btl] = counter_values(bt, pooled_t, truthy(base.attr("is_target_categorical")()), number_of_bins);
    auto [ctc, ctl] = counter_values(ct, pooled_t, truthy(comp.attr("is_target_categorical")()), number_of_bins);
    nb::object names = base.attr("feature_names");
    for (nb::handle name : names) {
        nb::object bv = base.attr("feature")(name);
        nb::object cv = comp.attr("feature")(name);
        nb::object pooled = concat(nb::make_tuple(bv, cv));
        bool fcat = py_contains(base.attr("categorical_features"), name);
        auto [bfc, bfl] = counter_values(bv, pooled, fcat, number_of_bins);
        auto [cfc, cfl] = counter_values(cv, pooled, fcat, number_of_bins);
        if (!fcat) {
            nb::object zero = nb::int_(0);
            nb::object bin_numbers = imp("builtins.range")(nb::int_(1), py_add(number_of_bins, nb::int_(1)));
            for (nb::handle key : bin_numbers) {
                for (nb::handle counter : {nb::handle(bfc), nb::handle(cfc)}) {
                    int has = PyDict_Contains(counter.ptr(), key.ptr());
                    if (has < 0) throw nb::python_error();
                    if (!has && PyObject_SetItem(counter.ptr(), key.ptr(), zero.ptr()) < 0)
                        throw nb::python_error();
                }
            }
        }
        nb::object base_table = table_of(btc, bfc, btl, bfl);
        nb::object comp_table = table_of(ctc, cfc, ctl, cfl);
        result[name] = nb::make_tuple(base_table, comp_table);
    }
    return result;
}

// ---------------------------------------------------------------- docstrings

const char *kGuessDoc =
    "Function attempts to guess which columns have categorical data and which    ones have continuous data\n"
    "\n"
    "    :param data: numpy array or pandas data frame holding the data\n"
    "    :param names_col: list of the column names, in column order\n"
    "    :return: tuple of two numpy arrays: the categorical column names, then the\n"
    "        continuous column names\n"
    "    ";

const char *kSplitDoc =
    "Split a dataset into train/test pairs\n"
    "\n"
    "    df: the data to split; only its length is used and the result holds row\n"
    "        positions, not index labels\n"
    "    splits: the training, validation and testing ratios; the training share is\n"
    "        what the other two leave\n"
    "    ";

const char *kStrIndexDoc =
    "Convert index value to a string\n"
    "\n"
    "    An interval becomes the text of its rounded midpoint when integer bins are\n"
    "    used, else the text of its left bound rounded to two decimals; any other\n"
    "    value becomes its own text.\n"
    "    ";

const char *kBreakpointsDoc =
    "Calculate oversmoothed common bin widths for a histogram of the continuous\n"
    "    feature values of a base and a comparison dataset, following Scott's normal\n"
    "    reference rule or the Rice rule.\n"
    "\n"
    "    Args:\n"
    "        base_dataset: The base dataset\n"
    "        comparison_dataset: The comparison dataset.\n"
    "        feature_name: The feature name\n"
    "\n"
    "    Returns:\n"
    "        An order list of floats representing the ordered bin boundaries.\n"
    "    ";

}  // namespace

ZQ_MODULE(init_core_datasets_utils, "zorq_quorvel.core.datasets.utils") {
    // ------------------------------------------------ column roles
    m.attr("guess_cont_cat_col") = fn(
        m, "guess_cont_cat_col", Sig().a("data", nb::none()).a("names_col", nb::none()),
        [](Args &a) -> nb::object {
            nb::handle data = a[0], names_col = a[1];
            nb::list numeric;
            for (const char *t : {"int16", "int32", "int64", "float16", "float32", "float64"}) numeric.append(t);
            nb::list categorical;
            if (zq::isinstance(data, imp("pandas.DataFrame"))) {
                nb::object n_rows = nb::int_(py_len(data));
                for (nb::handle label : data.attr("columns").attr("values")) {
                    nb::object column = data[label];
                    nb::object ratio = py_div(nb::int_(py_len(column.attr("unique")())), n_rows);
                    if (py_gt(nb::float_(0.001), ratio) || !py_contains(numeric, column.attr("dtype")))
                        categorical.append(label);
                }
            }
            if (zq::isinstance(data, imp("numpy.ndarray"))) {
                nb::object shape = data.attr("shape");
                Py_ssize_t ncols = nb::cast<Py_ssize_t>(shape[nb::int_(1)]);
                nb::object all_rows = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    nb::object col = data[nb::make_tuple(all_rows, nb::int_(i))];
                    nb::object ratio = py_div(nb::int_(py_len(imp("numpy.unique")(col))), shape[nb::int_(0)]);
                    if (py_gt(nb::float_(0.001), ratio)) categorical.append(names_col[nb::int_(i)]);
                }
                if (!py_contains(numeric, data.attr("dtype"))) categorical = nb::borrow<nb::list>(checked(PySequence_List(names_col.attr("copy")().ptr())));
            }
            nb::object cat_set = nb::steal(PySet_New(categorical.ptr()));
            if (!cat_set.is_valid()) throw nb::python_error();
            nb::object names_set = nb::steal(PySet_New(names_col.ptr()));
            if (!names_set.is_valid()) throw nb::python_error();
            nb::object cont_set = py_sub(names_set, cat_set);
            nb::object asarray = imp("numpy.asarray");
            nb::object str_t = imp("builtins.str");
            nb::object cats = kw_call(asarray, {checked(PySequence_List(cat_set.ptr()))}, {{"dtype", str_t}});
            nb::object conts = kw_call(asarray, {checked(PySequence_List(cont_set.ptr()))}, {{"dtype", str_t}});
            return nb::make_tuple(cats, conts);
        },
        {"", "", kGuessDoc});

    m.attr("detect_mixed_types") = fn(
        m, "detect_mixed_types",
        Sig().at("adataframe_or_series", "Union[pd.DataFrame, pd.Series]").returns("List[str]"),
        [](Args &a) -> nb::object {
            nb::handle obj = a[0];
            nb::object infer = imp("pandas.api.types.infer_dtype");
            auto mixed = [&](nb::handle values) {
                std::string kind = nb::cast<std::string>(nb::str(infer(values)));
                return kind.rfind("mixed-", 0) == 0;
            };
            nb::list out;
            if (zq::isinstance(obj, imp("pandas.DataFrame"))) {
                for (nb::handle label : obj.attr("columns"))
                    if (mixed(obj[label])) out.append(label);
                return out;
            }
            if (mixed(obj)) out.append(to_text(obj.attr("name")));
            return out;
        });

    m.attr("ensure_mutual_exclusion") = fn(
        m, "ensure_mutual_exclusion",
        Sig().at("new_list", "Sequence[str]").at("other_lists", "Sequence[Sequence[str]]"),
        [](Args &a) -> nb::object {
            nb::handle new_list = a[0];
            for (nb::handle other : a[1]) {
                for (nb::handle name : new_list)
                    if (py_contains(other, name)) other.attr("remove")(name);
            }
            return nb::none();
        });

    // ------------------------------------------------ splitting
    m.attr("split_dataset") = fn(
        m, "split_dataset", Sig().a("df").a("splits").a("random_seed"),
        [](Args &a) -> nb::object { return split_positions(a[0], a[1], a[2]); }, {"", "", kSplitDoc});

    // ------------------------------------------------ hashing and encoding
    nb::object hash_columns = fn(
        m, "hash_columns", Sig().at("row", "pd.Series").returns("int"),
        [](Args &a) -> nb::object { return hash_row_series(a[0]); });
    m.attr("hash_columns") = hash_columns;

    m.attr("hash_pandas_df") = fn(
        m, "hash_pandas_df", Sig().at("df", "pd.DataFrame").returns("int"),
        [m, hash_columns](Args &a) -> nb::object {
            // the module's row hash as bound now; the vectorised path computes
            // exactly the row hash defined above, so it serves only that one
            nb::object current = m.attr("hash_columns");
            return hash_frame(a[0], current, current.is(hash_columns));
        });

    {
        nb::object JSONEncoder = imp("json.JSONEncoder");
        ClassNs ns(m, "PdEncoder");
        ns.method("default", Sig().self().a("o"), [JSONEncoder](Args &a) -> nb::object {
            nb::handle o = a[1];
            nb::object NaTType = imp("builtins.type")(imp("pandas.NaT"));
            if (zq::isinstance(o, imp("pandas.Timestamp")) || zq::isinstance(o, NaTType)) return to_text(o);
            return JSONEncoder.attr("default")(a[0], o);
        });
        m.attr("PdEncoder") = ns.make(JSONEncoder);
    }

    m.attr("str_index") = fn(
        m, "str_index", Sig().a("index").at("use_int_bins", "bool").returns("str"),
        [](Args &a) -> nb::object {
            nb::handle index = a[0];
            if (!zq::isinstance(index, imp("pandas.Interval"))) return to_text(index);
            nb::object round = imp("builtins.round");
            nb::object left = index.attr("left"), right = index.attr("right");
            if (truthy(a[1])) {
                nb::object mid = py_add(left, py_div(py_sub(right, left), nb::int_(2)));
                return to_text(round(mid));
            }
            return to_text(round(left, nb::int_(2)));
        },
        {"", "", kStrIndexDoc});

    // ------------------------------------------------ bounded cache
    {
        ClassNs ns(m, "Cache");
        ns.method("__init__", Sig().self().a("maxlen", nb::int_(32)).a("items", nb::none()), [](Args &a) {
            nb::handle self = a[0], maxlen = a[1], items = a[2];
            // a bound below one cannot hold the entry being stored
            if (PyLong_Check(maxlen.ptr()) && py_gt(nb::int_(1), maxlen))
                raise_value_error("The cache bound must be a positive integer or None, not " + zq::repr(maxlen) + ".");
            self.attr("_maxlen") = maxlen;
            self.attr("d") = imp("collections.OrderedDict")();
            if (truthy(items)) {
                for (nb::handle pair : items) {
                    nb::object kv = checked(PySequence_Tuple(pair.ptr()));
                    if (PyTuple_GET_SIZE(kv.ptr()) != 2)
                        raise_value_error("Each item must be a pair of a key and a value.");
                    if (PyObject_SetItem(self.ptr(), PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1)) <
                        0)
                        throw nb::python_error();
                }
            }
            return nb::none();
        });
        ns.property("maxlen", [](nb::handle self) { return nb::object(self.attr("_maxlen")); });
        ns.method("__getitem__", Sig().self().a("key"), [](Args &a) -> nb::object {
            nb::object d = a[0].attr("d");
            d.attr("move_to_end")(a[1]);
            return d[a[1]];
        });
        ns.method("__setitem__", Sig().self().a("key").a("value"), [](Args &a) -> nb::object {
            nb::object d = a[0].attr("d");
            if (py_contains(d, a[1])) {
                d.attr("move_to_end")(a[1]);
            } else if (py_eq(nb::int_(py_len(d)), a[0].attr("maxlen"))) {
                kw_call(d.attr("popitem"), {}, {{"last", nb::bool_(false)}});
            }
            d[a[1]] = a[2];
            return nb::none();
        });
        ns.method("__delitem__", Sig().self().a("key"), [](Args &a) -> nb::object {
            nb::object d = a[0].attr("d");
            if (PyObject_DelItem(d.ptr(), a[1].ptr()) < 0) throw nb::python_error();
            return nb::none();
        });
        ns.method("__iter__", Sig().self(), [](Args &a) -> nb::object {
            return checked(PyObject_GetIter(a[0].attr("d").ptr()));
        });
        ns.method("__len__", Sig().self(), [](Args &a) -> nb::object { return nb::int_(py_len(a[0].attr("d"))); });
        // The views read the entries in place: reading through __getitem__
        // while iterating would reorder the entries under the iterator.
        // Equality (from the mapping base) compares these views.
        ns.method("items", Sig().self(), [](Args &a) -> nb::object { return a[0].attr("d").attr("items")(); });
        ns.method("values", Sig().self(), [](Args &a) -> nb::object { return a[0].attr("d").attr("values")(); });
        m.attr("Cache") = ns.make(imp("collections.abc.MutableMapping"));
    }

    // ------------------------------------------------ histogram bin edges
    nb::dict names;
    try {
        nb::module_ ad = import_module("zorq_quorvel.core.datasets.abstract_dataset");
        names["AbstractDataset"] = ad.attr("AbstractDataset");
    } catch (nb::python_error &) {
        // the interface module is not part of this build: the annotation stays text
    }
    // (base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, ...
    auto two_datasets = [&names]() {
        return Sig()
            .a("base_dataset")
            .ann(annotation("AbstractDataset", names))
            .a("comparison_dataset")
            .ann(annotation("AbstractDataset", names));
    };
    m.attr("calculate_histogram_bin_breakpoints") = fn(
        m, "calculate_histogram_bin_breakpoints",
        two_datasets()
            .at("feature_name", "str")
            .a("method", nb::str("scott"))
            .returns("np.ndarray"),
        [](Args &a) -> nb::object {
            nb::handle base = a[0], comp = a[1], name = a[2], method = a[3];
            nb::object n = py_add(base.attr("number_of_samples"), comp.attr("number_of_samples"));
            bool rice = py_eq(method, nb::str("rice"));
            nb::object sigma;
            if (!rice) sigma = kw_call(base.attr("feature_combined_std"), {comp}, {{"name", name}});
            nb::object hi = imp("builtins.max")(base.attr("feature_max")(name), comp.attr("feature_max")(name));
            nb::object lo = imp("builtins.min")(base.attr("feature_min")(name), comp.attr("feature_min")(name));
            nb::object cbrt = py_pow(n, nb::float_(0.3333333333333333));
            nb::object k;
            if (rice) {
                k = nb::int_(imp("numpy.ceil")(py_mul(nb::float_(2.0), cbrt)));
            } else if (py_gt(sigma, nb::float_(0.0))) {
                nb::object bw = py_div(py_mul(nb::float_(3.49), sigma), cbrt);
                k = py_div(py_sub(hi, lo), bw);
            } else {
                k = nb::int_(1);
            }
            nb::object edges = py_div(imp("numpy.arange")(nb::int_(0), py_add(k, nb::int_(1))), k);
            edges = checked(PyNumber_InPlaceMultiply(edges.ptr(), py_sub(hi, lo).ptr()));
            edges = checked(PyNumber_InPlaceAdd(edges.ptr(), lo.ptr()));
            return edges;
        },
        {"", "", kBreakpointsDoc});

    // ------------------------------------------------ conditional tables
    nb::object from_counter = fn(
        m, "calculate_conditionals_from_counter",
        Sig()
            .at("target_counter", "Dict[Any, int]")
            .at("feature_counter", "Dict[Any, int]")
            .at("target_values", "List[Any]")
            .at("feature_values", "List[Any]")
            .returns("np.ndarray"),
        [](Args &a) -> nb::object { return conditionals_from_counter(a[0], a[1], a[2], a[3]); });
    m.attr("calculate_conditionals_from_counter") = from_counter;

    m.attr("calculate_conditional_probs") = fn(
        m, "calculate_conditional_probs",
        two_datasets()
            .at("number_of_bins", "int", nb::int_(10))
            .returns("Dict[str, Tuple[np.ndarray, np.ndarray]]"),
        [m, from_counter](Args &a) -> nb::object {
            nb::object current = m.attr("calculate_conditionals_from_counter");
            return conditional_probs(a[0], a[1], a[2], current.is(from_counter) ? nb::none() : current);
        });
}
