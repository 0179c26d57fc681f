// zorq_quorvel.core.issues.data_issues as C++: the data-issue record and its builder.
#pragma once

#include "host/host.h"

namespace zq::issues {

inline constexpr PackageModule data_issues_module{"zorq_quorvel.core.issues.data_issues"};
inline ModuleObject data_issue_class{data_issues_module, "DataIssue"};
inline ModuleObject data_issue_builder_class{data_issues_module, "DataIssueBuilder"};

// DataIssue(name, feature, value, segment): one call
inline nb::object data_issue(nb::handle name, nb::handle feature, nb::handle value, nb::handle segment) {
    return data_issue_class.get()(name, feature, value, segment);
}

}  // namespace zq::issues
