// Module zorq_quorvel.spark.calculation_handlers: the Spark histogram handler
// and two-sample Kolmogorov-Smirnov test behind the core drift measures.
//
// Row work runs in Spark jobs; the driver receives one row per bucket or
// category, and single-row aggregates.
//
// Numeric buckets are cut at the real edges (the equal-width edges of the
// union's range, the approximate quantiles, the breakpoints given or the
// percentage grid) and counted by numpy.histogram's rule: bucket k holds
// edge[k] <= v < edge[k+1], the last bucket also its upper edge, values
// outside the edges are in no bucket. Each side's fractions are shares of its
// values present (null and NaN left out), so on data without missing values
// the result is the core default handler's.
#include "core/calculation_handlers.h"
#include "spark/support.h"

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

// ---------------------------------------------------------------- equal-width histogram

nb::object compute_numeric_histogram(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                                     nb::handle bins) {
    return spark::bounded_histogram(df, value_col, max_val, min_val, bins, true);
}

// ---------------------------------------------------------------- histogram handler

// max(10, round(1 + 3.322 * log10(n))), n the union's rows (missing ones too).
int64_t default_bin_count(nb::handle union_frame) {
    nb::object rows = union_frame.attr("count")();
    // math.log10 raises the interpreter's error for an empty union
    double sturges = 1.0 + 3.322 * nb::cast<double>(imp("math.log10")(rows));
    return std::max<int64_t>(10, (int64_t)std::nearbyint(sturges));
}

// (category -> count) of the non-missing values of the frame's column, in the
// order Spark returns the groups.
nb::dict category_counts(nb::handle frame, nb::handle name) {
    nb::object value = spark::column(name);
    nb::object rows = frame.attr("groupBy")(value).attr("agg")(sql_functions().attr("count")(value)).attr("collect")();
    nb::dict counts;
    for (nb::handle row : rows) counts[getitem(row, 0)] = getitem(row, 1);
    return counts;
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
    nb::dict expected_counts = category_counts(expected, name), new_counts = category_counts(actual, name);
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

// The equal-width edges of the union's range, as the core computes them:
// lower + (i / b * 100) * ((upper - lower) / 100), the last edge the largest
// value itself. Empty when the union has no value.
std::vector<double> equal_width_edges(nb::handle union_frame, nb::handle name, int64_t bins) {
    nb::object values = finite_values(union_frame, name);
    nb::object value = spark::column(name);
    nb::object row = values.attr("agg")(sql_functions().attr("min")(value), sql_functions().attr("max")(value)).attr("first")();
    if (row.is_none() || getitem(row, 0).is_none()) return {};
    double lower = nb::cast<double>(nb::float_(getitem(row, 0))), upper = nb::cast<double>(nb::float_(getitem(row, 1)));
    std::vector<double> edges((size_t)bins + 1);
    const double factor = (upper - lower) / 100.0;
    for (int64_t i = 0; i <= bins; ++i) edges[(size_t)i] = ((double)i / (double)bins * 100.0) * factor + lower;
    edges[(size_t)bins] = upper;
    return edges;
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

// The fractions of one side over the edges: one grouped count in Spark, the
// bucket of a value being the number of inner edges at or below it (so the
// last bucket holds its upper edge), -1 outside the edges.
nb::list side_fractions(nb::handle frame, nb::handle name, const std::vector<double> &edges) {
    nb::object F = sql_functions();
    nb::object value = spark::column(name);
    const size_t buckets = edges.size() - 1;
    nb::object index = F.attr("lit")(0);
    for (size_t i = 1; i < buckets; ++i)
        index = index + value.attr("__ge__")(nb::float_(edges[i])).attr("cast")("int");
    nb::object inside = checked(PyNumber_And(value.attr("__ge__")(nb::float_(edges.front())).ptr(),
                                             value.attr("__le__")(nb::float_(edges.back())).ptr()));
    nb::object bucket = F.attr("when")(inside, index).attr("otherwise")(F.attr("lit")(-1)).attr("alias")("bucket");
    nb::object rows = finite_values(frame, name).attr("select")(bucket).attr("groupBy")("bucket").attr("count")().attr("collect")();
    std::vector<long long> counts(buckets, 0);
    long long total = 0;
    for (nb::handle row : rows) {
        long long bucket_number = nb::cast<long long>(getitem(row, 0));
        long long count = nb::cast<long long>(getitem(row, 1));
        total += count;
        if (bucket_number >= 0 && (size_t)bucket_number < buckets) counts[(size_t)bucket_number] += count;
    }
    nb::list out;
    if (total == 0) return out;
    for (long long count : counts) out.append(nb::float_((double)count / (double)total));
    return out;
}

nb::object spark_histogram_handler(nb::handle expected_dist, nb::handle new_dist, nb::handle number_of_bins,
                                   nb::handle bucket_type, nb::handle is_categorical, nb::handle breakpoints,
                                   nb::dict) {
    nb::object union_frame = expected_dist.attr("union")(new_dist);
    int64_t bins = 0;
    if (number_of_bins.is_none() && breakpoints.is_none()) bins = default_bin_count(union_frame);
    nb::object name = sample_column(expected_dist);
    if (truthy(is_categorical)) return categorical_pair(expected_dist, new_dist, name);
    std::vector<double> edges;
    if (!breakpoints.is_none()) {
        edges = given_edges(breakpoints);
    } else {
        if (!number_of_bins.is_none()) bins = spark::bucket_count_of(number_of_bins);
        if (bins < 1) raise_value_error("The number of bins must be at least 1, not " + std::to_string(bins) + ".");
        if (py_eq(bucket_type, nb::str("bins")))
            edges = equal_width_edges(union_frame, name, bins);
        else if (py_eq(bucket_type, nb::str("quantiles")))
            edges = quantile_edges(union_frame, name, bins);
        else
            edges = percentage_grid(bins);
        if (edges.empty()) return nb::make_tuple(nb::list(), nb::list());
    }
    return nb::make_tuple(side_fractions(expected_dist, name, edges), side_fractions(new_dist, name, edges));
}

// ---------------------------------------------------------------- Kolmogorov-Smirnov

nb::object get_cdf(nb::handle df, nb::handle col_name) {
    nb::object F = sql_functions();
    nb::object name = sample_column(df);
    nb::object window = imp("pyspark.sql.window.Window").attr("orderBy")(spark::column(name));
    nb::object distribution = F.attr("cume_dist")().attr("over")(window);
    return present_values(df, name).attr("withColumn")(col_name, distribution).attr("distinct")();
}

// The statistic D of two samples, both with values: the largest distance
// between their empirical distribution functions over every value of either
// sample, a sample counting 0 below its smallest value (as SciPy's ks_2samp).
// One query: counts per distinct value of each side, running sums in value
// order, the largest difference.
nb::object ks_statistic(nb::handle first, nb::handle second, nb::handle name, nb::handle n1, nb::handle n2) {
    nb::object F = sql_functions();
    nb::object value = spark::column(name);
    auto tagged = [&](nb::handle frame, int side) {
        return present_values(frame, name).attr("select")(value.attr("alias")("value"),
                                                          F.attr("lit")(side).attr("alias")("side"));
    };
    nb::object both = tagged(first, 1).attr("union")(tagged(second, 2));
    nb::object side = F.attr("col")("side");
    nb::object per_value = both.attr("groupBy")("value").attr("agg")(
        F.attr("sum")(F.attr("when")(side.attr("__eq__")(1), 1).attr("otherwise")(0)).attr("alias")("c1"),
        F.attr("sum")(F.attr("when")(side.attr("__eq__")(2), 1).attr("otherwise")(0)).attr("alias")("c2"));
    nb::object Window = imp("pyspark.sql.window.Window");
    nb::object running = Window.attr("orderBy")("value").attr("rowsBetween")(Window.attr("unboundedPreceding"),
                                                                             Window.attr("currentRow"));
    nb::object cdf1 = F.attr("sum")("c1").attr("over")(running).attr("__truediv__")(F.attr("lit")(n1).attr("cast")("double"));
    nb::object cdf2 = F.attr("sum")("c2").attr("over")(running).attr("__truediv__")(F.attr("lit")(n2).attr("cast")("double"));
    nb::object distance = F.attr("abs")(cdf1.attr("__sub__")(cdf2)).attr("alias")("distance");
    return spark::first_value(per_value.attr("select")(distance).attr("agg")(F.attr("max")("distance")));
}

nb::object spark_ks_2samp(nb::handle df1, nb::handle df2) {
    nb::object name = sample_column(df1);
    nb::object n1 = present_values(df1, name).attr("count")();
    nb::object n2 = present_values(df2, name).attr("count")();
    nb::object n1_float = nb::float_(n1), n2_float = nb::float_(n2);
    // n1 * n2 / (n1 + n2): two empty samples divide by zero, as the interpreter does
    nb::object ratio = checked(PyNumber_TrueDivide((n1_float * n2_float).ptr(), (n1_float + n2_float).ptr()));
    double en = std::sqrt(nb::cast<double>(ratio));
    if (!truthy(n1) || !truthy(n2)) return nb::make_tuple(nb::none(), nb::float_(1.0));
    nb::object statistic = ks_statistic(df1, df2, name, n1, n2);
    if (statistic.is_none()) return nb::make_tuple(nb::none(), nb::float_(1.0));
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
    m.attr("spark_histogram_handler") =
        fn(m, "spark_histogram_handler",
           Sig().a("expected_dist").a("new_dist").at("number_of_bins", "Optional[int]", nb::none())
               .at("bucket_type", "str", nb::str("bins")).at("is_categorical", "bool", nb::bool_(false))
               .at("breakpoints", "Optional[List[float]]", nb::none()).stars("kwargs"),
           &spark_histogram_handler,
           {"", "", "The expected and the new sample's proportions per bucket or category, computed in Spark."});
}

void def_kolmogorov_smirnov(nb::module_ &m) {
    m.attr("get_cdf") = fn(m, "get_cdf", Sig().a("df").at("col_name", "str"), &get_cdf);
    nb::object test = fn(m, "spark_ks_2samp", Sig().a("df1").a("df2").returns("Tuple[Optional[float], float]"),
                         &spark_ks_2samp, {"", "", "Two-sample Kolmogorov-Smirnov test of two Spark samples."});
    nb::object proxy = import_module("zorq_quorvel.core.calculation_handlers").attr("proxy_calculation_for_type");
    proxy("ks_2samp", m.attr("SparkClassicDataFrame"))(test);
    proxy("ks_2samp", m.attr("SparkDataFrame"))(test);
    m.attr("spark_ks_2samp") = test;
}

}  // namespace

ZQ_MODULE(init_spark_calculation_handlers, "zorq_quorvel.spark.calculation_handlers") {
    def_frame_types(m);
    def_histograms(m);
    def_kolmogorov_smirnov(m);
}
