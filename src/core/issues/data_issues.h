// zorq_quorvel.core.issues.data_issues as C++: the data-issue record builder.
#pragma once

#include "host/host.h"

namespace zq::issues {

inline constexpr PackageModule data_issues_module{"zorq_quorvel.core.issues.data_issues"};
inline ModuleObject data_issue_builder_class{data_issues_module, "DataIssueBuilder"};

}  // namespace zq::issues
