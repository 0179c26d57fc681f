// zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline as
// C++: the steps the two data-issue pipelines are made of.
#pragma once

#include "host/host.h"

namespace zq::data_issues {

inline constexpr PackageModule data_issues_pipeline_module{
    "zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline"};
// TestDataIssuesStep: the comparison of a base and a comparison dataset
inline ModuleObject data_issues_step_class{data_issues_pipeline_module, "TestDataIssuesStep"};
// TestDataOrderingIssues: rows that break a required order between two features
inline ModuleObject ordering_step_class{data_issues_pipeline_module, "TestDataOrderingIssues"};
// TestMissingIDIssues: rows whose identifier feature has no value
inline ModuleObject missing_id_step_class{data_issues_pipeline_module, "TestMissingIDIssues"};
// TestDataDuplicationIssues: rows that repeat another row over a subset of features
inline ModuleObject duplication_step_class{data_issues_pipeline_module, "TestDataDuplicationIssues"};

// Raises ValueError when `orderings` (pairs of names, or None) or
// `filter_ids` (names, or None) name a column that `dataset` does not hold
// (its features, identifiers and target), naming the unknown names and the
// columns: a pair or an identifier of no column would be skipped unseen, and
// the scan report no issue. `operation` names the caller in the message. No
// dataset: no check.
void require_known_columns(nb::handle dataset, nb::handle orderings, nb::handle filter_ids, const char *operation);

}  // namespace zq::data_issues
