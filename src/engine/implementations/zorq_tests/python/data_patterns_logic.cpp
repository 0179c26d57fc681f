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
#include "core/datasets/pandas/conditions.h"
#include "engine/implementations/zorq_tests/python/data_patterns_logic.h"
#include "engine/interfaces/zorq_tests/base_test.h"
#include "host/host.h"
#include "kernels/condition_grammar.h"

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
    return CheckedRule{plain, nb::str(negated.c_str(), negated.size()), verdict.names};
}

nb::object violating_rows(nb::handle frame, const CheckedRule &rule) {
    nb::dict resolvers = conditions::normalised_name_resolvers(frame, rule.rule, rule.names);
    if (py_len(resolvers) == 0) return frame.attr("query")(rule.negated);
    return kw_call(frame.attr("query"), {rule.negated}, {{"resolvers", nb::make_tuple(resolvers)}});
}

nb::object global_segment(nb::handle rule_logic, Py_ssize_t rows) {
    nb::object builder = issues::segment_builder_class.get()();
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
