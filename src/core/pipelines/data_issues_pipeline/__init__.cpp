// Package zorq_quorvel.core.pipelines.data_issues_pipeline: the data-issue
// pipelines and their steps; the searches live in its `core` module and the
// per-column checks in `utils`.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines_data_issues_pipeline, "zorq_quorvel.core.pipelines.data_issues_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline",
                {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline", "TestDataDuplicationIssues",
                 "TestDataIssuesStep", "TestDataOrderingIssues", "TestMissingIDIssues"});
    set_all(m, {"TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues", "TestDataIssuesStep",
                "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"});
}
