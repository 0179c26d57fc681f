// zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian as C++: the guardians that check data against thresholds.
#pragma once

#include "host/host.h"

namespace zq::firewall {

inline constexpr PackageModule data_guardian_module{"zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian"};
// DataValidationError: raised when data breaks the thresholds of its recommendations
inline ModuleObject data_validation_error_class{data_guardian_module, "DataValidationError"};

}  // namespace zq::firewall
