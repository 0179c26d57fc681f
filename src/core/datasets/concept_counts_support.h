// The conditional counts of the concept drift measures for two datasets of
// any back end, read as the concept-drift scan reads them: datasets whose
// back end keeps its rows elsewhere are counted over the rows it hands the
// driver (see driver_rows_support.h), the others over their own columns.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::datasets {

// datasets::conditional_counts of the pair; `operation` names the caller in
// the warning of a sample smaller than the data.
nb::dict concept_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                        const std::string &operation);

}  // namespace zq::datasets
