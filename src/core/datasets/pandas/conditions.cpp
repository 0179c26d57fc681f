// Segment conditions of the pandas datasets: the check in front of the data
// library's evaluator and the mask forms that the datasets hand around.
#include "core/datasets/pandas/conditions.h"

#include "kernels/condition_parser.h"

#include <cctype>
#include <string>
#include <vector>

namespace zq {
namespace conditions {

namespace {

std::string text_of(nb::handle condition) {
    if (!nb::isinstance<nb::str>(condition))
        raise_type_error("A condition must be a text, not " +
                         nb::cast<std::string>(nb::str(condition.type().attr("__name__"))) + ".");
    return nb::cast<std::string>(condition);
}

kernels::ConditionCheck check(nb::handle condition, bool legacy) {
    std::string text = text_of(condition);
    kernels::ConditionCheck r;
    {
        nb::gil_scoped_release unlocked;
        r = kernels::check_condition(text, legacy);
    }
    if (!r.ok) raise_value_error("The condition " + zq::repr(condition) + " is not allowed: " + r.error + ".");
    return r;
}

nb::object all_rows(nb::handle frame) {
    nb::object index = frame.attr("index");
    nb::object values = imp("numpy.ones")(nb::len(index), nb::arg("dtype") = imp("builtins.bool"));
    return imp("pandas.Series")(values, nb::arg("index") = index);
}

// the evaluator's result as a boolean Series over the frame's index
nb::object as_mask(nb::handle frame, nb::handle condition, nb::object result) {
    nb::object np_bool = imp("numpy.bool_");
    if (nb::isinstance<nb::bool_>(result) || zq::isinstance(result, np_bool)) {
        nb::object index = frame.attr("index");
        nb::object values =
            imp("numpy.full")(nb::len(index), nb::bool_(truthy(result)), nb::arg("dtype") = imp("builtins.bool"));
        return imp("pandas.Series")(values, nb::arg("index") = index);
    }
    if (zq::isinstance(result, imp("pandas.Series")) && truthy(imp("pandas.api.types.is_bool_dtype")(result.attr("dtype")))) {
        // nullable truth values: a comparison with a missing value selects no row
        if (!py_eq(result.attr("dtype"), imp("numpy.dtype")("bool")))
            return result.attr("fillna")(nb::bool_(false)).attr("astype")(imp("builtins.bool"));
        return result;
    }
    raise_value_error("The condition " + zq::repr(condition) +
                      " does not give a truth value for each row; compare the columns with values.");
}

}  // namespace

std::string checked(nb::handle condition) {
    check(condition, false);
    return nb::cast<std::string>(condition);
}

bool is_blank(nb::handle condition) {
    std::string text = text_of(condition);
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

nb::object eval_mask(nb::handle frame, nb::handle condition) {
    kernels::ConditionCheck r = check(condition, false);
    if (r.empty) return all_rows(frame);
    return as_mask(frame, condition, frame.attr("eval")(condition));
}

nb::object query_rows(nb::handle frame, nb::handle condition) {
    nb::object mask = eval_mask(frame, condition);
    return frame.attr("loc")[mask];
}

// For a refused condition of the quoted-column form ("age" ~ 30): the first
// clause whose operator word is none of the six comparisons, or "" when the
// text has no such clause. Clauses are cut at the word "and"; a clause of four
// or more words is negated ("not" first) and has its operator third.
static std::string unknown_legacy_operator(const std::string &text) {
    static const char *const operators[] = {"==", "<", "<=", ">", ">=", "!="};
    std::vector<std::vector<std::string>> clauses(1);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace((unsigned char)text[i])) ++i;
        if (i == start) break;
        std::string word = text.substr(start, i - start);
        if (word == "and")
            clauses.emplace_back();
        else
            clauses.back().push_back(word);
    }
    for (const auto &words : clauses) {
        if (words.size() < 3) continue;
        const bool negated = words.size() > 3;
        const std::string &column = words[negated ? 1 : 0];
        const std::string &op = words[negated ? 2 : 1];
        const char quote = column.front();
        if (column.size() < 2 || (quote != '"' && quote != '`') || column.back() != quote) continue;
        bool known = op == "in" || op == "not";
        for (const char *o : operators) known = known || op == o;
        if (!known) return op;
    }
    return "";
}

nb::object query_eval(nb::handle df, nb::handle condition) {
    std::string text = text_of(condition);
    kernels::ConditionCheck r;
    {
        nb::gil_scoped_release unlocked;
        r = kernels::check_condition(text, true);
    }
    if (!r.ok) {
        std::string op = unknown_legacy_operator(text);
        if (!op.empty()) raise_value_error("Unknown operator \"" + op + "\"");
        raise_value_error("The condition " + zq::repr(condition) + " is not allowed: " + r.error + ".");
    }
    nb::object mask;
    if (r.empty)
        mask = all_rows(df);
    else
        mask = as_mask(df, condition, df.attr("eval")(nb::str(r.rewritten.c_str(), r.rewritten.size())));
    return mask.attr("to_numpy")(nb::arg("dtype") = imp("builtins.bool"), nb::arg("na_value") = nb::bool_(false));
}

}  // namespace conditions
}  // namespace zq
