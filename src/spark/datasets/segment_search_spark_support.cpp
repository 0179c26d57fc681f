// The Spark datasets' answers to the binned segment search primitives
// (core/datasets/aggregate_primitives_support.h), over every validation row:
//
// - prepare: the validation rows with the model's predictions (a Spark
//   model's, looked up in Spark, or the dataset's own column) are persisted
//   once; one aggregation gives every feature's approximate number of
//   distinct values, its approximate quantiles and the distinct values of the
//   categorical features, and one more the distinct values of the numeric
//   features that hold at most the bins asked for (each its own bin);
// - level: the nodes of one level as one CASE over the bin columns, each
//   row's flags as one expression, then one grouped count over (node,
//   feature, bin, flags) of an array with one entry per feature: the number
//   of Spark jobs of a search grows with the depth of the tree, not with its
//   features or candidate segments;
// - drift level: the nodes of one level of every drift tree counted on the
//   executors, each partition's rows read in Arrow batches by a native count
//   over the bin columns, or over the packed words of the target-drift
//   search's bins computed on the executors (row_bins_spark_support.h)
//   (the node of each row in each tree, then one cell
//   per split feature), each partition's nonzero cells of each range of
//   cells one row of bytes, the ranges summed after one shuffle of those
//   rows: only the level's nonzero cells reach the driver.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/utils.h"
#include "host/arrays.h"
#include "kernels/condition_grammar.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/datasets/segment_search_spark_support.h"
#include "spark/datasets/feature_bins_spark_support.h"
#include "spark/datasets/arrow_text_spark_support.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/datasets/row_bins_spark_support.h"
#include "spark/frame_queries_support.h"
#include "host/host.h"

#include <cstring>
#include <limits>

#include <algorithm>
#include <functional>
#include <cmath>
#include <map>

namespace zq::spark_segment_search {

namespace {

namespace A = zq::primitives;
using spark_feature_bins::bin_alias;
using spark_feature_bins::feature_alias;
using spark_feature_bins::missing_test;
using spark_feature_bins::numeric_type;
using spark_feature_bins::present;
using spark_feature_bins::sql_expression;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }

bool is_spark_model(nb::handle model) {
    return !model.is_none() && nb::hasattr(model, "features") && nb::hasattr(model, "prediction_label") &&
           zq::isinstance(model.attr("features"), spark::frame_type());
}

bool applies(nb::handle dataset, nb::handle model) {
    if (!zq::isinstance(nb::getattr(dataset, "_validation_data", nb::none()), spark::frame_type())) return false;
    if (model.is_none()) return truthy(dataset.attr("has_predictions"));
    return is_spark_model(model);
}

// The finite bounds of a continuous feature, ascending.
std::vector<double> finite_bounds(const std::vector<double> &bounds) {
    std::vector<double> finite;
    for (double bound : bounds)
        if (std::isfinite(bound)) finite.push_back(bound);
    return finite;
}

// The SQL type of a stored column of whole numbers from 0 to `largest`:
// SMALLINT where they fit (the persisted bins of 3·10^6 rows of twenty
// features are stored in 3.2 s as SMALLINT against 3.8 s as INT), else INT.
std::string whole_type(int64_t largest) { return largest <= 32767 ? "SMALLINT" : "INT"; }

// A continuous feature's bin from its bucket in the column `bucket` among
// the negated finite bounds (Spark's Bucketizer buckets -x with splits -inf,
// -b[q-1], ..., -b[0], +inf, the missing rows, held as NaN, in bucket
// q + 1): bucket 0 holds the values above every finite bound (the last bin),
// bucket t the values in (b[q-t-1], b[q-t]], the bin q - t. SQL text of a
// whole number.
std::string continuous_bin(const std::string &bucket, const std::vector<double> &bounds) {
    const int64_t bins = (int64_t)bounds.size(), q = (int64_t)finite_bounds(bounds).size();
    const std::string t = kernels::quote_spark_identifier(bucket);
    return "CAST(CASE WHEN " + t + " = " + std::to_string(q + 1) + " THEN " + std::to_string(bins) + " WHEN " + t +
           " = 0 THEN " + std::to_string(bins - 1) + " ELSE " + std::to_string(q) + " - CAST(" + t +
           " AS BIGINT) END AS " + whole_type(bins) + ")";
}

// A categorical feature's bin: its value's place among the values (a map
// lookup); with `unlisted` categories, a value not listed the bin past the
// values and the missing rows the next, else the missing rows the bin past
// the values.
nb::object categorical_bin(const nb::object &c, nb::handle values, bool numeric, bool unlisted = false) {
    const Py_ssize_t place = (Py_ssize_t)py_len(values);
    nb::object missing = lit(nb::int_(place + (unlisted ? 1 : 0)));
    if (place == 0 && !unlisted) return missing;
    nb::object found = lit(nb::int_(place));
    if (place > 0) {
        // the values as one literal array and the places as one sequence,
        // not a literal each (each literal is a few calls into the JVM)
        nb::object places = F().attr("sequence")(lit(nb::int_(0)), lit(nb::int_(place - 1)));
        nb::object lookup = F().attr("map_from_arrays")(spark_feature_bins::array_literal(values), places);
        found = unlisted ? F().attr("coalesce")(F().attr("element_at")(lookup, c), found) : F().attr("element_at")(lookup, c);
    }
    return F().attr("when")(missing_test(c, numeric), missing).attr("otherwise")(found);
}

struct State {
    nb::object rows;  // persisted: the bin columns, the label, the prediction and the protected values
    nb::object label_type, prediction_type, protected_type;
    bool with_protected = false;
};

// Bins the features of `picked` (their columns _f0, _f1, ...; `numeric`
// whether each holds numbers): one aggregation gives the rows, the
// aggregations `extra` (their values in `first` after the rows' count) and
// per feature its approximate distinct values and quantiles (numbers) or its
// distinct values (categories); one more the distinct values of the numeric
// features that hold at most `exact_up_to` (each value its own bin). Returns
// the rows with each feature's bin in _b0, _b1, ... beside the columns `kept`.
// `least_split_rows`: the fewest rows of a category a split sets apart;
// `quantiles_on_executors`: the numeric features' distinct values and quantiles
// from the executors' summaries
// (find_feature_bins).
nb::object bin_features(const nb::object &picked, const std::vector<nb::object> &features,
                        const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                        int64_t exact_up_to, const nb::list &extra, const std::vector<std::string> &kept_columns,
                        std::vector<A::BinnedFeature> &binned, nb::object &first, int64_t least_split_rows = 1,
                        bool quantiles_on_executors = false);

// The rows of `picked` with each feature's bin of `binned` in _b0, _b1, ...
// beside the columns `kept_columns` (bin_features).
nb::object binned_query(const nb::object &picked, const std::vector<nb::object> &features, const std::vector<bool> &numeric,
                        const std::vector<A::BinnedFeature> &binned, const std::vector<std::string> &kept_columns);

nb::object bin_features(const nb::object &picked, const std::vector<nb::object> &features,
                        const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                        int64_t exact_up_to, const nb::list &extra, const std::vector<std::string> &kept_columns,
                        std::vector<A::BinnedFeature> &binned, nb::object &first, int64_t least_split_rows,
                        bool quantiles_on_executors) {
    spark_feature_bins::find_feature_bins(picked, features, categorical, numeric, bins, exact_up_to, extra, false,
                                          binned, first, least_split_rows, quantiles_on_executors);
    return binned_query(picked, features, numeric, binned, kept_columns);
}

nb::object binned_query(const nb::object &picked, const std::vector<nb::object> &features, const std::vector<bool> &numeric,
                        const std::vector<A::BinnedFeature> &binned, const std::vector<std::string> &kept_columns) {
    // the continuous features bucketed by binary search in one transformer
    // (a CASE over a hundred bounds for each of many columns outgrows the
    // generated code's bounds): -x among the negated bounds, so that a bin
    // holds the values above one bound up to the next, the bound included.
    // The projections are SQL text over our own columns, a call each.
    std::vector<std::string> negated{"*"}, bucket_inputs, bucket_outputs;
    std::vector<std::vector<double>> splits;
    nb::object buckets = picked;
    for (size_t i = 0; i < features.size(); ++i) {
        if (binned[i].categorical) continue;
        std::vector<double> finite = finite_bounds(binned[i].bounds);
        if (finite.empty()) continue;
        const std::string x = "CAST(" + kernels::quote_spark_identifier(feature_alias(i)) + " AS DOUBLE)";
        std::string input = "_x" + std::to_string(i), output = "_t" + std::to_string(i);
        negated.push_back("CASE WHEN " + x + " IS NULL OR isnan(" + x + ") THEN CAST('NaN' AS DOUBLE) ELSE -" + x +
                          " END AS " + kernels::quote_spark_identifier(input));
        std::vector<double> split{-INFINITY};
        for (size_t k = finite.size(); k-- > 0;) split.push_back(-finite[k]);
        split.push_back(INFINITY);
        splits.push_back(std::move(split));
        bucket_inputs.push_back(input);
        bucket_outputs.push_back(output);
    }
    if (!splits.empty()) {
        nb::list texts;
        for (const std::string &text : negated) texts.append(nb::str(text.c_str(), text.size()));
        buckets = call_kw(picked.attr("selectExpr"), nb::tuple(texts), nb::dict());
        buckets = spark_feature_bins::bucketized(buckets, splits, bucket_inputs, bucket_outputs);
    }
    nb::list kept;
    for (size_t i = 0; i < features.size(); ++i) {
        const std::string b = kernels::quote_spark_identifier(bin_alias(i));
        if (binned[i].categorical) {
            nb::object bin = categorical_bin(col(feature_alias(i)), binned[i].values, numeric[i], binned[i].unlisted > 0);
            kept.append(bin.attr("cast")(nb::str(whole_type(binned[i].bins()).c_str())).attr("alias")(nb::str(bin_alias(i).c_str())));
        } else if (finite_bounds(binned[i].bounds).empty()) {
            const std::string f = kernels::quote_spark_identifier(feature_alias(i));
            kept.append(sql_expression("CAST(CASE WHEN " + f + " IS NULL OR isnan(" + f + ") THEN " +
                                       std::to_string(binned[i].bins()) + " ELSE 0 END AS " +
                                       whole_type(binned[i].bins()) + ") AS " + b));
        } else {
            kept.append(sql_expression(continuous_bin("_t" + std::to_string(i), binned[i].bounds) + " AS " + b));
        }
    }
    for (const std::string &name : kept_columns) kept.append(sql_expression(kernels::quote_spark_identifier(name)));
    return call_kw(buckets.attr("select"), nb::tuple(kept), nb::dict());
}

nb::object prepare(nb::handle dataset, nb::handle model, const std::vector<nb::object> &features,
                   const std::vector<bool> &categorical, int64_t bins, const A::Sample &sample,
                   std::vector<A::BinnedFeature> &binned, int64_t &rows) {
    nb::object frame = dataset.attr("_validation_data");
    if (sample.rows > 0) {
        const double total = nb::cast<double>(nb::float_(dataset.attr("number_of_validation_samples")));
        if (total > (double)sample.rows)
            frame = frame.attr("sample")(nb::bool_(false), nb::float_((double)sample.rows / total), nb::int_(sample.seed));
    }
    nb::object prediction = dataset.attr("prediction_name");
    if (!model.is_none()) {
        frame = model.attr("predict")(frame);
        prediction = model.attr("prediction_label");
    }
    bool bias = zq::isinstance(dataset, datasets::bias_dataset_class.get());
    nb::list selected;
    std::vector<bool> numeric(features.size());
    for (size_t i = 0; i < features.size(); ++i) {
        numeric[i] = numeric_type(spark::type_name_of(frame, features[i]));
        selected.append(spark::column(features[i]).attr("alias")(nb::str(feature_alias(i).c_str())));
        // a continuous feature of another type (a truth value, a text) is not binned by value
        if (!categorical[i] && !numeric[i]) return nb::none();
    }
    selected.append(spark::column(dataset.attr("target_name")).attr("alias")("_y"));
    selected.append(spark::column(prediction).attr("alias")("_p"));
    if (bias) selected.append(spark::column(dataset.attr("protected_name")).attr("alias")("_g"));
    // the rows (with the predictions' lookup) are computed once, for the
    // binning and every level
    nb::object picked = call_kw(frame.attr("select"), nb::tuple(selected), nb::dict()).attr("persist")();
    std::vector<std::string> kept{"_y", "_p"};
    if (bias) kept.push_back("_g");
    nb::object first;
    // the metric trees never set apart a category of one row (a side of one
    // row is no split): an identifier-like feature's categories stay in Spark
    nb::object binned_rows =
        bin_features(picked, features, categorical, numeric, bins, bins, nb::list(), kept, binned, first, 2);
    rows = nb::cast<int64_t>(nb::int_(getitem(first, 0)));
    nb::dict state;
    state["rows"] = binned_rows.attr("persist")();
    state["persisted"] = picked;
    state["label_type"] = spark::type_name_of(binned_rows, nb::str("_y"));
    state["prediction_type"] = spark::type_name_of(binned_rows, nb::str("_p"));
    state["protected_type"] = bias ? nb::object(spark::type_name_of(binned_rows, nb::str("_g"))) : nb::none();
    return std::move(state);
}

// value == `wanted` as the metrics' `==` compares (text never equals a
// number; a missing value equals nothing).
nb::object equals(const nb::object &c, nb::handle type_name, nb::handle wanted) {
    if (wanted.is_none()) return lit(nb::bool_(false));
    const bool text_value = PyUnicode_Check(wanted.ptr());
    const bool text_column = py_eq(type_name, nb::str("string"));
    if (text_value != text_column) return lit(nb::bool_(false));
    return F().attr("coalesce")(c.attr("__eq__")(lit(wanted)), lit(nb::bool_(false)));
}

nb::object member_of(const nb::object &c, nb::handle group) {
    nb::list values;
    if (PyUnicode_Check(group.ptr()) || !nb::hasattr(group, "__iter__"))
        values.append(group);
    else
        for (nb::handle value : group) values.append(value);
    return F().attr("coalesce")(call_kw(c.attr("isin"), nb::tuple(values), nb::dict()), lit(nb::bool_(false)));
}

nb::object flag_bit(const nb::object &test, int bit) {
    return F().attr("when")(test, lit(nb::int_(1 << bit))).attr("otherwise")(lit(nb::int_(0)));
}

nb::object flags_of_rows(nb::handle state, const A::RowFlags &flags) {
    nb::object y = col("_y"), p = col("_p");
    nb::handle y_type = state["label_type"], p_type = state["prediction_type"];
    const bool comparable = numeric_type(y_type) == numeric_type(p_type);
    nb::object right = comparable ? nb::object(F().attr("coalesce")(p.attr("__eq__")(y), lit(nb::bool_(false))))
                                  : nb::object(lit(nb::bool_(false)));
    nb::object denominator = lit(nb::bool_(true));
    if (flags.counted == A::Counted::Positives) denominator = equals(y, y_type, flags.positive);
    if (flags.counted == A::Counted::Negatives) denominator = equals(y, y_type, flags.negative);
    nb::object numerator = flags.predicted_positive ? equals(p, p_type, flags.positive) : nb::object(right & denominator);
    if (!flags.by_group) return flag_bit(denominator, 0) + flag_bit(numerator, 1);
    nb::object g = col("_g");
    nb::object privileged = member_of(g, flags.privileged), unprivileged = member_of(g, flags.unprivileged);
    return flag_bit(privileged & denominator, 0) + flag_bit(privileged & numerator, 1) +
           flag_bit(unprivileged & denominator, 2) + flag_bit(unprivileged & numerator, 3);
}

// A clause as SQL over the bin columns (which hold no null).
std::string clause_sql(const A::BinClause &clause, const std::vector<A::BinnedFeature> &binned) {
    const std::string b = bin_alias((size_t)clause.feature), bin = std::to_string(clause.bin);
    switch (clause.test) {
    case A::BinTest::AtMost: return b + " <= " + bin;
    case A::BinTest::Above:
        return "(" + b + " > " + bin + " AND " + b + " < " + std::to_string(binned[(size_t)clause.feature].bins()) + ")";
    case A::BinTest::Equal: return b + " = " + bin;
    case A::BinTest::Unequal: return b + " != " + bin;
    }
    return "true";
}

// The node of each row of a level of one tree: one CASE over the bin
// columns (null for a row of no node of the level), written as SQL and
// parsed once (an expression built call by call costs a round trip to the
// JVM per clause).
nb::object node_of_rows(const std::vector<A::NodeRule> &nodes, const std::vector<size_t> &places,
                        const std::vector<A::BinnedFeature> &binned) {
    std::string sql = "CASE";
    for (size_t place : places) {
        std::string test;
        for (const A::BinClause &clause : nodes[place]) test += (test.empty() ? "" : " AND ") + clause_sql(clause, binned);
        sql += " WHEN " + (test.empty() ? std::string("true") : test) + " THEN " + std::to_string(place);
    }
    sql += " END";
    return F().attr("expr")(nb::str(sql.c_str(), sql.size()));
}

// One grouped count of a level: each row once in every node that holds it
// (_n: the nodes of each group, one tree's, are one CASE; several groups'
// nodes an array of them, exploded), with the columns `by`, and once for each
// feature (k: the feature's place, b: the row's bin, a position of the array
// of the bin columns exploded), counted by (_n, k, b, by...) and brought to
// the driver as int64 columns (_n, k, b, by..., after..., count), the
// missing ones -1. The columns `hidden` are carried through the node's
// explode for the expressions `after`, which read the row's node (_n) and
// are counted by as `by` is. The steps are small expressions, each its own
// projection, so the generated code of the count stays within the
// compiler's bounds.
using Named = std::vector<std::pair<std::string, nb::object>>;
std::vector<nb::object> level_counts(const nb::object &rows, const std::vector<A::NodeRule> &nodes,
                                     const std::vector<int64_t> &groups, const std::vector<A::BinnedFeature> &binned,
                                     const Named &by, const Named &hidden = {}, const Named &after = {}) {
    std::map<int64_t, std::vector<size_t>> grouped_nodes;
    for (size_t n = 0; n < nodes.size(); ++n) grouped_nodes[groups.empty() ? 0 : groups[n]].push_back(n);
    nb::list bins;
    for (size_t f = 0; f < binned.size(); ++f) bins.append(col(bin_alias(f)));
    nb::list selected;
    if (grouped_nodes.size() == 1) {
        selected.append(node_of_rows(nodes, grouped_nodes.begin()->second, binned).attr("alias")("_n"));
    } else {
        nb::list each;
        for (const auto &[group, places] : grouped_nodes) each.append(node_of_rows(nodes, places, binned));
        nb::object all = call_kw(F().attr("array"), nb::tuple(each), nb::dict());
        selected.append(F().attr("array_distinct")(F().attr("array_compact")(all)).attr("alias")("_ns"));
    }
    for (const auto &[name, value] : by) selected.append(value.attr("alias")(nb::str(name.c_str())));
    for (const auto &[name, value] : hidden) selected.append(value.attr("alias")(nb::str(name.c_str())));
    selected.append(call_kw(F().attr("array"), nb::tuple(bins), nb::dict()).attr("alias")("_e"));
    nb::object marked = call_kw(rows.attr("select"), nb::tuple(selected), nb::dict());
    nb::list carried;
    for (const auto &entry : by) carried.append(col(entry.first));
    for (const auto &entry : hidden) carried.append(col(entry.first));
    carried.append(col("_e"));
    if (grouped_nodes.size() > 1) {
        nb::list exploded = nb::borrow<nb::list>(carried.attr("copy")());
        exploded.insert(0, F().attr("explode")(col("_ns")).attr("alias")("_n"));
        marked = call_kw(marked.attr("select"), nb::tuple(exploded), nb::dict());
    } else {
        marked = marked.attr("where")(col("_n").attr("isNotNull")());
    }
    nb::list positioned;
    positioned.append(col("_n"));
    for (const auto &entry : by) positioned.append(col(entry.first));
    for (const auto &[name, value] : after) positioned.append(value.attr("alias")(nb::str(name.c_str())));
    positioned.append(F().attr("posexplode")(col("_e")).attr("alias")("k", "b"));
    nb::object entries = call_kw(marked.attr("select"), nb::tuple(positioned), nb::dict());
    nb::list keys;
    for (const char *name : {"_n", "k", "b"}) keys.append(col(name));
    for (const auto &entry : by) keys.append(col(entry.first));
    for (const auto &entry : after) keys.append(col(entry.first));
    nb::object counted = call_kw(entries.attr("groupBy"), nb::tuple(keys), nb::dict()).attr("count")();
    nb::object frame = spark::to_pandas(counted);
    std::vector<nb::object> columns;
    std::vector<std::string> names{"_n", "k", "b"};
    for (const auto &entry : by) names.push_back(entry.first);
    for (const auto &entry : after) names.push_back(entry.first);
    names.push_back("count");
    for (const std::string &name : names) {
        nb::object array = kw_call(imp("numpy.ascontiguousarray"),
                                   {getitem(frame, nb::str(name.c_str())).attr("fillna")(-1)}, {{"dtype", imp("numpy.int64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected whole numbers from Spark.");
        columns.push_back(array);
    }
    return columns;
}

const int64_t *int64_data(const nb::object &array) {
    arrays::NumericView view;
    arrays::numeric_view(array, view);
    return static_cast<const int64_t *>(view.view.data);
}

template <class Out>
void lay_out(Out &out, const std::vector<A::BinnedFeature> &binned) {
    out.features = (int64_t)binned.size();
    for (const A::BinnedFeature &feature : binned) {
        out.offset.push_back(out.width);
        out.bins.push_back(feature.bins() + 1);
        out.width += feature.bins() + 1;
    }
}

// A level's nodes of every tree in one grouped count: each row's flags of
// every kind asked for side by side, four bits each (`_c`), each node's own
// read back from them.
A::LevelTallies level(nb::handle state, const std::vector<A::RowFlags> &flags, const std::vector<A::BinnedFeature> &binned,
                      const std::vector<A::NodeRule> &nodes, const std::vector<int64_t> &flags_of,
                      const std::vector<int64_t> &groups) {
    A::LevelTallies out;
    lay_out(out, binned);
    out.cells.assign(nodes.size() * (size_t)out.width, std::array<int64_t, 16>{});
    if (binned.empty() || nodes.empty() || flags.empty()) return out;
    if (flags.size() > A::kMostLevelFlags || flags_of.size() != nodes.size())
        raise_value_error("A level counts at most 15 kinds of row flags, one per node.");
    nb::object code = flags_of_rows(state, flags[0]);
    for (size_t j = 1; j < flags.size(); ++j)
        code = code + flags_of_rows(state, flags[j]) * lit(nb::int_((int64_t)1 << (4 * j)));
    std::vector<nb::object> found = level_counts(state["rows"], nodes, groups, binned, {{"_c", code}});
    const int64_t *n_of = int64_data(found[0]), *f_of = int64_data(found[1]), *b_of = int64_data(found[2]),
                  *code_of = int64_data(found[3]), *count_of = int64_data(found[4]);
    const Py_ssize_t rows = py_len(found[0]);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const int64_t n = n_of[r], f = f_of[r], b = b_of[r];
        if (n < 0 || (size_t)n >= nodes.size() || f < 0 || f >= out.features || b < 0 || b >= out.bins[(size_t)f] ||
            code_of[r] < 0)
            continue;
        const int64_t kind = flags_of[(size_t)n];
        if (kind < 0 || (size_t)kind >= flags.size()) continue;
        const int64_t own = (code_of[r] >> (4 * kind)) & 15;
        out.at((size_t)n, (size_t)f, b)[(size_t)own] += count_of[r];
    }
    return out;
}

// ---------------------------------------------------------------- the drift search

bool drift_applies(nb::handle base, nb::handle comparison) {
    for (nb::handle dataset : {base, comparison})
        if (!zq::isinstance(nb::getattr(dataset, "_all_data", nb::none()), spark::frame_type())) return false;
    return true;
}

// The class of each row's scored value (see ScoredColumn), from the value
// column `y`.
// numpy.histogram's buckets, the last one closed, as Bucketizer splits: over
// -inf, the edges, +inf it puts [edges[i], edges[i + 1]) in bucket i + 1.
nb::list bucket_splits(const std::vector<double> &edges) {
    nb::list splits;
    splits.append(nb::float_(-INFINITY));
    for (double edge : edges) splits.append(nb::float_(edge));
    splits.append(nb::float_(INFINITY));
    return splits;
}

// A double as SQL text: the interpreter's shortest round-trip text of a
// finite one, read back as the very double; an infinity or NaN by its name.
std::string double_sql(double value) {
    if (std::isnan(value)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(value)) return value > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return "(" + zq::repr(nb::float_(value)) + "D)";
}

// A row's class among the buckets of `edges` from the Bucketizer's output
// column `bucket` of `value` (SQL text of a double): the missing class
// (`missing`) for a missing value or one outside the edges, the last bucket
// for the greatest edge. SQL text of a whole number.
std::string bucket_class(const std::string &value, const std::vector<double> &edges, int64_t missing,
                         const std::string &bucket) {
    const std::string low = double_sql(edges.front()), high = double_sql(edges.back());
    return "CASE WHEN " + value + " IS NULL OR isnan(" + value + ") OR " + value + " < " + low + " OR " + value + " > " +
           high + " THEN " + std::to_string(missing) + " WHEN " + value + " = " + high + " THEN " +
           std::to_string((int64_t)edges.size() - 2) + " ELSE CAST(" + kernels::quote_spark_identifier(bucket) + " AS BIGINT) - 1 END";
}

nb::object class_of_rows(const nb::object &frame, const A::ScoredColumn &scored, bool numeric, nb::object &with_class) {
    nb::object y = col("_y");
    const int64_t missing = scored.classes() - 1;
    with_class = frame;
    if (scored.categorical) return categorical_bin(y, scored.values, numeric);
    nb::object value = y.attr("cast")("double");
    nb::object absent = missing_test(value, true);
    if (scored.exact) {
        if (scored.numbers.empty()) return lit(nb::int_(missing));
        nb::list numbers;
        for (double number : scored.numbers) numbers.append(nb::float_(number));
        nb::object places = F().attr("sequence")(lit(nb::int_(0)), lit(nb::int_((int64_t)scored.numbers.size() - 1)));
        nb::object lookup = F().attr("map_from_arrays")(spark_feature_bins::array_literal(numbers), places);
        return F().attr("when")(absent, lit(nb::int_(missing)))
            .attr("otherwise")(F().attr("coalesce")(F().attr("element_at")(lookup, value), lit(nb::int_(missing))));
    }
    const std::vector<double> &edges = scored.edges;
    if (edges.size() < 2) return lit(nb::int_(missing));
    nb::object input = with_class.attr("withColumn")("_yx", F().attr("when")(absent, lit(nb::float_(NAN))).attr("otherwise")(value));
    nb::object bucketizer = kw_call(imp("pyspark.ml.feature.Bucketizer"), {},
                                    {{"splits", bucket_splits(edges)}, {"inputCol", nb::str("_yx")},
                                     {"outputCol", nb::str("_yb")}, {"handleInvalid", nb::str("keep")}});
    with_class = bucketizer.attr("transform")(input);
    return sql_expression(bucket_class("CAST(`_y` AS DOUBLE)", edges, missing, "_yb"));
}

// The split features' kinds over both datasets' rows: false where the
// comparison holds one as another kind (the core's to leave out, with its
// warning) or a continuous one is not numeric.
bool features_alike(const nb::object (&frames)[2], const std::vector<nb::object> &features,
                    const std::vector<bool> &categorical, std::vector<bool> &numeric) {
    numeric.assign(features.size(), false);
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object kind = spark::type_name_of(frames[0], features[i]);
        if (!py_eq(kind, spark::type_name_of(frames[1], features[i]))) return false;
        numeric[i] = numeric_type(kind);
        if (!categorical[i] && !numeric[i]) return false;
    }
    return true;
}

// The rows of both datasets: each with its side (_s) and the split features
// (_f0, _f1, ...), and the target of each (_y) where `targets` names them.
// Not persisted: the datasets keep their own rows persisted, and the
// binning's three passes read them there (a persisted copy costs as much
// as those passes together: 2.9 s of 3·10^6 rows on four cores, against
// 1.0-1.4 s for the aggregation that first reads it).
nb::object both_sides(const nb::object (&frames)[2], const std::vector<nb::object> &features, const nb::handle *targets) {
    nb::object sides[2];
    for (int side = 0; side < 2; ++side) {
        nb::list selected;
        selected.append(lit(nb::int_(side)).attr("cast")("smallint").attr("alias")("_s"));
        for (size_t i = 0; i < features.size(); ++i)
            selected.append(spark::column(features[i]).attr("alias")(nb::str(feature_alias(i).c_str())));
        if (targets) selected.append(spark::column(targets[side]).attr("alias")("_y"));
        sides[side] = call_kw(frames[side].attr("select"), nb::tuple(selected), nb::dict());
    }
    return sides[0].attr("unionByName")(sides[1]);
}

// The aggregations of each side's rows (the first two of the binning's).
nb::list side_rows_counted() {
    nb::list counted;
    for (int side = 0; side < 2; ++side)
        counted.append(F().attr("sum")(F().attr("when")(col("_s").attr("__eq__")(nb::int_(side)), lit(nb::int_(1)))
                                           .attr("otherwise")(lit(nb::int_(0)))));
    return counted;
}

// run() with the whole-stage fusion of the session's generated code off,
// for the query that stores every row's bins (planned when the rows are
// persisted, and again under adaptive execution when the first level's
// count computes them). Fused, that query's projection of every feature's
// bucket, lookup and class is one generated method past the 8,000 bytes of
// bytecode the JVM compiles, and runs interpreted: 17 s for the bins of 18
// features of 2·10^6 rows against 4 s compiled. Unfused, each projection is
// its own generated code, split into methods small enough to compile.
nb::object unfused(nb::handle frame, const std::function<nb::object()> &run) {
    return spark::with_session_setting(frame, "spark.sql.codegen.wholeStage", "false", run);
}

// One column's binning on the executors from its listed values (`values`:
// texts, whole numbers or numbers, as the column's Spark type `kind` holds
// them) and its codes: false where the pass does not read that kind (a truth
// value, a decimal, a date) or a value is not of it.
bool listed_column(nb::handle kind, nb::handle values, int64_t missing, int64_t unlisted, const std::string &name,
                   spark_row_bins::ColumnBins &column, nb::list &inputs) {
    using spark_row_bins::ColumnBins;
    const std::string type = nb::cast<std::string>(nb::str(kind));
    nb::object c = col(name);
    if (type == "string") {
        column.kind = ColumnBins::kTexts;
        for (nb::handle value : values) {
            if (!PyUnicode_Check(value.ptr())) return false;
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
            if (!text) {
                PyErr_Clear();
                return false;
            }
            column.texts.emplace_back(text, (size_t)size);
        }
        inputs.append(c);
    } else if (type == "byte" || type == "short" || type == "integer" || type == "long") {
        column.kind = ColumnBins::kWholes;
        for (nb::handle value : values) {
            if (!PyLong_CheckExact(value.ptr())) return false;
            int overflow = 0;
            const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow != 0) return false;
            column.wholes.push_back((int64_t)whole);
        }
        inputs.append(c.attr("cast")("bigint"));
    } else if (type == "float" || type == "double") {
        column.kind = ColumnBins::kNumbers;
        for (nb::handle value : values) {
            if (!PyFloat_Check(value.ptr()) && !PyLong_CheckExact(value.ptr())) return false;
            column.numbers.push_back(nb::cast<double>(nb::float_(value)));
            if (std::isnan(column.numbers.back())) return false;
        }
        inputs.append(c.attr("cast")("double"));
    } else {
        return false;
    }
    column.missing = missing;
    column.unlisted = unlisted;
    return column.missing < spark_row_bins::kNoValue;
}

// The target-drift search's bins of every row computed on the executors
// (row_bins_spark_support.h): the rows of `picked` as the pass reads them,
// mapped to one binary value per batch of their packed bins, the side and
// the target's class; none where a column is of a kind the pass does not
// read, a bin or class would not fit 16 bits, or the target is counted in
// bucket edges (those searches bin in Spark's SQL). With the first level's
// count it takes 1.3 s of 3·10^6 rows of twenty features on four cores,
// against 3-3.5 s for the query of every row's bins, their storage as whole
// numbers and that count.
nb::object bins_on_executors(const nb::object &picked, const std::vector<A::BinnedFeature> &binned,
                             const A::ScoredColumn &scored, bool numeric_target) {
    using spark_row_bins::ColumnBins;
    using spark_row_bins::kNoValue;
    std::vector<ColumnBins> columns;
    nb::list inputs;
    inputs.append(col("_s"));
    for (size_t i = 0; i < binned.size(); ++i) {
        const A::BinnedFeature &feature = binned[i];
        ColumnBins column;
        if (feature.bins() >= kNoValue) return nb::none();
        if (feature.categorical) {
            const int64_t listed = (int64_t)py_len(feature.values);
            if (!listed_column(spark::type_name_of(picked, nb::str(feature_alias(i).c_str())), feature.values,
                               listed + (feature.unlisted > 0 ? 1 : 0), feature.unlisted > 0 ? listed : kNoValue,
                               feature_alias(i), column, inputs))
                return nb::none();
        } else {
            column.kind = ColumnBins::kBounds;
            column.numbers = finite_bounds(feature.bounds);
            column.missing = feature.bins();
            column.last = column.numbers.empty() ? 0 : feature.bins() - 1;
            inputs.append(col(feature_alias(i)).attr("cast")("double"));
        }
        columns.push_back(std::move(column));
    }
    if (scored.classes() >= kNoValue) return nb::none();
    ColumnBins target;
    if (scored.categorical) {
        if (!listed_column(spark::type_name_of(picked, nb::str("_y")), scored.values, (int64_t)py_len(scored.values),
                           kNoValue, "_y", target, inputs))
            return nb::none();
    } else if (scored.exact && numeric_target) {
        target.kind = ColumnBins::kNumbers;
        target.numbers = scored.numbers;
        target.missing = target.unlisted = scored.classes() - 1;
        inputs.append(col("_y").attr("cast")("double"));
    } else {
        return nb::none();
    }
    columns.push_back(std::move(target));
    const std::string plan = spark_row_bins::encoded_plan(columns, (int64_t)binned.size());
    return call_kw(picked.attr("select"), nb::tuple(inputs), nb::dict())
        .attr("mapInArrow")(imp("functools.partial")(spark_row_bins::row_bins_function(), nb::bytes(plan.data(), plan.size())),
                            nb::str("r int, b binary"));
}

nb::object prepare_drift(nb::handle base, nb::handle comparison, const std::vector<nb::object> &features,
                         const std::vector<bool> &categorical, int64_t bins, int64_t exact_up_to,
                         const A::Sample &sample,
                         A::ScoredColumn &scored, std::vector<A::BinnedFeature> &binned, std::array<int64_t, 2> &rows) {
    nb::object frames[2] = {spark_aggregates::rows_of(base, sample), spark_aggregates::rows_of(comparison, sample)};
    nb::handle datasets[2] = {base, comparison};
    std::vector<bool> numeric;
    if (!features_alike(frames, features, categorical, numeric)) return nb::none();
    nb::object target_kind = spark::type_name_of(frames[0], base.attr("target_name"));
    if (!py_eq(target_kind, spark::type_name_of(frames[1], comparison.attr("target_name")))) return nb::none();
    const bool numeric_target = numeric_type(target_kind);
    if (!scored.categorical && !numeric_target) return nb::none();
    nb::object target_names[2] = {datasets[0].attr("target_name"), datasets[1].attr("target_name")};
    const nb::handle targets[2] = {target_names[0], target_names[1]};
    nb::object picked = both_sides(frames, features, targets);
    nb::object y = col("_y");
    nb::list extra = side_rows_counted();
    nb::object present_y = F().attr("when")(missing_test(y, numeric_target).attr("__invert__")(), y);
    if (scored.categorical) extra.append(F().attr("collect_set")(present_y));
    else extra.append(F().attr("approx_count_distinct")(present_y.attr("cast")("double")));
    nb::object first;
    // the levels are counted on the executors: the pass of the numeric
    // features' summaries starts the Python workers the levels reuse
    spark_feature_bins::find_feature_bins(picked, features, categorical, numeric, bins, exact_up_to, extra, false,
                                          binned, first, 1, true);
    rows[0] = nb::cast<int64_t>(nb::int_(getitem(first, 1)));
    rows[1] = nb::cast<int64_t>(nb::int_(getitem(first, 2)));
    nb::object target_facts = getitem(first, 3);
    if (scored.categorical) {
        scored.values = nb::borrow<nb::list>(imp("builtins.sorted")(target_facts.is_none() ? nb::object(nb::list()) : target_facts));
    } else if (!target_facts.is_none() && nb::cast<int64_t>(nb::int_(target_facts)) <= bins + bins / 4) {
        // a numeric target of few values: each value its own class
        nb::object values = picked.attr("agg")(F().attr("collect_set")(present_y.attr("cast")("double"))).attr("collect")()[0][0];
        if (!values.is_none() && (int64_t)py_len(values) <= bins) {
            scored.numbers.clear();
            for (nb::handle value : values) scored.numbers.push_back(nb::cast<double>(nb::float_(value)));
            std::sort(scored.numbers.begin(), scored.numbers.end());
            scored.exact = true;
        }
    }
    nb::dict state;
    nb::list classes_columns;
    classes_columns.append(nb::str("_k"));
    state["classes"] = classes_columns;
    nb::object in_bytes = bins_on_executors(picked, binned, scored, numeric_target);
    if (!in_bytes.is_none()) {
        state["rows"] = in_bytes.attr("persist")();
        state["bins_in_bytes"] = nb::bool_(true);
        // the pass keeps the rows' partitions; read from the rows it reads
        // (planning the bins' own rows would compute and store them outside
        // a query, where the session's Arrow settings do not reach the
        // tasks: their batches sized by their bytes, the pass takes 3.9 s of
        // 3·10^6 rows against 1.5 s)
        state["row_partitions"] = picked.attr("rdd").attr("getNumPartitions")();
        return std::move(state);
    }
    nb::object binned_rows = binned_query(picked, features, numeric, binned, {"_s", "_y"});
    nb::object with_class;
    nb::object classes = class_of_rows(binned_rows, scored, numeric_target, with_class);
    nb::list kept;
    for (size_t i = 0; i < features.size(); ++i) kept.append(sql_expression(kernels::quote_spark_identifier(bin_alias(i))));
    kept.append(sql_expression("`_s`"));
    kept.append(classes.attr("cast")(nb::str(whole_type(scored.classes() - 1).c_str())).attr("alias")("_k"));
    nb::object binned_frame = call_kw(with_class.attr("select"), nb::tuple(kept), nb::dict());
    state["rows"] = unfused(binned_frame, [&]() { return binned_frame.attr("persist")(); });
    return std::move(state);
}

// The features of both datasets, each scored over the others: the split
// bins as for the target's search, and one aggregation for both the bins
// and the facts of the bucket edges of the numeric features counted in
// buckets (every row's count, the population deviation and the range of
// the finite values of both datasets); a feature's classes are its bins
// where they hold one value each (a category, or a numeric feature of at
// most `exact_classes` values), else its buckets, all in one Bucketizer.
nb::object prepare_drift_features(nb::handle base, nb::handle comparison, const std::vector<nb::object> &features,
                                  const std::vector<bool> &categorical, int64_t bins, int64_t exact_up_to,
                                  int64_t exact_classes, const A::Sample &sample, std::vector<A::ScoredColumn> &scored,
                                  std::vector<A::BinnedFeature> &binned, std::array<int64_t, 2> &rows) {
    if (scored.size() != features.size()) raise_value_error("Every searched feature needs its scored column.");
    nb::object frames[2] = {spark_aggregates::rows_of(base, sample), spark_aggregates::rows_of(comparison, sample)};
    std::vector<bool> numeric;
    if (!features_alike(frames, features, categorical, numeric)) return nb::none();
    nb::object picked = both_sides(frames, features, nullptr);
    nb::list extra = side_rows_counted();
    // the facts of Scott's edges of each numeric feature whose edges the
    // caller leaves to the search
    std::vector<size_t> edged;
    for (size_t i = 0; i < features.size(); ++i) {
        if (categorical[i] || !scored[i].edges.empty()) continue;
        nb::object value = col(feature_alias(i)).attr("cast")("double");
        nb::object finite = F().attr("when")(present(value, true) & (F().attr("abs")(value).attr("__lt__")(lit(nb::float_(INFINITY)))), value);
        extra.append(F().attr("stddev_pop")(finite));
        extra.append(F().attr("min")(finite));
        extra.append(F().attr("max")(finite));
        edged.push_back(i);
    }
    std::vector<std::string> kept{"_s"};
    for (size_t i = 0; i < features.size(); ++i)
        if (!categorical[i]) kept.push_back(feature_alias(i));
    nb::object first;
    nb::object binned_rows;
    binned_rows = bin_features(picked, features, categorical, numeric, bins, exact_up_to, extra, kept, binned, first, 1,
                               true);
    rows[0] = nb::cast<int64_t>(nb::int_(getitem(first, 1)));
    rows[1] = nb::cast<int64_t>(nb::int_(getitem(first, 2)));
    Py_ssize_t at = 3;
    nb::object sample_count = nb::int_(rows[0] + rows[1]);
    for (size_t i : edged) {
        nb::object sigma = getitem(first, at), lowest = getitem(first, at + 1), highest = getitem(first, at + 2);
        at += 3;
        if (lowest.is_none() || highest.is_none()) continue;  // no finite value: no edges
        nb::object edges = datasets::histogram_edges_of(sample_count, sigma.is_none() ? nb::object(nb::float_(0.0)) : sigma,
                                                        lowest, highest);
        for (nb::handle edge : edges) scored[i].edges.push_back(nb::cast<double>(nb::float_(edge)));
    }
    nb::list class_names;
    std::vector<std::vector<double>> splits;
    std::vector<std::string> inputs, outputs;
    std::vector<std::pair<size_t, std::string>> bucketed;  // the features counted in buckets, with their class
    for (size_t i = 0; i < features.size(); ++i) {
        A::ScoredColumn &column = scored[i];
        column.name = features[i];
        column.feature = (int64_t)i;
        column.categorical = categorical[i];
        if (categorical[i]) {
            column.values = binned[i].values;
        } else if (binned[i].exact && (int64_t)binned[i].bounds.size() <= exact_classes) {
            column.exact = true;
            column.numbers = binned[i].bounds;
        } else {
            const std::vector<double> &edges = column.edges;
            for (size_t e = 0; e < edges.size(); ++e)
                if (!std::isfinite(edges[e]) || (e > 0 && edges[e - 1] >= edges[e])) return nb::none();
            if (edges.size() < 2) return nb::none();
            std::vector<double> split{-INFINITY};
            split.insert(split.end(), edges.begin(), edges.end());
            split.push_back(INFINITY);
            splits.push_back(std::move(split));
            std::string input = "_x" + std::to_string(i), output = "_u" + std::to_string(i);
            inputs.push_back(input);
            outputs.push_back(output);
            const std::string value = "CAST(" + kernels::quote_spark_identifier(feature_alias(i)) + " AS DOUBLE)";
            bucketed.emplace_back(i, bucket_class(value, edges, column.classes() - 1, output));
        }
    }
    nb::object with_buckets = binned_rows;
    if (!bucketed.empty()) {
        nb::list inputs_selected;
        inputs_selected.append(nb::str("*"));
        for (const auto &[i, klass] : bucketed) {
            (void)klass;
            const std::string x = "CAST(" + kernels::quote_spark_identifier(feature_alias(i)) + " AS DOUBLE)";
            const std::string text = "CASE WHEN " + x + " IS NULL OR isnan(" + x + ") THEN CAST('NaN' AS DOUBLE) ELSE " + x +
                                     " END AS " + kernels::quote_spark_identifier("_x" + std::to_string(i));
            inputs_selected.append(nb::str(text.c_str(), text.size()));
        }
        with_buckets = call_kw(binned_rows.attr("selectExpr"), nb::tuple(inputs_selected), nb::dict());
        with_buckets = spark_feature_bins::bucketized(with_buckets, splits, inputs, outputs);
    }
    nb::list kept_columns;
    for (size_t i = 0; i < features.size(); ++i) kept_columns.append(sql_expression(kernels::quote_spark_identifier(bin_alias(i))));
    kept_columns.append(sql_expression("`_s`"));
    size_t next = 0;
    for (size_t i = 0; i < features.size(); ++i) {
        if (next < bucketed.size() && bucketed[next].first == i) {
            std::string name = "_k" + std::to_string(i);
            kept_columns.append(sql_expression("CAST(" + bucketed[next].second + " AS " + whole_type(scored[i].classes() - 1) +
                                               ") AS " + kernels::quote_spark_identifier(name)));
            class_names.append(nb::str(name.c_str()));
            ++next;
        } else {
            // the classes are the bins
            class_names.append(nb::str(bin_alias(i).c_str()));
        }
    }
    nb::dict state;
    nb::object binned_frame = call_kw(with_buckets.attr("select"), nb::tuple(kept_columns), nb::dict());
    state["rows"] = unfused(binned_frame, [&]() { return binned_frame.attr("persist")(); });
    state["classes"] = class_names;
    return std::move(state);
}

// ---------------------------------------------------------------- a level's cells on the executors

// The plan of a level's count, as whole numbers: the features, the class
// columns and the nodes, the cells in all and the ranges they are summed in
// (each `span` cells, the last one fewer); per feature its bins (the missing
// one included); per node its group, its first cell, its classes, its class
// column and its clauses, each (feature, test, bin). The rows it reads are
// the bin columns, the side and the class columns, in that order: each its
// own column, or `packed` four to a 64-bit word (see packed_words), either
// in columns of words or, `in_bytes`, as the executors' pass of every row's
// bins gives them (row_bins_spark_support.h): a binary value per batch of
// rows, its rows then its words, word by word.
struct LevelPlan {
    int64_t features = 0, class_columns = 0, cells = 0, ranges = 1, span = 0;
    bool packed = false, in_bytes = false;
    std::vector<int64_t> bins, offset;
    struct Node {
        int64_t start = 0, classes = 0, column = 0;
        A::NodeRule clauses;
    };
    std::vector<Node> nodes;
    std::vector<std::vector<size_t>> groups;  // each group's nodes, in order
};

std::vector<int64_t> encoded_plan(const A::DriftLevelCounts &out, const std::vector<A::NodeRule> &nodes,
                                  const std::vector<int64_t> &groups, const std::vector<int64_t> &columns,
                                  int64_t class_columns, int64_t ranges, bool packed, bool in_bytes) {
    std::vector<int64_t> plan{out.features, class_columns, (int64_t)nodes.size(), (int64_t)out.cells.size(), ranges,
                              in_bytes ? 2 : packed ? 1 : 0};
    for (int64_t bins : out.bins) plan.push_back(bins);
    for (size_t n = 0; n < nodes.size(); ++n) {
        plan.push_back(groups.empty() ? 0 : groups[n]);
        plan.push_back((int64_t)out.start[n]);
        plan.push_back(out.classes[n]);
        plan.push_back(columns[n]);
        plan.push_back((int64_t)nodes[n].size());
        for (const A::BinClause &clause : nodes[n]) {
            plan.push_back(clause.feature);
            plan.push_back((int64_t)clause.test);
            plan.push_back(clause.bin);
        }
    }
    return plan;
}

// The plan back from its bytes, every place checked against the cells.
LevelPlan decoded_plan(nb::handle bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(bytes.ptr()) || PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0 ||
        size % (Py_ssize_t)sizeof(int64_t) != 0)
        raise_value_error("A level's plan is whole numbers in bytes.");
    std::vector<int64_t> plan((size_t)size / sizeof(int64_t));
    if (!plan.empty()) std::memcpy(plan.data(), data, (size_t)size);
    size_t at = 0;
    auto next = [&](int64_t least, int64_t most) {
        if (at >= plan.size() || plan[at] < least || plan[at] > most) raise_value_error("A level's plan is not well formed.");
        return plan[at++];
    };
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
    LevelPlan out;
    out.features = next(0, kMost);
    out.class_columns = next(0, kMost);
    const int64_t nodes = next(0, kMost);
    out.cells = next(0, (int64_t)1 << 40);
    out.ranges = next(1, kMost);
    const int64_t layout = next(0, 2);
    out.packed = layout >= 1;
    out.in_bytes = layout == 2;
    out.span = (out.cells + out.ranges - 1) / out.ranges;
    if (out.span > (int64_t)std::numeric_limits<uint32_t>::max()) raise_value_error("A level's plan is not well formed.");
    int64_t width = 0;
    for (int64_t f = 0; f < out.features; ++f) {
        out.offset.push_back(width);
        out.bins.push_back(next(1, kMost));
        width += out.bins.back();
    }
    std::map<int64_t, size_t> group_place;
    for (int64_t n = 0; n < nodes; ++n) {
        LevelPlan::Node node;
        const int64_t group = next(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        node.start = next(0, out.cells);
        node.classes = next(1, kMost);
        node.column = next(0, out.class_columns - 1);
        if (width * 2 * node.classes > out.cells - node.start) raise_value_error("A level's plan is not well formed.");
        const int64_t clauses = next(0, kMost);
        for (int64_t c = 0; c < clauses; ++c) {
            A::BinClause clause;
            clause.feature = next(0, out.features - 1);
            clause.test = (A::BinTest)next(0, 3);
            clause.bin = next(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
            node.clauses.push_back(clause);
        }
        auto [found, added] = group_place.emplace(group, out.groups.size());
        if (added) out.groups.emplace_back();
        out.groups[found->second].push_back(out.nodes.size());
        out.nodes.push_back(std::move(node));
    }
    if (at != plan.size()) raise_value_error("A level's plan is not well formed.");
    return out;
}

bool holds(const A::BinClause &clause, int64_t bin, int64_t bins) {
    switch (clause.test) {
    case A::BinTest::AtMost: return bin <= clause.bin;
    case A::BinTest::Above: return bin > clause.bin && bin < bins - 1;
    case A::BinTest::Equal: return bin == clause.bin;
    case A::BinTest::Unequal: return bin != clause.bin;
    }
    return false;
}

// Counts one batch's rows into `cells`: in each group the first node whose
// clauses the row's bins meet, then one cell per feature (the row's bin, its
// side and its class in the node's class column). Values out of their
// range (a missing one is -1) count nowhere.
void count_rows(const LevelPlan &plan, const std::vector<const int32_t *> &columns, int64_t rows,
                std::vector<uint32_t> &cells) {
    const size_t features = (size_t)plan.features;
    const int32_t *side_of = columns[features];
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t side = side_of[r];
        if (side < 0 || side > 1) continue;
        for (const std::vector<size_t> &group : plan.groups) {
            const LevelPlan::Node *held = nullptr;
            for (size_t n : group) {
                const LevelPlan::Node &node = plan.nodes[n];
                bool all = true;
                for (const A::BinClause &clause : node.clauses)
                    if (!holds(clause, columns[(size_t)clause.feature][r], plan.bins[(size_t)clause.feature])) {
                        all = false;
                        break;
                    }
                if (all) {
                    held = &node;
                    break;
                }
            }
            if (!held) continue;
            const int64_t klass = columns[features + 1 + (size_t)held->column][r];
            if (klass < 0 || klass >= held->classes) continue;
            for (size_t f = 0; f < features; ++f) {
                const int64_t bin = columns[f][r];
                if (bin < 0 || bin >= plan.bins[f]) continue;
                ++cells[(size_t)(held->start + ((plan.offset[f] + bin) * 2 + side) * held->classes + klass)];
            }
        }
    }
}

using spark_row_bins::kNoValue;
using spark_row_bins::kPackedBits;
using spark_row_bins::kPackedValues;
using spark_row_bins::packed_words;

// Value k of the words `words` (rows of each) into out[k], -1 for kNoValue.
void unpack(const std::vector<const int64_t *> &words, int64_t rows, std::vector<std::vector<int32_t>> &out) {
    for (size_t k = 0; k < out.size(); ++k) {
        const int64_t *word = words[k / (size_t)kPackedValues];
        const unsigned shift = (unsigned)(kPackedBits * (int64_t)(k % (size_t)kPackedValues));
        std::vector<int32_t> &values = out[k];
        values.resize((size_t)rows);
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t value = (int32_t)(((uint64_t)word[r] >> shift) & (uint64_t)kNoValue);
            values[(size_t)r] = value == kNoValue ? -1 : value;
        }
    }
}

// A batch of (r: range, b: its cells as bytes) from each range's bytes.
nb::object range_batch(const std::vector<std::string> &blobs) {
    nb::list out;
    out.append(spark_ks_walk::range_rows(blobs));
    return nb::iter(out);
}

template <class T>
void append_word(std::string &into, T value) {
    into.append(reinterpret_cast<const char *>(&value), sizeof(T));
}

// The body of a level's count on an executor (bound to the level's plan,
// given the partition's Arrow batches): the partition's nonzero cells of
// each range as one row (r: the range, b: pairs of 32-bit whole numbers, the
// cell's place in its range and its rows).
nb::object level_cells(nb::handle plan_bytes, nb::handle batches) {
    const LevelPlan plan = decoded_plan(plan_bytes);
    const int64_t values = plan.features + 1 + plan.class_columns;
    const Py_ssize_t wanted = (Py_ssize_t)(plan.packed ? packed_words(values) : values);
    std::vector<uint32_t> cells((size_t)plan.cells, 0);
    std::vector<std::string> blobs((size_t)plan.ranges);
    int64_t counted = 0;  // a cell gains at most one per row: flushed before it could overflow
    auto flush = [&]() {
        for (size_t c = 0; c < cells.size(); ++c)
            if (cells[c]) {
                std::string &blob = blobs[c / (size_t)plan.span];
                append_word(blob, (uint32_t)(c % (size_t)plan.span));
                append_word(blob, cells[c]);
                cells[c] = 0;
            }
        counted = 0;
    };
    nb::object to_whole = plan.packed ? imp("numpy.int64") : imp("numpy.int32");
    nb::object contiguous = imp("numpy.ascontiguousarray");
    const kernels::NumKind kind = plan.packed ? kernels::NumKind::I64 : kernels::NumKind::I32;
    std::vector<std::vector<int32_t>> unpacked(plan.packed ? (size_t)values : 0);
    auto count = [&](const std::vector<const int32_t *> &columns, int64_t rows) {
        nb::gil_scoped_release unlocked;
        if (counted + rows >= (int64_t)std::numeric_limits<uint32_t>::max()) flush();
        count_rows(plan, columns, rows, cells);
        counted += rows;
    };
    const char *refusal = "A level's rows are its bin columns, the side and the class columns.";
    for (nb::handle batch : nb::iter(batches)) {
        if (plan.in_bytes) {
            // (r, b): b a batch's rows, then its words, word by word
            if (nb::cast<Py_ssize_t>(batch.attr("num_columns")) != 2) raise_value_error(refusal);
            const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
            spark_arrow::TextColumn held;
            spark_arrow::read_text(batch.attr("column")(nb::int_(1)), rows, held, "A level's count", refusal, true);
            std::vector<int64_t> words;
            for (int64_t row = 0; row < rows; ++row) {
                if (!held.present(row)) raise_value_error(refusal);
                const std::string_view bytes = held.value(row);
                int64_t batch_rows = -1;
                if (bytes.size() >= 8) std::memcpy(&batch_rows, bytes.data(), 8);
                if (batch_rows < 0 || (bytes.size() - 8) / 8 / (size_t)wanted != (size_t)batch_rows ||
                    (bytes.size() - 8) != (size_t)batch_rows * (size_t)wanted * 8)
                    raise_value_error(refusal);
                words.resize((size_t)(batch_rows * wanted));
                if (!words.empty()) std::memcpy(words.data(), bytes.data() + 8, words.size() * 8);
                std::vector<const int64_t *> columns;
                for (Py_ssize_t w = 0; w < wanted; ++w) columns.push_back(words.data() + w * batch_rows);
                {
                    nb::gil_scoped_release unlocked;
                    unpack(columns, batch_rows, unpacked);
                }
                std::vector<const int32_t *> read;
                for (const std::vector<int32_t> &column : unpacked) read.push_back(column.data());
                count(read, batch_rows);
            }
            continue;
        }
        if (nb::cast<Py_ssize_t>(batch.attr("num_columns")) != wanted)
            raise_value_error(refusal);
        const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
        std::vector<nb::object> owners;
        std::vector<const void *> read;
        for (Py_ssize_t i = 0; i < wanted; ++i) {
            nb::object column = kw_call(batch.attr("column")(nb::int_(i)).attr("to_numpy"), {}, {{"zero_copy_only", nb::bool_(false)}});
            owners.push_back(kw_call(contiguous, {column}, {{"dtype", to_whole}}));
            arrays::NumericView view;
            if (!arrays::numeric_view(owners.back(), view) || view.view.kind != kind || view.view.size != rows ||
                (rows > 0 && view.view.stride != 1))
                raise_type_error("Expected whole numbers from Spark.");
            read.push_back(view.view.data);
        }
        std::vector<const int32_t *> columns;
        if (plan.packed) {
            std::vector<const int64_t *> words;
            for (const void *data : read) words.push_back(static_cast<const int64_t *>(data));
            {
                nb::gil_scoped_release unlocked;
                unpack(words, rows, unpacked);
            }
            for (const std::vector<int32_t> &column : unpacked) columns.push_back(column.data());
        } else {
            for (const void *data : read) columns.push_back(static_cast<const int32_t *>(data));
        }
        count(columns, rows);
    }
    {
        nb::gil_scoped_release unlocked;
        flush();
    }
    return range_batch(blobs);
}

// A binary value's bytes read in place through the buffer protocol (a
// level's cells reach the driver as a few values of tens of megabytes: a
// copy of each as a Python bytes object would double the driver's peak);
// false where `value` is missing or holds no bytes.
bool read_bytes(arrays::HeldBuffer &held, nb::handle value) {
    nb::object buffer = PyBytes_Check(value.ptr()) ? nb::borrow(value)
                        : nb::hasattr(value, "as_buffer") ? nb::object(value.attr("as_buffer")())
                                                          : nb::object(nb::none());
    return !buffer.is_none() && held.hold(buffer);
}

// Calls `each(range, bytes, size)` for every row (r, b) of a batch or table
// of ranges and their cells' bytes (read in place), refusing in `refusal`'s
// words a row whose range is not among the plan's or whose bytes are not
// whole `pair`s.
template <class Each>
void each_range(nb::handle rows, const LevelPlan &plan, Py_ssize_t pair, const char *refusal, Each &&each) {
    nb::object ranges = rows.attr("column")(nb::int_(0)).attr("to_pylist")();
    nb::object contents = rows.attr("column")(nb::int_(1));
    if (py_len(contents) != py_len(ranges)) raise_value_error(refusal);
    for (Py_ssize_t row = 0; row < py_len(ranges); ++row) {
        nb::object range = getitem(ranges, row), value = getitem(contents, row);
        arrays::HeldBuffer blob;
        if (range.is_none() || !truthy(nb::getattr(value, "is_valid", nb::bool_(true))) || !read_bytes(blob, value) ||
            (Py_ssize_t)blob.size() % pair != 0)
            raise_value_error(refusal);
        if (!PyLong_Check(range.ptr())) raise_value_error(refusal);
        const int64_t r = nb::cast<int64_t>(range);
        if (r < 0 || r >= plan.ranges) raise_value_error(refusal);
        each(r, reinterpret_cast<const char *>(blob.bytes()), (Py_ssize_t)blob.size());
    }
}

// The forms of a range's summed cells where the search asks for the shorter
// (the word their bytes open with).
constexpr uint32_t kDenseCells = 0, kPairedCells = 1;

// The sums of the ranges a partition holds (bound to the level's plan, given
// level_cells' rows): one row per range (r, b: the place of each nonzero cell
// in the range as a 32-bit whole number, then their rows as 64-bit ones).
// With `dense` the bytes open with a 32-bit word naming their form: where
// every sum fits in 32 bits and most cells hold rows, kDenseCells and the
// rows of every cell of the range in turn as 32-bit whole numbers (a third
// of the bytes of the pairs on a level whose cells nearly all hold rows,
// which is what reaches the driver), else kPairedCells and the pairs.
nb::object summed_cells(nb::handle plan_bytes, nb::handle batches, nb::handle dense_form) {
    const LevelPlan plan = decoded_plan(plan_bytes);
    const bool dense = truthy(dense_form);
    std::map<int64_t, std::vector<int64_t>> sums;
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<Py_ssize_t>(batch.attr("num_columns")) != 2)
            raise_value_error("A level's counted cells are a range and its bytes.");
        each_range(batch, plan, 8, "A level's counted cells are a range and its bytes.",
                   [&](int64_t r, const char *data, Py_ssize_t size) {
            const int64_t width = std::min(plan.span, plan.cells - r * plan.span);
            std::vector<int64_t> &sum = sums[r];
            if (sum.empty()) sum.assign((size_t)std::max<int64_t>(width, 0), 0);
            nb::gil_scoped_release unlocked;
            for (Py_ssize_t at = 0; at < size; at += 8) {
                uint32_t place, count;
                std::memcpy(&place, data + at, 4);
                std::memcpy(&count, data + at + 4, 4);
                if ((int64_t)place < width) sum[place] += count;
            }
        });
    }
    std::vector<std::string> blobs((size_t)plan.ranges);
    {
        nb::gil_scoped_release unlocked;
        for (auto &[r, sum] : sums) {
            size_t nonzero = 0;
            bool narrow = true;
            for (int64_t rows : sum) {
                nonzero += rows != 0;
                narrow = narrow && rows <= (int64_t)std::numeric_limits<uint32_t>::max();
            }
            std::string &blob = blobs[(size_t)r];
            if (dense && narrow && sum.size() < 3 * nonzero) {
                blob.resize(4 * (sum.size() + 1));
                std::memcpy(&blob[0], &kDenseCells, 4);
                for (size_t c = 0; c < sum.size(); ++c) {
                    const uint32_t rows = (uint32_t)sum[c];
                    std::memcpy(&blob[4 * (c + 1)], &rows, 4);
                }
                continue;
            }
            std::string places, counts;
            for (size_t c = 0; c < sum.size(); ++c)
                if (sum[c]) {
                    append_word(places, (uint32_t)c);
                    append_word(counts, sum[c]);
                }
            if (dense) append_word(blob, kPairedCells);
            blob += places;
            blob += counts;
        }
    }
    return range_batch(blobs);
}

// The most bytes of the partitions' counted cells (level_cells' pairs, at
// most 8 bytes a cell for each partition) a level brings to the driver
// without summing them in Spark (SEARCH_LEVEL_DRIVER_BYTES, read at each
// level): up to it, the shuffle that sums them (a job of its own, a fifth of
// a second a level on a table of 10^6 rows) costs more than the driver's
// native sum of the partitions' cells.
constexpr int64_t kDirectCellBytes = (int64_t)64 << 20;
constexpr const char *kDirectCellBytesName = "SEARCH_LEVEL_DRIVER_BYTES";

int64_t direct_cell_bytes() {
    return spark::count_setting(base_spark_dataset::base_spark_dataset_module.get().attr(kDirectCellBytesName),
                                kDirectCellBytesName, "a whole number of bytes");
}

// Adds level_cells' rows (a table of r, b: each range's pairs of a cell's
// place and its rows, 32-bit whole numbers each) into `cells`.
void add_partition_cells(nb::handle table, const LevelPlan &plan, std::vector<int64_t> &cells) {
    const char *refusal = "Expected a level's counted cells from Spark.";
    each_range(table, plan, 8, refusal, [&](int64_t r, const char *data, Py_ssize_t size) {
        const int64_t first = r * plan.span;
        nb::gil_scoped_release unlocked;
        for (Py_ssize_t at = 0; at < size; at += 8) {
            uint32_t place, count;
            std::memcpy(&place, data + at, 4);
            std::memcpy(&count, data + at + 4, 4);
            const int64_t cell = first + (int64_t)place;
            if ((int64_t)place < plan.span && cell < (int64_t)cells.size()) cells[(size_t)cell] += count;
        }
    });
}

// Adds summed_cells' rows in their `dense` forms (a table of r, b) into `cells`.
void add_summed_cells(nb::handle table, const LevelPlan &plan, std::vector<int64_t> &cells) {
    const char *refusal = "Expected a level's summed cells from Spark.";
    each_range(table, plan, 4, refusal, [&](int64_t r, const char *data, Py_ssize_t size) {
        uint32_t form = kPairedCells + 1;
        if (size >= 4) std::memcpy(&form, data, 4);
        data += 4;
        size -= 4;
        if (form != kDenseCells && (form != kPairedCells || size % 12 != 0)) raise_value_error(refusal);
        const int64_t first = r * plan.span;
        nb::gil_scoped_release unlocked;
        if (form == kDenseCells) {
            const int64_t width = size / 4;
            for (int64_t k = 0; k < width; ++k) {
                uint32_t count;
                std::memcpy(&count, data + 4 * k, 4);
                const int64_t cell = first + k;
                if (cell < (int64_t)cells.size()) cells[(size_t)cell] += count;
            }
            return;
        }
        const int64_t pairs = size / 12;
        for (int64_t k = 0; k < pairs; ++k) {
            uint32_t place;
            int64_t count;
            std::memcpy(&place, data + 4 * k, 4);
            std::memcpy(&count, data + 4 * pairs + 8 * k, 8);
            const int64_t cell = first + (int64_t)place;
            if (cell < (int64_t)cells.size()) cells[(size_t)cell] += count;
        }
    });
}

// defined in the executors' module: a Python worker imports the module of
// the function it runs before its first task, and the Spark datasets' module
// brings pandas, SciPy and PySpark ML with it (half a second a worker)
constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject level_cells_function{executors_module, "_level_cells"};
ModuleObject summed_cells_function{executors_module, "_summed_cells"};

A::DriftLevelCounts drift_level(nb::handle state, const std::vector<A::BinnedFeature> &binned,
                                const std::vector<A::ScoredColumn> &scored, const std::vector<A::NodeRule> &nodes,
                                const std::vector<int64_t> &groups, const std::vector<int64_t> &scored_of) {
    A::DriftLevelCounts out;
    lay_out(out, binned);
    std::vector<int64_t> node_classes(nodes.size(), 0);
    for (size_t n = 0; n < nodes.size(); ++n) {
        const size_t j = scored_of.empty() ? 0 : (size_t)scored_of[n];
        if (j >= scored.size()) raise_value_error("A node's scored column is not among the search's.");
        node_classes[n] = scored[j].classes();
    }
    out.allocate(node_classes);
    if (binned.empty() || nodes.empty()) return out;
    // each node's class column: the one column, or its scored column's
    nb::list names = nb::borrow<nb::list>(state["classes"]);
    const int64_t class_columns = (int64_t)py_len(names);
    std::vector<int64_t> column_of(nodes.size(), 0);
    for (size_t n = 0; n < nodes.size(); ++n) {
        column_of[n] = class_columns == 1 || scored_of.empty() ? 0 : scored_of[n];
        if (column_of[n] >= class_columns) raise_value_error("A node's scored column is not among the search's.");
    }
    // the values the count reads (every bin, the side, every class column),
    // four to a 64-bit word where each fits in 16 bits: the Arrow batches
    // that carry them from the JVM to the count cost a quarter of the
    // columns' conversions, most of a level's time on the executors
    bool packed = true;
    for (int64_t bins : out.bins) packed = packed && bins < kNoValue;
    for (int64_t classes : node_classes) packed = packed && classes < kNoValue;
    // the projection is the same at every level of a search: built once and
    // kept beside the bins (each of its expressions is a few calls into the
    // JVM, thousands for a level of many features)
    // (the bins computed on the executors are read as they are stored,
    // packed: every bin and class of theirs is below kNoValue)
    const bool in_bytes = PyDict_Check(state.ptr()) && PyDict_GetItemString(state.ptr(), "bins_in_bytes");
    if (in_bytes && !packed) raise_value_error("A level's bins in bytes are packed.");
    const char *key = in_bytes ? "rows" : packed ? "level_words" : "level_values";
    PyObject *kept = PyDict_Check(state.ptr()) ? PyDict_GetItemString(state.ptr(), key) : nullptr;
    nb::object rows;
    if (kept) {
        rows = nb::borrow(kept);
    } else {
        // SQL text over our own columns, one expression a word
        std::vector<std::string> values;
        for (size_t f = 0; f < binned.size(); ++f) values.push_back(kernels::quote_spark_identifier(bin_alias(f)));
        values.push_back("`_s`");
        for (Py_ssize_t k = 0; k < class_columns; ++k) values.push_back(kernels::quote_spark_identifier(nb::cast<std::string>(names[k])));
        nb::list selected;
        if (packed) {
            const std::string none = "CAST(" + std::to_string(kNoValue) + " AS BIGINT)";
            for (int64_t w = 0; w < packed_words((int64_t)values.size()); ++w) {
                std::string word;
                for (int64_t k = w * kPackedValues; k < std::min<int64_t>((w + 1) * kPackedValues, (int64_t)values.size()); ++k) {
                    const std::string c = "CAST(" + values[(size_t)k] + " AS BIGINT)";
                    std::string value = "CASE WHEN " + c + " IS NOT NULL AND " + c + " >= 0 AND " + c + " < " +
                                        std::to_string(kNoValue) + " THEN " + c + " ELSE " + none + " END";
                    if (k % kPackedValues)
                        value = "shiftleft(" + value + ", " + std::to_string(kPackedBits * (k % kPackedValues)) + ")";
                    word = word.empty() ? value : "(" + word + ") | (" + value + ")";
                }
                selected.append(sql_expression(word + " AS " + kernels::quote_spark_identifier("_w" + std::to_string(w))));
            }
        } else {
            for (size_t k = 0; k < values.size(); ++k)
                selected.append(sql_expression("coalesce(CAST(" + values[k] + " AS INT), -1) AS " + kernels::quote_spark_identifier("_c" + std::to_string(k))));
        }
        rows = call_kw(state["rows"].attr("select"), nb::tuple(selected), nb::dict());
        state[key] = rows;
    }
    // the first level stores every row's bins: where Spark's SQL computes
    // them, planning the rows under adaptive execution computes and stores
    // them (see unfused), and that planning and the count are made without
    // fusion (the executors' pass of the bins knows its partitions, and its
    // small projection is faster fused)
    const bool unfused_level = !PyDict_Check(state.ptr()) || !PyDict_GetItemString(state.ptr(), "row_partitions");
    if (unfused_level) {
        auto partitions = [&]() { return rows.attr("rdd").attr("getNumPartitions")(); };
        state["row_partitions"] = unfused(rows, partitions);
    }
    // each partition's cells straight to the driver where all of them are
    // at most SEARCH_LEVEL_DRIVER_BYTES, else summed in Spark first, in as many ranges
    // as the session's shuffle partitions (each range's places within 32 bits)
    const int64_t row_partitions = nb::cast<int64_t>(nb::int_(state["row_partitions"]));
    const int64_t most_span = (int64_t)std::numeric_limits<uint32_t>::max();
    const int64_t fewest_ranges = std::max<int64_t>(1, ((int64_t)out.cells.size() + most_span - 1) / most_span);
    const bool direct = (double)row_partitions * (double)out.cells.size() * 8.0 <= (double)direct_cell_bytes();
    const int64_t ranges = direct ? fewest_ranges : std::max(fewest_ranges, spark::shuffle_partitions(rows));
    const std::vector<int64_t> plan = encoded_plan(out, nodes, groups, column_of, class_columns, ranges, packed, in_bytes);
    nb::bytes plan_bytes(reinterpret_cast<const char *>(plan.data()), plan.size() * sizeof(int64_t));
    nb::object partial = imp("functools.partial");
    nb::object cells = rows.attr("mapInArrow")(partial(level_cells_function.get(), plan_bytes), nb::str("r int, b binary"));
    if (!direct)
        cells = cells.attr("repartition")(nb::int_(ranges), col("r"))
                    .attr("mapInArrow")(kw_call(partial, {summed_cells_function.get(), plan_bytes}, {{"dense", nb::bool_(true)}}),
                                        nb::str("r int, b binary"));
    // the Arrow batches that carry the rows to the count cut by rows alone
    // (the JVM's sizing of each batch by its bytes, row by row, costs a
    // third of a small level's time); the first level's count stores every
    // row's bins (see unfused)
    auto collect = [&]() {
        return spark_ks_walk::with_batches_cut_by_rows(rows, [&]() { return nb::object(cells.attr("toArrow")()); });
    };
    nb::object counted = unfused_level ? unfused(rows, collect) : collect();
    if (direct)
        add_partition_cells(counted, decoded_plan(plan_bytes), out.cells);
    else
        add_summed_cells(counted, decoded_plan(plan_bytes), out.cells);
    return out;
}

// The bins of every row are persisted (small whole numbers, read by every
// level) beside the rows they were computed from: a level's count then reads
// the bins, not the lookups and buckets that compute them, which would
// outgrow the generated code of the count on a table of many features.
void finish(nb::handle state) {
    state["rows"].attr("unpersist")();
    nb::object persisted = nb::borrow(PyDict_Check(state.ptr()) ? PyDict_GetItemString(state.ptr(), "persisted") : nullptr);
    if (persisted.is_valid()) persisted.attr("unpersist")();
}

}  // namespace

void register_level_counts(nb::module_ &m) {
    level_cells_function.define(m, fn(m, "_level_cells", Sig().a("plan").a("batches"), &level_cells,
                                      {"", "", "One partition's cells of a level of the drift search."}));
    summed_cells_function.define(m, fn(m, "_summed_cells", Sig().a("plan").a("batches").a("dense", nb::bool_(false)), &summed_cells,
                                       {"", "", "The sums of a level's cells, range by range."}));
}

void register_spark_segment_search(nb::module_ &m) {
    // the most bytes of a search level's counted cells of every partition
    // that reach the driver as they are (read at each level; above, Spark
    // sums them first)
    m.attr(kDirectCellBytesName) = nb::int_(kDirectCellBytes);
    A::register_segment_search(datasets::data_backend_enum.get().attr("SPARK"),
                               A::SegmentSearchBackend{&applies, &prepare, &level, &finish});
    A::register_drift_segment_search(datasets::data_backend_enum.get().attr("SPARK"),
                                     A::DriftSegmentSearchBackend{&drift_applies, &prepare_drift, &drift_level, &finish,
                                                                  &prepare_drift_features});
}

}  // namespace zq::spark_segment_search
