// Module zorq_quorvel.engine.daemons.request_handlers: the daemon's "scan",
// "test", "rca" and "run_dsa" requests. Each handler turns the errors of its
// work into a failure reply (with null where the request lacks the test id or
// the path) and an error report to the dashboard service; a report that
// fails is logged and the failure path goes on, so no error of the Exception
// family leaves a handler (but "run_dsa", which is not implemented).
//
// The daemon's test-result map stays small whatever the clients send: a
// failed test keeps nothing (an earlier result under its id is dropped), and
// only the newest kKeptTestResults results are kept. A test or a walk of a
// test that an earlier scan of the file recommended is answered as a failure
// naming that scan and the one that holds the file now (see "scans of a file").
#include "engine/daemons/request_handlers.h"
#include "engine/daemons/utils.h"
#include "engine/entities/rca_config/rca_config.h"
#include "engine/entities/test_config/entity_test.h"
#include "engine/implementations/db/storage_test_logs.h"
#include "engine/implementations/rca/zorq_rca_runner.h"
#include "engine/implementations/runners/zorq_test_runner.h"
#include "host/held_records.h"
#include "host/host.h"
#include "host/pydantic_models.h"
#include "host/secret_text.h"
#include "host/text.h"

#include <memory>
#include <string>

using namespace zq;

namespace {

constexpr const char *kModule = "zorq_quorvel.engine.daemons.request_handlers";
constexpr Py_ssize_t kKeptTestResults = 64;

void output(const std::string &text) { daemon_utils::output(nb::str(text.c_str(), text.size())); }  // masked there
void publish(nb::handle reply, nb::handle publisher) { daemon_utils::publish_json(reply, publisher); }
// Text from a request or an error for a line or a reply: characters with no
// UTF-8 form (a lone surrogate in a path, say) are written escaped.
std::string text_of(nb::handle value) { return message_text(value); }
// An error's text never carries a password (a database URL's, say).
std::string error_text(nb::python_error &error) { return secret_text::mask(message_text(error.value())); }

// The value under `key` of the request, or None.
nb::object request_value(nb::handle request, const char *key) { return request.attr("get")(key); }

// The "alias" of the request's test configuration, or None.
nb::object test_alias(nb::handle request) {
    nb::object config = request_value(request, "test_config");
    if (!zq::isinstance(config, imp("builtins.dict"))) return nb::none();
    return config.attr("get")("alias");
}

// Reports an error to the dashboard service when a telemetry object is
// given; a report that fails is logged (kind only) and goes no further.
void report(nb::handle telemetry, nb::python_error &error, const char *event_type, nb::handle label) {
    if (telemetry.is_none() || !truthy(telemetry)) return;
    std::string message = str(nb::handle(error.type()).attr("__name__")) + ": " + error_text(error);
    try {
        daemon_utils::log_error_to_dashboard(telemetry, nb::str(message.c_str()), nb::str(event_type), label);
    } catch (nb::python_error &report_error) {
        if (!report_error.matches(PyExc_Exception)) throw;
        logger(kModule).attr("warning")("The error report to the dashboard service failed (%s).",
                                        nb::handle(report_error.type()).attr("__name__"));
    }
}

nb::dict reply_of(const char *type) {
    nb::dict reply;
    reply["type"] = type;
    return reply;
}

bool is_hashable(nb::handle value) {
    if (PyObject_Hash(value.ptr()) != -1) return true;
    PyErr_Clear();
    return false;
}

// Drops the oldest entries of a map (a dict keeps insertion order) until at
// most `limit` remain.
void keep_newest(nb::handle map, Py_ssize_t limit) {
    if (!PyDict_Check(map.ptr())) return;
    Py_ssize_t excess = PyDict_Size(map.ptr()) - limit;
    if (excess <= 0) return;
    nb::list oldest;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (excess-- > 0 && PyDict_Next(map.ptr(), &position, &key, &value)) oldest.append(nb::handle(key));
    for (nb::handle stale : oldest)
        if (PyDict_DelItem(map.ptr(), stale.ptr()) < 0) throw nb::python_error();
}

// ------------------------------------------------------------------ scans of a file
//
// Each scan that completes gets a number (1, 2, ... in this process) and the
// time it completed; the test ids its recommendations carry are remembered
// with it (the newest kRememberedTestIds). A test or a walk sent with the id
// of a test that an earlier scan of the file recommended names data states
// of that scan, which the daemon no longer holds: it is answered with which
// scan it came from and which scan holds the file now, instead of running on
// the states of another scan.

constexpr Py_ssize_t kRememberedTestIds = 50000;

// A scan that completed: its number in this process and the time it completed.
struct CompletedScan {
    long number = 0;
    std::string time;  // "HH:MM:SS UTC"
};

// Where a recommended test came from: the file and the scan of it that
// recommended the test.
struct ScanOrigin {
    nb::object path;
    CompletedScan scan;
};

// Both maps are dicts keyed by the request's values (a dict keeps insertion
// order, which keep_newest relies on), each value a record in a capsule.
struct ScanHistory {
    long completed = 0;
    nb::dict holding;  // path -> CompletedScan of the scan that holds it
    nb::dict issued;   // test id -> ScanOrigin of the scan that recommended it
};

ScanHistory &scan_history() {
    static auto *history = new ScanHistory();  // never destroyed: the interpreter may be gone at exit
    return *history;
}

// The record kept under `key` in one of the history's maps (null when there
// is none).
template <class Record>
std::shared_ptr<Record> kept_record(nb::handle map, nb::handle key) {
    PyObject *held = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!held && PyErr_Occurred()) throw nb::python_error();
    return held ? capsule_record<Record>(held) : nullptr;
}

// Numbers the scan of `path` that just completed.
CompletedScan record_scan(nb::handle path) {
    ScanHistory &history = scan_history();
    CompletedScan scan;
    scan.number = ++history.completed;
    scan.time = str(imp("time.strftime")("%H:%M:%S UTC", imp("time.gmtime")()));
    if (is_hashable(path)) history.holding[path] = record_capsule(std::make_shared<CompletedScan>(scan));
    return scan;
}

void remember_test_ids(nb::handle records, nb::handle path, const CompletedScan &scan) {
    ScanHistory &history = scan_history();
    nb::capsule origin = record_capsule(std::make_shared<ScanOrigin>(ScanOrigin{nb::borrow(path), scan}));
    for (nb::handle record : records) {
        nb::object test_id = record.attr("get")("test_id");
        if (is_hashable(test_id)) history.issued[test_id] = origin;
    }
    keep_newest(history.issued, kRememberedTestIds);
}

std::string scan_text(const CompletedScan &scan) {
    return "scan " + std::to_string(scan.number) + " (completed " + scan.time + ")";
}

// Raises ValueError when the test id was recommended by another scan than
// the one that holds `path` now.
void refuse_earlier_scan(nb::handle test_id, nb::handle path) {
    ScanHistory &history = scan_history();
    if (!is_hashable(test_id) || !is_hashable(path)) return;
    std::shared_ptr<ScanOrigin> origin = kept_record<ScanOrigin>(history.issued, test_id);
    if (!origin) return;  // an id of the client's own: its configuration names its states
    std::string from = scan_text(origin->scan) + " of " + text_of(origin->path);
    if (!py_eq(origin->path, path))
        raise_value_error("The test " + text_of(test_id) + " was recommended by " + from + ", not by a scan of " +
                          text_of(path) + ": its data states belong to that file. Run a test that a scan of " +
                          text_of(path) + " recommended.");
    std::shared_ptr<CompletedScan> now = kept_record<CompletedScan>(history.holding, path);
    if (!now || now->number == origin->scan.number) return;
    raise_value_error("The test " + text_of(test_id) + " was recommended by " + from + "; the file was scanned again "
                      "since, and " + scan_text(*now) + " holds it now. The data states of the earlier scan are no "
                      "longer held: run a test that scan " + std::to_string(now->number) + " recommended.");
}

// ------------------------------------------------------------------ scan

void publish_stage_failure(const char *type, nb::python_error &error, nb::handle path, nb::handle publisher) {
    nb::dict reply = reply_of(type);
    reply["result"] = nb::str(error_text(error).c_str());
    reply["filename"] = path;
    publish(reply, publisher);
}

// Runs the scan stage; false after a failure (already answered). `replaced`
// says whether the new result took the place of one kept for the path.
bool scan_stage(nb::handle path, nb::handle workspace, nb::handle scanner, nb::handle results, nb::handle publisher,
                nb::handle telemetry, bool &replaced) {
    try {
        // The file is resolved, checked against the scan root and read once;
        // what runs is the text read then, whatever the path names later.
        nb::object text = daemon_utils::read_scan_file(path);
        nb::object guard = daemon_utils::workspace_switch()(path, workspace);
        nb::object result = with_block(
            guard, [&](nb::handle) { return kw_call(scanner.attr("scan_code"), {}, {{"code_str", text}}); });
        replaced = py_contains(results, path);
        results[path] = result;
        output("Completed scan.");
        return true;
    } catch (nb::python_error &error) {
        // a pipeline file that exits ends its scan, not the daemon
        if (!error.matches(PyExc_Exception) && !error.matches(PyExc_SystemExit)) throw;
        // the daemon's output says what failed before the editor hears of it
        output("Scan Exception: " + text_of(path));
        output("Exception: " + error_text(error));
        publish_stage_failure("scan_failure", error, path, publisher);
        report(telemetry, error, "scan", nb::str(""));
        return false;
    }
}

}  // namespace

namespace {

// The scan request's stages, each answered as it ends; `replaced` as scan_stage sets it.
void serve_scan(nb::handle request, nb::handle scanner, nb::handle repository, nb::handle results,
                nb::handle publisher, nb::handle produce_recommendations, nb::handle telemetry, bool &replaced) {
    nb::object path = daemon_utils::get_value_from_json(request, nb::str("path"), nb::str("file"));
    nb::object workspace = daemon_utils::get_value_from_json(request, nb::str("path"), nb::str("workspace"));
    if (workspace.is_none()) workspace = imp("os.getcwd")();
    if (path.is_none()) {
        nb::dict reply = reply_of("scan_failure");
        reply["result"] = "No file provided";
        reply["filename"] = nb::none();
        publish(reply, publisher);
        return;
    }
    output("Workspace: " + text_of(workspace));
    output("Scanning Python File: " + text_of(path));
    if (!scan_stage(path, workspace, scanner, results, publisher, telemetry, replaced)) return;
    CompletedScan scan = record_scan(path);
    nb::object result = getitem(results, path);
    output("Scan produced " + std::to_string(py_len(result.attr("values"))) + " objects.");
    try {
        nb::dict reply = reply_of("df_lineage");
        reply["result"] = kw_call(result.attr("create_full_lineage_graph"), {}, {{"format", nb::str("json")}});
        reply["filename"] = path;
        publish(reply, publisher);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        publish_stage_failure("lineage_failure", error, path, publisher);
        report(telemetry, error, "scan", nb::str("lineage"));
        return;
    }
    if (!truthy(produce_recommendations)) return;
    try {
        output("Getting recommendations from scan...");
        nb::object records = daemon_utils::generate_recommendations(repository, result);
        nb::dict reply = reply_of("recommendations");
        reply["msg"] = nb::str("Scanned ") + nb::str(path);
        reply["result"] = records;
        reply["filename"] = path;
        publish(reply, publisher);
        remember_test_ids(records, path, scan);
        output("Scan produced " + std::to_string(py_len(records)) + " recommendations.");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        publish_stage_failure("recommendation_failure", error, path, publisher);
        report(telemetry, error, "scan", nb::str("recommendation"));
    }
}

}  // namespace

void zq::daemon_requests::handle_scan(nb::handle request, nb::handle scanner, nb::handle repository, nb::handle results,
                                      nb::handle publisher, nb::handle produce_recommendations, nb::handle telemetry) {
    // A replaced result is a web of reference cycles (its states link parents
    // and children both ways) that holds the scanned script's data: reference
    // counting never frees it, and the cycle collector's next full pass may be
    // many scans away when the script makes few Python objects, so the daemon
    // collects once the scan's replies are sent.
    bool replaced = false;
    serve_scan(request, scanner, repository, results, publisher, produce_recommendations, telemetry, replaced);
    if (replaced) imp("gc.collect")();
}

namespace {

// ------------------------------------------------------------------ test

nb::object run_test(nb::handle scan_results, nb::handle recommender, nb::handle line_number, nb::handle test_config,
                    nb::handle telemetry) {
    test_config["version"] = "2.0.0";
    nb::object config = pyd::validated(test_config::entity_test_class.get(), test_config);
    nb::object storage = test_logs::sqlite_storage_test_logs_class.get()();
    nb::object runner = kw_call(runners::zorq_test_runner_class.get(), {},
                                {{"code_scan_results", scan_results}, {"rca_recommender", recommender}, {"telemetry", telemetry}});
    nb::object result = kw_call(runner.attr("run"), {}, {{"test_config", config}, {"line_no", line_number}, {"logs_storage", storage}});
    return imp("json.loads")(result.attr("to_json")());
}

void handle_run_test(nb::handle request, nb::handle scan_results, nb::handle test_results, nb::handle recommender,
                     nb::handle telemetry, nb::handle publisher) {
    try {
        nb::object test_id = getitem(request, nb::str("test_id"));
        output("Test started: " + text_of(test_id));
        nb::object path = getitem(request, nb::str("path"));
        output("Using scan results for " + text_of(path));
        nb::object scan = getitem(scan_results, path);
        if (scan.is_none()) return;
        refuse_earlier_scan(test_id, path);
        nb::object result = run_test(scan, recommender, getitem(request, nb::str("line_no")),
                                     getitem(request, nb::str("test_config")), telemetry);
        result["test_id"] = test_id;
        nb::dict reply = reply_of("test_result");
        reply["result"] = result;
        reply["filename"] = path;
        publish(reply, publisher);
        output("Test finished: " + text_of(test_id));
        if (PyDict_Check(test_results.ptr()) && PyDict_DelItem(test_results.ptr(), test_id.ptr()) < 0) PyErr_Clear();
        test_results[test_id] = result;  // a replaced result moves to the newest end
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nb::object test_id = request_value(request, "test_id");
        output("Test Exception: " + text_of(test_id));
        nb::dict reply = reply_of("test_failure");
        reply["result"] = nb::str(error_text(error).c_str());
        reply["test_id"] = test_id;
        reply["filename"] = request_value(request, "path");
        output("Exception: " + error_text(error));
        publish(reply, publisher);
        report(telemetry, error, "test", test_alias(request));
        if (!test_id.is_none() && is_hashable(test_id) && PyDict_Check(test_results.ptr()) &&
            PyDict_DelItem(test_results.ptr(), test_id.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    keep_newest(test_results, kKeptTestResults);
}


// ------------------------------------------------------------------ rca

nb::object run_rca(nb::handle scan_results, nb::handle test_config, nb::handle rca_config) {
    test_config["version"] = "2.0.0";
    nb::object plan = pyd::validated(rca_plan::rca_config_class.get(), rca_config);
    nb::object test = pyd::validated(test_config::entity_test_class.get(), test_config);
    nb::object context = rca_plan::test_context_from_test(test, scan_results);
    nb::object results = rca_steps::run_lineage_rca(plan, context, scan_results, nb::none());
    nb::dict per_test;
    for (auto item : nb::borrow<nb::dict>(results.attr("results"))) {
        auto [node, context] = unpack_to<2>(item.first);  // the results are kept per (node, context)
        per_test[nb::str(node) + nb::str(" - ") + nb::str(context)] = imp("json.loads")(item.second.attr("to_json")());
    }
    nb::dict result_map;
    result_map["result"] = per_test;
    return nb::make_tuple(result_map, results.attr("interpret")());
}

void handle_run_rca(nb::handle request, nb::handle scan_results, nb::handle publisher, nb::handle telemetry) {
    try {
        nb::object test_id = getitem(request, nb::str("test_id"));
        output("RCA started on failed test : " + text_of(test_id));
        nb::object path = getitem(request, nb::str("path"));
        nb::object scan = getitem(scan_results, path);
        if (scan.is_none()) return;
        refuse_earlier_scan(test_id, path);
        auto [result_map, interpretation] = unpack_to<2>(run_rca(
            scan, getitem(request, nb::str("test_config")), getitem(request, nb::str("rca_config"))));
        output("RCA finished on failed test : " + text_of(test_id));
        result_map["state"] = "completed";
        result_map["test_id"] = test_id;
        result_map["interpretation"] = interpretation;
        nb::dict reply = reply_of("rca_result");
        reply["result"] = result_map;
        reply["filename"] = path;
        publish(reply, publisher);
        output("RCA published on failed test : " + text_of(test_id));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        nb::handle raised = error.value();
        kw_call(imp("traceback.print_exception"), {error.type(), raised, raised.attr("__traceback__")}, {});
        nb::object test_id = request_value(request, "test_id");
        output("RCA Exception on : " + text_of(test_id));
        nb::dict details;
        details["state"] = "error";
        details["result"] = nb::str(error_text(error).c_str());
        details["test_id"] = test_id;
        details["filename"] = request_value(request, "path");
        nb::dict reply = reply_of("rca_failure");
        reply["result"] = details;
        output("Exception: " + error_text(error));
        publish(reply, publisher);
        report(telemetry, error, "rca", test_alias(request));
    }
}

}  // namespace

namespace zq::daemon_requests {

void handle_run_test(nb::handle request, nb::handle scan_results, nb::handle test_results, nb::handle recommender,
                     nb::handle telemetry, nb::handle publisher) {
    ::handle_run_test(request, scan_results, test_results, recommender, telemetry, publisher);
}

void handle_run_rca(nb::handle request, nb::handle scan_results, nb::handle publisher, nb::handle telemetry) {
    ::handle_run_rca(request, scan_results, publisher, telemetry);
}

void handle_run_dsa() { raise(nb::handle(PyExc_NotImplementedError), ""); }

}  // namespace zq::daemon_requests

namespace {

void def_scan(nb::module_ &m) {
    m.attr("handle_scan") = fn(
        m, "handle_scan",
        Sig().at("action_json", "dict").a("code_scanner").a("recommender_repository").at("scan_results_dict", "dict")
            .at("publisher_socket", "SendJsonProtocol").at("produce_recommendations", "bool", nb::bool_(true))
            .at("telemetry", "Optional[BaseTelemetry]", nb::none()).returns(nb::none()), &daemon_requests::handle_scan,
        {"", "", "Scan a pipeline file, publish its lineage and the recommended tests."});
}

void def_test(nb::module_ &m) {
    m.attr("run_test") = fn(
        m, "run_test", Sig().a("scan_results").a("rca_recommender").at("line_number", "int").at("test_config", "dict").a("telemetry"),
        &run_test,
        {"", "", "Validate and run one test configuration; its result as JSON data."});
    m.attr("handle_run_test") = fn(
        m, "handle_run_test",
        Sig().at("action_json", "dict").at("scan_results_dict", "dict").at("test_results_dict", "dict").a("rca_recommender")
            .a("telemetry").at("publisher_socket", "SendJsonProtocol").returns(nb::none()),
        [](nb::handle request, nb::handle scans, nb::handle tests, nb::handle recommender, nb::handle telemetry, nb::handle publisher) {
            handle_run_test(request, scans, tests, recommender, telemetry, publisher);
        },
        {"", "", "Run one test on the data of an earlier scan and publish its result."});
    m.attr("handle_run_dsa") = fn(
        m, "handle_run_dsa",
        Sig().a("action_json").a("scan_results_dict").a("test_results_dict").a("publisher_socket").a("telemetry").returns(nb::none()),
        [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { daemon_requests::handle_run_dsa(); },
        {"", "", "Not implemented: raises NotImplementedError."});
}

void def_rca(nb::module_ &m) {
    m.attr("run_rca") = fn(
        m, "run_rca", Sig().a("scan_results").at("test_config", "dict").at("rca_config", "dict").returns(nb::str("tuple[dict, str]")),
        &run_rca,
        {"", "", "Walk a root-cause plan for a failed test: (per-test results, interpretation)."});
    m.attr("handle_run_rca") = fn(
        m, "handle_run_rca",
        Sig().at("action_json", "dict").at("scan_results_dict", "dict").at("publisher_socket", "SendJsonProtocol").a("telemetry")
            .returns(nb::none()),
        [](nb::handle request, nb::handle scans, nb::handle publisher, nb::handle telemetry) {
            handle_run_rca(request, scans, publisher, telemetry);
        },
        {"", "", "Run a root-cause analysis for a failed test and publish its results."});
}

}  // namespace

ZQ_MODULE(init_engine_daemons_request_handlers, "zorq_quorvel.engine.daemons.request_handlers") {
    def_scan(m);
    def_test(m);
    def_rca(m);
}
