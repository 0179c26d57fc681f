// Module zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic:
// the data-pattern test, which reports every row that breaks a logical rule.
//
// The rule comes from outside (a test configuration) and is handed to the
// frame's query evaluator, which would also run attribute access and calls.
// So the rule is first checked to be one expression made only of column
// names (also in backticks), literals and lists, arithmetic, comparisons,
// membership and the logical operators; anything else is refused.
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

const char *kViolation = "Data Pattern Violation";

// Names the query evaluator knows besides the frame's columns.
bool is_known_constant(const std::string &name) {
    return name == "True" || name == "False" || name == "inf" || name == "Inf";
}

// The rule with every `quoted name` replaced by a plain placeholder name, so
// the syntax check can read it; the quoted names go to `quoted`.
std::string without_backticks(const std::string &rule, nb::list &quoted) {
    std::string plain;
    std::size_t position = 0;
    while (position < rule.size()) {
        std::size_t open = rule.find('`', position);
        if (open == std::string::npos) {
            plain += rule.substr(position);
            break;
        }
        std::size_t close = rule.find('`', open + 1);
        if (close == std::string::npos) raise_value_error("The rule has a backtick that is not closed.");
        plain += rule.substr(position, open - position);
        plain += "(_zq_quoted_name_" + std::to_string(py_len(quoted)) + ")";
        quoted.append(nb::str(rule.substr(open + 1, close - open - 1).c_str()));
        position = close + 1;
    }
    return plain;
}

bool is_node(nb::handle node, const char *kind) {
    std::string dotted = std::string("ast.") + kind;
    return zq::isinstance(node, imp(dotted.c_str()));
}

bool is_allowed_operator(nb::handle node) {
    static const char *allowed[] = {"And",    "Or",    "Not",   "Invert", "UAdd",  "USub",  "Add",   "Sub",
                                    "Mult",   "Div",   "FloorDiv", "Mod", "Pow",   "BitAnd", "BitOr", "BitXor",
                                    "Eq",     "NotEq", "Lt",    "LtE",    "Gt",    "GtE",   "In",    "NotIn",
                                    "Load"};
    for (const char *kind : allowed)
        if (is_node(node, kind)) return true;
    return false;
}

bool is_allowed_literal(nb::handle node) {
    if (!is_node(node, "Constant")) return false;
    nb::handle value = node.attr("value");
    return value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
           PyUnicode_Check(value.ptr());
}

void refuse(const std::string &rule, const std::string &what) {
    raise_value_error("The rule '" + rule + "' is not allowed: " + what +
                      ". A rule holds only column names, literals, lists, arithmetic, comparisons, "
                      "'in', 'not in', 'and', 'or', 'not', '&', '|', '~' and parentheses.");
}

// Walks the syntax tree; names must be columns (or quoted names), every
// other node one of the allowed kinds.
void check_tree(nb::handle root, const std::string &rule, nb::handle columns, nb::handle quoted_names) {
    nb::object walk = imp("ast.walk");
    for (nb::handle node : walk(root)) {
        if (is_node(node, "Expression") || is_node(node, "BoolOp") || is_node(node, "BinOp") ||
            is_node(node, "UnaryOp") || is_node(node, "Compare") || is_node(node, "List") || is_node(node, "Tuple") ||
            is_allowed_literal(node) || is_allowed_operator(node))
            continue;
        if (is_node(node, "Name")) {
            nb::object name = node.attr("id");
            std::string text = nb::cast<std::string>(name);
            if (text.rfind("_zq_quoted_name_", 0) == 0) continue;
            if (is_known_constant(text) || py_contains(columns, name)) continue;
            refuse(rule, "'" + text + "' is no column of the frame");
        }
        refuse(rule, "it holds a " + nb::cast<std::string>(nb::type_name(node.type())) + " expression");
    }
}

// Raises ValueError unless the rule is one expression of the allowed kinds.
void check_rule(nb::handle frame, nb::handle rule_logic) {
    if (!PyUnicode_Check(rule_logic.ptr())) raise_type_error("rule_logic must be a text.");
    std::string rule = nb::cast<std::string>(rule_logic);
    if (rule.find("_zq_quoted_name_") != std::string::npos) refuse(rule, "it uses a reserved name");
    nb::list quoted;
    std::string plain = without_backticks(rule, quoted);
    nb::object tree;
    try {
        tree = kw_call(imp("ast.parse"), {nb::str(plain.c_str())}, {{"mode", nb::str("eval")}});
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_SyntaxError)) throw;
        raise_value_error("The rule '" + rule + "' is not one expression.");
    }
    nb::list columns = nb::list(nb::handle(frame.attr("columns")));
    nb::object index_names = frame.attr("index").attr("names");
    for (nb::handle name : index_names) columns.append(name);
    columns.append(nb::str("index"));
    check_tree(tree, rule, columns, quoted);
}

nb::object violating_rows(nb::handle frame, nb::handle rule_logic) {
    nb::object negated = nb::str("not (") + nb::borrow(rule_logic) + nb::str(")");
    return frame.attr("query")(negated);
}

nb::object global_segment(nb::handle rule_logic, Py_ssize_t rows) {
    nb::object builder = imp("zorq_quorvel.core.issues.issues.SegmentBuilder")();
    builder.attr("reset")();
    builder.attr("add_name")("global");
    builder.attr("add_business_rule")(rule_logic);
    kw_call(builder.attr("add_global_tag"), {}, {{"global_tag", nb::bool_(true)}});
    builder.attr("add_number_of_samples")(rows);
    return builder.attr("build")();
}

// str((label, row)) of every violating row, in the order iterrows yields.
nb::list record_texts(nb::handle violating) {
    nb::list records;
    for (nb::handle pair : violating.attr("iterrows")()) records.append(nb::str(pair));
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
    nb::object aggregate = kw_call(imp("zorq_quorvel.core.issues.issues.IssueAggregate"), {},
                                   {{"name", nb::str(kViolation)},
                                    {"total_issues_tested", nb::int_(rows)},
                                    {"issues_found", nb::int_(found)},
                                    {"threshold", nb::make_tuple(1.0, 1.0)}});
    nb::list aggregates;
    aggregates.append(aggregate);
    return imp("pandas.DataFrame")(aggregates);
}

nb::object run_logic_test(nb::handle self, nb::handle dataset, nb::handle rule_logic) {
    nb::object frame = dataset.attr("dataframe");
    Py_ssize_t rows = py_len(frame);
    check_rule(frame, rule_logic);
    nb::object violating = violating_rows(frame, rule_logic);
    nb::object segment = global_segment(rule_logic, rows);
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
    nb::object base = import_module("zorq_quorvel.engine.interfaces.zorq_tests.base_test").attr("ZorqV2Test");
    m.attr("ZorqV2Test") = base;
    ClassNs ns(m, "PandasLogicTest", "Rows that break a logical rule over the frame's columns.");
    def_logic_test(ns);
    m.attr("PandasLogicTest") = ns.make_abc(nb::make_tuple(base));
}
