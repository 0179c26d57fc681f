// Module zorq_quorvel.engine.anomaly_detection.core.rule_utils: one mined
// association rule written as one logical expression in the expression
// syntax of the data library's query, which the data-pattern test evaluates.
//
// Values of a rule are outside input: a column name is written between
// backticks and may not hold one, a single text category is written between
// double quotes with its backslashes and double quotes escaped, and several
// categories are written by the JSON writer (which escapes them). NumPy
// scalars among several categories are written as their plain values.
#include "engine/anomaly_detection/core/rule_utils.h"
#include "host/host.h"
#include "host/text.h"

#include <string>
#include "host/made_once.h"

using namespace zq;

namespace {

// str(value) as UTF-8 text.
std::string display(nb::handle value) { return message_text(value); }

// The column name between backticks; a name holding a backtick would end the
// quoting early and is refused.
std::string quoted_column(nb::handle name) {
    std::string text = display(name);
    if (text.find('`') != std::string::npos)
        raise_value_error("The column name " + zq::repr(name) +
                          " holds a backtick, which cannot be written in a query expression.");
    return "`" + text + "`";
}

// A text literal between double quotes; a backslash or a double quote inside
// is preceded by a backslash so that the literal ends where it should.
std::string quoted_text(nb::handle text) {
    std::string raw = display(text), out = "\"";
    for (char character : raw) {
        if (character == '\\' || character == '"') out += '\\';
        out += character;
    }
    return out + "\"";
}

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
        return fn(nb::handle(), "plain_json_value", Sig().a("value"), [](nb::handle value) { return plain_json_value(value); },
                  {"zorq_quorvel.engine.anomaly_detection.core.rule_utils", "", ""});
    });
    nb::object text = kw_call(imp("json.dumps"), {categories}, {{"default", *writer_default}});
    return nb::cast<std::string>(text);
}

std::string feature_to_logical_str(nb::handle feature) {
    nb::object dtype = feature.attr("dtype");
    if (nb::isinstance<nb::str>(dtype) && py_eq(dtype, nb::str("cat"))) {
        nb::object categories = feature.attr("categories");
        std::string column = quoted_column(feature.attr("name"));
        if (py_len(categories) > 1) return column + " in " + categories_as_json(categories);
        nb::object first = getitem(categories, 0);
        std::string value = nb::isinstance<nb::str>(first) ? quoted_text(first) : display(first);
        return column + " == " + value;
    }
    nb::object min_val = feature.attr("min_val");
    nb::object max_val = feature.attr("max_val");
    std::string column = quoted_column(feature.attr("name"));
    return display(min_val) + " <= " + column + " <= " + display(max_val);
}

// "(f1) and (f2) ..." over a sequence of features.
std::string joined_conditions(nb::handle features) {
    std::string out;
    bool first = true;
    for (nb::handle feature : features) {
        if (!first) out += " and ";
        out += "(" + feature_to_logical_str(feature) + ")";
        first = false;
    }
    return out;
}

std::string rule_to_logical_expression(nb::handle rule) {
    std::string antecedent = joined_conditions(rule.attr("antecedent"));
    std::string consequent = joined_conditions(rule.attr("consequent"));
    return "not (" + antecedent + ") or (" + consequent + ")";
}

void def_conversions(nb::module_ &m) {
    m.attr("feature_to_logical_str") =
        fn(m, "feature_to_logical_str", Sig().at("afeature", "Feature").returns("str"),
           [](nb::handle feature) { return feature_to_logical_str(feature); },
           {"", "", "One condition of a rule as a query expression."});
    rule_text::rule_to_logical_expression_function.define(
        m, fn(m, "rule_to_logical_expression", Sig().at("arule", "Rule").returns("str"),
              [](nb::handle rule) { return rule_to_logical_expression(rule); },
              {"", "", "A rule as one query expression: not (antecedent) or (consequent)."}));
}

}  // namespace

namespace zq::rule_text {

std::string rule_to_logical_expression(nb::handle rule) { return ::rule_to_logical_expression(rule); }

}  // namespace zq::rule_text

ZQ_MODULE(init_engine_anomaly_detection_core_rule_utils, "zorq_quorvel.engine.anomaly_detection.core.rule_utils") {
    m.attr("json") = imp("json");
    m.attr("Feature") = imp("niaarm.Feature");
    m.attr("Rule") = imp("niaarm.Rule");
    def_conversions(m);
}
