// The members of BaseSparkDatasetMixin (see base_spark_dataset_methods_support.h).
#include "spark/datasets/base_spark_dataset_methods_support.h"

#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/utils.h"

#include "host/class_hooks.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zq {
namespace base_spark_dataset {

namespace {

constexpr long long kFeatureCap = 1000000;

nb::object sql_functions() { return spark::functions(); }

// A new list / set of the items of `items`, never the object itself.
nb::list new_list(nb::handle items) { return nb::steal<nb::list>(checked(PySequence_List(items.ptr())).release()); }
nb::set new_set(nb::handle items) { return nb::steal<nb::set>(checked(PySet_New(items.ptr())).release()); }

// A new list of the names of `names` (None: an empty list).
nb::list list_of(nb::handle names) {
    if (names.is_none()) return nb::list();
    return new_list(names);
}

nb::tuple tuple_of(nb::handle names) { return nb::steal<nb::tuple>(checked(PySequence_Tuple(names.ptr())).release()); }

bool contains(nb::handle names, nb::handle name) { return py_contains(names, name); }

// The names of `names` that are not in any of `excluded`, in order.
nb::list without(nb::handle names, std::initializer_list<nb::handle> excluded) {
    nb::list kept;
    for (nb::handle name : names) {
        bool drop = false;
        for (nb::handle group : excluded) drop = drop || contains(group, name);
        if (!drop) kept.append(name);
    }
    return kept;
}

std::string text_of(nb::handle value) { return zq::str(value); }

// {'a', 'b'}: the interpreter's text of a set of the names
std::string set_text(nb::handle names) { return zq::repr(new_set(names)); }

}  // namespace

// No rows, of the columns and types `schema`, in as many partitions as an
// empty frame made from an empty list (the context's default parallelism, so
// that the union of the splits coalesces its rows into the same partitions
// and the approximate aggregations over them find the same values), made in
// the JVM alone: an empty frame made from an empty list is a Python RDD,
// whose Python workers Spark starts with other environment settings than
// those of the SQL functions' workers, so it would start a second daemon of
// Python workers beside theirs. A frame the optimizer knows to be empty (a
// limit of no rows) would be left out of the union and change that grouping.
nb::object empty_frame_like(nb::handle frame, nb::handle schema) {
    nb::object session = frame.attr("sparkSession");
    nb::object context = session.attr("sparkContext");
    nb::object java_session = session.attr("_jsparkSession");
    nb::object no_rows = context.attr("_jsc").attr("parallelize")(
        session.attr("_jvm").attr("java").attr("util").attr("ArrayList")(), context.attr("defaultParallelism"));
    nb::object types = java_session.attr("parseDataType")(schema.attr("json")());
    return frame.attr("__class__")(java_session.attr("createDataFrame")(no_rows, types), session);
}

namespace {

// The frame of the first split given (training, validation, test), or None.
nb::object first_given(nb::handle training, nb::handle validation, nb::handle testing) {
    for (nb::handle frame : {training, validation, testing})
        if (!frame.is_none()) return nb::borrow(frame);
    return nb::none();
}

void require_column_in_splits(nb::handle name, nb::handle training, nb::handle validation, nb::handle testing) {
    const std::pair<nb::handle, const char *> splits[] = {
        {training, " not in training data"}, {validation, " not in validation data"}, {testing, " not in test data"}};
    for (const auto &[frame, message] : splits)
        if (!contains(frame.attr("columns"), name)) raise_value_error(text_of(name) + message);
}

// Every distinct name of each role list must be a feature name.
void require_roles_among_features(nb::handle feature_names, nb::handle categorical, nb::handle continuous,
                                  nb::handle dates, nb::handle ids) {
    const std::pair<nb::handle, std::string> roles[] = {{categorical, "Categorical feature \""},
                                                        {continuous, "Continuous feature\" "},
                                                        {dates, "Date feature\" "},
                                                        {ids, "ID feature\" "}};
    for (const auto &[names, prefix] : roles)
        for (nb::handle name : names)
            if (!contains(feature_names, name))
                raise_value_error(prefix + text_of(name) + "\" not present in features.");
}

// The feature roles a dataset is built with, each a list of column names.
struct Roles {
    nb::list categorical, continuous, ids, dates;
    std::array<nb::list *, 4> all() { return {&categorical, &continuous, &ids, &dates}; }
};

// Keeps at most the first kFeatureCap feature columns of every split and
// narrows the role lists to them, sorted; writes the two notices.
void apply_feature_cap(Splits &splits, nb::list &feature_names, Roles &roles, nb::handle target,
                       nb::handle prediction, long long feature_count) {
    nb::object print = imp("builtins.print");
    print(nb::str(("The training dataset has " + std::to_string(feature_count) + " features").c_str()));
    nb::list kept;
    for (nb::handle column : splits.training.attr("columns")) {
        if ((long long)py_len(kept) >= kFeatureCap) break;
        if (py_eq(column, target) || (!prediction.is_none() && py_eq(column, prediction))) continue;
        kept.append(column);
    }
    nb::list selected = new_list(kept);
    selected.append(target);
    if (!prediction.is_none()) selected.append(prediction);
    for (nb::object *frame : splits.all()) *frame = spark::select_columns(*frame, selected);
    feature_names = kept;
    nb::set kept_set = new_set(kept);
    for (nb::list *role : roles.all()) {
        nb::list narrowed;
        for (nb::handle name : *role)
            if (kept_set.contains(name)) narrowed.append(name);
        if (PyList_Sort(narrowed.ptr()) < 0) throw nb::python_error();
        *role = narrowed;
    }
    std::string cap = std::to_string(kFeatureCap);
    print(nb::str(("The training dataset has more than " + cap + " features.We included only the first " + cap +
                   " features in the dataset")
                      .c_str()));
}

// The partitions of the largest split by partitions, at least one: the rows
// of all splits keep the parallelism of the widest (coalescing to a small or
// empty split's count would put every row in one task).
nb::object partitions_of(const Splits &splits) {
    long long widest = 1;
    for (const nb::object *frame : splits.all())
        widest = std::max(widest, nb::cast<long long>(frame->attr("rdd").attr("getNumPartitions")()));
    return nb::int_(widest);
}

// The split field of a member of DatasetSegment.
const char *segment_field(nb::handle dataset_segment) {
    nb::object segments = datasets::dataset_segments();
    if (py_eq(dataset_segment, segments.attr("TRAINING"))) return "_training_data";
    if (py_eq(dataset_segment, segments.attr("VALIDATION"))) return "_validation_data";
    if (py_eq(dataset_segment, segments.attr("TESTING"))) return "_testing_data";
    return "_all_data";
}

nb::object split_feature(nb::handle self, const char *frame_field, nb::handle name, nb::handle mask) {
    nb::object frame = self.attr(frame_field);
    if (spark::is_empty_condition(mask)) return spark::select_column(frame, name);
    // a mask refused by the condition reader, or naming no column, is refused
    // in the words of the pandas datasets
    return spark::select_column(spark::filter_rows(frame, spark::checked_condition_on(frame, mask)), name);
}

// self.get_segment_data(name=..., dataset_segment=..., mask=...)
nb::object segment_data(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    return kw_call(replaceable(self, "get_segment_data", kSubclassHook), {},
                   {{"name", name}, {"dataset_segment", dataset_segment}, {"mask", mask}});
}

// The single value of one aggregate over the segment's column.
nb::object aggregate_value(nb::handle segment, nb::handle aggregate) {
    return spark::first_value(segment.attr("select")(aggregate));
}

nb::object segment_column(nb::handle segment) { return spark::column(getitem(segment.attr("columns"), 0)); }

// The row identifier column: name=%s pairs joined by "|" over `names`
// (a % inside a name written %%), or a null text column for no names.
nb::object record_id(nb::handle names) {
    nb::object F = sql_functions();
    if (py_len(names) == 0) return F.attr("lit")(nb::none()).attr("cast")(imp("pyspark.sql.types.StringType")());
    std::string pattern;
    nb::list arguments;
    for (nb::handle name : names) {
        std::string text = text_of(name), escaped;
        for (char character : text) {
            escaped.push_back(character);
            if (character == '%') escaped.push_back('%');
        }
        if (!pattern.empty()) pattern += "|";
        pattern += escaped + "=%s";
        arguments.append(spark::column(name));
    }
    nb::list call_arguments;
    call_arguments.append(nb::str(pattern.c_str(), pattern.size()));
    for (nb::handle argument : arguments) call_arguments.append(argument);
    return checked(PyObject_Call(F.attr("format_string").ptr(), nb::tuple(call_arguments).ptr(), nullptr));
}

nb::object rows_of(nb::handle frame) { return spark::to_pandas(frame).attr("iterrows")(); }

void require_id_features(nb::handle self, nb::handle ids) {
    nb::object known = self.attr("id_feature_names");
    for (nb::handle name : ids)
        if (!contains(known, name)) raise_value_error(text_of(name) + " is not a valid id feature.");
}

nb::list sorted_list(nb::handle names) { return nb::borrow<nb::list>(imp("builtins.sorted")(names)); }

// Names without repeats, in first-seen order.
nb::list distinct_names(nb::handle names) {
    nb::list out;
    nb::set seen;
    for (nb::handle name : names) {
        if (seen.contains(name)) continue;
        seen.add(name);
        out.append(name);
    }
    return out;
}

// Numeric histogram of the working column: labels and counts.
// A column of at most 100 distinct values, all integral, is taken as
// encoded categories: one bucket per value. One job gives the range and
// whether every value is integral; only an integral column pays for the
// count of its distinct values.
nb::object numeric_histogram(nb::handle working, nb::handle name, nb::handle bins) {
    nb::object F = sql_functions();
    nb::object value = spark::column(name);
    nb::object integral = F.attr("when")(checked(PyNumber_Remainder(value.ptr(), nb::int_(1).ptr())).attr("__eq__")(0), 1)
                              .attr("otherwise")(0);
    nb::object summary = working.attr("agg")(F.attr("min")(value), F.attr("max")(value), F.attr("min")(integral))
                             .attr("first")();
    nb::object lower = getitem(summary, 0), upper = getitem(summary, 1);
    // a column without a value has no histogram
    if (lower.is_none()) {
        nb::list nothing;
        nothing.append(nb::list());
        nothing.append(nb::list());
        return nothing;
    }
    bool encoded = false;
    Py_ssize_t value_count = 0;
    if (py_eq(getitem(summary, 2), nb::int_(1))) {
        value_count = py_len(working.attr("distinct")().attr("limit")(101).attr("collect")());
        encoded = value_count <= 100;
    }
    nb::object bin_count = encoded ? nb::object(nb::int_(value_count)) : nb::borrow(bins);
    nb::object result = spark::bounded_histogram(working, name, upper, lower, bin_count, true);
    nb::object edges = getitem(result, 0), counts = getitem(result, 1);
    nb::object round = imp("builtins.round");
    nb::list labels;
    if (!encoded) {
        for (nb::handle edge : edges) labels.append(nb::str(round(edge, 2)));
    } else {
        Py_ssize_t bucket_total = py_len(counts);
        for (Py_ssize_t i = 0; i < bucket_total; ++i) {
            nb::object edge = getitem(edges, i);
            if (i == 0) {
                labels.append(nb::str(round(edge)));
                continue;
            }
            nb::object next = getitem(edges, i + 1);
            nb::object half = checked(PyNumber_TrueDivide((next - edge).ptr(), nb::int_(2).ptr()));
            labels.append(nb::str(round(edge + half)));
        }
    }
    nb::list out;
    out.append(labels);
    out.append(counts);
    return out;
}

nb::object category_histogram(nb::handle working, nb::handle name) {
    nb::object F = sql_functions();
    nb::object grouped = working.attr("groupBy")(spark::column(name)).attr("count")();
    nb::object rows = grouped.attr("orderBy")(F.attr("col")("count").attr("desc")()).attr("collect")();
    nb::list values, counts;
    for (nb::handle row : rows) {
        values.append(nb::str(getitem(row, 0)));
        counts.append(getitem(row, 1));
    }
    return nb::make_tuple(values, counts);
}

}  // namespace

nb::object segment_frame(nb::handle self, nb::handle dataset_segment) {
    return self.attr(segment_field(dataset_segment));
}

nb::object filtered_copy(nb::handle self, nb::handle condition, nb::handle dataset_segment,
                         ArgumentsOver arguments_over, nb::handle dataset_class) {
    spark::ReadCondition reading = spark::read_condition(condition);
    std::string derived_name = zq::str(self.attr("name")) + "|" + zq::str(reading.plain);
    nb::object segments = datasets::dataset_segments();
    bool every_split = py_eq(dataset_segment, segments.attr("ALL"));
    static const char *const fields[3] = {"_training_data", "_validation_data", "_testing_data"};
    static const char *const members[3] = {"TRAINING", "VALIDATION", "TESTING"};
    nb::object parts[3];
    for (int split = 0; split < 3; ++split) {
        if (!every_split && !py_eq(dataset_segment, segments.attr(members[split]))) {
            parts[split] = nb::none();
            continue;
        }
        nb::object frame = self.attr(fields[split]);
        parts[split] = spark::filter_rows(frame, spark::require_condition_columns(frame, reading));
    }
    nb::dict arguments = arguments_over(self, parts[0], parts[1], parts[2]);
    arguments["name"] = nb::str(derived_name.c_str(), derived_name.size());
    arguments["is_algorithmic"] = nb::bool_(true);
    return call_kw(dataset_class, nb::tuple(), arguments);
}

// ================================================================ construction

void init_dataset(nb::handle self, nb::handle training_data, nb::handle validation_data, nb::handle testing_data,
                  nb::handle feature_names, nb::handle categorical_features, nb::handle continuous_features,
                  nb::handle date_features, nb::handle id_features, nb::handle history, nb::handle target_name,
                  nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
                  nb::handle predictions_categorical) {
    if (feature_names.is_none()) raise_value_error("No feature names specified.");
    Roles roles{list_of(categorical_features), list_of(continuous_features), list_of(id_features),
                list_of(date_features)};
    self.attr("_history") = history.is_none() ? nb::object(nb::list()) : nb::borrow(history);
    nb::object schema_frame = first_given(training_data, validation_data, testing_data);
    if (schema_frame.is_none()) raise_value_error("Expected training, validation or test data.");
    nb::object session = imp("pyspark.sql.SparkSession").attr("getActiveSession")();
    if (session.is_none()) raise_value_error("Unable to create spark session.");
    self.attr("empty_pred") = empty_frame_like(schema_frame, imp("pyspark.sql.types.StructType")());
    nb::object schema = schema_frame.attr("schema");
    auto given_or_empty = [&](nb::handle frame) {
        return frame.is_none() ? empty_frame_like(schema_frame, schema) : nb::borrow(frame);
    };
    Splits splits{given_or_empty(training_data), given_or_empty(validation_data), given_or_empty(testing_data)};
    nb::object target = target_name.is_none() ? getitem(splits.training.attr("columns"), -1)
                                              : nb::borrow(target_name);
    require_column_in_splits(target, splits.training, splits.validation, splits.testing);
    if (!prediction_name.is_none())
        require_column_in_splits(prediction_name, splits.training, splits.validation, splits.testing);
    nb::list features = new_list(feature_names);
    require_roles_among_features(features, roles.categorical, roles.continuous, roles.dates, roles.ids);
    nb::list both;
    for (nb::handle feature_name : distinct_names(roles.categorical))
        if (contains(roles.continuous, feature_name)) both.append(feature_name);
    if (py_len(both) > 0) raise_value_error("Features " + zq::repr(both) + " are bothcategorical and continuous.");
    roles.categorical = without(distinct_names(roles.categorical), {roles.ids, roles.dates});
    roles.continuous = without(distinct_names(roles.continuous), {roles.ids, roles.dates});
    long long training_columns = (long long)py_len(splits.training.attr("columns"));
    long long feature_count = training_columns - 1 - (prediction_name.is_none() ? 0 : 1);
    if (feature_count > kFeatureCap) apply_feature_cap(splits, features, roles, target, prediction_name, feature_count);
    self.attr("_training_data") = splits.training;
    self.attr("_validation_data") = splits.validation;
    self.attr("_testing_data") = splits.testing;
    // a split not given is an empty frame of ours: its row count is known
    const std::pair<nb::handle, const char *> given[] = {
        {training_data, "_row_count_training_data"}, {validation_data, "_row_count_validation_data"},
        {testing_data, "_row_count_testing_data"}};
    for (const auto &[frame, count_field] : given)
        if (frame.is_none()) nb::setattr(self, count_field, nb::int_(0));
    self.attr("_feature_names") = new_list(features);
    self.attr("_categorical_features") = new_list(roles.categorical);
    self.attr("_continuous_features") = new_list(roles.continuous);
    self.attr("_date_features") = new_list(roles.dates);
    self.attr("_id_features") = new_list(roles.ids);
    self.attr("_target_categorical") = nb::bool_(truthy(target_categorical));
    self.attr("_target_name") = target;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = nb::bool_(truthy(predictions_categorical));
    self.attr("_id") = nb::str(imp("uuid.uuid4")());
    self.attr("_name") = name.is_none() ? nb::object(self.attr("_id")) : nb::borrow(name);
    self.attr("_overall_checksum") = nb::str("");
    self.attr("_checksum") = nb::dict();
    nb::list unclassified;
    for (nb::handle feature_name : features)
        if (!contains(roles.categorical, feature_name) && !contains(roles.continuous, feature_name) &&
            !contains(roles.dates, feature_name) && !contains(roles.ids, feature_name))
            unclassified.append(feature_name);
    if (py_len(unclassified) > 0)
        raise_value_error("Category of features " + set_text(unclassified) + " not specified.");
    training_columns = (long long)py_len(splits.training.attr("columns"));
    if ((long long)py_len(features) + 1 != training_columns)
        raise_value_error("Expecting " + std::to_string(training_columns - 1) + " feature names but you provided " +
                          std::to_string(py_len(features)) + ".");
    nb::object training_list = new_list(splits.training.attr("columns"));
    const std::pair<const nb::object *, const char *> others[] = {
        {&splits.validation, " features in validationdata but you provided "},
        {&splits.testing, " features in testdata but you provided "}};
    for (const auto &[split, message] : others) {
        nb::object split_columns = new_list(split->attr("columns"));
        if (!py_eq(split_columns, training_list))
            raise_value_error("Expecting " + std::to_string(training_columns) + message +
                              std::to_string(py_len(split_columns)) + ".");
    }
    nb::object all_data = splits.training.attr("union")(splits.validation).attr("union")(splits.testing);
    self.attr("_all_data") = all_data.attr("coalesce")(partitions_of(splits)).attr("persist")();
    nb::list restricted;
    restricted.append(target);
    if (!prediction_name.is_none()) restricted.append(prediction_name);
    self.attr("_non_id_date_features") = without(features, {roles.ids, roles.dates, restricted});
}

// ================================================================ identity and counts

nb::object data_backend(nb::handle) {
    return datasets::data_backend_enum.get().attr("SPARK");
}
nb::object overall_checksum(nb::handle self) { return self.attr("_overall_checksum"); }
nb::object checksum(nb::handle self) { return self.attr("_checksum"); }
nb::object history(nb::handle self) { return self.attr("_history"); }
nb::object identifier(nb::handle self) { return self.attr("_id"); }
nb::object dataset_name(nb::handle self) { return self.attr("_name"); }
nb::object number_of_features(nb::handle self) { return nb::int_(py_len(self.attr("feature_names"))); }
nb::object number_of_id_features(nb::handle self) { return nb::int_(py_len(self.attr("_id_features"))); }
nb::object number_of_date_features(nb::handle self) { return nb::int_(py_len(self.attr("_date_features"))); }

nb::object cached_row_count(nb::handle self, const char *frame_field) {
    nb::dict instance = nb::borrow<nb::dict>(self.attr("__dict__"));
    std::string key = std::string("_row_count") + frame_field;
    nb::str cache_key(key.c_str(), key.size());
    if (instance.contains(cache_key)) return instance[cache_key];
    nb::object count = self.attr(frame_field).attr("count")();
    instance[cache_key] = count;
    return count;
}

namespace {

nb::str row_count_key(const char *frame_field) {
    std::string key = std::string("_row_count") + frame_field;
    return nb::str(key.c_str(), key.size());
}

}  // namespace

void store_split_checksums(nb::handle self, bool hashed) {
    const std::pair<const char *, const char *> splits[] = {
        {"training_data", "_training_data"}, {"validation_data", "_validation_data"}, {"testing_data", "_testing_data"}};
    nb::object sums[3] = {nb::int_(0), nb::int_(0), nb::int_(0)};
    if (hashed) {
        // each split's row hashes (over its own columns) tagged with the
        // split, the three in one global aggregation: a sum and a count per tag
        nb::object F = sql_functions();
        nb::str tag("_split"), hash("_hash");
        nb::object tagged;
        for (int split = 0; split < 3; ++split) {
            nb::object frame = self.attr(splits[split].second);
            nb::object row_hash = checked(
                PyObject_Call(F.attr("xxhash64").ptr(), nb::tuple(spark::columns(frame.attr("columns"))).ptr(), nullptr));
            nb::object part = frame.attr("select")(row_hash.attr("cast")("decimal(38,0)").attr("alias")(hash),
                                                   F.attr("lit")(nb::int_(split)).attr("alias")(tag));
            tagged = tagged.is_valid() ? nb::object(tagged.attr("union")(part)) : part;
        }
        nb::list aggregates;
        for (int split = 0; split < 3; ++split) {
            nb::object mine = spark::column(tag).attr("__eq__")(nb::int_(split));
            aggregates.append(F.attr("sum")(F.attr("when")(mine, spark::column(hash))));
            aggregates.append(F.attr("count")(F.attr("when")(mine, nb::int_(1))));
        }
        nb::object totals = getitem(tagged.attr("agg")(*aggregates).attr("collect")(), 0);
        nb::dict instance = nb::borrow<nb::dict>(self.attr("__dict__"));
        long long rows = 0;
        for (int split = 0; split < 3; ++split) {
            nb::object total = getitem(totals, 2 * split);
            // a split without rows sums to null: its checksum is 0
            if (!total.is_none()) sums[split] = nb::int_(spark::wrap_signed64(total));
            nb::object counted = getitem(totals, 2 * split + 1);
            rows += nb::cast<long long>(counted);
            nb::str key = row_count_key(splits[split].second);
            if (!instance.contains(key)) instance[key] = counted;
        }
        nb::str whole = row_count_key("_all_data");
        if (!instance.contains(whole)) instance[whole] = nb::int_(rows);
    }
    self.attr("_checksum") = nb::dict();
    nb::object overall = nb::int_(0);
    for (int split = 0; split < 3; ++split) {
        overall = overall + sums[split];
        std::string text = spark::hex16(sums[split]);
        self.attr("checksum")[splits[split].first] = nb::str(text.c_str(), text.size());
    }
    std::string text = spark::hex16(overall);
    self.attr("_overall_checksum") = nb::str(text.c_str(), text.size());
}

// ================================================================ rows on the driver

namespace {

const char *const SPLIT_FIELDS[3] = {"_training_data", "_validation_data", "_testing_data"};

nb::str count_key(const char *frame_field) {
    std::string key = std::string("_row_count") + frame_field;
    return nb::str(key.c_str(), key.size());
}

// Counts, in one aggregation, the splits of `datasets` whose row counts are
// not known yet, and keeps the counts on each dataset, as its row-count
// properties keep them (the whole data's count is their sum).
void count_unknown_splits(const std::vector<nb::object> &datasets) {
    nb::object functions = spark::functions();
    nb::str tag("_split");
    nb::object tags;
    for (size_t index = 0; index < datasets.size(); ++index) {
        nb::dict instance = nb::borrow<nb::dict>(datasets[index].attr("__dict__"));
        for (int split = 0; split < 3; ++split) {
            if (instance.contains(count_key(SPLIT_FIELDS[split]))) continue;
            nb::object code = functions.attr("lit")(nb::int_(3 * index + split)).attr("alias")(tag);
            nb::object part = datasets[index].attr(SPLIT_FIELDS[split]).attr("select")(code);
            tags = tags.is_valid() ? nb::object(tags.attr("unionByName")(part)) : part;
        }
    }
    if (!tags.is_valid()) return;
    // one global aggregation (a count per tag): no shuffle, one Spark job
    nb::list per_tag;
    for (size_t code = 0; code < 3 * datasets.size(); ++code)
        per_tag.append(functions.attr("count")(
            functions.attr("when")(spark::column(tag).attr("__eq__")(nb::int_(code)), nb::int_(1))));
    nb::object totals = getitem(tags.attr("agg")(*per_tag).attr("collect")(), 0);
    std::vector<long> counted(3 * datasets.size(), 0);
    for (size_t code = 0; code < counted.size(); ++code) counted[code] = nb::cast<long>(getitem(totals, code));
    for (size_t index = 0; index < datasets.size(); ++index) {
        nb::dict instance = nb::borrow<nb::dict>(datasets[index].attr("__dict__"));
        long total = 0;
        for (int split = 0; split < 3; ++split) {
            nb::str key = count_key(SPLIT_FIELDS[split]);
            if (!instance.contains(key)) instance[key] = nb::int_(counted[3 * index + split]);
            total += nb::cast<long>(instance[key]);
        }
        if (!instance.contains(count_key("_all_data"))) instance[count_key("_all_data")] = nb::int_(total);
    }
}

// The row counts of the three splits (those not known yet counted in one
// aggregation).
std::array<long, 3> split_counts(nb::handle self) {
    count_unknown_splits({nb::borrow(self)});
    nb::dict instance = nb::borrow<nb::dict>(self.attr("__dict__"));
    std::array<long, 3> counts{};
    for (int split = 0; split < 3; ++split) counts[split] = nb::cast<long>(instance[count_key(SPLIT_FIELDS[split])]);
    return counts;
}

// The split's rows to bring over: the split itself when it fits the bound,
// else a seeded sample of a little more than the bound, which the driver
// cuts to the bound (its first rows in the frame's order). The sample's
// expected size is the bound plus six standard deviations of a sample of
// that size: it falls short of the bound about once in a billion, and the
// rows past the bound (sent over, then cut) stay few: 1.9% at 100,000.
nb::object bounded_rows(nb::handle self, const char *frame_field, long rows, long limit) {
    nb::object frame = self.attr(frame_field);
    if (rows <= limit) return frame;
    double fraction = std::min(1.0, (double(limit) + 6.0 * std::sqrt(double(limit))) / double(rows));
    return kw_call(frame.attr("sample"), {}, {{"withReplacement", nb::bool_(false)},
                                              {"fraction", nb::float_(fraction)}, {"seed", nb::int_(0)}});
}

// A column name none of `columns` has (`base` with leading underscores).
nb::str unused_name(nb::handle columns, const char *base) {
    std::string name = base;
    while (py_contains(columns, nb::str(name.c_str()))) name = "_" + name;
    return nb::str(name.c_str());
}

bool is_spark_model(nb::handle model) {
    return !model.is_none() && nb::hasattr(model, "features") && zq::isinstance(model.attr("features"), spark::frame_type());
}

// The module's DRIVER_ROW_LIMIT, checked.
nb::object driver_row_limit() {
    nb::object limit_value = replaceable(base_spark_dataset_module, "DRIVER_ROW_LIMIT",
                                         "a module setting callers change to bound the rows a scan brings over");
    if (!PyLong_Check(limit_value.ptr()) || PyBool_Check(limit_value.ptr()) || nb::cast<long long>(limit_value) < 1)
        raise_value_error("DRIVER_ROW_LIMIT must be a positive whole number of rows, not " + zq::repr(limit_value) + ".");
    return limit_value;
}

nb::str memo_key() { return nb::str("_driver_rows_memo"); }

// The rows a scan asked for (`rows`): None at most DRIVER_ROW_LIMIT per split,
// 0 every row, n > 0 a seeded sample of about n rows of the dataset (each
// split its share). `key` names the bound in the memo.
struct RowBound {
    long per_split = 0;  // None's bound
    bool every = false;
    long sample = 0;
    nb::object key;
};

RowBound row_bound(nb::handle rows) {
    RowBound bound;
    if (rows.is_none()) {
        bound.key = driver_row_limit();
        bound.per_split = nb::cast<long>(bound.key);
        return bound;
    }
    if (!PyLong_Check(rows.ptr()) || PyBool_Check(rows.ptr()) || py_gt(nb::int_(0), rows))
        raise_value_error("rows must be None (at most DRIVER_ROW_LIMIT per split), 0 (every row) or a positive whole "
                          "number of rows to sample, not " + zq::repr(rows) + ".");
    if (py_eq(rows, nb::int_(0))) {
        bound.every = true;
        bound.key = nb::str("every row");
        return bound;
    }
    bound.sample = py_gt(rows, nb::int_(std::numeric_limits<long>::max() / 4)) ? std::numeric_limits<long>::max() / 4
                                                                               : nb::cast<long>(rows);
    bound.key = nb::make_tuple(nb::str("sample"), nb::int_(bound.sample));
    return bound;
}

// The rows a split of `counts` keeps under the bound.
long split_bound(const RowBound &bound, const std::array<long, 3> &counts, int split) {
    if (bound.every) return counts[split];
    if (bound.sample == 0) return bound.per_split;
    const long total = counts[0] + counts[1] + counts[2];
    if (total <= bound.sample) return counts[split];
    // the split's share of the sample, rounded up
    return (long)std::ceil((double)bound.sample * (double)counts[split] / (double)total);
}

// The rows of one bound and one model are brought over once per dataset; a
// call without a model takes the rows of any model's transfer (the seeded
// sample is the same rows). Invalid when not brought over yet.
nb::object memo_of(nb::handle dataset, nb::handle limit_value, nb::handle model) {
    nb::dict instance = nb::borrow<nb::dict>(dataset.attr("__dict__"));
    if (!instance.contains(memo_key())) return nb::object();
    nb::object kept = instance[memo_key()];
    nb::object kept_model = getitem(kept, nb::str("model"));
    if (py_eq(getitem(kept, nb::str("limit")), limit_value) && (kept_model.is(model) || model.is_none()))
        return getitem(kept, nb::str("record"));
    return nb::object();
}

// `frame` without the columns `names`, taken out in place (the frame is our
// own; the other columns' data is not copied).
nb::object without_columns(nb::handle frame, nb::handle names) {
    for (nb::handle name : names) frame.attr("__delitem__")(name);
    return nb::borrow(frame);
}

// `frame` (our own) numbered 0, 1, ... in place of its index.
nb::object renumbered(nb::handle frame) {
    frame.attr("index") = imp("pandas.RangeIndex")(py_len(frame));
    return nb::borrow(frame);
}

// One transfer of the rows of several datasets of the same columns: each
// split's rows (bounded) tagged 3 * dataset + split, with the model's
// predictions looked up in Spark; each dataset's record kept on it.
void bring_rows_over(const std::vector<nb::object> &datasets, nb::handle model, const RowBound &bound) {
    std::vector<std::array<long, 3>> limits(datasets.size());
    nb::object columns = datasets[0].attr("_training_data").attr("columns");
    nb::object tag = unused_name(columns, "_split");
    nb::object functions = spark::functions();
    std::vector<bool> sampled(datasets.size(), false);
    bool any_sampled = false;
    nb::object rows;
    for (size_t index = 0; index < datasets.size(); ++index) {
        std::array<long, 3> counts = split_counts(datasets[index]);
        for (int split = 0; split < 3; ++split) limits[index][split] = split_bound(bound, counts, split);
        // an empty split stays out of the transfer (its frame is the
        // transfer's columns without rows), unless every split is empty
        bool any_rows = counts[0] > 0 || counts[1] > 0 || counts[2] > 0;
        for (int split = 0; split < 3; ++split) {
            const long limit = limits[index][split];
            sampled[index] = sampled[index] || counts[split] > limit;
            if (any_rows && counts[split] == 0) continue;
            nb::object part = bounded_rows(datasets[index], SPLIT_FIELDS[split], counts[split], limit)
                                  .attr("withColumn")(tag, functions.attr("lit")(nb::int_(3 * index + split)));
            rows = rows.is_valid() ? nb::object(rows.attr("unionByName")(part)) : part;
        }
        any_sampled = any_sampled || sampled[index];
    }
    bool spark_model = is_spark_model(model);
    nb::object prediction_label = spark_model ? nb::object(model.attr("prediction_label")) : nb::none();
    // the lookup of the predictions does not keep the rows' order: the rows
    // are put back in the frames' order (the segment searches read rows in
    // order, as on the pandas twin), and a sampled split is cut on the rows'
    // place in the frame, so that the same rows stay with a model or without one
    nb::object order = unused_name(columns, "_order");
    bool ordered = spark_model;
    if (ordered) rows = rows.attr("withColumn")(order, functions.attr("monotonically_increasing_id")());
    // one transfer: the rows, with the model's predictions looked up in Spark
    nb::object collected = spark::to_pandas(spark_model ? model.attr("predict")(rows) : rows);
    if (ordered) collected = kw_call(collected.attr("sort_values"), {order}, {{"kind", nb::str("stable")}});
    nb::list dropped;
    dropped.append(tag);
    if (ordered) dropped.append(order);
    if (spark_model && !py_contains(columns, prediction_label)) dropped.append(prediction_label);
    nb::list bookkeeping;
    bookkeeping.append(tag);
    if (ordered) bookkeeping.append(order);
    // each split's positions, ascending (the frame's order): a sampled split
    // keeps its first `limit`; the rows are copied once, by the split's take
    nb::dict positions = nb::borrow<nb::dict>(
        kw_call(collected.attr("groupby"), {tag}, {{"sort", nb::bool_(false)}}).attr("indices"));
    nb::object none_taken = imp("numpy.empty")(0, nb::arg("dtype") = "int64");
    nb::object body = without_columns(collected.attr("copy")(nb::arg("deep") = false), dropped);
    for (size_t index = 0; index < datasets.size(); ++index) {
        nb::list frames, own;
        for (int split = 0; split < 3; ++split) {
            nb::int_ code(3 * index + split);
            nb::object taken = positions.contains(code) ? nb::object(positions[code]) : none_taken;
            const long limit = limits[index][split];
            if (py_len(taken) > (Py_ssize_t)limit) taken = getitem(taken, nb::slice(nb::none(), nb::int_(limit), nb::none()));
            own.append(taken);
            frames.append(renumbered(body.attr("take")(taken)));
        }
        nb::dict record;
        record["frames"] = nb::tuple(frames);
        record["sampled"] = nb::bool_(sampled[index]);
        nb::object predictions = nb::none();
        if (spark_model) {
            nb::object kept_rows = imp("numpy.sort")(imp("numpy.concatenate")(own));
            predictions = renumbered(without_columns(collected.attr("take")(kept_rows), bookkeeping));
        }
        record["predictions"] = predictions;
        record["prediction_label"] = prediction_label;
        nb::dict kept;
        kept["limit"] = bound.key;
        kept["model"] = model;
        kept["record"] = record;
        nb::borrow<nb::dict>(datasets[index].attr("__dict__"))[memo_key()] = kept;
    }
}

}  // namespace

nb::dict rows_on_driver(nb::handle self, nb::handle model, nb::handle rows) {
    const RowBound bound = row_bound(rows);
    nb::object kept = memo_of(self, bound.key, model);
    if (kept.is_valid()) return nb::borrow<nb::dict>(kept);
    bring_rows_over({nb::borrow(self)}, model, bound);
    return nb::borrow<nb::dict>(memo_of(self, bound.key, model));
}

void rows_on_driver_with(nb::handle self, nb::handle others, nb::handle model, nb::handle rows) {
    const RowBound bound = row_bound(rows);
    std::vector<nb::object> datasets{nb::borrow(self)};
    for (nb::handle other : others)
        if (!other.is(self) && nb::hasattr(other, "_rows_on_driver_with")) datasets.push_back(nb::borrow(other));
    // the splits of all of them are counted in one aggregation
    count_unknown_splits(datasets);
    nb::object schema = self.attr("_training_data").attr("schema");
    std::vector<nb::object> together;
    for (const nb::object &dataset : datasets) {
        if (memo_of(dataset, bound.key, model).is_valid()) continue;
        // datasets of other columns (or kinds) are brought over apart
        if (py_eq(dataset.attr("_training_data").attr("schema"), schema))
            together.push_back(dataset);
        else
            bring_rows_over({dataset}, model, bound);
    }
    if (!together.empty()) bring_rows_over(together, model, bound);
}

// ================================================================ frames

nb::object columns_of(nb::handle self, const char *frame_field, const char *names_field) {
    return spark::select_columns(self.attr(frame_field), self.attr(names_field));
}

nb::object all_features(nb::handle self) {
    return spark::select_columns(self.attr("_all_data"), self.attr("all_feature_names"));
}

nb::object target_of(nb::handle self, const char *frame_field) {
    return spark::select_column(self.attr(frame_field), self.attr("_target_name"));
}

nb::object prediction_of(nb::handle self, const char *frame_field) {
    nb::object prediction = self.attr("_prediction_name");
    if (truthy(self.attr("has_predictions")) && !prediction.is_none())
        return spark::select_column(self.attr(frame_field), prediction);
    return self.attr("empty_pred");
}

nb::object prediction_name(nb::handle self) { return self.attr("_prediction_name"); }
nb::object has_predictions(nb::handle self) { return nb::bool_(!self.attr("_prediction_name").is_none()); }
nb::object prediction_categorical(nb::handle self) {
    if (truthy(self.attr("has_predictions"))) return self.attr("_prediction_categorical");
    return self.attr("target_categorical");
}

// ================================================================ roles and names

namespace {

// The names of `field` less the restricted ones (the target, the prediction,
// a protected column the dataset leaves out of its features), as the pandas
// datasets list a kind of feature.
nb::object role_names(nb::handle self, const char *field) {
    nb::object restricted = self.attr("get_restricted_features")();
    nb::list kept;
    for (nb::handle name : self.attr(field))
        if (!py_contains(restricted, name)) kept.append(name);
    return tuple_of(kept);
}

}  // namespace

nb::object categorical_features(nb::handle self) { return role_names(self, "_categorical_features"); }
nb::object continuous_features(nb::handle self) { return role_names(self, "_continuous_features"); }

namespace {

// The setters' common steps: `chosen_field` gets the given names (checked,
// less the restricted ones), `other_field` every other feature that is
// neither id nor date, and the chosen names lose their id and date roles.
void set_roles(nb::handle self, nb::handle value, const char *chosen_field, const char *other_field) {
    nb::set chosen = new_set(value);
    nb::object restricted = self.attr("get_restricted_features")();
    nb::set allowed = new_set(self.attr("_feature_names"));
    for (nb::handle name : restricted) allowed.add(name);
    nb::list unknown;
    for (nb::handle name : chosen)
        if (!allowed.contains(name)) unknown.append(name);
    if (py_len(unknown) > 0) raise_value_error("Feature(s) " + set_text(unknown) + " not in dataset features.");
    for (nb::handle name : restricted)
        if (PySet_Discard(chosen.ptr(), name.ptr()) < 0) throw nb::python_error();
    nb::list chosen_list = new_list(chosen);
    nb::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    nb::list others;
    for (nb::handle name : self.attr("_feature_names"))
        if (!chosen.contains(name) && !contains(ids, name) && !contains(dates, name)) others.append(name);
    nb::setattr(self, chosen_field, chosen_list);
    nb::setattr(self, other_field, others);
    nb::list other_lists;
    other_lists.append(ids);
    other_lists.append(dates);
    datasets::ensure_mutual_exclusion(chosen_list, other_lists);
}

}  // namespace

void set_categorical_features(nb::handle self, nb::handle value) {
    set_roles(self, value, "_categorical_features", "_continuous_features");
}
void set_continuous_features(nb::handle self, nb::handle value) {
    set_roles(self, value, "_continuous_features", "_categorical_features");
}

nb::object all_feature_names(nb::handle self) {
    return tuple_of(without(self.attr("_feature_names"), {self.attr("get_restricted_features")()}));
}
nb::object feature_names(nb::handle self) {
    return tuple_of(without(self.attr("_feature_names"), {self.attr("_id_features"), self.attr("_date_features"),
                                                           self.attr("get_restricted_features")()}));
}
nb::object id_feature_names(nb::handle self) { return tuple_of(self.attr("_id_features")); }
nb::object date_feature_names(nb::handle self) { return tuple_of(self.attr("_date_features")); }
nb::object target_categorical(nb::handle self) { return self.attr("is_target_categorical")(); }
nb::object target_name(nb::handle self) { return self.attr("_target_name"); }

// ================================================================ single features and tests

nb::object feature(nb::handle self, nb::handle name, nb::handle mask) {
    nb::object all_data = self.attr("_all_data");
    if (spark::is_empty_condition(mask)) return spark::select_column(all_data, name);
    // a mask refused by the condition reader, naming no column or giving no
    // truth value is refused in the words of the pandas datasets; any other
    // error of the filter or the selection is the mask error
    nb::object rows = spark::filter_rows(all_data, spark::checked_condition_on(all_data, mask));
    try {
        return spark::select_column(rows, name);
    } catch (nb::python_error &error) {
        raise_from(nb::handle(PyExc_ValueError),
                   "Problem with mask \"" + text_of(mask) + "\" for feature \"" + text_of(name) + "\"", error);
    }
}

nb::object feature_training(nb::handle self, nb::handle name, nb::handle mask) {
    return split_feature(self, "_training_data", name, mask);
}
nb::object feature_validation(nb::handle self, nb::handle name, nb::handle mask) {
    return split_feature(self, "_validation_data", name, mask);
}
nb::object feature_testing(nb::handle self, nb::handle name, nb::handle mask) {
    return split_feature(self, "_testing_data", name, mask);
}

nb::object is_target_categorical(nb::handle self) { return self.attr("_target_categorical"); }
nb::object is_target_continuous(nb::handle self) { return nb::bool_(!truthy(self.attr("_target_categorical"))); }

nb::object is_numerical(nb::handle self, nb::handle afeature) {
    nb::object type_name = spark::type_name_of(self.attr("_all_data"), afeature);
    if (type_name.is_none()) return nb::none();
    return nb::bool_(contains(self.attr("spark_numeric_types"), type_name));
}

nb::object is_categorical_feature(nb::handle self, nb::handle afeature) {
    return nb::bool_(contains(self.attr("_categorical_features"), afeature));
}
nb::object is_continuous_feature(nb::handle self, nb::handle afeature) {
    return nb::bool_(contains(self.attr("_continuous_features"), afeature));
}
nb::object is_id_feature(nb::handle self, nb::handle afeature) {
    return nb::bool_(contains(self.attr("_id_features"), afeature));
}
nb::object is_date_feature(nb::handle self, nb::handle afeature) {
    return nb::bool_(contains(self.attr("_date_features"), afeature));
}

nb::object get_restricted_features(nb::handle self) {
    nb::object prediction = self.attr("prediction_name");
    if (prediction.is_none()) return nb::make_tuple(self.attr("_target_name"));
    return nb::make_tuple(self.attr("_target_name"), prediction);
}

nb::object to_dataframe(nb::handle self) { return spark::to_pandas(self.attr("_all_data")); }

// ================================================================ profiles

namespace {

// A value is missing where dropna() would drop its row: null, or NaN in a
// float or double column. The condition holds where every column of
// `frame` is present.
nb::object present_row(nb::handle frame) {
    nb::object F = sql_functions();
    nb::object present = F.attr("lit")(true);
    for (nb::handle field : frame.attr("schema").attr("fields")) {
        nb::object value = spark::column(field.attr("name"));
        nb::object here = value.attr("isNotNull")();
        nb::object data_type = field.attr("dataType");
        if (zq::isinstance(data_type, imp("pyspark.sql.types.FloatType")) ||
            zq::isinstance(data_type, imp("pyspark.sql.types.DoubleType")))
            here = checked(PyNumber_And(here.ptr(), F.attr("isnan")(value).attr("__invert__")().ptr()));
        present = checked(PyNumber_And(present.ptr(), here.ptr()));
    }
    return present;
}

// What one feature's profile reads of the aggregate row, by position.
struct ProfilePlan {
    nb::object feature, atype;
    bool continuous = false, date = false;
    Py_ssize_t present_at = -1, distinct_at = -1, minimum_at = -1;
};

// Appends the aggregates of one feature's profile over `frame` (its rows
// where every column is present are the non-missing ones; `feature` the
// column whose range is read): the present rows, the distinct present rows
// (not for a continuous feature), the minimum and maximum (continuous and
// date features).
ProfilePlan plan_profile(nb::list &aggregates, nb::handle frame, nb::handle feature, nb::handle atype) {
    nb::object F = sql_functions();
    nb::object feature_types = datasets::feature_type_enum.get();
    ProfilePlan plan;
    plan.feature = nb::borrow(feature);
    plan.atype = nb::borrow(atype);
    plan.continuous = py_eq(atype, feature_types.attr("Continuous"));
    plan.date = py_eq(atype, feature_types.attr("Date"));
    nb::object present = present_row(frame);
    plan.present_at = py_len(aggregates);
    aggregates.append(F.attr("count")(F.attr("when")(present, F.attr("lit")(1))));
    if (!plan.continuous) {
        nb::list kept;
        for (nb::handle name : frame.attr("columns")) kept.append(F.attr("when")(present, spark::column(name)));
        plan.distinct_at = py_len(aggregates);
        aggregates.append(checked(PyObject_Call(F.attr("count_distinct").ptr(), nb::tuple(kept).ptr(), nullptr)));
    }
    if (plan.continuous || plan.date) {
        nb::object value = spark::column(feature);
        plan.minimum_at = py_len(aggregates);
        aggregates.append(F.attr("min")(value));
        aggregates.append(F.attr("max")(value));
    }
    return plan;
}

// The profile of one feature from the aggregate row: `rows` the feature's
// rows, `samples` the dataset's.
nb::object profile_from(const ProfilePlan &plan, nb::handle row, nb::handle rows, nb::handle samples) {
    nb::object minimum = nb::float_(NAN), maximum = nb::float_(NAN);
    nb::object distinct = plan.continuous ? nb::borrow(samples) : nb::object(getitem(row, plan.distinct_at));
    if (plan.minimum_at >= 0) {
        minimum = getitem(row, plan.minimum_at);
        maximum = getitem(row, plan.minimum_at + 1);
        if (plan.date) {
            // seconds since the epoch; a column without a value keeps NaN
            auto seconds = [](nb::handle stamp) -> nb::object {
                if (stamp.is_none()) return nb::float_(NAN);
                if (!nb::hasattr(stamp, "timestamp"))
                    stamp = imp("datetime.datetime").attr("combine")(stamp, imp("datetime.time")(),
                                                                      imp("datetime.timezone.utc"));
                return nb::float_(stamp.attr("timestamp")());
            };
            minimum = seconds(minimum);
            maximum = seconds(maximum);
        }
    }
    nb::object missing = nb::borrow(rows) - getitem(row, plan.present_at);
    // a dataset without rows has no missing values to speak of
    nb::object fraction = truthy(samples) ? checked(PyNumber_TrueDivide(missing.ptr(), samples.ptr()))
                                          : nb::object(nb::float_(0.0));
    return kw_call(datasets::feature_data_profile_class.get(), {},
                   {{"feature", plan.feature},
                    {"condition", nb::none()},
                    {"type", plan.atype},
                    {"minimum", minimum},
                    {"maximum", maximum},
                    {"distinct_values", distinct},
                    {"missing_values", missing},
                    {"missing_values_percentage", nb::float_(fraction)}});
}

// frame.agg(*aggregates).first()
nb::object aggregate_row(nb::handle frame, nb::list aggregates) {
    return checked(PyObject_Call(frame.attr("agg").ptr(), nb::tuple(aggregates).ptr(), nullptr)).attr("first")();
}

}  // namespace

// One job over the feature's rows: their count, the present ones, the
// distinct present ones and the range, as the profile needs them.
nb::object get_feature_profile(nb::handle self, nb::handle feature, nb::handle feature_vals, nb::handle atype) {
    nb::object samples = self.attr("number_of_samples");
    nb::list aggregates;
    aggregates.append(sql_functions().attr("count")(sql_functions().attr("lit")(1)));
    ProfilePlan plan = plan_profile(aggregates, feature_vals, feature, atype);
    nb::object row = aggregate_row(feature_vals, aggregates);
    return profile_from(plan, row, getitem(row, 0), samples);
}

// Every column's profile from one job over all rows.
nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    if (!group_by.is_none()) raise(nb::handle(PyExc_NotImplementedError), "Group By not implemented for Spark");
    nb::object feature_types = datasets::feature_type_enum.get();
    nb::object profile = kw_call(datasets::data_profile_class.get(), {},
                                 {{"name", self.attr("name")}, {"hash", self.attr("overall_checksum")}});
    nb::object all_data = self.attr("_all_data");
    nb::list aggregates;
    aggregates.append(sql_functions().attr("count")(sql_functions().attr("lit")(1)));
    std::vector<ProfilePlan> plans;
    auto plan = [&](nb::handle name, const char *kind) {
        plans.push_back(plan_profile(aggregates, spark::select_column(all_data, name), name, feature_types.attr(kind)));
    };
    // A bias dataset's protected column closes the profile, typed
    // categorical, also where it is kept among the features (one profile a
    // column), as the pandas bias dataset profiles it.
    nb::dict state = nb::borrow<nb::dict>(self.attr("__dict__"));
    nb::object protected_name = state.contains("_protected_name") ? nb::object(state["_protected_name"]) : nb::none();
    for (nb::handle name : self.attr("all_feature_names")) {
        if (!protected_name.is_none() && py_eq(name, protected_name)) continue;
        const char *kind = truthy(self.attr("is_categorical_feature")(name))  ? "Categorical"
                           : truthy(self.attr("is_continuous_feature")(name)) ? "Continuous"
                           : truthy(self.attr("is_id_feature")(name))         ? "ID"
                                                                              : "Date";
        plan(name, kind);
    }
    plan(self.attr("_target_name"), truthy(self.attr("_target_categorical")) ? "Categorical" : "Continuous");
    if (truthy(self.attr("has_predictions")))
        plan(self.attr("_prediction_name"), truthy(self.attr("_prediction_categorical")) ? "Categorical" : "Continuous");
    if (!protected_name.is_none()) plan(protected_name, "Categorical");
    nb::object row = aggregate_row(all_data, aggregates);
    nb::object rows = getitem(row, 0);
    // the dataset's row count is the one the job just read
    nb::str memo("_row_count_all_data");
    if (!state.contains(memo)) state[memo] = rows;
    nb::object samples = self.attr("number_of_samples");
    for (const ProfilePlan &each : plans) profile.attr("add_feature_profile")(profile_from(each, row, rows, samples));
    return profile;
}

// ================================================================ statistics

nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    nb::object all_data = self.attr("_all_data");
    if (!contains(all_data.attr("columns"), feature_name))
        raise_value_error("No feature, protected feature or target " + text_of(feature_name) + " in dataset.");
    nb::object type_name = spark::type_name_of(all_data, feature_name);
    nb::object working = spark::present_values(all_data, feature_name);
    if (contains(self.attr("spark_numeric_types"), type_name)) {
        // infinite values are left out as missing values are
        nb::object infinite = spark::column(feature_name).attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY));
        working = working.attr("where")(checked(PyNumber_Invert(infinite.ptr())));
        return numeric_histogram(working, feature_name, bins);
    }
    return category_histogram(working, feature_name);
}

nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    const std::string field = segment_field(dataset_segment);
    if (!py_eq(name, self.attr("target_name"))) {
        const char *accessor = field == "_training_data"     ? "feature_training"
                               : field == "_validation_data" ? "feature_validation"
                               : field == "_testing_data"    ? "feature_testing"
                                                             : "feature";
        return self.attr(accessor)(name, mask);
    }
    if (spark::is_empty_condition(mask)) {
        const char *accessor = field == "_training_data"     ? "target_training"
                               : field == "_validation_data" ? "target_validation"
                               : field == "_testing_data"    ? "target_testing"
                                                             : "target";
        return self.attr(accessor);
    }
    return spark::select_column(spark::filtered(self.attr(field.c_str()), mask), self.attr("target_name"));
}

nb::object filter_count(nb::handle self, nb::handle condition, nb::handle dataset_segment) {
    return spark::filtered(segment_frame(self, dataset_segment), condition).attr("count")();
}

namespace {

// The value of an aggregate, NaN where Spark has none (an empty segment, a
// column of missing values only), as the pandas datasets answer.
nb::object value_or_nan(nb::handle value) { return value.is_none() ? nb::object(nb::float_(NAN)) : nb::borrow(value); }

// The segment's one column as doubles, with NaN (and, when `finite`, the
// infinities) read as missing, so that Spark's aggregates skip them as
// pandas' do; a boolean column counts its true values as 1.
nb::object number_values(nb::handle segment, bool finite) {
    nb::object F = sql_functions();
    nb::object value = segment_column(segment).attr("cast")("double");
    nb::object present = F.attr("isnan")(value).attr("__invert__")();
    if (finite)
        present = present.attr("__and__")(F.attr("abs")(value).attr("__ne__")(F.attr("lit")(nb::float_(INFINITY))));
    return F.attr("when")(present, value);
}

// The segment's one column with NaN (and, when `finite`, the infinities)
// read as missing in a float or double column, so that Spark's min, max and
// percentiles skip it as pandas' do (Spark orders NaN above every number; the
// range statistics leave the infinities out as the pandas datasets do); other
// columns as they are.
nb::object present_column(nb::handle segment, bool finite = false) {
    nb::object value = segment_column(segment);
    nb::object type = getitem(segment.attr("schema").attr("fields"), 0).attr("dataType");
    if (!zq::isinstance(type, imp("pyspark.sql.types.FloatType")) &&
        !zq::isinstance(type, imp("pyspark.sql.types.DoubleType")))
        return value;
    nb::object F = sql_functions();
    nb::object present = F.attr("isnan")(value).attr("__invert__")();
    if (finite)
        present = present.attr("__and__")(F.attr("abs")(value).attr("__ne__")(F.attr("lit")(nb::float_(INFINITY))));
    return F.attr("when")(present, value);
}

// The percentile aggregate of the segment's column at `levels`: Spark's
// percentile_approx at the accuracy the module setting `setting` holds
// (MEDIAN_ACCURACY or QUANTILES_ACCURACY, read at each call; the rank is off by
// at most 1/accuracy of the rows), or, when the setting is None, the exact
// percentile, interpolated between the two nearest values as pandas' median
// and quantile interpolate, with NaN skipped as pandas skips it.
nb::object percentile_of(nb::handle segment, nb::handle levels, const char *setting) {
    nb::object accuracy = replaceable(base_spark_dataset_module, setting,
                                      "a module setting callers change to ask for exact percentiles");
    if (accuracy.is_none()) return sql_functions().attr("percentile")(number_values(segment, false), levels);
    if (!PyLong_Check(accuracy.ptr()) || PyBool_Check(accuracy.ptr()) || nb::cast<long long>(accuracy) < 1 ||
        nb::cast<long long>(accuracy) > std::numeric_limits<int>::max())
        raise_value_error(std::string(setting) + " must be a positive whole number (the accuracy of Spark's "
                          "percentile_approx) or None (the exact value), not " + zq::repr(accuracy) + ".");
    return sql_functions().attr("percentile_approx")(present_column(segment), levels, accuracy);
}

}  // namespace

nb::object feature_min(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    return value_or_nan(aggregate_value(segment, sql_functions().attr("min")(present_column(segment, true))));
}

nb::object feature_max(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    return value_or_nan(aggregate_value(segment, sql_functions().attr("max")(present_column(segment, true))));
}

nb::object feature_combined_std(nb::handle self, nb::handle other_dataset, nb::handle name,
                                nb::handle dataset_segment, nb::handle mask) {
    if (!py_eq(other_dataset.attr("data_backend"), self.attr("data_backend")))
        raise_value_error("Incompatible dataset backends");
    nb::object mine = segment_data(self, name, dataset_segment, mask);
    nb::object theirs = segment_data(other_dataset, name, dataset_segment, mask);
    nb::object both = mine.attr("union")(theirs);
    // the population deviation of the finite values, as the pandas datasets give it
    return value_or_nan(aggregate_value(both, sql_functions().attr("stddev_pop")(number_values(both, true))));
}

nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    nb::list present;
    bool has_null = false;
    for (nb::handle row : segment.attr("dropDuplicates")().attr("collect")()) {
        nb::object value = getitem(row, 0);
        if (value.is_none())
            has_null = true;
        else
            present.append(value);
    }
    // the values in their natural order, a missing value last
    nb::list ordered = sorted_list(present);
    if (has_null) ordered.append(nb::none());
    return tuple_of(ordered);
}

nb::object all_identical(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    return nb::bool_(py_len(segment.attr("dropDuplicates")().attr("limit")(2).attr("collect")()) == 1);
}

nb::object median(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    nb::list levels;
    levels.append(nb::float_(0.5));
    nb::object aggregate = percentile_of(segment, levels, "MEDIAN_ACCURACY");
    nb::object values = aggregate_value(segment, aggregate.attr("alias")("median"));
    if (values.is_none()) return nb::float_(NAN);
    return getitem(values, 0);
}

nb::object mean(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    nb::object value = aggregate_value(segment, sql_functions().attr("mean")(number_values(segment, false)).attr("alias")("mean"));
    return value_or_nan(value);
}

nb::object quantiles(nb::handle self, nb::handle name, nb::handle quantile_vals, nb::handle dataset_segment,
                     nb::handle mask) {
    nb::object segment = segment_data(self, name, dataset_segment, mask);
    nb::list levels = new_list(quantile_vals);
    nb::object aggregate = percentile_of(segment, levels, "QUANTILES_ACCURACY");
    nb::object rows = segment.attr("select")(aggregate.attr("alias")("quantiles")).attr("collect")();
    nb::object values = py_len(rows) > 0 ? getitem(getitem(rows, 0), 0) : nb::object(nb::none());
    if (values.is_none()) {
        nb::list nans;
        for (Py_ssize_t i = 0; i < py_len(levels); ++i) nans.append(nb::float_(NAN));
        return nans;
    }
    return new_list(values);
}

// ================================================================ checks

nb::object check_column_ordering_violations(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids) {
    nb::object all_names = self.attr("all_feature_names");
    nb::object target = self.attr("target_name");
    for (nb::handle name : {gt_feature, lt_feature})
        if (!contains(all_names, name) && !py_eq(name, target))
            raise_value_error("Feature or target " + text_of(name) + " does not exist.");
    nb::list output;
    output.append(nb::str("order_violation_id"));
    output.append(lt_feature);
    output.append(gt_feature);
    nb::object chosen = ids.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids);
    require_id_features(self, chosen);
    // an identifier compared itself is one column of the rows, as in the pandas back end
    for (nb::handle name : chosen)
        if (!contains(output, name)) output.append(name);
    nb::object identifying;
    if (py_len(chosen) > 0) {
        identifying = new_list(chosen);
    } else {
        nb::list others;
        for (nb::handle name : distinct_names(all_names))
            if (!py_eq(name, lt_feature) && !py_eq(name, gt_feature)) others.append(name);
        identifying = sorted_list(others);
    }
    nb::object marked = self.attr("_all_data").attr("withColumn")("order_violation_id", record_id(identifying));
    nb::object violating =
        marked.attr("where")(spark::column(lt_feature).attr("__gt__")(spark::column(gt_feature)));
    return rows_of(spark::select_columns(violating, output));
}

nb::object check_duplicate_row_violations(nb::handle self, nb::handle duplicate_features_subset, nb::handle ids) {
    nb::object chosen = ids.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids);
    require_id_features(self, chosen);
    nb::object all_names = self.attr("all_feature_names");
    nb::list subset;
    if (!duplicate_features_subset.is_none()) {
        subset = distinct_names(duplicate_features_subset);
    } else {
        for (nb::handle name : all_names)
            if (!contains(chosen, name)) subset.append(name);
    }
    nb::object identifying;
    if (py_len(chosen) > 0) {
        identifying = new_list(chosen);
    } else {
        nb::list others;
        for (nb::handle name : all_names)
            if (!contains(subset, name)) others.append(name);
        identifying = sorted_list(others);
    }
    // a group of equal rows, missing values equal to one another (as the
    // pandas back end counts them): the size of each row's partition
    nb::object F = sql_functions();
    nb::object window = checked(PyObject_Call(imp("pyspark.sql.window.Window").attr("partitionBy").ptr(),
                                              nb::tuple(spark::columns(subset)).ptr(), nullptr));
    nb::object group_size = F.attr("count")(F.attr("lit")(1)).attr("over")(window);
    nb::object counted = self.attr("all_features").attr("withColumn")("is_duplicate",
                                                                       group_size.attr("__gt__")(1).attr("cast")("int"));
    nb::object duplicates = counted.attr("filter")(F.attr("col")("is_duplicate").attr("__gt__")(0));
    nb::object ordered = checked(PyObject_Call(spark::select_columns(duplicates, all_names).attr("orderBy").ptr(),
                                               nb::tuple(spark::columns(subset)).ptr(), nullptr));
    return rows_of(ordered.attr("withColumn")("duplicate_record_id", record_id(identifying)));
}

nb::object missing_id_record(nb::handle self, nb::handle id_feature, nb::handle primary_ids) {
    nb::object chosen;
    if (primary_ids.is_none()) {
        nb::list others;
        for (nb::handle name : self.attr("id_feature_names"))
            if (!py_eq(name, id_feature)) others.append(name);
        chosen = others;
    } else {
        chosen = nb::borrow(primary_ids);
    }
    nb::object identifying;
    if (py_len(chosen) > 0) {
        identifying = new_list(chosen);
    } else {
        nb::list others;
        for (nb::handle name : self.attr("all_feature_names"))
            if (!py_eq(name, id_feature)) others.append(name);
        identifying = sorted_list(others);
    }
    return record_id(identifying);
}

nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_ids) {
    nb::object missing = self.attr("all_features").attr("filter")(spark::column(id_feature).attr("isNull")());
    return rows_of(missing.attr("withColumn")("missing_record_id", missing_id_record(self, id_feature, primary_ids)));
}

nb::object get_metric_calculation_params(nb::handle self, nb::handle condition) {
    nb::list names = new_list(self.attr("_non_id_date_features"));
    names.append(self.attr("target_name"));
    if (truthy(self.attr("has_predictions"))) names.append(self.attr("prediction_name"));
    nb::object frame = spark::filtered(self.attr("_validation_data"), condition);
    return nb::make_tuple(spark::select_columns(frame, names), self.attr("prediction_name"), self.attr("target_name"),
                          nb::none());
}

}  // namespace base_spark_dataset
}  // namespace zq
