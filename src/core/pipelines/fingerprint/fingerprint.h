// zorq_quorvel.core.pipelines.fingerprint.fingerprint as C++: the kinds of
// columns and table relations, the metric table and the records a
// fingerprint comparison is made of.
#pragma once

#include "host/host.h"

namespace zq::fingerprints {

inline constexpr PackageModule fingerprint_module{"zorq_quorvel.core.pipelines.fingerprint.fingerprint"};
// FeatureType: continuous, categorical, date or identifier
inline ModuleObject feature_type_enum{fingerprint_module, "FeatureType"};
// ValidationType: how a second table relates to the first (replica, sample, part, pivot)
inline ModuleObject validation_type_enum{fingerprint_module, "ValidationType"};
// FINGERPRINT_METRICS: the list of Metric records a fingerprint is made of, in order
inline ModuleObject fingerprint_metrics_list{fingerprint_module, "FINGERPRINT_METRICS"};
// FingerPrint: the metrics of one column, over the whole column or one group
inline ModuleObject fingerprint_class{fingerprint_module, "FingerPrint"};
// Result: one metric of two fingerprints compared
inline ModuleObject result_class{fingerprint_module, "Result"};
// Match: a grouping of one frame whose group count matches the rows of another
inline ModuleObject match_class{fingerprint_module, "Match"};
// CompareResult: the comparison of two frames
inline ModuleObject compare_result_class{fingerprint_module, "CompareResult"};
// FingerprintStep: the one step of the fingerprint pipeline
inline ModuleObject fingerprint_step_class{fingerprint_module, "FingerprintStep"};

}  // namespace zq::fingerprints
