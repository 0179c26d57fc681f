// zorq_quorvel.core.db.models.charting as C++: the chart summary tables.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule charting_module{"zorq_quorvel.core.db.models.charting"};
inline ModuleObject chart_submission_table{charting_module, "ChartSubmission"};
inline ModuleObject data_feature_profile_table{charting_module, "DataFeatureProfile"};

}  // namespace zq::store
