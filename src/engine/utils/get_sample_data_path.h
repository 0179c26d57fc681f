// zorq_quorvel.engine.utils.get_sample_data_path as C++: the package-data folders.
#pragma once

#include "host/host.h"

namespace zq::sample_data {

inline constexpr PackageModule sample_data_module{"zorq_quorvel.engine.utils.get_sample_data_path"};
// _get_sample_data_path(folder_name): the package-data folder of that name
inline ModuleObject sample_data_path_function{sample_data_module, "_get_sample_data_path"};

}  // namespace zq::sample_data
