// zorq_quorvel.core.biasparams as C++: the parameters of a bias analysis.
#pragma once

#include "host/host.h"

namespace zq::bias {

inline constexpr PackageModule biasparams_module{"zorq_quorvel.core.biasparams"};
inline ModuleObject bias_params_class{biasparams_module, "BiasParams"};

}  // namespace zq::bias
