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
//   features or candidate segments.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "host/arrays.h"
#include "spark/datasets/segment_search_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>

namespace zq::spark_segment_search {

namespace {

namespace A = zq::primitives;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }
std::string feature_alias(size_t i) { return "_f" + std::to_string(i); }
std::string bin_alias(size_t i) { return "_b" + std::to_string(i); }

bool is_spark_model(nb::handle model) {
    return !model.is_none() && nb::hasattr(model, "features") && nb::hasattr(model, "prediction_label") &&
           zq::isinstance(model.attr("features"), spark::frame_type());
}

bool numeric_type(nb::handle type_name) {
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

bool applies(nb::handle dataset, nb::handle model) {
    if (!zq::isinstance(nb::getattr(dataset, "_validation_data", nb::none()), spark::frame_type())) return false;
    if (model.is_none()) return truthy(dataset.attr("has_predictions"));
    return is_spark_model(model);
}

nb::object missing_test(const nb::object &c, bool numeric) {
    nb::object missing = c.attr("isNull")();
    return numeric ? nb::object(missing | F().attr("isnan")(c)) : missing;
}

// The finite bounds of a continuous feature, ascending.
std::vector<double> finite_bounds(const std::vector<double> &bounds) {
    std::vector<double> finite;
    for (double bound : bounds)
        if (std::isfinite(bound)) finite.push_back(bound);
    return finite;
}

// A continuous feature's bin from its bucket `t` among the negated finite
// bounds (Spark's Bucketizer buckets -x with splits -inf, -b[q-1], ...,
// -b[0], +inf, the missing rows, held as NaN, in bucket q + 1): bucket 0
// holds the values above every finite bound (the last bin), bucket t the
// values in (b[q-t-1], b[q-t]], the bin q - t.
nb::object continuous_bin(const nb::object &t, const std::vector<double> &bounds) {
    const int64_t bins = (int64_t)bounds.size(), q = (int64_t)finite_bounds(bounds).size();
    return F().attr("when")(t.attr("__eq__")(nb::int_(q + 1)), lit(nb::int_(bins)))
        .attr("when")(t.attr("__eq__")(nb::int_(0)), lit(nb::int_(bins - 1)))
        .attr("otherwise")(lit(nb::int_(q)) - t.attr("cast")("long"));
}

// A categorical feature's bin: its value's place among the values (a map
// lookup); the missing rows the bin past the values.
nb::object categorical_bin(const nb::object &c, nb::handle values, bool numeric) {
    nb::list pairs;
    Py_ssize_t place = 0;
    for (nb::handle value : values) {
        pairs.append(lit(value));
        pairs.append(lit(nb::int_(place++)));
    }
    nb::object missing = lit(nb::int_(place));
    if (place == 0) return missing;
    nb::object lookup = call_kw(F().attr("create_map"), nb::tuple(pairs), nb::dict());
    return F().attr("when")(missing_test(c, numeric), missing).attr("otherwise")(F().attr("element_at")(lookup, c));
}

struct State {
    nb::object rows;  // persisted: the bin columns, the label, the prediction and the protected values
    nb::object label_type, prediction_type, protected_type;
    bool with_protected = false;
};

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

    // one aggregation: the rows, and per feature its approximate distinct
    // values and quantiles (numbers) or its distinct values (categories)
    nb::list fractions;
    for (int64_t k = 1; k < bins; ++k) fractions.append(nb::float_((double)k / (double)bins));
    nb::list aggregations;
    aggregations.append(F().attr("count")(lit(nb::int_(1))));
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object c = col(feature_alias(i));
        if (categorical[i]) {
            aggregations.append(F().attr("collect_set")(F().attr("when")(missing_test(c, numeric[i]).attr("__invert__")(), c)));
        } else {
            nb::object present = F().attr("when")(missing_test(c, true).attr("__invert__")(), c.attr("cast")("double"));
            aggregations.append(F().attr("approx_count_distinct")(present));
            aggregations.append(F().attr("percentile_approx")(present, fractions, nb::int_(10000)));
        }
    }
    nb::object first = call_kw(picked.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")()[0];
    rows = nb::cast<int64_t>(nb::int_(getitem(first, 0)));
    binned.assign(features.size(), A::BinnedFeature());
    std::vector<size_t> few;
    Py_ssize_t at = 1;
    nb::object sorted = imp("builtins.sorted");
    for (size_t i = 0; i < features.size(); ++i) {
        A::BinnedFeature &feature = binned[i];
        feature.name = features[i];
        feature.categorical = categorical[i];
        if (categorical[i]) {
            nb::object values = getitem(first, at++);
            feature.values = nb::borrow<nb::list>(sorted(values.is_none() ? nb::object(nb::list()) : values));
            continue;
        }
        nb::object distinct = getitem(first, at++), quantiles = getitem(first, at++);
        if (!distinct.is_none() && nb::cast<int64_t>(nb::int_(distinct)) <= bins + bins / 4) few.push_back(i);
        std::vector<double> bounds;
        if (!quantiles.is_none())
            for (nb::handle q : quantiles)
                if (!q.is_none()) bounds.push_back(nb::cast<double>(nb::float_(q)));
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        bounds.push_back(INFINITY);
        feature.bounds = bounds;
    }
    // one more: the distinct values of the numeric features that hold few
    if (!few.empty()) {
        nb::list sets;
        for (size_t i : few) {
            nb::object c = col(feature_alias(i)).attr("cast")("double");
            sets.append(F().attr("collect_set")(F().attr("when")(missing_test(c, true).attr("__invert__")(), c)));
        }
        nb::object found = call_kw(picked.attr("agg"), nb::tuple(sets), nb::dict()).attr("collect")()[0];
        for (size_t k = 0; k < few.size(); ++k) {
            nb::object values = getitem(found, (Py_ssize_t)k);
            if (values.is_none() || (int64_t)py_len(values) > bins) continue;
            std::vector<double> exact;
            for (nb::handle value : values) exact.push_back(nb::cast<double>(nb::float_(value)));
            std::sort(exact.begin(), exact.end());
            if (exact.empty()) exact.push_back(0.0);
            binned[few[k]].bounds = exact;
            binned[few[k]].exact = true;
        }
    }
    // the continuous features bucketed by binary search in one transformer
    // (a CASE over a hundred bounds for each of many columns outgrows the
    // generated code's bounds): -x among the negated bounds, so that a bin
    // holds the values above one bound up to the next, the bound included
    nb::list negated, bucket_inputs, bucket_outputs, splits;
    nb::object buckets = picked;
    for (size_t i = 0; i < features.size(); ++i) {
        if (binned[i].categorical) continue;
        std::vector<double> finite = finite_bounds(binned[i].bounds);
        if (finite.empty()) continue;
        nb::object c = col(feature_alias(i)).attr("cast")("double");
        std::string input = "_x" + std::to_string(i), output = "_t" + std::to_string(i);
        negated.append(F().attr("when")(missing_test(c, true), lit(nb::float_(NAN))).attr("otherwise")(-c)
                           .attr("alias")(nb::str(input.c_str())));
        nb::list split;
        split.append(nb::float_(-INFINITY));
        for (size_t k = finite.size(); k-- > 0;) split.append(nb::float_(-finite[k]));
        split.append(nb::float_(INFINITY));
        splits.append(split);
        bucket_inputs.append(nb::str(input.c_str()));
        bucket_outputs.append(nb::str(output.c_str()));
    }
    if (py_len(negated) > 0) {
        negated.insert(0, col("*"));
        buckets = call_kw(picked.attr("select"), nb::tuple(negated), nb::dict());
        nb::object bucketizer = kw_call(imp("pyspark.ml.feature.Bucketizer"), {},
                                        {{"splitsArray", splits}, {"inputCols", bucket_inputs},
                                         {"outputCols", bucket_outputs}, {"handleInvalid", nb::str("keep")}});
        buckets = bucketizer.attr("transform")(buckets);
    }
    nb::list kept;
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object c = col(feature_alias(i));
        nb::object bin;
        if (binned[i].categorical)
            bin = categorical_bin(c, binned[i].values, numeric[i]);
        else if (finite_bounds(binned[i].bounds).empty())
            bin = F().attr("when")(missing_test(c, true), lit(nb::int_(binned[i].bins()))).attr("otherwise")(lit(nb::int_(0)));
        else
            bin = continuous_bin(col("_t" + std::to_string(i)), binned[i].bounds);
        kept.append(bin.attr("cast")("int").attr("alias")(nb::str(bin_alias(i).c_str())));
    }
    kept.append(col("_y"));
    kept.append(col("_p"));
    if (bias) kept.append(col("_g"));
    nb::object binned_rows = call_kw(buckets.attr("select"), nb::tuple(kept), nb::dict());
    nb::dict state;
    state["rows"] = binned_rows;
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

nb::object flags_of(nb::handle state, const A::RowFlags &flags) {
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

nb::object clause_test(const A::BinClause &clause, const std::vector<A::BinnedFeature> &binned) {
    nb::object b = col(bin_alias((size_t)clause.feature));
    nb::object bin = lit(nb::int_(clause.bin));
    switch (clause.test) {
    case A::BinTest::AtMost: return b.attr("__le__")(bin);
    case A::BinTest::Above:
        return b.attr("__gt__")(bin) & b.attr("__lt__")(lit(nb::int_(binned[(size_t)clause.feature].bins())));
    case A::BinTest::Equal: return b.attr("__eq__")(bin);
    case A::BinTest::Unequal: return b.attr("__ne__")(bin);
    }
    return lit(nb::bool_(true));
}

A::LevelTallies level(nb::handle state, const A::RowFlags &flags, const std::vector<A::BinnedFeature> &binned,
                      const std::vector<A::NodeRule> &nodes) {
    A::LevelTallies out;
    out.features = (int64_t)binned.size();
    for (const A::BinnedFeature &feature : binned) {
        out.offset.push_back(out.width);
        out.bins.push_back(feature.bins() + 1);
        out.width += feature.bins() + 1;
    }
    out.cells.assign(nodes.size() * (size_t)out.width, std::array<int64_t, 16>{});
    if (binned.empty() || nodes.empty()) return out;
    nb::object node = nb::none();
    for (size_t n = nodes.size(); n-- > 0;) {
        nb::object test = lit(nb::bool_(true));
        for (const A::BinClause &clause : nodes[n]) test = test & clause_test(clause, binned);
        node = node.is_none() ? nb::object(F().attr("when")(test, lit(nb::int_((int64_t)n))))
                              : nb::object(F().attr("when")(test, lit(nb::int_((int64_t)n))).attr("otherwise")(node));
    }
    nb::list entries;
    for (size_t f = 0; f < binned.size(); ++f)
        entries.append(F().attr("struct")(lit(nb::int_((int64_t)f)).attr("alias")("k"), col(bin_alias(f)).attr("alias")("b")));
    nb::object rows = state["rows"];
    nb::object marked = rows.attr("select")(node.attr("alias")("_n"), flags_of(state, flags).attr("alias")("_c"),
                                            F().attr("explode")(call_kw(F().attr("array"), nb::tuple(entries), nb::dict())).attr("alias")("e"));
    nb::object counted = marked.attr("where")(col("_n").attr("isNotNull")())
                             .attr("groupBy")(col("_n"), col("e.k").attr("alias")("k"), col("e.b").attr("alias")("b"), col("_c"))
                             .attr("count")();
    nb::object frame = spark::to_pandas(counted);
    const Py_ssize_t found = py_len(frame);
    std::vector<nb::object> kept;
    std::vector<const int64_t *> columns;
    for (const char *name : {"_n", "k", "b", "_c", "count"}) {
        nb::object array = kw_call(imp("numpy.ascontiguousarray"), {getitem(frame, nb::str(name)).attr("fillna")(-1)},
                                   {{"dtype", imp("numpy.int64")}});
        arrays::NumericView view;
        if (!arrays::numeric_view(array, view)) raise_type_error("Expected whole numbers from Spark.");
        columns.push_back(static_cast<const int64_t *>(view.view.data));
        kept.push_back(array);
    }
    for (Py_ssize_t r = 0; r < found; ++r) {
        const int64_t n = columns[0][r], f = columns[1][r], b = columns[2][r], code = columns[3][r];
        if (n < 0 || (size_t)n >= nodes.size() || f < 0 || f >= out.features || b < 0 || b >= out.bins[(size_t)f] ||
            code < 0 || code > 15)
            continue;
        out.at((size_t)n, (size_t)f, b)[(size_t)code] += columns[4][r];
    }
    return out;
}

void finish(nb::handle state) { state["persisted"].attr("unpersist")(); }

}  // namespace

void register_spark_segment_search() {
    A::register_segment_search(datasets::data_backend_enum.get().attr("SPARK"),
                               A::SegmentSearchBackend{&applies, &prepare, &level, &finish});
}

}  // namespace zq::spark_segment_search
