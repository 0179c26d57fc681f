// The Spark datasets' answers to the aggregate primitives of the dataset
// interface (core/datasets/aggregate_primitives_support.h), over every row of each
// dataset (its _all_data, the union of its splits):
//
// - summaries: one grouped aggregation over the union of the two datasets'
//   rows (a side flag per row), every column's count, missing and infinite
//   values, minimum, maximum, mean and population variance of its finite
//   values at once;
// - counts: one grouped count over the same union, every column's
//   (side, column, bucket or category) key made by one explode of an array
//   with one entry per column, so the number of Spark jobs does not grow with
//   the columns. A Kolmogorov-Smirnov statistic is wanted for a column: the
//   same count also buckets the column into kKsBuckets equal-width buckets
//   of its finite range; the core's kernel finds the differences of the
//   empirical distribution functions at the bucket ends and the few buckets
//   whose bounds can beat them, and one more query brings the rows of those
//   buckets of every column (through Arrow) for the kernel to walk, so the
//   statistic is the exact one of every value. Where the rows of the candidate
//   buckets are many, they are first counted again in sub-buckets (one more
//   grouped count for all columns) and only the candidates among those come
//   back;
// - distinct values: one grouped count of every column's finite values per
//   side over the same union, the (value, count) rows through Arrow;
// - counted values: one grouped count of every column's values (text or
//   numbers, a missing value too) over one dataset's rows.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "host/arrays.h"
#include "kernels/ks.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/frame_queries_support.h"

#include <cmath>
#include <map>

namespace zq::spark_aggregates {

namespace {

namespace A = zq::primitives;
namespace K = zq::kernels;

constexpr int64_t kKsBuckets = 4096;
constexpr int64_t kSubBuckets = 512;
// candidate rows of all columns together above which they are counted again in sub-buckets
constexpr int64_t kCandidateRows = 200000;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }
std::string alias_of(size_t i) { return "c" + std::to_string(i); }

bool readable_type(nb::handle frame, nb::handle name) {
    nb::object type_name = spark::type_name_of(frame, name);
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

bool text_type(nb::handle frame, nb::handle name) { return py_eq(spark::type_name_of(frame, name), nb::str("string")); }

nb::object column_name(nb::handle dataset, const A::ColumnRef &column) {
    return column.target ? nb::object(dataset.attr("target_name")) : column.name;
}

// Every row of the dataset, or the sample asked for: Spark's seeded
// sample of the fraction that leaves about `rows` rows (the dataset's rows are
// persisted, so the same seed draws the same rows for each primitive).
nb::object rows_of(nb::handle dataset, const A::Sample &sample) {
    nb::object frame = dataset.attr("_all_data");
    if (sample.rows <= 0) return frame;
    const double total = nb::cast<double>(nb::float_(dataset.attr("number_of_samples")));
    if (total <= (double)sample.rows) return frame;
    return frame.attr("sample")(nb::bool_(false), nb::float_((double)sample.rows / total), nb::int_(sample.seed));
}

// The rows of both datasets, the columns aliased c0, c1, ... as doubles, with
// the side (0 base, 1 comparison) in "_s".
nb::object union_of(nb::handle base, nb::handle comparison, const std::vector<A::ColumnRef> &columns,
                    const A::Sample &sample) {
    nb::object sides[2];
    for (int side = 0; side < 2; ++side) {
        nb::handle dataset = side ? comparison : base;
        nb::list selected;
        selected.append(lit(nb::int_(side)).attr("alias")("_s"));
        for (size_t i = 0; i < columns.size(); ++i) {
            nb::object values = spark::column(column_name(dataset, columns[i]));
            if (!text_type(dataset.attr("_all_data"), column_name(dataset, columns[i])))
                values = values.attr("cast")("double");
            selected.append(values.attr("alias")(nb::str(alias_of(i).c_str())));
        }
        sides[side] = call_kw(rows_of(dataset, sample).attr("select"), nb::tuple(selected), nb::dict());
    }
    return sides[0].attr("unionByName")(sides[1]);
}

nb::object finite_test(const nb::object &c) {
    nb::object inf = nb::float_(INFINITY), minus_inf = nb::float_(-INFINITY);
    nb::object present = c.attr("isNotNull")() & F().attr("isnan")(c).attr("__invert__")();
    return present & c.attr("__ne__")(inf) & c.attr("__ne__")(minus_inf);
}

nb::object flag_sum(const nb::object &test) {
    return F().attr("sum")(F().attr("when")(test, 1).attr("otherwise")(0)).attr("cast")("long");
}

int64_t as_long(nb::handle value) { return value.is_none() ? 0 : nb::cast<int64_t>(nb::int_(value)); }
double as_double(nb::handle value, double otherwise) {
    return value.is_none() ? otherwise : nb::cast<double>(nb::float_(value));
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
    nb::object rows = union_of(base, comparison, readable, sample);
    nb::list aggregations;
    aggregations.append(F().attr("count")(lit(nb::int_(1))).attr("alias")("_rows"));
    for (size_t i = 0; i < readable.size(); ++i) {
        nb::object c = col(alias_of(i));
        nb::object finite = F().attr("when")(finite_test(c), c);
        aggregations.append(flag_sum(c.attr("isNull")() | F().attr("isnan")(c)));
        aggregations.append(flag_sum(F().attr("abs")(c).attr("__eq__")(nb::float_(INFINITY))));
        aggregations.append(F().attr("min")(finite));
        aggregations.append(F().attr("max")(finite));
        aggregations.append(F().attr("avg")(finite));
        aggregations.append(F().attr("var_pop")(finite));
    }
    nb::object grouped = rows.attr("groupBy")("_s");
    nb::list collected = nb::borrow<nb::list>(
        imp("builtins.list")(call_kw(grouped.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")()));
    for (size_t i = 0; i < readable.size(); ++i) out[at[i]][0].readable = out[at[i]][1].readable = true;
    for (nb::handle row : collected) {
        int side = (int)as_long(getitem(row, 0));
        if (side < 0 || side > 1) continue;
        int64_t total = as_long(getitem(row, 1));
        for (size_t i = 0; i < readable.size(); ++i) {
            A::ColumnSummary &summary = out[at[i]][side];
            size_t first = 2 + 6 * i;
            summary.rows = total;
            summary.missing = as_long(getitem(row, first));
            summary.infinite = as_long(getitem(row, first + 1));
            summary.lowest = as_double(getitem(row, first + 2), INFINITY);
            summary.highest = as_double(getitem(row, first + 3), -INFINITY);
            summary.mean = as_double(getitem(row, first + 4), 0.0);
            summary.squares = as_double(getitem(row, first + 5), 0.0) * (double)summary.finite();
        }
    }
    return out;
}

// ---------------------------------------------------------------- counts

// The bucket of c among `edges` by numpy.histogram's rule (null outside the
// edges and for a missing value): the bucket of an equal step guessed from
// the first two edges, then moved by one where the edges themselves say so.
nb::object edge_bucket(const nb::object &c, const std::vector<double> &edges) {
    const int64_t last = (int64_t)edges.size() - 2;  // the last bucket
    nb::object inside = finite_test(c) & c.attr("__ge__")(nb::float_(edges.front())) &
                        c.attr("__le__")(nb::float_(edges.back()));
    const double step = edges[1] - edges[0];
    if (last == 0 || !(step > 0.0) || !std::isfinite(step)) return F().attr("when")(inside, lit(nb::int_(0)));
    nb::list literals;
    for (double edge : edges) literals.append(lit(nb::float_(edge)));
    nb::object array = call_kw(F().attr("array"), nb::tuple(literals), nb::dict());
    nb::object guess = F().attr("floor")((c - nb::float_(edges[0])) * nb::float_(1.0 / step)).attr("cast")("long");
    guess = F().attr("least")(F().attr("greatest")(guess, lit(nb::int_(0))), lit(nb::int_(last))).attr("cast")("int");
    // element_at counts from 1: edge i is element_at(array, i + 1)
    nb::object left = F().attr("element_at")(array, guess + nb::int_(1));
    nb::object right = F().attr("element_at")(array, guess + nb::int_(2));
    nb::object moved = F().attr("when")(c.attr("__lt__")(left), guess - nb::int_(1))
                           .attr("when")(c.attr("__ge__")(right) & guess.attr("__lt__")(nb::int_(last)), guess + nb::int_(1))
                           .attr("otherwise")(guess);
    return F().attr("when")(inside, moved);
}

// The statistic's bucket of c: (c - lowest) * scale clipped to the buckets
// and truncated, a non-decreasing function of the value, so the buckets follow
// the value order; `scaled` is that scaled value, for the sub-buckets.
nb::object scaled_value(const nb::object &c, double lowest, double highest) {
    const double scale = (double)kKsBuckets / (highest - lowest);
    return (c - nb::float_(lowest)) * nb::float_(scale);
}
nb::object ks_bucket(const nb::object &scaled) {
    nb::object clipped = F().attr("least")(F().attr("greatest")(scaled, lit(nb::float_(0.0))),
                                           lit(nb::float_((double)(kKsBuckets - 1))));
    return F().attr("floor")(clipped).attr("cast")("long");
}
// The sub-bucket of a value within its statistic bucket.
nb::object ks_sub_bucket(const nb::object &scaled, const nb::object &bucket) {
    nb::object within = (scaled - bucket) * nb::float_((double)kSubBuckets);
    nb::object clipped = F().attr("least")(F().attr("greatest")(within, lit(nb::float_(0.0))),
                                           lit(nb::float_((double)(kSubBuckets - 1))));
    return F().attr("floor")(clipped).attr("cast")("long");
}

bool ks_range(const A::NumericRequest &asked) {
    return asked.with_ks && asked.highest > asked.lowest && std::isfinite(asked.highest - asked.lowest);
}

nb::object null_of(const char *type) { return lit(nb::none()).attr("cast")(type); }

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

// One column's statistic being found: its bucket counts, the scan of them,
// and (after sub-buckets) the ordered cells that replace the candidates.
struct KsWork {
    size_t request = 0;
    std::array<std::vector<int64_t>, 2> buckets;  // kKsBuckets counts per side
    K::KsBucketScan scan;
    // cells in value order: (bucket, sub) with sub -1 for a whole bucket
    std::vector<std::pair<int64_t, int64_t>> cells;
    bool refined = false;
};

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
    std::vector<A::ColumnRef> columns;
    std::vector<int64_t> numeric_at(request.numeric.size(), -1), category_at(request.categories.size(), -1);
    for (size_t i = 0; i < request.numeric.size(); ++i)
        if (readable(request.numeric[i].column)) {
            numeric_at[i] = (int64_t)columns.size();
            columns.push_back(request.numeric[i].column);
        }
    auto text = [&](const A::ColumnRef &column) {
        return text_type(frames[0], column_name(base, column)) && text_type(frames[1], column_name(comparison, column));
    };
    std::vector<char> text_category(request.categories.size(), 0);
    for (size_t j = 0; j < request.categories.size(); ++j)
        if (readable(request.categories[j]) || text(request.categories[j])) {
            text_category[j] = !readable(request.categories[j]);
            category_at[j] = (int64_t)columns.size();
            columns.push_back(request.categories[j]);
        }
    if (columns.empty()) return out;
    nb::object rows = union_of(base, comparison, columns, request.sample);
    // keys: 3i the edges' buckets of numeric request i, 3i + 1 its statistic's
    // buckets, 3 * numeric + j the categories of request j
    const int64_t category_key = 3 * (int64_t)request.numeric.size();
    nb::list entries;
    for (size_t i = 0; i < request.numeric.size(); ++i) {
        if (numeric_at[i] < 0) continue;
        const A::NumericRequest &asked = request.numeric[i];
        nb::object c = col(alias_of((size_t)numeric_at[i]));
        if (asked.edges.size() >= 2) entries.append(entry(3 * (int64_t)i, edge_bucket(c, asked.edges), null_of("double")));
        if (ks_range(asked))
            entries.append(entry(3 * (int64_t)i + 1,
                                 F().attr("when")(finite_test(c), ks_bucket(scaled_value(c, asked.lowest, asked.highest))),
                                 null_of("double")));
    }
    for (size_t j = 0; j < request.categories.size(); ++j) {
        if (category_at[j] < 0) continue;
        nb::object c = col(alias_of((size_t)category_at[j]));
        if (text_category[j])
            entries.append(entry(category_key + (int64_t)j, null_of("long"), null_of("double"), c));
        else
            entries.append(entry(category_key + (int64_t)j, null_of("long"), F().attr("when")(
                c.attr("isNotNull")() & F().attr("isnan")(c).attr("__invert__")(), c)));
    }
    std::vector<KsWork> work;
    std::map<size_t, size_t> work_of;
    if (py_len(entries) > 0) {
        nb::object grouped = exploded(rows, entries).attr("groupBy")("_s", "k", "b", "v", "t").attr("count")();
        Columns got = fetched(grouped.attr("select")(col("_s"), col("k"), col("b"), col("v"), col("t"), col("count")),
                              {"_s", "k", "b", "count"}, "v");
        nb::list texts = nb::borrow<nb::list>(getitem(got.frame, nb::str("t")).attr("tolist")());
        std::vector<std::map<double, std::array<int64_t, 2>>> categories(request.categories.size());
        // text categories in code-point order (UTF-8 bytes order alike)
        std::vector<std::map<std::string, std::array<int64_t, 2>>> text_categories(request.categories.size());
        for (size_t i = 0; i < request.numeric.size(); ++i) {
            if (numeric_at[i] < 0) continue;
            if (request.numeric[i].edges.size() >= 2)
                for (auto &side : out.numeric[i].buckets) side.assign(request.numeric[i].edges.size() - 1, 0);
            if (ks_range(request.numeric[i])) {
                work_of[i] = work.size();
                work.push_back(KsWork());
                work.back().request = i;
                for (auto &side : work.back().buckets) side.assign((size_t)kKsBuckets, 0);
            }
        }
        for (size_t r = 0; r < got.size; ++r) {
            const int64_t side = got.ints[0][r], key = got.ints[1][r], bucket = got.ints[2][r], count = got.ints[3][r];
            if (side < 0 || side > 1 || key < 0) continue;
            if (key >= category_key) {
                const size_t j = (size_t)(key - category_key);
                if (j >= categories.size()) continue;
                if (text_category[j]) {
                    nb::handle value = texts[r];
                    if (PyUnicode_Check(value.ptr())) text_categories[j][nb::cast<std::string>(value)][(size_t)side] += count;
                } else if (!std::isnan(got.values[r])) {
                    categories[j][got.values[r]][(size_t)side] += count;
                }
                continue;
            }
            const size_t i = (size_t)(key / 3);
            if (i >= request.numeric.size() || bucket < 0) continue;
            if (key % 3 == 0) {
                auto &counts = out.numeric[i].buckets[(size_t)side];
                if ((size_t)bucket < counts.size()) counts[(size_t)bucket] += count;
            } else if (work_of.count(i)) {
                auto &counts = work[work_of[i]].buckets[(size_t)side];
                if (bucket < kKsBuckets) counts[(size_t)bucket] += count;
            }
        }
        for (size_t j = 0; j < categories.size(); ++j) {
            if (category_at[j] < 0) continue;
            for (const auto &[value, both] : categories[j]) {
                out.categories[j].values.append(nb::float_(value));
                out.categories[j].counts[0].push_back(both[0]);
                out.categories[j].counts[1].push_back(both[1]);
            }
            for (const auto &[value, both] : text_categories[j]) {
                out.categories[j].values.append(nb::str(value.c_str(), value.size()));
                out.categories[j].counts[0].push_back(both[0]);
                out.categories[j].counts[1].push_back(both[1]);
            }
        }
    }
    if (work.empty()) return out;

    // the differences at the bucket ends and the candidate buckets
    int64_t candidate_rows = 0;
    for (KsWork &w : work) {
        int64_t n1 = 0, n2 = 0;
        for (int64_t c : w.buckets[0]) n1 += c;
        for (int64_t c : w.buckets[1]) n2 += c;
        if (n1 == 0 || n2 == 0) continue;
        w.scan = K::ks_scan_counts(w.buckets[0].data(), w.buckets[1].data(), (size_t)kKsBuckets, n1, n2);
        for (const K::KsCandidate &candidate : w.scan.candidates)
            candidate_rows += w.buckets[0][candidate.bucket] + w.buckets[1][candidate.bucket];
    }

    // many candidate rows: the candidate buckets counted again in sub-buckets,
    // and the scan repeated over the finer cells
    if (candidate_rows > kCandidateRows) {
        nb::list sub_entries;
        for (KsWork &w : work) {
            if (w.scan.candidates.empty()) continue;
            const A::NumericRequest &asked = request.numeric[w.request];
            std::vector<int64_t> wanted;
            for (const K::KsCandidate &candidate : w.scan.candidates) wanted.push_back((int64_t)candidate.bucket);
            nb::object c = col(alias_of((size_t)numeric_at[w.request]));
            nb::object scaled = scaled_value(c, asked.lowest, asked.highest);
            nb::object bucket = ks_bucket(scaled);
            nb::list listed;
            for (int64_t b : wanted) listed.append(nb::int_(b));
            nb::object in_candidates = finite_test(c) & bucket.attr("isin")(listed);
            nb::object cell = bucket * nb::int_(kSubBuckets) + ks_sub_bucket(scaled, bucket);
            sub_entries.append(entry(3 * (int64_t)w.request + 1, F().attr("when")(in_candidates, cell), null_of("double")));
        }
        nb::object grouped = exploded(rows, sub_entries).attr("groupBy")("_s", "k", "b").attr("count")();
        Columns got = fetched(grouped, {"_s", "k", "b", "count"}, nullptr);
        std::map<size_t, std::map<int64_t, std::array<int64_t, 2>>> cells;
        for (size_t r = 0; r < got.size; ++r) {
            const int64_t side = got.ints[0][r], key = got.ints[1][r], cell = got.ints[2][r];
            if (side < 0 || side > 1 || key < 0 || cell < 0) continue;
            cells[(size_t)(key / 3)][cell][(size_t)side] += got.ints[3][r];
        }
        candidate_rows = 0;
        for (KsWork &w : work) {
            if (w.scan.candidates.empty()) continue;
            const auto &found = cells[w.request];
            size_t next = 0;
            std::array<std::vector<int64_t>, 2> counts;
            for (int64_t b = 0; b < kKsBuckets; ++b) {
                bool candidate = next < w.scan.candidates.size() && (int64_t)w.scan.candidates[next].bucket == b;
                if (!candidate) {
                    w.cells.emplace_back(b, -1);
                    counts[0].push_back(w.buckets[0][(size_t)b]);
                    counts[1].push_back(w.buckets[1][(size_t)b]);
                    continue;
                }
                ++next;
                for (int64_t sub = 0; sub < kSubBuckets; ++sub) {
                    auto at = found.find(b * kSubBuckets + sub);
                    w.cells.emplace_back(b, sub);
                    counts[0].push_back(at == found.end() ? 0 : at->second[0]);
                    counts[1].push_back(at == found.end() ? 0 : at->second[1]);
                }
            }
            w.refined = true;
            w.scan = K::ks_scan_counts(counts[0].data(), counts[1].data(), counts[0].size(), (int64_t)w.scan.size1,
                                       (int64_t)w.scan.size2);
            for (const K::KsCandidate &candidate : w.scan.candidates)
                candidate_rows += counts[0][candidate.bucket] + counts[1][candidate.bucket];
        }
    }

    // the rows of the candidate cells of every column, in one query
    nb::list row_entries;
    for (KsWork &w : work) {
        if (w.scan.candidates.empty()) continue;
        const A::NumericRequest &asked = request.numeric[w.request];
        nb::object c = col(alias_of((size_t)numeric_at[w.request]));
        nb::object scaled = scaled_value(c, asked.lowest, asked.highest);
        nb::object bucket = ks_bucket(scaled);
        // the cell index of a row in the scan's order of cells
        nb::object cell = w.refined ? nb::object(bucket * nb::int_(kSubBuckets) + ks_sub_bucket(scaled, bucket)) : bucket;
        nb::list wanted;
        for (const K::KsCandidate &candidate : w.scan.candidates) {
            if (!w.refined) {
                wanted.append(nb::int_((int64_t)candidate.bucket));
                continue;
            }
            auto [b, sub] = w.cells[candidate.bucket];
            // a whole bucket among the cells: every sub-bucket of it
            if (sub < 0)
                for (int64_t s = 0; s < kSubBuckets; ++s) wanted.append(nb::int_(b * kSubBuckets + s));
            else
                wanted.append(nb::int_(b * kSubBuckets + sub));
        }
        nb::object keep = finite_test(c) & cell.attr("isin")(wanted);
        row_entries.append(F().attr("when")(
            keep, F().attr("struct")(lit(nb::int_(3 * (int64_t)w.request + 1)).attr("alias")("k"),
                                     cell.attr("cast")("long").attr("alias")("b"), c.attr("alias")("v"))));
    }
    std::map<size_t, std::vector<double>> values;
    std::map<size_t, std::vector<int64_t>> cells_of, sides_of;
    if (py_len(row_entries) > 0) {
        nb::object array = call_kw(F().attr("array"), nb::tuple(row_entries), nb::dict());
        nb::object picked = rows.attr("select")(col("_s"), F().attr("explode")(array).attr("alias")("e"))
                                .attr("where")(col("e").attr("isNotNull")())
                                .attr("select")(col("_s"), col("e.k").attr("alias")("k"), col("e.b").attr("alias")("b"),
                                                col("e.v").attr("alias")("v"));
        Columns got = fetched(picked, {"_s", "k", "b"}, "v");
        for (size_t r = 0; r < got.size; ++r) {
            const size_t i = (size_t)(got.ints[1][r] / 3);
            values[i].push_back(got.values[r]);
            cells_of[i].push_back(got.ints[2][r]);
            sides_of[i].push_back(got.ints[0][r]);
        }
    }
    for (KsWork &w : work) {
        if (w.scan.size1 == 0.0 || w.scan.size2 == 0.0) continue;
        if (w.scan.candidates.empty()) {
            out.numeric[w.request].ks_statistic = w.scan.ends.statistic();
            continue;
        }
        std::vector<double> &v = values[w.request];
        std::vector<int64_t> &cell = cells_of[w.request];
        // a row's cell as the scan numbers its cells
        if (w.refined) {
            std::map<std::pair<int64_t, int64_t>, int64_t> index;
            for (size_t k = 0; k < w.cells.size(); ++k) index[w.cells[k]] = (int64_t)k;
            for (int64_t &c : cell) {
                const int64_t b = c / kSubBuckets, sub = c % kSubBuckets;
                auto whole = index.find({b, -1});
                c = whole != index.end() ? whole->second : index[{b, sub}];
            }
        }
        K::NumView view;
        view.data = v.data();
        view.size = (int64_t)v.size();
        view.stride = 1;
        view.kind = K::NumKind::F64;
        out.numeric[w.request].ks_statistic =
            K::ks_finish_candidates(w.scan, view, cell.data(), sides_of[w.request].data(), K::CompareAs::Double);
    }
    return out;
}

// ---------------------------------------------------------------- distinct values

// Every column's finite values counted per side in one grouped count over the
// union of both datasets' rows (one explode of an entry per column), the
// (value, count) rows brought over through Arrow.
std::vector<A::DistinctValues> spark_distinct_values(nb::handle base, nb::handle comparison,
                                                     const std::vector<A::ColumnRef> &columns, const A::Sample &sample) {
    std::vector<A::DistinctValues> out(columns.size());
    nb::object frames[2] = {base.attr("_all_data"), comparison.attr("_all_data")};
    std::vector<A::ColumnRef> readable;
    std::vector<size_t> at;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!readable_type(frames[0], column_name(base, columns[i])) ||
            !readable_type(frames[1], column_name(comparison, columns[i])))
            continue;
        out[i].readable = true;
        readable.push_back(columns[i]);
        at.push_back(i);
    }
    if (readable.empty()) return out;
    nb::object rows = union_of(base, comparison, readable, sample);
    nb::list entries;
    for (size_t i = 0; i < readable.size(); ++i) {
        nb::object c = col(alias_of(i));
        entries.append(entry((int64_t)i, null_of("long"), F().attr("when")(finite_test(c), c)));
    }
    nb::object grouped = exploded(rows, entries).attr("where")(col("v").attr("isNotNull")())
                             .attr("groupBy")("_s", "k", "v").attr("count")();
    Columns got = fetched(grouped.attr("select")(col("_s"), col("k"), col("v"), col("count")), {"_s", "k", "count"}, "v");
    std::vector<std::array<std::vector<std::pair<double, int64_t>>, 2>> sides(readable.size());
    for (size_t r = 0; r < got.size; ++r) {
        const int64_t side = got.ints[0][r], key = got.ints[1][r];
        if (side < 0 || side > 1 || key < 0 || (size_t)key >= readable.size()) continue;
        sides[(size_t)key][(size_t)side].emplace_back(got.values[r], got.ints[2][r]);
    }
    for (size_t i = 0; i < readable.size(); ++i) A::merge_distinct(sides[i], out[at[i]]);
    return out;
}

// ---------------------------------------------------------------- counted values

// Every column's values counted in one grouped count over the dataset's rows
// (text columns as text, numeric ones as doubles, a missing value counted
// too), each column's distinct values then repeated by their counts in pandas.
std::vector<nb::object> spark_counted_values(nb::handle dataset, const std::vector<A::ColumnRef> &columns,
                                             const A::Sample &sample) {
    nb::object frame = dataset.attr("_all_data");
    std::vector<char> text(columns.size(), 0), integral(columns.size(), 0);
    nb::list entries;
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::object name = column_name(dataset, columns[i]);
        nb::object c = spark::column(name);
        if (text_type(frame, name)) {
            text[i] = 1;
            entries.append(F().attr("struct")(lit(nb::int_((int64_t)i)).attr("alias")("k"), c.attr("alias")("t"),
                                              null_of("double").attr("alias")("v")));
        } else if (readable_type(frame, name)) {
            nb::object type_name = spark::type_name_of(frame, name);
            for (const char *kind : {"byte", "short", "integer", "long"})
                if (py_eq(type_name, nb::str(kind))) integral[i] = 1;
            entries.append(F().attr("struct")(lit(nb::int_((int64_t)i)).attr("alias")("k"),
                                              null_of("string").attr("alias")("t"),
                                              c.attr("cast")("double").attr("alias")("v")));
        } else {
            return {};
        }
    }
    nb::object array = call_kw(F().attr("array"), nb::tuple(entries), nb::dict());
    nb::object grouped = rows_of(dataset, sample).attr("select")(F().attr("explode")(array).attr("alias")("e"))
                             .attr("select")(col("e.k").attr("alias")("k"), col("e.t").attr("alias")("t"),
                                             col("e.v").attr("alias")("v"))
                             .attr("groupBy")("k", "t", "v").attr("count")();
    nb::object counted = spark::to_pandas(grouped);
    nb::object pandas = imp("pandas");
    std::vector<nb::object> out;
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::object mine = counted.attr("loc")[getitem(counted, nb::str("k")).attr("__eq__")(nb::int_((int64_t)i))];
        const char *field = text[i] ? "t" : "v";
        mine = kw_call(mine.attr("sort_values"), {nb::str(field)}, {{"na_position", nb::str("last")}});
        nb::object values = getitem(mine, nb::str(field));
        if (!text[i] && integral[i] && !truthy(values.attr("isna")().attr("any")())) values = values.attr("astype")("int64");
        nb::object repeated = values.attr("repeat")(getitem(mine, nb::str("count")).attr("to_numpy")());
        repeated = kw_call(repeated.attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
        if (text[i]) repeated = repeated.attr("astype")("object");
        repeated.attr("name") = column_name(dataset, columns[i]);
        out.push_back(repeated);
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

}  // namespace

void register_spark_backend() {
    A::register_backend(datasets::data_backend_enum.get().attr("SPARK"),
                        A::Backend{&spark_summaries, &spark_counts, &spark_registered_type, &spark_holds_text,
                                   &spark_distinct_values, &spark_counted_values, &spark_text_features});
}

}  // namespace zq::spark_aggregates
