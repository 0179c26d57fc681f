// What the Spark metric modules share: column comparisons that build Spark
// expressions (not Python truth values), one-value aggregates read as
// floats with NaN for no value, and the registration of a function for both
// Spark data-frame classes.
#pragma once

#include "spark/frame_queries_support.h"

#include <cmath>

namespace zq {
namespace spark_metrics {

// left <op> right through the interpreter's rich comparison: a Spark Column.
inline nb::object compare(nb::handle left, nb::handle right, int operation) {
    return checked(PyObject_RichCompare(left.ptr(), right.ptr(), operation));
}
inline nb::object equals(nb::handle left, nb::handle right) { return compare(left, right, Py_EQ); }
inline nb::object at_least(nb::handle left, nb::handle right) { return compare(left, right, Py_GE); }
inline nb::object both(nb::handle left, nb::handle right) { return checked(PyNumber_And(left.ptr(), right.ptr())); }

// when(condition, 1).otherwise(0)
inline nb::object indicator(nb::handle condition) {
    return spark::functions().attr("when")(condition, nb::int_(1)).attr("otherwise")(nb::int_(0));
}

inline nb::float_ not_a_number() { return nb::float_(NAN); }

// Whether column `name` of `frame` holds floating-point values (float or
// double), the only Spark types with a NaN.
inline bool floating_column(nb::handle frame, nb::handle name) {
    nb::object type = spark::type_name_of(frame, name);
    return !type.is_none() && (py_eq(type, nb::str("double")) || py_eq(type, nb::str("float")));
}

// The column `name` of `frame` with NaN read as a missing value, as the core
// reads it: in a float or double column a NaN becomes null, so that
// comparisons fail, sums and averages skip it and a NaN never equals a NaN
// (Spark's own order puts NaN above every number and counts NaN = NaN as
// true). Any other column as it stands.
inline nb::object value_column(nb::handle frame, nb::handle name) {
    nb::object column = spark::column(name);
    if (!floating_column(frame, name)) return column;
    nb::object F = spark::functions();
    return F.attr("when")(F.attr("isnan")(column), F.attr("lit")(nb::none())).attr("otherwise")(column);
}

// Text and numbers never equal each other in the core (pandas compares "1"
// and 1 as different values), where Spark casts one side to the other's type
// and finds them equal (or fails the cast under ANSI mode). The kind of a
// column or a value: text, a number (booleans included, as True == 1 holds
// in pandas too) or something else.
enum class ValueKind { text, number, other };

inline ValueKind column_kind(nb::handle frame, nb::handle name) {
    nb::object type = spark::type_name_of(frame, name);
    if (type.is_none()) return ValueKind::other;
    if (py_eq(type, nb::str("string")) || py_eq(type, nb::str("varchar")) || py_eq(type, nb::str("char")))
        return ValueKind::text;
    if (py_eq(type, nb::str("boolean")) || py_contains(spark::numeric_type_names(), type)) return ValueKind::number;
    return ValueKind::other;
}

inline ValueKind value_kind(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return ValueKind::text;
    if (!value.is_none() && PyNumber_Check(value.ptr())) return ValueKind::number;
    return ValueKind::other;
}

inline bool kinds_differ(ValueKind left, ValueKind right) {
    return (left == ValueKind::text && right == ValueKind::number) ||
           (left == ValueKind::number && right == ValueKind::text);
}

// Column `name` of `frame` (NaN read as missing) equal to the literal
// `value`, false throughout where one is text and the other a number.
inline nb::object equals_value(nb::handle frame, nb::handle name, nb::handle value) {
    nb::object F = spark::functions();
    if (kinds_differ(column_kind(frame, name), value_kind(value))) return F.attr("lit")(nb::bool_(false));
    return equals(value_column(frame, name), F.attr("lit")(value));
}

// Columns `left` and `right` of `frame` equal, false throughout where one
// holds text and the other numbers.
inline nb::object equal_columns(nb::handle frame, nb::handle left, nb::handle right) {
    if (kinds_differ(column_kind(frame, left), column_kind(frame, right)))
        return spark::functions().attr("lit")(nb::bool_(false));
    return equals(value_column(frame, left), value_column(frame, right));
}

// Column `name` of `frame` among `values`: the values of the other kind
// (text for a numeric column, numbers for a text column) select no row.
inline nb::object among_values(nb::handle frame, nb::handle name, nb::handle values) {
    ValueKind kind = column_kind(frame, name);
    nb::list given, kept;
    if (PyUnicode_Check(values.ptr()) || !nb::hasattr(values, "__iter__")) given.append(values);
    else given = nb::list(values);
    for (nb::handle value : given)
        if (!kinds_differ(kind, value_kind(value))) kept.append(value);
    if (kept.size() == 0) return spark::functions().attr("lit")(nb::bool_(false));
    return spark::column(name).attr("isin")(kept);
}

// numerator / denominator, null for a zero divisor whatever the session's
// ANSI setting (try_divide), so that the guarded cases never raise
// DIVIDE_BY_ZERO.
inline nb::object divided(nb::handle numerator, nb::handle denominator) {
    return spark::functions().attr("try_divide")(numerator, denominator);
}

// Refuses a frame that lacks the column `name` given as `parameter`, naming both.
inline void require_named_column(nb::handle frame, nb::handle name, const char *parameter, const char *frame_name) {
    if (!py_contains(frame.attr("columns"), name))
        raise_value_error(std::string("Unable to find the column \"") + zq::str(name) + "\" (" + parameter + ") in " +
                          frame_name + ".");
}

// A value of an aggregate row as a float; None (no row, a null aggregate)
// is NaN.
inline nb::float_ float_or_nan(nb::handle value) {
    return value.is_none() ? not_a_number() : nb::float_(value);
}

// The first value of the first row of `frame` as a float, NaN for none.
inline nb::float_ first_float(nb::handle frame) { return float_or_nan(spark::first_value(frame)); }

// The column `name` of the side `alias` of a self-join, as a quoted reference.
inline nb::object aliased_column(const char *alias, nb::handle name) {
    return spark::functions().attr("col")(std::string(alias) + "." + spark::sql_identifier(name));
}

// Registers `function` with `factory(name, class)` for the classic class
// first, then the base class (the registries match the exact class).
// Why the Spark metrics read a family's proxy decorator from the module
// that re-exports it: the family's pieces are read as a module's top-level
// names are, so a user who rebinds one is honoured.
inline constexpr const char *kFamilyProxy =
    "a metric family's pieces are read as a module's top-level names are, so a user who rebinds one is honoured";

inline void register_for_frames(nb::handle factory, const char *name, nb::handle function) {
    factory(name, spark::classic_frame_type())(function);
    factory(name, spark::frame_type())(function);
}

}  // namespace spark_metrics
}  // namespace zq
