// zorq_quorvel.engine.anomaly_detection.interpreters.interpreters as C++: the interpreters of test results and mined rules.
#pragma once

#include "host/host.h"

namespace zq::interpreters {

inline constexpr PackageModule interpreters_module{"zorq_quorvel.engine.anomaly_detection.interpreters.interpreters"};
// RuleInterpreter: mined rules as data-pattern test configurations
inline ModuleObject rule_interpreter_class{interpreters_module, "RuleInterpreter"};

}  // namespace zq::interpreters
