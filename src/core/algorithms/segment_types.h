// zorq_quorvel.core.algorithms.segment_types as C++: the segment listing record.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule segment_types_module{"zorq_quorvel.core.algorithms.segment_types"};
inline ModuleObject segment_summary_class{segment_types_module, "SegmentSummary"};

}  // namespace zq::trees
