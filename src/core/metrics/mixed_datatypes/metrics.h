// zorq_quorvel.core.metrics.mixed_datatypes.metrics as C++: the built-in
// mixed-data-type checks, which a scan may run on a column's distinct values
// with their counts instead of its rows.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule mixed_datatypes_metrics_module{"zorq_quorvel.core.metrics.mixed_datatypes.metrics"};
// the built-in checks as the module's top level registers them
inline ModuleObject mixed_datatypes_builtins{mixed_datatypes_metrics_module, "_BUILTIN_METRICS"};

// The record the built-in check `metric` gives a column whose distinct values
// are `values` (a pandas Series, a missing value among them too), each held by
// `counts` rows (a numpy int64 array, one per value): the record it gives the
// column's rows, whose order no check reads. An invalid object when `metric`
// is not one of the built-in checks (a check the user registered reads the
// column's rows).
nb::object builtin_check_of_counts(nb::handle metric, nb::handle values, nb::handle counts);

}  // namespace zq::metrics
