// What the Spark modules share (see frame_queries_support.h).
#include "spark/frame_queries_support.h"

#include "core/datasets/condition_text_support.h"
#include "kernels/condition_grammar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace zq {
namespace spark {

const nb::object &functions() { return imp("pyspark.sql.functions"); }

std::string sql_identifier(nb::handle name) {
    return kernels::quote_spark_identifier(nb::cast<std::string>(nb::str(name)));
}

nb::object column(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        raise_type_error("A column name must be a str, not " + std::string(Py_TYPE(name.ptr())->tp_name) + ".");
    std::string quoted = sql_identifier(name);
    return imp("pyspark.sql.functions.col")(nb::str(quoted.c_str(), quoted.size()));
}

nb::list columns(nb::handle names) {
    nb::list out;
    for (nb::handle name : names) out.append(column(name));
    return out;
}

nb::object select_columns(nb::handle frame, nb::handle names) {
    return checked(PyObject_Call(frame.attr("select").ptr(), nb::tuple(columns(names)).ptr(), nullptr));
}

nb::object select_column(nb::handle frame, nb::handle name) { return frame.attr("select")(column(name)); }

nb::object present_values(nb::handle frame, nb::handle name) {
    nb::object value = column(name);
    nb::object selected = frame.attr("select")(value);
    nb::object present = value.attr("isNotNull")();
    nb::object data_type = getitem(selected.attr("schema").attr("fields"), 0).attr("dataType");
    if (zq::isinstance(data_type, imp("pyspark.sql.types.FloatType")) ||
        zq::isinstance(data_type, imp("pyspark.sql.types.DoubleType")))
        present = checked(PyNumber_And(present.ptr(), functions().attr("isnan")(value).attr("__invert__")().ptr()));
    return selected.attr("filter")(present);
}

std::string sql_number(nb::handle value) {
    PyObject *object = value.ptr();
    bool number = (PyLong_Check(object) && !PyBool_Check(object)) || PyFloat_Check(object) ||
                  zq::isinstance(value, imp("decimal.Decimal"));
    if (!number)
        raise_type_error("A bound written into a query must be an int, a float or a Decimal, not " +
                         std::string(Py_TYPE(object)->tp_name) + ".");
    // the interpreter's own text of the value (shortest round trip for floats)
    if (PyFloat_Check(object)) return zq::repr(nb::float_(PyFloat_AsDouble(object)));
    if (PyLong_Check(object)) return zq::repr(nb::int_(value));
    return zq::str(value);
}

bool is_empty_condition(nb::handle condition) {
    return PyUnicode_Check(condition.ptr()) && PyUnicode_GetLength(condition.ptr()) == 0;
}

std::string condition_refusal(nb::handle condition) {
    std::string text = conditions::condition_text(condition);
    kernels::ConditionCheck verdict;
    {
        nb::gil_scoped_release unlocked;
        verdict = kernels::check_spark_condition(text);
    }
    return verdict.ok ? std::string() : verdict.error;
}

namespace {

// The plain text `plain` read as a Spark row filter; a text outside the
// language raises ValueError naming the reason.
ReadCondition read_plain(nb::str plain) {
    ReadCondition reading{std::move(plain), {}};
    std::string text = conditions::condition_text(reading.plain);
    {
        nb::gil_scoped_release unlocked;
        reading.verdict = kernels::check_spark_condition(text);
    }
    if (!reading.verdict.ok)
        raise_value_error("The condition " + zq::repr(reading.plain) + " is not allowed: " + reading.verdict.error + ".");
    return reading;
}

}  // namespace

ReadCondition read_condition(nb::handle condition) { return read_plain(conditions::plain_condition(condition)); }

nb::str checked_condition(nb::handle condition) { return read_condition(condition).plain; }

namespace {

// The typeName() of column `name` among `fields` ("" when no field has that
// name; the conditions name their columns exactly).
std::string field_type_name(nb::handle fields, const std::string &name) {
    nb::str label(name.c_str(), name.size());
    nb::object type;
    for (nb::handle field : fields)
        if (py_eq(field.attr("name"), label)) type = field.attr("dataType");
    return type.is_valid() ? zq::str(type.attr("typeName")()) : std::string();
}

// What a column holds, as far as answering a comparison as the pandas
// datasets do goes. Each Spark type stands for the pandas type that holds the
// same values with missing ones: float and double for float64 (null and NaN
// are both NaN there), string for object (null is None), the whole numbers and
// boolean for the nullable Int64 and boolean (null is <NA>), dates and
// timestamps for datetime64 (null is NaT).
enum class Held { Float, Whole, Text, Truth, Moment, Other };

Held held_of(const std::string &type_name) {
    if (type_name == "float" || type_name == "double") return Held::Float;
    for (const char *whole : {"byte", "short", "integer", "long", "decimal"})
        if (type_name == whole) return Held::Whole;
    if (type_name == "string" || type_name == "varchar" || type_name == "char") return Held::Text;
    if (type_name == "boolean") return Held::Truth;
    if (type_name == "date" || type_name == "timestamp" || type_name == "timestamp_ntz") return Held::Moment;
    return Held::Other;
}

kernels::ValueKind kind_of_held(Held held) {
    switch (held) {
        case Held::Float:
        case Held::Whole: return kernels::ValueKind::Numbers;
        case Held::Text: return kernels::ValueKind::Text;
        case Held::Truth: return kernels::ValueKind::Truth;
        case Held::Moment: return kernels::ValueKind::Moments;
        default: return kernels::ValueKind::Other;
    }
}

// The bytes of `text` that `node` spans.
std::string written(const std::string &text, const kernels::Node &node) {
    return text.substr(node.begin, node.end - node.begin);
}

// Whether Spark reads the text as a number when it compares it with a column
// of numbers: blanks, a sign, digits with an optional fraction, an optional
// exponent, blanks.
bool reads_as_number(const std::string &value) {
    size_t i = 0, n = value.size();
    auto blanks = [&] {
        while (i < n && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    };
    auto digits = [&] {
        size_t start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(value[i]))) ++i;
        return i - start;
    };
    blanks();
    if (i < n && (value[i] == '+' || value[i] == '-')) ++i;
    size_t whole = digits(), fraction = 0;
    if (i < n && value[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return false;
    if (i < n && (value[i] == 'e' || value[i] == 'E')) {
        ++i;
        if (i < n && (value[i] == '+' || value[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    blanks();
    return i == n;
}

// Whether Spark fails on the clash or answers it otherwise than pandas: a
// text column compared with a number or a truth value (each value cast to the
// literal's type), a truth column with a text (cast to a truth value, which
// reads 'yes' as true), or a column of numbers with a text that does not read
// as a number (a text that does Spark compares as that number, as it always
// has).
// A column of moments the translation answers itself (see Translator), and
// the checks refuse what it cannot answer.
bool fails_in_spark(const kernels::KindClash &clash) {
    if (clash.kind == kernels::ValueKind::Moments) return false;
    return clash.kind != kernels::ValueKind::Numbers || !reads_as_number(clash.literal->value);
}

// `text` with each comparison of a column with a literal of the other kind by
// equality or membership written as pandas answers it: no value equals a
// literal of the other kind, so = and <=> hold for no row, != and <> for every
// row, a missing value included, and such a literal is no member of an IN list
// (the list keeps its other items). Spark would cast the one to the other and
// fail on the first row that does not cast.
std::string answerable_text(const std::string &text, const std::vector<kernels::KindClash> &clashes) {
    struct Replacement {
        size_t begin, end;
        std::string by;
    };
    std::vector<Replacement> replacements;
    std::vector<const kernels::Node *> done;
    for (const kernels::KindClash &clash : clashes) {
        if (!fails_in_spark(clash)) continue;
        const kernels::Node &comparison = *clash.comparison;
        if (std::find(done.begin(), done.end(), &comparison) != done.end()) continue;
        done.push_back(&comparison);
        const std::string never = "FALSE", always = "TRUE";
        if (clash.op == "in" || clash.op == "not in") {
            const kernels::Node &list = comparison.children.at(1);
            std::vector<std::string> kept;
            for (const kernels::Node &item : list.children) {
                bool clashing = false;
                for (const kernels::KindClash &other : clashes)
                    clashing = clashing || (other.literal == &item && fails_in_spark(other));
                if (!clashing) kept.push_back(written(text, item));
            }
            if (kept.empty()) {
                replacements.push_back({comparison.begin, comparison.end, clash.op == "in" ? never : always});
                continue;
            }
            std::string items;
            for (const std::string &item : kept) items += (items.empty() ? "" : ", ") + item;
            replacements.push_back({list.begin, list.end, "(" + items + ")"});
            continue;
        }
        std::string by = clash.op == "<=>" || clash.op == "=" || clash.op == "==" ? never : always;
        replacements.push_back({comparison.begin, comparison.end, by});
    }
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement &a, const Replacement &b) { return a.begin > b.begin; });
    std::string out = text;
    for (const Replacement &replacement : replacements)
        out.replace(replacement.begin, replacement.end - replacement.begin, replacement.by);
    return out;
}

// A condition read in the Spark dialect, written again so that each
// comparison selects the rows that the pandas datasets select on the same
// values (see Held for the pandas type each Spark type stands for):
// - a missing value of a float, double, text, date or timestamp column fails
//   every comparison but != and <> (and NOT BETWEEN), which it passes, as
//   NaN, None and NaT do in pandas; Spark would leave the comparison null (NOT keeping it null) and
//   order NaN above every number, equal to itself;
// - a value missing from any column is no member of an IN list and passes NOT
//   IN, as in pandas' membership test (NULL in a list matches a missing text
//   only, as None matches None);
// - a truth column compared with numbers is compared as 1 and 0, and True and
//   False compared with numbers are 1 and 0, where Spark refuses the types;
// - a missing whole number or truth value leaves the comparison missing, as
//   <NA> does; <=> and IS NULL keep Spark's meaning.
struct Translator {
    const std::string &text;
    const std::function<Held(const std::string &)> &held;

    Held held_by(const kernels::Node &node) const {
        return node.kind == kernels::NodeKind::Column ? held(node.value) : Held::Other;
    }
    static bool is_null(const kernels::Node &node) {
        return node.kind == kernels::NodeKind::Constant && kernels::literal_kind(node) == kernels::ValueKind::Other;
    }
    static bool is_truth_literal(const kernels::Node &node) {
        return kernels::literal_kind(node) == kernels::ValueKind::Truth;
    }
    bool numeric(const kernels::Node &node) const {
        Held kind = held_by(node);
        return node.kind == kernels::NodeKind::Number || kind == Held::Float || kind == Held::Whole;
    }
    static bool two_valued(Held kind) { return kind == Held::Float || kind == Held::Text || kind == Held::Moment; }

    // "the value is missing" / "the value is present" for a column operand
    std::string missing(const kernels::Node &node) const {
        const std::string name = written(text, node);
        if (held_by(node) == Held::Float) return name + " IS NULL OR isnan(" + name + ")";
        return name + " IS NULL";
    }
    std::string present(const kernels::Node &node) const {
        const std::string name = written(text, node);
        if (held_by(node) == Held::Float) return name + " IS NOT NULL AND NOT isnan(" + name + ")";
        return name + " IS NOT NULL";
    }

    // an operand of a comparison among numbers: a truth column as 0 and 1,
    // True and False as 1 and 0
    std::string operand(const kernels::Node &node, bool among_numbers, bool among_moments = false) const {
        if (among_moments && node.kind == kernels::NodeKind::Text) {
            // the checks refused a text that reads as no moment
            if (std::optional<std::string> moment = conditions::moment_of_text(node.value)) return "'" + *moment + "'";
        }
        if (among_numbers && held_by(node) == Held::Truth) return "CAST(" + written(text, node) + " AS INT)";
        if (among_numbers && is_truth_literal(node)) return node.value[0] == 't' || node.value[0] == 'T' ? "1" : "0";
        return out(node);
    }

    // `core` where none of the columns is missing, else `when_missing`: a
    // conjunction of the presence tests and the core (or a disjunction of the
    // missing tests and the core), which Spark can still push to the source
    // where it pushes the comparison
    std::string guarded(const std::vector<const kernels::Node *> &columns, bool when_missing,
                        const std::string &core) const {
        if (columns.empty()) return core;
        std::string out = "(";
        for (const kernels::Node *column : columns)
            out += when_missing ? missing(*column) + " OR " : present(*column) + " AND ";
        return out + core + ")";
    }

    std::string comparison(const kernels::Node &node) const {
        const kernels::Node &left = node.children.at(0), &right = node.children.at(1);
        const std::string &op = node.ops.at(0);
        if (op == "in" || op == "not in") return membership(left, right, op == "not in");
        const bool among_numbers = numeric(left) || numeric(right);
        // an order comparison with a text: the moment pandas reads in it
        const bool among_moments = held_by(left) == Held::Moment || held_by(right) == Held::Moment;
        const std::string core = operand(left, among_numbers, among_moments) + " " + op + " " +
                                 operand(right, among_numbers, among_moments);
        if (op == "<=>") return core;
        const bool passes = op == "!=" || op == "<>";
        if (passes || op == "=" || op == "==") {
            for (const auto &[column, literal] : {std::pair{&left, &right}, std::pair{&right, &left}})
                if (held_by(*column) == Held::Moment && literal->kind == kernels::NodeKind::Text)
                    return moment_membership(*column, {literal}, passes);
        }
        const bool two = two_valued(held_by(left)) || two_valued(held_by(right));
        // a comparison with NULL: no value of a float or text column equals
        // or orders against a missing one, and every value differs from it
        if (two && (is_null(left) || is_null(right))) return passes ? "TRUE" : "FALSE";
        std::vector<const kernels::Node *> columns;
        for (const kernels::Node *side : {&left, &right})
            if (two_valued(held_by(*side))) columns.push_back(side);
        return guarded(columns, passes, "(" + core + ")");
    }

    // pandas' membership test on a column of moments (datetime64) reads the
    // items as moments only when each is a text: then each stands for the
    // moment pandas reads in it (written in the ISO form that Spark reads),
    // a text that reads as no moment makes no value a member, and so does a
    // NULL, a number or a truth value among the items (pandas then compares
    // the moments with the items as objects, which never match); a missing
    // value is never a member. An equality with a text is the membership of
    // that one text, as pandas evaluates it. Spark would cast the items to
    // the column's type and fail on one that does not cast.
    std::string moment_membership(const kernels::Node &subject, const std::vector<const kernels::Node *> &items,
                                  bool negated) const {
        nb::list texts;
        bool readable = !items.empty();
        for (const kernels::Node *item : items) {
            if (item->kind != kernels::NodeKind::Text) readable = false;
            else texts.append(nb::str(item->value.c_str(), item->value.size()));
        }
        std::string listed;
        if (readable) {
            try {
                nb::object moments = kw_call(imp("pandas.array"), {texts}, {{"dtype", nb::str("datetime64[ns]")}});
                for (nb::handle moment : moments) {
                    if (moment.is(imp("pandas.NaT"))) continue;  // 'NaT' or '': a missing value, never matched
                    nb::object iso = kw_call(moment.attr("isoformat"), {},
                                             {{"sep", nb::str(" ")}, {"timespec", nb::str("microseconds")}});
                    listed += (listed.empty() ? "'" : ", '") + zq::str(iso) + "'";
                }
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
                readable = false;
            }
        }
        if (!readable || listed.empty()) return negated ? "TRUE" : "FALSE";
        const std::string core = "(" + written(text, subject) + (negated ? " NOT IN (" : " IN (") + listed + "))";
        return guarded({&subject}, negated, core);
    }

    std::string membership(const kernels::Node &subject, const kernels::Node &list, bool negated) const {
        if (held_by(subject) == Held::Moment) {
            std::vector<const kernels::Node *> items;
            for (const kernels::Node &item : list.children) items.push_back(&item);
            return moment_membership(subject, items, negated);
        }
        bool among_numbers = numeric(subject), listed_null = false;
        for (const kernels::Node &item : list.children) among_numbers = among_numbers || numeric(item);
        std::string items;
        for (const kernels::Node &item : list.children) {
            if (is_null(item)) {
                listed_null = true;
                continue;
            }
            items += (items.empty() ? "" : ", ") + operand(item, among_numbers);
        }
        std::string core = items.empty() ? (negated ? "TRUE" : "FALSE")
                                         : "(" + operand(subject, among_numbers) + (negated ? " NOT IN (" : " IN (") +
                                               items + "))";
        if (subject.kind != kernels::NodeKind::Column) return core;
        const bool member = listed_null && held_by(subject) == Held::Text;
        return guarded({&subject}, member != negated, core);
    }

    std::string between(const kernels::Node &node) const {
        const kernels::Node &subject = node.children.at(0), &low = node.children.at(1), &high = node.children.at(2);
        const bool among_numbers = numeric(subject) || numeric(low) || numeric(high);
        const bool among_moments = held_by(subject) == Held::Moment;
        const std::string core = "(" + operand(subject, among_numbers) + (node.negated ? " NOT BETWEEN " : " BETWEEN ") +
                                 operand(low, among_numbers, among_moments) + " AND " +
                                 operand(high, among_numbers, among_moments) + ")";
        std::vector<const kernels::Node *> columns;
        for (const kernels::Node *side : {&subject, &low, &high})
            if (two_valued(held_by(*side))) columns.push_back(side);
        if (!columns.empty() && (is_null(subject) || is_null(low) || is_null(high))) return node.negated ? "TRUE" : "FALSE";
        return guarded(columns, node.negated, core);
    }

    std::string joined(const kernels::Node &node, const char *word) const {
        std::string joined_text;
        for (const kernels::Node &child : node.children)
            joined_text += (joined_text.empty() ? "" : word) + out(child);
        return joined_text;
    }

    // the tree's nesting is bounded by the parser, so this descent is too
    std::string out(const kernels::Node &node) const {
        switch (node.kind) {
            case kernels::NodeKind::AnyOf: return joined(node, " OR ");
            case kernels::NodeKind::AllOf: return joined(node, " AND ");
            case kernels::NodeKind::Not: return "(NOT " + out(node.children.at(0)) + ")";
            case kernels::NodeKind::Group: return "(" + out(node.children.at(0)) + ")";
            case kernels::NodeKind::Compare: return comparison(node);
            case kernels::NodeKind::Between: return between(node);
            case kernels::NodeKind::IsNull:
                return out(node.children.at(0)) + (node.negated ? " IS NOT NULL" : " IS NULL");
            default: return written(text, node);
        }
    }
};

}  // namespace

nb::str require_condition_columns(nb::handle frame, nb::handle condition) {
    return require_condition_columns(frame, read_plain(nb::str(condition)));
}

nb::str require_condition_columns(nb::handle frame, const ReadCondition &reading) {
    const nb::str &condition = reading.plain;
    const std::string text = conditions::condition_text(condition);
    const kernels::ConditionCheck *verdict = &reading.verdict;
    // the frame's own resolution of a quoted name reads its columns only; a
    // name it does not resolve is refused in the words of the pandas
    // datasets, the engine's error as the cause
    for (const std::string &name : verdict->names) {
        std::string quoted = kernels::quote_spark_identifier(name);
        try {
            frame.attr("__getitem__")(nb::str(quoted.c_str(), quoted.size()));
        } catch (nb::python_error &error) {
            if (!error.matches(imp("pyspark.errors.AnalysisException"))) throw;
            raise_from(nb::handle(PyExc_ValueError),
                       "The condition " + zq::repr(condition) + " names the column " +
                           zq::repr(nb::str(name.c_str(), name.size())) + ", which the data does not have.",
                       error);
        }
        // the session may match a name without regard to case (`FI` finds
        // the column fi); pandas matches names exactly, and so do the datasets
        if (!py_contains(frame.attr("columns"), nb::str(name.c_str(), name.size())))
            raise_value_error("The condition " + zq::repr(condition) + " names the column " +
                              zq::repr(nb::str(name.c_str(), name.size())) + ", which the data does not have.");
    }
    if (verdict->empty) return nb::str(text.c_str(), text.size());
    nb::object fields = frame.attr("schema").attr("fields");
    std::map<std::string, Held> helds;  // each column read once
    std::function<Held(const std::string &)> held = [&](const std::string &name) {
        auto known = helds.find(name);
        if (known != helds.end()) return known->second;
        return helds[name] = held_of(field_type_name(fields, name));
    };
    std::vector<kernels::KindClash> clashes = conditions::require_comparable_kinds(
        condition, verdict->tree, [&](const std::string &name) { return kind_of_held(held(name)); },
        [](const kernels::KindClash &clash) { return !fails_in_spark(clash); });
    std::string answerable = clashes.empty() ? text : answerable_text(text, clashes);
    // the text rewritten for the clashes is a new text, read once more
    kernels::ConditionCheck answered;
    if (!clashes.empty()) {
        {
            nb::gil_scoped_release unlocked;
            answered = kernels::check_spark_condition(answerable);
        }
        verdict = &answered;
    }
    if (!verdict->ok)
        raise_value_error("The condition " + zq::repr(condition) + " is not allowed: " + verdict->error + ".");
    std::string translated = Translator{answerable, held}.out(verdict->tree);
    return nb::str(translated.c_str(), translated.size());
}

nb::object filter_rows(nb::handle frame, nb::handle plain) {
    try {
        return frame.attr("filter")(plain);
    } catch (nb::python_error &error) {
        if (!error.matches(imp("pyspark.errors.AnalysisException")) ||
            zq::str(error.value()).find("FILTER_NOT_BOOLEAN") == std::string::npos)
            throw;
        raise_from(nb::handle(PyExc_ValueError),
                   "The condition " + zq::repr(plain) +
                       " does not give a truth value for each row; compare the columns with values.",
                   error);
    }
}

nb::str checked_condition_on(nb::handle frame, nb::handle condition) {
    return require_condition_columns(frame, read_condition(condition));
}

nb::object filtered(nb::handle frame, nb::handle condition) {
    if (is_empty_condition(condition)) return nb::borrow(frame);
    return filter_rows(frame, checked_condition_on(frame, condition));
}

int64_t count_setting(nb::handle setting, const std::string &name, const char *kind) {
    int overflow = 0;
    const long long value = PyBool_Check(setting.ptr()) || !PyLong_Check(setting.ptr())
                                ? -1
                                : PyLong_AsLongLongAndOverflow(setting.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0 || value < 0)
        raise_value_error(name + " must be " + kind + " of at least 0, not " + zq::repr(setting) + ".");
    return (int64_t)value;
}

int64_t shuffle_partitions(nb::handle frame) {
    nb::object setting = frame.attr("sparkSession").attr("conf").attr("get")("spark.sql.shuffle.partitions", "200");
    try {
        return std::max<int64_t>(1, nb::cast<int64_t>(nb::int_(setting)));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return 200;
    }
}

int64_t wrap_signed64(nb::handle value) {
    nb::object integer = checked(PyNumber_Index(nb::int_(value).ptr()));
    unsigned long long low = PyLong_AsUnsignedLongLongMask(integer.ptr());
    if (low == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int64_t>(low);
}

std::string hex16(nb::handle value) {
    uint64_t low = static_cast<uint64_t>(wrap_signed64(value));
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int position = 15; position >= 0; --position) {
        out[position] = digits[low & 0xF];
        low >>= 4;
    }
    return out;
}

nb::object first_value(nb::handle frame) {
    nb::object row = frame.attr("first")();
    if (row.is_none()) return nb::none();
    return getitem(row, 0);
}

bool same_values_in_order(nb::handle first, nb::handle second) {
    nb::object F = functions();
    auto numbered = [&F](nb::handle frame, const char *value, const char *position) {
        nb::object order = imp("pyspark.sql.Window").attr("orderBy")(F.attr("monotonically_increasing_id")());
        return frame.attr("select")(column(getitem(frame.attr("columns"), 0)).attr("alias")(value),
                                    F.attr("row_number")().attr("over")(order).attr("alias")(position));
    };
    nb::object mine = numbered(first, "mine", "mine_at"), theirs = numbered(second, "theirs", "theirs_at");
    nb::object paired = kw_call(mine.attr("join"), {theirs},
                                {{"on", checked(PyObject_RichCompare(F.attr("col")("mine_at").ptr(),
                                                                     F.attr("col")("theirs_at").ptr(), Py_EQ))},
                                 {"how", nb::str("full")}});
    nb::object same = F.attr("col")("mine").attr("eqNullSafe")(F.attr("col")("theirs"));
    nb::object unpaired = checked(PyNumber_Or(F.attr("col")("mine_at").attr("isNull")().ptr(),
                                              F.attr("col")("theirs_at").attr("isNull")().ptr()));
    nb::object differing = checked(PyNumber_Or(checked(PyNumber_Invert(same.ptr())).ptr(), unpaired.ptr()));
    return py_len(paired.attr("where")(differing).attr("limit")(1).attr("collect")()) == 0;
}

namespace {

const char *const kArrowTransfers = "spark.sql.execution.arrow.pyspark.enabled";
const char *const kArrowFallBack = "spark.sql.execution.arrow.pyspark.fallback.enabled";

// The session's own value of a setting (None when it was never set).
nb::object setting_of(nb::handle conf, const char *key) { return conf.attr("get")(key, nb::none()); }

void restore_setting(nb::handle conf, const char *key, nb::handle previous) {
    if (previous.is_none())
        conf.attr("unset")(key);
    else
        conf.attr("set")(key, previous);
}

bool is_true_text(nb::handle value) {
    return !value.is_none() && zq::str(value.attr("strip")().attr("lower")()) == "true";
}

}  // namespace

nb::object with_session_setting(nb::handle frame, const char *key, const char *value,
                                const std::function<nb::object()> &run) {
    nb::object conf = frame.attr("sparkSession").attr("conf");
    nb::object previous = setting_of(conf, key);
    conf.attr("set")(key, value);
    nb::object result;
    try {
        result = run();
    } catch (...) {
        // run()'s own error is the one to report
        try {
            restore_setting(conf, key, previous);
        } catch (nb::python_error &) {
        }
        throw;
    }
    restore_setting(conf, key, previous);
    return result;
}

nb::object to_pandas(nb::handle frame) {
    nb::object conf = frame.attr("sparkSession").attr("conf");
    nb::object arrow = setting_of(conf, kArrowTransfers);
    if (is_true_text(arrow)) return frame.attr("toPandas")();
    nb::object fall_back = setting_of(conf, kArrowFallBack);
    conf.attr("set")(kArrowTransfers, "true");
    conf.attr("set")(kArrowFallBack, "true");
    nb::object result;
    try {
        result = frame.attr("toPandas")();
    } catch (...) {
        // the transfer's own error is the one to report
        try {
            restore_setting(conf, kArrowFallBack, fall_back);
            restore_setting(conf, kArrowTransfers, arrow);
        } catch (nb::python_error &) {
        }
        throw;
    }
    restore_setting(conf, kArrowFallBack, fall_back);
    restore_setting(conf, kArrowTransfers, arrow);
    return result;
}

nb::object classic_frame_type() { return imp("pyspark.sql.classic.dataframe.DataFrame"); }
nb::object frame_type() { return imp("pyspark.sql.dataframe.DataFrame"); }

nb::list numeric_type_names() {
    nb::list names;
    for (const char *type : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType",
                             "DecimalType"})
        names.append(imp("pyspark.sql.types").attr(type)().attr("typeName")());
    return names;
}

nb::object type_name_of(nb::handle frame, nb::handle name) {
    for (nb::handle field : frame.attr("schema").attr("fields")) {
        if (py_eq(field.attr("name"), name)) return field.attr("dataType").attr("typeName")();
    }
    return nb::none();
}

}  // namespace spark
}  // namespace zq

namespace zq {
namespace spark {

int64_t bucket_count_of(nb::handle bins) {
    if (!PyLong_Check(bins.ptr()) || PyBool_Check(bins.ptr()))
        raise_type_error("The number of bins must be an int, not " + std::string(Py_TYPE(bins.ptr())->tp_name) +
                         ".");
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(bins.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || value > (1LL << 31)) raise_value_error("The number of bins " + zq::repr(bins) + " is too large.");
    return value;
}

nb::list width_bucket_counts(nb::handle frame, nb::handle value_col, nb::handle lower, nb::handle upper,
                             int64_t bins, int64_t bucket_rows) {
    std::string bucket_text = "width_bucket(" + sql_identifier(value_col) + ", " + sql_number(lower) + ", " +
                              sql_number(upper) + ", " + std::to_string(bins) + ")";
    nb::object bucket = imp("pyspark.sql.functions.expr")(nb::str(bucket_text.c_str(), bucket_text.size()));
    nb::object rows =
        frame.attr("select")(bucket.attr("alias")("bucket")).attr("groupBy")("bucket").attr("count")().attr("collect")();
    // buckets 1 to bucket_rows; no row for a bucket is a count of 0, and the
    // buckets outside (below the range, null) are no bucket at all
    std::vector<nb::object> counts((size_t)std::max<int64_t>(bucket_rows, 0), nb::int_(0));
    for (nb::handle row : rows) {
        nb::object number = getitem(row, 0);
        if (number.is_none()) continue;
        long long index = nb::cast<long long>(number);
        if (index >= 1 && index <= bucket_rows) counts[(size_t)(index - 1)] = getitem(row, 1);
    }
    nb::list out;
    for (const nb::object &count : counts) out.append(count);
    return out;
}

}  // namespace spark
}  // namespace zq

namespace zq {
namespace spark {

nb::object bounded_histogram(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                             nb::handle bins, bool count_upper_edge) {
    int64_t bucket_total = bucket_count_of(bins);
    nb::object span = checked(PyNumber_Subtract(max_val.ptr(), min_val.ptr()));
    nb::object step = checked(PyNumber_TrueDivide(span.ptr(), bins.ptr()));
    nb::list counts = width_bucket_counts(df, value_col, min_val, max_val, bucket_total,
                                          count_upper_edge ? bucket_total + 1 : bucket_total);
    // the bucket row past the last (values at or above the upper bound)
    // joins the last bucket
    if (count_upper_edge && py_len(counts) >= 2) {
        Py_ssize_t last = py_len(counts) - 1;
        counts[last - 1] = nb::object(counts[last - 1]) + nb::object(counts[last]);
        if (PySequence_DelItem(counts.ptr(), last) < 0) throw nb::python_error();
    }
    nb::list edges;
    for (int64_t i = 0; i <= bucket_total; ++i) {
        nb::object offset = checked(PyNumber_Multiply(nb::int_(i).ptr(), step.ptr()));
        edges.append(checked(PyNumber_Add(min_val.ptr(), offset.ptr())));
    }
    return nb::make_tuple(edges, counts);
}

nb::object numeric_histogram(nb::handle df, nb::handle value_col, nb::handle bins) {
    nb::object value = column(value_col);
    nb::object row = df.attr("select")(functions().attr("min")(value), functions().attr("max")(value)).attr("first")();
    return bounded_histogram(df, value_col, getitem(row, 1), getitem(row, 0), bins, true);
}

}  // namespace spark
}  // namespace zq
