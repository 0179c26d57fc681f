// The histogram summary of a Spark dataset's columns (see
// summary_histograms_spark_support.h).
#include "spark/datasets/summary_histograms_spark_support.h"

#include "core/datasets/utils.h"
#include "kernels/column_profile.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace zq;

namespace {

// At most this many distinct whole values: one bin per value.
constexpr long kEncodedLimit = 100;
// A column whose estimated distinct values exceed this has more than
// kEncodedLimit of them (the estimate's error is a small fraction of it).
constexpr long kScreenLimit = 4 * kEncodedLimit;

const nb::object &F() { return spark::functions(); }

struct NumericColumn {
    nb::object name;
    nb::object value;  // the column as a number, null where missing or infinite
    bool boolean = false;
    bool whole_type = false;  // a whole-number Spark type: every value whole
    nb::object lowest, highest;
    bool integral = false;
    long distinct = 0;
    bool by_value = false;  // whole values, few enough to be counted one by one
    bool exact = false;     // counted by its longs: past 2**53 a double may hold two values as one
    std::vector<double> edges;
    nb::list labels;
};

struct TextColumn {
    nb::object name;
    std::vector<std::tuple<long long, nb::object, long long>> seen;  // (first row, value, count)
};

enum class SummaryKind { numeric, text, other };

// The kind of the column as the summary counts it, and its number form.
SummaryKind kind_of(nb::handle data_type, NumericColumn &numeric) {
    nb::object types = imp("pyspark.sql.types");
    if (zq::isinstance(data_type, types.attr("BooleanType"))) {
        numeric.boolean = numeric.whole_type = true;
        numeric.value = spark::column(numeric.name).attr("cast")("int");
        return SummaryKind::numeric;
    }
    if (zq::isinstance(data_type, types.attr("IntegralType"))) {
        numeric.whole_type = true;
        numeric.value = spark::column(numeric.name);
        return SummaryKind::numeric;
    }
    if (zq::isinstance(data_type, types.attr("FloatType")) || zq::isinstance(data_type, types.attr("DoubleType"))) {
        // NaN is missing and the infinities are left out, as pandas leaves them
        nb::object value = spark::column(numeric.name).attr("cast")("double");
        nb::object finite = F().attr("isnan")(value).attr("__invert__")().attr("__and__")(
            F().attr("abs")(value).attr("__ne__")(F().attr("lit")(nb::float_(INFINITY))));
        numeric.value = F().attr("when")(finite, value);
        return SummaryKind::numeric;
    }
    if (zq::isinstance(data_type, types.attr("StringType"))) return SummaryKind::text;
    return SummaryKind::other;
}

nb::object aggregate_row(nb::handle frame, const nb::list &aggregates) {
    nb::object agg = frame.attr("agg");
    return getitem(checked(PyObject_Call(agg.ptr(), nb::tuple(aggregates).ptr(), nullptr)).attr("collect")(), 0);
}

// Each column's range and whether its values are whole: one aggregation.
void read_ranges(nb::handle frame, std::vector<NumericColumn> &numeric) {
    nb::list aggregates;
    for (NumericColumn &column : numeric) {
        aggregates.append(F().attr("min")(column.value));
        aggregates.append(F().attr("max")(column.value));
        // a missing value is no fraction
        nb::object whole = F().attr("when")(
            checked(PyNumber_Remainder(column.value.ptr(), nb::int_(1).ptr())).attr("__ne__")(0), 0).attr("otherwise")(1);
        aggregates.append(F().attr("min")(column.whole_type ? F().attr("lit")(1) : whole));
    }
    nb::object row = aggregate_row(frame, aggregates);
    for (size_t i = 0; i < numeric.size(); ++i) {
        numeric[i].lowest = getitem(row, nb::int_(3 * i));
        numeric[i].highest = getitem(row, nb::int_(3 * i + 1));
        numeric[i].integral = !numeric[i].lowest.is_none() && py_eq(getitem(row, nb::int_(3 * i + 2)), nb::int_(1));
    }
}

// Which whole-valued columns are counted value by value: those of at most
// kScreenLimit distinct values. A column whose range spans fewer whole values
// has no more; for the others, whose exact count of every column at once
// would hold each column's values in the executors' memory together (at 10^7
// rows, columns of 10^6 whole values ran 3 GB executors out of memory), one
// aggregation of bounded sketches (approx_count_distinct, 1% relative error)
// screens out the columns of many values (only "more than kEncodedLimit" is
// read of their estimate). The sketches are an aggregation of their own:
// Spark runs approx_count_distinct without generated code, so beside every
// column's range it would take the generated code of the range aggregation
// away (at 10^6 rows of 20 columns the snapshot then took 31-35 s against
// 21-24 s with the two apart).
void screen_distinct(nb::handle frame, std::vector<NumericColumn> &numeric) {
    nb::list aggregates, selected;
    std::vector<NumericColumn *> asked;
    for (NumericColumn &column : numeric) {
        if (!column.integral) continue;
        // whole values: the range holds at most span + 1 of them (the
        // difference of the two ends rounded no lower than the true one)
        nb::object span = checked(PyNumber_Subtract(nb::int_(column.highest).ptr(), nb::int_(column.lowest).ptr()));
        if (nb::cast<double>(nb::float_(span)) < static_cast<double>(kScreenLimit)) {
            column.by_value = true;
            continue;
        }
        std::string alias = "_d" + std::to_string(asked.size());
        selected.append(column.value.attr("alias")(alias.c_str()));
        aggregates.append(F().attr("approx_count_distinct")(F().attr("col")(alias.c_str()), nb::float_(0.01)));
        asked.push_back(&column);
    }
    if (asked.empty()) return;
    nb::object values = checked(PyObject_Call(frame.attr("select").ptr(), nb::tuple(selected).ptr(), nullptr));
    nb::object row = aggregate_row(values, aggregates);
    for (size_t i = 0; i < asked.size(); ++i) {
        const long estimate = nb::cast<long>(getitem(row, nb::int_(i)));
        if (estimate > kScreenLimit)
            asked[i]->distinct = estimate;
        else
            asked[i]->by_value = true;
    }
}

// The column's bins as pandas.cut makes them from its two end values, of the
// type convert_dtypes gives the column (a fraction among the values keeps
// them floats), and their labels.
void cut_bins(NumericColumn &column, nb::handle bins) {
    const bool encoded = column.integral && column.distinct <= kEncodedLimit;
    nb::list ends;
    if (column.boolean) {
        ends.append(nb::bool_(truthy(column.lowest)));
        ends.append(nb::bool_(truthy(column.highest)));
    } else {
        ends.append(column.lowest);
        ends.append(column.highest);
        if (!column.integral) ends.append(nb::float_(0.5));
    }
    nb::object converted = imp("pandas.Series")(ends).attr("convert_dtypes")();
    nb::object end_values = converted.attr("array")[nb::slice(nb::int_(0), nb::int_(2), nb::none())];
    nb::object bin_count = encoded ? nb::object(nb::int_(column.distinct)) : nb::borrow(bins);
    nb::object cut = kw_call(imp("pandas.cut"), {end_values, bin_count},
                             {{"include_lowest", nb::bool_(true)}, {"retbins", nb::bool_(true)}});
    for (nb::handle edge : cut[nb::int_(1)]) column.edges.push_back(nb::cast<double>(nb::float_(edge)));
    for (nb::handle interval : cut[nb::int_(0)].attr("categories"))
        column.labels.append(datasets::str_index(interval, nb::bool_(encoded)));
}

// The bins count as pandas.cut(include_lowest=True) does (kernels::cut_bin,
// the core's summary rule): bin k holds edges[k] < x <= edges[k + 1], the
// first also its lower edge, a value outside the edges none (a value equal
// to an inner edge is in the bin it closes; -0.0 equals 0.0 both in Spark's
// comparisons and in pandas').

// The bin a guess from the equal-width arithmetic gives: q = (x - edges[1]) /
// step, ceil of q clamped to the bins. Spark computes the same IEEE doubles.
long long guessed_bin(double x, double inner, double step, long long total) {
    double q = std::min(std::max((x - inner) / step, -1.0), static_cast<double>(total));
    return std::min(std::max(static_cast<long long>(std::ceil(q)), 0LL), total - 1);
}

// Whether the guess is within one bin of the value's bin for every value
// between the end edges: the guess and the bin both grow with the value, so
// checking each bin's two ends suffices (the value just above its lower edge
// and its upper edge).
bool guess_within_one(const std::vector<double> &edges, double step) {
    const long long total = static_cast<long long>(edges.size()) - 1;
    if (!std::isfinite(step) || !(step > 0) || !std::isfinite(edges.back() - edges.front())) return false;
    for (double edge : edges)
        if (!std::isfinite(edge)) return false;
    for (long long k = 0; k < total; ++k) {
        const double low = k == 0 ? edges[0] : std::nextafter(edges[k], INFINITY);
        if (guessed_bin(low, edges[1], step, total) < k - 1 ||
            guessed_bin(edges[k + 1], edges[1], step, total) > k + 1)
            return false;
    }
    return true;
}

nb::object lit(double value) { return F().attr("lit")(nb::float_(value)); }

// The bin of a value in Spark, an expression of a fixed size whatever the
// number of bins: the equal-width guess, moved by one where the exact edge
// beside it says so (the edges an array literal), null for a missing value
// or one outside the edges. Where the doubles could put the guess further
// off (a step that underflows or overflows), the bin is the position of the
// value among the sorted inner edges instead.
nb::object bin_of(const NumericColumn &column) {
    const std::vector<double> &edges = column.edges;
    const long long total = static_cast<long long>(edges.size()) - 1;
    const nb::object &x = column.value;
    nb::object inside = x.attr("__ge__")(lit(edges.front())).attr("__and__")(x.attr("__le__")(lit(edges.back())));
    if (total == 1) return F().attr("when")(inside, nb::int_(0));
    nb::list edge_values, inner_values;
    for (size_t k = 0; k < edges.size(); ++k) {
        edge_values.append(lit(edges[k]));
        if (k > 0 && k + 1 < edges.size()) inner_values.append(lit(edges[k]));
    }
    const double step = (edges.back() - edges[1]) / static_cast<double>(total - 1);
    nb::object bin;
    if (guess_within_one(edges, step)) {
        nb::object edge_array = checked(PyObject_Call(F().attr("array").ptr(), nb::tuple(edge_values).ptr(), nullptr));
        nb::object q = checked(PyNumber_TrueDivide(checked(PyNumber_Subtract(x.ptr(), lit(edges[1]).ptr())).ptr(),
                                                   lit(step).ptr()));
        q = F().attr("least")(F().attr("greatest")(q, lit(-1.0)), lit(static_cast<double>(total)));
        nb::object guess = F().attr("least")(F().attr("greatest")(F().attr("ceil")(q), F().attr("lit")(nb::int_(0))),
                                             F().attr("lit")(nb::int_(total - 1)))
                               .attr("cast")("int");
        nb::object above = x.attr("__gt__")(getitem(edge_array, guess.attr("__add__")(nb::int_(1))));
        nb::object below = guess.attr("__gt__")(nb::int_(0)).attr("__and__")(x.attr("__le__")(getitem(edge_array, guess)));
        nb::object up = F().attr("when")(above, nb::int_(1)).attr("otherwise")(nb::int_(0));
        nb::object down = F().attr("when")(below, nb::int_(1)).attr("otherwise")(nb::int_(0));
        bin = guess.attr("__add__")(up).attr("__sub__")(down);
    } else {
        nb::object inner = checked(PyObject_Call(F().attr("array").ptr(), nb::tuple(inner_values).ptr(), nullptr));
        nb::object placed = F().attr("array_sort")(F().attr("concat")(inner, F().attr("array")(x.attr("cast")("double"))));
        bin = F().attr("array_position")(placed, x.attr("cast")("double")).attr("__sub__")(nb::int_(1));
    }
    return F().attr("when")(inside, bin);
}

// One (column, number key, [long key,] text key) tuple a row and column, for
// a grouped count of every column at once: a numeric column's key is a
// number or a long (the other keys null), a text column's its value (the
// number keys null); a row whose key is missing counts in no column. The
// long key is there only where a column is counted by it.
nb::object stacked(nb::handle frame, const nb::list &pairs, nb::handle kept, bool with_long) {
    nb::object array = checked(PyObject_Call(F().attr("array").ptr(), nb::tuple(pairs).ptr(), nullptr));
    nb::list selected;
    for (nb::handle name : kept) selected.append(spark::column(name));
    selected.append(F().attr("explode")(array).attr("alias")("_pair"));
    nb::object select = frame.attr("select");
    nb::object rows = checked(PyObject_Call(select.ptr(), nb::tuple(selected).ptr(), nullptr));
    nb::list flat;
    for (nb::handle name : kept) flat.append(name);
    flat.append("_pair.c");
    flat.append("_pair.k");
    if (with_long) flat.append("_pair.w");
    flat.append("_pair.s");
    nb::object present = F().attr("col")("k").attr("isNotNull")().attr("__or__")(F().attr("col")("s").attr("isNotNull")());
    if (with_long) present = present.attr("__or__")(F().attr("col")("w").attr("isNotNull")());
    return checked(PyObject_Call(rows.attr("select").ptr(), nb::tuple(flat).ptr(), nullptr)).attr("where")(present);
}

nb::object null_of(const char *type) { return F().attr("lit")(nb::none()).attr("cast")(type); }

// The pair of a column's keys; `whole` (a long, or null) only where the
// frame's pairs carry a long key.
nb::object pair(size_t index, nb::handle number, nb::handle text, nb::handle whole) {
    nb::list fields;
    fields.append(F().attr("lit")(nb::int_(index)).attr("alias")("c"));
    fields.append(nb::borrow(number).attr("alias")("k"));
    if (whole.is_valid()) fields.append(nb::borrow(whole).attr("alias")("w"));
    fields.append(nb::borrow(text).attr("alias")("s"));
    return checked(PyObject_Call(F().attr("struct").ptr(), nb::tuple(fields).ptr(), nullptr));
}

// Whether a whole-typed column counted value by value needs its long key: a
// value past 2**53 in size may share its double with another value (the
// pandas summary counts an int64 column's distinct values exactly).
bool beyond_doubles(const NumericColumn &column) {
    if (!column.by_value || !column.whole_type || column.boolean || column.lowest.is_none()) return false;
    constexpr long long kExactDoubles = 1LL << 53;
    const long long lowest = nb::cast<long long>(column.lowest), highest = nb::cast<long long>(column.highest);
    return lowest < -kExactDoubles || highest > kExactDoubles;
}

// Every column's counts in one grouped count of (column, key):
// - a numeric column's key is a bin for a column whose bins are known from
//   its range, the value itself for a whole-valued column of few values (its
//   distinct values, and so its bins, come from that count; the driver bins
//   its values' counts by the same edges; a long column past 2**53 by its
//   longs, as a double could take two of its values for one);
// - a text column's key is its value, counted with the value's first row
//   (the rows numbered in the dataset's order), which orders its categories.
// The counts of the numeric columns are returned, the text columns' kept in
// them.
std::vector<std::vector<long long>> summary_counts(nb::handle frame, std::vector<NumericColumn> &numeric,
                                                   std::vector<TextColumn> &text, nb::handle bins) {
    std::vector<std::vector<long long>> counts(numeric.size());
    std::vector<std::vector<std::pair<double, long long>>> values(numeric.size());
    // the keys computed in a projection of their own, beneath the explode
    // that pairs each with its column: each key is computed once a row, in
    // generated code of a size the JVM compiles; the text columns renamed
    // beside the row number, so that no column of the dataset's own is
    // mistaken for the number
    nb::list keys, pairs, kept;
    if (!text.empty()) {
        keys.append(F().attr("monotonically_increasing_id")().attr("alias")("_at"));
        kept.append("_at");
    }
    bool with_long = false;
    for (NumericColumn &column : numeric) {
        column.exact = beyond_doubles(column);
        with_long |= column.exact;
    }
    nb::object no_long = with_long ? null_of("long") : nb::object();
    for (size_t i = 0; i < numeric.size(); ++i) {
        NumericColumn &column = numeric[i];
        if (column.lowest.is_none()) continue;
        nb::object key;
        std::string alias = "_k" + std::to_string(i);
        if (column.exact) {
            keys.append(column.value.attr("cast")("long").attr("alias")(alias.c_str()));
            pairs.append(pair(i, null_of("double"), null_of("string"), F().attr("col")(alias.c_str())));
            continue;
        }
        if (column.by_value) {
            key = column.value.attr("cast")("double");
        } else {
            cut_bins(column, bins);
            if (column.edges.size() < 2 || py_len(column.labels) + 1 != static_cast<Py_ssize_t>(column.edges.size()))
                continue;
            counts[i].assign(column.edges.size() - 1, 0);
            key = bin_of(column).attr("cast")("double");
        }
        keys.append(key.attr("alias")(alias.c_str()));
        pairs.append(pair(i, F().attr("col")(alias.c_str()), null_of("string"), no_long));
    }
    for (size_t i = 0; i < text.size(); ++i) {
        std::string renamed = "_v" + std::to_string(i);
        keys.append(spark::column(text[i].name).attr("alias")(renamed.c_str()));
        pairs.append(pair(numeric.size() + i, null_of("double"), F().attr("col")(renamed.c_str()), no_long));
    }
    if (py_len(pairs) == 0) return counts;
    nb::object keyed = checked(PyObject_Call(frame.attr("select").ptr(), nb::tuple(keys).ptr(), nullptr));
    nb::list aggregates;
    aggregates.append(F().attr("count")(F().attr("lit")(1)).attr("alias")("n"));
    if (!text.empty()) aggregates.append(F().attr("min")("_at").attr("alias")("at"));
    nb::list by;
    for (const char *name : {"c", "k", "w", "s"})
        if (with_long || std::string(name) != "w") by.append(name);
    nb::object groups = checked(PyObject_Call(stacked(keyed, pairs, kept, with_long).attr("groupBy").ptr(),
                                              nb::tuple(by).ptr(), nullptr));
    nb::object grouped = checked(PyObject_Call(groups.attr("agg").ptr(), nb::tuple(aggregates).ptr(), nullptr));
    // the row's fields: c, k, [w,] s, n[, at]
    const int shift = with_long ? 1 : 0;
    for (nb::handle row : grouped.attr("collect")()) {
        const size_t column = nb::cast<size_t>(getitem(row, nb::int_(0)));
        const long long count = nb::cast<long long>(getitem(row, nb::int_(3 + shift)));
        if (column >= numeric.size()) {
            if (column - numeric.size() >= text.size()) continue;
            text[column - numeric.size()].seen.emplace_back(nb::cast<long long>(getitem(row, nb::int_(4 + shift))),
                                                            nb::borrow(getitem(row, nb::int_(2 + shift))), count);
            continue;
        }
        if (numeric[column].exact) {
            // binned as the pandas summary bins an int64 value: by its double
            values[column].emplace_back(static_cast<double>(nb::cast<long long>(getitem(row, nb::int_(2)))), count);
            continue;
        }
        const double key = nb::cast<double>(getitem(row, nb::int_(1)));
        if (numeric[column].by_value) {
            values[column].emplace_back(key, count);
            continue;
        }
        const long long bin = static_cast<long long>(key);
        if (bin >= 0 && bin < static_cast<long long>(counts[column].size())) counts[column][bin] = count;
    }
    for (size_t i = 0; i < numeric.size(); ++i) {
        NumericColumn &column = numeric[i];
        if (!column.by_value || column.lowest.is_none()) continue;
        column.distinct = static_cast<long>(values[i].size());
        cut_bins(column, bins);
        if (column.edges.size() < 2 || py_len(column.labels) + 1 != static_cast<Py_ssize_t>(column.edges.size()))
            continue;
        counts[i].assign(column.edges.size() - 1, 0);
        for (const auto &[value, count] : values[i]) {
            const long long bin = kernels::cut_bin(column.edges.data(), column.edges.size(), value);
            if (bin >= 0) counts[i][bin] += count;
        }
    }
    return counts;
}

nb::list entry(nb::list labels, nb::list counts) {
    nb::list out;
    out.append(labels);
    out.append(counts);
    return out;
}

// Spark compiles the operators of a stage into one Java method; over the
// summary's columns (each one's bin, range or key an expression of its own)
// that method outgrows what the JVM compiles to machine code (8000 bytes of
// bytecode) and runs interpreted, several times slower than the operators
// run one by one. Spark's hugeMethodLimit makes a stage of a larger method
// run so: the summary's queries run with it at the JVM's limit, unless the
// session sets it itself; the session's setting is restored after them.
constexpr const char *kMethodLimit = "spark.sql.codegen.hugeMethodLimit";

void with_compiled_methods(nb::handle frame, const std::function<void()> &body) {
    nb::object own = frame.attr("sparkSession").attr("conf").attr("get")(kMethodLimit, nb::none());
    if (!own.is_none()) {
        body();
        return;
    }
    spark::with_session_setting(frame, kMethodLimit, "8000", [&] {
        body();
        return nb::object(nb::none());
    });
}

}  // namespace

nb::object spark_summaries::summary_histograms(nb::handle dataset, nb::handle names, nb::handle bins) {
    // a subclass's own histogram() answers for itself
    nb::object bound = dataset.attr("histogram");
    if (!nb::hasattr(bound, "__func__") ||
        !bound.attr("__func__").is(base_spark_dataset::base_spark_dataset_mixin.get().attr("histogram")))
        return nb::object();
    if (!PyLong_CheckExact(bins.ptr())) return nb::object();
    nb::object frame = dataset.attr("_all_data");
    nb::object schema = frame.attr("schema");
    nb::object columns = frame.attr("columns");
    std::vector<NumericColumn> numeric;
    std::vector<TextColumn> text;
    nb::list others;
    nb::set placed;
    for (nb::handle name : names) {
        if (placed.contains(name)) continue;
        placed.add(name);
        if (!py_contains(columns, name)) {
            others.append(name);
            continue;
        }
        NumericColumn column;
        column.name = nb::borrow(name);
        switch (kind_of(getitem(schema, name).attr("dataType"), column)) {
            case SummaryKind::numeric: numeric.push_back(std::move(column)); break;
            case SummaryKind::text: text.push_back(TextColumn{nb::borrow(name), {}}); break;
            case SummaryKind::other: others.append(name); break;
        }
    }
    std::vector<std::vector<long long>> counts;
    with_compiled_methods(frame, [&] {
        if (!numeric.empty()) {
            read_ranges(frame, numeric);
            screen_distinct(frame, numeric);
        }
        counts = summary_counts(frame, numeric, text, bins);
    });

    nb::dict out;
    for (size_t i = 0; i < numeric.size(); ++i) {
        NumericColumn &column = numeric[i];
        if (column.lowest.is_none()) {
            out[column.name] = entry(nb::list(), nb::list());
            continue;
        }
        // bins pandas' cut could not label: the column's own histogram()
        if (counts[i].empty()) {
            others.append(column.name);
            continue;
        }
        nb::list kept;
        bool any = false;
        for (long long count : counts[i]) {
            kept.append(nb::int_(count));
            any |= count != 0;
        }
        out[column.name] = any ? entry(column.labels, kept) : entry(nb::list(), nb::list());
    }
    for (TextColumn &column : text) {
        std::sort(column.seen.begin(), column.seen.end(),
                  [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
        nb::list labels, kept;
        for (const auto &[at, value, count] : column.seen) {
            labels.append(nb::str(value));
            kept.append(nb::int_(count));
        }
        out[column.name] = entry(labels, kept);
    }
    for (nb::handle name : others) out[name] = dataset.attr("histogram")(name, bins);
    return out;
}
