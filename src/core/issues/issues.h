// zorq_quorvel.core.issues.issues as C++: the issue and segment records.
#pragma once

#include "host/host.h"

namespace zq::issues {

inline constexpr PackageModule issues_module{"zorq_quorvel.core.issues.issues"};
inline ModuleObject issue_class{issues_module, "Issue"};
inline ModuleObject issue_aggregate_class{issues_module, "IssueAggregate"};
inline ModuleObject segment_class{issues_module, "Segment"};
inline ModuleObject segment_builder_class{issues_module, "SegmentBuilder"};
inline ModuleObject issue_builder_class{issues_module, "IssueBuilder"};
// DEFAULT_ISSUE_LIMIT: how many issues a scan stores unless told otherwise
inline ModuleObject default_issue_limit{issues_module, "DEFAULT_ISSUE_LIMIT"};

// find_segment_parent(segment, segment_list): the segment of the list whose
// raw rule is the segment's parent rule, or None.
nb::object find_segment_parent(nb::handle segment, nb::handle segment_list);

}  // namespace zq::issues
