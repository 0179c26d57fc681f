// The chart summaries of a dataset, kept in the core store once per dataset
// content (its overall checksum): the per-feature data profile and one
// histogram summary document. The module zorq_quorvel.core.charting binds
// them for users; the store's snapshot handlers have them computed for a new
// snapshot's datasets.
#pragma once

#include "host/host.h"

namespace zq::chart_summaries {

// generate_data_profile(dataset, group_by=None): the per-feature data profile,
// stored once per dataset content.
void generate_data_profile(nb::handle dataset, nb::handle group_by);
// generate_summary_histograms(dataset, bins=15): the histogram summary,
// stored once per dataset content.
nb::object generate_summary_histograms(nb::handle dataset, nb::handle bins);
// The data profile's rows of the profile table, one per feature (not stored).
nb::list create_data_profile_records(nb::handle data_profile);

}  // namespace zq::chart_summaries

namespace zq::charting {

// The module that binds them for users, declared here, below its own header,
// for the store's handlers: importing the handlers loads it with them.
inline constexpr PackageModule charting_module{"zorq_quorvel.core.charting"};

}  // namespace zq::charting
