// Package zorq_quorvel.core.issues: the result records of scans and pipelines.
#include "host/host.h"

ZQ_PACKAGE(init_core_issues, "zorq_quorvel.core.issues") {
    nb::module_ data_issues = zq::import_module("zorq_quorvel.core.issues.data_issues");
    zq::from_import(m, data_issues, {"DataIssue", "DataIssueBuilder"});
    nb::module_ issues = zq::import_module("zorq_quorvel.core.issues.issues");
    for (const char *n : {"DEFAULT_ISSUE_LIMIT", "Issue", "IssueAggregate", "IssueBuilder", "Segment",
                          "SegmentBuilder", "find_segment_parent"})
        m.attr(n) = issues.attr(n);
    nb::list all;
    for (const char *n : {"Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                          "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"})
        all.append(n);
    m.attr("__all__") = all;
}
