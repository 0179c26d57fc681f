// Module zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan: the frame in
// which every snapshot scan runs.
//
// `scan` announces the start on the event bus (the store's handler creates the
// scan's record and hands it back in the scan reference), runs the class's
// execute, announces the finished execution with the result (the handler
// stores it and marks the scan completed) and returns the result as three
// data frames. When execute fails, the scan's end is announced as a finished
// pipeline scan whose one pipeline failed and carries the error, so that the
// store marks the record failed instead of leaving it started; the error then
// reaches the caller unchanged. The same holds when the start's own
// announcement fails after the record was stored.
#include "core/snapshots/snapshot_scans/abstract_scan.h"

#include "core/datasets/dataset_arguments_support.h"
#include "core/db/events.h"
#include "core/snapshots/result_frames_support.h"
#include "core/snapshots/session_end_support.h"
#include "core/snapshots/snapshot_class_support.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/types.h"
#include "core/pipelines/pipeline.h"
#include "host/host.h"

#include <unordered_map>
#include <unordered_set>

using namespace zq;

namespace {

// The scan classes' own hooks, as their namespaces hold them, kept alive here
// (never destroyed: the interpreter may be gone): get_scan_type's with the
// SnapshotScanType member it answers, and get_scan_name's.
std::unordered_map<PyObject *, std::string> *own_type_hooks = nullptr;
std::unordered_set<PyObject *> *own_name_hooks = nullptr;

// The hook `name` of the class as its method resolution order finds it,
// or null.
PyObject *class_hook(nb::handle scan_class, const char *name) {
    if (!PyType_Check(scan_class.ptr())) return nullptr;
    nb::str key(name);
    return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(scan_class.ptr()), key.ptr());
}

// scan_class.get_scan_type(): ours in C++ unless the class has its own.
nb::object scan_type_of(nb::handle scan_class) {
    PyObject *hook = own_type_hooks ? class_hook(scan_class, "get_scan_type") : nullptr;
    if (hook) {
        auto found = own_type_hooks->find(hook);
        if (found != own_type_hooks->end()) return snapshots::snapshot_scan_type_enum.get().attr(found->second.c_str());
    }
    return scan_class.attr("get_scan_type")();
}

// scan_class.get_scan_name(): ours (the class's SCAN_NAME) unless the class
// has its own.
nb::object scan_name_of(nb::handle scan_class) {
    PyObject *hook = own_name_hooks ? class_hook(scan_class, "get_scan_name") : nullptr;
    if (hook && own_name_hooks->count(hook)) return scan_class.attr("SCAN_NAME");
    return scan_class.attr("get_scan_name")();
}

void announce(const char *event_name, std::initializer_list<nb::handle> arguments) {
    nb::list call;
    for (nb::handle argument : arguments) call.append(argument);
    events::handle_event(events::events_enum.get().attr(event_name), nb::tuple(call));
}

// A failed, empty pipeline named after the scan that holds the error.
nb::object failed_run(nb::handle scan_class, nb::handle error) {
    nb::object run = kw_call(pipelines::pipeline_class.get(), {}, {{"name", scan_name_of(scan_class)}});
    nb::setattr(run, "state", pipelines::pipeline_state_enum.get().attr("FAILED"));
    nb::setattr(run, "error", error);
    run.attr("store").attr("error") = nb::str(error);
    return run;
}

void announce_failure(nb::handle scan_class, nb::handle snapshot, nb::handle scan_record,
                      nb::handle error) {
    try {
        nb::list runs;
        runs.append(failed_run(scan_class, error));
        announce("SCAN_FINISHED", {snapshot, scan_record, runs, scan_name_of(scan_class)});
    } catch (nb::python_error &announcement_error) {
        // the scan's own error is the one the caller must see
        nb::object log = logger("zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan");
        log.attr("error")("Recording the failed scan failed: %s", nb::str(announcement_error.value()));
    }
}

// The checks every scan shares, made before anything is recorded: feature
// names of no column of the dataset are refused (a scan would give an empty
// result that reads as "no issue found", or a bare KeyError).
void check_scan_arguments(nb::handle scan_class, nb::handle snapshot, nb::dict kwargs) {
    std::string operation = snapshot_scans::take_operation_name(scan_class);
    if (zq::isinstance(snapshot, snapshots::snapshot_class.get()))
        snapshot_scans::require_snapshot_dataset(snapshot, operation);
    if (!kwargs.contains("features")) return;
    datasets::require_known_features(nb::getattr(snapshot, "dataset", nb::none()), kwargs["features"],
                                     operation.c_str(), "features");
}

nb::object run_scan(nb::handle scan_class, nb::handle snapshot, nb::dict kwargs) {
    check_scan_arguments(scan_class, snapshot, kwargs);
    nb::dict scan_ref;
    try {
        announce("SCAN_STARTED", {snapshot, scan_ref, scan_type_of(scan_class)});
    } catch (nb::python_error &error) {
        // a later handler of the start failed after the record was stored
        if (scan_ref.contains("scan")) announce_failure(scan_class, snapshot, getitem(scan_ref, nb::str("scan")), error.value());
        throw;
    }
    nb::object scan_record = getitem(scan_ref, nb::str("scan"));
    if (kwargs.contains("snapshot"))
        raise_type_error("execute() got multiple values for keyword argument 'snapshot'");
    nb::dict call;
    call["snapshot"] = snapshot;
    for (auto [name, value] : kwargs) call[name] = value;
    nb::object result;
    try {
        snapshot_scans::ScanRoad road(scan_class);
        result = snapshot_scans::call_execute(scan_class, call);
    } catch (nb::python_error &error) {
        nb::object reported = snapshots::reported_scan_error(snapshot, error.value(), scan_name_of(scan_class));
        announce_failure(scan_class, snapshot, scan_record, reported);
        if (!reported.is(error.value())) snapshots::raise_reported(reported);
        throw;
    }
    announce("SCAN_EXECUTION_FINISHED", {snapshot, scan_record, result, scan_name_of(scan_class)});
    return snapshot_scans::output_to_dataframe(result);
}

// AbstractSnapshotScan's own `scan`, as its namespace holds it: a class whose
// `scan` is another was given one of its own
nb::object *own_scan = nullptr;  // never destroyed: the interpreter may be gone

// ------------------------------------------------------------ binding

// classmethod(abstractmethod(f)) with a body that does nothing; the hooks
// take no argument besides the class
void def_abstract_hook(ClassNs &scan, const char *name, const char *returns, const char *doc) {
    nb::object hook = scan.function(name, Sig().cls().returns(returns), [](nb::handle) {}, doc);
    scan.ns[name] = imp("builtins.classmethod")(imp("abc.abstractmethod")(hook));
}

void def_hooks(ClassNs &scan) {
    // a scan adds its own keyword-only arguments after `snapshot`
    nb::object hook = scan.function("execute", Sig().cls().kw("snapshot").returns("ScanResult"),
                                    [](nb::handle, nb::handle) {}, "Execute the scan on the provided snapshot.");
    scan.ns["execute"] = imp("builtins.classmethod")(imp("abc.abstractmethod")(hook));
    def_abstract_hook(scan, "get_scan_type", "SnapshotScanType", "Get the type of the scan.");
    def_abstract_hook(scan, "get_scan_name", "str", "Get the name of the scan.");
    def_abstract_hook(scan, "get_description", "str", "Get a description for what the scan does.");
    def_abstract_hook(scan, "get_scan_parameters", "Dict[str, Any]", "Get a dictionary of the scan parameters.");
}

void def_scan_class(nb::module_ &m) {
    ClassNs scan(m, "AbstractSnapshotScan");
    scan.classmethod("scan", Sig().cls().a("snapshot").stars("kwargs").returns("ScanResultDataframes"), &run_scan,
                     "Execute the scan on the given snapshot and handles scan events.");
    if (!own_scan) own_scan = new nb::object();
    *own_scan = scan.ns["scan"];
    def_hooks(scan);
    snapshot_scans::abstract_snapshot_scan_class.define(m, scan.make_abc());
}

}  // namespace

namespace zq::snapshot_scans {

void own_scan_type_hook(nb::handle hook, const std::string &scan_type) {
    if (!own_type_hooks) own_type_hooks = new std::unordered_map<PyObject *, std::string>();
    if (own_type_hooks->emplace(hook.ptr(), scan_type).second) hook.inc_ref();
}

void own_scan_name_hook(nb::handle hook) {
    if (!own_name_hooks) own_name_hooks = new std::unordered_set<PyObject *>();
    if (own_name_hooks->insert(hook.ptr()).second) hook.inc_ref();
}

nb::object output_to_dataframe(nb::handle output) {
    return snapshots::result_frames(output.attr("segments"), output.attr("issues"), output.attr("aggregate_issues"));
}

nb::object scan(nb::handle scan_class, nb::handle snapshot, nb::dict kwargs) {
    abstract_snapshot_scan_class.get();  // its module's init holds the own scan
    static PyObject *name = PyUnicode_InternFromString("scan");
    if (PyType_Check(scan_class.ptr()) && own_scan &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(scan_class.ptr()), name) == own_scan->ptr())
        return run_scan(scan_class, snapshot, kwargs);
    nb::dict call;
    call["snapshot"] = snapshot;
    for (auto [name, value] : kwargs) call[name] = value;
    return call_kw(scan_class.attr("scan"), nb::tuple(), call);
}

}  // namespace zq::snapshot_scans

ZQ_MODULE(init_core_snapshots_snapshot_scans_abstract_scan, "zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan") {
    m.attr("__doc__") = "Abstract base class for snapshot scans.";
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.scan_results", {"ScanResult"});
    m.attr("ScanResultDataframes") = annotation("Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]");
    m.attr("DEFAULT_ISSUE_LIMIT") = nb::int_(10000);
    m.attr("output_to_dataframe") =
        fn(m, "output_to_dataframe", Sig().at("output", "ScanResult").returns("ScanResultDataframes"),
           &snapshot_scans::output_to_dataframe,
           {"", "", "Output results as a tuble of DataFrames"});
    def_scan_class(m);
}
