// Module zorq_quorvel.core.datasets.utils: dataset utilities -- column type
// guessing and role exclusion, row splitting, frame hashing, value encoding,
// the bounded mask cache, common histogram bin edges and conditional
// probability tables.
#include "core/datasets/utils.h"
#include "core/datasets/abstract_dataset.h"
#include "core/datasets/column_guess_support.h"
#include "core/datasets/split_positions_support.h"
#include "host/host.h"
#include "host/text.h"
#include "kernels/crosstab.h"
#include "kernels/rowhash.h"

#include <nanobind/ndarray.h>

#include "host/arrays.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace zq;

namespace {

// str(value)
nb::object text_of(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

// ================================================================ array view and thread policy
//
// The typed view of one numeric column and the number of threads that hash a
// frame.

// Everything a prepared column keeps alive while the kernel runs: arrays,
// value tuples and the texts made for values, and the cells of each object
// column.
struct Keep {
    std::vector<nb::object> objects;
    std::vector<std::vector<kernels::RowHashCell>> cell_arrays;
};

// A numeric array as a kernel column of the given kind, through the one
// array view of the host (which copies an array whose rows are not a whole
// number of values apart).
// The kernel reads `row_count` values of the view without the interpreter
// lock, so a view of another length (a frame changed while it was read, a
// frame whose len() is not its number of rows) is refused here.
void numeric_column(nb::handle array, Keep &keep, kernels::RowHashColumn &column, kernels::RowHashColumn::Kind kind,
                    size_t row_count) {
    arrays::NumericView view;
    if (!arrays::numeric_view(array, view))
        raise_type_error("The row hash reads numeric columns only; it was given an array of dtype " +
                         str(array.attr("dtype")) + ".");
    if (view.view.size < 0 || (size_t)view.view.size != row_count)
        raise_value_error("A column of the frame holds " + std::to_string(view.view.size) + " values for " +
                          std::to_string(row_count) + " rows; the frame changed while it was hashed.");
    keep.objects.push_back(view.owner);
    column.kind = kind;
    column.data = view.view.data;
    column.stride = view.view.stride;
}

// Threads for hashing `cells` cells: one for small tables, else as many as
// the kernels' one thread limit allows.
unsigned hash_threads(size_t cells) { return cells < (1u << 16) ? 1 : kernels::thread_limit(); }

// ================================================================ row hashing

// The Python int of a 128-bit value.
nb::object int_of_u128(const kernels::U128 &value) {
    nb::object high = checked(PyLong_FromUnsignedLongLong(value.hi));
    nb::object low = checked(PyLong_FromUnsignedLongLong(value.lo));
    return (high << nb::int_(64)) | low;
}

// 2**128 - 1, the bound of a frame hash.
nb::object mask_128_bits() { return (nb::int_(1) << nb::int_(128)) - nb::int_(1); }

// The UTF-8 bytes of a str object (kept alive by the caller).
std::pair<const char *, size_t> utf8_bytes(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, (size_t)size};
}

void set_text_cell(nb::handle text, kernels::RowHashCell &cell) {
    auto [data, size] = utf8_bytes(text);
    if (size > UINT32_MAX) raise_value_error("A value's text is too long to hash (more than 4 GiB).");
    cell.kind = kernels::RowHashCell::Text;
    cell.p = data;
    cell.n = (uint32_t)size;
}

// The values of a Python sequence as kernel cells. Text, floats and
// machine-sized integers are read directly; booleans and None have fixed
// texts; anything else is turned into text by str() here, one cell at a time.
// The values are read from a private tuple: a value's __str__ may change the
// sequence it came from, never the values held here.
void cells_from_values(nb::handle sequence, Keep &keep, kernels::RowHashColumn &column, size_t row_count) {
    nb::tuple values = datasets::as_tuple(sequence);
    keep.objects.push_back(values);
    Py_ssize_t value_count = PyTuple_GET_SIZE(values.ptr());
    if ((size_t)value_count != row_count) raise_value_error("A column does not have one value per row.");
    keep.cell_arrays.emplace_back((size_t)value_count);
    std::vector<kernels::RowHashCell> &cells = keep.cell_arrays.back();
    static const char true_text[] = "True", false_text[] = "False", none_text[] = "None";
    for (Py_ssize_t position = 0; position < value_count; ++position) {
        PyObject *value = PyTuple_GET_ITEM(values.ptr(), position);
        kernels::RowHashCell &cell = cells[(size_t)position];
        if (PyUnicode_CheckExact(value)) {
            set_text_cell(value, cell);
        } else if (PyFloat_CheckExact(value)) {
            cell.kind = kernels::RowHashCell::Float;
            cell.f = PyFloat_AS_DOUBLE(value);
        } else if (value == Py_True) {
            cell.p = true_text;
            cell.n = 4;
        } else if (value == Py_False) {
            cell.p = false_text;
            cell.n = 5;
        } else if (value == Py_None) {
            cell.p = none_text;
            cell.n = 4;
        } else {
            if (PyLong_CheckExact(value)) {
                int overflow = 0;
                long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (number == -1 && PyErr_Occurred()) throw nb::python_error();
                if (!overflow) {
                    cell.kind = kernels::RowHashCell::Int;
                    cell.i = number;
                    continue;
                }
            }
            nb::object text = text_of(value);
            keep.objects.push_back(text);
            set_text_cell(text, cell);
        }
    }
    column.kind = kernels::RowHashColumn::Cells;
    column.data = cells.data();
    column.stride = 1;
}

// A numpy array as a kernel column; `array` has one of the dtypes float64,
// int64, uint64, bool or datetime64[ns]. The kernel reads the rows where they
// are, at the array's stride (a column of a frame made from a row-major array
// is read in place); only an array whose rows are not a whole number of
// values apart (a field of a structured array, a view over an odd buffer) is
// copied, by the host's array view.
void array_column(nb::handle array, Keep &keep, kernels::RowHashColumn &column, size_t row_count) {
    std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind == "f") {
        numeric_column(array, keep, column, kernels::RowHashColumn::Float64, row_count);
    } else if (kind == "i") {
        numeric_column(array, keep, column, kernels::RowHashColumn::Int64, row_count);
    } else if (kind == "u") {
        numeric_column(array, keep, column, kernels::RowHashColumn::UInt64, row_count);
    } else if (kind == "b") {
        numeric_column(array, keep, column, kernels::RowHashColumn::Bool, row_count);
    } else {  // "M": datetime64[ns], read as its int64 ticks
        numeric_column(array.attr("view")("int64"), keep, column, kernels::RowHashColumn::DateTimeNs, row_count);
    }
}

// The plain numpy dtype a value kind widens to without changing its text, or
// "" when the kernel cannot read it directly.
const char *widened_dtype(nb::handle dtype) {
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
void prepare_column(nb::handle series, nb::handle row_dtype, bool row_is_numpy, Keep &keep,
                    kernels::RowHashColumn &column, size_t row_count) {
    if (!row_is_numpy) {
        // extension row dtype: each row is assembled in that dtype
        cells_from_values(series.attr("astype")(row_dtype).attr("tolist")(), keep, column, row_count);
        return;
    }
    if (nb::cast<std::string>(row_dtype.attr("kind")) != "O") {
        const char *widened = widened_dtype(row_dtype);
        if (*widened) {
            nb::object array = kw_call(series.attr("to_numpy"), {}, {{"dtype", row_dtype}});
            if (!array.attr("dtype").equal(nb::str(widened)))
                array = kw_call(array.attr("astype"), {nb::str(widened)}, {{"copy", nb::bool_(false)}});
            array_column(array, keep, column, row_count);
        } else {
            cells_from_values(series.attr("astype")(row_dtype).attr("tolist")(), keep, column, row_count);
        }
        return;
    }
    // object rows: each column keeps its own values, boxed as objects
    nb::object column_dtype = series.attr("dtype");
    if (zq::isinstance(column_dtype, imp("numpy.dtype"))) {
        const char *widened = widened_dtype(column_dtype);
        if (*widened) {
            array_column(kw_call(series.attr("to_numpy"), {}, {{"dtype", nb::str(widened)}}), keep, column, row_count);
            return;
        }
        if (nb::cast<std::string>(column_dtype.attr("kind")) == "O") {
            cells_from_values(series.attr("tolist")(), keep, column, row_count);
            return;
        }
    }
    // boxed as the frame's own object interleave boxes them (the array's
    // astype(object): Timestamps, category values, pd.NA ...)
    nb::object boxed = imp("numpy.asarray")(series.attr("array").attr("astype")(nb::str("object")));
    cells_from_values(boxed.attr("tolist")(), keep, column, row_count);
}

// hash_columns(row): the MD5 of the texts of the row's values (str() of every
// value of row.to_list(), joined by "|"), as an int. The values are read from
// a private tuple: a value's __str__ may change the list that to_list()
// handed out, never the values held here.
nb::object hash_row(nb::handle row) {
    nb::tuple values = datasets::as_tuple(row.attr("to_list")());
    std::string joined;
    for (Py_ssize_t position = 0; position < PyTuple_GET_SIZE(values.ptr()); ++position) {
        if (position) joined += '|';
        nb::object text = text_of(PyTuple_GET_ITEM(values.ptr(), position));
        auto [data, size] = utf8_bytes(text);
        joined.append(data, size);
    }
    return int_of_u128(kernels::md5_u128(joined.data(), joined.size()));
}

// The sum of the row hashes of a frame, modulo 2**128, by the row-wise apply
// of `hash_columns` (the module's row hash as bound at the call).
nb::object hash_frame_by_rows(nb::handle frame, nb::handle hash_columns) {
    nb::object row_hashes = kw_call(frame.attr("apply"), {hash_columns}, {{"axis", nb::int_(1)}});
    // the sum as an unbounded integer: row hashes that fit a NumPy integer
    // type sum to a NumPy scalar, which cannot take the 128-bit mask
    nb::object total = checked(PyNumber_Long(nb::object(row_hashes.attr("sum")()).ptr()));
    return total & mask_128_bits();
}

// hash_pandas_df(df). `own_row_hash` tells that the module's hash_columns is
// still the row hash defined here: only then does the kernel, which computes
// exactly that row hash, stand in for the row-wise apply.
nb::object hash_frame(nb::handle frame, nb::handle hash_columns, bool own_row_hash) {
    if (py_len(frame) == 0) return nb::int_(0);
    if (!own_row_hash || !zq::isinstance(frame, imp("pandas.DataFrame"))) return hash_frame_by_rows(frame, hash_columns);
    // the number of rows the frame holds (its index), not what len() answers:
    // every column read below is checked to hold exactly that many values
    Py_ssize_t row_count = py_len(frame.attr("index"));
    nb::object labels = frame.attr("columns");
    Py_ssize_t column_count = py_len(labels);
    Keep keep;
    keep.cell_arrays.reserve((size_t)column_count);
    std::vector<kernels::RowHashColumn> columns((size_t)column_count);
    if (column_count > 0) {
        nb::object by_position = frame.attr("iloc");
        nb::object row_dtype = by_position[nb::int_(0)].attr("dtype");
        bool row_is_numpy = zq::isinstance(row_dtype, imp("numpy.dtype"));
        // the columns by position (items() walks them so, whatever their labels)
        Py_ssize_t position = 0;
        for (nb::handle item : frame.attr("items")()) {
            if (position == column_count) raise_value_error("The frame changed while it was hashed.");
            auto [label, column] = unpack_to<2>(item);
            prepare_column(column, row_dtype, row_is_numpy, keep, columns[(size_t)position],
                           (size_t)row_count);
            ++position;
        }
        if (position != column_count) raise_value_error("The frame changed while it was hashed.");
    }
    kernels::U128 total;
    {
        nb::gil_scoped_release release;
        total = kernels::hash_rows(columns, (size_t)row_count,
                                   hash_threads((size_t)row_count * (size_t)(column_count ? column_count : 1)));
    }
    return int_of_u128(total);
}

// ================================================================ column roles

// detect_mixed_types(adataframe_or_series): the labels of the columns whose
// values pandas infers as "mixed-..." (for a series: its name as text).
nb::list detect_mixed_types(nb::handle frame_or_series) {
    nb::object infer_dtype = imp("pandas.api.types.infer_dtype");
    auto is_mixed = [&](nb::handle values) {
        std::string kind = nb::cast<std::string>(nb::str(infer_dtype(values)));
        return kind.rfind("mixed-", 0) == 0;
    };
    nb::list mixed;
    if (zq::isinstance(frame_or_series, imp("pandas.DataFrame"))) {
        for (nb::handle label : frame_or_series.attr("columns"))
            if (is_mixed(getitem(frame_or_series, label))) mixed.append(label);
        return mixed;
    }
    if (is_mixed(frame_or_series)) mixed.append(text_of(frame_or_series.attr("name")));
    return mixed;
}

// ================================================================ value encoding

// PdEncoder.default(self, o): time stamps (and NaT) as their text; anything
// else as the JSON encoder decides.
nb::object encode_time_stamps(nb::handle encoder_base, nb::handle self, nb::handle value) {
    nb::object not_a_time_type = imp("builtins.type")(imp("pandas.NaT"));
    if (zq::isinstance(value, imp("pandas.Timestamp")) || zq::isinstance(value, not_a_time_type)) return text_of(value);
    return encoder_base.attr("default")(self, value);
}

// str_index(index, use_int_bins): an interval as the text of its rounded
// midpoint (integer bins) or of its left bound rounded to two decimals; any
// other value as its own text.
nb::object index_text(nb::handle index, nb::handle use_int_bins) {
    if (!zq::isinstance(index, imp("pandas.Interval"))) return text_of(index);
    nb::object round = imp("builtins.round");
    nb::object left = index.attr("left"), right = index.attr("right");
    if (truthy(use_int_bins)) return text_of(round(left + (right - left) / nb::int_(2)));
    return text_of(round(left, nb::int_(2)));
}

// ================================================================ bounded cache
//
// A mapping that keeps at most `maxlen` entries (None: no bound), dropping the
// least recently used one; reading an entry refreshes it.

void cache_init(nb::handle self, nb::handle maxlen, nb::handle items) {
    // a bound below one cannot hold the entry being stored
    if (PyLong_Check(maxlen.ptr()) && py_gt(nb::int_(1), maxlen))
        raise_value_error("The cache bound must be a positive integer or None, not " + message_repr(maxlen) + ".");
    self.attr("_maxlen") = maxlen;
    self.attr("d") = imp("collections.OrderedDict")();
    if (!truthy(items)) return;
    for (nb::handle pair : items) {
        nb::tuple key_and_value = datasets::as_tuple(pair);
        if (key_and_value.size() != 2) raise_value_error("Each item must be a pair of a key and a value.");
        if (PyObject_SetItem(self.ptr(), PyTuple_GET_ITEM(key_and_value.ptr(), 0), PyTuple_GET_ITEM(key_and_value.ptr(), 1)) < 0)
            throw nb::python_error();
    }
}

nb::object cache_maxlen(nb::handle self) { return self.attr("_maxlen"); }

nb::object cache_getitem(nb::handle self, nb::handle key) {
    nb::object entries = self.attr("d");
    entries.attr("move_to_end")(key);
    return getitem(entries, key);
}

void cache_setitem(nb::handle self, nb::handle key, nb::handle value) {
    nb::object entries = self.attr("d");
    if (py_contains(entries, key))
        entries.attr("move_to_end")(key);
    else if (nb::int_(py_len(entries)).equal(self.attr("maxlen")))
        kw_call(entries.attr("popitem"), {}, {{"last", nb::bool_(false)}});
    entries[key] = value;
}

void cache_delitem(nb::handle self, nb::handle key) {
    if (PyObject_DelItem(nb::object(self.attr("d")).ptr(), key.ptr()) < 0) throw nb::python_error();
}

nb::object cache_iter(nb::handle self) { return checked(PyObject_GetIter(nb::object(self.attr("d")).ptr())); }
Py_ssize_t cache_len(nb::handle self) { return py_len(self.attr("d")); }
// The views read the entries in place: reading through __getitem__ while
// iterating would reorder the entries under the iterator. Equality (from the
// mapping base) compares these views.
nb::object cache_items(nb::handle self) { return self.attr("d").attr("items")(); }
nb::object cache_values(nb::handle self) { return self.attr("d").attr("values")(); }

// ================================================================ histogram bin edges


// Common bin edges of feature `feature_name` over both datasets: the Rice rule
// (2 * n ** (1/3) bins) or Scott's normal reference rule (bin width
// 3.49 * sigma / n ** (1/3) on the pooled standard deviation; one bin when it
// is not positive). Any method other than "rice" is Scott's.
nb::object histogram_bin_edges(nb::handle base, nb::handle comparison, nb::handle feature_name, nb::handle method) {
    nb::object sample_count = base.attr("number_of_samples") + comparison.attr("number_of_samples");
    bool rice = method.equal(nb::str("rice"));
    nb::object sigma = nb::none();
    if (!rice) sigma = kw_call(base.attr("feature_combined_std"), {comparison}, {{"name", feature_name}});
    nb::object highest = imp("builtins.max")(base.attr("feature_max")(feature_name), comparison.attr("feature_max")(feature_name));
    nb::object lowest = imp("builtins.min")(base.attr("feature_min")(feature_name), comparison.attr("feature_min")(feature_name));
    return datasets::histogram_edges_of(sample_count, sigma, lowest, highest, rice);
}

// ================================================================ conditional tables

// (counter, value list) of one dataset's values; binned values become bin
// numbers 1..number_of_bins on quantile edges of the pooled values, and a
// categorical counter gets a zero count for every pooled value it lacks.
std::pair<nb::object, nb::object> counts_and_values(nb::handle values, nb::handle pooled_values, bool is_categorical,
                                                    nb::handle number_of_bins) {
    nb::object Counter = imp("collections.Counter");
    if (is_categorical) {
        // every missing value (None, NaN, pd.NA) is one category, which the
        // sorted keys place last
        nb::object categories = arrays::objects_with_one_missing(values);
        nb::object counter = Counter(categories);
        for (nb::handle value : arrays::objects_with_one_missing(pooled_values))
            counter.attr("setdefault")(value, nb::int_(0));
        return {counter, nb::list(categories)};
    }
    nb::object levels = imp("numpy.arange")(number_of_bins) / number_of_bins;
    nb::object edges = imp("numpy.quantile")(arrays::plain_values(pooled_values), levels);
    nb::object bins = imp("numpy.digitize")(arrays::plain_values(values), edges);
    return {Counter(bins), nb::list(bins)};
}

// key -> position of its first equal among the sorted keys
nb::dict key_positions(nb::handle sorted_keys) {
    nb::dict positions;
    Py_ssize_t position = 0;
    for (nb::handle key : sorted_keys) {
        if (!PyDict_SetDefault(positions.ptr(), key.ptr(), nb::int_(position).ptr())) throw nb::python_error();
        ++position;
    }
    return positions;
}

// The key position of every value. The values are read from a private tuple:
// the lookups run the values' own __hash__ and __eq__, which may change the
// caller's sequence, never the values held here.
std::vector<int64_t> positions_of(nb::handle values, const nb::dict &positions) {
    nb::tuple held = datasets::as_tuple(values);
    Py_ssize_t value_count = PyTuple_GET_SIZE(held.ptr());
    std::vector<int64_t> found((size_t)value_count);
    for (Py_ssize_t index = 0; index < value_count; ++index) {
        PyObject *value = PyTuple_GET_ITEM(held.ptr(), index);
        PyObject *position = PyDict_GetItemWithError(positions.ptr(), value);
        if (!position) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise_value_error(message_repr(value) + " is not in list");
        }
        found[(size_t)index] = PyLong_AsLongLong(position);
    }
    return found;
}

// calculate_conditionals_from_counter: the table P(target | feature), one row
// per sorted target key and one column per sorted feature key.
nb::object conditionals_from_counter(nb::handle target_counter, nb::handle feature_counter, nb::handle target_values,
                                     nb::handle feature_values) {
    // the table's shape is that of the sorted key lists that the positions
    // index, never what the counters report as their length
    nb::object target_keys = arrays::sorted_missing_last(target_counter),
               feature_keys = arrays::sorted_missing_last(feature_counter);
    size_t target_key_count = (size_t)py_len(target_keys), feature_key_count = (size_t)py_len(feature_keys);
    nb::object feature_value_count = nb::int_(py_len(feature_values));
    std::vector<double> feature_shares;
    feature_shares.reserve(feature_key_count);
    for (nb::handle key : feature_keys)
        feature_shares.push_back(nb::cast<double>(getitem(feature_counter, key) / feature_value_count));
    nb::object table = imp("numpy.zeros")(
        nb::make_tuple(nb::int_((Py_ssize_t)target_key_count), nb::int_((Py_ssize_t)feature_key_count)));
    std::vector<int64_t> rows = positions_of(target_values, key_positions(target_keys));
    // the feature value of row i is feature_values[i]
    nb::tuple features_held = datasets::as_tuple(feature_values);
    if (PyTuple_GET_SIZE(features_held.ptr()) < (Py_ssize_t)rows.size())
        raise(nb::handle(PyExc_IndexError), "list index out of range");
    nb::object paired_features = checked(PyTuple_GetSlice(features_held.ptr(), 0, (Py_ssize_t)rows.size()));
    std::vector<int64_t> columns = positions_of(paired_features, key_positions(feature_keys));
    double target_value_count = (double)rows.size();
    auto cells = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig>>(table);
    if (target_key_count * feature_key_count > 0) {
        bool inside;
        {
            nb::gil_scoped_release release;
            inside = kernels::conditional_table(rows.data(), columns.data(), rows.size(), target_key_count,
                                                feature_key_count, feature_shares.data(), target_value_count,
                                                cells.data());
        }
        if (!inside) raise(nb::handle(PyExc_IndexError), "A key position lies outside the conditional table.");
    }
    return table;
}

// The counts and values of one side (base or comparison) of a table.
struct SideCounts {
    nb::object target_counter, target_values, feature_counter, feature_values;
};

// calculate_conditional_probs: per feature of the base dataset, the base and
// comparison tables. `table_function` is the module's
// calculate_conditionals_from_counter as bound at the call, or None while it
// is the function defined above (then called directly).
nb::object conditional_probs(nb::handle base, nb::handle comparison, nb::handle number_of_bins,
                             nb::handle table_function) {
    auto table_of = [&](const SideCounts &side) -> nb::object {
        if (table_function.is_none())
            return conditionals_from_counter(side.target_counter, side.feature_counter, side.target_values,
                                             side.feature_values);
        return table_function(side.target_counter, side.feature_counter, side.target_values, side.feature_values);
    };
    nb::object concatenate = imp("numpy.concatenate");
    SideCounts base_side, comparison_side;
    nb::object base_target = base.attr("target"), comparison_target = comparison.attr("target");
    nb::object pooled_target = concatenate(nb::make_tuple(base_target, comparison_target));
    std::tie(base_side.target_counter, base_side.target_values) = counts_and_values(
        base_target, pooled_target, truthy(base.attr("is_target_categorical")()), number_of_bins);
    std::tie(comparison_side.target_counter, comparison_side.target_values) = counts_and_values(
        comparison_target, pooled_target, truthy(comparison.attr("is_target_categorical")()), number_of_bins);

    nb::dict tables;
    for (nb::handle name : base.attr("feature_names")) {
        nb::object base_feature = base.attr("feature")(name), comparison_feature = comparison.attr("feature")(name);
        nb::object pooled = concatenate(nb::make_tuple(base_feature, comparison_feature));
        bool categorical = py_contains(base.attr("categorical_features"), name);
        std::tie(base_side.feature_counter, base_side.feature_values) =
            counts_and_values(base_feature, pooled, categorical, number_of_bins);
        std::tie(comparison_side.feature_counter, comparison_side.feature_values) =
            counts_and_values(comparison_feature, pooled, categorical, number_of_bins);
        if (!categorical) {
            // every bin number gets a column, even an empty one
            for (nb::handle bin : imp("builtins.range")(nb::int_(1), number_of_bins + nb::int_(1))) {
                base_side.feature_counter.attr("setdefault")(bin, nb::int_(0));
                comparison_side.feature_counter.attr("setdefault")(bin, nb::int_(0));
            }
        }
        nb::object base_table = table_of(base_side);
        tables[name] = nb::make_tuple(base_table, table_of(comparison_side));
    }
    return tables;
}

// ================================================================ docstrings

const char *const GUESS_DOC =
    "Function attempts to guess which columns have categorical data and which    ones have continuous data\n"
    "\n"
    "    :param data: numpy array or pandas data frame holding the data\n"
    "    :param names_col: list of the column names, in column order\n"
    "    :return: tuple of two numpy arrays: the categorical column names, then the\n"
    "        continuous column names\n"
    "    ";

const char *const SPLIT_DOC =
    "Split a dataset into train/test pairs\n"
    "\n"
    "    df: the data to split; only its length is used and the result holds row\n"
    "        positions, not index labels\n"
    "    splits: the training, validation and testing ratios; the training share is\n"
    "        what the other two leave\n"
    "    ";

const char *const STR_INDEX_DOC =
    "Convert index value to a string\n"
    "\n"
    "    An interval becomes the text of its rounded midpoint when integer bins are\n"
    "    used, else the text of its left bound rounded to two decimals; any other\n"
    "    value becomes its own text.\n"
    "    ";

const char *const BREAKPOINTS_DOC =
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

// ================================================================ binding

void def_column_roles(nb::module_ &m) {
    m.attr("guess_cont_cat_col") = fn(m, "guess_cont_cat_col", Sig().a("data", nb::none()).a("names_col", nb::none()),
                                      datasets::guess_categorical_and_continuous, {"", "", GUESS_DOC});
    datasets::detect_mixed_types_function.define(
        m, fn(m, "detect_mixed_types",
              Sig().at("adataframe_or_series", "Union[pd.DataFrame, pd.Series]").returns("List[str]"), detect_mixed_types));
    m.attr("ensure_mutual_exclusion") =
        fn(m, "ensure_mutual_exclusion",
           Sig().at("new_list", "Sequence[str]").at("other_lists", "Sequence[Sequence[str]]"),
           datasets::ensure_mutual_exclusion);
}

void def_splitting(nb::module_ &m) {
    datasets::split_dataset_function.define(m, fn(m, "split_dataset", Sig().a("df").a("splits").a("random_seed"),
                                                  datasets::split_row_positions, {"", "", SPLIT_DOC}));
}

// hash_pandas_df(df): the sum of the row hashes by the module's hash_columns
// as bound at the call; the kernel stands in while that is the one defined
// here.
nb::object hash_pandas_df(nb::handle df) {
    nb::object current = replaceable(datasets::utils_module, "hash_columns",
                                     "a frame's hash sums the row hash the module binds as hash_columns, which users "
                                     "and tests rebind to hash rows their own way");
    return hash_frame(df, current, current.is(datasets::hash_columns_function.get()));
}

void def_hashing(nb::module_ &m) {
    datasets::hash_columns_function.define(m, fn(m, "hash_columns", Sig().at("row", "pd.Series").returns("int"),
                                                 hash_row));
    m.attr("hash_pandas_df") = fn(m, "hash_pandas_df", Sig().at("df", "pd.DataFrame").returns("int"), &hash_pandas_df);
}

void def_encoding(nb::module_ &m) {
    nb::object JSONEncoder = imp("json.JSONEncoder");
    ClassNs encoder(m, "PdEncoder");
    encoder.method("default", Sig().self().a("o"), [JSONEncoder](nb::handle self, nb::handle value) {
        return encode_time_stamps(JSONEncoder, self, value);
    });
    m.attr("PdEncoder") = encoder.make(JSONEncoder);
    m.attr("str_index") = fn(m, "str_index", Sig().a("index").at("use_int_bins", "bool").returns("str"), index_text,
                             {"", "", STR_INDEX_DOC});
}

void def_cache(nb::module_ &m) {
    ClassNs cache(m, "Cache");
    cache.method("__init__", Sig().self().a("maxlen", nb::int_(32)).a("items", nb::none()), cache_init);
    cache.property("maxlen", cache_maxlen);
    cache.method("__getitem__", Sig().self().a("key"), cache_getitem);
    cache.method("__setitem__", Sig().self().a("key").a("value"), cache_setitem);
    cache.method("__delitem__", Sig().self().a("key"), cache_delitem);
    cache.method("__iter__", Sig().self(), cache_iter);
    cache.method("__len__", Sig().self(), cache_len);
    cache.method("items", Sig().self(), cache_items);
    cache.method("values", Sig().self(), cache_values);
    datasets::cache_class.define(m, cache.make(imp("collections.abc.MutableMapping")));
}

// (base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, ...
Sig two_datasets_signature() {
    nb::dict names;
    try {
        names["AbstractDataset"] = datasets::abstract_dataset_class.get();
    } catch (nb::python_error &) {
        // the interface module is not part of this build: the annotation stays text
    }
    return Sig()
        .a("base_dataset")
        .ann(annotation("AbstractDataset", names))
        .a("comparison_dataset")
        .ann(annotation("AbstractDataset", names));
}

void def_statistics(nb::module_ &m) {
    datasets::histogram_bin_breakpoints_function.define(
        m, fn(m, "calculate_histogram_bin_breakpoints",
              two_datasets_signature().at("feature_name", "str").a("method", nb::str("scott")).returns("np.ndarray"),
              histogram_bin_edges, {"", "", BREAKPOINTS_DOC}));
    nb::object from_counter = fn(m, "calculate_conditionals_from_counter",
                                 Sig()
                                     .at("target_counter", "Dict[Any, int]")
                                     .at("feature_counter", "Dict[Any, int]")
                                     .at("target_values", "List[Any]")
                                     .at("feature_values", "List[Any]")
                                     .returns("np.ndarray"),
                                 conditionals_from_counter);
    m.attr("calculate_conditionals_from_counter") = from_counter;
    datasets::conditional_probs_function.define(m, fn(
        m, "calculate_conditional_probs",
        two_datasets_signature().at("number_of_bins", "int", nb::int_(10)).returns("Dict[str, Tuple[np.ndarray, np.ndarray]]"),
        [m, from_counter](nb::handle base, nb::handle comparison, nb::handle number_of_bins) {
            nb::object current = m.attr("calculate_conditionals_from_counter");
            return conditional_probs(base, comparison, number_of_bins, current.is(from_counter) ? nb::none() : current);
        }));
}

}  // namespace

namespace zq::datasets {

nb::object histogram_edges_of(nb::handle sample_count, nb::handle sigma, nb::handle lowest, nb::handle highest,
                              bool rice) {
    nb::object cube_root = checked(PyNumber_Power(sample_count.ptr(), nb::float_(0.3333333333333333).ptr(), Py_None));
    nb::object bin_count;
    if (rice) {
        bin_count = nb::int_(imp("numpy.ceil")(nb::float_(2.0) * cube_root));
    } else if (py_gt(sigma, nb::float_(0.0))) {
        nb::object bin_width = nb::float_(3.49) * nb::borrow(sigma) / cube_root;
        bin_count = (nb::borrow(highest) - nb::borrow(lowest)) / bin_width;
    } else {
        bin_count = nb::int_(1);
    }
    nb::object edges = imp("numpy.arange")(nb::int_(0), bin_count + nb::int_(1)) / bin_count;
    edges *= nb::borrow(highest) - nb::borrow(lowest);
    edges += nb::borrow(lowest);
    return edges;
}

void ensure_mutual_exclusion(nb::handle new_list, nb::handle other_lists) {
    for (nb::handle other : other_lists)
        for (nb::handle name : new_list)
            if (py_contains(other, name)) other.attr("remove")(name);
}

nb::object str_index(nb::handle index, nb::handle use_int_bins) { return index_text(index, use_int_bins); }


namespace {

// The sorted keys of both counters: the classes or bins either side holds.
nb::object pooled_keys(nb::handle base_counter, nb::handle comparison_counter) {
    nb::object keys = imp("builtins.set")(base_counter);
    keys.attr("update")(comparison_counter);
    return arrays::sorted_missing_last(keys);
}

// rows[target * bins + bin]: the rows of one side in each (class, bin) cell.
nb::object count_table(nb::handle target_values, nb::handle feature_values, nb::handle target_keys,
                       nb::handle feature_keys) {
    std::vector<int64_t> rows = positions_of(target_values, key_positions(target_keys));
    std::vector<int64_t> columns = positions_of(feature_values, key_positions(feature_keys));
    const size_t classes = (size_t)py_len(target_keys), bins = (size_t)py_len(feature_keys);
    if (rows.size() != columns.size())
        raise_value_error("The target holds " + std::to_string(rows.size()) + " values and the feature " +
                          std::to_string(columns.size()) + "; they must have one value per row each.");
    nb::object table = kw_call(imp("numpy.zeros"), {nb::make_tuple(nb::int_(classes), nb::int_(bins))},
                               {{"dtype", imp("numpy.int64")}});
    auto cells = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(table);
    int64_t *counts = cells.data();
    for (size_t row = 0; row < rows.size(); ++row) counts[(size_t)rows[row] * bins + (size_t)columns[row]] += 1;
    return table;
}

// The rows of one side in each (target class, bin) cell of a number column,
// its bins those numpy.digitize gives on the quantile edges (the edges at or
// below a value; NaN past the last edge), read natively; nothing where the
// values are not plain numbers, the edges not ascending numbers or the
// sides' lengths differ (the interpreter's road then gives its answer).
struct NumberBins {
    std::vector<int64_t> base, comparison;  // the bin of every row
    std::vector<int64_t> keys;              // the bins of the table, ascending
};

std::optional<std::vector<int64_t>> digitized(nb::handle values, const std::vector<double> &edges) {
    nb::object plain = imp("numpy.asarray")(arrays::plain_values(values));
    if (nb::cast<int>(plain.attr("ndim")) != 1) return std::nullopt;
    const std::string kind = nb::cast<std::string>(plain.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") return std::nullopt;
    using Numbers = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    nb::object numbers = imp("numpy.ascontiguousarray")(plain, nb::arg("dtype") = imp("numpy.float64"));
    Numbers view = nb::cast<Numbers>(numbers);
    std::vector<int64_t> bins(view.shape(0));
    const double *read = view.data();
    nb::gil_scoped_release unlocked;
    for (size_t row = 0; row < bins.size(); ++row)
        bins[row] = std::isnan(read[row]) ? (int64_t)edges.size()
                                          : (int64_t)(std::upper_bound(edges.begin(), edges.end(), read[row]) - edges.begin());
    return bins;
}

std::optional<NumberBins> number_bins(nb::handle base_values, nb::handle comparison_values, nb::handle pooled,
                                      nb::handle number_of_bins) {
    if (!nb::isinstance<nb::int_>(number_of_bins) || nb::isinstance<nb::bool_>(number_of_bins)) return std::nullopt;
    const long long bin_count = nb::cast<long long>(number_of_bins);
    if (bin_count <= 0) return std::nullopt;
    // the edges as the interpreter's road works them out
    nb::object levels = imp("numpy.arange")(number_of_bins) / number_of_bins;
    nb::object quantiles = imp("numpy.quantile")(arrays::plain_values(pooled), levels);
    nb::object as_floats = imp("numpy.asarray")(quantiles, nb::arg("dtype") = imp("numpy.float64"));
    if (nb::cast<int>(as_floats.attr("ndim")) != 1) return std::nullopt;
    std::vector<double> edges;
    for (nb::handle edge : as_floats.attr("tolist")()) edges.push_back(nb::cast<double>(edge));
    for (size_t k = 0; k < edges.size(); ++k)
        if (std::isnan(edges[k]) || (k > 0 && edges[k - 1] > edges[k])) return std::nullopt;
    std::optional<std::vector<int64_t>> base = digitized(base_values, edges);
    std::optional<std::vector<int64_t>> comparison = base ? digitized(comparison_values, edges) : std::nullopt;
    if (!comparison) return std::nullopt;
    NumberBins bins;
    bins.base = std::move(*base);
    bins.comparison = std::move(*comparison);
    // the bins either side holds, and 1 .. number_of_bins
    std::vector<char> held(edges.size() + 1 + (size_t)bin_count, 0);
    for (long long bin = 1; bin <= bin_count; ++bin) held[(size_t)bin] = 1;
    for (const std::vector<int64_t> *side : {&bins.base, &bins.comparison})
        for (int64_t bin : *side) held[(size_t)bin] = 1;
    for (size_t bin = 0; bin < held.size(); ++bin)
        if (held[bin]) bins.keys.push_back((int64_t)bin);
    return bins;
}

// rows[target * bins + bin] of one side from the targets' class positions
// and the rows' bins among the table's ascending bins.
nb::object number_table(const std::vector<int64_t> &target_rows, size_t classes, const std::vector<int64_t> &bins,
                        const std::vector<int64_t> &keys) {
    nb::object table = kw_call(imp("numpy.zeros"), {nb::make_tuple(nb::int_(classes), nb::int_(keys.size()))},
                               {{"dtype", imp("numpy.int64")}});
    auto cells = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(table);
    int64_t *counts = cells.data();
    const size_t width = keys.size();
    std::vector<int64_t> column_of((size_t)keys.back() + 1, 0);
    for (size_t k = 0; k < keys.size(); ++k) column_of[(size_t)keys[k]] = (int64_t)k;
    nb::gil_scoped_release unlocked;
    for (size_t row = 0; row < bins.size(); ++row)
        ++counts[(size_t)target_rows[row] * width + (size_t)column_of[(size_t)bins[row]]];
    return table;
}

// The categories of a column on both sides, read natively where its values
// are integers (or flags) or text and missing values: the column of every row
// among the sorted keys (the missing values one key, last), as the counters'
// keys give it; nothing for other values (the interpreter's road then
// compares them as they compare).
struct CategoryColumns {
    std::vector<int64_t> base, comparison;  // the key position of every row
    size_t keys = 0;
};

// One side's values as int64 numbers where its array holds integers or flags.
std::optional<nb::object> integer_values(nb::handle values) {
    nb::object plain = imp("numpy.asarray")(arrays::plain_values(values));
    if (nb::cast<int>(plain.attr("ndim")) != 1) return std::nullopt;
    nb::object dtype = plain.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const int width = nb::cast<int>(dtype.attr("itemsize"));
    if (kind != "i" && kind != "b" && !(kind == "u" && width < 8)) return std::nullopt;
    return imp("numpy.ascontiguousarray")(plain, nb::arg("dtype") = imp("numpy.int64"));
}

std::optional<CategoryColumns> integer_categories(nb::handle base_values, nb::handle comparison_values) {
    std::optional<nb::object> base = integer_values(base_values);
    std::optional<nb::object> comparison = base ? integer_values(comparison_values) : std::nullopt;
    if (!comparison) return std::nullopt;
    using Integers = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    Integers base_view = nb::cast<Integers>(*base), comparison_view = nb::cast<Integers>(*comparison);
    CategoryColumns columns;
    nb::gil_scoped_release unlocked;
    std::vector<int64_t> distinct(base_view.data(), base_view.data() + base_view.shape(0));
    distinct.insert(distinct.end(), comparison_view.data(), comparison_view.data() + comparison_view.shape(0));
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    auto place = [&](const Integers &view, std::vector<int64_t> &out) {
        out.resize(view.shape(0));
        for (size_t row = 0; row < out.size(); ++row)
            out[row] = std::lower_bound(distinct.begin(), distinct.end(), view.data()[row]) - distinct.begin();
    };
    place(base_view, columns.base);
    place(comparison_view, columns.comparison);
    columns.keys = distinct.size();
    return columns;
}

// Text and missing values (None, NaN, pandas' NA): every text is its own
// key, the missing values one key after them; text sorts by code points, as
// its UTF-8 bytes do.
std::optional<CategoryColumns> text_categories(nb::handle base_values, nb::handle comparison_values) {
    nb::object base = imp("numpy.asarray")(arrays::plain_values(base_values));
    nb::object comparison = imp("numpy.asarray")(arrays::plain_values(comparison_values));
    for (nb::handle side : {base, comparison})
        if (nb::cast<int>(side.attr("ndim")) != 1 || nb::cast<std::string>(side.attr("dtype").attr("kind")) != "O")
            return std::nullopt;
    nb::handle not_available = imp("pandas.NA");
    constexpr int64_t kMissing = -1;
    std::vector<std::string_view> texts;
    std::unordered_map<std::string_view, int64_t> first_code;
    auto read = [&](nb::handle side, std::vector<int64_t> &codes) -> bool {
        nb::tuple held = datasets::as_tuple(side);  // the values held while their bytes are read
        const Py_ssize_t count = PyTuple_GET_SIZE(held.ptr());
        codes.resize((size_t)count);
        for (Py_ssize_t row = 0; row < count; ++row) {
            PyObject *value = PyTuple_GET_ITEM(held.ptr(), row);
            if (value == Py_None || value == not_available.ptr() ||
                (PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value)))) {
                codes[(size_t)row] = kMissing;
                continue;
            }
            if (!PyUnicode_CheckExact(value)) return false;
            Py_ssize_t size = 0;
            const char *bytes = PyUnicode_AsUTF8AndSize(value, &size);
            if (!bytes) {
                PyErr_Clear();  // text without a UTF-8 form is compared by the interpreter
                return false;
            }
            auto [at, added] = first_code.emplace(std::string_view(bytes, (size_t)size), (int64_t)texts.size());
            if (added) texts.push_back(at->first);
            codes[(size_t)row] = at->second;
        }
        return true;
    };
    // the texts' bytes belong to the values, which the arrays hold
    CategoryColumns columns;
    if (!read(base, columns.base) || !read(comparison, columns.comparison)) return std::nullopt;
    std::vector<int64_t> order(texts.size());
    for (size_t code = 0; code < order.size(); ++code) order[code] = (int64_t)code;
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return texts[(size_t)a] < texts[(size_t)b]; });
    std::vector<int64_t> position(texts.size());
    for (size_t rank = 0; rank < order.size(); ++rank) position[(size_t)order[rank]] = (int64_t)rank;
    bool any_missing = false;
    for (const std::vector<int64_t> *side : {&columns.base, &columns.comparison})
        for (int64_t code : *side) any_missing = any_missing || code == kMissing;
    const int64_t missing_key = (int64_t)texts.size();
    for (std::vector<int64_t> *side : {&columns.base, &columns.comparison})
        for (int64_t &code : *side) code = code == kMissing ? missing_key : position[(size_t)code];
    columns.keys = texts.size() + (any_missing ? 1 : 0);
    return columns;
}

// rows[target * keys + key] of one side from the targets' class positions
// and the rows' key positions.
nb::object category_table(const std::vector<int64_t> &target_rows, size_t classes, const std::vector<int64_t> &keys,
                          size_t key_count) {
    nb::object table = kw_call(imp("numpy.zeros"), {nb::make_tuple(nb::int_(classes), nb::int_(key_count))},
                               {{"dtype", imp("numpy.int64")}});
    auto cells = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(table);
    int64_t *counts = cells.data();
    nb::gil_scoped_release unlocked;
    for (size_t row = 0; row < keys.size(); ++row) ++counts[(size_t)target_rows[row] * key_count + (size_t)keys[row]];
    return table;
}

}  // namespace

nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins) {
    return conditional_counts(base, comparison, features, number_of_bins, [](nb::handle dataset, nb::handle name) {
        return name.is_none() ? nb::object(dataset.attr("target")) : nb::object(dataset.attr("feature")(name));
    });
}

nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                            const ColumnReader &read) {
    nb::object concatenate = imp("numpy.concatenate");
    nb::object base_target = read(base, nb::none()), comparison_target = read(comparison, nb::none());
    nb::object pooled_target = concatenate(nb::make_tuple(base_target, comparison_target));
    auto [base_target_counter, base_target_values] = counts_and_values(
        base_target, pooled_target, truthy(base.attr("is_target_categorical")()), number_of_bins);
    auto [comparison_target_counter, comparison_target_values] = counts_and_values(
        comparison_target, pooled_target, truthy(comparison.attr("is_target_categorical")()), number_of_bins);
    nb::object target_keys = pooled_keys(base_target_counter, comparison_target_counter);
    // the targets' class positions, worked out once for every number feature
    std::optional<std::pair<std::vector<int64_t>, std::vector<int64_t>>> target_rows;
    nb::dict tables;
    for (nb::handle name : features) {
        nb::object base_feature = read(base, name), comparison_feature = read(comparison, name);
        nb::object pooled = concatenate(nb::make_tuple(base_feature, comparison_feature));
        bool categorical = py_contains(base.attr("categorical_features"), name);
        // the feature's two tables counted natively, from the rows' columns
        // `table_of(target rows, classes, of base)` where both sides have one per row
        auto counted_natively = [&](size_t base_rows, size_t comparison_rows, auto &&table_of) {
            if (!target_rows) {
                nb::dict positions = key_positions(target_keys);
                target_rows.emplace(positions_of(base_target_values, positions),
                                    positions_of(comparison_target_values, positions));
            }
            if (target_rows->first.size() != base_rows || target_rows->second.size() != comparison_rows) return false;
            const size_t classes = (size_t)py_len(target_keys);
            tables[name] = nb::make_tuple(table_of(target_rows->first, classes, true),
                                          table_of(target_rows->second, classes, false));
            return true;
        };
        if (categorical) {
            std::optional<CategoryColumns> keys = integer_categories(base_feature, comparison_feature);
            if (!keys) keys = text_categories(base_feature, comparison_feature);
            if (keys && counted_natively(keys->base.size(), keys->comparison.size(),
                                         [&](const std::vector<int64_t> &rows, size_t classes, bool of_base) {
                                             return category_table(rows, classes, of_base ? keys->base : keys->comparison,
                                                                   keys->keys);
                                         }))
                continue;
        } else {
            std::optional<NumberBins> bins = number_bins(base_feature, comparison_feature, pooled, number_of_bins);
            if (bins && counted_natively(bins->base.size(), bins->comparison.size(),
                                         [&](const std::vector<int64_t> &rows, size_t classes, bool of_base) {
                                             return number_table(rows, classes, of_base ? bins->base : bins->comparison,
                                                                 bins->keys);
                                         }))
                continue;
        }
        auto [base_counter, base_values] = counts_and_values(base_feature, pooled, categorical, number_of_bins);
        auto [comparison_counter, comparison_values] =
            counts_and_values(comparison_feature, pooled, categorical, number_of_bins);
        if (!categorical)
            for (nb::handle bin : imp("builtins.range")(nb::int_(1), number_of_bins + nb::int_(1)))
                base_counter.attr("setdefault")(bin, nb::int_(0));
        nb::object feature_keys = pooled_keys(base_counter, comparison_counter);
        tables[name] = nb::make_tuple(count_table(base_target_values, base_values, target_keys, feature_keys),
                                      count_table(comparison_target_values, comparison_values, target_keys, feature_keys));
    }
    return tables;
}

}  // namespace zq::datasets

ZQ_MODULE(init_core_datasets_utils, "zorq_quorvel.core.datasets.utils") {
    def_column_roles(m);
    def_splitting(m);
    def_hashing(m);
    def_encoding(m);
    def_cache(m);
    def_statistics(m);
}
