// zorq_quorvel.core.pipelines.data_issues_pipeline.core as C++: the data-issue
// search over two datasets of any back end.
#pragma once

#include "host/host.h"

namespace zq::data_issues {

// get_abstractdataset_issues(base_dataset, comparison_dataset, ...): the data
// issues between the two datasets, feature by feature.
nb::object get_abstractdataset_issues(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle search_missing,
                                      nb::handle search_unknown, nb::handle identical_filter, nb::handle range_filter,
                                      nb::handle missing_category_filter, nb::handle unknown_category_filter);

// The same search, with the base's range (least, greatest) of each of its
// continuous features and of a continuous target added to `base_ranges`,
// read with the search's own aggregates of the base.
nb::object dataset_issues_with_ranges(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle search_missing,
                                      nb::handle search_unknown, nb::handle identical_filter, nb::handle range_filter,
                                      nb::handle missing_category_filter, nb::handle unknown_category_filter,
                                      nb::dict &base_ranges);

}  // namespace zq::data_issues
