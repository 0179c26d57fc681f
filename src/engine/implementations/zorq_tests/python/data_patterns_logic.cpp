// Module zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic:
// the data-pattern test, which reports every row that breaks a logical rule.
//
// The rule comes from outside (a test configuration) and is handed to the
// frame's query evaluator, which would also run attribute access and calls.
// So the rule is first read by the package's one condition checker
// (kernels/condition_grammar.h, in its rule language) to be one expression
// made only of column names (also in backticks), literals and lists,
// arithmetic, comparisons, membership and the logical operators; anything
// else is refused. The checker reads exactly the text the evaluator gets.
#include "core/issues/issues.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "engine/implementations/zorq_tests/python/data_patterns_logic.h"
#include "engine/interfaces/zorq_tests/base_test.h"
#include "host/arrays.h"
#include "host/host.h"
#include "kernels/clause_mask.h"
#include "kernels/condition_grammar.h"
#include "kernels/series_text.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zq;

namespace {

const char *kViolation = "Data Pattern Violation";

// Names the query evaluator knows besides the frame's columns.
bool is_known_constant(const std::string &name) { return name == "inf" || name == "Inf"; }

[[noreturn]] void refuse(nb::handle rule, const std::string &what) {
    raise_value_error("The rule " + zq::repr(rule) + " is not allowed: " + what +
                      ". A rule holds only column names, literals, lists, arithmetic, comparisons, "
                      "'in', 'not in', 'and', 'or', 'not', '&', '|', '~' and parentheses.");
}

// The checker's verdict on one text, read in the rule language.
kernels::ConditionCheck read_rule(const std::string &text) {
    kernels::ConditionOptions options;
    options.arithmetic = true;
    nb::gil_scoped_release unlocked;
    return kernels::read_condition(text, options);
}

// What the query evaluator is handed: the checked rule as a plain str.
struct CheckedRule {
    nb::str rule;     // the rule as written (a plain str, whatever the caller's object)
    nb::str negated;  // "not (" + rule + ")", the text the evaluator reads
    std::vector<std::string> names;
    kernels::Node tree;  // the rule's tree
};

// The rule read once by the one condition checker (kernels/condition_grammar.h),
// in the form the evaluator reads it; ValueError unless it is one expression
// of the rule language over the frame's columns, index names and "index".
CheckedRule check_rule(nb::handle frame, nb::handle rule_logic) {
    if (!PyUnicode_Check(rule_logic.ptr())) raise_type_error("rule_logic must be a text.");
    std::string text = conditions::condition_text(rule_logic);
    nb::str plain(text.c_str(), text.size());
    kernels::ConditionCheck verdict = read_rule(text);
    if (!verdict.ok) refuse(plain, verdict.error);
    if (verdict.empty) raise_value_error("The rule " + zq::repr(plain) + " is not one expression.");
    // the text the evaluator reads is read here too: the rule alone is one
    // whole expression, so the negation holds that expression and nothing else
    std::string negated = "not (" + text + ")";
    kernels::ConditionCheck negated_verdict = read_rule(negated);
    if (!negated_verdict.ok || negated_verdict.names != verdict.names)
        refuse(plain, negated_verdict.ok ? "it reads other names once negated" : negated_verdict.error);
    nb::object columns = frame.attr("columns");
    nb::object index_names = frame.attr("index").attr("names");
    for (const std::string &name : verdict.names) {
        nb::str label(name.c_str(), name.size());
        if (is_known_constant(name) || name == "index" || py_contains(columns, label) || py_contains(index_names, label))
            continue;
        refuse(plain, zq::repr(label) + " is no column of the frame");
    }
    conditions::require_readable_names(frame, plain, verdict.names);
    return CheckedRule{plain, nb::str(negated.c_str(), negated.size()), verdict.names, std::move(verdict.tree)};
}

// ------------------------------------------------------------ the rule over the columns' buffers
//
// A rule made of comparisons between a numeric column and a number, joined
// by and, or and negations, is evaluated natively, one comparison at a time
// over the column's buffer (kernels/clause_mask.h), with the truth values the
// evaluator gives: a comparison with NaN is false except "!=", made in the
// column's own type (kernels/clause_mask.h). Any other rule
// goes to the evaluator.

struct RuleLeaf {
    arrays::NumericView column;
    kernels::ClauseOp op;
    kernels::ClauseLiteral literal;
};

struct RuleNode {
    enum Kind { Leaf, And, Or, Not } kind = Leaf;
    size_t leaf = 0;
    std::vector<RuleNode> children;
};

// A number literal (its signs written before it too), True or False, as the
// evaluator holds it: an integer exactly, a decimal as a float.
bool literal_value(const kernels::Node &node, kernels::ClauseLiteral &value) {
    using kernels::NodeKind;
    if (node.kind == NodeKind::Constant && (node.value == "True" || node.value == "False")) {
        value = kernels::whole_literal(node.value == "True" ? 1 : 0);
        return true;
    }
    if (node.kind == NodeKind::Sign && node.ops.size() == 1 && (node.ops[0] == "-" || node.ops[0] == "+") &&
        node.children.front().kind == NodeKind::Number) {
        // the sign of the literal, as the tokenizer of the native road reads it
        return kernels::read_clause_literal(node.ops[0] + node.children.front().value, value);
    }
    if (node.kind != NodeKind::Number) return false;
    return kernels::read_clause_literal(node.value, value);
}

// The numeric column a bare or quoted name reads: a column of the frame (not
// repeated) of floats, integers or booleans.
bool column_view(nb::handle frame, const kernels::Node &node, arrays::NumericView &view) {
    if (node.kind != kernels::NodeKind::Column || node.value == "index" || is_known_constant(node.value)) return false;
    nb::str label(node.value.c_str(), node.value.size());
    if (!py_contains(frame.attr("columns"), label)) return false;
    nb::object values = getitem(frame, label);
    if (!zq::isinstance(values, imp("pandas.Series"))) return false;
    nb::object dtype = values.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return false;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
    nb::object array = values.attr("to_numpy")();
    return arrays::numeric_view(array, view) && view.view.size == py_len(frame);
}

// The comparison `column op number` or `number op column`.
bool compile_comparison(nb::handle frame, const kernels::Node &node, std::vector<RuleLeaf> &leaves, RuleNode &out) {
    if (node.ops.size() != 1 || node.children.size() != 2) return false;
    RuleLeaf leaf;
    if (!kernels::clause_op_of(node.ops[0], leaf.op)) return false;
    const kernels::Node *column = &node.children[0], *literal = &node.children[1];
    if (column->kind != kernels::NodeKind::Column) {
        std::swap(column, literal);
        leaf.op = kernels::mirrored(leaf.op);  // the operator read from the literal's side
    }
    if (!literal_value(*literal, leaf.literal) || !column_view(frame, *column, leaf.column)) return false;
    if (!kernels::comparable(leaf.column.view.kind, leaf.literal)) return false;
    out.kind = RuleNode::Leaf;
    out.leaf = leaves.size();
    leaves.push_back(std::move(leaf));
    return true;
}

bool compile_rule(nb::handle frame, const kernels::Node &node, std::vector<RuleLeaf> &leaves, RuleNode &out) {
    using kernels::NodeKind;
    switch (node.kind) {
        case NodeKind::Group:
            return compile_rule(frame, node.children.front(), leaves, out);
        case NodeKind::Not:
        case NodeKind::Invert:
            out.kind = RuleNode::Not;
            out.children.resize(1);
            return compile_rule(frame, node.children.front(), leaves, out.children[0]);
        case NodeKind::AllOf:
        case NodeKind::AnyOf:
            out.kind = node.kind == NodeKind::AllOf ? RuleNode::And : RuleNode::Or;
            out.children.resize(node.children.size());
            for (size_t child = 0; child < node.children.size(); ++child)
                if (!compile_rule(frame, node.children[child], leaves, out.children[child])) return false;
            return true;
        case NodeKind::Compare:
            return compile_comparison(frame, node, leaves, out);
        default:
            return false;
    }
}

void evaluate_rule(const RuleNode &node, const std::vector<RuleLeaf> &leaves, size_t rows, uint8_t *out) {
    switch (node.kind) {
        case RuleNode::Leaf: {
            const RuleLeaf &leaf = leaves[node.leaf];
            kernels::clause_mask(leaf.column.view, leaf.op, leaf.literal, false, nullptr, out);
            return;
        }
        case RuleNode::Not:
            evaluate_rule(node.children[0], leaves, rows, out);
            for (size_t row = 0; row < rows; ++row) out[row] = !out[row];
            return;
        case RuleNode::And:
        case RuleNode::Or: {
            evaluate_rule(node.children[0], leaves, rows, out);
            std::vector<uint8_t> other(rows);
            for (size_t child = 1; child < node.children.size(); ++child) {
                evaluate_rule(node.children[child], leaves, rows, other.data());
                if (node.kind == RuleNode::And)
                    for (size_t row = 0; row < rows; ++row) out[row] = out[row] && other[row];
                else
                    for (size_t row = 0; row < rows; ++row) out[row] = out[row] || other[row];
            }
            return;
        }
    }
}

// The positions of the rows that break the rule, found natively; an invalid
// object when the rule is to go to the evaluator.
nb::object native_violations(nb::handle frame, const CheckedRule &rule) {
    std::vector<RuleLeaf> leaves;
    RuleNode program;
    if (!compile_rule(frame, rule.tree, leaves, program)) return nb::object();
    const size_t rows = (size_t)py_len(frame);
    std::vector<uint8_t> holds(rows);
    std::vector<int64_t> breaking;
    {
        nb::gil_scoped_release unlocked;
        if (rows > 0) evaluate_rule(program, leaves, rows, holds.data());
        for (size_t row = 0; row < rows; ++row)
            if (!holds[row]) breaking.push_back((int64_t)row);
    }
    nb::object positions = kw_call(imp("numpy.empty"), {nb::int_(breaking.size())}, {{"dtype", imp("numpy.int64")}});
    if (!breaking.empty())
        std::memcpy(nb::cast<nb::ndarray<nb::device::cpu>>(positions).data(), breaking.data(), breaking.size() * sizeof(int64_t));
    return positions;
}

nb::object violating_rows(nb::handle frame, const CheckedRule &rule) {
    nb::dict resolvers = conditions::normalised_name_resolvers(frame, rule.rule, rule.names);
    if (py_len(resolvers) == 0) {
        nb::object positions = native_violations(frame, rule);
        if (positions.is_valid()) return frame.attr("take")(positions);
    }
    // the evaluator reads "not (" rule ")": the rule and one level more
    conditions::require_evaluable_depth(rule.rule, rule.tree);
    if (py_len(resolvers) == 0) return frame.attr("query")(rule.negated);
    return kw_call(frame.attr("query"), {rule.negated}, {{"resolvers", nb::make_tuple(resolvers)}});
}

nb::object global_segment(nb::handle rule_logic, Py_ssize_t rows) {
    zq::issues::SegmentRecord builder;
    builder.name = nb::str("global");
    builder.business_rule = nb::borrow(rule_logic);
    builder.is_global = true;
    builder.number_of_samples = nb::int_(rows);
    return builder.make();
}

// ------------------------------------------------------------ the texts of the violating rows
//
// Each record is str((label, row)) of a violating row, as iterrows yields
// it: the row as a series over the frame's columns named by its label. Every
// such series has the same column of labels, and only its values and its
// name differ, so for rows of float64 or int64 values the text is made here:
// the column of labels (with its padding and any header line) and the end of
// the last line after the name are read from the first row's own text, the
// values written as the data library's series formatter writes them
// (kernels/series_text.h), the name by the library's pprint_thing. The first
// and last rows' texts are compared with the library's own; if either
// differs (options, dtypes or labels this road does not follow), every row
// is printed by the library.

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct RowPrinter {
    bool floats = false;
    int digits = 6;
    int64_t max_width = -1;
    nb::object values;  // the rows' values, two-dimensional
    nb::object name_text;
    std::string header;                 // the header lines, each with its line break
    std::vector<std::string> prefixes;  // the label column of each line
    std::string name_end;               // the last line after the name

    std::vector<std::string> value_texts(size_t row) const {
        nb::object line = getitem(values, nb::int_(row));
        arrays::NumericView view;
        if (!arrays::numeric_view(line, view)) throw std::runtime_error("a row that cannot be read");
        const size_t count = (size_t)view.view.size;
        if (floats)
            return kernels::float_series_texts(static_cast<const double *>(view.view.data), view.view.stride, count, digits,
                                               max_width);
        return kernels::integer_series_texts(static_cast<const int64_t *>(view.view.data), view.view.stride, count,
                                             max_width);
    }

    std::string text(nb::handle label, size_t row) const {
        std::vector<std::string> shown = value_texts(row);
        std::string out = "(" + zq::repr(label) + ", " + header;
        for (size_t line = 0; line < shown.size(); ++line) out += prefixes[line] + shown[line] + "\n";
        out += "Name: " + nb::cast<std::string>(name_text(label)) + name_end + ")";
        return out;
    }
};

nb::object display_option(const char *name) { return imp("pandas.get_option")(name); }

// The printer of the rows of `violating`, set from the text of its first
// row `first` (label `label`); false when this road does not print them.
bool row_printer(nb::handle violating, nb::handle label, const std::string &first, RowPrinter &printer) {
    printer.values = violating.attr("values");
    nb::object dtype = printer.values.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype")) || arrays::ndim_of(printer.values) != 2) return false;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if ((kind != "f" && kind != "i") || nb::cast<int>(dtype.attr("itemsize")) != 8) return false;
    printer.floats = kind == "f";
    if (!display_option("display.float_format").is_none() || !display_option("display.chop_threshold").is_none())
        return false;
    nb::object precision = display_option("display.precision"), width = display_option("display.max_colwidth");
    if (!PyLong_CheckExact(precision.ptr()) || nb::cast<long long>(precision) < 0 || nb::cast<long long>(precision) > 50)
        return false;
    printer.digits = nb::cast<int>(precision);
    if (!width.is_none()) {
        if (!PyLong_CheckExact(width.ptr())) return false;
        printer.max_width = nb::cast<int64_t>(width);
    }
    if (label.is_none()) return false;
    // the series' name as its footer writes it
    printer.name_text = kw_call(imp("functools.partial"), {imp("pandas.io.formats.printing.pprint_thing")},
                                {{"escape_chars", nb::make_tuple(nb::str("\t"), nb::str("\r"), nb::str("\n"))}});
    // the first row's text: "(" repr(label) ", " header lines, one line per
    // column, the footer ")"
    std::string opening = "(" + zq::repr(label) + ", ";
    if (first.compare(0, opening.size(), opening) != 0 || first.empty() || first.back() != ')') return false;
    std::vector<std::string> lines = lines_of(first.substr(opening.size(), first.size() - opening.size() - 1));
    std::vector<std::string> shown = printer.value_texts(0);
    if (lines.size() < shown.size() + 1) return false;
    size_t header_lines = lines.size() - shown.size() - 1;
    for (size_t line = 0; line < header_lines; ++line) printer.header += lines[line] + "\n";
    for (size_t line = 0; line < shown.size(); ++line) {
        const std::string &written = lines[header_lines + line];
        if (!ends_with(written, shown[line])) return false;
        printer.prefixes.push_back(written.substr(0, written.size() - shown[line].size()));
    }
    std::string name = "Name: " + nb::cast<std::string>(printer.name_text(label));
    const std::string &footer = lines.back();
    if (footer.compare(0, name.size(), name) != 0) return false;
    printer.name_end = footer.substr(name.size());
    return true;
}

// The library's own text of one row.
std::string library_text(nb::handle label, nb::handle row) { return nb::cast<std::string>(nb::str(nb::make_tuple(label, row))); }

// str((label, row)) of every violating row, in the order iterrows yields.
nb::list record_texts(nb::handle violating) {
    nb::list records;
    Py_ssize_t count = py_len(violating);
    if (count == 0) return records;
    nb::object labels = imp("builtins.list")(violating.attr("index"));
    nb::object pairs = violating.attr("iterrows")();
    nb::object first_pair = imp("builtins.next")(pairs);
    std::string first = library_text(first_pair[0], first_pair[1]);
    RowPrinter printer;
    bool printed = row_printer(violating, labels[0], first, printer) && printer.text(labels[0], 0) == first;
    if (printed && count > 1) {
        // the last row's text by the library too
        nb::object last = violating.attr("iloc")[nb::slice(nb::int_(count - 1), nb::none(), nb::none())];
        nb::object last_pair = imp("builtins.next")(last.attr("iterrows")());
        printed = printer.text(labels[count - 1], (size_t)count - 1) == library_text(last_pair[0], last_pair[1]);
    }
    if (!printed) {
        records.append(nb::str(first.c_str(), first.size()));
        for (nb::handle pair : pairs) records.append(nb::str(pair));
        return records;
    }
    for (Py_ssize_t row = 0; row < count; ++row) {
        nb::object label = labels[row];
        if (label.is_none()) {
            // a row without a name has no "Name:" in its text: the library prints them all
            nb::list again;
            for (nb::handle pair : violating.attr("iterrows")()) again.append(nb::str(pair));
            return again;
        }
        std::string text = row == 0 ? first : printer.text(label, (size_t)row);
        records.append(nb::str(text.c_str(), text.size()));
    }
    return records;
}

nb::list repeated(nb::handle value, Py_ssize_t count) {
    nb::list column;
    for (Py_ssize_t position = 0; position < count; ++position) column.append(value);
    return column;
}

// The issues frame, built column by column in the order of the issue's
// fields; an empty frame without columns when no row breaks the rule.
nb::object issues_frame(const nb::list &records) {
    Py_ssize_t count = py_len(records);
    if (count == 0) return imp("pandas.DataFrame")();
    nb::object missing = nb::none();
    nb::object not_a_number = imp("numpy.nan");
    nb::dict columns;
    columns["name"] = repeated(nb::str(kViolation), count);
    columns["feature"] = repeated(nb::str("all"), count);
    columns["segment"] = repeated(nb::str("global"), count);
    columns["measure"] = repeated(missing, count);
    columns["measure_value"] = repeated(not_a_number, count);
    columns["metric"] = repeated(missing, count);
    columns["metric_value"] = repeated(not_a_number, count);
    columns["threshold"] = repeated(nb::make_tuple(1.0, 1.0), count);
    columns["value"] = repeated(missing, count);
    columns["record"] = records;
    for (const char *name : {"error_overview", "impact_analysis", "recommended_actions", "potential_causes"})
        columns[name] = repeated(missing, count);
    return imp("pandas.DataFrame")(columns);
}

nb::object summary_frame(Py_ssize_t rows, Py_ssize_t found) {
    nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                   {{"name", nb::str(kViolation)},
                                    {"total_issues_tested", nb::int_(rows)},
                                    {"issues_found", nb::int_(found)},
                                    {"threshold", nb::make_tuple(1.0, 1.0)}});
    nb::list aggregates;
    aggregates.append(aggregate);
    return imp("pandas.DataFrame")(aggregates);
}

nb::object run_logic_test([[maybe_unused]] nb::handle self, nb::handle dataset, nb::handle rule_logic) {
    nb::object frame = dataset.attr("dataframe");
    Py_ssize_t rows = py_len(frame);
    CheckedRule rule = check_rule(frame, rule_logic);
    nb::object violating = violating_rows(frame, rule);
    nb::object segment = global_segment(rule.rule, rows);
    Py_ssize_t found = py_len(violating);
    logger("zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic")
        .attr("info")("Found " + std::to_string(found) + " rows which violate data pattern.");
    nb::list segments;
    segments.append(segment);
    return nb::make_tuple(imp("pandas.DataFrame")(segments), issues_frame(record_texts(violating)),
                          summary_frame(rows, found));
}

void def_logic_test(ClassNs &ns) {
    ns.attr("name", nb::str("pandas_logic_test"));
    ns.method("__call__", Sig().self().a("dataset").at("rule_logic", "str").stars("kwargs").returns("Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]"),
              [](nb::handle self, nb::handle dataset, nb::handle rule_logic, nb::dict) {
                  return run_logic_test(self, dataset, rule_logic);
              });
}

}  // namespace

ZQ_MODULE(init_engine_implementations_zorq_tests_python_data_patterns_logic,
          "zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic") {
    nb::object base = zorq_tests::zorq_test_class.get();
    m.attr("ZorqV2Test") = base;
    ClassNs ns(m, "PandasLogicTest", "Rows that break a logical rule over the frame's columns.");
    def_logic_test(ns);
    inprocess_tests::pandas_logic_test_class.define(m, ns.make_abc(nb::make_tuple(base)));
}
