// The Spark datasets' answers to the aggregate primitives of the dataset
// interface (core/datasets/aggregate_primitives_support.h), over every row of each
// dataset (its _all_data, the union of its splits):
//
// - summaries: one grouped aggregation over the union of the two datasets'
//   rows (a side flag per row) unpivoted into one row per (row, column),
//   every column's count, missing and infinite values, minimum, maximum,
//   mean and population variance of its finite values at once, grouped by
//   (side, column);
// - counts: one native pass over each partition's Arrow batches of the same
//   union (drift_counts_spark_support.cpp), every column's (side, bucket or
//   category) counts of the partition merged per column after one shuffle,
//   so the number of Spark jobs does not grow with the columns and only each
//   column's counts reach the driver. A Kolmogorov-Smirnov statistic is
//   wanted for a column: the same pass also buckets the column into
//   kKsBuckets equal-width buckets of its finite range; the core's kernel finds the differences of the
//   empirical distribution functions at the bucket ends. The same pass
//   sends every value of those columns on to the tasks that merge the
//   counts, a run of buckets to each with the rows below it of every
//   partition, and each task sorts its buckets' values and walks the
//   differences at every value (see drift_counts_spark_support.cpp), so
//   one query gives the counts and the statistic. Where nothing is sent
//   (KS_VALUES_WITH_COUNTS), the buckets whose bounds can beat the ends are
//   finished by more queries: counted again in sub-buckets where they are
//   many, then each partition's values of the cells left read again in
//   Arrow batches by native code and one shuffle bringing each range of
//   cells to one task for the same walk (see ks_walk_spark_support.cpp).
//   One largest and one smallest difference per column and task
//   returning, so the statistic is the exact one of every value and a few
//   numbers reach the driver whatever the data;
// - associations: see associations_spark_support.cpp;
// - counted values: one grouped count of every column's values (text or
//   numbers, a missing value too) over one dataset's rows;
// - the facts of one dataset's columns, the identical columns of two, the
//   groups of equal rows, the rows without an identifier and the outcome
//   counts and scored rows: see spark_column_aggregates_support.cpp.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/twin_datasets_support.h"
#include "spark/datasets/rows_in_process_spark_support.h"
#include "core/measures/measures.h"
#include "host/arrays.h"
#include "kernels/ks.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/datasets/distribution_sums_spark_support.h"
#include "spark/datasets/drift_counts_spark_support.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/datasets/order_statistics_spark_support.h"
#include "spark/datasets/spark_column_aggregates_support.h"
#include "spark/datasets/summary_histograms_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <memory>
#include <limits>
#include <map>
#include <type_traits>

namespace zq::spark_aggregates {

bool readable_type(nb::handle frame, nb::handle name) {
    nb::object type_name = spark::type_name_of(frame, name);
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

bool text_type(nb::handle frame, nb::handle name) { return py_eq(spark::type_name_of(frame, name), nb::str("string")); }

nb::object column_name(nb::handle dataset, const primitives::ColumnRef &column) {
    return column.target ? nb::object(dataset.attr("target_name")) : column.name;
}

nb::object null_of(const char *type) { return spark::functions().attr("lit")(nb::none()).attr("cast")(type); }

namespace {

namespace A = zq::primitives;
namespace K = zq::kernels;
namespace W = zq::spark_ks_walk;
namespace C = zq::spark_drift_counts;
namespace D = zq::spark_distribution_sums;
namespace O = zq::spark_order_statistics;

constexpr int64_t kKsBuckets = 4096;
// the sub-buckets counted, all columns' together, when candidate buckets are cut
constexpr int64_t kKsSubCells = int64_t(1) << 18;

constexpr PackageModule dataset_module{"zorq_quorvel.spark.datasets.base_spark_dataset"};

// The candidate buckets' rows walked as they are (KS_WALKED_ROW_LIMIT, read
// at each call): above it the buckets are cut into sub-buckets first. A
// limit beyond the whole numbers of 64 bits bounds nothing.
int64_t walked_row_limit() {
    return spark::count_setting(dataset_module.get().attr("KS_WALKED_ROW_LIMIT"), "KS_WALKED_ROW_LIMIT");
}

// Whether the counting pass also sends the statistic's values on to the
// tasks that may walk them (KS_VALUES_WITH_COUNTS, read at each call).
bool values_with_counts() {
    nb::object sent = dataset_module.get().attr("KS_VALUES_WITH_COUNTS");
    if (!PyBool_Check(sent.ptr()))
        raise_value_error("KS_VALUES_WITH_COUNTS must be True or False, not " + zq::repr(sent) + ".");
    return sent.ptr() == Py_True;
}

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }
std::string alias_of(size_t i) { return "c" + std::to_string(i); }



// The rows of both datasets, the columns aliased c0, c1, ... as doubles, with
// the side (0 base, 1 comparison) in "_s". Each side's columns are one
// selectExpr of SQL texts: one call into the JVM where a Column per column
// would make several each.
nb::object union_of(nb::handle base, nb::handle comparison, const std::vector<A::ColumnRef> &columns,
                    const A::Sample &sample) {
    nb::object sides[2];
    for (int side = 0; side < 2; ++side) {
        nb::handle dataset = side ? comparison : base;
        nb::list selected;
        selected.append(nb::str((std::to_string(side) + " AS _s").c_str()));
        for (size_t i = 0; i < columns.size(); ++i) {
            nb::object name = column_name(dataset, columns[i]);
            if (!PyUnicode_Check(name.ptr()))
                raise_type_error("A column name must be a str, not " + std::string(Py_TYPE(name.ptr())->tp_name) + ".");
            const std::string quoted = spark::sql_identifier(name);
            const std::string value =
                text_type(dataset.attr("_all_data"), name) ? quoted : "CAST(" + quoted + " AS DOUBLE)";
            selected.append(nb::str((value + " AS " + alias_of(i)).c_str()));
        }
        sides[side] = call_kw(rows_of(dataset, sample).attr("selectExpr"), nb::tuple(selected), nb::dict());
    }
    return sides[0].attr("unionByName")(sides[1]);
}

nb::object finite_test(const nb::object &c) {
    nb::object inf = nb::float_(INFINITY), minus_inf = nb::float_(-INFINITY);
    nb::object present = c.attr("isNotNull")() & F().attr("isnan")(c).attr("__invert__")();
    return present & c.attr("__ne__")(inf) & c.attr("__ne__")(minus_inf);
}

}  // namespace

nb::object flag_sum(const nb::object &test) {
    return F().attr("sum")(F().attr("when")(test, 1).attr("otherwise")(0)).attr("cast")("long");
}

int64_t as_long(nb::handle value) { return value.is_none() ? 0 : nb::cast<int64_t>(nb::int_(value)); }
double as_double(nb::handle value, double otherwise) {
    return value.is_none() ? otherwise : nb::cast<double>(nb::float_(value));
}

namespace {

// ---------------------------------------------------------------- counts
//
// The summaries and the statistic's sub-bucket counts unpivot every column's
// values into rows (side, place, number, text) by a posexplode of an array of
// the columns' values (the numbers and the texts apart), and what a column's
// place asks for (its statistic's bucket scale, the candidate buckets) is read
// from constant arrays indexed by the place. So the code Spark generates per row is the same size however many
// columns are counted: one expression per column in the generated code would
// grow past the size the JVM compiles (8,000 bytes of bytecode a method) and
// leave the query to the JVM's interpreter, many times slower.


// A number as Spark reads it back exactly: the shortest text that parses to
// the same double, whatever the process's locale.
std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// A constant array column made in Spark from one text literal of our own
// numbers, `type` its element type: folded into one constant when the query
// is planned, so the plan stays small however many numbers it holds (as many
// literal expressions cost seconds to minutes to plan).
template <typename Number>
nb::object constant_array(const std::vector<Number> &numbers, const char *type) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i) text += ',';
        if constexpr (std::is_floating_point_v<Number>)
            text += number_text(numbers[i]);
        else
            text += std::to_string(numbers[i]);
    }
    if (numbers.empty()) text = "0";
    return F().attr("split")(lit(nb::str(text.c_str(), text.size())), nb::str(","))
        .attr("cast")(nb::str((std::string("array<") + type + ">").c_str()));
}

// array[index] for a 0-based index column (get: null outside the array,
// with no error path in the generated code).
nb::object element(const nb::object &array, const nb::object &index) { return F().attr("get")(array, index); }

// rows (_s, c0, c1, ...) -> (_s, p, v, t): one row per row and place p of
// `aliases`, the place's column in v (a number) or t (a text). The numbers
// and the texts are exploded apart and their rows joined by a union, which
// also ends the generated code there: what a query does with the rows after
// them is generated once for all the columns.
nb::object unpivoted(const nb::object &rows, const std::vector<size_t> &aliases, const std::vector<char> &text) {
    nb::object out;
    for (int kind = 0; kind < 2; ++kind) {
        nb::list values;
        std::vector<int64_t> place_of;
        for (size_t p = 0; p < aliases.size(); ++p) {
            if ((text[p] != 0) != (kind == 1)) continue;
            values.append(col(alias_of(aliases[p])));
            place_of.push_back((int64_t)p);
        }
        if (place_of.empty()) continue;
        nb::object array = call_kw(F().attr("array"), nb::tuple(values), nb::dict());
        nb::object exploded = rows.attr("select")(col("_s"), F().attr("posexplode")(array).attr("alias")("q", "x"));
        nb::object number = kind ? null_of("double") : col("x"), words = kind ? col("x") : null_of("string");
        exploded = exploded.attr("select")(col("_s"),
                                           element(constant_array(place_of, "int"), col("q")).attr("alias")("p"),
                                           number.attr("alias")("v"), words.attr("alias")("t"));
        out = out.is_valid() ? out.attr("unionByName")(exploded) : exploded;
    }
    return out;
}

std::vector<A::PairSummary> spark_summaries(nb::handle base, nb::handle comparison,
                                            const std::vector<A::ColumnRef> &columns, const A::Sample &sample) {
    std::vector<A::PairSummary> out(columns.size());
    std::vector<A::ColumnRef> readable;
    std::vector<size_t> at;
    nb::object frames[2] = {base.attr("_all_data"), comparison.attr("_all_data")};
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!readable_type(frames[0], column_name(base, columns[i])) ||
            !readable_type(frames[1], column_name(comparison, columns[i]))) {
            out[i][0].text = text_type(frames[0], column_name(base, columns[i]));
            out[i][1].text = text_type(frames[1], column_name(comparison, columns[i]));
            continue;
        }
        readable.push_back(columns[i]);
        at.push_back(i);
    }
    if (readable.empty()) return out;
    // one row per (row, column) and six aggregates grouped by (side, place):
    // the code Spark generates per row stays the same size however many
    // columns are summarised (see unpivoted below)
    std::vector<size_t> places(readable.size());
    for (size_t i = 0; i < places.size(); ++i) places[i] = i;
    nb::object values = unpivoted(union_of(base, comparison, readable, sample), places,
                                  std::vector<char>(readable.size(), 0));
    nb::object v = col("v");
    nb::object finite = F().attr("when")(finite_test(v), v);
    nb::object grouped =
        values.attr("groupBy")("_s", "p")
            .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")("_rows"),
                         flag_sum(v.attr("isNull")() | F().attr("isnan")(v)),
                         flag_sum(F().attr("abs")(v).attr("__eq__")(nb::float_(INFINITY))), F().attr("min")(finite),
                         F().attr("max")(finite), F().attr("avg")(finite), F().attr("var_pop")(finite));
    nb::list collected = nb::borrow<nb::list>(imp("builtins.list")(grouped.attr("collect")()));
    for (size_t i = 0; i < readable.size(); ++i) out[at[i]][0].readable = out[at[i]][1].readable = true;
    for (nb::handle row : collected) {
        const int64_t side = as_long(getitem(row, 0)), place = as_long(getitem(row, 1));
        if (side < 0 || side > 1 || place < 0 || (size_t)place >= readable.size()) continue;
        A::ColumnSummary &summary = out[at[(size_t)place]][(size_t)side];
        summary.rows = as_long(getitem(row, 2));
        summary.missing = as_long(getitem(row, 3));
        summary.infinite = as_long(getitem(row, 4));
        summary.lowest = as_double(getitem(row, 5), INFINITY);
        summary.highest = as_double(getitem(row, 6), -INFINITY);
        summary.mean = as_double(getitem(row, 7), 0.0);
        summary.squares = as_double(getitem(row, 8), 0.0) * (double)summary.finite();
    }
    return out;
}

// The statistic's bucket of v: (v - lowest) * scale clipped to the buckets and
// truncated, a non-decreasing function of the value, so the buckets follow
// the value order. The same expression in every query that buckets a
// column, so each row lands in the same bucket.
struct KsScale {
    std::vector<double> lowest, scale;
    // the scaled value, clipped to [0, kKsBuckets - 1]
    nb::object scaled(const nb::object &v, const nb::object &place) const {
        nb::object scaled = (v - element(constant_array(lowest, "double"), place)) *
                            element(constant_array(scale, "double"), place);
        return F().attr("least")(F().attr("greatest")(scaled, lit(nb::float_(0.0))),
                                 lit(nb::float_((double)(kKsBuckets - 1))));
    }
    nb::object bucket(const nb::object &v, const nb::object &place) const {
        return F().attr("floor")(scaled(v, place)).attr("cast")("long");
    }
    void add(double low, double high) {
        lowest.push_back(low);
        scale.push_back((double)kKsBuckets / (high - low));
    }
};

bool ks_range(const A::NumericRequest &asked) {
    return asked.with_ks && asked.highest > asked.lowest && std::isfinite(asked.highest - asked.lowest) &&
           std::isfinite((double)kKsBuckets / (asked.highest - asked.lowest));
}

// One entry of the exploded array: the key, a bucket, a number or a text.
nb::object entry(int64_t key, const nb::object &bucket, const nb::object &value,
                 const nb::object &text = nb::object()) {
    return F().attr("struct")(lit(nb::int_(key)).attr("alias")("k"), bucket.attr("cast")("long").attr("alias")("b"),
                              value.attr("cast")("double").attr("alias")("v"),
                              (text.is_valid() ? text : null_of("string")).attr("cast")("string").attr("alias")("t"));
}

// frame rows -> explode(entries) -> where the bucket or value is present.
nb::object exploded(const nb::object &rows, const nb::list &entries) {
    nb::object array = call_kw(F().attr("array"), nb::tuple(entries), nb::dict());
    nb::object out = rows.attr("select")(col("_s"), F().attr("explode")(array).attr("alias")("e"));
    out = out.attr("select")(col("_s"), col("e.k").attr("alias")("k"), col("e.b").attr("alias")("b"),
                             col("e.v").attr("alias")("v"), col("e.t").attr("alias")("t"));
    return out.attr("where")(col("b").attr("isNotNull")() | col("v").attr("isNotNull")() | col("t").attr("isNotNull")());
}

struct Columns {
    nb::object frame;
    std::vector<const int64_t *> ints;
    const double *values = nullptr;
    size_t size = 0;
    std::vector<nb::object> keep;
};

// The frame through Arrow, its columns `names` as int64 arrays and `value`
// (when given) as a float64 array.
Columns fetched(const nb::object &query, std::initializer_list<const char *> names, const char *value) {
    Columns out;
    out.frame = spark::to_pandas(query);
    out.size = (size_t)py_len(out.frame);
    for (const char *name : names) {
        nb::object filled = getitem(out.frame, nb::str(name)).attr("fillna")(-1);
        nb::object array = kw_call(imp("numpy.ascontiguousarray"), {filled}, {{"dtype", imp("numpy.int64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected whole numbers from Spark.");
        out.ints.push_back(static_cast<const int64_t *>(view.view.data));
        out.keep.push_back(array);
    }
    if (value) {
        nb::object array = kw_call(imp("numpy.ascontiguousarray"), {getitem(out.frame, nb::str(value))},
                                   {{"dtype", imp("numpy.float64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected numbers from Spark.");
        out.values = static_cast<const double *>(view.view.data);
        out.keep.push_back(array);
    }
    return out;
}

// One column's statistic being found: its bucket counts and the scan of them.
struct KsWork {
    size_t request = 0, place = 0;
    size_t sent = 0;  // its place among the places with the statistic (its sent values' slots)
    std::array<std::vector<int64_t>, 2> buckets;  // kKsBuckets counts per side
    std::vector<double> lowest, highest;          // per bucket, both sides' least and greatest value
    K::KsBucketScan scan;
};

// Float64 columns `names` of a fetched frame (missing: NaN).
struct FetchedDoubles {
    std::vector<const double *> doubles;
    std::vector<nb::object> keep;
};
FetchedDoubles fetched_values(const nb::object &frame, std::initializer_list<const char *> names) {
    FetchedDoubles out;
    for (const char *name : names) {
        nb::object array = kw_call(imp("numpy.ascontiguousarray"), {getitem(frame, nb::str(name))},
                                   {{"dtype", imp("numpy.float64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected numbers from Spark.");
        out.doubles.push_back(static_cast<const double *>(view.view.data));
        out.keep.push_back(array);
    }
    return out;
}


// The statistic's candidate buckets of the open works (those with any)
// finished: counted again in sub-buckets where they hold at most half of the
// rows, then the rows of the cells still walked given their differences in
// Spark; each open work's scan ends gain the sub-buckets' ends, and the
// differences inside the cells walked return per request.
std::map<size_t, K::KsExtremes> ks_finished_in_spark(const nb::object &rows, const A::Request &request,
                                                     std::vector<KsWork> &work) {
    // (the candidate buckets' values are walked as they are where they are
    // few, KS_WALKED_ROW_LIMIT rows at most and no bucket more than a
    // walking task holds: one shuffle of those values costs less than one
    // more pass over every row; where nearly every bucket is a candidate, as
    // on two nearly equal columns, smaller buckets' bounds rule out as few:
    // the rows are walked as they are too; else the sub-buckets' ends raise
    // the statistic's lower bound, and their bounds against it leave few
    // candidates)
    std::vector<size_t> open;  // the works with candidates
    int64_t candidate_rows = 0, all_rows = 0, candidate_buckets = 0, largest_bucket = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        KsWork &w = work[i];
        if (w.scan.candidates.empty()) continue;
        open.push_back(i);
        all_rows += (int64_t)(w.scan.size1 + w.scan.size2);
        for (const K::KsCandidate &candidate : w.scan.candidates) {
            const int64_t rows = w.buckets[0][candidate.bucket] + w.buckets[1][candidate.bucket];
            candidate_rows += rows;
            largest_bucket = std::max(largest_bucket, rows);
        }
        candidate_buckets += (int64_t)w.scan.candidates.size();
    }
    if (open.empty()) return {};
    nb::object place = col("p"), v = col("v");
    int64_t sub = 1;
    const bool few = candidate_rows <= walked_row_limit() && largest_bucket <= W::kWalkRangeRows;
    if (!few && 2 * candidate_rows <= all_rows)
        while (sub < kKsBuckets && 2 * sub * candidate_buckets <= kKsSubCells) sub *= 2;
    // per open work: its places' scale, and per candidate bucket its slot
    KsScale open_scales;
    std::vector<size_t> open_places;
    for (size_t i : open) {
        const A::NumericRequest &asked = request.numeric[work[i].request];
        open_scales.add(asked.lowest, asked.highest);
        open_places.push_back(work[i].place);
    }
    nb::object open_values = unpivoted(rows, open_places, std::vector<char>(open_places.size(), 0));
    nb::object scaled = open_scales.scaled(v, place), bucket = F().attr("floor")(scaled).attr("cast")("long");
    nb::object cell = place * nb::int_(kKsBuckets) + bucket;
    // the sub-bucket of a value within its bucket: the scaled value's
    // fraction above the bucket (exact) times a power of two, so the
    // sub-buckets follow the value order within the bucket
    nb::object sub_bucket = F().attr("floor")((scaled - bucket) * nb::float_((double)sub)).attr("cast")("long");
    struct Refined {  // per open work: its candidate buckets' sub-buckets, slot by slot
        std::array<std::vector<int64_t>, 2> counts;  // per slot * sub + sub-bucket
        std::vector<double> lowest, highest;
    };
    std::vector<Refined> refined(open.size());
    if (sub > 1) {
        std::vector<int64_t> wanted((size_t)kKsBuckets * open.size(), 0);
        for (size_t o = 0; o < open.size(); ++o)
            for (const K::KsCandidate &candidate : work[open[o]].scan.candidates)
                wanted[o * (size_t)kKsBuckets + candidate.bucket] = 1;
        nb::object kept = open_values.attr("where")(finite_test(v))
                              .attr("select")(col("_s"), cell.attr("alias")("cell"), sub_bucket.attr("alias")("f"),
                                              v.attr("alias")("w"))
                              .attr("where")(element(constant_array(wanted, "long"), col("cell")).attr("__eq__")(nb::int_(1)));
        nb::object counted = kept.attr("groupBy")("_s", "cell", "f")
                                 .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")("count"),
                                              F().attr("min")("w").attr("alias")("lo"),
                                              F().attr("max")("w").attr("alias")("hi"));
        Columns sub_got = fetched(counted.attr("select")(col("_s"), col("cell"), col("f"), col("count"), col("lo"), col("hi")),
                                  {"_s", "cell", "f", "count"}, nullptr);
        FetchedDoubles sub_range = fetched_values(sub_got.frame, {"lo", "hi"});
        std::vector<std::vector<int64_t>> slot_of(open.size());
        for (size_t o = 0; o < open.size(); ++o) {
            const auto &candidates = work[open[o]].scan.candidates;
            slot_of[o].assign((size_t)kKsBuckets, -1);
            for (size_t c = 0; c < candidates.size(); ++c) slot_of[o][candidates[c].bucket] = (int64_t)c;
            const size_t cells = candidates.size() * (size_t)sub;
            for (auto &side : refined[o].counts) side.assign(cells, 0);
            refined[o].lowest.assign(cells, INFINITY);
            refined[o].highest.assign(cells, -INFINITY);
        }
        for (size_t r = 0; r < sub_got.size; ++r) {
            const int64_t side = sub_got.ints[0][r], at = sub_got.ints[1][r], f = sub_got.ints[2][r];
            if (side < 0 || side > 1 || at < 0 || f < 0 || f >= sub) continue;
            const size_t o = (size_t)(at / kKsBuckets), b = (size_t)(at % kKsBuckets);
            if (o >= open.size() || slot_of[o][b] < 0) continue;
            const size_t i = (size_t)slot_of[o][b] * (size_t)sub + (size_t)f;
            refined[o].counts[(size_t)side][i] += sub_got.ints[3][r];
            refined[o].lowest[i] = std::min(refined[o].lowest[i], sub_range.doubles[0][r]);
            refined[o].highest[i] = std::max(refined[o].highest[i], sub_range.doubles[1][r]);
        }
    }

    // per open work and candidate bucket: the cells walked (the bucket whole,
    // or its sub-buckets that remain candidates), each sample's values below
    // each in a flat table (-1 for a cell not walked), the bucket's first
    // entry in it (-1 for a bucket not walked)
    std::vector<int64_t> first_of((size_t)kKsBuckets * open.size(), -1), before[2], slot_rows;
    bool walked = false;
    for (size_t o = 0; o < open.size(); ++o) {
        KsWork &w = work[open[o]];
        const auto &candidates = w.scan.candidates;
        if (sub > 1) {
            // the sub-buckets' ends first (they can only raise the statistic
            // their bounds are held to), then their candidates
            const Refined &cells = refined[o];
            for (size_t c = 0; c < candidates.size(); ++c) {
                K::KsExtremes ends;
                const size_t from = c * (size_t)sub;
                K::ks_bucket_ends(cells.counts[0].data() + from, cells.counts[1].data() + from, 0, (size_t)sub,
                                  candidates[c].before1, candidates[c].before2, w.scan.size1, w.scan.size2, ends);
                w.scan.ends.add(ends);
            }
            for (size_t c = 0; c < candidates.size(); ++c) {
                std::vector<K::KsCandidate> inner;
                const size_t from = c * (size_t)sub;
                K::ks_bucket_candidates(cells.counts[0].data() + from, cells.counts[1].data() + from, 0, (size_t)sub,
                                        candidates[c].before1, candidates[c].before2, w.scan.size1, w.scan.size2,
                                        w.scan.ends, inner);
                size_t at = before[0].size();
                bool any = false;
                for (const K::KsCandidate &cell_found : inner) {
                    if (cells.lowest[from + cell_found.bucket] == cells.highest[from + cell_found.bucket]) continue;
                    if (!any) {
                        for (auto &side : before) side.resize(at + (size_t)sub, -1);
                        slot_rows.resize(at + (size_t)sub, 0);
                        first_of[o * (size_t)kKsBuckets + candidates[c].bucket] = (int64_t)at;
                        any = walked = true;
                    }
                    before[0][at + cell_found.bucket] = cell_found.before1;
                    before[1][at + cell_found.bucket] = cell_found.before2;
                    slot_rows[at + cell_found.bucket] =
                        cells.counts[0][from + cell_found.bucket] + cells.counts[1][from + cell_found.bucket];
                }
            }
        } else {
            for (const K::KsCandidate &candidate : candidates) {
                first_of[o * (size_t)kKsBuckets + candidate.bucket] = (int64_t)before[0].size();
                before[0].push_back(candidate.before1);
                before[1].push_back(candidate.before2);
                slot_rows.push_back(w.buckets[0][candidate.bucket] + w.buckets[1][candidate.bucket]);
                walked = true;
            }
        }
    }

    // the statistic finished on the executors (ks_walk_spark_support.cpp):
    // the walked slots cut into ranges of about the same rows, each range
    // walked by one task
    std::map<size_t, K::KsExtremes> inside;
    if (walked) {
        W::WalkPlan plan;
        plan.open = (int64_t)open.size();
        plan.buckets = kKsBuckets;
        plan.sub = sub;
        plan.slots = (int64_t)before[0].size();
        for (size_t o = 0; o < open.size(); ++o) {
            plan.lowest.push_back(open_scales.lowest[o]);
            plan.scale.push_back(open_scales.scale[o]);
            plan.size1.push_back(work[open[o]].scan.size1);
            plan.size2.push_back(work[open[o]].scan.size2);
        }
        plan.first_of = first_of;
        plan.before1 = before[0];
        plan.before2 = before[1];
        plan.column_of.assign((size_t)plan.slots, 0);
        for (size_t o = 0; o < open.size(); ++o)
            for (size_t b = 0; b < (size_t)kKsBuckets; ++b) {
                const int64_t first = first_of[o * (size_t)kKsBuckets + b];
                if (first < 0) continue;
                for (int64_t s = first; s < first + (sub > 1 ? sub : 1); ++s) plan.column_of[(size_t)s] = (int32_t)o;
            }
        nb::list selected;
        selected.append(col("_s").attr("cast")("int"));
        for (size_t place : open_places) selected.append(col(alias_of(place)).attr("cast")("double"));
        const std::vector<K::KsExtremes> found =
            W::walked(call_kw(rows.attr("select"), nb::tuple(selected), nb::dict()), plan, slot_rows);
        for (size_t o = 0; o < open.size() && o < found.size(); ++o)
            if (found[o].largest > -INFINITY) inside[work[open[o]].request].add(found[o]);
    }
    return inside;
}

// The statistic over a column's distinct values in order with each
// sample's rows (the finite ones, as the statistic's buckets count them):
// the difference after each value, as the core computes it; NaN where a
// sample has none.
double ks_of_values(const std::map<double, std::array<int64_t, 2>> &ordered) {
    int64_t sizes[2] = {0, 0};
    for (const auto &[value, both] : ordered)
        if (std::isfinite(value)) sizes[0] += both[0], sizes[1] += both[1];
    if (sizes[0] == 0 || sizes[1] == 0) return std::numeric_limits<double>::quiet_NaN();
    const double size1 = (double)sizes[0], size2 = (double)sizes[1];
    int64_t below[2] = {0, 0};
    K::KsExtremes extremes;
    for (const auto &[value, both] : ordered) {
        if (!std::isfinite(value) || both[0] + both[1] == 0) continue;
        below[0] += both[0], below[1] += both[1];
        extremes.add((double)below[0] / size1 - (double)below[1] / size2);
    }
    return extremes.statistic();
}

A::Counts spark_counts(nb::handle base, nb::handle comparison, const A::Request &request) {
    A::Counts out;
    out.numeric.resize(request.numeric.size());
    out.categories.resize(request.categories.size());
    // the readable columns take part; the others answer nothing
    nb::object frames[2] = {base.attr("_all_data"), comparison.attr("_all_data")};
    auto readable = [&](const A::ColumnRef &column) {
        return readable_type(frames[0], column_name(base, column)) &&
               readable_type(frames[1], column_name(comparison, column));
    };
    auto text = [&](const A::ColumnRef &column) {
        return text_type(frames[0], column_name(base, column)) && text_type(frames[1], column_name(comparison, column));
    };
    // the places counted: each numeric request's (its edges' buckets and its
    // statistic's), then each category request's (its values)
    std::vector<A::ColumnRef> columns;
    std::vector<int64_t> numeric_of, category_of;  // per place: the request, or -1
    // a numeric request whose column is also counted by its values (a
    // categorical column of numbers) has its statistic from those counts:
    // every distinct value with each sample's rows, so the differences at
    // each of them follow, as the core computes them, with no bucket to walk
    // and no value sent on
    std::vector<int64_t> ks_by_values(request.numeric.size(), -1);  // the category request, or -1
    for (size_t i = 0; i < request.numeric.size(); ++i) {
        const A::NumericRequest &asked = request.numeric[i];
        if (!ks_range(asked) || !readable(asked.column)) continue;
        for (size_t j = 0; j < request.categories.size() && ks_by_values[i] < 0; ++j)
            if (request.categories[j].target == asked.column.target &&
                py_eq(column_name(base, request.categories[j]), column_name(base, asked.column)) &&
                py_eq(column_name(comparison, request.categories[j]), column_name(comparison, asked.column)))
                ks_by_values[i] = (int64_t)j;
    }
    C::Plan plan;
    plan.ks_buckets = kKsBuckets;
    for (size_t i = 0; i < request.numeric.size(); ++i) {
        const A::NumericRequest &asked = request.numeric[i];
        const bool with_edges = asked.edges.size() >= 2;
        const bool bucketed_ks = ks_range(asked) && ks_by_values[i] < 0;
        if (!readable(asked.column) || (!with_edges && !bucketed_ks)) continue;
        columns.push_back(asked.column);
        numeric_of.push_back((int64_t)i);
        category_of.push_back(-1);
        C::Place place;
        if (with_edges) {
            // numpy.histogram's rule: the bucket of an equal step guessed
            // from the first two edges, then moved by one where the edges
            // themselves say so (one bucket, or steps that give no guess:
            // every value inside in the first)
            const std::vector<double> &e = asked.edges;
            place.offset = (int64_t)plan.edges.size();
            place.buckets = (int64_t)e.size() - 1;
            const double step = e[1] - e[0];
            const bool equal_steps = place.buckets > 1 && step > 0.0 && std::isfinite(step);
            place.first = e.front();
            place.last = e.back();
            place.inverse_step = equal_steps ? 1.0 / step : 0.0;
            place.top = equal_steps ? place.buckets - 1 : 0;
            plan.edges.insert(plan.edges.end(), e.begin(), e.end());
        }
        if (bucketed_ks) {
            place.with_ks = true;
            place.ks_lowest = asked.lowest;
            place.ks_scale = (double)kKsBuckets / (asked.highest - asked.lowest);
        }
        plan.places.push_back(place);
    }
    for (size_t j = 0; j < request.categories.size(); ++j) {
        const bool numbers = readable(request.categories[j]);
        if (!numbers && !text(request.categories[j])) continue;
        columns.push_back(request.categories[j]);
        numeric_of.push_back(-1);
        category_of.push_back((int64_t)j);
        C::Place place;
        place.kind = numbers ? C::PlaceKind::number_categories : C::PlaceKind::text_categories;
        plan.places.push_back(place);
    }
    if (columns.empty()) return out;
    nb::object rows = union_of(base, comparison, columns, request.sample);
    // the statistic's values sent on in the counting pass: a range of slots
    // (buckets of one place) per about an eighth of a task's values, the
    // tasks as many as the walk would take for every value
    size_t sent_places = 0;
    int64_t sent_values = 0;
    for (size_t p = 0; p < plan.places.size(); ++p)
        if (plan.places[p].with_ks) ++sent_places, sent_values += request.numeric[(size_t)numeric_of[p]].finite;
    int64_t sent_tasks = 0;
    if (sent_places > 0 && sent_values > 0 && values_with_counts()) {
        sent_tasks = W::walk_tasks(rows, sent_values);
        const int64_t slots = (int64_t)sent_places * kKsBuckets;
        plan.range_slots = 1;
        while (plan.range_slots < kKsBuckets && 2 * plan.range_slots * 8 * sent_tasks <= slots) plan.range_slots *= 2;
    }
    C::SentWalk sent;

    // every place's (side, edge bucket), (side, statistic bucket) and (side,
    // category) counts, with the least and greatest value of each statistic
    // bucket (so the buckets that hold one value are known), counted on the
    // executors over each partition's Arrow batches and merged per place
    // (drift_counts_spark_support.cpp): one query whatever the columns
    nb::list selected;
    selected.append(nb::str("CAST(_s AS INT) AS _s"));
    for (size_t p = 0; p < columns.size(); ++p) selected.append(nb::str(alias_of(p).c_str()));
    std::vector<C::Counts> counted =
        C::counted(call_kw(rows.attr("selectExpr"), nb::tuple(selected), nb::dict()), plan, sent_tasks, &sent);

    std::vector<KsWork> work;
    for (size_t p = 0; p < columns.size() && p < counted.size(); ++p) {
        C::Counts &got = counted[p];
        if (category_of[p] >= 0) {
            A::CategoryCounts &categories = out.categories[(size_t)category_of[p]];
            if (plan.places[p].kind == C::PlaceKind::number_categories) {
                std::map<double, std::array<int64_t, 2>> ordered;
                for (const auto &[bits, both] : got.numbers) {
                    double value;
                    std::memcpy(&value, &bits, sizeof value);
                    if (std::isnan(value)) continue;
                    auto &counts = ordered[value];
                    counts[0] += both[0], counts[1] += both[1];
                }
                for (const auto &[value, both] : ordered) {
                    categories.values.append(nb::float_(value));
                    categories.counts[0].push_back(both[0]);
                    categories.counts[1].push_back(both[1]);
                }
                for (size_t i = 0; i < ks_by_values.size(); ++i)
                    if (ks_by_values[i] == category_of[p]) out.numeric[i].ks_statistic = ks_of_values(ordered);
            } else {
                // text categories in code-point order (UTF-8 bytes order alike)
                std::map<std::string, std::array<int64_t, 2>> ordered(got.texts.begin(), got.texts.end());
                for (const auto &[value, both] : ordered) {
                    categories.values.append(nb::str(value.c_str(), value.size()));
                    categories.counts[0].push_back(both[0]);
                    categories.counts[1].push_back(both[1]);
                }
            }
            continue;
        }
        const A::NumericRequest &asked = request.numeric[(size_t)numeric_of[p]];
        if (asked.edges.size() >= 2) out.numeric[(size_t)numeric_of[p]].buckets = got.edge;
        if (plan.places[p].with_ks) {
            work.push_back(KsWork());
            KsWork &w = work.back();
            w.request = (size_t)numeric_of[p];
            w.place = p;
            w.sent = work.size() - 1;
            w.buckets = std::move(got.ks);
            w.lowest = std::move(got.lowest);
            w.highest = std::move(got.highest);
        }
    }
    if (work.empty()) return out;

    // the differences at the bucket ends and the candidate buckets
    for (KsWork &w : work) {
        int64_t n1 = 0, n2 = 0;
        for (int64_t c : w.buckets[0]) n1 += c;
        for (int64_t c : w.buckets[1]) n2 += c;
        if (n1 == 0 || n2 == 0) continue;
        w.scan = K::ks_scan_counts(w.buckets[0].data(), w.buckets[1].data(), (size_t)kKsBuckets, n1, n2);
        // a bucket of one value (in both samples) moves the difference once,
        // to the one at its end, which the scan holds: nothing to walk
        std::vector<K::KsCandidate> kept;
        for (const K::KsCandidate &candidate : w.scan.candidates)
            if (!(w.lowest[candidate.bucket] == w.highest[candidate.bucket])) kept.push_back(candidate);
        w.scan.candidates.swap(kept);
    }

    // the differences inside the cells walked, per request: those of every
    // value where the values went on with the counts (the statistic's
    // largest and smallest difference at a value are among them, so beside
    // the bucket ends they give it exactly), else those of the candidate
    // buckets' values read again
    std::map<size_t, K::KsExtremes> inside;
    if (sent.walked) {
        for (const KsWork &w : work)
            if (!w.scan.candidates.empty() && w.sent < sent.extremes.size() && sent.extremes[w.sent].largest > -INFINITY)
                inside[w.request].add(sent.extremes[w.sent]);
    } else {
        inside = ks_finished_in_spark(rows, request, work);
    }
    for (KsWork &w : work) {
        if (w.scan.size1 == 0.0 || w.scan.size2 == 0.0) continue;
        K::KsExtremes extremes = w.scan.ends;
        auto found = inside.find(w.request);
        if (found != inside.end()) extremes.add(found->second);
        out.numeric[w.request].ks_statistic = extremes.statistic();
    }
    return out;
}

// ---------------------------------------------------------------- conditional counts
//
// The target's contingency tables in four aggregations over the union of
// both datasets' rows (more only where a bracket below misses): the present
// and missing values of every continuous column, then the order statistics
// numpy.quantile reads of each (the exact k-th smallest values, bracketed by
// approximate quantiles and read among the few values inside the brackets,
// all columns together: order_statistics_spark_support.cpp), then one
// grouped count of every feature's (side, target key, feature key) cells. A
// continuous value is counted by its place among the distinct edges (below
// them, on one, or between two), and the driver gives each place its bin by
// numpy.digitize of one value of the place, so the bins are numpy's.

}  // namespace

// A key of a cell: a whole number, a number, a text, or none (missing).
nb::object key_parts(const nb::object &c, nb::handle type_name) {
    nb::object whole = null_of("long"), number = null_of("double"), text = null_of("string");
    std::string kind = zq::str(type_name);
    if (kind == "byte" || kind == "short" || kind == "integer" || kind == "long" || kind == "boolean")
        whole = c.attr("cast")("long");
    else if (kind == "float" || kind == "double")
        number = F().attr("when")(F().attr("isnan")(c).attr("__invert__")(), c.attr("cast")("double"));
    else
        text = c.attr("cast")("string");
    return nb::make_tuple(whole, number, text);
}

namespace {

// The place of c among the sorted distinct edges: 2 * (edges <= c) less one
// when c is the last of those edges; -1 for a missing value.
nb::object place_of(const nb::object &c, const std::vector<double> &distinct) {
    nb::object at_or_above = lit(nb::int_(0)), on_edge = lit(nb::bool_(false));
    for (double edge : distinct) {
        at_or_above = at_or_above + F().attr("when")(c.attr("__ge__")(nb::float_(edge)), 1).attr("otherwise")(0);
        on_edge = on_edge | c.attr("__eq__")(nb::float_(edge));
    }
    nb::object place = at_or_above * nb::int_(2) - F().attr("when")(on_edge, 1).attr("otherwise")(0);
    return F().attr("when")(c.attr("isNull")() | F().attr("isnan")(c), lit(nb::int_(-1))).attr("otherwise")(place);
}

// A value of each place (see place_of): below the first edge, an edge, a
// value strictly between two, above the last; NaN for -1.
double value_of_place(int64_t place, const std::vector<double> &distinct) {
    if (place < 0) return NAN;
    if (distinct.empty()) return 0.0;
    const size_t above = (size_t)((place + 1) / 2);
    if (place == 0) return std::nextafter(distinct.front(), -INFINITY);
    if (place % 2 == 1) return distinct[above - 1];
    if (above >= distinct.size()) return std::nextafter(distinct.back(), INFINITY);
    const double low = distinct[above - 1], high = distinct[above];
    const double middle = low + (high - low) / 2.0;
    return middle > low && middle < high ? middle : std::nextafter(low, high);
}

struct Binned {
    size_t alias = 0;           // its column among the continuous ones
    nb::object edges;           // numpy float64
    std::vector<double> distinct;  // the edges without NaN, each once
};

nb::dict spark_conditional_counts(nb::handle base, nb::handle comparison, nb::handle features,
                                  nb::handle number_of_bins, const A::Sample &sample) {
    const int64_t bins = nb::cast<int64_t>(nb::int_(number_of_bins));
    nb::handle datasets[2] = {base, comparison};
    nb::object frames[2] = {rows_of(base, sample), rows_of(comparison, sample)};
    std::vector<nb::object> names;
    for (nb::handle name : features) names.push_back(nb::borrow(name));
    nb::object categorical_features = base.attr("categorical_features");
    // columns: 0 the target, 1 + i feature i; each side's target keyed as
    // that dataset says, the features as the base dataset says
    const size_t columns = names.size() + 1;
    std::array<std::vector<char>, 2> by_value;
    for (int side = 0; side < 2; ++side) {
        by_value[side].push_back(truthy(datasets[side].attr("is_target_categorical")()));
        for (const nb::object &name : names) by_value[side].push_back(py_contains(categorical_features, name));
    }
    auto name_of = [&](int side, size_t column) {
        return column == 0 ? nb::object(datasets[side].attr("target_name")) : names[column - 1];
    };
    // the continuous columns, binned over both sides' values
    std::vector<size_t> continuous;
    for (size_t column = 0; column < columns; ++column) {
        if (by_value[0][column] && by_value[1][column]) continue;
        for (int side = 0; side < 2; ++side) {
            nb::object type_name = spark::type_name_of(frames[side], name_of(side, column));
            if (!py_contains(spark::numeric_type_names(), type_name) || py_eq(type_name, nb::str("decimal")))
                raise_type_error("The continuous column " + zq::repr(name_of(side, column)) + " of " +
                                 zq::repr(datasets[side].attr("name")) + " holds " + zq::str(type_name) +
                                 " values; concept drift bins the numbers of a continuous column.");
        }
        continuous.push_back(column);
    }
    std::map<size_t, Binned> binned;
    if (!continuous.empty()) {
        nb::object sides[2];
        for (int side = 0; side < 2; ++side) {
            nb::list selected;
            for (size_t i = 0; i < continuous.size(); ++i)
                selected.append(spark::column(name_of(side, continuous[i])).attr("cast")("double").attr("alias")(
                    nb::str(alias_of(i).c_str())));
            sides[side] = call_kw(frames[side].attr("select"), nb::tuple(selected), nb::dict());
        }
        nb::object pooled = sides[0].attr("unionByName")(sides[1]);
        nb::list counted;
        for (size_t i = 0; i < continuous.size(); ++i) {
            nb::object c = col(alias_of(i));
            nb::object missing = c.attr("isNull")() | F().attr("isnan")(c);
            counted.append(flag_sum(missing.attr("__invert__")()));
            counted.append(flag_sum(missing));
        }
        nb::object totals = getitem(call_kw(pooled.attr("agg"), nb::tuple(counted), nb::dict()).attr("collect")(), 0);
        const std::vector<double> levels = A::bin_levels(bins);
        std::vector<std::vector<A::QuantileRead>> reads(continuous.size());
        std::vector<std::string> read_columns;
        std::vector<int64_t> read_present;
        std::vector<std::vector<int64_t>> positions;
        std::vector<size_t> read_at;
        for (size_t i = 0; i < continuous.size(); ++i) {
            const int64_t present = as_long(getitem(totals, (Py_ssize_t)(2 * i)));
            const int64_t missing = as_long(getitem(totals, (Py_ssize_t)(2 * i + 1)));
            // numpy's quantile of values holding NaN: NaN at every level
            if (missing > 0 || present == 0) continue;
            reads[i] = A::quantile_reads(present, levels);
            positions.emplace_back();
            for (const A::QuantileRead &read : reads[i]) {
                positions.back().push_back(read.previous);
                positions.back().push_back(read.next);
            }
            read_columns.push_back(alias_of(i));
            read_present.push_back(present);
            read_at.push_back(i);
        }
        // the k-th smallest values, every column's in a fixed number of
        // aggregations (order_statistics_spark_support.cpp)
        const std::vector<std::vector<double>> found = O::kth_values(pooled, read_columns, read_present, positions);
        for (size_t i = 0; i < continuous.size(); ++i) {
            Binned &b = binned[continuous[i]];
            b.alias = i;
            std::vector<double> edges((size_t)bins, NAN);
            auto at = std::find(read_at.begin(), read_at.end(), i);
            if (at != read_at.end()) {
                const std::vector<double> &values = found[(size_t)(at - read_at.begin())];
                for (size_t level = 0; level < reads[i].size(); ++level)
                    edges[level] = A::quantile_between(values[2 * level], values[2 * level + 1], reads[i][level].weight);
            }
            nb::list listed;
            for (double edge : edges) {
                listed.append(nb::float_(edge));
                if (!std::isnan(edge) && (b.distinct.empty() || b.distinct.back() != edge)) b.distinct.push_back(edge);
            }
            std::sort(b.distinct.begin(), b.distinct.end());
            b.distinct.erase(std::unique(b.distinct.begin(), b.distinct.end()), b.distinct.end());
            b.edges = kw_call(imp("numpy.array"), {listed}, {{"dtype", imp("numpy.float64")}});
        }
    }
    // every feature's cells, keyed on the target and the feature
    nb::object sides[2];
    for (int side = 0; side < 2; ++side) {
        nb::list selected;
        selected.append(lit(nb::int_(side)).attr("alias")("_s"));
        for (size_t column = 0; column < columns; ++column) {
            nb::object c = spark::column(name_of(side, column));
            nb::object parts;
            if (!by_value[side][column]) {
                const Binned &b = binned[column];
                parts = nb::make_tuple(place_of(c.attr("cast")("double"), b.distinct).attr("cast")("long"),
                                       null_of("double"), null_of("string"));
            } else {
                parts = key_parts(c, spark::type_name_of(frames[side], name_of(side, column)));
            }
            for (int part = 0; part < 3; ++part)
                selected.append(getitem(parts, part).attr("alias")(nb::str(("k" + std::to_string(column) + "_" +
                                                                            std::to_string(part)).c_str())));
        }
        sides[side] = call_kw(frames[side].attr("select"), nb::tuple(selected), nb::dict());
    }
    nb::object rows = sides[0].attr("unionByName")(sides[1]);
    auto part = [](size_t column, int which) { return col("k" + std::to_string(column) + "_" + std::to_string(which)); };
    nb::list entries;
    for (size_t column = 1; column < columns; ++column)
        entries.append(F().attr("struct")(lit(nb::int_((int64_t)column)).attr("alias")("f"),
                                          part(0, 0).attr("alias")("tw"), part(0, 1).attr("alias")("tn"),
                                          part(0, 2).attr("alias")("tt"), part(column, 0).attr("alias")("fw"),
                                          part(column, 1).attr("alias")("fn"), part(column, 2).attr("alias")("ft")));
    nb::dict tables;
    if (columns == 1) return tables;
    nb::object cells = rows.attr("select")(col("_s"), F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries),
                                                                                  nb::dict())).attr("alias")("e"))
                           .attr("select")(col("_s"), col("e.*"))
                           .attr("groupBy")("_s", "f", "tw", "tn", "tt", "fw", "fn", "ft")
                           .attr("count")();
    nb::object frame = spark::to_pandas(cells);
    // back on the driver: the keys as Python values, a continuous place as its bin
    std::map<size_t, nb::object> bin_of_place;  // column -> {place: bin}
    auto missing = [](nb::handle value) {
        return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
    };
    nb::object whole_number = imp("builtins.int");
    auto key_of = [&](int side, size_t column, nb::handle whole, nb::handle number, nb::handle text) -> nb::object {
        if (!by_value[side][column]) return getitem(bin_of_place[column], whole_number(whole));
        if (!missing(whole)) return whole_number(whole);
        if (!missing(number)) return nb::float_(number);
        if (!missing(text)) return nb::str(text);
        return nb::none();
    };
    nb::list records = nb::borrow<nb::list>(kw_call(frame.attr("to_dict"), {nb::str("split")}, {{"index", nb::bool_(false)}})["data"]);
    // each continuous column's places found, given their bins in one numpy.digitize
    {
        std::map<size_t, std::vector<int64_t>> places;
        for (nb::handle record : records) {
            const int side = nb::cast<int>(whole_number(getitem(record, 0)));
            const size_t column = nb::cast<size_t>(whole_number(getitem(record, 1)));
            if (side < 0 || side > 1 || column < 1 || column >= columns) continue;
            for (size_t at : {(size_t)0, column}) {
                nb::handle whole = getitem(record, at == 0 ? 2 : 5);
                // a place of -1 is a missing value's
                if (!by_value[side][at]) places[at].push_back(missing(whole) ? -1 : nb::cast<int64_t>(whole_number(whole)));
            }
        }
        for (auto &[column, found] : places) {
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
            nb::list values;
            for (int64_t place : found) values.append(nb::float_(value_of_place(place, binned[column].distinct)));
            nb::object digitized = imp("numpy.digitize")(
                kw_call(imp("numpy.array"), {values}, {{"dtype", imp("numpy.float64")}}), binned[column].edges);
            nb::dict mapping;
            for (size_t k = 0; k < found.size(); ++k)
                mapping[nb::int_(found[k])] = getitem(digitized, (Py_ssize_t)k);
            bin_of_place[column] = mapping;
        }
    }
    // (side, feature) -> {(target key, feature key): rows}
    nb::object builtins_set = imp("builtins.set");
    nb::object target_keys = builtins_set();
    std::vector<nb::object> feature_keys(columns);
    std::vector<std::array<nb::dict, 2>> cell_counts(columns);
    for (size_t column = 1; column < columns; ++column) {
        feature_keys[column] = builtins_set();
        if (binned.count(column))
            for (int64_t bin = 1; bin <= bins; ++bin) feature_keys[column].attr("add")(nb::int_(bin));
    }
    for (nb::handle record : records) {
        const int side = nb::cast<int>(whole_number(getitem(record, 0)));
        const size_t column = nb::cast<size_t>(whole_number(getitem(record, 1)));
        if (side < 0 || side > 1 || column < 1 || column >= columns) continue;
        nb::object target = key_of(side, 0, getitem(record, 2), getitem(record, 3), getitem(record, 4));
        nb::object feature = key_of(side, column, getitem(record, 5), getitem(record, 6), getitem(record, 7));
        target_keys.attr("add")(target);
        feature_keys[column].attr("add")(feature);
        nb::object cell = nb::make_tuple(target, feature);
        nb::dict &counts = cell_counts[column][side];
        nb::object rows_in = getitem(record, 8);
        counts[cell] = counts.contains(cell) ? nb::object(counts[cell] + rows_in) : rows_in;
    }
    nb::list sorted_targets = arrays::sorted_missing_last(target_keys);
    nb::dict target_at;
    for (size_t k = 0; k < (size_t)py_len(sorted_targets); ++k)
        if (!target_at.contains(sorted_targets[k])) target_at[sorted_targets[k]] = nb::int_(k);
    for (size_t column = 1; column < columns; ++column) {
        nb::list sorted_features = arrays::sorted_missing_last(feature_keys[column]);
        nb::dict feature_at;
        for (size_t k = 0; k < (size_t)py_len(sorted_features); ++k)
            if (!feature_at.contains(sorted_features[k])) feature_at[sorted_features[k]] = nb::int_(k);
        nb::object pair[2];
        for (int side = 0; side < 2; ++side) {
            pair[side] = kw_call(imp("numpy.zeros"),
                                 {nb::make_tuple(nb::int_(py_len(sorted_targets)), nb::int_(py_len(sorted_features)))},
                                 {{"dtype", imp("numpy.int64")}});
            for (auto [cell, rows_in] : cell_counts[column][side]) {
                nb::object target = getitem(cell, 0), feature = getitem(cell, 1);
                nb::object at = nb::make_tuple(target_at[target], feature_at[feature]);
                pair[side][at] = getitem(pair[side], at) + rows_in;
            }
        }
        tables[names[column - 1]] = nb::make_tuple(pair[0], pair[1]);
    }
    return tables;
}

// ---------------------------------------------------------------- distinct values

// The columns of `columns` both datasets hold as numbers (each marked
// readable in `out`, its place in `columns` in `at`), and their finite values
// over the union of both datasets' rows as (_s, k, v), k the column's place
// among them: one explode of an entry per column. Invalid when none is readable.
template <typename Answer>
nb::object finite_values(nb::handle base, nb::handle comparison, const std::vector<A::ColumnRef> &columns,
                         const A::Sample &sample, std::vector<Answer> &out, std::vector<size_t> &at,
                         nb::object *union_rows = nullptr) {
    nb::object frames[2] = {base.attr("_all_data"), comparison.attr("_all_data")};
    std::vector<A::ColumnRef> readable;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!readable_type(frames[0], column_name(base, columns[i])) ||
            !readable_type(frames[1], column_name(comparison, columns[i])))
            continue;
        out[i].readable = true;
        readable.push_back(columns[i]);
        at.push_back(i);
    }
    if (readable.empty()) return nb::object();
    nb::object rows = union_of(base, comparison, readable, sample);
    if (union_rows) *union_rows = rows;
    nb::list entries;
    for (size_t i = 0; i < readable.size(); ++i) {
        nb::object c = col(alias_of(i));
        entries.append(entry((int64_t)i, null_of("long"), F().attr("when")(finite_test(c), c)));
    }
    return exploded(rows, entries).attr("where")(col("v").attr("isNotNull")());
}

// ---------------------------------------------------------------- distribution sums

// Every column's distribution-change sums over the union of both datasets'
// rows, with no sort of a whole column in one task:
//
// 1. each column's least and greatest finite value and count (one
//    aggregation of the rows, one row to the driver);
// 2. each column cut into equal-width, value-ordered buckets of that range
//    (about kBucketRows rows each, from 64 to
//    kKsBuckets a column and at most kDistributionCells for all columns: what
//    reaches the driver does not grow with the rows), and one pass over the
//    rows read from Arrow batches by native code on the executors
//    (distribution_sums_spark_support.cpp): every finite value goes to its
//    bucket, a partition's values grouped by bucket and dataset into pieces
//    of consecutive buckets, and its rows and sum of values per bucket and
//    dataset into one piece more; one exchange spreads the pieces over the
//    summing tasks (as many as the session's shuffle partitions, more
//    where the rows are many), and the exchanged pieces are kept. The
//    totals' pieces, added by one grouped sum (a row per bucket to the
//    driver), give each bucket's offset, the rows of each dataset in the
//    column's buckets below it, and each dataset's count and mean;
// 3. the kept pieces summed in their tasks: each bucket's values sorted,
//    each distinct value's rows in each dataset, with the bucket's offset
//    its rows below, give its Anderson-Darling term and its weighted powers
//    of the deviations from each dataset's mean, summed per column in each
//    task; one grouped sum, and one row per column reaches the driver.
//
// The midranks' counts are whole numbers (twice a midrank count is one), so N * M - B * n is
// formed exactly in 64-bit integers (up to about 3 * 10^9 rows) before it is squared;
// N M_2 - B n_2 = -(N M_1 - B n_1) with two datasets, so their Anderson-Darling sums are one.
constexpr int64_t kDistributionCells = int64_t(1) << 18;

// A bucket's rows, about, where the values are many.
constexpr int64_t kBucketRows = 2048;

std::vector<A::DistributionSums> spark_distribution_sums(nb::handle base, nb::handle comparison,
                                                         const std::vector<A::ColumnRef> &columns,
                                                         const A::Sample &sample) {
    std::vector<A::DistributionSums> out(columns.size());
    std::vector<size_t> at;
    nb::object rows;
    if (!finite_values(base, comparison, columns, sample, out, at, &rows).is_valid()) return out;
    const size_t width = at.size();

    // 1. each column's range and count: one aggregation over the rows, no row per value
    std::vector<double> lowest(width, 0.0), highest(width, 0.0);
    std::vector<int64_t> present(width, 0);
    nb::list bounds;
    for (size_t i = 0; i < width; ++i) {
        nb::object c = col(alias_of(i));
        // + 0.0 counts -0.0 as 0.0, as the kernels' keys do
        nb::object v = F().attr("when")(finite_test(c), c + nb::float_(0.0));
        bounds.append(F().attr("min")(v));
        bounds.append(F().attr("max")(v));
        bounds.append(F().attr("count")(v));
    }
    nb::object found = getitem(call_kw(rows.attr("agg"), nb::tuple(bounds), nb::dict()).attr("collect")(), 0);
    int64_t most = 0;
    for (size_t k = 0; k < width; ++k) {
        lowest[k] = as_double(getitem(found, (Py_ssize_t)(3 * k)), 0.0);
        highest[k] = as_double(getitem(found, (Py_ssize_t)(3 * k + 1)), 0.0);
        present[k] = as_long(getitem(found, (Py_ssize_t)(3 * k + 2)));
        most = std::max(most, present[k]);
    }
    if (most == 0) return out;

    // 2. the buckets: a power of two per column; the value's place among them scaled from halves of
    // the values, so a range wider than the largest double stays finite
    int64_t buckets = 64;
    while (buckets < most / kBucketRows && buckets < kKsBuckets && buckets * 2 * (int64_t)width <= kDistributionCells)
        buckets *= 2;
    std::vector<double> halves(width, 0.0), scales(width, 0.0);
    for (size_t k = 0; k < width; ++k) {
        halves[k] = lowest[k] * 0.5;
        const double scale = (double)buckets / (highest[k] * 0.5 - lowest[k] * 0.5);
        if (highest[k] > lowest[k] && std::isfinite(scale)) scales[k] = scale;
    }
    D::SumsPlan plan;
    plan.columns = (int64_t)width, plan.buckets = buckets;
    plan.half = halves, plan.scale = scales;
    int64_t values = 0;
    for (int64_t held_values : present) values += held_values;
    D::SumsPass pass(rows, plan, values);
    const D::BucketTotals totals = pass.totals();
    const size_t cells = width * (size_t)buckets;
    const std::vector<int64_t> *held = totals.rows;
    std::vector<long double> value_sums[2] = {std::vector<long double>(width, 0.0L), std::vector<long double>(width, 0.0L)};
    for (int side = 0; side < 2; ++side)
        for (size_t c = 0; c < cells; ++c) value_sums[side][c / (size_t)buckets] += (long double)totals.sums[side][c];
    std::vector<int64_t> below[2] = {std::vector<int64_t>(cells, 0), std::vector<int64_t>(cells, 0)};
    std::vector<int64_t> count[2] = {std::vector<int64_t>(width, 0), std::vector<int64_t>(width, 0)};
    std::vector<double> mean[2] = {std::vector<double>(width, 0.0), std::vector<double>(width, 0.0)};
    for (int side = 0; side < 2; ++side)
        for (size_t k = 0; k < width; ++k) {
            int64_t running = 0;
            for (size_t b = 0; b < (size_t)buckets; ++b) {
                below[side][k * (size_t)buckets + b] = running;
                running += held[side][k * (size_t)buckets + b];
            }
            count[side][k] = running;
            if (running > 0) mean[side][k] = (double)(value_sums[side][k] / (long double)running);
        }

    // 3. every value in its bucket's task, each distinct value's counts there
    plan.mean0 = mean[0], plan.mean1 = mean[1];
    plan.count0 = count[0], plan.count1 = count[1], plan.below0 = below[0], plan.below1 = below[1];
    const std::vector<D::ColumnSums> summed = pass.summed(plan);
    for (size_t key = 0; key < width; ++key) {
        const D::ColumnSums &sums = summed[key];
        if (count[0][key] + count[1][key] == 0) continue;
        A::DistributionSums &column = out[at[key]];
        column.anderson.distinct = sums.distinct;
        for (int side = 0; side < 2; ++side) {
            const int64_t held_count = count[side][key];
            K::SideMoments &moments = column.sides[(size_t)side];
            column.anderson.counts[side] = held_count;
            column.anderson.sums[side] = sums.anderson;
            moments.count = (double)held_count;
            if (held_count == 0) continue;
            const double rows_of = (double)held_count;
            moments.mean = mean[side][key];
            const double squares = sums.powers[side][0];
            moments.m2 = squares / rows_of;
            moments.m3 = sums.powers[side][1] / rows_of;
            moments.m4 = sums.powers[side][2] / rows_of;
            moments.deviation_mean = sums.powers[side][3] / rows_of;
            // sum (|d| - mean |d|)^2 = sum d^2 - n (mean |d|)^2
            moments.deviation_squares =
                std::max(0.0, squares - rows_of * moments.deviation_mean * moments.deviation_mean);
        }
    }
    return out;
}

nb::list spark_text_features(nb::handle dataset) {
    nb::list names;
    nb::object frame = dataset.attr("_all_data");
    for (nb::handle name : dataset.attr("feature_names"))
        if (text_type(frame, name)) names.append(name);
    return names;
}

nb::object spark_registered_type() { return nb::none(); }

bool spark_holds_text(nb::handle dataset, const A::ColumnRef &column) {
    return py_eq(spark::type_name_of(dataset.attr("_all_data"), column_name(dataset, column)), nb::str("string"));
}

// The validation features (or those of every split) without distances: by
// the schema the columns that hold no numbers (text, dates), then one
// aggregation counting the missing values (null, NaN) of the others.
std::string spark_features_without_distances(nb::handle dataset, bool every_split) {
    nb::object frame = dataset.attr(every_split ? "_all_data" : "_validation_data");
    std::vector<std::string> reasons;
    nb::list names, counted;
    for (nb::handle name : dataset.attr("all_feature_names")) {
        names.append(name);
        nb::object type_name = spark::type_name_of(frame, name);
        const bool numbers = readable_type(frame, name) || py_eq(type_name, nb::str("boolean"));
        reasons.push_back(numbers ? "" : " (no numbers)");
        if (!numbers) continue;
        nb::object c = spark::column(name);
        nb::object missing = c.attr("isNull")();
        if (readable_type(frame, name)) missing = missing | F().attr("isnan")(c);
        counted.append(flag_sum(missing));
    }
    if (py_len(counted) > 0) {
        nb::object found = call_kw(frame.attr("agg"), nb::tuple(counted), nb::dict()).attr("collect")()[0];
        Py_ssize_t at = 0;
        for (std::string &reason : reasons)
            if (reason.empty() && as_long(getitem(found, at++)) > 0) reason = " (missing values)";
    }
    std::string listing;
    for (size_t i = 0; i < reasons.size(); ++i)
        if (!reasons[i].empty()) listing += (listing.empty() ? "" : ", ") + zq::repr(names[i]) + reasons[i];
    return listing;
}

}  // namespace

A::Backend spark_backend() {
    A::Backend table{&spark_summaries, &spark_counts, &spark_registered_type, &spark_holds_text};
    table.rows = A::Rows::Elsewhere;
    table.conditional_counts = &spark_conditional_counts;
    table.text_features = &spark_text_features;
    table.distribution_sums = &spark_distribution_sums;
    table.features_without_distances = &spark_features_without_distances;
    table.in_process = &spark_rows::rows_in_process;
    table.summary_histograms = &spark_summaries::summary_histograms;
    add_column_entries(table);
    return table;
}

// The dataset's rows are persisted, so the same seed draws the same rows for
// each primitive.
nb::object rows_of(nb::handle dataset, const A::Sample &sample) {
    nb::object frame = dataset.attr("_all_data");
    if (sample.rows <= 0) return frame;
    const double total = nb::cast<double>(nb::float_(dataset.attr("number_of_samples")));
    if (total <= (double)sample.rows) return frame;
    return frame.attr("sample")(nb::bool_(false), nb::float_((double)sample.rows / total), nb::int_(sample.seed));
}

}  // namespace zq::spark_aggregates
