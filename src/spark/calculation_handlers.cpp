// Module zorq_quorvel.spark.calculation_handlers: the Spark histogram handler
// and two-sample Kolmogorov-Smirnov test behind the core drift measures.
//
// Row work runs in Spark jobs; the driver receives one row per bucket or
// category, single-row aggregates and, for the Kolmogorov-Smirnov statistic,
// the rows of the few fine buckets that can hold it.
//
// Numeric buckets are cut at the real edges (the equal-width edges of the
// union's range, the approximate quantiles, the breakpoints given or the
// percentage grid) and counted by numpy.histogram's rule: bucket k holds
// edge[k] <= v < edge[k+1], the last bucket also its upper edge, values
// outside the edges are in no bucket. Each side's fractions are shares of its
// values present (null and NaN left out), so on data without missing values
// the result is the core default handler's.
#include "spark/calculation_handlers.h"

#include "core/calculation_handlers.h"
#include "host/arrays.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"
#include "spark/frame_queries_support.h"

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

using namespace zq;

namespace {

nb::object sql_functions() { return spark::functions(); }

// The first column's name of the frame's schema.
nb::object sample_column(nb::handle frame) { return getitem(frame.attr("columns"), 0); }

// The sample column of `frame` without its missing values (null, NaN).
nb::object present_values(nb::handle frame, nb::handle name) { return spark::present_values(frame, name); }

// The present values of a numeric column: infinities are left out as missing
// values are, in the edges and in the counts alike.
nb::object finite_values(nb::handle frame, nb::handle name) {
    nb::object value = spark::column(name);
    nb::object infinite = value.attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY));
    return present_values(frame, name).attr("where")(checked(PyNumber_Invert(infinite.ptr())));
}

// Whether the sample value of `frame` is present: not null, not NaN in a
// float or double column.
nb::object present_condition(nb::handle frame, nb::handle name) {
    nb::object value = spark::column(name);
    nb::object present = value.attr("isNotNull")();
    nb::object data_type = getitem(frame.attr("select")(value).attr("schema").attr("fields"), 0).attr("dataType");
    if (zq::isinstance(data_type, imp("pyspark.sql.types.FloatType")) ||
        zq::isinstance(data_type, imp("pyspark.sql.types.DoubleType")))
        present = checked(PyNumber_And(present.ptr(), sql_functions().attr("isnan")(value).attr("__invert__")().ptr()));
    return present;
}

// Whether the sample value of `frame` is present and finite: present, not an
// infinity.
nb::object finite_condition(nb::handle frame, nb::handle name) {
    nb::object value = spark::column(name);
    nb::object infinite = value.attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY));
    return checked(PyNumber_And(present_condition(frame, name).ptr(), checked(PyNumber_Invert(infinite.ptr())).ptr()));
}

// The rows of both samples in one frame: the sample column as "value" and
// the side (0 expected, 1 new) as "side", selected by the same quoted name.
nb::object tagged_union(nb::handle expected, nb::handle actual, nb::handle name, nb::handle keep_expected,
                        nb::handle keep_actual) {
    nb::object F = sql_functions();
    auto tagged = [&](nb::handle frame, nb::handle keep, int side) {
        nb::object rows = keep.is_none() ? nb::borrow(frame) : frame.attr("where")(keep);
        return rows.attr("select")(spark::column(name).attr("alias")("value"), F.attr("lit")(side).attr("alias")("side"));
    };
    return tagged(expected, keep_expected, 0).attr("union")(tagged(actual, keep_actual, 1));
}

// ---------------------------------------------------------------- equal-width histogram

nb::object compute_numeric_histogram(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                                     nb::handle bins) {
    return spark::bounded_histogram(df, value_col, max_val, min_val, bins, true);
}

// ---------------------------------------------------------------- histogram handler

// max(10, round(1 + 3.322 * log10(n))), n the union's rows (missing ones too).
int64_t default_bin_count(nb::handle rows) {
    // math.log10 raises the interpreter's error for an empty union
    double sturges = 1.0 + 3.322 * nb::cast<double>(imp("math.log10")(rows));
    return std::max<int64_t>(10, (int64_t)std::nearbyint(sturges));
}

// (category -> count) of the present values of each side's column, in the
// order Spark returns the groups: one grouped count over both sides. Missing
// values (null, NaN) are no category, as the core's counts leave them out;
// the infinities are categories of their own there and here. Groups the
// interpreter takes as one category (0.0 and -0.0) add up.
std::pair<nb::dict, nb::dict> category_counts(nb::handle expected, nb::handle actual, nb::handle name) {
    nb::object F = sql_functions();
    nb::object both = tagged_union(expected, actual, name, nb::none(), nb::none());
    both = both.attr("where")(present_condition(both, nb::str("value")));
    nb::object rows = both.attr("groupBy")("side", "value").attr("agg")(F.attr("count")("value")).attr("collect")();
    nb::dict expected_counts, new_counts;
    for (nb::handle row : rows) {
        nb::dict &counts = nb::cast<long long>(getitem(row, 0)) == 0 ? expected_counts : new_counts;
        nb::object value = getitem(row, 1), count = getitem(row, 2);
        counts[value] = counts.contains(value) ? nb::object(counts[value] + count) : count;
    }
    return {expected_counts, new_counts};
}

nb::object total_of(nb::dict counts) {
    nb::object total = nb::int_(0);
    for (auto item : counts) total = total + item.second;
    return total;
}

// Each category's share of the side's total, for the categories in order;
// empty when the side has no value.
nb::list shares(nb::dict counts, nb::handle total, nb::list categories) {
    nb::list out;
    if (!truthy(total)) return out;
    for (nb::handle category : categories) {
        nb::object count = counts.contains(category) ? nb::object(counts[category]) : nb::object(nb::int_(0));
        out.append(checked(PyNumber_TrueDivide(count.ptr(), total.ptr())));
    }
    return out;
}

nb::object categorical_pair(nb::handle expected, nb::handle actual, nb::handle name) {
    auto [expected_counts, new_counts] = category_counts(expected, actual, name);
    // the order of a counter sum: the expected categories, then the new-only
    // ones, each only when its combined count is positive
    nb::list categories;
    nb::object zero = nb::int_(0);
    for (auto item : expected_counts) {
        nb::object combined = item.second + (new_counts.contains(item.first) ? nb::object(new_counts[item.first]) : zero);
        if (py_gt(combined, zero)) categories.append(item.first);
    }
    for (auto item : new_counts) {
        if (expected_counts.contains(item.first)) continue;
        if (py_gt(item.second, zero)) categories.append(item.first);
    }
    return nb::make_tuple(shares(expected_counts, total_of(expected_counts), categories),
                          shares(new_counts, total_of(new_counts), categories));
}

// The equal-width edges of the union's range [lower, upper], as the core
// computes them: lower + (i / b * 100) * ((upper - lower) / 100), the last
// edge the largest value itself (a range beyond the largest double too).
std::vector<double> equal_width_edges(double lower, double upper, int64_t bins) {
    std::vector<double> edges;
    kernels::range_edges(lower, upper, upper - lower, bins, edges);
    return edges;
}

// What the handler needs of the union, in one job: its rows (missing ones
// too) and the smallest and largest finite value (None without one).
struct UnionSummary {
    nb::object rows, lower, upper;
};

// The range only `with_range` (a numeric sample).
UnionSummary union_summary(nb::handle expected, nb::handle actual, nb::handle name, bool with_range) {
    nb::object F = sql_functions();
    nb::object rows = F.attr("count")(F.attr("lit")(1));
    if (!with_range) return {expected.attr("union")(actual).attr("agg")(rows).attr("first")()[0], nb::none(), nb::none()};
    nb::object both = tagged_union(expected, actual, name, nb::none(), nb::none());
    nb::object value = F.attr("col")("value");
    nb::object kept = F.attr("when")(finite_condition(both, nb::str("value")), value);
    nb::object row = both.attr("agg")(rows, F.attr("min")(kept), F.attr("max")(kept)).attr("first")();
    return {getitem(row, 0), getitem(row, 1), getitem(row, 2)};
}

std::vector<double> percentage_grid(int64_t bins) {
    std::vector<double> grid((size_t)bins + 1);
    for (int64_t i = 0; i <= bins; ++i) grid[(size_t)i] = (double)i / (double)bins * 100.0;
    return grid;
}

// The approximate percentiles of the union at the grid's levels; empty when
// the union has no value.
std::vector<double> quantile_edges(nb::handle union_frame, nb::handle name, int64_t bins) {
    nb::list levels;
    for (double percentage : percentage_grid(bins)) levels.append(nb::float_(percentage / 100.0));
    nb::object values = finite_values(union_frame, name);
    nb::object edges = spark::first_value(
        values.attr("agg")(sql_functions().attr("percentile_approx")(spark::column(name), levels)));
    if (edges.is_none()) return {};
    std::vector<double> out;
    for (nb::handle edge : edges) {
        out.push_back(nb::cast<double>(nb::float_(edge)));
    }
    return out;
}

std::vector<double> given_edges(nb::handle breakpoints) {
    std::vector<double> out;
    for (nb::handle edge : breakpoints) out.push_back(nb::cast<double>(nb::float_(edge)));
    if (out.size() < 2) raise_value_error("At least two breakpoints are needed to form a bucket.");
    for (size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(out[i])) raise_value_error("The breakpoints must be numbers, not NaN.");
        if (i && out[i - 1] > out[i]) raise_value_error("The breakpoints must increase monotonically.");
    }
    return out;
}

// The bucket expressions are written as SQL text over the column `value`
// and handed to Spark in one call each: building them from column objects
// costs a round trip to the JVM per operation, which a handler call with
// few rows would spend most of its time on.

// A double as a Spark SQL double literal: the interpreter's shortest text
// that reads back as the same double, with the double suffix (an infinity
// as the cast of its name).
std::string double_literal(double number) {
    if (std::isinf(number)) return number > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    std::string text = zq::repr(nb::float_(number));
    for (char &c : text) c = (char)std::toupper((unsigned char)c);
    return "(" + text + "D)";
}

// The bucket of a value inside the edges by numpy's rule: the number of
// inner edges at or below it, one comparison per inner edge.
std::string edges_below(const std::vector<double> &edges) {
    std::string index = "(0";
    for (size_t i = 1; i + 1 < edges.size(); ++i) index += " + CAST(`value` >= " + double_literal(edges[i]) + " AS INT)";
    return index + ")";
}

// The same for equal-width edges over a range with spread, in a fixed number
// of steps: the bucket by arithmetic (clipped to the buckets), then moved
// down when the value lies below that bucket's lower edge and up when it
// lies at or above the next edge. The edges are rounded from the range, so
// the arithmetic bucket can be one off at an edge, never more; the edges
// themselves decide, as the comparisons do.
std::string equal_width_index(const std::vector<double> &edges) {
    const int64_t buckets = (int64_t)edges.size() - 1;
    std::string edge_array = "array(";
    for (size_t i = 0; i < edges.size(); ++i) edge_array += (i ? ", " : "") + double_literal(edges[i]);
    edge_array += ")";
    const double scale = (double)buckets / (edges.back() - edges.front());
    const std::string last = std::to_string(buckets - 1);
    const std::string guess = "CAST(LEAST(GREATEST(FLOOR((`value` - " + double_literal(edges.front()) + ") * " +
                              double_literal(scale) + "), 0), " + last + ") AS INT)";
    // element_at counts from 1
    const std::string lowered =
        "(" + guess + " - CASE WHEN `value` < element_at(" + edge_array + ", " + guess + " + 1) THEN 1 ELSE 0 END)";
    return "(" + lowered + " + CASE WHEN " + lowered + " < " + last + " AND `value` >= element_at(" + edge_array +
           ", " + lowered + " + 2) THEN 1 ELSE 0 END)";
}

nb::object sql_expression(const std::string &text) {
    return sql_functions().attr("expr")(nb::str(text.c_str(), text.size()));
}

// The fractions of both sides over the edges: one grouped count in Spark over
// both sides' rows (only the finite values counted), the bucket of a value
// being the number of inner edges at or below it (so the last bucket holds
// its upper edge). A side without a finite value has no fractions.
std::pair<nb::list, nb::list> side_fractions(nb::handle expected, nb::handle actual, nb::handle name,
                                             const std::vector<double> &edges, bool equal_width) {
    nb::object F = sql_functions();
    const size_t buckets = edges.size() - 1;
    nb::object index = sql_expression(equal_width ? equal_width_index(edges) : edges_below(edges));
    nb::object inside = sql_expression("`value` >= " + double_literal(edges.front()) + " AND `value` <= " +
                                       double_literal(edges.back()));
    // -2 for a missing or infinite value (not a value of its side), -1
    // outside the edges (a value in no bucket); no filter before the count
    nb::object both = tagged_union(expected, actual, name, nb::none(), nb::none());
    nb::object missing = checked(PyNumber_Invert(finite_condition(both, nb::str("value")).ptr()));
    nb::object bucket = F.attr("when")(missing, F.attr("lit")(-2)).attr("when")(inside, index)
                            .attr("otherwise")(F.attr("lit")(-1)).attr("alias")("bucket");
    nb::object rows =
        both.attr("select")(F.attr("col")("side"), bucket).attr("groupBy")("side", "bucket").attr("count")().attr("collect")();
    std::vector<long long> counts[2] = {std::vector<long long>(buckets, 0), std::vector<long long>(buckets, 0)};
    long long totals[2] = {0, 0};
    for (nb::handle row : rows) {
        const int side = nb::cast<long long>(getitem(row, 0)) == 0 ? 0 : 1;
        long long bucket_number = nb::cast<long long>(getitem(row, 1));
        long long count = nb::cast<long long>(getitem(row, 2));
        if (bucket_number == -2) continue;
        totals[side] += count;
        if (bucket_number >= 0 && (size_t)bucket_number < buckets) counts[side][(size_t)bucket_number] += count;
    }
    nb::list out[2];
    for (int side = 0; side < 2; ++side) {
        if (totals[side] == 0) continue;
        for (long long count : counts[side]) out[side].append(nb::float_((double)count / (double)totals[side]));
    }
    return {out[0], out[1]};
}

nb::object spark_histogram_handler(nb::handle expected_dist, nb::handle new_dist, nb::handle number_of_bins,
                                   nb::handle bucket_type, nb::handle is_categorical, nb::handle breakpoints,
                                   nb::dict) {
    nb::object name = sample_column(expected_dist);
    const bool default_bins = number_of_bins.is_none() && breakpoints.is_none();
    const bool categorical = truthy(is_categorical);
    const bool by_range = !categorical && breakpoints.is_none() && py_eq(bucket_type, nb::str("bins"));
    // the union's rows and range in one job, when the bucket count or the
    // edges need them
    UnionSummary summary;
    if (default_bins || by_range) summary = union_summary(expected_dist, new_dist, name, by_range);
    int64_t bins = 0;
    if (default_bins) bins = default_bin_count(summary.rows);
    if (categorical) return categorical_pair(expected_dist, new_dist, name);
    std::vector<double> edges;
    if (!breakpoints.is_none()) {
        edges = given_edges(breakpoints);
    } else {
        if (!number_of_bins.is_none()) bins = spark::bucket_count_of(number_of_bins);
        if (bins < 1) raise_value_error("The number of bins must be at least 1, not " + std::to_string(bins) + ".");
        if (by_range) {
            if (!summary.lower.is_none())
                edges = equal_width_edges(nb::cast<double>(nb::float_(summary.lower)),
                                          nb::cast<double>(nb::float_(summary.upper)), bins);
        } else if (py_eq(bucket_type, nb::str("quantiles"))) {
            nb::object union_frame = expected_dist.attr("union")(new_dist);
            edges = quantile_edges(union_frame, name, bins);
        } else {
            edges = percentage_grid(bins);
        }
        if (edges.empty()) return nb::make_tuple(nb::list(), nb::list());
    }
    const bool equal_width = by_range && edges.back() > edges.front() && std::isfinite(edges.back() - edges.front());
    auto [expected_fractions, new_fractions] = side_fractions(expected_dist, new_dist, name, edges, equal_width);
    return nb::make_tuple(expected_fractions, new_fractions);
}

// ---------------------------------------------------------------- Kolmogorov-Smirnov

nb::object get_cdf(nb::handle df, nb::handle col_name) {
    nb::object F = sql_functions();
    nb::object name = sample_column(df);
    nb::object window = imp("pyspark.sql.window.Window").attr("orderBy")(spark::column(name));
    nb::object distribution = F.attr("cume_dist")().attr("over")(window);
    return present_values(df, name).attr("withColumn")(col_name, distribution).attr("distinct")();
}

// Both samples' present values in one frame: "value", and "side" 1 for the
// first sample, 2 for the second; in a float or double column the
// infinities are left out too, as the core's test leaves them out.
nb::object ks_rows(nb::handle first, nb::handle second, nb::handle name) {
    nb::object F = sql_functions();
    nb::object value = spark::column(name);
    auto tagged = [&](nb::handle frame, int side) {
        nb::object type = spark::type_name_of(frame, name);
        bool floating = py_eq(type, nb::str("double")) || py_eq(type, nb::str("float"));
        nb::object kept = floating ? finite_values(frame, name) : present_values(frame, name);
        return kept.attr("select")(value.attr("alias")("value"),
                                                          F.attr("lit")(side).attr("alias")("side"));
    };
    return tagged(first, 1).attr("union")(tagged(second, 2));
}

nb::object side_flag(int side) {
    nb::object F = sql_functions();
    return F.attr("when")(F.attr("col")("side").attr("__eq__")(side), 1).attr("otherwise")(0).attr("cast")("long");
}

// The number of value ranges the statistic's running sums are split into:
// many, so each window partition stays small (a range index is one
// arithmetic step, whatever their number).
constexpr int64_t kValueRanges = 1024;

struct KsCounts {
    nb::object n1, n2;            // present values of each sample (ints)
    nb::object lower, upper;      // finite range of a numeric sample (None: one range)
};

// One job: both samples' sizes and, for a numeric sample column, the
// smallest and largest finite value (as doubles).
KsCounts ks_counts(nb::handle rows) {
    nb::object F = sql_functions();
    nb::list aggregates;
    aggregates.append(F.attr("sum")(side_flag(1)));
    aggregates.append(F.attr("sum")(side_flag(2)));
    nb::object type_name = spark::type_name_of(rows, nb::str("value"));
    const bool numeric = py_contains(spark::numeric_type_names(), type_name);
    if (numeric) {
        nb::object value = F.attr("col")("value").attr("cast")("double");
        nb::object infinite = value.attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY));
        nb::object finite = F.attr("when")(checked(PyNumber_Invert(infinite.ptr())), value);
        aggregates.append(F.attr("min")(finite));
        aggregates.append(F.attr("max")(finite));
    }
    nb::object row = checked(PyObject_Call(rows.attr("agg").ptr(), nb::tuple(aggregates).ptr(), nullptr)).attr("first")();
    auto count = [](nb::handle value) -> nb::object {
        return value.is_none() ? nb::object(nb::int_(0)) : nb::object(nb::int_(value));
    };
    KsCounts counts{count(getitem(row, 0)), count(getitem(row, 1)), nb::none(), nb::none()};
    if (numeric) {
        counts.lower = getitem(row, 2);
        counts.upper = getitem(row, 3);
    }
    return counts;
}

// The range of a value: kValueRanges equal widths over [lower, upper] (the
// values below in the first, above in the last), a non-decreasing function
// of the value, so equal values share their range and the ranges follow the
// value order; 0 for everything when there is no spread.
nb::object range_of_value(const KsCounts &counts) {
    nb::object F = sql_functions();
    if (counts.lower.is_none() || counts.upper.is_none()) return F.attr("lit")(0);
    const double lower = nb::cast<double>(nb::float_(counts.lower)), upper = nb::cast<double>(nb::float_(counts.upper));
    if (!(upper > lower) || !std::isfinite(upper - lower)) return F.attr("lit")(0);
    nb::object value = F.attr("col")("value").attr("cast")("double");
    const double scale = (double)kValueRanges / (upper - lower);
    nb::object scaled = F.attr("floor")((value - nb::float_(lower)) * nb::float_(scale)).attr("cast")("long");
    nb::object clipped = F.attr("least")(F.attr("greatest")(scaled, F.attr("lit")(0)), F.attr("lit")(kValueRanges - 1));
    return F.attr("when")(value.attr("__le__")(nb::float_(lower)), 0)
        .attr("when")(value.attr("__ge__")(nb::float_(upper)), kValueRanges - 1)
        .attr("otherwise")(clipped);
}

// The statistic D of two samples, both with values: the largest distance
// between their empirical distribution functions over every value of either
// sample, a sample counting 0 below its smallest value (as SciPy's ks_2samp).
// The samples the bucket counts below cannot take (decimals, non-numbers, a
// finite range without spread or too wide for a double) come here.
//
// The values are cut into ranges of equal width, so the running sums run
// in parallel, one range per window partition: each row gets the counts of
// its sample's values at or below it within its range (ties counted
// together), and each range reports its totals and the running counts where
// the exact difference r1 * n2 - r2 * n1 is largest and smallest. The driver
// adds the totals of the ranges below to those counts: the distance at the
// whole samples' running counts (R1 / n1 - R2 / n2) is largest in magnitude
// at one of them.
nb::object ks_statistic(nb::handle rows, const KsCounts &counts) {
    nb::object F = sql_functions();
    nb::object range_index = range_of_value(counts);
    nb::object Window = imp("pyspark.sql.window.Window");
    nb::object running = Window.attr("partitionBy")("range").attr("orderBy")("value").attr("rangeBetween")(
        Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    nb::object cumulative = rows.attr("withColumn")("range", range_index).attr("select")(
        F.attr("col")("range"), F.attr("sum")(side_flag(1)).attr("over")(running).attr("alias")("r1"),
        F.attr("sum")(side_flag(2)).attr("over")(running).attr("alias")("r2"), side_flag(1).attr("alias")("o1"),
        side_flag(2).attr("alias")("o2"));
    // the exact difference in 64 bits while n1 * n2 fits, else in decimals
    const bool narrow = nb::cast<double>(nb::float_(counts.n1)) * nb::cast<double>(nb::float_(counts.n2)) < 4.0e18;
    const char *kind = narrow ? "long" : "decimal(38,0)";
    nb::object r1 = F.attr("col")("r1").attr("cast")(kind), r2 = F.attr("col")("r2").attr("cast")(kind);
    nb::object gap = (r1 * F.attr("lit")(counts.n2).attr("cast")(kind)) - (r2 * F.attr("lit")(counts.n1).attr("cast")(kind));
    nb::object per_range = cumulative.attr("withColumn")("gap", gap).attr("groupBy")("range").attr("agg")(
        F.attr("max_by")("r1", "gap"), F.attr("max_by")("r2", "gap"), F.attr("min_by")("r1", "gap"),
        F.attr("min_by")("r2", "gap"), F.attr("sum")("o1"), F.attr("sum")("o2"));
    nb::list collected = nb::borrow<nb::list>(imp("builtins.list")(per_range.attr("collect")()));
    if (py_len(collected) == 0) return nb::none();
    nb::object ordered = kw_call(imp("builtins.sorted"), {collected}, {{"key", imp("operator.itemgetter")(0)}});
    const double n1 = nb::cast<double>(nb::float_(counts.n1)), n2 = nb::cast<double>(nb::float_(counts.n2));
    nb::object below1 = nb::int_(0), below2 = nb::int_(0);
    double largest = 0.0;
    for (nb::handle row : ordered) {
        for (int at : {1, 3}) {
            nb::object whole1 = below1 + getitem(row, at), whole2 = below2 + getitem(row, at + 1);
            double distance = std::fabs(nb::cast<double>(nb::float_(whole1)) / n1 - nb::cast<double>(nb::float_(whole2)) / n2);
            if (distance > largest) largest = distance;
        }
        below1 = below1 + getitem(row, 5);
        below2 = below2 + getitem(row, 6);
    }
    return nb::float_(largest);
}

// ---------------------------------------------------------------- the statistic from bucket counts
//
// The core's own approach, its counting and gathering done in Spark: both
// samples counted into fine equal-width buckets of the finite range in one
// grouped count (the bucket of a value computed as the core computes it, so
// the buckets follow the value order and infinities sit in the end buckets);
// the driver finds the differences at the bucket ends and the candidate
// buckets with the core's kernel, and only the rows of the candidates come
// back (through Arrow) for the kernel to walk. The statistic is the core's
// for the same values.

constexpr int64_t kCountBuckets = int64_t(1) << 16;

// Whether the sample values are read by the kernels: integers and floats
// (decimals and non-numbers keep the running sums in Spark).
bool kernel_readable(nb::handle rows) {
    nb::object type_name = spark::type_name_of(rows, nb::str("value"));
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

// The bucket of a value over [lower, upper]: (value - lower) * scale clipped
// to [0, buckets - 1] and truncated, as the core's bucketed statistic cuts.
nb::object count_bucket(double lower, double upper) {
    nb::object F = sql_functions();
    const double scale = (double)kCountBuckets / (upper - lower);
    nb::object scaled = (F.attr("col")("value").attr("cast")("double") - nb::float_(lower)) * nb::float_(scale);
    nb::object clipped = F.attr("least")(F.attr("greatest")(scaled, F.attr("lit")(0.0)),
                                         F.attr("lit")((double)(kCountBuckets - 1)));
    return clipped.attr("cast")("long");
}

// A numpy int64 array of the column of a pandas frame.
nb::object int64_column(nb::handle frame, const char *name) {
    return kw_call(imp("numpy.ascontiguousarray"), {getitem(frame, nb::str(name))}, {{"dtype", imp("numpy.int64")}});
}

const int64_t *int64_data(nb::handle array) {
    arrays::NumericView view;
    if (!arrays::numeric_view(array, view) || view.view.kind != kernels::NumKind::I64 || view.view.stride != 1)
        raise_type_error("Expected a contiguous int64 array.");
    return static_cast<const int64_t *>(view.view.data);
}

// The statistic by bucket counts (see above); None when the kernels cannot
// read the values or the finite range has no spread.
nb::object ks_statistic_by_counts(nb::handle rows, const KsCounts &counts) {
    if (counts.lower.is_none() || counts.upper.is_none() || !kernel_readable(rows)) return nb::none();
    const double lower = nb::cast<double>(nb::float_(counts.lower)), upper = nb::cast<double>(nb::float_(counts.upper));
    if (!(upper > lower) || !std::isfinite(upper - lower)) return nb::none();
    nb::object F = sql_functions();
    nb::object bucketed = rows.attr("select")(count_bucket(lower, upper).attr("alias")("bucket"),
                                              (F.attr("col")("side") - nb::int_(1)).attr("alias")("side"),
                                              F.attr("col")("value"));
    auto of_side = [&](int side) {
        return F.attr("sum")(F.attr("when")(F.attr("col")("side").attr("__eq__")(side), 1).attr("otherwise")(0))
            .attr("cast")("long");
    };
    nb::object per_bucket = spark::to_pandas(
        bucketed.attr("groupBy")("bucket").attr("agg")(of_side(0).attr("alias")("first"), of_side(1).attr("alias")("second")));
    nb::object bucket_numbers = int64_column(per_bucket, "bucket");
    nb::object firsts = int64_column(per_bucket, "first"), seconds = int64_column(per_bucket, "second");
    const int64_t n1 = nb::cast<int64_t>(nb::int_(counts.n1)), n2 = nb::cast<int64_t>(nb::int_(counts.n2));
    kernels::KsBucketScan scan;
    {
        const int64_t *numbers = int64_data(bucket_numbers), *first = int64_data(firsts), *second = int64_data(seconds);
        const size_t groups = (size_t)py_len(bucket_numbers);
        nb::gil_scoped_release unlocked;
        std::vector<int64_t> counts1((size_t)kCountBuckets, 0), counts2((size_t)kCountBuckets, 0);
        for (size_t i = 0; i < groups; ++i) {
            if (numbers[i] < 0 || numbers[i] >= kCountBuckets) continue;
            counts1[(size_t)numbers[i]] += first[i];
            counts2[(size_t)numbers[i]] += second[i];
        }
        scan = kernels::ks_scan_counts(counts1.data(), counts2.data(), (size_t)kCountBuckets, n1, n2);
    }
    if (scan.candidates.empty()) return nb::float_(scan.ends.statistic());
    // the rows of the candidate buckets, named by number in one IN list
    std::string wanted = "bucket IN (";
    for (size_t i = 0; i < scan.candidates.size(); ++i)
        wanted += (i ? "," : "") + std::to_string(scan.candidates[i].bucket);
    wanted += ")";
    nb::object candidate_rows =
        spark::to_pandas(bucketed.attr("where")(F.attr("expr")(nb::str(wanted.c_str(), wanted.size()))));
    nb::object values = getitem(candidate_rows, nb::str("value")).attr("to_numpy")();
    nb::object row_buckets = int64_column(candidate_rows, "bucket"), row_sides = int64_column(candidate_rows, "side");
    arrays::NumericView value_view;
    if (!arrays::numeric_view(values, value_view)) raise_type_error("The sample values are not numbers.");
    const int64_t *buckets = int64_data(row_buckets), *sides = int64_data(row_sides);
    double statistic;
    {
        nb::gil_scoped_release unlocked;
        kernels::CompareAs as = kernels::compare_kind(value_view.view.kind, value_view.view.kind);
        statistic = kernels::ks_finish_candidates(scan, value_view.view, buckets, sides, as);
    }
    return nb::float_(statistic);
}

nb::object spark_ks_2samp(nb::handle df1, nb::handle df2) {
    nb::object name = sample_column(df1);
    nb::object rows = ks_rows(df1, df2, name);
    KsCounts counts = ks_counts(rows);
    nb::object n1 = counts.n1, n2 = counts.n2;
    // a sample without values gives the test nothing to compare: no statistic
    // and a NaN p-value (not 1.0, which would read as "no drift")
    if (!truthy(n1) || !truthy(n2)) return nb::make_tuple(nb::none(), nb::float_(NAN));
    nb::object n1_float = nb::float_(n1), n2_float = nb::float_(n2);
    nb::object ratio = checked(PyNumber_TrueDivide((n1_float * n2_float).ptr(), (n1_float + n2_float).ptr()));
    double en = std::sqrt(nb::cast<double>(ratio));
    nb::object statistic = ks_statistic_by_counts(rows, counts);
    if (statistic.is_none()) statistic = ks_statistic(rows, counts);
    if (statistic.is_none()) return nb::make_tuple(nb::none(), nb::float_(NAN));
    double d = nb::cast<double>(nb::float_(statistic));
    nb::object p_value = imp("scipy.stats.kstwobign").attr("sf")((en + 0.12 + 0.11 / en) * d);
    return nb::make_tuple(nb::float_(d), nb::float_(p_value));
}

// ================================================================ binding

void def_frame_types(nb::module_ &m) {
    m.attr("SparkClassicDataFrame") = spark::classic_frame_type();
    m.attr("SparkDataFrame") = spark::frame_type();
}

void def_histograms(nb::module_ &m) {
    m.attr("scale_range") = histogram::scale_range_fn(m);
    m.attr("computeNumericHistogram") =
        fn(m, "computeNumericHistogram",
           Sig().a("df").at("value_col", "str").at("max_val", "float").at("min_val", "float").at("bins", "int")
               .returns("Tuple[List[float], List[int]]"),
           &compute_numeric_histogram);
    spark::spark_histogram_handler_function.define(
        m, fn(m, "spark_histogram_handler",
           Sig().a("expected_dist").a("new_dist").at("number_of_bins", "Optional[int]", nb::none())
               .at("bucket_type", "str", nb::str("bins")).at("is_categorical", "bool", nb::bool_(false))
               .at("breakpoints", "Optional[List[float]]", nb::none()).stars("kwargs"),
           &spark_histogram_handler,
           {"", "", "The expected and the new sample's proportions per bucket or category, computed in Spark."}));
}

void def_kolmogorov_smirnov(nb::module_ &m) {
    m.attr("get_cdf") = fn(m, "get_cdf", Sig().a("df").at("col_name", "str"), &get_cdf);
    nb::object test = fn(m, "spark_ks_2samp", Sig().a("df1").a("df2").returns("Tuple[Optional[float], float]"),
                         &spark_ks_2samp, {"", "", "Two-sample Kolmogorov-Smirnov test of two Spark samples."});
    calculation::register_calculation(nb::str("ks_2samp"), m.attr("SparkClassicDataFrame"), test);
    calculation::register_calculation(nb::str("ks_2samp"), m.attr("SparkDataFrame"), test);
    m.attr("spark_ks_2samp") = test;
}

}  // namespace

ZQ_MODULE(init_spark_calculation_handlers, "zorq_quorvel.spark.calculation_handlers") {
    def_frame_types(m);
    def_histograms(m);
    def_kolmogorov_smirnov(m);
}
