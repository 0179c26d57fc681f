// zorq_quorvel.core.datasets.backend as C++: the data library behind a dataset.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule backend_module{"zorq_quorvel.core.datasets.backend"};
inline ModuleObject data_backend_enum{backend_module, "DataBackend"};

}  // namespace zq::datasets
