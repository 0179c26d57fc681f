// The frame of a snapshot scan that runs analysis pipelines itself: finding
// the pipeline class, the permission check, the scan's start and end events,
// and the record of a scan that fails after it started.
#pragma once

#include "core/db/events.h"
#include "core/pipelines/pipeline.h"
#include "core/snapshots/result_frames_support.h"
#include "core/snapshots/session_end_support.h"
#include "core/snapshots/types.h"
#include "host/host.h"
#include "host/unused_keywords.h"

#include <functional>

namespace zq::snapshots {

// A new list of the items of any iterable.
inline nb::list as_list(nb::handle items) { return nb::list(items); }

inline void announce(const char *event_name, std::initializer_list<nb::handle> arguments) {
    nb::list rest;
    for (nb::handle argument : arguments) rest.append(argument);
    events::handle_event(events::events_enum.get().attr(event_name), nb::tuple(rest));
}

inline nb::object scan_type(const char *member) { return snapshot_scan_type_enum.get().attr(member); }

inline constexpr PackageModule pipelines_package{"zorq_quorvel.core.pipelines"};

// The pipeline class `class_name` of `package`; an analysis this version of
// the library does not carry is refused with NotImplementedError.
inline nb::object required_pipeline(const PackageModule &package, const char *class_name, const char *analysis) {
    nb::object found = nb::none();
    bool loaded = false;
    try {
        loaded = nb::hasattr(package.get(), class_name);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
    if (loaded)
        found = replaceable(package, class_name,
                            "the pipeline classes are read from their package at each scan, where an analysis this "
                            "version does not carry is missing and tests put stand-ins");
    if (found.is_none())
        raise(nb::handle(PyExc_NotImplementedError),
              std::string("The ") + analysis + " (" + class_name + ") is not available in this version of the library.");
    return found;
}

inline nb::object pipelines_class(const char *class_name, const char *analysis) {
    return required_pipeline(pipelines_package, class_name, analysis);
}

// Asks the store whether the current user may run pipelines of the project
// and refuses the scan when the verdict is no.
inline void require_permission(nb::handle snapshot) {
    nb::object project = snapshot.attr("project");
    announce("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", {project});
    if (!truthy(nb::getattr(project, "run_validated", nb::bool_(false))))
        raise(nb::handle(PyExc_PermissionError),
              "The current user may not run pipelines of the project " + zq::repr(nb::getattr(project, "name", nb::none())) +
                  ".");
}

// A failed, empty pipeline named after the operation, holding the error: the
// store records the scan as failed with that error.
inline nb::object failed_run(nb::handle operation_name, nb::handle error) {
    nb::object name = operation_name.is_none() ? nb::object(nb::str("scan")) : nb::borrow(operation_name);
    nb::object run = kw_call(pipelines::pipeline_class.get(), {}, {{"name", name}});
    nb::setattr(run, "state", pipelines::pipeline_state_enum.get().attr("FAILED"));
    nb::setattr(run, "error", error);
    return run;
}

inline void record_failure(nb::handle snapshot, nb::handle scan_record, nb::handle operation_name, nb::handle error) {
    try {
        nb::list runs;
        runs.append(failed_run(operation_name, error));
        announce("SCAN_FINISHED", {snapshot, scan_record, runs, operation_name});
    } catch (nb::python_error &recording_error) {
        // the scan's own error is the one the caller must see
        logger("zorq_quorvel.core.snapshots.snapshots")
            .attr("error")("Recording the failed scan failed: %s", nb::str(recording_error.value()));
    }
}

struct PipelineRun {
    nb::list pipelines;  // every pipeline the operation ran, in order
    nb::object result;   // the (segments, issues, aggregate issues) triple
};

// Runs `work` as a recorded scan of `snapshot`: permission, SCAN_STARTED,
// the work, SCAN_FINISHED. An error after the start marks the scan failed
// with that error and reaches the caller unchanged.
inline nb::object recorded_pipeline_scan(nb::handle snapshot, const char *scan_type_member, nb::handle operation_name,
                                         const std::function<PipelineRun(nb::handle)> &work) {
    require_permission(snapshot);
    // the snapshot method's signature checked its keywords; those it hands
    // on to the pipeline are not the user's to be warned about
    KeywordsPassedOn passed_on;
    nb::dict scan_ref;
    try {
        announce("SCAN_STARTED", {snapshot, scan_ref, scan_type(scan_type_member)});
    } catch (nb::python_error &error) {
        // a later handler of the start failed after the record was stored
        if (scan_ref.contains("scan")) record_failure(snapshot, getitem(scan_ref, nb::str("scan")), operation_name, error.value());
        throw;
    }
    nb::object scan_record = getitem(scan_ref, nb::str("scan"));
    PipelineRun run;
    try {
        run = work(scan_record);
        announce("SCAN_FINISHED", {snapshot, scan_record, run.pipelines, operation_name});
    } catch (nb::python_error &error) {
        nb::object reported = reported_scan_error(snapshot, error.value(), operation_name);
        record_failure(snapshot, scan_record, operation_name, reported);
        if (!reported.is(error.value())) raise_reported(reported);
        throw;
    }
    return run.result;
}

// Adds the caller's further keywords; one already given is refused as the
// interpreter refuses a repeated keyword.
inline void add_extras(nb::dict arguments, nb::dict extras, const char *callee) {
    for (auto [name, value] : extras) {
        if (arguments.contains(name))
            raise_type_error(std::string(callee) + "() got multiple values for keyword argument '" + zq::str(name) + "'");
        arguments[name] = value;
    }
}

// The triple of a pipeline's segments, issues and aggregate issues.
inline nb::object pipeline_results(nb::handle pipeline) {
    return nb::make_tuple(pipeline.attr("get_segments")(), pipeline.attr("get_issues_output")(),
                          pipeline.attr("get_aggregate_issues")());
}

inline nb::object frames_of(nb::handle output) {
    return result_frames(getitem(output, 0), getitem(output, 1), getitem(output, 2));
}

// Builds the pipeline `class_name` with `arguments` and the caller's further
// keywords, runs it, and returns its results as three frames.
inline nb::object run_pipeline_frames(nb::handle pipeline_class, const char *class_name, nb::dict arguments,
                                      nb::dict extras) {
    add_extras(arguments, extras, class_name);
    KeywordsPassedOn passed_on;
    nb::object pipeline = call_kw(pipeline_class, nb::tuple(), arguments);
    pipeline.attr("run")();
    return frames_of(pipeline_results(pipeline));
}

// Module-level names every snapshot module shares: the result aliases and
// output_to_dataframe.
inline void def_result_types(nb::module_ &m) {
    nb::object frame = imp("pandas.DataFrame");
    m.attr("SegmentsType") = frame;
    m.attr("IssuesType") = frame;
    m.attr("AggregateIssuesType") = frame;
    m.attr("ScanResult") = annotation("Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]");
    m.attr("output_to_dataframe") =
        fn(m, "output_to_dataframe", Sig().at("output", "tuple[Any, Any, Any]").returns("ScanResult"),
           &frames_of,
           {"", "", "The segments, issues and aggregate issues of a scan as three data frames."});
}

}  // namespace zq::snapshots
