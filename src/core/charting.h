// zorq_quorvel.core.charting as C++: the chart summaries of a dataset.
#pragma once

#include "host/host.h"

namespace zq::charting {

inline constexpr PackageModule charting_module{"zorq_quorvel.core.charting"};

// generate_data_profile(dataset, group_by=None): the per-feature data profile,
// stored once per dataset content.
void generate_data_profile(nb::handle dataset, nb::handle group_by);
// generate_summary_histograms(dataset, bins=15): the histogram summary,
// stored once per dataset content.
nb::object generate_summary_histograms(nb::handle dataset, nb::handle bins);

}  // namespace zq::charting
