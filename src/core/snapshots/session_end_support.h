// A scan whose Spark session ends while it runs, or one of whose Spark
// Python workers dies: Spark's own error (a job "cancelled because
// SparkContext was shut down", a call "on a stopped SparkContext", an action
// that "failed" as the stop went on; a job "aborted due to stage failure"
// because a "Python worker exited unexpectedly") carries the whole Java
// stack. The scan reports it in the library's words and stores that short
// text as the failed scan's log; a stopped session's error stays chained as
// the cause, a dead worker's as a copy of its text with every password
// masked (its Java stack names what the job ran, a store URL among it).
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"
#include "host/secret_text.h"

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

// Whether `text`, the text of an error raised by PySpark or its bridge to
// the JVM, reports a job that failed because a Python worker of the
// executors died (exited or crashed while it ran the job's Python code).
inline bool reports_dead_python_worker(const std::string &text) {
    auto has = [&](const char *words) { return text.find(words) != std::string::npos; };
    return has("Python worker exited unexpectedly") || (has("PythonException") && has("EOFError")) ||
           (has("Job aborted due to stage failure") && has("Python worker"));
}

// Whether `error` was raised by PySpark or by its bridge to the JVM.
inline bool raised_by_spark(nb::handle error) {
    const std::string module = zq::str(nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))), "__module__", nb::str("")));
    return module.rfind("py4j", 0) == 0 || module.rfind("pyspark", 0) == 0;
}

// The error the caller of a failed scan of `snapshot` (named `scan_name`)
// gets and its record keeps: a RuntimeError saying that the Spark session
// ended, its cause `error`, when `error` is Spark's report of a stopped
// session or a Spark dataset's session has stopped; a RuntimeError saying
// that a Spark worker process died during the scan, its cause a masked copy
// of Spark's text, when `error` is Spark's report of a dead Python worker;
// otherwise `error` itself.
inline nb::object reported_scan_error(nb::handle snapshot, nb::handle error, nb::handle scan_name) {
    std::string text;
    try {
        text = zq::str(error);
    } catch (nb::python_error &) {
        return nb::borrow(error);
    }
    bool ended = text.find("SparkContext was shut down") != std::string::npos ||
                 text.find("stopped SparkContext") != std::string::npos ||
                 text.find("SparkContext has been shutdown") != std::string::npos || spark_session_stopped(snapshot);
    if (ended) {
        nb::object reported = imp("builtins.RuntimeError")(
            "The Spark session ended during the scan (its Spark context was stopped), so the scan could not finish; "
            "start a session, make the datasets again and run the scan again.");
        reported.attr("__cause__") = error;
        return reported;
    }
    if (!raised_by_spark(error) || !reports_dead_python_worker(text)) return nb::borrow(error);
    nb::object reported = imp("builtins.RuntimeError")(
        "A Spark worker process died during the scan '" + zq::str(scan_name) +
        "' (a Python worker of the executors exited unexpectedly), so the scan could not finish; the session stays "
        "usable: run the scan again, and see the executors' logs for why the worker ended.");
    reported.attr("__cause__") = imp("builtins.RuntimeError")(secret_text::mask("Spark reported: " + text));
    reported.attr("__suppress_context__") = nb::bool_(true);
    return reported;
}

// Raises `error` as the current exception (its cause and traceback as set).
[[noreturn]] inline void raise_reported(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

}  // namespace zq::snapshots
