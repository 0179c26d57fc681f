// zorq_quorvel.core.pipelines.steps.tree_labels as C++: the decision-tree segment-label step.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule tree_labels_module{"zorq_quorvel.core.pipelines.steps.tree_labels"};
inline ModuleObject tree_segment_label_step_class{tree_labels_module, "GetTreeSegmentLabelStep"};

}  // namespace zq::steps
