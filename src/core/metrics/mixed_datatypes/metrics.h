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

// Whether `metric` is one of the built-in checks.
bool is_builtin_check(nb::handle metric);

// The tally of a part of a counted column: `_tally_part(checks, present_only,
// values, counts)` gives, for each built-in check named in `checks`, what the
// part's distinct values (`values`, a pandas Series) held by `counts` rows
// hold for it, as plain numbers and texts (a dict by check name, JSON-ready);
// the checks named in `present_only` tally the part's present values only. A
// module function, so an engine holding the values elsewhere can tally them
// there, batch by batch.
inline ModuleObject mixed_datatypes_tally{mixed_datatypes_metrics_module, "_tally_part"};

// The record the built-in check `metric` gives a column read in parts: `parts`
// the tallies of every part (each a dict of _tally_part), together the whole
// column; `text`: the column holds text (a part whose check failed is checked
// again on its first value as text, else as numbers, so the check's own error
// is raised). The record it gives the column's rows. An invalid object when
// `metric` is not a built-in check.
nb::object builtin_check_of_tallies(nb::handle metric, nb::handle parts, bool text);

}  // namespace zq::metrics
