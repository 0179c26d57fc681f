// Module zorq_quorvel.engine.daemons.utils: the daemon's two output channels
// (JSON replies on its publisher, progress lines on standard output), its
// small replies, its reports to the dashboard service, the workspace switch
// and file scan of the scan request, and the test recommendations of a scan.
//
// Scans are confined to one folder: SCAN_ROOT (set by the daemon from its
// --root option; when None, the current working directory at the call). The
// scan request's file is resolved once, checked against that folder, opened
// folder by folder from the root without following any symbolic link, and
// read once (read_scan_file): the text that runs is the text of the file
// that was checked, however the path is changed meanwhile.
#include "engine/anomaly_detection/detectors/llm_data_profiler/abstract_llm.h"
#include "engine/client/http_client.h"
#include "engine/daemons/utils.h"
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/implementations/db/storage_test_logs.h"
#include "engine/telemetry/metrics.h"
#include "engine/telemetry/telemetry.h"
#include "host/context_manager.h"
#include "host/host.h"
#include "host/secret_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zq;
using namespace zq::daemon_utils;

namespace {

constexpr const char *kScanRootSetting =
    "SCAN_ROOT is the folder scans are confined to, set on the module by the daemon's --root option and by callers";
constexpr const char *kWorkspaceSwitch =
    "a scan request enters the workspace through the module's chdir_project_workspace as it is at the request, "
    "so a wrapper assigned to it is the one entered";

}  // namespace

// ------------------------------------------------------------------ output

namespace zq::daemon_utils {

void publish_json(nb::handle message, nb::handle publisher) { publisher.attr("send_json")(message); }

void publish_pong_message(nb::handle publisher) {
    nb::dict pong;
    pong["type"] = "pong";
    pong["result"] = nb::none();
    publish_json(pong, publisher);
}

namespace {

// The stored test logs the query's arguments select.
nb::object stored_logs(nb::handle query_args) {
    nb::object storage = test_logs::sqlite_storage_test_logs_class.get()();
    return call_kw(storage.attr("get"), nb::tuple(), imp("builtins.dict")(query_args));
}

// While it lives, the interpreter's cyclic garbage collector does not run
// on its own (it runs again as before afterwards). A reply of thousands of
// logs makes hundreds of thousands of objects, which a full collection in
// the middle of it walks with the interpreter held: tens of milliseconds in
// which no other thread of the daemon, its request loop included, runs. The
// reply's objects hold no reference cycles: they are freed as it ends.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(truthy(imp("gc.isenabled")())) {
        if (was_enabled_) imp("gc.disable")();
    }
    ~CollectorPaused() {
        if (!was_enabled_) return;
        try {
            imp("gc.enable")();
        } catch (nb::python_error &) {
            // the interpreter is ending
        }
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

private:
    bool was_enabled_;
};

// How many logs are encoded, or freed, between two pauses of the thread that
// builds a reply, and how long it pauses with the interpreter released: a
// thread waiting for the interpreter (the request loop, with a ping) takes
// it then, instead of at the end of the interpreter's switch interval or
// after a step that never lets go of it (freeing thousands of rows at once).
constexpr Py_ssize_t kLogsBetweenPauses = 100;
constexpr auto kPause = std::chrono::microseconds(100);

void let_waiting_threads_run() {
    nb::gil_scoped_release released;
    std::this_thread::sleep_for(kPause);
}

// The logs' records, each encoded as JSON bytes on its own, joined into the
// reply; the rows are freed a piece at a time before it returns.
nb::object encoded_logs_reply(nb::handle query_args) {
    nb::list rows = nb::list(stored_logs(query_args));
    nb::object dumps = imp("json.dumps");
    nb::list parts;
    parts.append(nb::bytes("{\"type\": \"test_logs\", \"result\": ["));
    Py_ssize_t count = (Py_ssize_t)rows.size();
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (index > 0) parts.append(nb::bytes(", "));
        parts.append(dumps(rows[index].attr("to_json")()).attr("encode")("utf-8"));
        if ((index + 1) % kLogsBetweenPauses == 0) let_waiting_threads_run();
    }
    parts.append(nb::bytes("]}"));
    while (count > 0) {  // the rows, from the end, a piece at a time
        Py_ssize_t from = std::max<Py_ssize_t>(0, count - kLogsBetweenPauses);
        if (PyList_SetSlice(rows.ptr(), from, count, nullptr) != 0) throw nb::python_error();
        count = from;
        let_waiting_threads_run();
    }
    return nb::bytes("").attr("join")(parts);
}

}  // namespace

// The "test_logs" reply's JSON text (UTF-8), the bytes send_json would send
// for it, written one log at a time: each log is encoded on its own, so a
// thread building a reply of thousands of logs lets the interpreter's other
// threads run between two of them (the encoder holds the interpreter for a
// whole call, a fifth of a second for 10,000 logs in one), and the parts are
// joined as bytes, a copy that holds the interpreter a few milliseconds for
// megabytes. The garbage collector waits meanwhile (see CollectorPaused).
nb::object logs_reply_text(nb::handle query_args) {
    CollectorPaused paused;
    return encoded_logs_reply(query_args);
}

void publish_logs(nb::handle query_args, nb::handle publisher) {
    nb::dict reply;
    reply["type"] = "test_logs";
    nb::list records;
    for (nb::handle row : stored_logs(query_args)) records.append(row.attr("to_json")());
    reply["result"] = records;
    publish_json(reply, publisher);
}

// The model's name when a model is available, else None. With models
// switched off (the default) the answer is None at once: the provider's
// module, and the language-model integrations it imports, are not loaded.
void publish_llm_info(nb::handle publisher) {
    nb::dict reply;
    reply["type"] = "llm_enabled";
    nb::object model = language_models::models_switched_off()
                           ? nb::none()
                           : language_models::get_instance(language_models::llm_provider_class.get());
    reply["llm_enabled"] = model.is_none() ? nb::none() : nb::object(nb::str(nb::object(model.attr("name"))));
    publish_json(reply, publisher);
}

void output(nb::handle text) { imp("sys").attr("stdout").attr("write")(secret_text::mask(text) + nb::str("\r\n")); }

}  // namespace zq::daemon_utils

// ------------------------------------------------------------------ dashboard

namespace {

// The identifier a row cached by an older version (which kept none) is sent
// with: made from the row's key, so every flush sends it with the same one.
nb::object derived_event_id(nb::handle row) {
    nb::object key = nb::str("{}/{}/{}").attr("format")(row.attr("user_id").attr("hex")(), row.attr("session_id").attr("hex")(),
                                                        row.attr("timestamp").attr("isoformat")());
    return imp("uuid.uuid5")(imp("uuid.NAMESPACE_OID"), key);
}

// A cached row in the form of an event delivered at once: identifiers as
// UUID text, the time stamp in UTC, the running daemon's token, the event's
// own identifier.
nb::object cached_event_record(nb::handle row, nb::handle token) {
    nb::object uuid_class = imp("uuid.UUID");
    nb::object stamp = row.attr("timestamp");
    if (stamp.attr("tzinfo").is_none())
        stamp = kw_call(stamp.attr("replace"), {}, {{"tzinfo", imp("datetime.timezone.utc")}});
    nb::object stored_id = row.attr("event_id");
    nb::object event_id = stored_id.is_none() ? derived_event_id(row) : uuid_class(stored_id);
    nb::object event = kw_call(usage_events::event_class.get(), {},
                               {{"event_type", row.attr("event_type")}, {"label", row.attr("label")},
                                {"user_id", kw_call(uuid_class, {}, {{"bytes", row.attr("user_id")}})},
                                {"session_id", kw_call(uuid_class, {}, {{"bytes", row.attr("session_id")}})},
                                {"timestamp", stamp}, {"zorq_token", token}, {"event_id", event_id}});
    return event.attr("to_json_dict")();
}

// Sends the rows this flush claimed (none that another flush holds); they
// are deleted once delivered, and given back for a later flush otherwise.
void flush_stored_telemetry(nb::handle telemetry) {
    nb::object claimed = telemetry.attr("claim_cached")();
    if (claimed.is_none()) raise_value_error("The cached telemetry events could not be read.");
    nb::object claim = getitem(claimed, 0), rows = getitem(claimed, 1);
    if (py_len(rows) == 0) return;
    nb::object reply;
    try {
        nb::object key = telemetry.attr("get_session_key")();
        if (key.is_none()) {
            telemetry.attr("release_claim")(claim);
            imp("logging.getLogger")().attr("info")("No dashboard key: the cached telemetry events stay cached.");
            return;
        }
        nb::list records;
        for (nb::handle row : rows) records.append(cached_event_record(row, telemetry.attr("_zorq_token")));
        reply = dashboard::send_user_telemetry_to_dashboard(records, key);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        telemetry.attr("release_claim")(claim);
        throw;
    }
    telemetry.attr("delete_claimed")(claim);
    imp("logging.getLogger")().attr("info")(reply);
}

}  // namespace

namespace zq::daemon_utils {

void send_stored_telemetry_to_dashboard(nb::handle telemetry) {
    if (!usage_events::telemetry_enabled()) return;
    try {
        flush_stored_telemetry(telemetry);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        imp("logging.getLogger")().attr("info")(nb::str(error.value()));
    }
}

nb::object log_error_to_dashboard(nb::handle telemetry, nb::handle error_msg, nb::handle event_type, nb::handle label) {
    if (!usage_events::telemetry_enabled()) return nb::none();
    nb::dict record;
    record["userId"] = nb::str(nb::object(telemetry.attr("user_id")));
    record["sessionId"] = nb::str(nb::object(telemetry.attr("session_id")));
    record["errorMessage"] = error_msg;
    record["eventType"] = event_type;
    record["label"] = label;
    nb::object key = telemetry.attr("get_session_key")();
    if (key.is_none()) return nb::none();
    return dashboard::send_error_to_dashboard(record, key);
}

// ------------------------------------------------------------------ scan request

nb::object get_value_from_json(nb::handle payload, nb::handle section, nb::handle key) {
    if (!py_contains(payload, section)) return nb::none();
    nb::object inner = getitem(payload, section);
    if (!zq::isinstance(inner, imp("builtins.dict"))) return nb::none();
    return inner.attr("get")(key);
}

nb::object scan_root_setting() { return replaceable(utils_module, "SCAN_ROOT", kScanRootSetting); }

nb::object workspace_switch() { return replaceable(utils_module, "chdir_project_workspace", kWorkspaceSwitch); }

}  // namespace zq::daemon_utils

namespace {

// The folder the scan is confined to, with symbolic links resolved.
nb::object scan_root() {
    nb::object configured = scan_root_setting();
    nb::object folder = configured.is_none() ? imp("os.getcwd")() : configured;
    return imp("os.path.realpath")(folder);
}

bool lies_within(nb::handle path, nb::handle folder) {
    nb::object real = imp("os.path.realpath")(path);
    nb::object common = imp("os.path.commonpath")(nb::make_tuple(real, folder));
    return py_eq(common, folder);
}

[[noreturn]] void refuse_outside(nb::handle path, nb::handle root) {
    raise(nb::handle(PyExc_PermissionError),
          "The file " + str(path) + " lies outside the folder the daemon scans (" + str(root) + ").");
}

// Raises PermissionError when the file lies outside the scan root.
void check_scan_root(nb::handle path) {
    nb::object root = scan_root();
    if (!lies_within(path, root)) refuse_outside(path, root);
}

// A file descriptor, closed on every exit path.
struct Descriptor {
    int number = -1;
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(-1); }
    void reset(int other) {
        if (number >= 0) ::close(number);
        number = other;
    }
};

std::string file_system_bytes(nb::handle path) {
    nb::bytes encoded = nb::borrow<nb::bytes>(imp("os.fsencode")(path));
    return std::string(encoded.c_str(), encoded.size());
}

[[noreturn]] void no_file(nb::handle path) {
    raise(nb::handle(PyExc_FileNotFoundError), "No file to scan at " + str(path) + ".");
}

// The error of a failed open below the root: a symbolic link met where the
// check resolved a folder or the file, a missing file, or the system's error.
[[noreturn]] void refuse_open(int error, nb::handle path) {
    if (error == ELOOP || error == ENOTDIR || error == EMLINK)
        raise(nb::handle(PyExc_PermissionError),
              "The file " + str(path) + " was changed into a symbolic link after it was checked; it was not run.");
    if (error == ENOENT) no_file(path);
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

std::vector<std::string> path_parts(const std::string &relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The bytes of the file at `real_path`, which lies below `root`: every folder
// from the root down and the file itself are opened without following a
// symbolic link, and only a regular file is read.
std::string read_below_root(nb::handle path, nb::handle root, nb::handle real_path) {
    std::vector<std::string> parts = path_parts(file_system_bytes(imp("os.path.relpath")(real_path, root)));
    if (parts.empty() || parts.back() == ".") no_file(path);
    Descriptor folder, file;
    folder.reset(::open(file_system_bytes(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.number < 0) refuse_open(errno, path);
    for (size_t index = 0; index + 1 < parts.size(); ++index) {
        int inner = ::openat(folder.number, parts[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) refuse_open(errno, path);
        folder.reset(inner);
    }
    // non-blocking, so a pipe put in the file's place cannot stall the daemon
    file.reset(::openat(folder.number, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.number < 0) refuse_open(errno, path);
    struct stat status;
    if (::fstat(file.number, &status) != 0) refuse_open(errno, path);
    if (!S_ISREG(status.st_mode)) no_file(path);
    std::string content;
    char buffer[1 << 16];
    while (true) {
        ssize_t count = ::read(file.number, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) refuse_open(errno, path);
        if (count == 0) break;
        content.append(buffer, static_cast<size_t>(count));
    }
    return content;
}

}  // namespace

// The text of the scan request's file, resolved and checked once and read
// from the file that was checked. The line cache then holds exactly these
// lines under the file's real path, as a scan of the file leaves it.
nb::object zq::daemon_utils::read_scan_file(nb::handle path) {
    nb::object root = scan_root();
    nb::object real_path = imp("os.path.realpath")(path);
    nb::object common = imp("os.path.commonpath")(nb::make_tuple(real_path, root));
    if (!py_eq(common, root)) refuse_outside(path, root);
    std::string content = read_below_root(path, root, real_path);
    nb::object text = imp("importlib.util.decode_source")(nb::bytes(content.data(), content.size()));
    nb::object cache = imp("linecache");
    cache.attr("clearcache")();
    nb::object lines = text.attr("splitlines")(true);
    cache.attr("cache")[real_path] = nb::make_tuple(nb::int_(content.size()), nb::none(), lines, real_path);
    return text;
}

namespace {

// The folder a scan runs in: the workspace when it exists, holds the file and
// lies within the scan root; else the file's own folder; else the current one.
nb::object chosen_folder(nb::handle filename, nb::handle workspace) {
    nb::object os_path = imp("os.path");
    if (!workspace.is_none() && py_len(workspace) > 0 && truthy(os_path.attr("isdir")(workspace))) {
        nb::object pure = imp("pathlib.PurePath");
        nb::object file_path = pure(filename), folder_path = pure(workspace);
        bool holds = py_eq(file_path, folder_path) || py_contains(file_path.attr("parents"), folder_path);
        if (holds && lies_within(workspace, scan_root())) return nb::borrow(workspace);
    }
    if (!filename.is_none() && py_len(filename) > 0) {
        nb::object parent = imp("pathlib.Path")(filename).attr("parent");
        if (truthy(parent.attr("is_dir")())) return nb::str(parent);
    }
    return imp("os.getcwd")();
}

nb::object chdir_project_workspace(nb::handle filename, nb::handle workspace) {
    nb::object return_folder = imp("os.getcwd")();
    nb::object folder = chosen_folder(filename, workspace);
    auto entered = std::make_shared<bool>(false);
    return generator_block(
        [folder, entered]() -> nb::object {
            imp("os.chdir")(folder);
            imp("sys").attr("path").attr("append")(folder);
            *entered = true;
            return nb::none();
        },
        [folder, return_folder, entered]() {
            if (!*entered) return;
            imp("os.chdir")(return_folder);
            nb::object search_path = imp("sys").attr("path");
            if (py_contains(search_path, folder)) search_path.attr("remove")(folder);
        });
}

nb::object scan_file(nb::handle code_scanner, nb::handle path) {
    nb::object cache = imp("linecache");
    cache.attr("clearcache")();
    cache.attr("updatecache")(path);
    nb::object code = nb::str("").attr("join")(cache.attr("getlines")(path));
    return kw_call(code_scanner.attr("scan_code"), {}, {{"code_str", code}});
}

// ------------------------------------------------------------------ recommendations

bool equals_any(nb::handle state, nb::handle candidates) {
    for (nb::handle candidate : candidates)
        if (!candidate.is_none() && py_eq(state, candidate)) return true;
    return false;
}

// Whether the tests of a state are kept: states that are no data states, the
// ends of data chains, a model's training and validation data, and their
// common ancestors.
bool state_qualifies(nb::handle state, nb::handle models, nb::handle ancestors) {
    if (!zq::isinstance(state, scanner_states::abstract_data_state_class.get())) return true;
    if (py_len(state.attr("parent")) == 0 || py_len(state.attr("children")) == 0) return true;
    for (nb::handle model : models)
        if (equals_any(state, nb::make_tuple(model.attr("training_dataset"), model.attr("training_labels")))) return true;
    for (nb::handle model : models)
        if (equals_any(state, model.attr("validation_dataset")) || equals_any(state, model.attr("validation_labels")))
            return true;
    return py_contains(ancestors, state);
}

nb::dict recommendation_record(nb::handle test, nb::handle state, nb::handle scan_results) {
    nb::object node = state.attr("node");
    nb::object statement = node.is_none() ? nb::str("") : nb::str(node.attr("as_string")());
    nb::dict record;
    record["zorq_api"] = nb::str("zorq.") + nb::str(nb::object(test.attr("alias")));
    record["description"] = test.attr("description");
    record["code_line"] = nb::str("Line ") + nb::str(nb::object(state.attr("line_no"))) + nb::str(": ") + statement;
    record["line_no"] = state.attr("line_no");
    record["test_id"] = nb::str(nb::object(test.attr("alias"))) + nb::str("__") + nb::str(imp("uuid.uuid4")());
    record["content"] = test.attr("to_dict")();
    record["rank"] = test.attr("get_test_rank")(scan_results);
    return record;
}

constexpr PackageModule recommenders_package{"zorq_quorvel.engine.implementations.test_recommenders"};
constexpr const char *kExportedRecommenders =
    "the daemon's recommenders are the classes the recommender package exports, looked up by name at start";

}  // namespace

nb::object zq::daemon_utils::generate_recommendations(nb::handle repository, nb::handle scan_results) {
    nb::object models = scan_results.attr("get_models")();
    nb::object ancestors = scan_results.attr("training_validation_common_ancestors");
    nb::list records;
    for (nb::handle state : scan_results.attr("values")) {
        nb::object tests = kw_call(repository.attr("recommend"), {}, {{"state", state}, {"target_state", nb::none()}});
        if (py_len(tests) == 0 || !state_qualifies(state, models, ancestors)) continue;
        for (nb::handle test : tests) records.append(recommendation_record(test, state, scan_results));
    }
    return kw_call(imp("builtins.sorted"), {records}, {{"key", imp("operator.itemgetter")("rank")}});
}

nb::object zq::daemon_utils::get_all_recommenders() {
    nb::list classes;
    for (nb::handle name : replaceable(recommenders_package, "__all__", kExportedRecommenders)) {
        std::string text = str(name);
        if (text == "RecommenderRepository") continue;
        classes.append(replaceable(recommenders_package, text.c_str(), kExportedRecommenders));
    }
    return classes;
}

namespace {

// ------------------------------------------------------------------ binding

nb::object make_protocol(nb::module_ &m) {
    ClassNs ns(m, "SendJsonProtocol", "Protocol for objects that can send JSON-serializable dictionaries.");
    ns.method("send_json", Sig().self().at("obj", "Any").at("flags", "int", nb::int_(0)).stars("kwargs").returns(nb::none()),
              [](nb::handle, nb::handle, nb::handle, nb::dict) {}, "Send one JSON-serialisable mapping as one message.");
    return ns.make(nb::make_tuple(imp("typing.Protocol")));
}

void def_output(nb::module_ &m) {
    m.attr("SendJsonProtocol") = make_protocol(m);
    m.attr("publish_json") = fn(m, "publish_json", Sig().at("adict", "dict").at("publisher", "SendJsonProtocol").returns(nb::none()),
                                &publish_json,
                                {"", "", "Publish one reply."});
    m.attr("publish_pong_message") = fn(m, "publish_pong_message", Sig().at("publisher", "SendJsonProtocol").returns(nb::none()),
                                        &publish_pong_message,
                                        {"", "", "Publish the pong reply."});
    m.attr("publish_logs") = fn(m, "publish_logs", Sig().at("query_args", "dict").at("publisher", "SendJsonProtocol").returns(nb::none()),
                                &publish_logs,
                                {"", "", "Publish the stored test logs that meet every condition."});
    m.attr("publish_llm_info") = fn(m, "publish_llm_info", Sig().at("publisher", "SendJsonProtocol").returns(nb::none()),
                                    &publish_llm_info,
                                    {"", "", "Publish the language-model status: the model's name, or None."});
    m.attr("output") = fn(m, "output", Sig().at("text", "str").returns(nb::none()), &output,
                          {"", "", "Write one progress line to standard output."});
}

void def_dashboard(nb::module_ &m) {
    m.attr("send_stored_telemetry_to_dashboard") = fn(
        m, "send_stored_telemetry_to_dashboard", Sig().at("telemetry", "Telemetry").returns(nb::none()),
        &send_stored_telemetry_to_dashboard,
        {"", "", "Send the telemetry events cached in the engine store; never fails."});
    m.attr("log_error_to_dashboard") = fn(
        m, "log_error_to_dashboard",
        Sig().at("telemetry", "Telemetry").at("error_msg", "str").at("event_type", "str").at("label", "str"),
        &log_error_to_dashboard,
        {"", "", "Report one daemon error to the dashboard service."});
}

void def_scanning(nb::module_ &m) {
    m.attr("SCAN_ROOT") = nb::none();
    m.attr("get_value_from_json") = fn(m, "get_value_from_json", Sig().at("payload", "dict").at("section", "str").at("key", "str"),
                                       &get_value_from_json,
                                       {"", "", "The value under key of the map under section, or None."});
    m.attr("check_scan_root") = fn(m, "check_scan_root", Sig().at("path", "str").returns(nb::none()), &check_scan_root,
                                   {"", "", "Raise PermissionError when the file lies outside the folder the daemon scans."});
    m.attr("read_scan_file") = fn(m, "read_scan_file", Sig().at("path", "str").returns("str"), &read_scan_file,
                                  {"", "", "The text of a file inside the folder the daemon scans, checked and read once."});
    m.attr("chdir_project_workspace") = imp("contextlib.contextmanager")(fn(
        m, "chdir_project_workspace", Sig().at("filename", "str").at("workspace_folder", "Optional[str]", nb::none()),
        &chdir_project_workspace,
        {"", "", "Run a block in the project's folder, with that folder on the module search path."}));
    m.attr("scan_file") = fn(m, "scan_file", Sig().a("code_scanner").at("path", "str"), &scan_file,
                             {"", "", "Scan the text of one file."});
}

void def_recommendations(nb::module_ &m) {
    m.attr("generate_recommendations") = fn(
        m, "generate_recommendations", Sig().a("recommender_repository").a("scan_results").returns("list[dict]"),
        &generate_recommendations,
        {"", "", "The recommended tests of the states that matter, as records sorted by rank."});
    m.attr("get_all_recommenders") = fn(m, "get_all_recommenders", Sig().returns("list[type]"), &get_all_recommenders,
                                        {"", "", "The recommender classes the daemon builds its repository from."});
}

}  // namespace

namespace zq::daemon_utils {

void set_scan_root(nb::handle folder) { utils_module.get().attr("SCAN_ROOT") = folder; }

}  // namespace zq::daemon_utils

ZQ_MODULE(init_engine_daemons_utils, "zorq_quorvel.engine.daemons.utils") {
    def_output(m);
    def_dashboard(m);
    def_scanning(m);
    def_recommendations(m);
}
