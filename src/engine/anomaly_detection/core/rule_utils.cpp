// Module zorq_quorvel.engine.anomaly_detection.core.rule_utils: one mined
// association rule written as one logical expression in the expression
// syntax of the data library's query, which the data-pattern test evaluates.
//
// Values of a rule are outside input: the rule is built as a condition tree
// and written by the condition grammar's printer (kernels/condition_grammar.h),
// with the segment rules' column and value nodes (core/algorithms/segment_rules_support.h):
// a column name between backticks (a name that cannot be quoted is refused),
// texts as literals that read back as exactly the text, numbers in their
// shortest round-trip form. The JSON writer still checks a list of several
// categories (NumPy scalars are written as their plain values; anything else
// it cannot write fails with its own TypeError).
#include "engine/anomaly_detection/core/rule_utils.h"
#include "core/algorithms/segment_rules_support.h"
#include "host/host.h"
#include "host/text.h"
#include "kernels/condition_grammar.h"

#include <cmath>
#include <string>
#include <vector>
#include "host/made_once.h"

using namespace zq;

namespace {

// str(value) as UTF-8 text.
std::string display(nb::handle value) { return message_text(value); }

// json.dumps' `default`: NumPy integers, floats and booleans as their plain
// values; anything else is refused with the writer's own message.
nb::object plain_json_value(nb::handle value) {
    bool numpy_scalar = zq::isinstance(value, imp("numpy.integer")) ||
                        zq::isinstance(value, imp("numpy.floating")) || zq::isinstance(value, imp("numpy.bool_"));
    if (numpy_scalar) return value.attr("item")();
    std::string type_name = nb::cast<std::string>(nb::str(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__")));
    raise_type_error("Object of type " + type_name + " is not JSON serializable");
}

std::string categories_as_json(nb::handle categories) {
    // kept for the life of the process (never destroyed after the interpreter)
    static nb::object *writer_default = nullptr;
    made_once(writer_default, [] {
        return fn(nb::handle(), "plain_json_value", Sig().a("value"), &plain_json_value,
                  {"zorq_quorvel.engine.anomaly_detection.core.rule_utils", "", ""});
    });
    nb::object text = kw_call(imp("json.dumps"), {categories}, {{"default", *writer_default}});
    return nb::cast<std::string>(text);
}

kernels::Node feature_node(nb::handle feature) {
    nb::object dtype = feature.attr("dtype");
    if (nb::isinstance<nb::str>(dtype) && py_eq(dtype, nb::str("cat"))) {
        nb::object categories = feature.attr("categories");
        kernels::Node column = trees::rule_column(feature.attr("name"));
        if (py_len(categories) > 1) {
            categories_as_json(categories);  // what the JSON writer refuses fails here
            std::vector<kernels::Node> values;
            for (nb::handle category : categories) values.push_back(rule_text::value_node(category));
            return kernels::membership(std::move(column), std::move(values), false);
        }
        return kernels::comparison(std::move(column), "==", rule_text::value_node(getitem(categories, 0)));
    }
    nb::object min_val = feature.attr("min_val");
    nb::object max_val = feature.attr("max_val");
    kernels::Node column = trees::rule_column(feature.attr("name"));
    std::vector<kernels::Node> operands;
    operands.push_back(rule_text::value_node(min_val));
    operands.push_back(std::move(column));
    operands.push_back(rule_text::value_node(max_val));
    return kernels::chain(std::move(operands), {"<=", "<="});
}

std::string feature_to_logical_str(nb::handle feature) { return kernels::print_condition(feature_node(feature)); }

// "(f1) and (f2) ..." over a sequence of features.
kernels::Node joined_conditions(nb::handle features) {
    std::vector<kernels::Node> parts;
    for (nb::handle feature : features) parts.push_back(kernels::group_node(feature_node(feature)));
    if (parts.size() == 1) return std::move(parts.front());
    return kernels::joined_node(kernels::NodeKind::AllOf, std::move(parts), "and");
}

std::string rule_to_logical_expression(nb::handle rule) {
    kernels::Node antecedent = joined_conditions(rule.attr("antecedent"));
    kernels::Node consequent = joined_conditions(rule.attr("consequent"));
    std::vector<kernels::Node> sides;
    sides.push_back(kernels::negation(kernels::group_node(std::move(antecedent))));
    sides.push_back(kernels::group_node(std::move(consequent)));
    return kernels::print_condition(kernels::joined_node(kernels::NodeKind::AnyOf, std::move(sides), "or"));
}

void def_conversions(nb::module_ &m) {
    m.attr("feature_to_logical_str") =
        fn(m, "feature_to_logical_str", Sig().at("afeature", "Feature").returns("str"), &feature_to_logical_str,
           {"", "", "One condition of a rule as a query expression."});
    rule_text::rule_to_logical_expression_function.define(
        m, fn(m, "rule_to_logical_expression", Sig().at("arule", "Rule").returns("str"), &rule_to_logical_expression,
              {"", "", "A rule as one query expression: not (antecedent) or (consequent)."}));
}

}  // namespace

namespace zq::rule_text {

std::string rule_to_logical_expression(nb::handle rule) { return ::rule_to_logical_expression(rule); }

kernels::Node value_node(nb::handle value) {
    if (value.is_none()) return kernels::constant_node("None");
    if ((nb::isinstance<nb::float_>(value) || zq::isinstance(value, imp("numpy.floating"))) &&
        std::isnan(nb::cast<double>(imp("builtins.float")(value))))
        return kernels::number_node(::display(value));
    return trees::rule_value(value);
}

}  // namespace zq::rule_text

ZQ_MODULE(init_engine_anomaly_detection_core_rule_utils, "zorq_quorvel.engine.anomaly_detection.core.rule_utils") {
    m.attr("json") = imp("json");
    m.attr("Feature") = imp("niaarm.Feature");
    m.attr("Rule") = imp("niaarm.Rule");
    def_conversions(m);
}
