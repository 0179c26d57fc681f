// The Spark datasets' answers to the aggregate primitives of one dataset's
// columns (see spark_column_aggregates_support.h).
//
// A summary request is one aggregation over the dataset's rows (all splits):
// the present values of each text column counted (a text column without a
// value holds no text, as its pandas twin holds none), each range column's
// least and greatest present, finite value, each category column's
// distinct present values with a flag for a missing one, and where only
// their number is asked, that number counted in Spark (count_distinct and
// the flag: a number reaches the driver, not the values). The identical
// columns of two datasets are found by one aggregation over the rows of both,
// paired by their position in each frame. Whether a column holds a few
// values asked after is one grouped query whose sorted, limited answer holds
// those values and the column's first few (a check's message shows them),
// never its every category. The outcome counts are one grouped
// count of the scored validation rows (the predictions' lookup joined) by
// (protected value, prediction, label); the scored rows are the same rows'
// columns in one transfer through Arrow.
#include "spark/datasets/spark_column_aggregates_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/twin_datasets_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zq::spark_aggregates {

namespace aggregates = zq::primitives;

namespace {

// The data type of each column of `frame`, by name.
nb::dict column_types(nb::handle frame) {
    nb::dict types;
    for (nb::handle field : frame.attr("schema").attr("fields")) types[field.attr("name")] = field.attr("dataType");
    return types;
}

bool of_type(nb::handle type, const char *name) { return zq::isinstance(type, imp("pyspark.sql.types").attr(name)); }
bool floating(nb::handle type) { return of_type(type, "FloatType") || of_type(type, "DoubleType"); }
bool textual(nb::handle type) {
    return of_type(type, "StringType") || of_type(type, "CharType") || of_type(type, "VarcharType");
}

nb::object both(nb::handle left, nb::handle right) { return checked(PyNumber_And(left.ptr(), right.ptr())); }
nb::object either(nb::handle left, nb::handle right) { return checked(PyNumber_Or(left.ptr(), right.ptr())); }
nb::object negated(nb::handle value) { return checked(PyNumber_Invert(value.ptr())); }

// Whether the column's value is missing: null, or NaN in a floating column.
nb::object missing(nb::handle value, nb::handle type) {
    nb::object absent = value.attr("isNull")();
    if (floating(type)) absent = either(absent, spark::functions().attr("isnan")(value));
    return absent;
}

// The value where it is present (and, for `finite`, not an infinity), else null.
nb::object present(nb::handle value, nb::handle type, bool finite) {
    nb::object F = spark::functions();
    if (!floating(type)) return nb::borrow(value);
    nb::object kept = negated(F.attr("isnan")(value));
    if (finite) kept = both(kept, negated(value.attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY))));
    return F.attr("when")(kept, value);
}

nb::object aggregated_row(nb::handle frame, const nb::list &columns) {
    return checked(PyObject_Call(frame.attr("agg").ptr(), nb::tuple(columns).ptr(), nullptr)).attr("first")();
}

nb::object nan_for_none(nb::handle value) { return value.is_none() ? nb::object(nb::float_(NAN)) : nb::borrow(value); }

bool integral(nb::handle type);

// A literal of `member` that Spark compares with a column of `type`, or an
// invalid object where no value of the column equals it by Python's == (a
// text against numbers, a number against text, a missing value). Where Spark
// compares more loosely the driver's own comparison decides.
nb::object comparable_literal(nb::handle member, nb::handle type) {
    nb::object F = spark::functions();
    if (!truthy(imp("pandas.api.types.is_scalar")(member)) || truthy(imp("pandas.isna")(member))) return nb::object();
    bool text = PyUnicode_Check(member.ptr());
    // numpy's truth values are no numbers.Number, yet equal 0 and 1
    nb::object truth = nb::make_tuple(imp("builtins.bool"), imp("numpy.bool_"));
    bool number = !text && zq::isinstance(member, nb::make_tuple(imp("numbers.Number"), imp("numpy.bool_")));
    bool numeric_column = of_type(type, "DecimalType") || floating(type) || integral(type);
    if (textual(type)) return text ? F.attr("lit")(member) : nb::object();
    if (text) return nb::object();
    if (of_type(type, "BooleanType")) {
        if (!number) return nb::object();
        bool one = py_eq(member, nb::int_(1));
        if (!one && !py_eq(member, nb::int_(0))) return nb::object();
        return F.attr("lit")(nb::bool_(one));
    }
    if (numeric_column) {
        if (!number) return nb::object();
        if (zq::isinstance(member, imp("numbers.Integral")) || zq::isinstance(member, truth))
            return F.attr("lit")(imp("builtins.int")(member));
        if (zq::isinstance(member, imp("numbers.Real"))) return F.attr("lit")(imp("builtins.float")(member));
        if (zq::isinstance(member, imp("decimal.Decimal"))) return F.attr("lit")(member);
        return nb::object();
    }
    return number ? nb::object() : F.attr("lit")(member);
}

// The column's distinct present values that equal one of `sought`, with its
// first `leading` distinct present values, in the order of their first row:
// one query that groups the rows by value in Spark and hands over only the
// values asked after, the leading ones and the group of a missing value.
nb::list leading_values(nb::handle frame, nb::handle name, nb::handle type, nb::handle sought, int64_t leading) {
    nb::object F = spark::functions();
    nb::object value = F.attr("col")("value");
    nb::object selector = F.attr("lit")(false);
    Py_ssize_t asked = 0;
    for (nb::handle member : sought) {
        nb::object literal = comparable_literal(member, type);
        if (!literal.is_valid()) continue;
        selector = either(selector, checked(PyObject_RichCompare(value.ptr(), literal.ptr(), Py_EQ)));
        ++asked;
    }
    nb::object rows = frame.attr("select")(present(spark::column(name), type, false).attr("alias")("value"),
                                           F.attr("monotonically_increasing_id")().attr("alias")("at"));
    nb::object groups = rows.attr("groupBy")("value").attr("agg")(F.attr("min")("at").attr("alias")("at"));
    nb::object marked = groups.attr("select")(value, F.attr("col")("at"),
                                              F.attr("coalesce")(selector, F.attr("lit")(false)).attr("alias")("sought"),
                                              value.attr("isNull")().attr("alias")("missing"));
    // the values asked after first, then the missing value's group, then the
    // values by their first row
    nb::object ordered = marked.attr("orderBy")(F.attr("col")("sought").attr("desc")(),
                                                F.attr("col")("missing").attr("desc")(), F.attr("col")("at").attr("asc")());
    nb::object picked = ordered.attr("limit")(nb::int_((long long)asked + leading + 1)).attr("select")("value", "at", "missing");
    nb::list found = nb::borrow<nb::list>(picked.attr("collect")());
    bool missing_one = false;
    std::vector<std::pair<long long, nb::object>> held;
    for (nb::handle row : found) {
        if (truthy(getitem(row, 2))) {
            missing_one = true;
            continue;
        }
        held.emplace_back(nb::cast<long long>(getitem(row, 1)), nb::borrow(getitem(row, 0)));
    }
    std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // whole numbers beside a missing value are floats in the pandas twin
    bool as_floats = missing_one && integral(type);
    nb::list values;
    for (const auto &entry : held)
        values.append(as_floats ? imp("builtins.float")(entry.second) : entry.second);
    return values;
}

aggregates::ColumnFacts spark_facts(nb::handle dataset, const aggregates::FactsRequest &request) {
    aggregates::ColumnFacts found;
    nb::object frame = dataset.attr("_all_data");
    nb::dict types = column_types(frame);
    nb::object F = spark::functions();
    nb::list columns;
    // what each position of the aggregate row answers
    struct Read {
        char what;  // 't' text count, 'r' range, 'c' categories, 'n' number of categories (two positions each but 't')
        nb::object name;
    };
    std::vector<Read> reads;
    for (nb::handle name : request.kinds)
        if (types.contains(name) && textual(types[name])) {
            reads.push_back({'t', nb::borrow(name)});
            columns.append(F.attr("count")(spark::column(name)));
        }
    for (nb::handle name : request.ranges) {
        if (!types.contains(name)) continue;
        nb::object value = present(spark::column(name), types[name], true);
        reads.push_back({'r', nb::borrow(name)});
        columns.append(F.attr("min")(value));
        columns.append(F.attr("max")(value));
    }
    for (nb::handle name : request.categories) {
        if (!types.contains(name)) continue;
        nb::object value = spark::column(name);
        reads.push_back({'c', nb::borrow(name)});
        columns.append(F.attr("collect_set")(present(value, types[name], false)));
        columns.append(F.attr("max")(missing(value, types[name]).attr("cast")("int")));
    }
    // Spark plans a lone distinct count without the Expand of several, and
    // over a frame of one partition that plan needs no exchange: the query's
    // jobs would then depend on the number of columns counted and on the
    // frame's partitions. A lone count takes its missing flag as a second
    // distinct count (of 1 where a value is missing: 1 if any is, else 0), so
    // every such query takes one plan.
    long long counted = 0;
    for (nb::handle name : request.category_counts) counted += types.contains(name) ? 1 : 0;
    for (nb::handle name : request.category_counts) {
        if (!types.contains(name)) continue;
        nb::object value = spark::column(name);
        reads.push_back({'n', nb::borrow(name)});
        columns.append(F.attr("count_distinct")(present(value, types[name], false)));
        nb::object absent = missing(value, types[name]);
        columns.append(counted == 1 ? F.attr("count_distinct")(F.attr("when")(absent, F.attr("lit")(1)))
                                    : F.attr("max")(absent.attr("cast")("int")));
    }
    for (auto item : request.sought)
        if (types.contains(item.first))
            found.leading_values[item.first] =
                leading_values(frame, item.first, types[item.first], item.second, request.leading);
    if (reads.empty()) return found;
    nb::object row = aggregated_row(frame, columns);
    Py_ssize_t at = 0;
    for (const Read &read : reads) {
        if (read.what == 't') {
            if (nb::cast<long long>(getitem(row, at++)) > 0) found.text.add(read.name);
        } else if (read.what == 'r') {
            found.minimum[read.name] = nan_for_none(getitem(row, at++));
            found.maximum[read.name] = nan_for_none(getitem(row, at++));
        } else if (read.what == 'n') {
            nb::object distinct = getitem(row, at++), absent = getitem(row, at++);
            const long long missing_one = !absent.is_none() && nb::cast<long long>(absent) > 0 ? 1 : 0;
            found.category_count[read.name] = nb::int_(nb::cast<long long>(distinct) + missing_one);
        } else {
            // the values in their natural order, a missing value last, as
            // the dataset's get_feature_categories gives them
            nb::list ordered = nb::borrow<nb::list>(imp("builtins.sorted")(getitem(row, at++)));
            nb::object absent = getitem(row, at++);
            if (!absent.is_none() && nb::cast<long long>(absent) > 0) ordered.append(nb::none());
            found.categories[read.name] = nb::tuple(ordered);
        }
    }
    return found;
}

// The columns `names` of `frame`, renamed by position with `prefix`, and
// each row's position in the frame's order.
nb::object numbered(nb::handle frame, const nb::list &names, const char *prefix, const char *position) {
    nb::object F = spark::functions();
    nb::list selected;
    Py_ssize_t index = 0;
    for (nb::handle name : names)
        selected.append(spark::column(name).attr("alias")(std::string(prefix) + std::to_string(index++)));
    nb::object order = imp("pyspark.sql.Window").attr("orderBy")(F.attr("monotonically_increasing_id")());
    selected.append(F.attr("row_number")().attr("over")(order).attr("alias")(position));
    return checked(PyObject_Call(frame.attr("select").ptr(), nb::tuple(selected).ptr(), nullptr));
}

nb::set spark_identical(nb::handle dataset, nb::handle comparison, nb::handle names) {
    nb::set same;
    if (!py_eq(dataset.attr("number_of_samples"), comparison.attr("number_of_samples"))) return same;
    nb::object mine = dataset.attr("_all_data"), theirs = comparison.attr("_all_data");
    nb::dict my_types = column_types(mine), their_types = column_types(theirs);
    nb::list held;
    for (nb::handle name : names)
        if (my_types.contains(name) && their_types.contains(name)) held.append(name);
    if (py_len(held) == 0) return same;
    if (!truthy(dataset.attr("number_of_samples"))) {
        // no rows: nothing differs
        for (nb::handle name : held) same.add(name);
        return same;
    }
    nb::object F = spark::functions();
    nb::object paired = kw_call(numbered(mine, held, "m", "m_at").attr("join"), {numbered(theirs, held, "t", "t_at")},
                                {{"on", checked(PyObject_RichCompare(F.attr("col")("m_at").ptr(),
                                                                     F.attr("col")("t_at").ptr(), Py_EQ))},
                                 {"how", nb::str("full")}});
    nb::list columns;
    Py_ssize_t index = 0;
    for (nb::handle name : held) {
        nb::object left = F.attr("col")("m" + std::to_string(index)), right = F.attr("col")("t" + std::to_string(index));
        ++index;
        // a missing value equals a missing value, as the pandas datasets compare
        nb::object left_missing = missing(left, my_types[name]), right_missing = missing(right, their_types[name]);
        nb::object equal = either(both(left_missing, right_missing),
                                  both(both(negated(left_missing), negated(right_missing)),
                                       checked(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ))));
        nb::object unpaired = either(F.attr("col")("m_at").attr("isNull")(), F.attr("col")("t_at").attr("isNull")());
        nb::object differs = either(unpaired, negated(F.attr("coalesce")(equal, F.attr("lit")(false))));
        columns.append(F.attr("max")(differs.attr("cast")("int")));
    }
    nb::object row = aggregated_row(paired, columns);
    index = 0;
    for (nb::handle name : held) {
        nb::object differing = getitem(row, index++);
        if (differing.is_none() || nb::cast<long long>(differing) == 0) same.add(name);
    }
    return same;
}

bool integral(nb::handle type) {
    for (const char *name : {"ByteType", "ShortType", "IntegerType", "LongType"})
        if (of_type(type, name)) return true;
    return false;
}

// The grouping value of a key column: NaN of a floating column is a missing
// value, grouped with the nulls (the pandas twin holds both as NaN).
nb::object grouping_value(nb::handle name, nb::handle type) {
    nb::object F = spark::functions();
    nb::object value = spark::column(name);
    if (!floating(type)) return value.attr("alias")(name);
    return F.attr("when")(negated(F.attr("isnan")(value)), value).attr("alias")(name);
}

nb::object spark_duplicates(nb::handle dataset, nb::handle keys, nb::handle counted) {
    nb::object F = spark::functions();
    nb::object frame = dataset.attr("_all_data");
    nb::dict types = column_types(frame);
    nb::list grouping, measured, integral_keys;
    for (nb::handle name : keys) {
        grouping.append(grouping_value(name, types[name]));
        if (integral(types[name])) integral_keys.append(name);
    }
    for (nb::handle name : counted) {
        nb::object value = spark::column(name);
        measured.append(F.attr("count")(present(value, types[name], false)).attr("alias")(name));
    }
    nb::str size("duplicate_count");
    measured.append(F.attr("count")(F.attr("lit")(1)).attr("alias")(size));
    nb::object grouped = checked(PyObject_Call(frame.attr("groupBy").ptr(), nb::tuple(grouping).ptr(), nullptr));
    nb::object counts = checked(PyObject_Call(grouped.attr("agg").ptr(), nb::tuple(measured).ptr(), nullptr));
    nb::object kept = counts.attr("where")(F.attr("col")(size).attr("__gt__")(1));
    // truth values with holes as the twin holds them (pandas' nullable
    // boolean); the groups, few, are put in order in the driver, as pandas'
    // grouping orders its keys (a missing key last)
    nb::object table = primitives::with_nullable_truth_values(spark::to_pandas(kept));
    if (py_len(table) > 1)
        table = kw_call(table.attr("sort_values"), {nb::list(keys)},
                        {{"na_position", nb::str("last")}, {"kind", nb::str("mergesort")}, {"ignore_index", nb::bool_(true)}});
    // an integral column with a missing value anywhere is held as floats by
    // its pandas twin, and its values read so in the groups' records
    if (py_len(integral_keys) > 0 && py_len(table) > 0) {
        nb::list holes;
        for (nb::handle name : integral_keys) holes.append(F.attr("max")(spark::column(name).attr("isNull")().attr("cast")("int")));
        nb::object row = aggregated_row(frame, holes);
        Py_ssize_t at = 0;
        for (nb::handle name : integral_keys) {
            nb::object hole = getitem(row, at++);
            if (!hole.is_none() && nb::cast<long long>(hole) > 0)
                set_frame_column(table, name, getitem(table, name).attr("astype")("float64"));
        }
    }
    return table;
}

// One query for every identifier: the rows without one of them, each with
// a flag and a record identifier per identifier feature.
nb::list spark_missing_ids(nb::handle dataset, nb::handle ids, nb::handle primary_ids) {
    nb::object F = spark::functions();
    nb::list columns, records;
    nb::object any_missing = F.attr("lit")(false);
    Py_ssize_t index = 0;
    for (nb::handle name : ids) {
        nb::object absent = spark::column(name).attr("isNull")();
        any_missing = either(any_missing, absent);
        columns.append(absent.attr("alias")("m" + std::to_string(index)));
        columns.append(base_spark_dataset::missing_id_record(dataset, name, primary_ids).attr("alias")("r" + std::to_string(index)));
        ++index;
        records.append(nb::list());
    }
    if (index == 0) return records;
    nb::object rows = dataset.attr("all_features").attr("filter")(any_missing);
    nb::object selected = checked(PyObject_Call(rows.attr("select").ptr(), nb::tuple(columns).ptr(), nullptr));
    nb::object table = spark::to_pandas(selected);
    for (Py_ssize_t at = 0; at < index; ++at) {
        nb::object flagged = getitem(table, nb::str(("m" + std::to_string(at)).c_str()));
        nb::object chosen = getitem(getitem(table, nb::str(("r" + std::to_string(at)).c_str())), flagged.attr("astype")("bool"));
        nb::list found = nb::borrow<nb::list>(getitem(records, at));
        for (nb::handle record : chosen.attr("tolist")()) found.append(record);
    }
    return records;
}

nb::dict spark_category_columns(nb::handle dataset, nb::handle names) {
    nb::dict columns;
    aggregates::FactsRequest request;
    request.categories = nb::list(names);
    aggregates::ColumnFacts found = spark_facts(dataset, request);
    nb::object series = imp("pandas.Series");
    for (nb::handle name : names)
        if (found.categories.contains(name))
            columns[name] = kw_call(series, {nb::list(found.categories[name])}, {{"name", name}});
    return columns;
}

nb::object spark_frame(nb::handle dataset) {
    nb::object frame = dataset.attr("to_dataframe")();
    // the rows brought over hold their truth values as a pandas dataset of
    // the same rows does
    if (!zq::isinstance(frame, imp("pandas.DataFrame"))) return frame;
    return primitives::with_nullable_truth_values(frame);
}

bool spark_session_ended(nb::handle dataset) {
    try {
        nb::object context = dataset.attr("_all_data").attr("sparkSession").attr("sparkContext");
        nb::object java_context = nb::getattr(context, "_jsc", nb::none());
        if (java_context.is_none()) return true;
        // a stop under way: the JVM's context is stopped before the
        // interpreter's side lets go of it, and an action that ran meanwhile
        // fails in Spark's internal words
        return truthy(java_context.attr("sc")().attr("isStopped")());
    } catch (nb::python_error &) {
        return true;  // the session's objects are gone with it
    }
}

// A part of the scored rows: on a Spark frame the name of its column.
nb::object scored_column(nb::handle name, const char *part) {
    if (!PyUnicode_Check(name.ptr()))
        raise_type_error(std::string("The ") + part + " of Spark rows scored for bias are read by the name of their "
                         "column, not given as " + zq::repr(nb::type_name(name.type())) + ".");
    return spark::column(name);
}

// The scored rows, or the sample asked for (Spark's seeded sample of the
// fraction that leaves about that many rows).
nb::object scored_frame(nb::handle dataset, const aggregates::ScoredRows &rows, const aggregates::Sample &sample) {
    nb::object frame = nb::borrow(rows.data);
    if (sample.rows <= 0) return frame;
    const double total = nb::cast<double>(nb::float_(dataset.attr("number_of_validation_samples")));
    if (total <= (double)sample.rows) return frame;
    return frame.attr("sample")(nb::bool_(false), nb::float_((double)sample.rows / total), nb::int_(sample.seed));
}

std::vector<aggregates::OutcomeCell> spark_outcome_counts(nb::handle dataset, const aggregates::ScoredRows &rows,
                                                 const aggregates::Sample &sample) {
    nb::object frame = scored_frame(dataset, rows, sample);
    nb::object grouped = frame.attr("groupBy")(scored_column(rows.groups, "protected values").attr("alias")("__scored_group"),
                                               scored_column(rows.predictions, "predictions").attr("alias")("__scored_prediction"),
                                               scored_column(rows.labels, "labels").attr("alias")("__scored_label"));
    std::vector<aggregates::OutcomeCell> cells;
    for (nb::handle row : grouped.attr("count")().attr("collect")())
        cells.push_back({getitem(row, 0), getitem(row, 1), getitem(row, 2), nb::cast<int64_t>(nb::int_(getitem(row, 3)))});
    return cells;
}

// The rows in one transfer: the features the dataset holds (as its pandas
// twin's features), the prediction, the label and the protected values.
aggregates::ScoredRows spark_scored_rows(nb::handle dataset, const aggregates::ScoredRows &rows, const aggregates::Sample &sample) {
    nb::object frame = scored_frame(dataset, rows, sample);
    nb::list features, picked;
    nb::object columns = frame.attr("columns");
    for (nb::handle name : dataset.attr("all_feature_names"))
        if (py_contains(columns, name)) {
            features.append(name);
            picked.append(spark::column(name));
        }
    picked.append(scored_column(rows.predictions, "predictions").attr("alias")("__scored_prediction"));
    picked.append(scored_column(rows.labels, "labels").attr("alias")("__scored_label"));
    picked.append(scored_column(rows.groups, "protected values").attr("alias")("__scored_group"));
    nb::object local = primitives::with_nullable_truth_values(
        spark::to_pandas(call_kw(frame.attr("select"), nb::tuple(picked), nb::dict())));
    aggregates::ScoredRows out;
    out.data = getitem(local, features);
    out.predictions = getitem(local, nb::str("__scored_prediction")).attr("to_numpy")();
    out.labels = getitem(local, nb::str("__scored_label")).attr("rename")(rows.labels);
    out.groups = getitem(local, nb::str("__scored_group")).attr("rename")(rows.groups);
    return out;
}

}  // namespace

void add_column_entries(aggregates::Backend &table) {
    table.facts = &spark_facts;
    table.identical = &spark_identical;
    table.duplicates = &spark_duplicates;
    table.missing_ids = &spark_missing_ids;
    table.category_columns = &spark_category_columns;
    table.frame = &spark_frame;
    table.session_ended = &spark_session_ended;
    table.outcome_counts = &spark_outcome_counts;
    table.scored_rows = &spark_scored_rows;
}

}  // namespace zq::spark_aggregates
