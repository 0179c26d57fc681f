// Segment conditions of the pandas datasets: the check in front of the data
// library's evaluator and the mask forms that the datasets hand around.
#include "core/datasets/pandas/condition_eval_support.h"
#include "host/context_manager.h"

#include "kernels/condition_grammar.h"

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace zq {
namespace conditions {

namespace {

// The checker's verdict on the text; a refusal raises ValueError with the
// checker's reason.
kernels::ConditionCheck check(const std::string &text, bool legacy) {
    kernels::ConditionCheck verdict;
    {
        nb::gil_scoped_release unlocked;
        verdict = kernels::check_condition(text, legacy);
    }
    return verdict;
}

[[noreturn]] void refuse(nb::handle plain, const kernels::ConditionCheck &verdict) {
    raise_value_error("The condition " + zq::repr(plain) + " is not allowed: " + verdict.error + ".");
}

// Every name the condition reads must be a column of `frame`: the evaluator
// would otherwise look it up among the frame's other names (its index, its
// column index) and answer with values that are not one per row. `inf` and
// `Inf` that are not columns are the literal.
void require_known_columns(nb::handle frame, nb::handle plain, const std::vector<std::string> &names) {
    nb::object columns = frame.attr("columns");
    for (const std::string &name : names) {
        nb::str label(name.c_str(), name.size());
        if (py_contains(columns, label)) continue;
        if (name == "inf" || name == "Inf") continue;
        raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                          ", which the data does not have.");
    }
}

// The name as the evaluator's quoted-name cleaning turns it into a Python
// name (a plain identifier stays itself, without the tokenizer's cost).
nb::object cleaned_name(nb::handle name) {
    if (truthy(name.attr("isidentifier")()) && !truthy(imp("keyword.iskeyword")(name))) return nb::borrow(name);
    return imp("pandas.core.computation.parsing.clean_column_name")(name);
}

bool is_ascii(const std::string &text) {
    for (unsigned char character : text)
        if (character >= 0x80) return false;
    return true;
}

// The frame's string column labels grouped by the name the evaluator's
// cleaning makes of each: cleaned name -> the labels that clean to it. A
// column index is immutable (a frame given other columns holds a new one), so
// the grouping is kept for the few indexes read last, each held weakly and
// matched by identity; a frame whose columns are replaced is grouped anew.
nb::dict columns_by_cleaned_name(nb::handle columns) {
    struct Grouping {
        nb::object index;  // a weak reference to the column index
        nb::dict labels;
    };
    static auto *kept = new std::vector<Grouping>();
    for (const Grouping &grouping : *kept)
        if (grouping.index().is(columns)) return grouping.labels;
    nb::dict labels;
    for (nb::handle column : columns) {
        if (!nb::isinstance<nb::str>(column)) continue;
        nb::object column_key = cleaned_name(column);
        if (!labels.contains(column_key)) labels[column_key] = nb::list();
        nb::borrow<nb::list>(labels[column_key]).append(column);
    }
    nb::object reference = nb::steal(PyWeakref_NewRef(columns.ptr(), nullptr));
    if (!reference.is_valid()) {  // an index that takes no weak reference is grouped on each call
        PyErr_Clear();
        return labels;
    }
    constexpr size_t kKeptIndexes = 8;
    if (kept->size() >= kKeptIndexes) kept->pop_back();
    kept->insert(kept->begin(), Grouping{reference, labels});
    return labels;
}

}  // namespace

void require_evaluable_depth(nb::handle plain, const kernels::Node &tree) {
    size_t depth = 0;
    {
        nb::gil_scoped_release unlocked;
        depth = kernels::evaluation_depth(tree);
    }
    if (depth > kernels::kMaxEvaluationDepth)
        raise_value_error("The condition " + zq::repr(plain) + " nests " + std::to_string(depth) +
                          " operations deep, more than the " + std::to_string(kernels::kMaxEvaluationDepth) +
                          " the data library's evaluator can take; split it into shorter conditions.");
}

// Whether the evaluator's tokenizer reads `name` quoted in backticks. It
// tokenizes the text as Python source before it reads the quotes, and from
// Python 3.12 on the interpreter's tokenizer stops at brackets that do not
// pair up ("a) or (b"); only names holding a bracket are tried.
bool tokenizable_name(nb::handle name) {
    std::string text = nb::cast<std::string>(name);
    if (text.find_first_of("()[]{}") == std::string::npos) return true;
    try {
        nb::str quoted(("`" + text + "` > 0").c_str());
        imp("builtins.list")(imp("pandas.core.computation.parsing.tokenize_string")(quoted));
        return true;
    } catch (nb::python_error &error) {
        if (error.matches(imp("tokenize.TokenError")) || error.matches(PyExc_SyntaxError)) return false;
        throw;
    }
}

void require_readable_names(nb::handle frame, nb::handle plain, const std::vector<std::string> &names) {
    nb::object columns = frame.attr("columns");
    nb::dict columns_of_key;  // cleaned name -> the frame's columns that clean to it (read on first need)
    bool keyed = false;
    for (const std::string &name : names) {
        nb::str label(name.c_str(), name.size());
        if (!py_contains(columns, label)) continue;
        if (name == "inf" || name == "Inf")
            raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                              ", which the data library's evaluator reads as infinity whatever the data holds; "
                              "rename the column.");
        if (!tokenizable_name(label))
            raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                              ", whose brackets do not pair up, which the data library's evaluator cannot read "
                              "on this Python (its tokenizer reads the quoted name as open brackets); rename "
                              "the column.");
        nb::object key = cleaned_name(label);
        if (!nb::isinstance<nb::str>(key) || !truthy(key.attr("isidentifier")()))
            raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                              ", which the data library's evaluator cannot read (the name does not turn into a "
                              "Python name); rename the column.");
        if (!keyed) {
            columns_of_key = columns_by_cleaned_name(columns);
            keyed = true;
        }
        if (!columns_of_key.contains(key)) continue;
        for (nb::handle other : nb::borrow<nb::list>(columns_of_key[key]))
            if (!py_eq(other, label))
                raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                                  ", which the data library's evaluator reads as the same name as the column " +
                                  zq::repr(other) + " (it writes spaces and signs in quoted names as words and "
                                  "underscores); rename one of the columns.");
    }
}

nb::dict normalised_name_resolvers(nb::handle frame, nb::handle plain, const std::vector<std::string> &names) {
    nb::dict resolvers;
    nb::object columns = frame.attr("columns");
    nb::dict key_names;  // key -> the name of the condition bound to it
    for (const std::string &name : names) {
        // the interpreter normalises only names with characters beyond ASCII
        if (is_ascii(name)) continue;
        nb::str label(name.c_str(), name.size());
        if (!py_contains(columns, label)) continue;
        nb::object clean = imp("pandas.core.computation.parsing.clean_column_name");
        nb::object written = clean(label);
        nb::object key = imp("unicodedata.normalize")("NFKC", written);
        if (py_eq(key, written)) continue;
        if (key_names.contains(key)) {
            if (py_eq(key_names[key], label)) continue;
            raise_value_error("The condition " + zq::repr(plain) + " names the columns " + zq::repr(key_names[key]) +
                              " and " + zq::repr(label) +
                              ", which the evaluator reads as one name (names are compared after Unicode NFKC "
                              "normalisation); rename one of the columns.");
        }
        for (nb::handle column : columns) {
            if (!nb::isinstance<nb::str>(column) || py_eq(column, label)) continue;
            if (py_eq(clean(column), key))
                raise_value_error("The condition " + zq::repr(plain) + " names the column " + zq::repr(label) +
                                  ", which the evaluator reads as the column " + zq::repr(column) +
                                  " (names are compared after Unicode NFKC normalisation); rename one of the "
                                  "columns.");
        }
        key_names[key] = label;
        resolvers[key] = getitem(frame, label);
    }
    return resolvers;
}

namespace {

// What column `name` of `frame` holds, as far as comparing it with literals
// goes: numbers (numeric dtypes, truth values aside, and object columns of
// numbers only), text (string dtypes, object columns of texts only), and for
// a category column the kind of its categories. Anything else (truth values,
// dates, mixed objects, a name that several columns share) is left to the
// evaluator.
kernels::ValueKind column_kind(nb::handle frame, const std::string &name) {
    nb::object column = getitem(frame, nb::str(name.c_str(), name.size()));
    if (!zq::isinstance(column, imp("pandas.Series"))) return kernels::ValueKind::Other;
    nb::object dtype = column.attr("dtype");
    nb::object values = column;
    if (zq::isinstance(dtype, imp("pandas.CategoricalDtype"))) {
        values = dtype.attr("categories");
        dtype = values.attr("dtype");
    }
    if (truthy(imp("pandas.api.types.is_bool_dtype")(dtype))) return kernels::ValueKind::Truth;
    if (truthy(imp("pandas.api.types.is_datetime64_any_dtype")(dtype))) return kernels::ValueKind::Moments;
    if (truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) return kernels::ValueKind::Numbers;
    if (zq::isinstance(dtype, imp("pandas.StringDtype"))) return kernels::ValueKind::Text;
    if (!py_eq(dtype, imp("numpy.dtype")("O"))) return kernels::ValueKind::Other;
    std::string inferred = zq::str(imp("pandas.api.types.infer_dtype")(values, nb::arg("skipna") = nb::bool_(true)));
    if (inferred == "string") return kernels::ValueKind::Text;
    if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" || inferred == "decimal")
        return kernels::ValueKind::Numbers;
    return kernels::ValueKind::Other;
}

// Whether the evaluator answers the clash: it casts the literals it compares
// with a float32 or float16 column to that type, so it orders such a column
// against a text that the cast reads as a number.
bool evaluator_answers(nb::handle frame, const kernels::KindClash &clash) {
    if (clash.literal->kind != kernels::NodeKind::Text) return false;
    const std::string &name = clash.column->value;
    nb::object dtype = getitem(frame, nb::str(name.c_str(), name.size())).attr("dtype");
    if (!py_eq(dtype, imp("numpy.dtype")("float32")) && !py_eq(dtype, imp("numpy.dtype")("float16"))) return false;
    try {
        dtype.attr("type")(nb::str(clash.literal->value.c_str(), clash.literal->value.size()));
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// ValueError for an order comparison of a column with a literal of the other
// kind (`age` > 'x', `city` < 3), which the evaluator answers with its own
// TypeError; its equalities and memberships it answers (no equal pair).
void require_comparable_columns(nb::handle frame, nb::handle plain, const kernels::Node &tree) {
    std::map<std::string, kernels::ValueKind> kinds;  // each column read once
    require_comparable_kinds(
        plain, tree,
        [&](const std::string &name) {
            auto known = kinds.find(name);
            if (known != kinds.end()) return known->second;
            return kinds[name] = column_kind(frame, name);
        },
        [&](const kernels::KindClash &clash) { return evaluator_answers(frame, clash); });
}

nb::object all_rows(nb::handle frame) {
    nb::object index = frame.attr("index");
    nb::object values = imp("numpy.ones")(nb::len(index), nb::arg("dtype") = imp("builtins.bool"));
    return imp("pandas.Series")(values, nb::arg("index") = index);
}

// The evaluator's result as a boolean Series over the frame's index. A result
// over other rows than the frame's (another length, another index) is no row
// mask, whatever its truth values.
nb::object as_row_mask(nb::handle frame, nb::handle plain, nb::object result) {
    nb::object index = frame.attr("index");
    if (nb::isinstance<nb::bool_>(result) || zq::isinstance(result, imp("numpy.bool_"))) {
        nb::object values =
            imp("numpy.full")(nb::len(index), nb::bool_(truthy(result)), nb::arg("dtype") = imp("builtins.bool"));
        return imp("pandas.Series")(values, nb::arg("index") = index);
    }
    bool is_truth_series = zq::isinstance(result, imp("pandas.Series")) &&
                           truthy(imp("pandas.api.types.is_bool_dtype")(result.attr("dtype")));
    if (!is_truth_series)
        raise_value_error("The condition " + zq::repr(plain) +
                          " does not give a truth value for each row; compare the columns with values.");
    size_t rows = nb::len(index), values = nb::len(result);
    if (values != rows || !truthy(result.attr("index").attr("equals")(index)))
        raise_value_error("The condition " + zq::repr(plain) + " gives " + std::to_string(values) +
                          " truth values that are not the " + std::to_string(rows) +
                          " rows of the data; a condition must give one truth value for each row.");
    // nullable truth values: a comparison with a missing value selects no row
    if (!py_eq(result.attr("dtype"), imp("numpy.dtype")("bool")))
        return result.attr("fillna")(nb::bool_(false)).attr("astype")(imp("builtins.bool"));
    return result;
}

// frame.eval(text, **scopes) without two warnings of the evaluator's own
// making that say nothing about the caller's data: a date-time column
// compared with text literals (`d` == '2020-01-02', which the evaluator turns
// into an isin whose text-to-date matching pandas plans to end; the rows it
// selects are the ones the native road selects, which the tests hold), and a
// literal beyond float32 compared with a float32 column (the evaluator casts
// it to float32, overflowing to the infinity it compares with).
nb::object quietly_evaluated(nb::handle frame, nb::handle text, nb::dict scopes) {
    nb::object overflow = kw_call(imp("numpy.errstate"), {}, {{"over", nb::str("ignore")}});
    return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) {
        kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                {{"message", nb::str("The behavior of 'isin' with dtype=datetime64")},
                 {"category", nb::handle(PyExc_FutureWarning)}});
        return with_block(overflow, [&](nb::handle) { return call_kw(frame.attr("eval"), nb::make_tuple(text), scopes); });
    });
}

// The checked text evaluated on `frame`, as a row mask.
nb::object evaluate(nb::handle frame, nb::handle plain, const kernels::ConditionCheck &verdict) {
    if (verdict.empty) return all_rows(frame);
    require_known_columns(frame, plain, verdict.names);
    require_readable_names(frame, plain, verdict.names);
    require_evaluable_depth(plain, verdict.tree);
    require_comparable_columns(frame, plain, verdict.tree);
    nb::dict resolvers = normalised_name_resolvers(frame, plain, verdict.names);
    nb::str evaluated(verdict.rewritten.c_str(), verdict.rewritten.size());
    // Empty variable scopes: the evaluator reads no caller's frame (a condition
    // names columns only), and so keeps no snapshot of a caller's variables.
    nb::dict scopes;
    scopes["local_dict"] = nb::dict();
    scopes["global_dict"] = nb::dict();
    if (py_len(resolvers) > 0) scopes["resolvers"] = nb::make_tuple(resolvers);
    nb::object result = quietly_evaluated(frame, evaluated, scopes);
    return as_row_mask(frame, plain, result);
}

// For a refused condition of the quoted-column form ("age" ~ 30): the first
// clause whose operator word is none of the six comparisons, or "" when the
// text has no such clause. Clauses are cut at the word "and"; a clause of four
// or more words is negated ("not" first) and has its operator third.
std::string unknown_legacy_operator(const std::string &text) {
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
        const std::string &operator_word = words[negated ? 2 : 1];
        const char quote = column.front();
        if (column.size() < 2 || (quote != '"' && quote != '`') || column.back() != quote) continue;
        bool known = operator_word == "in" || operator_word == "not";
        for (const char *comparison : operators) known = known || operator_word == comparison;
        if (!known) return operator_word;
    }
    return "";
}

}  // namespace

nb::str checked_condition(nb::handle condition) {
    std::string text = condition_text(condition);
    nb::str plain(text.c_str(), text.size());
    kernels::ConditionCheck verdict = check(text, false);
    if (!verdict.ok) refuse(plain, verdict);
    return plain;
}

kernels::ConditionCheck read_condition(const std::string &text) { return check(text, false); }

nb::object eval_checked_mask(nb::handle frame, nb::handle plain, const kernels::ConditionCheck &verdict) {
    if (!verdict.ok) refuse(plain, verdict);
    return evaluate(frame, plain, verdict);
}

nb::object eval_mask(nb::handle frame, nb::handle condition) {
    std::string text = condition_text(condition);
    nb::str plain(text.c_str(), text.size());
    return eval_checked_mask(frame, plain, check(text, false));
}

nb::object query_rows(nb::handle frame, nb::handle condition) {
    nb::object mask = eval_mask(frame, condition);
    return frame.attr("loc")[mask];
}

kernels::ConditionCheck read_legacy_condition(const std::string &text) { return check(text, true); }

nb::object legacy_checked_mask(nb::handle df, nb::handle plain, const kernels::ConditionCheck &verdict) {
    if (!verdict.ok) {
        // a refused reading keeps the text as given
        std::string operator_word = unknown_legacy_operator(verdict.rewritten);
        if (!operator_word.empty()) raise_value_error("Unknown operator \"" + operator_word + "\"");
        refuse(plain, verdict);
    }
    nb::object mask = evaluate(df, plain, verdict);
    return mask.attr("to_numpy")(nb::arg("dtype") = imp("builtins.bool"), nb::arg("na_value") = nb::bool_(false));
}

nb::object query_eval(nb::handle df, nb::handle condition) {
    std::string text = condition_text(condition);
    nb::str plain(text.c_str(), text.size());
    return legacy_checked_mask(df, plain, check(text, true));
}

bool reads_legacy_form(const kernels::ConditionCheck &verdict, const std::string &text) {
    return verdict.ok && verdict.rewritten != text;
}

bool is_legacy_text(nb::handle condition) {
    if (!nb::isinstance<nb::str>(condition)) return false;
    std::string text = condition_text(condition);
    return reads_legacy_form(kernels::check_condition(text, true), text);
}

}  // namespace conditions
}  // namespace zq
