// zorq_quorvel.core.algorithms.bias_decision_trees as C++: the bias-issue trees on pandas nodes.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule bias_decision_trees_module{"zorq_quorvel.core.algorithms.bias_decision_trees"};

}  // namespace zq::trees
