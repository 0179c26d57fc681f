// zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer as C++: the choice of the rule miner's parameters.
#pragma once

#include "host/host.h"

namespace zq::rule_mining {

inline constexpr PackageModule rules_optimizer_module{"zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer"};
// RulesEngineParamOptimizer: recommends the miner's parameters and predicts its run time
inline ModuleObject param_optimizer_class{rules_optimizer_module, "RulesEngineParamOptimizer"};

}  // namespace zq::rule_mining
