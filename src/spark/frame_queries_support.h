// What the Spark modules share: column references, checked conditions, SQL
// literals and the 64-bit wrap of exact sums.
//
// Column names reach Spark only as quoted references (between backticks,
// inner backticks doubled), so a name holding dots, blanks or SQL is read as
// the one column it names. Condition texts reach a frame's filter only after
// the row-filter check of kernels/condition_grammar.h.
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zq {
namespace spark {

// pyspark.sql.functions
const nb::object &functions();

// The column `name` as a quoted reference: functions.col("`name`").
nb::object column(nb::handle name);
// [column(name) for name in names]
nb::list columns(nb::handle names);
// frame.select(*columns(names))
nb::object select_columns(nb::handle frame, nb::handle names);
// frame.select(column(name))
nb::object select_column(nb::handle frame, nb::handle name);
// select_column(frame, name) without its missing values: null, and NaN in a
// float or double column (what na.drop() leaves), filtered through the
// quoted column rather than na.drop(), which reads the name as a path.
nb::object present_values(nb::handle frame, nb::handle name);

// The name as a Spark SQL quoted identifier (`name`, inner backticks doubled).
std::string sql_identifier(nb::handle name);

// A number as an SQL literal: the interpreter's str of an int (not a bool),
// a float or a Decimal; anything else raises TypeError.
std::string sql_number(nb::handle value);

// Whether the condition is the empty text "" (an absent condition).
bool is_empty_condition(nb::handle condition);

// A condition read once: its plain text and what the row-filter check found
// in it (the names it reads and its tree), handed on to each frame it
// filters.
struct ReadCondition {
    nb::str plain;
    kernels::ConditionCheck verdict;
};

// The condition read and checked as a row filter; a non-text raises
// TypeError, a text outside the language ValueError naming the reason.
ReadCondition read_condition(nb::handle condition);
// The condition as a plain str after the same check.
nb::str checked_condition(nb::handle condition);
// The same check; the reason of a refusal is returned ("" when accepted).
std::string condition_refusal(nb::handle condition);

// Every name the condition reads must be a column of `frame`: a name that is
// none would not fail but be read as a function of the engine (current_user
// ...) or a session variable. Each name is resolved by the frame itself
// (frame["`name`"], which reads columns only) and must equal a column's name
// exactly, as in pandas (the session may match names without regard to
// case); a name that is no column, and a condition outside the language, raise
// ValueError in the words of the pandas datasets. So does an order comparison
// of a column with a literal of the other kind (`age` > 'x' on numbers,
// `city` < 3 on text, `flag` > 'x' on truth values), which Spark would fail on
// when the rows are read, casting the one to the other. Returns the text to
// filter the frame by: the condition written so that it selects the rows the
// pandas datasets select on the same values. An equality or membership of a
// column and a literal of the other kind holds for no row (a text that reads
// as a number Spark compares as that number, as before); a missing value
// (null, or NaN in a float or double column) of a float, double, text, date
// or timestamp column fails each comparison but != and NOT BETWEEN, which it
// passes, as NaN, None and NaT do in pandas; a missing value of any column is no member of an
// IN list; truth values compared with numbers are 1 and 0. A missing whole
// number or truth value leaves a comparison missing, as the nullable Int64
// and boolean do. A date or timestamp column is a member of a list of texts
// (or equal to a text) as pandas reads those texts as moments: a list with a
// text that reads as none, a NULL or a number holds no member.
nb::str require_condition_columns(nb::handle frame, nb::handle condition);
// The same for a condition read once, without reading it again.
nb::str require_condition_columns(nb::handle frame, const ReadCondition &reading);
// checked_condition, then require_condition_columns on `frame`: the text to
// filter the frame by.
nb::str checked_condition_on(nb::handle frame, nb::handle condition);

// frame.filter(plain) for a checked condition `plain`; a condition that is no
// truth value (a bare number or number column) raises ValueError in the words
// of the pandas datasets, the engine's error as the cause.
nb::object filter_rows(nb::handle frame, nb::handle plain);

// frame.filter(condition) after checked_condition_on; the empty text returns
// the frame.
nb::object filtered(nb::handle frame, nb::handle condition);

// The low 64 bits of a Python int (any size, any sign) as a signed value.
int64_t wrap_signed64(nb::handle value);
// A module setting `name` holding a whole number of at least 0 (`kind`
// words what it counts, as "a whole number of bytes"); a number beyond 64
// bits bounds nothing (the largest int64_t); any other value is refused
// naming the setting.
int64_t count_setting(nb::handle setting, const std::string &name, const char *kind = "a whole number");
// The session's shuffle partitions of `frame` (at least 1); 200, Spark's
// default, where the setting is no whole number.
int64_t shuffle_partitions(nb::handle frame);
// The low 64 bits as 16 lower-case hexadecimal digits.
std::string hex16(nb::handle value);

// The first value of the first row of `frame`, or None when no row comes back.
nb::object first_value(nb::handle frame);

// Whether the first columns of two frames hold the same values in the same
// row order (each frame's rows numbered in its own order, a null equal to a
// null and a NaN to a NaN, as pandas' equals compares), and as many rows:
// one Spark job that stops at the first difference.
bool same_values_in_order(nb::handle first, nb::handle second);

// frame.toPandas() through Arrow: when the frame's session has Arrow
// transfers off (spark.sql.execution.arrow.pyspark.enabled unset or false),
// they are turned on for this one transfer, with the fall-back to the plain
// transfer for types Arrow does not carry, and both settings are put back as
// they were afterwards (also when the transfer fails).
nb::object to_pandas(nb::handle frame);

// run() with the session setting `key` of the session of `frame` set to
// `value`, put back as it was afterwards (also when run() fails).
nb::object with_session_setting(nb::handle frame, const char *key, const char *value,
                                const std::function<nb::object()> &run);

// The two data-frame classes (pyspark.sql.classic.dataframe.DataFrame,
// pyspark.sql.dataframe.DataFrame).
nb::object classic_frame_type();
nb::object frame_type();

// Type names of the numeric Spark types: byte, short, integer, long, float,
// double, decimal (typeName() of each, in that order).
nb::list numeric_type_names();
// The typeName() of column `name` of `frame`; None when it has no such column.
nb::object type_name_of(nb::handle frame, nb::handle name);

}  // namespace spark
}  // namespace zq

namespace zq {
namespace spark {

// The counts of Spark SQL's width_bucket over column `value_col` of `frame`
// between `lower` and `upper` in `bins` buckets, for the bucket numbers 1 to
// `bucket_rows` in order (absent buckets count 0): one grouped count, the
// buckets filled in on the driver. The numbers of buckets are written into
// the query from ints only, the bounds by sql_number.
nb::list width_bucket_counts(nb::handle frame, nb::handle value_col, nb::handle lower, nb::handle upper,
                             int64_t bins, int64_t bucket_rows);

// A bucket count as a positive int: bool and non-integers raise TypeError.
int64_t bucket_count_of(nb::handle bins);

}  // namespace spark
}  // namespace zq

namespace zq {
namespace spark {

// (edges, counts) of the equal-width histogram of column `value_col` between
// `min_val` and `max_val` in `bins` buckets: edges min_val + i * step, step
// (max_val - min_val) / bins by the interpreter's division. With
// `count_upper_edge` the values at or above max_val join the last bucket;
// otherwise they are in no bucket.
nb::object bounded_histogram(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                             nb::handle bins, bool count_upper_edge);

// The same between the column's own minimum and maximum (one aggregate job
// before the count), the values equal to the maximum in the last bucket.
nb::object numeric_histogram(nb::handle df, nb::handle value_col, nb::handle bins);

}  // namespace spark
}  // namespace zq
