// Binning the features of a Spark segment search (see
// feature_bins_spark_support.h).
#include "spark/datasets/feature_bins_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>

namespace zq::spark_feature_bins {

namespace {

namespace A = zq::primitives;

const nb::object &F() { return spark::functions(); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str(), name.size())); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }

}  // namespace

std::string feature_alias(size_t i) { return "_f" + std::to_string(i); }
std::string bin_alias(size_t i) { return "_b" + std::to_string(i); }

bool numeric_type(nb::handle type_name) {
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

nb::object missing_test(const nb::object &c, bool numeric) {
    nb::object missing = c.attr("isNull")();
    return numeric ? nb::object(missing | F().attr("isnan")(c)) : missing;
}

nb::object present(const nb::object &c, bool numeric) { return missing_test(c, numeric).attr("__invert__")(); }

nb::object sql_expression(const std::string &text) { return F().attr("expr")(nb::str(text.c_str(), text.size())); }

namespace {

// A JSON array of texts.
std::string json_texts(const std::vector<std::string> &texts) {
    nb::list listed;
    for (const std::string &text : texts) listed.append(nb::str(text.c_str(), text.size()));
    return nb::cast<std::string>(imp("json.dumps")(listed));
}

// A JSON array of arrays of numbers as Spark's parameters read them: the
// interpreter's shortest round-trip text of each finite number (parsed back
// to the very double), "Inf" and "-Inf" for the infinities.
std::string json_splits(const std::vector<std::vector<double>> &splits) {
    std::string out = "[";
    for (size_t i = 0; i < splits.size(); ++i) {
        out += i ? ",[" : "[";
        for (size_t k = 0; k < splits[i].size(); ++k) {
            const double value = splits[i][k];
            if (k) out += ",";
            if (std::isnan(value)) raise_value_error("A bucket split is not a number.");
            if (std::isinf(value)) out += value > 0 ? "\"Inf\"" : "\"-Inf\"";
            else out += zq::repr(nb::float_(value));
        }
        out += "]";
    }
    return out + "]";
}

}  // namespace

nb::object bucketized(const nb::object &frame, const std::vector<std::vector<double>> &splits,
                      const std::vector<std::string> &inputs, const std::vector<std::string> &outputs) {
    nb::object session = frame.attr("sparkSession");
    nb::object bucketizer = session.attr("_jvm").attr("org").attr("apache").attr("spark").attr("ml").attr("feature")
                                .attr("Bucketizer")();
    bucketizer.attr("setSplitsArray")(bucketizer.attr("splitsArray")().attr("jsonDecode")(nb::str(json_splits(splits).c_str())));
    bucketizer.attr("setInputCols")(bucketizer.attr("inputCols")().attr("jsonDecode")(nb::str(json_texts(inputs).c_str())));
    bucketizer.attr("setOutputCols")(bucketizer.attr("outputCols")().attr("jsonDecode")(nb::str(json_texts(outputs).c_str())));
    bucketizer.attr("setHandleInvalid")("keep");
    return frame.attr("__class__")(bucketizer.attr("transform")(frame.attr("_jdf")), session);
}

namespace {

// The NumPy type that holds every one of `values` as it is (texts, whole
// numbers of 64 bits, numbers or truth values, all of one kind), or null.
const char *numpy_kind(nb::handle values) {
    enum Kind { kNone, kText, kWhole, kNumber, kTruth } kind = kNone;
    for (nb::handle value : values) {
        PyObject *v = value.ptr();
        Kind own;
        if (PyBool_Check(v)) {
            own = kTruth;
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            (void)PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0) return nullptr;
            own = kWhole;
        } else if (PyFloat_CheckExact(v)) {
            own = kNumber;
        } else if (PyUnicode_CheckExact(v)) {
            // NumPy's texts drop a trailing NUL
            const Py_ssize_t size = PyUnicode_GetLength(v);
            if (size > 0 && PyUnicode_ReadChar(v, size - 1) == 0) return nullptr;
            own = kText;
        } else {
            return nullptr;
        }
        if (kind != kNone && own != kind) return nullptr;
        kind = own;
    }
    switch (kind) {
    case kText: return "str";
    case kWhole: return "int64";
    case kNumber: return "float64";
    case kTruth: return "bool";
    default: return nullptr;
    }
}

}  // namespace

nb::object array_literal(nb::handle values) {
    if (const char *kind = numpy_kind(values)) return lit(kw_call(imp("numpy.array"), {values}, {{"dtype", nb::str(kind)}}));
    nb::list each;
    for (nb::handle value : values) each.append(lit(value));
    return call_kw(F().attr("array"), nb::tuple(each), nb::dict());
}

namespace {

// The categories of the features `many` (places in `features`) that hold at
// least `least` rows each, in one grouped count over all of them: each row
// stands once for each such feature (its value in that feature's own
// column of a struct, the others null), grouped by (feature, value). Each
// feature's values and their rows, as the column holds them.
void frequent_categories(const nb::object &picked, const std::vector<size_t> &many, const std::vector<bool> &numeric,
                         int64_t least, std::vector<nb::list> &values, std::vector<int64_t> &rows) {
    values.clear();
    for (size_t k = 0; k < many.size(); ++k) values.emplace_back();  // a list of its own each
    rows.assign(many.size(), 0);
    nb::object schema = picked.attr("schema");
    nb::list stacked;
    for (size_t k = 0; k < many.size(); ++k) {
        nb::list fields;
        fields.append(lit(nb::int_((int64_t)k)).attr("alias")("_k"));
        for (size_t j = 0; j < many.size(); ++j) {
            const std::string alias = feature_alias(many[j]);
            nb::object c = col(alias);
            nb::object value = j == k ? F().attr("when")(present(c, numeric[many[j]]), c)
                                      : lit(nb::none()).attr("cast")(getitem(schema, nb::str(alias.c_str())).attr("dataType"));
            fields.append(value.attr("alias")(nb::str(("_v" + std::to_string(j)).c_str())));
        }
        stacked.append(call_kw(F().attr("struct"), nb::tuple(fields), nb::dict()));
    }
    nb::object exploded = picked.attr("select")(F().attr("explode")(call_kw(F().attr("array"), nb::tuple(stacked), nb::dict())).attr("alias")("_e"))
                              .attr("select")("_e.*");
    nb::object held = nb::none();
    nb::list keys;
    keys.append(nb::str("_k"));
    for (size_t j = 0; j < many.size(); ++j) {
        const std::string name = "_v" + std::to_string(j);
        keys.append(nb::str(name.c_str()));
        nb::object some = col(name).attr("isNotNull")();
        held = held.is_none() ? some : nb::object(held | some);
    }
    nb::object counted = call_kw(exploded.attr("where")(held).attr("groupBy"), nb::tuple(keys), nb::dict()).attr("count")();
    nb::object found = counted.attr("where")(col("count").attr("__ge__")(lit(nb::int_(least)))).attr("collect")();
    for (nb::handle row : found) {
        const size_t k = (size_t)nb::cast<int64_t>(nb::int_(getitem(row, 0)));
        values[k].append(getitem(row, (Py_ssize_t)(1 + k)));
        rows[k] += nb::cast<int64_t>(nb::int_(getitem(row, (Py_ssize_t)(1 + many.size()))));
    }
}

}  // namespace

void find_feature_bins(const nb::object &picked, const std::vector<nb::object> &features,
                       const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                       int64_t exact_up_to, const nb::list &extra, bool keep_values,
                       std::vector<A::BinnedFeature> &binned, nb::object &first, int64_t least_split_rows) {
    // a search that never sets apart a category of one row lists the
    // categories of a feature that holds few; of one that holds many, those
    // of two rows or more
    const bool single_rows_apart = least_split_rows <= 1;
    nb::list fractions;
    for (int64_t k = 1; k < bins; ++k) fractions.append(nb::float_((double)k / (double)bins));
    // one literal of the fractions for every feature's percentiles: a
    // literal per feature would cost thousands of calls into the JVM on a
    // table of many numeric features
    nb::object shares = array_literal(fractions);
    nb::list aggregations;
    aggregations.append(F().attr("count")(lit(nb::int_(1))));
    for (nb::handle aggregation : extra) aggregations.append(aggregation);
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object c = col(feature_alias(i));
        if (categorical[i]) {
            nb::object value = F().attr("when")(present(c, numeric[i]), c);
            if (single_rows_apart) {
                aggregations.append(F().attr("collect_set")(value));
            } else {
                aggregations.append(F().attr("approx_count_distinct")(value));
                aggregations.append(F().attr("count")(value));
            }
        } else {
            nb::object value = F().attr("when")(present(c, true), c.attr("cast")("double"));
            aggregations.append(F().attr("approx_count_distinct")(value));
            aggregations.append(F().attr("percentile_approx")(value, shares, nb::int_(10000)));
        }
    }
    first = call_kw(picked.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")()[0];
    binned.assign(features.size(), A::BinnedFeature());
    std::vector<size_t> few, listed, many;
    std::vector<int64_t> present_rows(features.size(), 0);
    Py_ssize_t at = 1 + (Py_ssize_t)py_len(extra);
    nb::object sorted = imp("builtins.sorted");
    for (size_t i = 0; i < features.size(); ++i) {
        A::BinnedFeature &feature = binned[i];
        feature.name = features[i];
        feature.categorical = categorical[i];
        if (categorical[i]) {
            if (single_rows_apart) {
                nb::object values = getitem(first, at++);
                feature.values = nb::borrow<nb::list>(sorted(values.is_none() ? nb::object(nb::list()) : values));
                continue;
            }
            nb::object distinct = getitem(first, at++);
            present_rows[i] = nb::cast<int64_t>(nb::int_(getitem(first, at++)));
            const int64_t approximate = distinct.is_none() ? 0 : nb::cast<int64_t>(nb::int_(distinct));
            (approximate <= kListedCategories + kListedCategories / 4 ? listed : many).push_back(i);
            continue;
        }
        nb::object distinct = getitem(first, at++), quantiles = getitem(first, at++);
        if (!distinct.is_none() && nb::cast<int64_t>(nb::int_(distinct)) <= exact_up_to + exact_up_to / 4)
            few.push_back(i);
        std::vector<double> bounds;
        if (!quantiles.is_none())
            for (nb::handle q : quantiles)
                if (!q.is_none()) bounds.push_back(nb::cast<double>(nb::float_(q)));
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        bounds.push_back(INFINITY);
        feature.bounds = bounds;
    }
    if (!many.empty()) {
        std::vector<nb::list> values;
        std::vector<int64_t> rows;
        frequent_categories(picked, many, numeric, least_split_rows, values, rows);
        for (size_t k = 0; k < many.size(); ++k) {
            A::BinnedFeature &feature = binned[many[k]];
            feature.values = nb::borrow<nb::list>(sorted(values[k]));
            // every other present row is a category of its own
            feature.unlisted = present_rows[many[k]] - rows[k];
        }
    }
    if (few.empty() && listed.empty()) return;
    // one more: the categories of the categorical features that hold few and
    // the distinct values of the continuous features that hold few
    nb::list sets;
    for (size_t i : listed) {
        nb::object c = col(feature_alias(i));
        sets.append(F().attr("collect_set")(F().attr("when")(present(c, numeric[i]), c)));
    }
    for (size_t i : few) {
        nb::object c = keep_values ? col(feature_alias(i)) : col(feature_alias(i)).attr("cast")("double");
        sets.append(F().attr("collect_set")(F().attr("when")(present(c, true), c)));
    }
    nb::object found = call_kw(picked.attr("agg"), nb::tuple(sets), nb::dict()).attr("collect")()[0];
    for (size_t k = 0; k < listed.size(); ++k) {
        nb::object values = getitem(found, (Py_ssize_t)k);
        binned[listed[k]].values = nb::borrow<nb::list>(sorted(values.is_none() ? nb::object(nb::list()) : values));
    }
    for (size_t k = 0; k < few.size(); ++k) {
        nb::object values = getitem(found, (Py_ssize_t)(listed.size() + k));
        if (values.is_none() || (int64_t)py_len(values) > exact_up_to) continue;
        std::vector<double> exact;
        if (keep_values) {
            nb::list ascending = nb::borrow<nb::list>(sorted(values));
            for (nb::handle value : ascending) exact.push_back(nb::cast<double>(nb::float_(value)));
            if (exact.empty()) {
                exact.push_back(0.0);
                ascending.append(nb::float_(0.0));
            }
            binned[few[k]].values = ascending;
        } else {
            for (nb::handle value : values) exact.push_back(nb::cast<double>(nb::float_(value)));
            std::sort(exact.begin(), exact.end());
            if (exact.empty()) exact.push_back(0.0);
        }
        binned[few[k]].bounds = exact;
        binned[few[k]].exact = true;
    }
}

}  // namespace zq::spark_feature_bins
