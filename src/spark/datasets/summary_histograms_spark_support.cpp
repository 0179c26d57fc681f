// The histogram summary of a Spark dataset's columns (see
// summary_histograms_spark_support.h).
#include "spark/datasets/summary_histograms_spark_support.h"

#include "core/datasets/utils.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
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

// The distinct values of the whole-valued columns, exact where they are few
// enough for the bins to read them (at most kEncodedLimit). An exact count of
// every column at once holds each column's values in the executors' memory
// together (at 10^7 rows, columns of 10^6 whole values ran 3 GB executors out
// of memory), so one aggregation of bounded sketches (approx_count_distinct,
// 1% relative error) screens out the columns of many values first, and one
// grouped count of (column, value) over the others, a few hundred values at
// most each, counts theirs exactly.
nb::object stacked(nb::handle frame, const nb::list &pairs, nb::handle kept);
nb::object pair(size_t index, nb::handle key);

void read_distinct(nb::handle frame, std::vector<NumericColumn> &numeric) {
    nb::list aggregates;
    std::vector<NumericColumn *> asked;
    for (NumericColumn &column : numeric) {
        if (!column.integral) continue;
        aggregates.append(F().attr("approx_count_distinct")(column.value, nb::float_(0.01)));
        asked.push_back(&column);
    }
    if (asked.empty()) return;
    nb::object row = aggregate_row(frame, aggregates);
    std::vector<NumericColumn *> few;
    for (size_t i = 0; i < asked.size(); ++i) {
        const long estimate = nb::cast<long>(getitem(row, nb::int_(i)));
        // far above the limit: the estimate serves (only "more than the limit" is read)
        if (estimate > kScreenLimit)
            asked[i]->distinct = estimate;
        else
            few.push_back(asked[i]);
    }
    if (few.empty()) return;
    nb::list pairs;
    for (size_t i = 0; i < few.size(); ++i) pairs.append(pair(i, few[i]->value.attr("cast")("double")));
    nb::object values = stacked(frame, pairs, nb::list()).attr("groupBy")("c", "k").attr("count")();
    for (nb::handle counted : values.attr("groupBy")("c").attr("count")().attr("collect")()) {
        const size_t column = nb::cast<size_t>(getitem(counted, nb::int_(0)));
        if (column < few.size()) few[column]->distinct = nb::cast<long>(getitem(counted, nb::int_(1)));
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

// The bin of a value: bin k holds edges[k] < x <= edges[k + 1], the first
// also its lower edge; null for a missing value.
nb::object bin_of(const NumericColumn &column) {
    nb::object bin;
    const size_t total = column.edges.size() - 1;
    for (size_t k = 0; k < total; ++k) {
        nb::object test = column.value.attr("__le__")(F().attr("lit")(nb::float_(column.edges[k + 1])));
        if (k == 0) test = test.attr("__and__")(column.value.attr("__ge__")(F().attr("lit")(nb::float_(column.edges[0]))));
        bin = bin.is_valid() ? nb::object(bin.attr("when")(test, nb::int_(k))) : nb::object(F().attr("when")(test, nb::int_(k)));
    }
    return bin;
}

// One (column, key) pair a row, for a grouped count of every column at once.
nb::object stacked(nb::handle frame, const nb::list &pairs, nb::handle kept) {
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
    return checked(PyObject_Call(rows.attr("select").ptr(), nb::tuple(flat).ptr(), nullptr))
        .attr("where")(F().attr("col")("k").attr("isNotNull")());
}

nb::object pair(size_t index, nb::handle key) {
    return F().attr("struct")(F().attr("lit")(nb::int_(index)).attr("alias")("c"), nb::borrow(key).attr("alias")("k"));
}

// Every binned column's counts: one grouped count.
std::vector<std::vector<long long>> bin_counts(nb::handle frame, const std::vector<NumericColumn *> &binned) {
    std::vector<std::vector<long long>> counts(binned.size());
    if (binned.empty()) return counts;
    nb::list pairs;
    for (size_t i = 0; i < binned.size(); ++i) {
        counts[i].assign(binned[i]->edges.size() - 1, 0);
        pairs.append(pair(i, bin_of(*binned[i])));
    }
    nb::object grouped = stacked(frame, pairs, nb::list()).attr("groupBy")("c", "k").attr("count")();
    for (nb::handle row : grouped.attr("collect")()) {
        size_t column = nb::cast<size_t>(getitem(row, nb::int_(0)));
        size_t bin = nb::cast<size_t>(getitem(row, nb::int_(1)));
        if (column < counts.size() && bin < counts[column].size()) counts[column][bin] = nb::cast<long long>(getitem(row, nb::int_(2)));
    }
    return counts;
}

// Every text column's categories with their counts and first rows: one
// grouped count over the rows numbered in the dataset's order.
void category_counts(nb::handle frame, std::vector<TextColumn> &text) {
    if (text.empty()) return;
    // the text columns renamed beside the row number, so that no column of
    // the dataset's own is mistaken for the number
    nb::list selected, pairs;
    selected.append(F().attr("monotonically_increasing_id")().attr("alias")("_at"));
    for (size_t i = 0; i < text.size(); ++i) {
        std::string renamed = "_v" + std::to_string(i);
        selected.append(spark::column(text[i].name).attr("alias")(renamed.c_str()));
        pairs.append(pair(i, F().attr("col")(renamed.c_str())));
    }
    nb::object numbered = checked(PyObject_Call(frame.attr("select").ptr(), nb::tuple(selected).ptr(), nullptr));
    nb::list kept;
    kept.append("_at");
    nb::object grouped = stacked(numbered, pairs, kept)
                             .attr("groupBy")("c", "k")
                             .attr("agg")(F().attr("count")(F().attr("lit")(1)).attr("alias")("n"),
                                          F().attr("min")("_at").attr("alias")("at"));
    for (nb::handle row : grouped.attr("collect")()) {
        size_t column = nb::cast<size_t>(getitem(row, nb::int_(0)));
        if (column >= text.size()) continue;
        text[column].seen.emplace_back(nb::cast<long long>(getitem(row, nb::int_(3))), nb::borrow(getitem(row, nb::int_(1))),
                                       nb::cast<long long>(getitem(row, nb::int_(2))));
    }
}

nb::list entry(nb::list labels, nb::list counts) {
    nb::list out;
    out.append(labels);
    out.append(counts);
    return out;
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
    if (!numeric.empty()) {
        read_ranges(frame, numeric);
        read_distinct(frame, numeric);
    }
    std::vector<NumericColumn *> binned;
    for (NumericColumn &column : numeric) {
        if (column.lowest.is_none()) continue;
        cut_bins(column, bins);
        if (column.edges.size() >= 2 && py_len(column.labels) + 1 == static_cast<Py_ssize_t>(column.edges.size()))
            binned.push_back(&column);
        else
            others.append(column.name);
    }
    std::vector<std::vector<long long>> counts = bin_counts(frame, binned);
    category_counts(frame, text);

    nb::dict out;
    for (size_t i = 0; i < binned.size(); ++i) {
        nb::list kept;
        bool any = false;
        for (long long count : counts[i]) {
            kept.append(nb::int_(count));
            any |= count != 0;
        }
        out[binned[i]->name] = any ? entry(binned[i]->labels, kept) : entry(nb::list(), nb::list());
    }
    for (NumericColumn &column : numeric)
        if (column.lowest.is_none()) out[column.name] = entry(nb::list(), nb::list());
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
