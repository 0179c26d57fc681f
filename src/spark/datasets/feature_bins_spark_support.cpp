// Binning the features of a Spark segment search (see
// feature_bins_spark_support.h).
#include "spark/datasets/feature_bins_spark_support.h"
#include "kernels/ks.h"
#include "spark/datasets/ks_walk_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

// ---------------------------------------------------------------- the quantiles' summaries

namespace {

// A partition's summary of one column, as bytes: its m values present (not
// NaN; infinities kept), the step = max(1, m / accuracy) and its number of
// distinct values (-1 where it holds more than the plan's `distinct`) as
// 64-bit whole numbers, then one value for each `step` values in ascending
// order (the last piece the rest): the middle one of the piece (the lower of
// two), which stands for the piece's values; then, where they are few
// enough, its distinct values in ascending order. The values at or below any
// x that the summary counts are within step / 2 of the partition's (the
// piece that x falls in counted whole or not at all, as its middle value is
// above x or not), and as often above as below: the merged summaries of all
// partitions count them within m / (2 · accuracy) in all.
constexpr int64_t kSummaryHead = 24;
int64_t summary_values(int64_t present, int64_t step) { return present == 0 ? 0 : (present + step - 1) / step; }

std::string summary_of(const std::vector<double> &values, int64_t accuracy, int64_t most_distinct) {
    // the finite values sorted by their keys (-0.0 as 0.0), the infinities
    // counted beside them
    int64_t below = 0, above = 0;
    for (double value : values) {
        below += value == -INFINITY;
        above += value == INFINITY;
    }
    std::vector<uint64_t> keys;
    kernels::sorted_keys(kernels::NumView{values.data(), (int64_t)values.size(), 1, kernels::NumKind::F64},
                         kernels::CompareAs::Double, keys);
    const int64_t finite = (int64_t)keys.size(), present = below + finite + above;
    const int64_t step = std::max<int64_t>(1, present / accuracy);
    auto at = [&](int64_t place) -> double {
        if (place < below) return -INFINITY;
        if (place < below + finite) return kernels::ks_double_of_key(keys[(size_t)(place - below)]);
        return INFINITY;
    };
    // the distinct values, while they are few enough
    std::vector<double> distinct;
    bool few = true;
    auto note = [&](double value) {
        if (!few) return;
        if ((int64_t)distinct.size() >= most_distinct) {
            few = false;
            distinct.clear();
            return;
        }
        distinct.push_back(value);
    };
    if (below) note(-INFINITY);
    for (size_t k = 0; k < keys.size() && few; ++k)
        if (k == 0 || keys[k] != keys[k - 1]) note(kernels::ks_double_of_key(keys[k]));
    if (above) note(INFINITY);
    const int64_t held = few ? (int64_t)distinct.size() : -1;
    std::string blob((size_t)(kSummaryHead + 8 * (summary_values(present, step) + std::max<int64_t>(held, 0))), '\0');
    std::memcpy(&blob[0], &present, 8);
    std::memcpy(&blob[8], &step, 8);
    std::memcpy(&blob[16], &held, 8);
    size_t written = kSummaryHead;
    for (int64_t first = 0; first < present; first += step, written += 8) {
        const int64_t piece = std::min(step, present - first);
        const double value = at(first + (piece - 1) / 2);
        std::memcpy(&blob[written], &value, 8);
    }
    if (!distinct.empty()) std::memcpy(&blob[written], distinct.data(), 8 * distinct.size());
    return blob;
}

// The body of the summaries' pass (bound to its plan: the columns' number,
// the accuracy and the most distinct values listed, given a partition's
// Arrow batches of those columns as numbers): one row (r: the column's
// place, b: its summary) per column.
nb::object quantile_summaries(nb::handle plan_bytes, nb::handle batches) {
    const char *refusal = "A quantile summary's plan is the columns, the accuracy and the distinct values listed.";
    const std::vector<int64_t> plan = spark_ks_walk::plan_words(plan_bytes, 3, refusal);
    if (plan.size() != 3 || plan[0] < 1 || plan[0] > (1 << 20) || plan[1] < 1 || plan[1] > (int64_t(1) << 30) ||
        plan[2] < 0 || plan[2] > (int64_t(1) << 20))
        raise_value_error(refusal);
    const size_t columns = (size_t)plan[0];
    const int64_t accuracy = plan[1], most_distinct = plan[2];
    std::vector<std::vector<double>> values(columns);
    nb::object as_double = imp("numpy.float64");
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<Py_ssize_t>(batch.attr("num_columns")) != (Py_ssize_t)columns)
            raise_value_error("A quantile summary's rows are the summarized columns.");
        const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
        std::vector<nb::object> owners;
        for (size_t c = 0; c < columns; ++c) {
            const double *read =
                static_cast<const double *>(spark_ks_walk::batch_column(batch, (Py_ssize_t)c, as_double, rows, owners));
            nb::gil_scoped_release unlocked;
            values[c].insert(values[c].end(), read, read + rows);
        }
    }
    std::vector<std::string> blobs(columns);
    {
        nb::gil_scoped_release unlocked;
        for (size_t c = 0; c < columns; ++c) {
            blobs[c] = summary_of(values[c], accuracy, most_distinct);
            std::vector<double>().swap(values[c]);
        }
    }
    nb::list out;
    out.append(spark_ks_walk::range_rows(blobs));
    return nb::iter(out);
}

// defined in the executors' module, as the other native functions that
// Spark's Python workers run
constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject quantile_summaries_function{executors_module, "_quantile_summaries"};

}  // namespace

std::vector<SummarizedColumn> summarized_columns(const nb::object &rows, const std::vector<std::string> &columns,
                                                int64_t bins, int64_t most_distinct) {
    std::vector<SummarizedColumn> out(columns.size());
    if (columns.empty()) return out;
    nb::list selected;
    for (size_t c = 0; c < columns.size(); ++c)
        selected.append(col(columns[c]).attr("cast")("double").attr("alias")(nb::str(("_q" + std::to_string(c)).c_str())));
    const int64_t plan[3] = {(int64_t)columns.size(), kQuantileAccuracy, most_distinct};
    nb::bytes plan_bytes(reinterpret_cast<const char *>(plan), sizeof plan);
    nb::object pass = call_kw(rows.attr("select"), nb::tuple(selected), nb::dict())
                          .attr("mapInArrow")(imp("functools.partial")(quantile_summaries_function.get(), plan_bytes),
                                              nb::str("r int, b binary"));
    // the Arrow batches that carry the values to the summaries cut by rows
    // alone: the JVM's sizing of each batch by its bytes, row by row, is
    // most of the pass (1.9 s against 0.6 s for 13 columns of 6·10^6 rows)
    nb::object summaries =
        spark_ks_walk::with_batches_cut_by_rows(pass, [&]() { return nb::object(pass.attr("toArrow")()); });
    // each column's summarized values with the values each stands for, and
    // its distinct values while every partition's are listed
    const char *refusal = "Expected the quantile summaries of the columns from Spark.";
    std::vector<std::vector<std::pair<double, int64_t>>> merged(columns.size());
    std::vector<int64_t> present(columns.size(), 0);
    std::vector<char> listed(columns.size(), 1);
    nb::object places = summaries.attr("column")(nb::int_(0)).attr("to_pylist")();
    nb::object blobs = summaries.attr("column")(nb::int_(1)).attr("to_pylist")();
    if (py_len(places) != py_len(blobs)) raise_value_error(refusal);
    for (Py_ssize_t row = 0; row < py_len(places); ++row) {
        nb::object place = getitem(places, row), blob = getitem(blobs, row);
        if (!PyLong_Check(place.ptr()) || !PyBytes_Check(blob.ptr())) raise_value_error(refusal);
        const int64_t c = nb::cast<int64_t>(place);
        const char *data = PyBytes_AS_STRING(blob.ptr());
        const Py_ssize_t size = PyBytes_GET_SIZE(blob.ptr());
        if (c < 0 || c >= (int64_t)columns.size() || size < kSummaryHead || (size - kSummaryHead) % 8 != 0)
            raise_value_error(refusal);
        int64_t count = 0, step = 0, held = 0;
        std::memcpy(&count, data, 8);
        std::memcpy(&step, data + 8, 8);
        std::memcpy(&held, data + 16, 8);
        if (count < 0 || step < 1 || held < -1 || held > most_distinct || held > count) raise_value_error(refusal);
        const int64_t entries = summary_values(count, step);
        if (entries + std::max<int64_t>(held, 0) != (size - kSummaryHead) / 8) raise_value_error(refusal);
        std::vector<std::pair<double, int64_t>> &into = merged[(size_t)c];
        double previous = -INFINITY;
        for (int64_t k = 0; k < entries; ++k) {
            double value;
            std::memcpy(&value, data + kSummaryHead + 8 * k, 8);
            if (std::isnan(value) || value < previous) raise_value_error(refusal);
            previous = value;
            into.emplace_back(value, k + 1 < entries ? step : count - step * (entries - 1));
        }
        SummarizedColumn &column = out[(size_t)c];
        if (held < 0) listed[(size_t)c] = 0;
        if (listed[(size_t)c]) {
            previous = -INFINITY;
            for (int64_t k = 0; k < held; ++k) {
                double value;
                std::memcpy(&value, data + kSummaryHead + 8 * (entries + k), 8);
                if (std::isnan(value) || value < previous || (k > 0 && value == previous)) raise_value_error(refusal);
                previous = value;
                column.values.push_back(value);
            }
            // the union so far, while it stays within the most listed
            std::sort(column.values.begin(), column.values.end());
            column.values.erase(std::unique(column.values.begin(), column.values.end()), column.values.end());
            if ((int64_t)column.values.size() > most_distinct) listed[(size_t)c] = 0;
        }
        if (!listed[(size_t)c]) std::vector<double>().swap(column.values);
        present[(size_t)c] += count;
    }
    nb::gil_scoped_release unlocked;
    for (size_t c = 0; c < columns.size(); ++c) {
        SummarizedColumn &column = out[c];
        column.few = listed[c] != 0;
        if (column.few) continue;
        std::vector<std::pair<double, int64_t>> &entries = merged[c];
        std::sort(entries.begin(), entries.end());
        const int64_t total = present[c];
        if (total == 0) continue;
        size_t next = 0;
        int64_t reached = 0;
        for (int64_t k = 1; k < bins; ++k) {
            // the values at or below the quantile at k / bins: at least
            // ceil(k · total / bins) of them, one at the least
            const int64_t wanted = std::max<int64_t>(1, (int64_t)std::ceil((double)k * (double)total / (double)bins));
            while (next < entries.size() && reached < wanted) reached += entries[next++].second;
            if (next == 0) continue;
            column.quantiles.push_back(entries[next - 1].first);
        }
    }
    return out;
}

void register_quantile_summaries(nb::module_ &m) {
    quantile_summaries_function.define(
        m, fn(m, "_quantile_summaries", Sig().a("plan").a("batches"), &quantile_summaries,
              {"", "", "One partition's summaries of its values of each column, for their quantiles."}));
}

void find_feature_bins(const nb::object &picked, const std::vector<nb::object> &features,
                       const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                       int64_t exact_up_to, const nb::list &extra, bool keep_values,
                       std::vector<A::BinnedFeature> &binned, nb::object &first, int64_t least_split_rows,
                       bool quantiles_on_executors) {
    // a search that never sets apart a category of one row lists the
    // categories of a feature that holds few; of one that holds many, those
    // of two rows or more
    const bool single_rows_apart = least_split_rows <= 1;
    // the summaries read every value as a double
    if (quantiles_on_executors && keep_values) raise_value_error("The executors' summaries read numbers as doubles.");
    nb::object shares = nb::none();
    if (!quantiles_on_executors) {
        nb::list fractions;
        for (int64_t k = 1; k < bins; ++k) fractions.append(nb::float_((double)k / (double)bins));
        // one literal of the fractions for every feature's percentiles: a
        // literal per feature would cost thousands of calls into the JVM on a
        // table of many numeric features
        shares = array_literal(fractions);
    }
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
            // on the executors' road the pass of the summaries counts the
            // distinct values too
            if (quantiles_on_executors) continue;
            nb::object value = F().attr("when")(present(c, true), c.attr("cast")("double"));
            aggregations.append(F().attr("approx_count_distinct")(value));
            aggregations.append(F().attr("percentile_approx")(value, shares, nb::int_(kQuantileAccuracy)));
        }
    }
    first = call_kw(picked.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")()[0];
    binned.assign(features.size(), A::BinnedFeature());
    std::vector<size_t> few, listed, many, summarized;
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
        feature.bounds = {INFINITY};
        if (quantiles_on_executors) {
            summarized.push_back(i);
            continue;
        }
        nb::object distinct = getitem(first, at++);
        if (!distinct.is_none() && nb::cast<int64_t>(nb::int_(distinct)) <= exact_up_to + exact_up_to / 4)
            few.push_back(i);
        nb::object quantiles = getitem(first, at++);
        std::vector<double> bounds;
        if (!quantiles.is_none())
            for (nb::handle q : quantiles)
                if (!q.is_none()) bounds.push_back(nb::cast<double>(nb::float_(q)));
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        bounds.push_back(INFINITY);
        feature.bounds = bounds;
    }
    // the continuous features summarized on the executors: each one of at
    // most `exact_up_to` values a bin per value, any other binned between its
    // distinct quantiles (the last bin open above)
    if (!summarized.empty()) {
        std::vector<std::string> columns;
        for (size_t i : summarized) columns.push_back(feature_alias(i));
        std::vector<SummarizedColumn> found = summarized_columns(picked, columns, bins, exact_up_to);
        for (size_t k = 0; k < summarized.size(); ++k) {
            A::BinnedFeature &feature = binned[summarized[k]];
            if (found[k].few) {
                feature.bounds = found[k].values.empty() ? std::vector<double>{0.0} : std::move(found[k].values);
                feature.exact = true;
                continue;
            }
            std::vector<double> &bounds = found[k].quantiles;
            bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
            bounds.push_back(INFINITY);
            feature.bounds = std::move(bounds);
        }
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
