// What the Spark metric modules share: column comparisons that build Spark
// expressions (not Python truth values), one-value aggregates read as
// floats with NaN for no value, and the registration of a function for both
// Spark data-frame classes.
#pragma once

#include "spark/support.h"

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
inline void register_for_frames(nb::handle factory, const char *name, nb::handle function) {
    factory(name, spark::classic_frame_type())(function);
    factory(name, spark::frame_type())(function);
}

}  // namespace spark_metrics
}  // namespace zq
