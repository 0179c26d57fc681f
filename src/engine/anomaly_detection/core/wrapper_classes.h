// zorq_quorvel.engine.anomaly_detection.core.wrapper_classes as C++: the rule-mining engines.
#pragma once

#include "host/host.h"

namespace zq::rule_engines {

inline constexpr PackageModule wrapper_classes_module{"zorq_quorvel.engine.anomaly_detection.core.wrapper_classes"};
// RuleEngine: mines association rules of a frame and turns them into expectations
inline ModuleObject rule_engine_class{wrapper_classes_module, "RuleEngine"};

}  // namespace zq::rule_engines
