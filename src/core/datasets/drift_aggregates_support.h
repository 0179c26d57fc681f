// The drift measures of the columns of two datasets (a base and a comparison
// dataset), as the drift scans and the drift pipelines measure them.
//
// The built-in measures (PSI, Jensen-Shannon and the Kolmogorov-Smirnov
// p-value) of a column both datasets hold as plain numbers, or as text
// categories their back end counts, come from the datasets' aggregate
// primitives over every row (core/datasets/aggregate_primitives_support.h):
// natively from the columns' buffers on the pandas back end, as Spark
// aggregations on the Spark back end. Every other measure or column, and
// every call with further keywords or with a histogram or KS calculation
// registered for the sample type, goes through the measure's own function
// with the columns as the datasets' `feature(name)` and `target` give them.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

namespace zq::drift_aggregates {

// How the measures' own functions are called and the work logged:
// `passed_on` reaches the own functions alone, beside the measure keywords (a
// pipeline's bin count, which a measure given the common edges does not
// read); each column's common edges are logged at info level, or at debug.
struct Calls {
    nb::dict passed_on;
    bool breakpoints_at_info = false;
};

// feature -> {measure name -> the measure's (name, value) record}, in the
// order of `features`. `kwargs` are measure keywords: they reach every
// measure's own function, and any of them leaves the built-in measures to
// their functions too.
nb::dict measure_features(nb::handle base, nb::handle comparison, nb::handle features, nb::handle drift_functions,
                          nb::handle log, nb::dict kwargs, const primitives::Sample &sample,
                          const Calls &calls = Calls());

// measure name -> record, of the datasets' targets.
nb::dict measure_target(nb::handle base, nb::handle comparison, nb::handle drift_functions, nb::handle log,
                        nb::dict kwargs, const Calls &calls, const primitives::Sample &sample);

}  // namespace zq::drift_aggregates
