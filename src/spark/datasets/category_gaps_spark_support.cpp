// The Spark datasets' category gaps (primitives::category_gaps): the
// categories of each column that one dataset holds and the other lacks,
// found in Spark, so that the categories both datasets hold (every value of
// an identifier column present in both) never reach the driver.
//
// Every asked column both frames hold as whole numbers (truth values among
// them), as numbers or as text is read in one query over the rows of both
// (all splits): each row exploded into an entry per column, a key of three
// parts (whole number, number, text; all null for a missing value, NaN
// among them), grouped by (column, key) with a flag for each dataset holding
// it. One row per column (the number of categories of each dataset) and one
// per category a single dataset holds reach the driver: what the scans
// report, one issue a category. A column held as two different kinds (whole
// numbers in one frame and floats in the other, dates ...) is compared as
// the facts' categories compare it, its categories brought over.
//
// A missing value is one category of a column, held as the pandas datasets
// of the same rows hold it: NaN in a column of numbers (whole numbers
// among them, which pandas holds as floats once a value is missing), None
// in a column of text, truth values or another kind.
#include "spark/datasets/category_gaps_spark_support.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/frame_queries_support.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace zq::spark_aggregates {

namespace {

namespace A = zq::primitives;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const char *name) { return F().attr("col")(nb::str(name)); }

enum class Part { Other, Whole, Number, Text };

Part part_of(nb::handle type_name) {
    if (type_name.is_none()) return Part::Other;
    const std::string kind = zq::str(type_name);
    if (kind == "byte" || kind == "short" || kind == "integer" || kind == "long" || kind == "boolean") return Part::Whole;
    if (kind == "float" || kind == "double") return Part::Number;
    if (kind == "string") return Part::Text;
    return Part::Other;
}

// Whether a missing value of a column of the Spark type `type_name` is NaN
// (numbers) rather than None.
bool missing_is_nan(nb::handle type_name) {
    if (type_name.is_none()) return false;
    const std::string kind = zq::str(type_name);
    return kind == "byte" || kind == "short" || kind == "integer" || kind == "long" || kind == "float" ||
           kind == "double";
}

nb::object missing_value(bool nan) { return nan ? nb::object(nb::float_(NAN)) : nb::object(nb::none()); }

// One entry of a row: the column's place `k` and the value's key parts, a
// float's NaN missing and -0.0 counted as 0.0 (one value in the driver's sets).
nb::object entry(int64_t k, nb::handle name, Part part) {
    nb::object c = spark::column(name);
    nb::object whole = null_of("long"), number = null_of("double"), text = null_of("string");
    if (part == Part::Whole) whole = c.attr("cast")("long");
    if (part == Part::Number)
        number = F().attr("when")(F().attr("isnan")(c).attr("__invert__")(), c.attr("cast")("double") + nb::float_(0.0));
    if (part == Part::Text) text = c.attr("cast")("string");
    return F().attr("struct")(lit(nb::int_(k)).attr("alias")("k"), whole.attr("alias")("w"), number.attr("alias")("n"),
                              text.attr("alias")("t"));
}

// One side's rows as (_s, k, w, n, t), an entry per compared column.
nb::object side_entries(nb::handle frame, int64_t side, const std::vector<nb::object> &names,
                        const std::vector<Part> &parts) {
    nb::list entries;
    for (size_t k = 0; k < names.size(); ++k) entries.append(entry((int64_t)k, names[k], parts[k]));
    nb::object array = call_kw(F().attr("array"), nb::tuple(entries), nb::dict());
    return frame.attr("select")(lit(nb::int_(side)).attr("alias")("_s"), F().attr("explode")(array).attr("alias")("e"))
        .attr("select")(col("_s"), col("e.k"), col("e.w"), col("e.n"), col("e.t"));
}

// A value as the facts' categories hold it: a truth value of a boolean
// column, a whole number, a float, a text; None for a missing value.
nb::object value_of(nb::handle parts, bool truth) {
    nb::object whole = getitem(parts, 0), number = getitem(parts, 1), text = getitem(parts, 2);
    if (!whole.is_none()) return truth ? nb::object(nb::bool_(nb::cast<int64_t>(whole) != 0)) : whole;
    if (!number.is_none()) return number;
    if (!text.is_none()) return text;
    return nb::none();
}

// The values (a missing one None) in their natural order, a missing value
// last as `missing` (as the facts' categories are ordered).
nb::list ordered(nb::handle values, nb::handle missing) {
    nb::list present;
    bool absent = false;
    for (nb::handle value : values) {
        if (value.is_none())
            absent = true;
        else
            present.append(value);
    }
    nb::list out = nb::borrow<nb::list>(imp("builtins.sorted")(present));
    if (absent) out.append(missing);
    return out;
}

// The columns compared in Spark, answered into `out` at their places `at`.
void compared_in_spark(nb::handle base, nb::handle comparison, const std::vector<nb::object> &names,
                       const std::vector<Part> &parts, const std::vector<std::array<bool, 2>> &truth,
                       const std::vector<std::array<bool, 2>> &nan, const std::vector<size_t> &at,
                       std::vector<A::CategoryGaps> &out) {
    nb::object both = side_entries(base.attr("_all_data"), 0, names, parts)
                          .attr("union")(side_entries(comparison.attr("_all_data"), 1, names, parts));
    auto held_by = [](int64_t side) {
        return F().attr("max")(F().attr("when")(col("_s").attr("__eq__")(nb::int_(side)), 1).attr("otherwise")(0));
    };
    nb::object cells = both.attr("groupBy")("k", "w", "n", "t")
                           .attr("agg")(held_by(0).attr("alias")("b"), held_by(1).attr("alias")("c"));
    // one query, a row per column: its number of categories in each dataset
    // and the categories one dataset alone holds (those both hold stay in Spark)
    auto alone = [](const char *mine, const char *theirs) {
        nb::object kept = col(mine).attr("__eq__")(1) & col(theirs).attr("__eq__")(0);
        return F().attr("collect_list")(F().attr("when")(kept, F().attr("struct")(col("w"), col("n"), col("t"))));
    };
    nb::object tallies = cells.attr("groupBy")("k").attr("agg")(
        F().attr("sum")("b").attr("alias")("b"), F().attr("sum")("c").attr("alias")("c"),
        alone("b", "c").attr("alias")("only_b"), alone("c", "b").attr("alias")("only_c"));
    std::vector<std::array<nb::list, 2>> found(names.size());
    for (nb::handle row : tallies.attr("collect")()) {
        const int64_t k = nb::cast<int64_t>(getitem(row, 0));
        if (k < 0 || (size_t)k >= names.size()) continue;
        A::CategoryGaps &gaps = out[at[(size_t)k]];
        gaps.base_count = nb::cast<int64_t>(getitem(row, 1));
        gaps.comparison_count = nb::cast<int64_t>(getitem(row, 2));
        for (int side = 0; side < 2; ++side)
            for (nb::handle value : getitem(row, 3 + side)) found[(size_t)k][side].append(value_of(value, truth[(size_t)k][side]));
    }
    for (size_t k = 0; k < names.size(); ++k) {
        out[at[k]].only_base = ordered(found[k][0], missing_value(nan[k][0]));
        out[at[k]].only_comparison = ordered(found[k][1], missing_value(nan[k][1]));
    }
}

// The columns compared as the facts' categories compare them: each
// dataset's categories (one aggregation each), set against the other's.
void compared_in_driver(nb::handle base, nb::handle comparison, const nb::list &names,
                        const std::vector<std::array<bool, 2>> &nan, const std::vector<size_t> &at,
                        std::vector<A::CategoryGaps> &out) {
    A::FactsRequest request;
    request.categories = names;
    A::ColumnFacts read[2] = {A::column_facts(base, request), A::column_facts(comparison, request)};
    nb::object as_set = imp("builtins.set");
    for (size_t i = 0; i < at.size(); ++i) {
        nb::handle name = names[i];
        nb::object values[2], sets[2];
        for (int side = 0; side < 2; ++side) {
            values[side] = read[side].categories.contains(name) ? nb::object(read[side].categories[name]) : nb::tuple();
            sets[side] = as_set(values[side]);
        }
        A::CategoryGaps &gaps = out[at[i]];
        gaps.base_count = (int64_t)py_len(sets[0]);
        gaps.comparison_count = (int64_t)py_len(sets[1]);
        nb::list *lists[2] = {&gaps.only_base, &gaps.only_comparison};
        for (int side = 0; side < 2; ++side)
            for (nb::handle value : values[side])
                if (!py_contains(sets[1 - side], value))
                    lists[side]->append(value.is_none() ? missing_value(nan[i][(size_t)side]) : nb::borrow(value));
    }
}

std::vector<A::CategoryGaps> spark_category_gaps(nb::handle base, nb::handle comparison, nb::handle names) {
    std::vector<A::CategoryGaps> out((size_t)py_len(names));
    nb::object frames[2] = {base.attr("_all_data"), comparison.attr("_all_data")};
    std::vector<nb::object> joined;
    std::vector<Part> parts;
    std::vector<std::array<bool, 2>> truth, joined_nan, apart_nan;
    std::vector<size_t> joined_at, apart_at;
    nb::list apart;
    size_t i = 0;
    for (nb::handle name : names) {
        nb::object kinds[2] = {spark::type_name_of(frames[0], name), spark::type_name_of(frames[1], name)};
        const Part part = part_of(kinds[0]);
        const std::array<bool, 2> nan = {missing_is_nan(kinds[0]), missing_is_nan(kinds[1])};
        if (part != Part::Other && part_of(kinds[1]) == part) {
            joined.push_back(nb::borrow(name));
            parts.push_back(part);
            truth.push_back({py_eq(kinds[0], nb::str("boolean")), py_eq(kinds[1], nb::str("boolean"))});
            joined_nan.push_back(nan);
            joined_at.push_back(i);
        } else {
            apart.append(name);
            apart_nan.push_back(nan);
            apart_at.push_back(i);
        }
        ++i;
    }
    if (!joined.empty()) compared_in_spark(base, comparison, joined, parts, truth, joined_nan, joined_at, out);
    if (!apart_at.empty()) compared_in_driver(base, comparison, apart, apart_nan, apart_at, out);
    return out;
}

}  // namespace

void add_category_gaps_entry(primitives::Backend &table) { table.category_gaps = &spark_category_gaps; }

}  // namespace zq::spark_aggregates
