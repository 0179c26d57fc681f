// zorq_quorvel.engine.anomaly_detection.core.rule_utils as C++: mined rules
// as query expressions.
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <string>

namespace zq::rule_text {

inline constexpr PackageModule rule_utils_module{"zorq_quorvel.engine.anomaly_detection.core.rule_utils"};
// rule_to_logical_expression, the function object
inline ModuleObject rule_to_logical_expression_function{rule_utils_module, "rule_to_logical_expression"};

// rule_to_logical_expression(rule): "not (antecedent) or (consequent)".
std::string rule_to_logical_expression(nb::handle rule);

// The literal node of a feature's category or bound in a rule: None as None,
// a missing float in its display form (as the display form reads), any other
// value as the segment rules write it (core/algorithms/segment_rules_support.h).
kernels::Node value_node(nb::handle value);

}  // namespace zq::rule_text
