// A scan whose Spark session ends while it runs: Spark's own error (a job
// "cancelled because SparkContext was shut down", a call "on a stopped
// SparkContext", an action that "failed" as the stop went on) carries the
// whole Java stack. The scan reports it in the
// library's words, with Spark's error as the cause, and stores that short
// text as the failed scan's log.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <string>

namespace zq::snapshots {

// Whether a dataset of the snapshot belongs to an engine session that has
// stopped (the Spark datasets: their session's Spark context), as the
// datasets' back end tells.
inline bool spark_session_stopped(nb::handle snapshot) {
    nb::object dataset = nb::getattr(snapshot, "dataset", nb::none());
    nb::object comparison = nb::getattr(snapshot, "comparison_dataset", nb::none());
    return primitives::session_ended({dataset, comparison});
}

// The error the caller of a failed scan of `snapshot` gets and its record
// keeps: a RuntimeError saying that the Spark session ended, its cause
// `error`, when `error` is Spark's report of a stopped session or a Spark
// dataset's session has stopped; otherwise `error` itself.
inline nb::object reported_scan_error(nb::handle snapshot, nb::handle error) {
    std::string text;
    try {
        text = zq::str(error);
    } catch (nb::python_error &) {
        return nb::borrow(error);
    }
    bool ended = text.find("SparkContext was shut down") != std::string::npos ||
                 text.find("stopped SparkContext") != std::string::npos ||
                 text.find("SparkContext has been shutdown") != std::string::npos || spark_session_stopped(snapshot);
    if (!ended) return nb::borrow(error);
    nb::object reported = imp("builtins.RuntimeError")(
        "The Spark session ended during the scan (its Spark context was stopped), so the scan could not finish; "
        "start a session, make the datasets again and run the scan again.");
    reported.attr("__cause__") = error;
    return reported;
}

// Raises `error` as the current exception (its cause and traceback as set).
[[noreturn]] inline void raise_reported(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

}  // namespace zq::snapshots
