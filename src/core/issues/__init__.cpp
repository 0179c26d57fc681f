// Package zorq_quorvel.core.issues: the result records of scans and pipelines.
#include "host/host.h"

using namespace zq;

// Importing the package loads both submodules. A new public name has to be added twice: to its
// from_import list, which binds it here, and to set_all, which governs star imports.
ZQ_PACKAGE(init_core_issues, "zorq_quorvel.core.issues") {
    from_import(m, "zorq_quorvel.core.issues.data_issues", {"DataIssue", "DataIssueBuilder"});
    from_import(m, "zorq_quorvel.core.issues.issues",
                {"DEFAULT_ISSUE_LIMIT", "Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                 "find_segment_parent"});
    set_all(m, {"Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder", "find_segment_parent",
                "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"});
}
