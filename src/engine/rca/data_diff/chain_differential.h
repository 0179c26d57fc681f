// zorq_quorvel.engine.rca.data_diff.chain_differential as C++: the comparisons along a lineage chain.
#pragma once

#include "host/host.h"

namespace zq::data_diff {

inline constexpr PackageModule chain_differential_module{"zorq_quorvel.engine.rca.data_diff.chain_differential"};
// SingleChainDifferential: compares each state of one chain with its parent
inline ModuleObject single_chain_differential_class{chain_differential_module, "SingleChainDifferential"};

}  // namespace zq::data_diff
