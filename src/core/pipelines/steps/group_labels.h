// zorq_quorvel.core.pipelines.steps.group_labels as C++: the cluster-label step and the clustering it runs.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule group_labels_module{"zorq_quorvel.core.pipelines.steps.group_labels"};
inline ModuleObject group_label_step_class{group_labels_module, "GetGroupLabelStep"};
inline ModuleObject cluster_labels_function{group_labels_module, "generate_cluster_labels"};

}  // namespace zq::steps
