// zorq_quorvel.core.pipelines.data_issues_pipeline.utils as C++: the checks
// of the data-issue search over two plain data frames.
#pragma once

#include "host/host.h"

namespace zq::data_issues {

// The values of the base column that the comparison column lacks, sorted.
nb::object categorical_feature_missing(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature);
// The values of the comparison column that the base column lacks, sorted.
nb::object categorical_feature_unrecognized(nb::handle base_dataset, nb::handle comparison_dataset,
                                            nb::handle afeature);
// The comparison's minimum when it is below the base's minimum, else None.
nb::object continuous_feature_below_base_min(nb::handle base_dataset, nb::handle comparison_dataset,
                                             nb::handle afeature);
// The comparison's maximum when it is above the base's maximum, else None.
nb::object continuous_feature_above_base_max(nb::handle base_dataset, nb::handle comparison_dataset,
                                             nb::handle afeature);
// Whether both frames hold the column with equal values row by row.
bool identical_values(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle afeature);
// The columns of the base that the comparison lacks, sorted.
nb::object missing_features(nb::handle base_dataset, nb::handle comparison_dataset);
// The columns of the comparison that the base lacks, sorted.
nb::object unknown_features(nb::handle base_dataset, nb::handle comparison_dataset);

}  // namespace zq::data_issues
