// zorq_quorvel.core.metrics.recommender.metrics as C++: what the recommender
// metrics of both back ends share.
#pragma once

#include "host/host.h"

namespace zq::metrics {

// The refusal of item metadata whose feature columns (their reprs) hold no
// numbers: the similarity metrics measure angles between vectors of numbers.
[[noreturn]] void raise_non_numeric_metadata(const nb::list &column_reprs);

// Refuses a frame without the user or item column `name`: "Unable to find
// <role> column "<name>" in <where>" (where: "predictions." or
// "labels/ground truth.").
void require_key_column(nb::handle frame, nb::handle name, const char *role, const char *where);

}  // namespace zq::metrics
