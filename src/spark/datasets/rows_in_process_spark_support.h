// The Spark back end's answer to the primitives' in_process entry: the rows
// of Spark datasets in this process, for a step that needs raw rows (a model
// fitted on them, a user's calculation over pandas columns, a segment tree
// no grouped count serves). Pandas twins of the datasets (the same names and
// roles) over every row of each split, or the seeded sample of about
// sample.rows rows of each dataset (each split its share) that the user asked
// for, brought over through Arrow in one transfer per dataset (both in one
// where their columns agree), with the predictions of a Spark model for
// those rows looked up in Spark. A dataset that is not a Spark one stays as
// given.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

namespace zq::spark_rows {

primitives::InProcessInputs rows_in_process(nb::handle dataset, nb::handle comparison, nb::handle model,
                                            const primitives::Sample &sample, bool with_predictions);

}  // namespace zq::spark_rows
