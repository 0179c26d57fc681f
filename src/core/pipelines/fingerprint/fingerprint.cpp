// Module zorq_quorvel.core.pipelines.fingerprint.fingerprint: creates and
// compares fingerprints of data by generating metrics about the features
// within.
//
// A fingerprint is a short list of summary metrics of one column, over the
// whole column or per group. Comparing two frames fingerprints the columns
// they share and tests every metric of the second against the first within
// a relative margin; the comparison also guesses how the second frame
// relates to the first (a replica, a sample, a part or a pivot of it). The
// guessing of table relations looks for the column groupings of one frame
// whose group count matches the rows of another; its search over column
// combinations runs natively.
#include "core/pipelines/fingerprint/fingerprint.h"
#include "core/issues/issues.h"
#include "core/pipelines/issue_reporting_support.h"
#include "core/pipelines/pipeline.h"
#include "kernels/combinations.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>
#include "host/context_manager.h"

using namespace zq;
using namespace zq::fingerprints;

namespace {

bool rich_compare(nb::handle left, nb::handle right, int operation) {
    return truthy(checked(PyObject_RichCompare(left.ptr(), right.ptr(), operation)));
}

// ------------------------------------------------------------ metrics

nb::object size(nb::handle series) {
    if (zq::isinstance(series, imp("pandas.Series"))) return nb::int_(py_len(series));
    return series.attr("size")();
}

nb::object metric_min(nb::handle feature) { return feature.attr("min")(); }
nb::object metric_max(nb::handle feature) { return feature.attr("max")(); }
nb::object metric_mean(nb::handle feature) { return feature.attr("mean")(); }
nb::object metric_median(nb::handle feature) { return feature.attr("median")(); }
nb::object metric_missing(nb::handle feature) { return size(feature) - feature.attr("count")(); }
nb::object metric_sum(nb::handle feature) { return feature.attr("sum")(); }
nb::object metric_unique(nb::handle feature) { return feature.attr("nunique")(); }
nb::object metric_std(nb::handle feature) { return feature.attr("std")(); }

bool text_dtype(nb::handle series) {
    nb::object dtype = series.attr("dtype");
    return py_eq(dtype, nb::str("object")) || py_eq(dtype, nb::str("string"));
}

nb::object feature_type(const char *member) { return feature_type_enum.get().attr(member); }

// A text column whose first 50 values convert to dates holds dates; one
// whose values do not is categorical; any other column is continuous.
nb::object identify_featuretype(nb::handle feature) {
    if (!text_dtype(feature)) return feature_type("CONTINUOUS");
    nb::object head = getitem(feature.attr("iloc"), nb::slice(nb::none(), nb::int_(50), nb::none()));
    // the trial conversion's result is discarded, and so are its warnings
    // about the formats it had to guess
    try {
        with_block(imp("warnings.catch_warnings")(), [&](nb::handle) {
            imp("warnings.simplefilter")("ignore", imp("builtins.UserWarning"));
            return imp("pandas.to_datetime")(head);
        });
    } catch (nb::python_error &error) {
        if (error.matches(imp("dateutil.parser.ParserError").ptr()) || error.matches(PyExc_ValueError))
            return feature_type("CATEGORICAL");
        throw;
    }
    return feature_type("DATE");
}

// A per-group metric of a grouped date column is a series of time stamps.
bool per_group_dates(nb::handle value) {
    return zq::isinstance(value, imp("pandas.Series")) && truthy(imp("pandas.api.types.is_datetime64_any_dtype")(value));
}

// The time stamps of each group as integers, as a single time stamp is
// given; a group without a time stamp has NaN.
nb::object per_group_integers(nb::handle value) {
    nb::object present = value.attr("notna")();
    nb::object integers = value.attr("fillna")(imp("pandas.Timestamp")(0)).attr("astype")("int64");
    return integers.attr("where")(present);
}

bool category_dtype(nb::handle series) {
    return zq::isinstance(series.attr("dtype"), imp("pandas.CategoricalDtype"));
}

// A pandas category column as the values it holds, of the dtype they take
// as plain values (numbers with NaN for the missing ones, dates, or text as
// objects): pandas refuses the minimum of unordered categories, and a
// category column is typed continuous, so its statistics are those of its
// values. Any other column is returned as it is.
nb::object category_values(nb::handle series) {
    if (!zq::isinstance(series, imp("pandas.Series")) || !category_dtype(series)) return nb::borrow(series);
    return series.attr("astype")(nb::str("object")).attr("infer_objects")();
}

// Whether the values (a column or a column grouped) are text held as objects.
bool holds_text(nb::handle values) {
    if (zq::isinstance(values, imp("pandas.Series"))) return text_dtype(values);
    nb::object column = nb::getattr(values, "obj", nb::none());
    return zq::isinstance(column, imp("pandas.Series")) && text_dtype(column);
}

nb::object generate_feature_metrics(nb::handle type, nb::handle feature, nb::handle only_metrics) {
    nb::dict metrics;
    nb::object values = category_values(feature);
    // a column typed continuous whose values are text (categories of text)
    // has no minimum, mean or sum: it takes the metrics of a categorical
    // column (count, missing, unique)
    bool text_values = py_eq(type, feature_type("CONTINUOUS")) && holds_text(values);
    // dates held as text (object or string dtype) are converted in full; a
    // grouped column is converted before it is grouped
    bool series = zq::isinstance(feature, imp("pandas.Series"));
    if (series && py_eq(type, feature_type("DATE")) && text_dtype(feature)) values = imp("pandas.to_datetime")(feature);
    bool restricted = !only_metrics.is_none() && truthy(only_metrics);
    nb::object wanted = restricted ? nb::object(to_set(only_metrics)) : nb::object(nb::none());
    nb::handle timestamp = imp("pandas.Timestamp");
    for (nb::handle metric : fingerprint_metrics_list.get()) {
        nb::object name = metric.attr("name");
        if (restricted && !py_contains(wanted, name)) continue;
        if (!py_contains(metric.attr("types"), type)) continue;
        if (text_values && !py_contains(metric.attr("types"), feature_type("CATEGORICAL"))) continue;
        nb::object value = metric.attr("method")(values);
        if (zq::isinstance(value, timestamp)) value = value.attr("to_datetime64")().attr("astype")("int");
        else if (per_group_dates(value)) value = per_group_integers(value);
        metrics[name] = value;
    }
    return metrics;
}

nb::object fingerprint_feature(nb::handle feature, nb::handle feature_name, nb::handle type, nb::handle only_metrics) {
    return kw_call(fingerprint_class.get(), {},
                   {{"feature", feature_name}, {"type", type},
                    {"metrics", generate_feature_metrics(type, feature, only_metrics)}, {"group", nb::none()}});
}

// ------------------------------------------------------------ closeness

// A missing value: a float NaN, a missing time span or stamp (NaT, the
// deviation of a column of dates with one value) or the missing value of
// pandas' nullable columns (NA, what their reductions give without values).
bool is_missing(nb::handle value) {
    if (value.is(imp("pandas.NaT")) || value.is(imp("pandas.NA"))) return true;
    return zq::isinstance(value, imp("builtins.float")) && std::isnan(nb::cast<double>(value));
}

// A truth value (Python's or NumPy's, as the minimum of a column of truth
// values is) as the number 0 or 1: NumPy refuses to subtract its truth
// values. Any other value is returned as it is.
nb::object truth_as_number(nb::handle value) {
    if (PyBool_Check(value.ptr()) || zq::isinstance(value, imp("numpy.bool_"))) return nb::int_(truthy(value) ? 1 : 0);
    return nb::borrow(value);
}

// y lies within |y - x| <= (1 - margin)·|x| of x: the band is drawn around
// x, so that a negative x has a band too. Two missing values are similar;
// a missing value and a present one are not.
bool is_similar(nb::handle given_x, nb::handle given_y, nb::handle margin) {
    bool x_missing = is_missing(given_x), y_missing = is_missing(given_y);
    if (x_missing && y_missing) return true;
    // a missing value lies in no band, and has none
    if (x_missing || y_missing) return false;
    nb::object x = truth_as_number(given_x), y = truth_as_number(given_y);
    nb::object delta = nb::borrow(x) - nb::borrow(margin) * nb::borrow(x);
    nb::object lower = nb::borrow(x) - delta, upper = nb::borrow(x) + delta;
    nb::object zero = nb::borrow(x) - nb::borrow(x);
    if (rich_compare(x, zero, Py_LT)) std::swap(lower, upper);
    return rich_compare(lower, y, Py_LE) && rich_compare(y, upper, Py_LE);
}

nb::object similarity(nb::handle given_x, nb::handle given_y) {
    nb::object x = truth_as_number(given_x), y = truth_as_number(given_y);
    nb::object distance = imp("builtins.abs")(nb::borrow(x) - nb::borrow(y));
    return nb::int_(1) - checked(PyNumber_TrueDivide(distance.ptr(), x.ptr()));
}

// ------------------------------------------------------------ records

nb::object result_to_dict(nb::handle self) {
    nb::dict row;
    row["Description"] = self.attr("description");
    row["Passed"] = self.attr("passed");
    row["Feature"] = self.attr("feature");
    row["Group"] = self.attr("group");
    row["Metric"] = self.attr("metric");
    row["Value 1"] = self.attr("metric_value");
    row["Value 2"] = self.attr("metric_value_other");
    return row;
}

nb::object match_to_dict(nb::handle self) {
    nb::dict row;
    row["grouping"] = self.attr("grouping");
    row["similarity"] = self.attr("similarity");
    return row;
}

// One row per record; an empty list gives an empty table with the columns.
nb::object records_table(nb::handle records, std::initializer_list<const char *> columns) {
    nb::list rows, names;
    for (nb::handle record : records) rows.append(record.attr("to_dict")());
    for (const char *column : columns) names.append(column);
    if (nb::len(rows) == 0) return kw_call(imp("pandas.DataFrame"), {}, {{"columns", names}});
    return imp("pandas.DataFrame")(rows);
}

// The tables and counts of a comparison; a comparison without results has
// empty tables and counts 0.
void count_results(nb::handle self) {
    nb::object results = records_table(self.attr("results"), {"Description", "Passed", "Feature", "Group", "Metric",
                                                              "Value 1", "Value 2"});
    nb::setattr(self, "results_df", results);
    nb::setattr(self, "matching_df", records_table(self.attr("matching"), {"grouping", "similarity"}));
    Py_ssize_t passed = 0, failed = 0;
    for (nb::handle verdict : getitem(results, nb::str("Passed"))) {
        if (rich_compare(verdict, Py_True, Py_EQ))
            ++passed;
        else if (rich_compare(verdict, Py_False, Py_EQ))
            ++failed;
    }
    nb::setattr(self, "passed", nb::int_(passed));
    nb::setattr(self, "failed", nb::int_(failed));
    nb::setattr(self, "total", nb::int_(passed + failed));
}

// The notebook form; cell texts are escaped, since they carry the frames'
// own column names and values.
nb::object compare_result_html(nb::handle self) {
    nb::dict options;
    options["max_rows"] = nb::int_(10);
    options["show_dimensions"] = nb::bool_(true);
    options["escape"] = nb::bool_(true);
    nb::object results = call_kw(self.attr("results_df").attr("to_html"), nb::tuple(), options);
    nb::object matching = call_kw(self.attr("matching_df").attr("to_html"), nb::tuple(), options);
    std::string gap = "\n        ";
    std::string html = "<div>" + gap + "<h4>Data is a <b>" + zq::str(self.attr("type").attr("value")) +
                       "</b> of the first dataset</h4>" + gap + "<p>" + zq::str(self.attr("passed")) + " checks passed, " +
                       zq::str(self.attr("failed")) + " failed.</p>" + gap + zq::str(results) + gap + zq::str(matching) +
                       gap + "</div>" + gap;
    return nb::str(html.c_str(), html.size());
}

// ------------------------------------------------------------ comparison

nb::object new_result(std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    return kw_call(result_class.get(), {}, fields);
}

nb::object missing_feature_result(nb::handle feature) {
    return new_result({{"description", nb::str("missing feature")}, {"passed", nb::bool_(false)}, {"feature", feature}});
}

nb::list shared_columns(nb::handle first, nb::handle second) {
    nb::list shared;
    nb::object other = second.attr("columns");
    for (nb::handle column : first.attr("columns"))
        if (py_contains(other, column)) shared.append(column);
    return shared;
}

nb::object compare_fingerprints(nb::handle first, nb::handle second, nb::handle margin) {
    nb::list results;
    if (!py_eq(first.attr("type"), second.attr("type"))) {
        results.append(new_result({{"description", nb::str("Column types are different")}, {"passed", nb::bool_(false)},
                                   {"feature", first.attr("feature")}, {"metric_value", first.attr("type")},
                                   {"metric_value_other", second.attr("type")}}));
        return results;
    }
    nb::object other_metrics = second.attr("metrics");
    for (auto [name, value] : nb::borrow<nb::dict>(first.attr("metrics"))) {
        nb::object other_value = getitem(other_metrics, name);
        results.append(new_result({{"description", nb::str("measure")}, {"passed", nb::bool_(is_similar(value, other_value, margin))},
                                   {"feature", first.attr("feature")}, {"group", first.attr("group")}, {"metric", name},
                                   {"metric_value", value}, {"metric_value_other", other_value}}));
    }
    return results;
}

nb::object compare_feature(nb::handle first, nb::handle second, nb::handle feature, nb::handle margin, nb::handle metrics) {
    if (!py_contains(second.attr("columns"), feature)) {
        nb::list results;
        results.append(missing_feature_result(feature));
        return results;
    }
    nb::object first_column = getitem(first, feature), second_column = getitem(second, feature);
    nb::object first_type = identify_featuretype(first_column), second_type = identify_featuretype(second_column);
    nb::object first_print = fingerprint_feature(first_column, feature, first_type, metrics);
    nb::object second_print = fingerprint_feature(second_column, feature, second_type, metrics);
    return compare_fingerprints(first_print, second_print, margin);
}

nb::object create_fingerprints_per_group(nb::handle feature, nb::handle type, nb::handle all_feature_metrics) {
    nb::dict prints;
    for (auto [name, per_group] : nb::borrow<nb::dict>(all_feature_metrics)) {
        for (nb::handle item : per_group.attr("items")()) {
            auto [label, value] = unpack_to<2>(item);
            nb::str key = text_of(label);
            if (!prints.contains(key))
                prints[key] = kw_call(fingerprint_class.get(), {},
                                      {{"feature", feature}, {"type", type}, {"metrics", nb::dict()}, {"group", key}});
            nb::object metrics = getitem(prints, key).attr("metrics");
            metrics[name] = value;
        }
    }
    return prints;
}

nb::object compare_grouped_feature(nb::handle first, nb::handle second, nb::handle first_groups, nb::handle second_groups,
                                   nb::handle feature, nb::handle margin, nb::handle metrics) {
    nb::list results;
    if (!py_contains(second.attr("columns"), feature)) {
        results.append(missing_feature_result(feature));
        return results;
    }
    nb::object first_type = identify_featuretype(getitem(first, feature));
    nb::object second_type = identify_featuretype(getitem(second, feature));
    nb::object first_prints = create_fingerprints_per_group(
        feature, first_type, generate_feature_metrics(first_type, getitem(first_groups, feature), metrics));
    nb::object second_prints = create_fingerprints_per_group(
        feature, second_type, generate_feature_metrics(second_type, getitem(second_groups, feature), metrics));
    for (auto [key, second_print] : nb::borrow<nb::dict>(second_prints)) {
        if (!py_contains(first_prints, key)) continue;
        results.attr("extend")(compare_fingerprints(getitem(first_prints, key), second_print, margin));
    }
    return results;
}

// The frame to group for one column: a column of dates held as text is
// converted first, so that its per-group metrics are taken over dates, and
// a category column is grouped as its values (see category_values).
nb::object frame_for_grouping(nb::handle frame, nb::handle feature) {
    nb::object column = getitem(frame, feature);
    if (category_dtype(column)) {
        nb::object converted = frame.attr("copy")();
        converted[feature] = category_values(column);
        return converted;
    }
    if (!text_dtype(column) || !py_eq(identify_featuretype(column), feature_type("DATE"))) return nb::borrow(frame);
    nb::object converted = frame.attr("copy")();
    converted[feature] = imp("pandas.to_datetime")(column);
    return converted;
}

nb::object compare_features(nb::handle first, nb::handle second, nb::handle default_margin, nb::handle margin_per_field,
                            nb::handle features, nb::handle grouping, nb::handle metrics) {
    nb::list shared = shared_columns(first, second);
    nb::object names = features.is_none() ? nb::object(shared) : nb::borrow(features);
    nb::list results;
    for (nb::handle name : names) {
        if (!py_contains(shared, name)) continue;
        nb::object margin = margin_per_field.attr("get")(name, default_margin);
        if (truthy(grouping)) {
            nb::object first_groups = frame_for_grouping(first, name).attr("groupby")(grouping);
            nb::object second_groups = frame_for_grouping(second, name).attr("groupby")(grouping);
            results.attr("extend")(compare_grouped_feature(first, second, first_groups, second_groups, name, margin, metrics));
        } else {
            results.attr("extend")(compare_feature(first, second, name, margin, metrics));
        }
    }
    return results;
}

// A number as a double, or NaN for what does not read as one (a missing
// value, a complex mean).
double as_double(nb::handle value) {
    if (is_missing(value)) return std::nan("");
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nan("");
    }
    return number;
}

// Whether the second frame's mean of a column is what a sample of the first
// frame's column would give. A band drawn around the first mean alone
// vanishes for a centred column (mean near 0), where any sample misses it;
// so the band is the widest of: (1 - margin) times the first mean (the band
// of is_similar), (1 - margin) times the first column's standard deviation,
// and three standard errors of the mean of a sample of the second column's
// size drawn without replacement from the first column. The wider band
// holds for a second column whose spread is that of a sample (between half
// and twice the first one's): the mean of a frame of group totals may lie
// near a centred column's mean, its spread does not.
bool means_similar(nb::handle first_column, nb::handle second_column, nb::handle margin) {
    nb::object first_mean = first_column.attr("mean")(), second_mean = second_column.attr("mean")();
    if (is_similar(first_mean, second_mean, margin)) return true;
    double x = as_double(first_mean), y = as_double(second_mean), share = 1.0 - as_double(margin);
    double spread = as_double(first_column.attr("std")()), other_spread = as_double(second_column.attr("std")());
    if (!(other_spread <= 2.0 * spread && spread <= 2.0 * other_spread)) return false;
    double population = as_double(first_column.attr("count")()), drawn = as_double(second_column.attr("count")());
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(spread) || !std::isfinite(share) || drawn < 1.0)
        return false;
    double noise = drawn < population ? 3.0 * spread * std::sqrt(1.0 / drawn - 1.0 / population) : 0.0;
    double band = std::max({share * std::fabs(x), share * spread, noise});
    return std::fabs(y - x) <= band;
}

// Whether two similar sums of a column say that the second frame keeps the
// first one's totals (a pivot) rather than being a sample of it. The total of
// a sample of the second column's size is a share of the first total, give or
// take three of its standard errors; when that range takes the first total
// in, as it does for a centred column (total near 0), a sum within the margin
// is what a sample gives too, and only totals kept to rounding say pivot.
bool sums_say_pivot(nb::handle first_column, nb::handle second_column) {
    double total = as_double(first_column.attr("sum")()), other = as_double(second_column.attr("sum")());
    double spread = as_double(first_column.attr("std")());
    double population = as_double(first_column.attr("count")()), drawn = as_double(second_column.attr("count")());
    if (!std::isfinite(total) || !std::isfinite(other) || !std::isfinite(spread) || !(drawn < population))
        return true;
    double kept = drawn / population, noise = 3.0 * spread * std::sqrt(drawn * (1.0 - kept));
    if (std::fabs(total) * (1.0 - kept) > noise) return true;
    return std::fabs(other - total) <= 1e-9 * noise;
}

nb::object compare_avg_sum(nb::handle first, nb::handle second, nb::handle margin) {
    nb::handle numeric = imp("pandas.api.types.is_numeric_dtype");
    long matching_sums = 0, matching_avgs = 0;
    for (nb::handle column : shared_columns(first, second)) {
        nb::object first_column = getitem(first, column), second_column = getitem(second, column);
        if (!truthy(numeric(first_column)) || !truthy(numeric(second_column))) continue;
        if (is_similar(first_column.attr("sum")(), second_column.attr("sum")(), margin) &&
            sums_say_pivot(first_column, second_column))
            ++matching_sums;
        if (means_similar(first_column, second_column, margin)) ++matching_avgs;
    }
    return nb::make_tuple(matching_sums, matching_avgs);
}

nb::object validation_type(const char *member) { return validation_type_enum.get().attr(member); }

nb::list metric_names(std::initializer_list<const char *> names) {
    nb::list list;
    for (const char *name : names) list.append(name);
    return list;
}

nb::object compare_datasets(nb::handle first, nb::handle second, nb::handle margin, nb::handle margin_per_field,
                            nb::handle grouping, nb::handle metrics) {
    auto [first_rows, first_columns] = unpack_to<2>(first.attr("shape"));
    auto [second_rows, second_columns] = unpack_to<2>(second.attr("shape"));
    bool rows_similar = is_similar(first_rows, second_rows, margin);
    bool columns_similar = is_similar(first_columns, second_columns, margin);
    nb::object margins = truthy(margin_per_field) ? nb::borrow(margin_per_field) : nb::object(nb::dict());
    bool metrics_given = !metrics.is_none() && truthy(metrics);
    nb::object relationship, chosen = nb::borrow(metrics);
    if (rows_similar && columns_similar) {
        relationship = validation_type("REPLICA");
    } else if (rows_similar) {
        relationship = validation_type("PART");
        if (!metrics_given) chosen = metric_names({"mean", "sum"});
    } else {
        auto [matching_sums, matching_averages] = unpack_to<2>(compare_avg_sum(first, second, margin));
        if (py_gt(matching_averages, matching_sums)) {
            relationship = validation_type("SAMPLE");
            if (!metrics_given) chosen = metric_names({"mean"});
        } else {
            relationship = validation_type("PIVOT");
        }
    }
    nb::object results = compare_features(first, second, margin, margins, nb::none(), grouping, chosen);
    return kw_call(compare_result_class.get(), {}, {{"type", relationship}, {"results", results}});
}

// ------------------------------------------------------------ table relations

nb::object guess_table_relations(nb::handle original, nb::handle other, nb::handle margin, nb::handle features,
                                 nb::handle max_depth) {
    nb::object distinct = kw_call(original.attr("nunique"), {}, {{"dropna", nb::bool_(false)}});
    bool narrowed = !features.is_none() && truthy(features);
    nb::object wanted = narrowed ? nb::object(to_set(features)) : nb::object(nb::none());
    nb::list candidates;
    for (nb::handle column : original.attr("columns"))
        if (!narrowed || py_contains(wanted, column)) candidates.append(column);
    // a depth beyond the number of candidates adds no combinations
    nb::object requested = imp("builtins.int")(max_depth);
    nb::object usable = py_gt(requested, nb::int_(nb::len(candidates))) ? nb::object(nb::int_(nb::len(candidates))) : requested;
    int32_t depth = static_cast<int32_t>(std::max<long long>(nb::cast<long long>(imp("builtins.max")(usable, -1)), -1));
    nb::list found;
    if (depth <= 0 || nb::len(candidates) == 0) return found;
    std::vector<int64_t> counts;
    for (nb::handle column : candidates) {
        if (!zq::isinstance(column, imp("builtins.str")))
            raise_type_error("The column name " + zq::repr(column) + " is not text; groupings are named by text column names.");
        counts.push_back(nb::cast<int64_t>(imp("builtins.int")(getitem(distinct, column))));
    }
    double band = nb::cast<double>(imp("builtins.float")(margin));
    int64_t rows = static_cast<int64_t>(py_len(other));
    kernels::ProductMatches matches;
    {
        nb::gil_scoped_release release;
        matches = kernels::match_column_products(counts.data(), static_cast<int32_t>(counts.size()), depth, band, rows);
    }
    nb::object match_type = match_class.get();
    nb::str separator(", ");
    size_t offset = 0;
    for (size_t index = 0; index < matches.sizes.size(); ++index) {
        nb::list names;
        for (int32_t column = 0; column < matches.sizes[index]; ++column)
            names.append(candidates[matches.positions[offset + column]]);
        offset += matches.sizes[index];
        nb::object grouping = separator.attr("join")(imp("builtins.sorted")(names));
        found.append(kw_call(match_type, {}, {{"grouping", grouping}, {"similarity", nb::float_(matches.similarity[index])}}));
    }
    return found;
}

// ------------------------------------------------------------ pipeline

void init_fingerprint_pipeline(nb::handle self, nb::handle first, nb::handle second, nb::handle margin,
                               nb::handle margin_per_field, nb::handle grouping, nb::handle metrics) {
    nb::setattr(self, "df1", first);
    nb::setattr(self, "df2", second);
    nb::setattr(self, "margin", margin);
    nb::setattr(self, "margin_per_field", margin_per_field);
    nb::setattr(self, "grouping", grouping);
    nb::setattr(self, "metrics", metrics);
    nb::setattr(self, "compare_result", nb::none());
    nb::handle frame = imp("pandas.DataFrame");
    if (!zq::isinstance(first, frame)) raise(PyExc_AssertionError, "");
    if (!zq::isinstance(second, frame)) raise(PyExc_AssertionError, "");
    nb::list steps;
    steps.append(fingerprint_step_class.get()());
    kw_call(pipelines::pipeline_init.get(), {self}, {{"steps", steps}});
}

// The step hands the pipeline's frames, margins, grouping and metrics to
// compare_datasets, which takes nothing else: any further keyword of execute
// is refused as the interpreter refuses it in that call.
void refuse_comparison_extras(nb::handle extras) {
    nb::dict given = nb::borrow<nb::dict>(extras);
    if (given.size() == 0) return;
    std::string name = zq::str(nb::list(given.keys())[0]);
    if (name == "metrics") raise_type_error("compare_datasets() got multiple values for keyword argument 'metrics'");
    for (const char *parameter : {"dataset_1", "dataset_2", "margin", "margin_per_field", "grouping"})
        if (name == parameter) raise_type_error("compare_datasets() got multiple values for argument '" + name + "'");
    raise_type_error("compare_datasets() got an unexpected keyword argument '" + name + "'");
}

void add_fingerprint_segments(nb::handle pipeline);
void add_fingerprint_issues(nb::handle pipeline);

void execute_fingerprint_step(nb::handle pipeline, nb::dict extras) {
    refuse_comparison_extras(extras);
    nb::object comparison = compare_datasets(pipeline.attr("df1"), pipeline.attr("df2"), pipeline.attr("margin"),
                                             pipeline.attr("margin_per_field"), pipeline.attr("grouping"),
                                             pipeline.attr("metrics"));
    nb::setattr(pipeline, "compare_result", comparison);
    add_fingerprint_segments(pipeline);
    add_fingerprint_issues(pipeline);
}

void add_fingerprint_segments(nb::handle pipeline) { reporting::report_global_segment(pipeline, nb::handle()); }

nb::object metric_value_of(nb::handle value) {
    try {
        return imp("builtins.float")(value);
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) return reporting::nan_value();
        throw;
    }
}

void add_fingerprint_issues(nb::handle pipeline) {
    nb::object comparison = pipeline.attr("compare_result");
    if (!zq::isinstance(comparison, compare_result_class.get())) raise(PyExc_AssertionError, "");
    nb::object relationship = comparison.attr("type").attr("value").attr("lower")();
    nb::dict aggregates;
    for (nb::handle result : comparison.attr("results")) {
        nb::object feature = result.attr("feature"), metric = result.attr("metric");
        nb::object key = nb::make_tuple(feature, metric);
        nb::object margin = pipeline.attr("margin_per_field").attr("get")(feature, pipeline.attr("margin"));
        nb::object threshold = nb::make_tuple(margin, margin);
        nb::object description = result.attr("description");
        nb::object name = py_eq(description, nb::str("measure")) ? relationship : description;
        if (!aggregates.contains(key)) {
            nb::set features;
            features.add(feature);
            nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                           {{"name", name}, {"metric", metric}, {"features", features},
                                            {"issues_found", nb::int_(0)}, {"threshold", threshold}});
            aggregates[key] = aggregate;
            pipelines::add_aggregate_issue(pipeline, aggregate);
        }
        nb::object aggregate = getitem(aggregates, key);
        if (truthy(result.attr("passed"))) {
            zq::issues::add_issue_tested(aggregate);
            continue;
        }
        nb::str all("all");
        if (reporting::issue_room(pipeline) == 0) {
            // past the issue limit the failure is only counted
            reporting::count_failures(aggregate, name, feature, all, metric, nb::none(), 1);
            continue;
        }
        nb::object issue = kw_call(issues::issue_class.get(), {},
                                   {{"name", name}, {"metric", metric}, {"feature", feature}, {"segment", all},
                                    {"threshold", threshold}, {"metric_value", metric_value_of(result.attr("metric_value"))}});
        zq::issues::add_issue_found(aggregate, issue);
        pipelines::add_issue(pipeline, issue);
    }
}

// ------------------------------------------------------------ binding

void def_enumerations(nb::module_ &m) {
    validation_type_enum.define(m, make_enum(m, "ValidationType",
                                             {{"REPLICA", nb::str("replica")},
                                              {"SAMPLE", nb::str("sample")},
                                              {"PART", nb::str("part")},
                                              {"PIVOT", nb::str("pivot")}}));
    m.attr("ValidationType").attr("__doc__") = "Describes the relationship between two tables";
    feature_type_enum.define(m, make_enum(m, "FeatureType",
                                          {{"CONTINUOUS", nb::int_(1)},
                                           {"CATEGORICAL", nb::int_(2)},
                                           {"DATE", nb::int_(3)},
                                           {"ID", nb::int_(4)}}));
    nb::object types = m.attr("FeatureType");
    nb::set every;
    for (const char *member : {"CONTINUOUS", "CATEGORICAL", "DATE", "ID"}) every.add(types.attr(member));
    m.attr("ALL") = every;
    nb::set not_categorical = nb::borrow<nb::set>(to_set(every));
    not_categorical.discard(types.attr("CATEGORICAL"));
    m.attr("NOT_CATEGORICAL") = not_categorical;
}

void def_metric_table(nb::module_ &m) {
    ClassNs metric(m, "Metric");
    nb::object metric_record = metric.make_dataclass({{"name", "str"}, {"types", "Set[FeatureType]"}, {"method", "Callable"}});
    m.attr("Metric") = metric_record;
    nb::object types = m.attr("FeatureType");
    nb::set continuous, spread;
    continuous.add(types.attr("CONTINUOUS"));
    spread.add(types.attr("CONTINUOUS"));
    spread.add(types.attr("DATE"));
    Sig one_feature = Sig().a("feature");
    struct Row {
        const char *name;
        nb::object types;
        nb::object method;
    };
    std::vector<Row> rows = {
        {"count", m.attr("ALL"), fn(m, "size", Sig().a("s"), size, {"", "", "Get the number of entries in a series or grouped series"})},
        {"min", m.attr("NOT_CATEGORICAL"), fn(m, "metric_min", one_feature, metric_min)},
        {"max", m.attr("NOT_CATEGORICAL"), fn(m, "metric_max", one_feature, metric_max)},
        {"mean", m.attr("NOT_CATEGORICAL"), fn(m, "metric_mean", one_feature, metric_mean)},
        {"median", m.attr("NOT_CATEGORICAL"), fn(m, "metric_median", one_feature, metric_median)},
        {"missing", m.attr("ALL"), fn(m, "metric_missing", one_feature, metric_missing)},
        {"sum", continuous, fn(m, "metric_sum", one_feature, metric_sum)},
        {"unique", m.attr("ALL"), fn(m, "metric_unique", one_feature, metric_unique)},
        {"std", spread, fn(m, "metric_std", one_feature, metric_std)},
    };
    m.attr("size") = rows[0].method;
    nb::list table;
    for (const Row &row : rows)
        table.append(kw_call(metric_record, {}, {{"name", nb::str(row.name)}, {"types", row.types}, {"method", row.method}}));
    fingerprint_metrics_list.define(m, table);
}

void def_records(nb::module_ &m) {
    ClassNs fingerprint(m, "FingerPrint", "Fingerprint for a given feature");
    fingerprint_class.define(m, fingerprint.make_dataclass({{"feature", "str"},
                                                             {"type", "FeatureType"},
                                                             {"metrics", "Dict[str, Any]"},
                                                             {"group", "Optional[str]", nb::none()}}));
    ClassNs result(m, "Result", "Result of comparing two fingerprints");
    result.method("to_dict", Sig().self().returns("Dict[str, Any]"), result_to_dict,
                  "Convert to dictionary for consumption into dataframe results");
    result_class.define(m, result.make_dataclass({{"description", "str"},
                                                  {"passed", "bool"},
                                                  {"feature", "str"},
                                                  {"group", "Optional[str]", nb::none()},
                                                  {"metric", "Optional[str]", nb::none()},
                                                  {"metric_value", "Optional[Any]", nb::none()},
                                                  {"metric_value_other", "Optional[Any]", nb::none()}}));
    ClassNs match(m, "Match", "How well does a dataset match to another?");
    match.method("to_dict", Sig().self().returns("Dict[str, Any]"), match_to_dict);
    match_class.define(m, match.make_dataclass({{"grouping", "str"}, {"similarity", "float"}}));
    ClassNs compared(m, "CompareResult", "Result of comparing two datasets together");
    compared.method("__post_init__", Sig().self(), count_results, "Count results");
    compared.method("_repr_html_", Sig().self().returns("str"), compare_result_html, "Pretty print for notebooks");
    Field results{"results", "List[Result]"};
    results.repr = false;
    Field matching{"matching", "List[Match]", nb::object(), imp("builtins.list")};
    Field results_table{"results_df", "pd.DataFrame"}, matching_table{"matching_df", "pd.DataFrame"};
    for (Field *table : {&results_table, &matching_table}) table->init = table->repr = table->compare = false;
    Field passed{"passed", "int"}, failed{"failed", "int"}, total{"total", "int"};
    for (Field *count : {&passed, &failed, &total}) count->init = false;
    compare_result_class.define(m, compared.make_dataclass({{"type", "ValidationType"}, results, matching, results_table,
                                                            matching_table, passed, failed, total}));
    m.attr("Grouping") = annotation("Union[str, List[str], Callable]");
}

void def_fingerprints(nb::module_ &m) {
    m.attr("identify_featuretype") = fn(m, "identify_featuretype", Sig().at("feature", "pd.Series").returns("FeatureType"),
                                        identify_featuretype, {"", "", "Determine the feature type of a series"});
    m.attr("generate_feature_metrics") =
        fn(m, "generate_feature_metrics",
           Sig().at("feature_type", "FeatureType").a("feature").at("only_metrics", "Optional[Iterable[str]]", nb::none())
               .returns("Dict[str, Any]"),
           generate_feature_metrics, {"", "", "Generate relevant metrics for this feature"});
    m.attr("fingerprint_feature") =
        fn(m, "fingerprint_feature",
           Sig().a("feature").at("feature_name", "str").at("feature_type", "FeatureType")
               .at("only_metrics", "Optional[Iterable[str]]", nb::none()).returns("FingerPrint"),
           fingerprint_feature, {"", "", "Create a fingerprint of a feature"});
    m.attr("is_similar") = fn(m, "is_similar", Sig().a("x").a("y").at("margin", "float").returns("bool"), is_similar,
                              {"", "", "Are <x> and <y> similar within <margin>?"});
    m.attr("similarity") = fn(m, "similarity", Sig().a("x").a("y").returns("float"), similarity);
}

void def_comparison(nb::module_ &m) {
    m.attr("compare_fingerprints") =
        fn(m, "compare_fingerprints", Sig().at("f1", "FingerPrint").at("f2", "FingerPrint").at("margin", "float").returns("List[Result]"),
           compare_fingerprints, {"", "", "Do these two fingerprints compare?"});
    m.attr("create_fingerprints_per_group") =
        fn(m, "create_fingerprints_per_group",
           Sig().at("feature", "str").at("feature_type", "FeatureType").at("all_feature_metrics", "Dict[str, Any]")
               .returns("Dict[str, FingerPrint]"),
           create_fingerprints_per_group);
    Sig metrics_tail = Sig().at("metrics", "Optional[Iterable[str]]", nb::none());
    m.attr("compare_feature") =
        fn(m, "compare_feature",
           Sig().at("d1", "pd.DataFrame").at("d2", "pd.DataFrame").at("feature", "str").at("margin", "float")
               .at("metrics", "Optional[Iterable[str]]", nb::none()).returns("List[Result]"),
           compare_feature, {"", "", "Does a feature compare within a margin?"});
    m.attr("compare_grouped_feature") =
        fn(m, "compare_grouped_feature",
           Sig().at("d1", "pd.DataFrame").at("d2", "pd.DataFrame").a("group_1").a("group_2").at("feature", "str")
               .at("margin", "float").at("metrics", "Optional[Iterable[str]]", nb::none()).returns("List[Result]"),
           compare_grouped_feature);
    m.attr("compare_features") =
        fn(m, "compare_features",
           Sig().at("d1", "pd.DataFrame").at("d2", "pd.DataFrame").at("default_margin", "float")
               .at("margin_per_field", "Dict[str, float]").at("features", "Optional[List[str]]", nb::none())
               .at("grouping", "Optional[Grouping]", nb::none()).at("metrics", "Optional[Iterable[str]]", nb::none())
               .returns("List[Result]"),
           compare_features, {"", "", "Do all the features compare within margin?"});
    m.attr("compare_avg_sum") =
        fn(m, "compare_avg_sum", Sig().at("dataset_1", "pd.DataFrame").at("dataset_2", "pd.DataFrame").at("margin", "float"),
           compare_avg_sum, {"", "", "Compare avg and sum for both datasets"});
    m.attr("compare_datasets") =
        fn(m, "compare_datasets",
           Sig().at("dataset_1", "pd.DataFrame").at("dataset_2", "pd.DataFrame").at("margin", "float", nb::float_(0.9))
               .at("margin_per_field", "Optional[Dict[str, float]]", nb::none())
               .at("grouping", "Optional[Grouping]", nb::none()).at("metrics", "Optional[Iterable[str]]", nb::none())
               .returns("CompareResult"),
           compare_datasets,
           {"", "",
            "Compare two datasets returning a guess at the relationship and whether they compare\n"
            "    within the margin of error"});
}

const char *const kGuessDoc =
    "Determine if <other> is a transformation of <original> and how.\n"
    "\n"
    "    :param original: The first dataset\n"
    "    :param other: The second dataset which may be related\n"
    "    :param margin: How similar should the columns be?\n"
    "    :param features: Only include specific features in the testing\n"
    "    :param max_depth: How many combinations of fields to try?\n"
    "    :return: a list of possible Match records containing feature names and similarity.\n"
    "    ";

void def_table_relations(nb::module_ &m) {
    m.attr("guess_table_relations") =
        fn(m, "guess_table_relations",
           Sig().at("original", "pd.DataFrame").at("other", "pd.DataFrame").at("margin", "float", nb::float_(0.99))
               .at("features", "Optional[Iterable[str]]", nb::none()).at("max_depth", "int", nb::int_(4))
               .returns("List[Match]"),
           guess_table_relations, {"", "", kGuessDoc});
}

void def_fingerprint_step(ClassNs &step) {
    step.method("__init__", Sig().self(), [](nb::handle) {});
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [](nb::handle, nb::handle, nb::handle pipeline, nb::dict extras) {
                    execute_fingerprint_step(pipeline, extras);
                });
    step.method("add_segments", Sig().self().at("pipeline", "Pipeline"),
                [](nb::handle, nb::handle pipeline) { add_fingerprint_segments(pipeline); },
                "Create data for generating segment results");
    step.method("add_issues", Sig().self().at("pipeline", "Pipeline"),
                [](nb::handle, nb::handle pipeline) { add_fingerprint_issues(pipeline); },
                "Create data for generating issue results");
}

void def_fingerprint_pipeline(ClassNs &pipeline) {
    pipeline.method("__init__",
                    Sig().self().at("df1", "pd.DataFrame").at("df2", "pd.DataFrame").at("margin", "float")
                        .at("margin_per_field", "Dict[str, float]").at("grouping", "Optional[Grouping]")
                        .at("metrics", "Optional[Iterable[str]]", nb::none()),
                    init_fingerprint_pipeline);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_fingerprint_fingerprint, "zorq_quorvel.core.pipelines.fingerprint.fingerprint") {
    m.attr("__doc__") = "Create and compare fingerprints of data by generating metrics about the features within.";
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.issues", {"Issue", "IssueAggregate", "SegmentBuilder"});
    def_enumerations(m);
    def_metric_table(m);
    def_records(m);
    def_fingerprints(m);
    def_comparison(m);
    def_table_relations(m);
    ClassNs step(m, "FingerprintStep");
    def_fingerprint_step(step);
    fingerprint_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
    ClassNs pipeline(m, "FingerprintPipeline", "ZORQ pipeline for running fingerprinting");
    def_fingerprint_pipeline(pipeline);
    m.attr("FingerprintPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
