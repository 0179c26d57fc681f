// zorq_quorvel.core.datasets.dataprofile as C++: the profile records of a
// dataset and the kinds of features.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule dataprofile_module{"zorq_quorvel.core.datasets.dataprofile"};
inline ModuleObject feature_type_enum{dataprofile_module, "FeatureType"};
inline ModuleObject feature_data_profile_class{dataprofile_module, "FeatureDataProfile"};
inline ModuleObject data_profile_class{dataprofile_module, "DataProfile"};

}  // namespace zq::datasets
