// zorq_quorvel.core.metrics.accuracy.metrics as C++: the accuracy metrics.
#pragma once

#include "host/host.h"
#include "kernels/metrics.h"

namespace zq::metrics {

inline constexpr PackageModule accuracy_metrics_module{"zorq_quorvel.core.metrics.accuracy.metrics"};
inline ModuleObject accuracy_function{accuracy_metrics_module, "accuracy"};
inline ModuleObject true_pos_rate_function{accuracy_metrics_module, "true_pos_rate"};
inline ModuleObject true_neg_rate_function{accuracy_metrics_module, "true_neg_rate"};
// get_proxy_metric_handler(calculation_name, atype) of the accuracy family
inline ModuleObject accuracy_handler_lookup{accuracy_metrics_module, "get_proxy_metric_handler"};

// The built-in accuracy metrics, by what they count.
enum class BuiltinAccuracy { None, Accuracy, TruePositiveRate, TrueNegativeRate };

// Which built-in accuracy metric `metric` is, when a call with a pandas frame
// as its data runs the built-in body (no handler is registered for it under
// a pandas frame type); None for any other callable, a user's above all.
BuiltinAccuracy builtin_accuracy_metric(nb::handle metric);

// The counts behind the built-ins, taken in one pass over the buffers of
// numpy.asarray(pred) and numpy.asarray(label) with the interpreter's lock
// released, comparing as the metrics' own `==` does. False when either is not
// a one-dimensional numeric array, the lengths differ, or an outcome label is
// neither None (equal to nothing) nor a plain int, bool or float that numpy
// compares as the tally does: the metrics' bodies then decide.
bool native_accuracy_tally(nb::handle pred, nb::handle label, nb::handle positive_outcome_label,
                           nb::handle negative_outcome_label, kernels::AccuracyTally &tally);

// The value the built-in returns for the tallied rows: a float, NaN when it
// has no row to count.
nb::object builtin_accuracy_value(BuiltinAccuracy metric, const kernels::AccuracyTally &tally);

}  // namespace zq::metrics
