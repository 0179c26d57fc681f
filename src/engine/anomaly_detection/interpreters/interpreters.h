// zorq_quorvel.engine.anomaly_detection.interpreters.interpreters as C++: the interpreters of test results and mined rules.
#pragma once

#include "host/host.h"

namespace zq::interpretation {

inline constexpr PackageModule interpreters_module{"zorq_quorvel.engine.anomaly_detection.interpreters.interpreters"};
// BaseInterpreter: the common state of the interpreters (last results, an optional frame)
inline ModuleObject base_interpreter_class{interpreters_module, "BaseInterpreter"};
// RuleInterpreter: mined rules as data-pattern test configurations
inline ModuleObject rule_interpreter_class{interpreters_module, "RuleInterpreter"};
// NumericRangeInterpreter: value ranges of the numeric columns
inline ModuleObject numeric_range_interpreter_class{interpreters_module, "NumericRangeInterpreter"};
// UnivariateThresholdInterpreter: outliers of the column tests
inline ModuleObject univariate_threshold_interpreter_class{interpreters_module, "UnivariateThresholdInterpreter"};
// TypeDominanceInterpreter: the dominant value type of each column
inline ModuleObject type_dominance_interpreter_class{interpreters_module, "TypeDominanceInterpreter"};
// DateRangeInterpreter: the date ranges of the date columns
inline ModuleObject date_range_interpreter_class{interpreters_module, "DateRangeInterpreter"};
// CorrelationInterpreter: the strongly correlated column pairs
inline ModuleObject correlation_interpreter_class{interpreters_module, "CorrelationInterpreter"};
// MultivariateFeatureAnomalyInterpreter: the rows the feature anomaly detectors flagged
inline ModuleObject feature_anomaly_interpreter_class{interpreters_module, "MultivariateFeatureAnomalyInterpreter"};

}  // namespace zq::interpretation
