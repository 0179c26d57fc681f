// The associations a leakage scan asks of a Spark dataset's training rows,
// each pair of columns by the road its measure allows, every road one query
// for all the pairs that take it, whatever their number:
//
// - moments: Pearson's coefficient (pearsons, pointbiserial) of two numeric
//   columns from one aggregation of every pair's moments (Spark's covar_pop
//   and var_pop, with the rows missing a value counted: NumPy gives NaN for a
//   column holding NaN); a row per query reaches the driver;
// - a contingency table: Cramér's V (cramersv) from one grouped count of
//   every pair's (x, y) values, each pair of values once with its rows and
//   the first row it is on; the driver lays the counts out as the core's
//   crosstab does (missing values left out, labels sorted, text labels read
//   as codes in the order they first appear) and takes the core's last step
//   of the measure on that table, so the value is the core's to the last
//   bit, and no more rows reach it than x's categories times y's;
// - ranks: the rank-biserial correlation (rankbiserial) of a category x and
//   numbers y from each pair of x's categories' Mann-Whitney U, counted in
//   Spark (see twice_u below): x's categories (their rows, their first row,
//   whether one holds a missing y) come with the grouped count above, and one
//   more query gives every pair of categories' U as a whole number, any
//   number of categories (kMostRankGroups of them per block of columns); the
//   core kernel's choice among the pairs then runs on them, so the value is
//   the core's to the last bit, and a row per category and block reaches the
//   driver;
// - rank sums: epsilon-squared (epsilonSquare) of a category x and numbers y
//   from each of x's categories' rank sum and the pair's ties, formed in
//   Spark (see rank_sums below; x's categories come with the grouped count
//   above, any number of them), and scipy.stats.kruskal's steps on them in
//   its order: the core's value to about 1e-15 relative (the ranks' sums are
//   whole numbers of halves, exact both ways), a row per category reaching
//   the driver;
// - groups: Pearson's coefficient of a column of text or truth values read as
//   numbers (label codes, pointbiserial's 0 and 1) and numbers, from each of
//   x's values' rows and its y's mean and variance, which come with the
//   grouped count above (see pearson_of_groups); a row per value of x
//   reaches the driver;
// - rank moments: Spearman's rho (spearmans) of two numeric columns from
//   one query of every column's average ranks and every pair's sums of them
//   (see by_rank_moments; a large column's values cut into buckets in their
//   order, as on the ranks road): a row per pair reaches the driver;
// - rows: every other measure (a registered one, spearmans or Pearson's
//   coefficient of columns that hold no numbers) is called on the training
//   rows rebuilt from the same grouped count of the pair's values, in the
//   order the values first appear (as many rows reach the driver as the pair
//   has distinct pairs of values, up to every row for a category against
//   numbers).
#include "spark/datasets/associations_spark_support.h"

#include "core/measures/measures.h"
#include "host/arrays.h"
#include "kernels/rank_biserial.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace zq::spark_aggregates {

namespace {

namespace A = zq::primitives;

// The categories of x the ranks road counts U against in one block of the
// query's columns (see twice_u): a column of more takes more blocks.
constexpr size_t kMostRankGroups = 128;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const char *name) { return F().attr("col")(nb::str(name)); }

std::string spark_name_of(nb::handle dataset, const A::TrainingColumn &column) {
    nb::object name = column.role == A::TrainingColumn::Target      ? nb::object(dataset.attr("target_name"))
                      : column.role == A::TrainingColumn::Protected ? nb::object(dataset.attr("protected_name"))
                                                                    : column.name;
    return zq::str(name);
}

bool numeric_kind(const std::string &kind) {
    return kind == "byte" || kind == "short" || kind == "integer" || kind == "long" || kind == "float" ||
           kind == "double";
}

// The values of one column rebuilt from its key parts (whole, number, text)
// as a pandas column of that Spark type holds them, each `repeats` times
// (each once without repeats).
nb::object rebuilt(const std::string &kind, const nb::list &values, bool any_missing, nb::handle repeats) {
    nb::object numpy = imp("numpy");
    nb::object type = imp("builtins.object");
    if (kind == "byte" || kind == "short" || kind == "integer" || kind == "long")
        type = any_missing ? numpy.attr("float64") : numpy.attr("int64");
    else if (kind == "float" || kind == "double")
        type = numpy.attr("float64");
    else if (kind == "boolean" && !any_missing)
        type = numpy.attr("bool_");
    nb::object array = kw_call(numpy.attr("array"), {values}, {{"dtype", type}});
    if (repeats.is_valid()) array = numpy.attr("repeat")(array, repeats);
    return imp("pandas.Series")(array);
}

bool missing(nb::handle value) {
    return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
}

enum class Road { Moments, Table, Ranks, Kruskal, Groups, Rows };

// Whether a pair's y is counted by x's value alone, with its moments.
bool by_x(Road road) { return road == Road::Ranks || road == Road::Kruskal || road == Road::Groups; }

// One pair that the grouped count reads: its (x, y) values (each distinct
// pair of values once, in the order of the first row each is on) with their
// rows, the first row and, on the ranks and groups roads (x's values alone),
// the rows of x's value whose y is missing and the mean and population
// variance of its y.
struct Cells {
    size_t asked = 0;
    Road road = Road::Rows;
    std::array<nb::list, 2> values;
    std::array<bool, 2> any_missing{false, false};
    nb::list repeats;
    std::vector<int64_t> rows, first, missing_y;
    std::vector<double> mean, variance;
};

// Pearson's coefficient of every pair on the moments road: one aggregation
// of the pairs' population covariance and variances, their quotient guarded
// (try_divide): a constant column has no spread to divide by, NaN as NumPy
// gives it, where Spark's corr would fail the query under ANSI mode.
void by_moments(nb::handle frame, const std::vector<A::Association> &asked, const std::vector<size_t> &moments,
                const std::vector<std::array<std::string, 2>> &names, std::vector<nb::object> &out) {
    if (moments.empty()) return;
    nb::list aggregations;
    for (size_t i : moments) {
        nb::object x = spark::column(nb::str(names[i][0].c_str())).attr("cast")("double"),
                   y = spark::column(nb::str(names[i][1].c_str())).attr("cast")("double");
        nb::object spread = F().attr("sqrt")(F().attr("var_pop")(x) * F().attr("var_pop")(y));
        aggregations.append(F().attr("try_divide")(F().attr("covar_pop")(x, y), spread));
        aggregations.append(
            flag_sum(x.attr("isNull")() | F().attr("isnan")(x) | y.attr("isNull")() | F().attr("isnan")(y)));
    }
    aggregations.append(F().attr("count")(lit(nb::int_(1))));
    nb::object row = getitem(call_kw(frame.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")(), 0);
    const int64_t rows = as_long(getitem(row, (Py_ssize_t)(2 * moments.size())));
    for (size_t at = 0; at < moments.size(); ++at) {
        const size_t i = moments[at];
        double value = as_double(getitem(row, (Py_ssize_t)(2 * at)), NAN);
        if (rows < 2 || as_long(getitem(row, (Py_ssize_t)(2 * at + 1))) > 0) value = NAN;
        // NumPy clips the coefficient to [-1, 1]
        if (value > 1.0) value = 1.0;
        if (value < -1.0) value = -1.0;
        out[i] = nb::make_tuple(asked[i].measure.attr("__name__"), imp("numpy.float64")(nb::float_(value)));
    }
}

// A numeric column's value as the two parts rank_moments orders it by: a
// whole number (long) or a double (-0.0 as 0.0), both null for a missing one.
std::array<nb::object, 2> rank_parts(const std::string &name, const std::string &kind) {
    nb::object parts = key_parts(spark::column(nb::str(name.c_str())), nb::str(kind.c_str()));
    return {nb::object(getitem(parts, 0)), getitem(parts, 1) + nb::float_(0.0)};
}

// One grouped count over the training rows of every pair in `cells`: a pair
// on the ranks road is counted by x's value alone, with its rows whose y is
// missing.
void count_cells(const nb::object &ordered, const std::vector<std::array<std::string, 2>> &names,
                 const std::vector<std::array<std::string, 2>> &kinds, std::vector<Cells> &cells) {
    nb::list entries;
    for (size_t at = 0; at < cells.size(); ++at) {
        const size_t i = cells[at].asked;
        nb::list fields;
        fields.append(lit(nb::int_((int64_t)at)).attr("alias")("k"));
        for (int side = 0; side < 2; ++side) {
            nb::object c = spark::column(nb::str(names[i][side].c_str()));
            nb::object parts = key_parts(c, nb::str(kinds[i][side].c_str()));
            if (side == 1 && by_x(cells[at].road))
                parts = nb::make_tuple(null_of("long"), null_of("double"), null_of("string"));
            const char *prefix = side ? "y" : "x";
            for (int part = 0; part < 3; ++part)
                fields.append(getitem(parts, part).attr("alias")(nb::str((std::string(prefix) + std::to_string(part)).c_str())));
        }
        nb::object bad = lit(nb::int_(0)), number = null_of("double");
        if (by_x(cells[at].road)) {
            nb::object y = spark::column(nb::str(names[i][1].c_str())).attr("cast")("double");
            bad = F().attr("when")(y.attr("isNull")() | F().attr("isnan")(y), 1).attr("otherwise")(0);
            number = F().attr("when")(bad.attr("__eq__")(0), y);
        }
        fields.append(bad.attr("cast")("long").attr("alias")("bad"));
        fields.append(number.attr("alias")("v"));
        entries.append(call_kw(F().attr("struct"), nb::tuple(fields), nb::dict()));
    }
    nb::object grouped =
        ordered.attr("select")(col("_row"), F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries), nb::dict()))
                                                .attr("alias")("e"))
            .attr("select")(col("_row"), col("e.*"))
            .attr("groupBy")("k", "x0", "x1", "x2", "y0", "y1", "y2")
            .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")("n"),
                         F().attr("min")("_row").attr("alias")("first"),
                         F().attr("sum")("bad").attr("cast")("long").attr("alias")("bad"),
                         F().attr("avg")("v").attr("alias")("mean"), F().attr("var_pop")("v").attr("alias")("variance"));
    // in the order of the pairs, and within one in the order of the rows
    nb::list order;
    order.append(nb::str("k"));
    order.append(nb::str("first"));
    nb::object fetched_cells = kw_call(spark::to_pandas(grouped).attr("sort_values"), {order}, {{"kind", nb::str("stable")}});
    nb::list records = nb::borrow<nb::list>(
        kw_call(fetched_cells.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"]);
    nb::object whole_number = imp("builtins.int");
    for (nb::handle record : records) {
        const size_t at = nb::cast<size_t>(whole_number(getitem(record, 0)));
        if (at >= cells.size()) continue;
        Cells &pair = cells[at];
        for (int side = 0; side < 2; ++side) {
            if (side == 1 && by_x(pair.road)) continue;
            nb::handle whole = getitem(record, 1 + 3 * side), number = getitem(record, 2 + 3 * side),
                       text = getitem(record, 3 + 3 * side);
            const std::string &kind = kinds[pair.asked][side];
            nb::object value;
            if (!missing(whole))
                value = kind == "boolean" ? nb::object(nb::bool_(nb::cast<int64_t>(whole_number(whole)) != 0))
                                          : whole_number(whole);
            else if (!missing(number))
                value = nb::float_(number);
            else if (!missing(text))
                value = nb::str(text);
            else
                value = numeric_kind(kind) ? nb::object(nb::float_(NAN)) : nb::none();
            if (missing(value)) pair.any_missing[side] = true;
            pair.values[side].append(value);
        }
        nb::object rows = whole_number(getitem(record, 7));
        pair.repeats.append(rows);
        pair.rows.push_back(nb::cast<int64_t>(rows));
        pair.first.push_back(nb::cast<int64_t>(whole_number(getitem(record, 8))));
        pair.missing_y.push_back(nb::cast<int64_t>(whole_number(getitem(record, 9))));
        pair.mean.push_back(as_double(getitem(record, 10), NAN));
        pair.variance.push_back(as_double(getitem(record, 11), NAN));
    }
}

// The columns of a pair as the measure takes them: rebuilt, each value
// `repeats` times (once without), text read as label codes where asked.
std::array<nb::object, 2> columns_of(const A::Association &asked, const std::array<std::string, 2> &kinds,
                                     const Cells &pair, nb::handle repeats) {
    std::array<nb::object, 2> columns;
    const A::TrainingColumn *asked_columns[2] = {&asked.x, &asked.y};
    for (int side = 0; side < 2; ++side) {
        columns[side] = rebuilt(kinds[side], pair.values[side], pair.any_missing[side], repeats);
        if (asked_columns[side]->codes) columns[side] = measures::label_codes(columns[side]);
    }
    return columns;
}

// Cramér's V as cramersv gives it, from the pair's distinct pairs of values
// and their rows: NaN for fewer than two rows or a table of one row or
// column, else the core's last step on the counts as pandas' crosstab lays
// them out.
nb::object cramers_v_of(const A::Association &asked, const std::array<std::string, 2> &kinds, const Cells &pair) {
    int64_t total = 0;
    for (int64_t rows : pair.rows) total += rows;
    if (total < 2) return imp("numpy.nan");
    std::array<nb::object, 2> columns = columns_of(asked, kinds, pair, nb::handle());
    nb::object counts = kw_call(imp("numpy.array"), {pair.repeats}, {{"dtype", imp("numpy.int64")}});
    nb::object table = kw_call(imp("pandas.crosstab"), {columns[0], columns[1]},
                               {{"values", counts}, {"aggfunc", nb::str("sum")}});
    table = table.attr("fillna")(nb::int_(0)).attr("astype")(imp("numpy.int64"));
    nb::object shape = table.attr("shape");
    if (nb::cast<Py_ssize_t>(getitem(shape, 1)) < 2 || nb::cast<Py_ssize_t>(getitem(shape, 0)) < 2)
        return imp("numpy.nan");
    return measures::association(table);
}

// x's categories of a pair on the ranks road, in the order rankbiserial
// meets them (the order of their first rows), with the facts its value reads.
// A missing x of a numeric column is NaN there, which numpy's == matches
// nowhere and Python's Counter counts once per row: each such row a category
// of one row with no ranks, whose pairs are NaN.
struct RankGroups {
    std::vector<size_t> record;   // the category's place among the pair's records
    std::vector<double> counts;   // its rows, y missing or not
    std::vector<bool> undefined;  // a y of it is missing
    std::vector<int64_t> first;   // its first row
    int64_t missing_rows = 0, first_missing = 0;
};

RankGroups rank_groups(const std::string &x_kind, const Cells &pair) {
    RankGroups groups;
    const bool nan_apart = numeric_kind(x_kind);
    for (size_t r = 0; r < pair.rows.size(); ++r) {
        if (nan_apart && missing(pair.values[0][r])) {
            groups.missing_rows = pair.rows[r];
            groups.first_missing = pair.first[r];
            continue;
        }
        groups.record.push_back(r);
        groups.counts.push_back((double)pair.rows[r]);
        groups.undefined.push_back(pair.missing_y[r] > 0);
        groups.first.push_back(pair.first[r]);
    }
    return groups;
}

// The training rows with a y (as a double, -0.0 as 0.0) of the pairs at
// `ranked` of `cells` (x's categories numbered by a broadcast join of their
// key parts) grouped by (pair k, category c, y v) with their rows n, over
// `partitions` partitions where that is above 0.
nb::object category_value_counts(nb::handle frame, const std::vector<size_t> &ranked, const std::vector<Cells> &cells,
                                 const std::vector<RankGroups> &groups,
                                 const std::vector<std::array<std::string, 2>> &names,
                                 const std::vector<std::array<std::string, 2>> &kinds, int64_t partitions) {
    nb::list categories, entries;
    nb::object whole_number = imp("builtins.int");
    for (size_t at = 0; at < ranked.size(); ++at) {
        const Cells &pair = cells[ranked[at]];
        const size_t i = pair.asked, count = groups[at].record.size();
        // the key parts of each category, as the grouped count handed them
        for (size_t c = 0; c < count; ++c) {
            nb::handle value = pair.values[0][groups[at].record[c]];
            const std::string &kind = kinds[i][0];
            nb::object whole = nb::none(), number = nb::none(), text = nb::none();
            if (!missing(value)) {
                if (kind == "boolean" || kind == "byte" || kind == "short" || kind == "integer" || kind == "long")
                    whole = whole_number(value);
                else if (kind == "float" || kind == "double")
                    number = nb::float_(value);
                else
                    text = nb::str(value);
            }
            categories.append(nb::make_tuple(nb::int_((int64_t)at), whole, number, text, nb::int_((int64_t)c)));
        }
        nb::object parts = key_parts(spark::column(nb::str(names[i][0].c_str())), nb::str(kinds[i][0].c_str()));
        nb::object y = spark::column(nb::str(names[i][1].c_str())).attr("cast")("double");
        entries.append(F().attr("struct")(lit(nb::int_((int64_t)at)).attr("alias")("k"), getitem(parts, 0).attr("alias")("x0"),
                                          (getitem(parts, 1) + nb::float_(0.0)).attr("alias")("x1"),
                                          getitem(parts, 2).attr("alias")("x2"), (y + nb::float_(0.0)).attr("alias")("v")));
    }
    nb::object session = frame.attr("sparkSession");
    nb::object known = F().attr("broadcast")(
        session.attr("createDataFrame")(categories, nb::str("ck long, c0 long, c1 double, c2 string, c long")));
    nb::object rows = frame.attr("select")(F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries), nb::dict()))
                                               .attr("alias")("e"))
                          .attr("select")(col("e.*"));
    rows = rows.attr("where")(col("v").attr("isNotNull")() & F().attr("isnan")(col("v")).attr("__invert__")());
    nb::object on = col("k").attr("__eq__")(col("ck")) & col("x0").attr("eqNullSafe")(col("c0")) &
                    col("x1").attr("eqNullSafe")(col("c1")) & col("x2").attr("eqNullSafe")(col("c2"));
    rows = rows.attr("join")(known, on, "inner");
    if (partitions > 0) rows = rows.attr("repartition")(nb::int_(partitions), "k", "c", "v");
    return rows.attr("groupBy")("k", "c", "v")
        .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")("n"));
}

// The most rows of one pair (of one column on the rank-moments road) that a
// task of the ranks, rank-sums and rank-moments roads orders at once
// (RANK_BUCKET_ROWS of base_spark_dataset, read at each call): a pair of
// more has its values cut into buckets in their order (see value_buckets),
// so no single task holds all of a pair's distinct values.
int64_t rank_bucket_rows() {
    nb::object setting = replaceable(base_spark_dataset::base_spark_dataset_module, "RANK_BUCKET_ROWS",
                                     "a module setting callers change to size the buckets of the rank counts");
    const bool whole = PyLong_Check(setting.ptr()) && !PyBool_Check(setting.ptr());
    int overflow = 0;
    const long long value = whole ? PyLong_AsLongLongAndOverflow(setting.ptr(), &overflow) : 0;
    if (!whole || overflow != 0 || value < 1)
        raise_value_error("RANK_BUCKET_ROWS must be a positive whole number, not " + zq::repr(setting) + ".");
    return value;
}

// The most buckets one pair's values are cut into, whatever its rows.
constexpr int64_t kMostValueBuckets = 1024;

// How the rank counts of the pairs on a road spread over Spark's tasks: a
// bucket number for each value v of the pairs k (the column "q", None where
// no pair is cut), in the order of the values within each pair, and the
// partitions the grouped count and the running sums take (0: Spark's own).
// A pair of more than rank_bucket_rows() rows has its y cut at approximate
// quantiles (one aggregation of the training rows for all the pairs, its
// bounds, a few per pair, reaching the driver), a pair of fewer has the one
// bucket 0. The bounds only spread the rows: a value's bucket is a fixed
// function of the value, the same wherever it is computed, so the running
// counts summed within buckets and across the earlier ones are exact
// whatever the bounds. Where the pairs' rows together pass the setting,
// the grouped count of (pair, category, value) is taken over that many
// rows per partition, so no task aggregates or orders more than about as
// many distinct values (Spark's partial aggregation of a partition of
// mostly distinct values spills, and reading many spills back runs an
// executor out of memory).
struct Spread {
    nb::object bucket = nb::none();
    int64_t partitions = 0;
};

// The most partitions the rank counts ask for, whatever the rows.
constexpr int64_t kMostRankPartitions = 4096;

// The bucket of each value of the keys 0, 1, ... (the column `key`, its
// value `value` a double, a missing one null) of Spread above: key `at` of
// `rows[at]` rows (an upper bound will do: they only size the buckets) is cut
// at approximate quantiles of `numbers[at]`, its values as doubles over the
// frame's rows, where it has more than rank_bucket_rows() rows. A value's
// bucket is a non-decreasing function of the value, so equal values share
// one and the order of the buckets is the order of their values.
Spread value_buckets_of(nb::handle frame, const std::vector<int64_t> &rows, const std::vector<nb::object> &numbers,
                        const char *key, const char *value) {
    Spread spread;
    const int64_t most = rank_bucket_rows();
    nb::list quantiles;
    std::vector<size_t> cut;
    int64_t all_rows = 0;
    for (size_t at = 0; at < rows.size(); ++at) {
        all_rows += rows[at];
        const int64_t wanted = std::min(kMostValueBuckets, (rows[at] + most - 1) / most);
        if (wanted < 2) continue;
        nb::list fractions;
        for (int64_t q = 1; q < wanted; ++q) fractions.append(lit(nb::float_((double)q / (double)wanted)));
        nb::object levels = call_kw(F().attr("array"), nb::tuple(fractions), nb::dict());
        quantiles.append(F().attr("percentile_approx")(numbers[at], levels, lit(nb::int_(10000)))
                             .attr("alias")(nb::str(("q" + std::to_string(cut.size())).c_str())));
        cut.push_back(at);
    }
    if (all_rows > most) {
        const int64_t own = spark::shuffle_partitions(frame);
        spread.partitions = std::min(kMostRankPartitions, std::max(own, (all_rows + most - 1) / most));
    }
    if (cut.empty()) return spread;
    nb::object fetched = spark::to_pandas(call_kw(frame.attr("agg"), nb::tuple(quantiles), nb::dict()));
    nb::list record = nb::borrow<nb::list>(
        getitem(kw_call(fetched.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"], 0));
    nb::object bucket = lit(nb::int_(0));
    bool any = false;
    for (size_t i = 0; i < cut.size(); ++i) {
        nb::handle found = getitem(record, (Py_ssize_t)i);
        if (found.is_none()) continue;
        std::vector<double> bounds;
        for (nb::handle bound : nb::iter(found)) {
            if (missing(bound)) continue;
            const double number = nb::cast<double>(nb::float_(bound)) + 0.0;
            if (bounds.empty() || number > bounds.back()) bounds.push_back(number);
        }
        if (bounds.empty()) continue;
        // bucket i holds the values from bounds[i - 1] (included) to bounds[i],
        // chosen by a balanced tree of comparisons
        std::function<nb::object(size_t, size_t)> tree = [&](size_t low, size_t high) -> nb::object {
            if (low == high) return lit(nb::int_((int64_t)low));
            const size_t middle = (low + high + 1) / 2;
            return F().attr("when")(col(value).attr("__lt__")(nb::float_(bounds[middle - 1])), tree(low, middle - 1))
                .attr("otherwise")(tree(middle, high));
        };
        bucket = F().attr("when")(col(key).attr("__eq__")(nb::int_((int64_t)cut[i])), tree(0, bounds.size()))
                     .attr("otherwise")(bucket);
        any = true;
    }
    if (any) spread.bucket = bucket.attr("cast")("long");
    return spread;
}

// The buckets of the pairs on the ranks and rank-sums roads: each pair's y
// (the value v of its pair k), sized by the rows of its categories.
Spread value_buckets(nb::handle frame, const std::vector<size_t> &ranked, const std::vector<Cells> &cells,
                     const std::vector<RankGroups> &groups, const std::vector<std::array<std::string, 2>> &names) {
    std::vector<int64_t> rows(ranked.size(), 0);
    std::vector<nb::object> numbers;
    for (size_t at = 0; at < ranked.size(); ++at) {
        for (double count : groups[at].counts) rows[at] += (int64_t)count;
        numbers.push_back(spark::column(nb::str(names[cells[ranked[at]].asked][1].c_str())).attr("cast")("double"));
    }
    return value_buckets_of(frame, rows, numbers, "k", "v");
}

// Each row's running sums over the values v of its key columns `keys` in the
// order of v (the columns `order`, v alone by default): `cum[i]` the sum of
// `values[i]` over the rows up to v (its peers included), `at[i]` over the
// rows at v. Without buckets one window per key
// orders all of its rows; with them (a column "q", see value_buckets) the
// window runs per key and bucket, and the sums of the key's earlier buckets
// (a small table of every key and bucket's totals, broadcast) are added;
// `partitions` (above 0) spreads the keys and buckets over that many.
nb::object running_sums(nb::object rows, const std::vector<std::string> &keys, bool bucketed, int64_t partitions,
                        const std::vector<nb::object> &values, const std::vector<std::string> &cum,
                        const std::vector<std::string> &at, const std::vector<std::string> &order = {"v"}) {
    nb::list by;
    for (const std::string &key : keys) by.append(nb::str(key.c_str()));
    nb::list within;
    for (const std::string &key : keys) within.append(nb::str(key.c_str()));
    if (bucketed) within.append(nb::str("q"));
    nb::object window_type = imp("pyspark.sql.window.Window");
    nb::list by_value;
    for (const std::string &name : order) by_value.append(nb::str(name.c_str()));
    nb::object ordered = call_kw(call_kw(window_type.attr("partitionBy"), nb::tuple(within), nb::dict()).attr("orderBy"),
                                 nb::tuple(by_value), nb::dict());
    nb::object up_to = ordered.attr("rangeBetween")(window_type.attr("unboundedPreceding"), window_type.attr("currentRow"));
    nb::object at_value = ordered.attr("rangeBetween")(window_type.attr("currentRow"), window_type.attr("currentRow"));
    nb::list summed;
    for (size_t i = 0; i < values.size(); ++i)
        summed.append(values[i].attr("alias")(nb::str(("_s" + std::to_string(i)).c_str())));
    rows = call_kw(rows.attr("select"), nb::make_tuple(nb::str("*")) + nb::tuple(summed), nb::dict());
    if (partitions > 0)
        rows = call_kw(rows.attr("repartition"), nb::make_tuple(nb::int_(partitions)) + nb::tuple(within), nb::dict());
    if (bucketed) {
        nb::list totals, offsets;
        nb::object earlier = call_kw(window_type.attr("partitionBy"), nb::tuple(by), nb::dict())
                                 .attr("orderBy")("q")
                                 .attr("rowsBetween")(window_type.attr("unboundedPreceding"), nb::int_(-1));
        offsets.append(nb::str("q"));
        for (const std::string &key : keys) offsets.append(nb::str(key.c_str()));
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string s = "_s" + std::to_string(i), o = "_o" + std::to_string(i);
            totals.append(F().attr("sum")(nb::str(s.c_str())).attr("alias")(nb::str(o.c_str())));
            offsets.append(F().attr("coalesce")(F().attr("sum")(nb::str(o.c_str())).attr("over")(earlier),
                                                lit(nb::int_(0)).attr("cast")("long"))
                               .attr("alias")(nb::str(o.c_str())));
        }
        nb::object table = call_kw(call_kw(rows.attr("groupBy"), nb::tuple(within), nb::dict()).attr("agg"),
                                   nb::tuple(totals), nb::dict());
        table = call_kw(table.attr("select"), nb::tuple(offsets), nb::dict());
        rows = rows.attr("join")(F().attr("broadcast")(table), within, "inner");
    }
    nb::list out;
    out.append(nb::str("*"));
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string s = "_s" + std::to_string(i);
        nb::object running = F().attr("sum")(nb::str(s.c_str())).attr("over")(up_to);
        if (bucketed) running = running + col(("_o" + std::to_string(i)).c_str());
        out.append(running.attr("alias")(nb::str(cum[i].c_str())));
        out.append(F().attr("sum")(nb::str(s.c_str())).attr("over")(at_value).attr("alias")(nb::str(at[i].c_str())));
    }
    return call_kw(rows.attr("select"), nb::tuple(out), nb::dict());
}

// Spearman's rho (spearmans, scipy.stats.spearmanr) of every pair of numeric
// columns asked of it, one query for all: each column's values (a row per
// column and value, every column stacked as (k, value)) counted, their
// running sum in the order of the values giving twice each value's average
// rank, 2 * cum - t + 1, a whole number; each pair's distinct (x, y) values
// with their rows given both columns' ranks; and per pair the rows, the
// rows missing a value and the sums of the doubled ranks, their squares and
// their products as decimals (whole numbers, exact). The coefficient is
// taken of those exact sums on the driver, so it is Pearson's coefficient
// of the average ranks to about 1e-15 relative; a row per pair reaches the
// driver. NaN as SciPy gives it: fewer than two rows, a missing value, a
// constant column. A column of many rows (`training_rows` for its values and
// as many again for each pair it is a side of, past rank_bucket_rows()) has
// its values cut into buckets in their order (value_buckets_of), the running
// counts taken per bucket with the earlier buckets' totals carried, so no
// task orders all of its distinct values.
void by_rank_moments(nb::handle frame, int64_t training_rows, const std::vector<A::Association> &asked,
                     const std::vector<size_t> &ranked, const std::vector<std::array<std::string, 2>> &names,
                     const std::vector<std::array<std::string, 2>> &kinds, std::vector<nb::object> &out) {
    if (ranked.empty()) return;
    // each column once, by its Spark name
    std::map<std::string, int64_t> column_ids;
    nb::list columns, pairs;
    std::vector<std::array<int64_t, 2>> ids(ranked.size());
    for (size_t at = 0; at < ranked.size(); ++at) {
        const size_t i = ranked[at];
        for (int side = 0; side < 2; ++side) {
            auto found = column_ids.find(names[i][side]);
            if (found == column_ids.end()) {
                const int64_t id = (int64_t)column_ids.size();
                found = column_ids.emplace(names[i][side], id).first;
                std::array<nb::object, 2> parts = rank_parts(names[i][side], kinds[i][side]);
                columns.append(F().attr("struct")(lit(nb::int_(id)).attr("alias")("k"), parts[0].attr("alias")("w"),
                                                  parts[1].attr("alias")("d")));
            }
            ids[at][side] = found->second;
        }
        std::array<nb::object, 2> x = rank_parts(names[i][0], kinds[i][0]), y = rank_parts(names[i][1], kinds[i][1]);
        pairs.append(F().attr("struct")(lit(nb::int_((int64_t)at)).attr("alias")("p"),
                                        lit(nb::int_(ids[at][0])).attr("alias")("kx"), x[0].attr("alias")("xw"),
                                        x[1].attr("alias")("xd"), lit(nb::int_(ids[at][1])).attr("alias")("ky"),
                                        y[0].attr("alias")("yw"), y[1].attr("alias")("yd")));
    }
    auto exploded = [&](const nb::list &entries) {
        return frame.attr("select")(F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries), nb::dict()))
                                        .attr("alias")("e"))
            .attr("select")(col("e.*"));
    };
    // Each column's values are cut into buckets in their order where its
    // rows, with the cells ranked among them (below), pass
    // rank_bucket_rows(): a column counts the training rows once for its
    // values and once for the cells of each pair it is a side of.
    std::vector<int64_t> rows(column_ids.size(), training_rows);
    std::vector<nb::object> numbers(column_ids.size());
    for (size_t at = 0; at < ranked.size(); ++at)
        for (int side = 0; side < 2; ++side) rows[(size_t)ids[at][side]] += training_rows;
    for (const auto &[name, id] : column_ids)
        numbers[(size_t)id] = spark::column(nb::str(name.c_str())).attr("cast")("double");
    Spread spread = value_buckets_of(frame, rows, numbers, "_k", "_v");
    const bool bucketed = !spread.bucket.is_none();
    auto counted = [&](nb::object entries, const std::vector<const char *> &keys, const char *rows_name) {
        nb::list by;
        for (const char *key : keys) by.append(nb::str(key));
        if (spread.partitions > 0)
            entries = call_kw(entries.attr("repartition"), nb::make_tuple(nb::int_(spread.partitions)) + nb::tuple(by),
                              nb::dict());
        return call_kw(entries.attr("groupBy"), nb::tuple(by), nb::dict())
            .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")(rows_name));
    };
    nb::object values = counted(exploded(columns).attr("where")(col("w").attr("isNotNull")() | col("d").attr("isNotNull")()),
                                {"k", "w", "d"}, "t");
    values = values.attr("select")(col("k").attr("alias")("_k"), col("w").attr("alias")("_w"),
                                   col("d").attr("alias")("_d"), col("t").attr("alias")("_t"));
    nb::object cells = counted(exploded(pairs), {"p", "kx", "xw", "xd", "ky", "yw", "yd"}, "n");
    // Each cell's rank of its value of column (k, w, d), without a join (whose
    // strategy the adaptive plan would pick by the sizes): the cells, as rows
    // of no count, among the column's counted values in the order of the
    // values (per bucket, the earlier buckets' counts carried, see
    // running_sums); the counts up to the value (its peers included) and at
    // it give twice its average rank, 2 * cum - t + 1; a missing value has
    // none.
    auto ranked_by = [&](nb::object probes, const char *k, const char *w, const char *d, const char *r) {
        nb::object asked_values = probes.attr("withColumn")("_k", col(k))
                                      .attr("withColumn")("_w", col(w))
                                      .attr("withColumn")("_d", col(d))
                                      .attr("withColumn")("_t", lit(nb::int_(0)).attr("cast")("long"));
        nb::object all = kw_call(asked_values.attr("unionByName"), {values}, {{"allowMissingColumns", nb::bool_(true)}});
        if (bucketed)
            all = all.attr("withColumn")("_v", F().attr("coalesce")(col("_w").attr("cast")("double"), col("_d")))
                      .attr("withColumn")("q", spread.bucket);
        all = running_sums(all, {"_k"}, bucketed, spread.partitions, {col("_t")}, {"_cum"}, {"_at"}, {"_w", "_d"});
        nb::object cum = col("_cum"), t = col("_at");
        nb::object rank = F().attr("when")(col("_w").attr("isNull")() & col("_d").attr("isNull")(), null_of("long"))
                              .attr("otherwise")((cum * nb::int_(2) - t + nb::int_(1)).attr("cast")("long"));
        nb::list dropped;
        for (const char *name : {"_k", "_w", "_d", "_t", "_v", "q", "_s0", "_o0", "_cum", "_at"}) dropped.append(nb::str(name));
        return call_kw(all.attr("withColumn")(r, rank).attr("where")(col("p").attr("isNotNull")()).attr("drop"),
                       nb::tuple(dropped), nb::dict());
    };
    cells = ranked_by(cells, "kx", "xw", "xd", "rx");
    cells = ranked_by(cells, "ky", "yw", "yd", "ry");
    nb::object whole = nb::str("decimal(38,0)");
    nb::object n = col("n").attr("cast")(whole), rx = col("rx").attr("cast")(whole), ry = col("ry").attr("cast")(whole);
    nb::object lacking = col("rx").attr("isNull")() | col("ry").attr("isNull")();
    nb::object summed = cells.attr("groupBy")("p").attr("agg")(
        F().attr("sum")(col("n")).attr("cast")("long").attr("alias")("n"),
        F().attr("sum")(F().attr("when")(lacking, col("n")).attr("otherwise")(0)).attr("cast")("long").attr("alias")("bad"),
        F().attr("sum")(n * rx).attr("alias")("sx"), F().attr("sum")(n * ry).attr("alias")("sy"),
        F().attr("sum")(n * rx * rx).attr("alias")("sxx"), F().attr("sum")(n * ry * ry).attr("alias")("syy"),
        F().attr("sum")(n * rx * ry).attr("alias")("sxy"));
    nb::object fetched = spark::to_pandas(summed);
    nb::list records = nb::borrow<nb::list>(
        kw_call(fetched.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"]);
    nb::object whole_number = imp("builtins.int"), float64 = imp("numpy.float64");
    for (size_t at = 0; at < ranked.size(); ++at)
        out[ranked[at]] = nb::make_tuple(asked[ranked[at]].measure.attr("__name__"), float64(nb::float_(NAN)));
    for (nb::handle record : records) {
        const int64_t at = nb::cast<int64_t>(whole_number(getitem(record, 0)));
        if (at < 0 || (size_t)at >= ranked.size()) continue;
        const int64_t rows = as_long(getitem(record, 1)), bad = as_long(getitem(record, 2));
        if (rows < 2 || bad > 0) continue;
        std::array<nb::object, 5> sums;
        bool complete = true;
        for (int s = 0; s < 5; ++s) {
            nb::handle value = getitem(record, 3 + s);
            complete = complete && !missing(value);
            if (complete) sums[s] = whole_number(value);
        }
        if (!complete) continue;
        const nb::object count = nb::int_(rows);
        // n^2 times the covariance and the variances of the doubled ranks, exact
        nb::object xx = count * sums[2] - sums[0] * sums[0], yy = count * sums[3] - sums[1] * sums[1],
                   xy = count * sums[4] - sums[0] * sums[1];
        const double spread = nb::cast<double>(nb::float_(xx * yy));
        if (!(spread > 0.0)) continue;
        double value = nb::cast<double>(nb::float_(xy)) / std::sqrt(spread);
        // NumPy clips the coefficient to [-1, 1]
        if (value > 1.0) value = 1.0;
        if (value < -1.0) value = -1.0;
        out[ranked[at]] = nb::make_tuple(asked[ranked[at]].measure.attr("__name__"), float64(nb::float_(value)));
    }
}

// Twice the Mann-Whitney U of every pair of categories c < j of the pairs on
// the ranks road, one query for all, however many categories: over each
// pair's rows of category_value_counts in the order of y, category j's rows
// up to each y (a running sum) and at it (the same frame cut to the y) give
// each group's n * (2 * (j's rows below y) + j's rows at y), summed per
// (pair, category). The categories j are taken kMostRankGroups at a time, a
// block b of them as many columns: each row of category c is repeated for
// every block from its own on (a category's U against the ones before it is
// not asked), and the running sums are taken per (pair, block), so the
// query's width stays fixed and a row per category and block reaches the
// driver. `u[at][c][j]`: the pair at `at` of `ranked`, categories c < j.
std::vector<std::vector<std::vector<int64_t>>> twice_u(nb::handle frame, const std::vector<size_t> &ranked,
                                                       const std::vector<Cells> &cells,
                                                       const std::vector<RankGroups> &groups,
                                                       const std::vector<std::array<std::string, 2>> &names,
                                                       const std::vector<std::array<std::string, 2>> &kinds) {
    std::vector<std::vector<std::vector<int64_t>>> u(ranked.size());
    size_t widest = 0;
    nb::object whole_number = imp("builtins.int");
    const int64_t block = (int64_t)kMostRankGroups;
    // each pair's last block, as a term of the query
    nb::object last_block = lit(nb::int_(0));
    for (size_t at = 0; at < ranked.size(); ++at) {
        const size_t count = groups[at].record.size();
        u[at].assign(count, std::vector<int64_t>(count, 0));
        widest = std::max(widest, count);
        const int64_t last = count == 0 ? 0 : ((int64_t)count - 1) / block;
        if (last > 0) last_block = F().attr("when")(col("k").attr("__eq__")(nb::int_((int64_t)at)), last).attr("otherwise")(last_block);
    }
    if (widest < 2) return u;
    const size_t width = std::min(widest, kMostRankGroups);
    Spread spread = value_buckets(frame, ranked, cells, groups, names);
    nb::object grouped = category_value_counts(frame, ranked, cells, groups, names, kinds, spread.partitions);
    if (!spread.bucket.is_none()) grouped = grouped.attr("withColumn")("q", spread.bucket);
    nb::object own_block = F().attr("floor")(col("c") / nb::int_(block)).attr("cast")("long");
    grouped = grouped.attr("withColumn")("b", F().attr("explode")(F().attr("sequence")(own_block, last_block.attr("cast")("long"))));
    std::vector<nb::object> counted;
    std::vector<std::string> below, at;
    nb::object first_of_block = col("b") * nb::int_(block);
    for (size_t m = 0; m < width; ++m) {
        nb::object is_j = col("c").attr("__eq__")(first_of_block + nb::int_((int64_t)m));
        counted.push_back(F().attr("when")(is_j, col("n")).attr("otherwise")(0));
        below.push_back("c" + std::to_string(m));
        at.push_back("a" + std::to_string(m));
    }
    grouped = running_sums(grouped, {"k", "b"}, !spread.bucket.is_none(), spread.partitions, counted, below, at);
    nb::list terms, sums;
    terms.append(col("k"));
    terms.append(col("b"));
    terms.append(col("c"));
    for (size_t m = 0; m < width; ++m) {
        nb::object below_twice = col(below[m].c_str()) * nb::int_(2);
        std::string name = "u" + std::to_string(m);
        terms.append((col("n") * (below_twice - col(at[m].c_str()))).attr("cast")("long").attr("alias")(nb::str(name.c_str())));
        sums.append(F().attr("sum")(nb::str(name.c_str())).attr("cast")("long").attr("alias")(nb::str(name.c_str())));
    }
    nb::object summed = call_kw(grouped.attr("select"), nb::tuple(terms), nb::dict()).attr("groupBy")("k", "b", "c");
    nb::object fetched = spark::to_pandas(call_kw(summed.attr("agg"), nb::tuple(sums), nb::dict()));
    nb::list records = nb::borrow<nb::list>(
        kw_call(fetched.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"]);
    for (nb::handle record : records) {
        const int64_t at = nb::cast<int64_t>(whole_number(getitem(record, 0))),
                      b = nb::cast<int64_t>(whole_number(getitem(record, 1))),
                      c = nb::cast<int64_t>(whole_number(getitem(record, 2)));
        if (at < 0 || (size_t)at >= u.size() || c < 0 || (size_t)c >= u[(size_t)at].size() || b < 0) continue;
        std::vector<int64_t> &row = u[(size_t)at][(size_t)c];
        for (size_t m = 0; m < width; ++m) {
            const size_t j = (size_t)b * kMostRankGroups + m;
            if (j >= row.size()) break;
            nb::handle value = getitem(record, (Py_ssize_t)(3 + m));
            row[j] = missing(value) ? 0 : nb::cast<int64_t>(whole_number(value));
        }
    }
    return u;
}

// rankbiserial's value from the categories and their pairs' U, as the core
// finds it on the rows: NaN for fewer than two rows or one category; the
// first pair NaN where a missing numeric x comes among the first two
// categories; else the kernel's choice among the pairs of the others.
nb::object rank_biserial_of(const RankGroups &groups, const std::vector<std::vector<int64_t>> &twice) {
    int64_t total = groups.missing_rows;
    for (double rows : groups.counts) total += (int64_t)rows;
    const int64_t categories = (int64_t)groups.counts.size() + groups.missing_rows;
    if (total < 2 || categories == 1) return imp("numpy.nan");
    nb::object float64 = imp("numpy.float64");
    if (groups.missing_rows > 0 && (groups.counts.size() < 2 || groups.first_missing < groups.first[1]))
        return float64(nb::float_(NAN));
    const size_t count = groups.counts.size();
    std::vector<double> u;
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            u.push_back(groups.undefined[i] || groups.undefined[j] ? NAN : static_cast<double>(twice[i][j]) / 2.0);
    return float64(nb::float_(kernels::max_rank_biserial_of(u.data(), groups.counts.data(), count)));
}

// Each category's rank sum of the pairs on the Kruskal road, and each pair's
// sum of t^3 - t over its ties, one query for all: over each pair's rows of
// category_value_counts in the order of y, the rows up to each y (a running
// sum, cum) and at it (t) give the group's average rank cum - (t - 1) / 2, so
// n * (2 * cum - t + 1) is twice the group's ranks, a whole number, and
// n * (t^2 - 1) its share of the pair's t^3 - t (counted as decimals: t^3
// outgrows a long long before the rows do). `twice[at][c]`, `ties[at]`.
struct RankSums {
    std::vector<std::vector<int64_t>> twice;
    std::vector<nb::object> ties;  // Python ints
};

RankSums rank_sums(nb::handle frame, const std::vector<size_t> &ranked, const std::vector<Cells> &cells,
                   const std::vector<RankGroups> &groups, const std::vector<std::array<std::string, 2>> &names,
                   const std::vector<std::array<std::string, 2>> &kinds) {
    RankSums sums;
    for (size_t at = 0; at < ranked.size(); ++at) {
        sums.twice.emplace_back(groups[at].record.size(), 0);
        sums.ties.push_back(nb::int_(0));
    }
    if (ranked.empty()) return sums;
    Spread spread = value_buckets(frame, ranked, cells, groups, names);
    nb::object grouped = category_value_counts(frame, ranked, cells, groups, names, kinds, spread.partitions);
    if (!spread.bucket.is_none()) grouped = grouped.attr("withColumn")("q", spread.bucket);
    grouped = running_sums(grouped, {"k"}, !spread.bucket.is_none(), spread.partitions, {col("n")}, {"_cum"}, {"_at"});
    nb::object cum = col("_cum"), t = col("_at");
    nb::object whole = nb::str("decimal(38,0)");
    nb::object twice = (col("n") * (cum * nb::int_(2) - t + nb::int_(1))).attr("cast")("long").attr("alias")("r");
    nb::object wide_t = t.attr("cast")(whole);
    nb::object tied = (col("n").attr("cast")(whole) * (wide_t * wide_t - nb::int_(1))).attr("alias")("t");
    nb::object summed = grouped.attr("select")(col("k"), col("c"), twice, tied)
                            .attr("groupBy")("k", "c")
                            .attr("agg")(F().attr("sum")("r").attr("cast")("long").attr("alias")("r"),
                                         F().attr("sum")("t").attr("cast")(whole).attr("alias")("t"));
    nb::object fetched = spark::to_pandas(summed);
    nb::list records = nb::borrow<nb::list>(
        kw_call(fetched.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"]);
    nb::object whole_number = imp("builtins.int");
    for (nb::handle record : records) {
        const int64_t at = nb::cast<int64_t>(whole_number(getitem(record, 0))),
                      c = nb::cast<int64_t>(whole_number(getitem(record, 1)));
        if (at < 0 || (size_t)at >= sums.twice.size() || c < 0 || (size_t)c >= sums.twice[(size_t)at].size()) continue;
        nb::handle r = getitem(record, 2), tie = getitem(record, 3);
        sums.twice[(size_t)at][(size_t)c] = missing(r) ? 0 : nb::cast<int64_t>(whole_number(r));
        if (!missing(tie)) sums.ties[(size_t)at] = sums.ties[(size_t)at] + whole_number(tie);
    }
    return sums;
}

// epsilonSquare's value from the categories' rank sums, as the core finds it
// on the rows (scipy.stats.kruskal's H, its steps in its order, times
// (n + 1) / (n^2 - 1)): NaN for fewer than two rows or one category, a
// missing numeric x (a category of no rows) or a missing y.
nb::object epsilon_square_of(const RankGroups &groups, const std::vector<int64_t> &twice, nb::handle ties) {
    int64_t total = groups.missing_rows;
    for (double rows : groups.counts) total += (int64_t)rows;
    const int64_t categories = (int64_t)groups.counts.size() + groups.missing_rows;
    if (total < 2 || categories == 1) return imp("numpy.nan");
    nb::object float64 = imp("numpy.float64");
    bool undefined = groups.missing_rows > 0;
    for (bool some : groups.undefined) undefined = undefined || some;
    if (undefined) return float64(nb::float_(NAN));
    const double n = (double)total;
    double ssbn = 0.0;
    for (size_t c = 0; c < groups.counts.size(); ++c) {
        const double ranks = (double)twice[c] / 2.0;
        ssbn += ranks * ranks / groups.counts[c];
    }
    // the core's sums of cubes and of rows, as exact whole numbers first
    const nb::int_ count(total);
    const double cubes = nb::cast<double>(nb::float_(count * count * count - count));
    const double tie_term = 1.0 - nb::cast<double>(nb::float_(ties)) / cubes;
    double h = 12.0 / nb::cast<double>(nb::float_(count * (count + nb::int_(1)))) * ssbn - 3.0 * (n + 1.0);
    h /= tie_term;
    return float64(nb::float_(h * (n + 1.0) / nb::cast<double>(nb::float_(count * count - nb::int_(1)))));
}

// Whether Pearson's coefficient (pearsons, pointbiserial) reads x, a column
// of text or truth values, as numbers the core gives each of its values:
// label codes where asked, else pointbiserial's (truth values without a
// missing one as 0 and 1, two values sorted as 0 and 1).
bool read_as_numbers(nb::handle measure, const A::TrainingColumn &x, const std::string &kind) {
    if (kind != "string" && kind != "boolean") return false;
    return x.codes || measure.is(measures::pointbiserial_measure.get());
}

// Pearson's coefficient of x read as numbers (one per value, see
// read_as_numbers) and y, from each value of x's rows and its y's mean and
// population variance: the deviations of x from its mean and the sums of
// squares about y's mean, formed from each group's (Chan's combination of
// the groups' moments), give the coefficient numpy.corrcoef gives on the
// rows to about 1e-12 relative (the sums are taken in another order). NaN as
// the core gives it: fewer than two rows, a missing y, a missing x that
// pointbiserial leaves missing, a column of one value; a text x of more than
// two values refused by pointbiserial's words.
nb::object pearson_of_groups(const A::Association &asked, const std::string &x_kind, const Cells &pair) {
    nb::object float64 = imp("numpy.float64");
    const size_t groups = pair.rows.size();
    int64_t total = 0;
    bool undefined = false;
    for (size_t g = 0; g < groups; ++g) {
        total += pair.rows[g];
        if (pair.missing_y[g] > 0) undefined = true;
    }
    if (total < 2) return imp("numpy.nan");
    // x's number for each group, as the core reads the column
    std::vector<double> x(groups, NAN);
    std::vector<bool> present(groups, true);
    for (size_t g = 0; g < groups; ++g) present[g] = !missing(pair.values[0][g]);
    bool any_missing = false;
    for (size_t g = 0; g < groups; ++g) any_missing = any_missing || !present[g];
    const bool plain_truth = x_kind == "boolean" && !any_missing;
    if (plain_truth) {
        for (size_t g = 0; g < groups; ++g) x[g] = truthy(pair.values[0][g]) ? 1.0 : 0.0;
    } else if (asked.x.codes) {
        // label codes in the order the values first appear (the groups' order), -1 for a missing one
        double code = 0.0;
        for (size_t g = 0; g < groups; ++g) x[g] = present[g] ? code++ : -1.0;
    } else {
        // pointbiserial: the two values sorted, coded 0 and 1, a missing one left missing
        nb::list values;
        for (size_t g = 0; g < groups; ++g)
            if (present[g]) values.append(pair.values[0][g]);
        nb::list sorted = nb::borrow<nb::list>(imp("builtins.sorted")(values));
        if (py_len(sorted) > 2)
            raise_value_error("pointbiserial measures a binary variable against a continuous one, but x holds " +
                              std::to_string(py_len(sorted)) + " distinct values.");
        for (size_t g = 0; g < groups; ++g)
            if (present[g]) x[g] = py_eq(pair.values[0][g], getitem(sorted, 0)) ? 0.0 : 1.0;
        if (any_missing) undefined = true;
    }
    if (undefined) return float64(nb::float_(NAN));
    double n = 0.0, x_mean = 0.0, y_mean = 0.0;
    for (size_t g = 0; g < groups; ++g) {
        const double rows = (double)pair.rows[g];
        n += rows;
        x_mean += (x[g] - x_mean) * rows / n;
        y_mean += (pair.mean[g] - y_mean) * rows / n;
    }
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t g = 0; g < groups; ++g) {
        const double rows = (double)pair.rows[g], dx = x[g] - x_mean, dy = pair.mean[g] - y_mean;
        sxx += rows * dx * dx;
        syy += pair.variance[g] * rows + rows * dy * dy;
        sxy += rows * dx * dy;
    }
    double value = sxx > 0.0 && syy > 0.0 ? sxy / std::sqrt(sxx) / std::sqrt(syy) : NAN;
    // NumPy clips the coefficient to [-1, 1]
    if (value > 1.0) value = 1.0;
    if (value < -1.0) value = -1.0;
    return float64(nb::float_(value));
}

std::vector<nb::object> spark_associations(nb::handle dataset, const std::vector<A::Association> &asked) {
    nb::object frame = dataset.attr("_training_data");
    std::vector<nb::object> out(asked.size());
    std::vector<size_t> moments, rank_moments;
    std::vector<Cells> cells;
    std::vector<std::array<std::string, 2>> names(asked.size()), kinds(asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
        names[i] = {spark_name_of(dataset, asked[i].x), spark_name_of(dataset, asked[i].y)};
        for (int side = 0; side < 2; ++side)
            kinds[i][side] = zq::str(spark::type_name_of(frame, nb::str(names[i][side].c_str())));
        const nb::handle measure = asked[i].measure;
        const bool pearson = measure.is(measures::pearsons_measure.get()) || measure.is(measures::pointbiserial_measure.get());
        if (pearson && numeric_kind(kinds[i][0]) && numeric_kind(kinds[i][1])) {
            moments.push_back(i);
            continue;
        }
        if (measure.is(measures::spearmans_measure.get()) && numeric_kind(kinds[i][0]) && numeric_kind(kinds[i][1])) {
            rank_moments.push_back(i);
            continue;
        }
        Cells pair;
        pair.asked = i;
        if (measure.is(measures::cramersv_measure.get()))
            pair.road = Road::Table;
        else if (measure.is(measures::rankbiserial_measure.get()) && numeric_kind(kinds[i][1]))
            pair.road = Road::Ranks;
        else if (measure.is(measures::epsilonsquare_measure.get()) && numeric_kind(kinds[i][1]))
            pair.road = Road::Kruskal;
        else if (pearson && numeric_kind(kinds[i][1]) && read_as_numbers(measure, asked[i].x, kinds[i][0]))
            pair.road = Road::Groups;
        cells.push_back(std::move(pair));
    }
    by_moments(frame, asked, moments, names, out);
    if (!rank_moments.empty()) {
        const int64_t training_rows = as_long(base_spark_dataset::cached_row_count(dataset, "_training_data"));
        by_rank_moments(frame, training_rows, asked, rank_moments, names, kinds, out);
    }
    if (cells.empty()) return out;
    nb::object ordered = frame.attr("withColumn")("_row", F().attr("monotonically_increasing_id")());
    count_cells(ordered, names, kinds, cells);
    std::vector<size_t> ranked, kruskal;
    std::vector<RankGroups> groups, kruskal_groups;
    for (size_t at = 0; at < cells.size(); ++at) {
        if (cells[at].road == Road::Kruskal) {
            kruskal.push_back(at);
            kruskal_groups.push_back(rank_groups(kinds[cells[at].asked][0], cells[at]));
            continue;
        }
        if (cells[at].road != Road::Ranks) continue;
        ranked.push_back(at);
        groups.push_back(rank_groups(kinds[cells[at].asked][0], cells[at]));
    }
    if (!ranked.empty()) {
        auto twice = twice_u(frame, ranked, cells, groups, names, kinds);
        for (size_t at = 0; at < ranked.size(); ++at) {
            const size_t i = cells[ranked[at]].asked;
            out[i] = nb::make_tuple(asked[i].measure.attr("__name__"), rank_biserial_of(groups[at], twice[at]));
        }
    }
    if (!kruskal.empty()) {
        RankSums sums = rank_sums(frame, kruskal, cells, kruskal_groups, names, kinds);
        for (size_t at = 0; at < kruskal.size(); ++at) {
            const size_t i = cells[kruskal[at]].asked;
            out[i] = nb::make_tuple(asked[i].measure.attr("__name__"),
                                    epsilon_square_of(kruskal_groups[at], sums.twice[at], sums.ties[at]));
        }
    }
    for (const Cells &pair : cells) {
        if (pair.road == Road::Ranks || pair.road == Road::Kruskal) continue;
        const size_t i = pair.asked;
        if (pair.road == Road::Groups) {
            out[i] = nb::make_tuple(asked[i].measure.attr("__name__"), pearson_of_groups(asked[i], kinds[i][0], pair));
            continue;
        }
        if (pair.road == Road::Table) {
            out[i] = nb::make_tuple(asked[i].measure.attr("__name__"), cramers_v_of(asked[i], kinds[i], pair));
            continue;
        }
        nb::object counts = kw_call(imp("numpy.array"), {pair.repeats}, {{"dtype", imp("numpy.int64")}});
        std::array<nb::object, 2> columns = columns_of(asked[i], kinds[i], pair, counts);
        nb::object result = asked[i].measure(columns[0], columns[1]);
        out[i] = nb::make_tuple(result.attr("name"), result.attr("value"));
    }
    return out;
}

}  // namespace

void add_associations_entry(primitives::Backend &table) { table.associations = &spark_associations; }

}  // namespace zq::spark_aggregates
