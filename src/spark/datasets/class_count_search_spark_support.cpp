// The Spark datasets' answers to the class-count segment search primitives
// (core/datasets/aggregate_primitives_support.h), over every row of the
// dataset (its _all_data, the union of its splits):
//
// - prepare: the features, the target and each row's place in the dataset's
//   order are persisted once; one aggregation gives every feature's
//   approximate number of distinct values, its approximate quantiles and the
//   distinct values of the categorical features, one more the distinct
//   values of the numeric features that hold at most the bins asked for
//   (each its own bin), and one grouped count the target's classes with the
//   place of each one's first row;
// - level: one grouped count over (node, feature, bin, class) of an array
//   with one entry per feature, with the first row of each group;
// - split: the rows of each split node move to its children through a
//   broadcast join with the level's splits (one row per split node), so no
//   query grows with the number of nodes: the Spark jobs of a tree grow with
//   its depth, not with its features or candidate segments.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "host/arrays.h"
#include "spark/datasets/class_count_search_spark_support.h"
#include "spark/datasets/feature_bins_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>

namespace zq::spark_class_counts {

namespace {

namespace A = zq::primitives;
using spark_feature_bins::bin_alias;
using spark_feature_bins::feature_alias;
using spark_feature_bins::missing_test;
using spark_feature_bins::numeric_type;
using spark_feature_bins::present;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }
nb::object expr(const std::string &text) { return F().attr("expr")(nb::str(text.c_str(), text.size())); }

// A value's place among `values` (a map lookup); the missing rows (and a
// value the map lacks) the place past the values.
nb::object place_among(const nb::object &c, nb::handle values, bool numeric) {
    nb::list pairs;
    Py_ssize_t place = 0;
    for (nb::handle value : values) {
        pairs.append(lit(value));
        pairs.append(lit(nb::int_(place++)));
    }
    nb::object missing = lit(nb::int_(place));
    if (place == 0) return missing;
    nb::object lookup = call_kw(F().attr("create_map"), nb::tuple(pairs), nb::dict());
    return F().attr("coalesce")(F().attr("when")(present(c, numeric), F().attr("element_at")(lookup, c)), missing);
}

// A continuous feature's bin: the number of its finite bounds below the
// value (bin k holds bounds[k - 1] < x <= bounds[k]), the missing rows the
// bin past them all. The bounds are double literals of the interpreter's
// shortest round-trip text, so the query compares the very doubles.
nb::object continuous_bin(size_t i, const A::BinnedFeature &feature) {
    const std::string x = "CAST(`" + feature_alias(i) + "` AS DOUBLE)";
    std::string bounds;
    for (double bound : feature.bounds) {
        if (!std::isfinite(bound)) continue;
        bounds += (bounds.empty() ? "" : ", ") + zq::repr(nb::float_(bound)) + "D";
    }
    const std::string missing = std::to_string(feature.bins());
    std::string bin = bounds.empty() ? std::string("0") : "size(filter(array(" + bounds + "), b -> b < " + x + "))";
    return expr("CASE WHEN " + x + " IS NULL OR isnan(" + x + ") THEN " + missing + " ELSE " + bin + " END");
}

nb::object prepare(nb::handle dataset, const std::vector<nb::object> &features, const std::vector<bool> &categorical,
                   int64_t bins, const A::Sample &sample, std::vector<A::BinnedFeature> &binned, nb::list &classes,
                   int64_t &rows) {
    nb::object frame = dataset.attr("_all_data");
    if (sample.rows > 0) {
        const double total = nb::cast<double>(nb::float_(dataset.attr("number_of_samples")));
        if (total > (double)sample.rows)
            frame = frame.attr("sample")(nb::bool_(false), nb::float_((double)sample.rows / total), nb::int_(sample.seed));
    }
    nb::object target = dataset.attr("target_name");
    if (target.is_none()) return nb::none();
    nb::list selected;
    std::vector<bool> numeric(features.size());
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object type_name = spark::type_name_of(frame, features[i]);
        numeric[i] = numeric_type(type_name);
        // a continuous feature of another type (a truth value, a text the
        // core reads as numbers) and a categorical one of a type the map
        // lookup does not key (an array, a struct) are read on the rows
        if (!categorical[i] && !numeric[i]) return nb::none();
        if (categorical[i] && !numeric[i] && !py_eq(type_name, nb::str("string")) && !py_eq(type_name, nb::str("boolean")))
            return nb::none();
        selected.append(spark::column(features[i]).attr("alias")(nb::str(feature_alias(i).c_str())));
    }
    const bool numeric_target = numeric_type(spark::type_name_of(frame, target));
    selected.append(spark::column(target).attr("alias")("_y0"));
    selected.append(F().attr("monotonically_increasing_id")().attr("alias")("_r"));
    nb::object picked = call_kw(frame.attr("select"), nb::tuple(selected), nb::dict()).attr("persist")();

    // one aggregation: per feature its distinct values (categories) or its
    // approximate distinct values and quantiles (numbers); one more the
    // distinct values of the numeric features that hold few, as the column
    // holds them (whole numbers of an integral column)
    nb::object first;
    spark_feature_bins::find_feature_bins(picked, features, categorical, numeric, bins, bins, nb::list(), true, binned,
                                          first);
    rows = nb::cast<int64_t>(nb::int_(getitem(first, 0)));
    // the target's classes in the order of their first rows (null and NaN one
    // missing class)
    nb::object y = col("_y0");
    nb::object key = F().attr("when")(present(y, numeric_target), y);
    nb::object found_classes = picked.attr("groupBy")(key.attr("alias")("_k"))
                                   .attr("agg")(F().attr("min")(col("_r")).attr("alias")("_m"))
                                   .attr("collect")();
    std::vector<std::pair<int64_t, nb::object>> ordered;
    for (nb::handle row : found_classes)
        ordered.emplace_back(nb::cast<int64_t>(nb::int_(getitem(row, 1))), nb::borrow(getitem(row, 0)));
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    nb::list present_classes;
    Py_ssize_t missing_place = -1;
    for (const auto &[place, value] : ordered) {
        if (value.is_none()) missing_place = py_len(classes);
        else present_classes.append(value);
        classes.append(value);
    }
    // each class's code: its place among the classes
    nb::list codes_pairs;
    Py_ssize_t code = 0;
    for (nb::handle value : classes) {
        if (!value.is_none()) {
            codes_pairs.append(lit(value));
            codes_pairs.append(lit(nb::int_(code)));
        }
        ++code;
    }
    nb::object class_code = lit(nb::int_(missing_place < 0 ? 0 : missing_place));
    if (py_len(present_classes) > 0) {
        nb::object lookup = call_kw(F().attr("create_map"), nb::tuple(codes_pairs), nb::dict());
        class_code = F().attr("when")(present(y, numeric_target), F().attr("element_at")(lookup, y)).attr("otherwise")(class_code);
    }
    nb::list kept;
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object bin = binned[i].categorical ? place_among(col(feature_alias(i)), binned[i].values, numeric[i])
                                               : continuous_bin(i, binned[i]);
        kept.append(bin.attr("cast")("int").attr("alias")(nb::str(bin_alias(i).c_str())));
    }
    kept.append(class_code.attr("cast")("int").attr("alias")("_c"));
    kept.append(col("_r"));
    kept.append(lit(nb::int_(0)).attr("cast")("long").attr("alias")("_n"));
    nb::object binned_rows = call_kw(picked.attr("select"), nb::tuple(kept), nb::dict()).attr("persist")();
    nb::dict state;
    state["rows"] = binned_rows;
    nb::list held;
    held.append(picked);
    held.append(binned_rows);
    state["held"] = held;
    state["stale"] = nb::list();
    return std::move(state);
}

A::ClassTallies level(nb::handle state, const std::vector<A::BinnedFeature> &binned, int64_t classes, size_t nodes) {
    A::ClassTallies out;
    out.classes = classes;
    for (const A::BinnedFeature &feature : binned) {
        out.offset.push_back(out.width);
        out.bins.push_back(feature.bins() + 1);
        out.width += feature.bins() + 1;
    }
    out.counts.assign(nodes * (size_t)out.width * (size_t)classes, 0);
    out.first.assign(nodes * (size_t)out.width, -1);
    if (binned.empty() || nodes == 0 || classes == 0) return out;
    nb::list entries;
    for (size_t f = 0; f < binned.size(); ++f)
        entries.append(F().attr("struct")(lit(nb::int_((int64_t)f)).attr("alias")("k"), col(bin_alias(f)).attr("alias")("b")));
    nb::object rows = state["rows"];
    nb::object marked = rows.attr("select")(col("_n"), col("_c"), col("_r"),
                                            F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries), nb::dict())).attr("alias")("e"));
    nb::object counted = marked.attr("groupBy")(col("_n"), col("e.k").attr("alias")("k"), col("e.b").attr("alias")("b"), col("_c"))
                             .attr("agg")(F().attr("count")(lit(nb::int_(1))).attr("alias")("count"),
                                          F().attr("min")(col("_r")).attr("alias")("first"));
    nb::object frame = spark::to_pandas(counted);
    // the rows of the levels before this one are no longer read
    for (nb::handle stale : nb::borrow<nb::list>(state["stale"])) stale.attr("unpersist")();
    state["stale"] = nb::list();
    const Py_ssize_t found = py_len(frame);
    std::vector<nb::object> kept;
    std::vector<const int64_t *> columns;
    for (const char *name : {"_n", "k", "b", "_c", "count", "first"}) {
        nb::object array = kw_call(imp("numpy.ascontiguousarray"), {getitem(frame, nb::str(name)).attr("fillna")(-1)},
                                   {{"dtype", imp("numpy.int64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected whole numbers from Spark.");
        columns.push_back(static_cast<const int64_t *>(view.view.data));
        kept.push_back(array);
    }
    for (Py_ssize_t r = 0; r < found; ++r) {
        const int64_t n = columns[0][r], f = columns[1][r], b = columns[2][r], c = columns[3][r];
        if (n < 0 || (size_t)n >= nodes || f < 0 || f >= (int64_t)binned.size() || b < 0 || b >= out.bins[(size_t)f] ||
            c < 0 || c >= classes)
            continue;
        const size_t cell = out.cell((size_t)n, (size_t)f, b);
        out.counts[cell * (size_t)classes + (size_t)c] += columns[4][r];
        const int64_t place = columns[5][r];
        if (out.first[cell] < 0 || place < out.first[cell]) out.first[cell] = place;
    }
    return out;
}

void split(nb::handle state, const std::vector<A::BinnedFeature> &binned, const std::vector<A::NodeSplit> &splits) {
    nb::object rows = state["rows"];
    nb::list table;
    for (const A::NodeSplit &s : splits)
        table.append(nb::make_tuple(nb::int_(s.node), nb::int_(s.feature), nb::int_(s.bin), nb::int_(s.categorical ? 1 : 0),
                                    nb::int_(s.first_child), nb::int_(binned[(size_t)s.feature].bins())));
    nb::object session = rows.attr("sparkSession");
    nb::object chosen = session.attr("createDataFrame")(
        table, nb::str("_sn long, _sf int, _sk int, _st int, _sc long, _sm int"));
    nb::object joined = rows.attr("join")(F().attr("broadcast")(chosen), rows.attr("__getitem__")("_n").attr("__eq__")(chosen.attr("__getitem__")("_sn")), "inner");
    std::string bins_array;
    for (size_t f = 0; f < binned.size(); ++f) bins_array += (f ? ", " : "") + std::string("`") + bin_alias(f) + "`";
    const std::string bin = "element_at(array(" + bins_array + "), `_sf` + 1)";
    nb::object child = expr("CASE WHEN `_st` = 1 THEN (CASE WHEN " + bin + " = `_sk` THEN `_sc` ELSE `_sc` + 1 END) "
                            "WHEN " + bin + " <= `_sk` THEN `_sc` WHEN " + bin + " < `_sm` THEN `_sc` + 1 ELSE -1 END");
    nb::list kept;
    for (size_t f = 0; f < binned.size(); ++f) kept.append(col(bin_alias(f)));
    kept.append(col("_c"));
    kept.append(col("_r"));
    kept.append(child.attr("cast")("long").attr("alias")("_n"));
    nb::object moved = call_kw(joined.attr("select"), nb::tuple(kept), nb::dict())
                           .attr("where")(col("_n").attr("__ge__")(nb::int_(0)))
                           .attr("persist")();
    // the level's rows stay until the next count has read the new ones
    nb::borrow<nb::list>(state["stale"]).append(rows);
    nb::borrow<nb::list>(state["held"]).append(moved);
    state["rows"] = moved;
}

void finish(nb::handle state) {
    for (nb::handle held : nb::borrow<nb::list>(state["held"])) held.attr("unpersist")();
}

}  // namespace

void register_spark_class_count_search() {
    A::register_class_count_search(datasets::data_backend_enum.get().attr("SPARK"),
                                   A::ClassCountSearchBackend{&prepare, &level, &split, &finish});
}

}  // namespace zq::spark_class_counts
