// A store's faults in its own words, the check of an SQLite file at open and
// the refusal of tables the store did not make (see store_faults.h).
#include "core/db/sql_store_support/store_faults.h"
#include "core/db/sql_store_support/request_bound.h"
#include "core/db/sql_store_support/sql_store.h"
#include "core/db/sql_store_support/write_ahead_log.h"
#include "host/secret_text.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zq::sql_store {

// ------------------------------------------------------------ faults

namespace {

// The quick check reads every page of the file (about 1.5 ms per MiB from
// the page cache): it runs in full while it takes no longer than this many
// seconds, the setting kCheckSecondsSetting changes it (0: never), and a
// file it cannot finish in that time gets the bounded checks instead.
constexpr double kCheckSeconds = 2.0;
constexpr const char *kCheckSecondsSetting = "ZORQ_STORE_CHECK_SECONDS";
// How often a header that does not fit the file is read again.
constexpr int kHeaderRereads = 3;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The driver's message without the statement, on one line.
std::string driver_message(nb::handle error) {
    std::string text = zq::str(error);
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
    return text;
}

bool reports_damage(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "malformed") || has(text, "file is not a database") || has(text, "disk image");
}

std::string setting_note(const StoreNames &names) {
    return std::string("the setting ") + names.setting + " chooses it (without it, a file in the user data folder)";
}

std::string store_sentence(const StoreNames &names, const std::string &label) {
    return " The store is " + label + "; " + setting_note(names) + ".";
}

// `text` as one word of a POSIX shell command, whatever it holds.
std::string shell_word(const std::string &text) {
    return zq::str(imp("shlex.quote")(nb::str(text.c_str(), text.size())));
}

std::string recovery_advice(const std::string &file) {
    // the paths are quoted for the shell, so the command can be pasted as it
    // stands whatever quotes, spaces or dollar signs the path holds
    return "Restore the file from a backup, or save what is still readable with the sqlite3 program (sqlite3 " +
           shell_word(file) + " .recover | sqlite3 " + shell_word(file + ".recovered") +
           "), move the damaged file aside and put the recovered one in its place; moving it aside alone starts a "
           "new, empty store.";
}

bool reports_read_only(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "readonly database") || has(text, "read-only") || has(text, "read only");
}

// Whether this process may open `path` for writing (its permissions as they
// bind this process, a read-only mount). Nothing is written.
bool may_write(const std::string &path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return errno != EACCES && errno != EPERM && errno != EROFS;
    ::close(descriptor);
    return true;
}

// Why an SQLite store file refuses writes, naming the file that does and
// what to do about it. SQLite keeps beside the database file its write-ahead
// log (-wal) and that log's index (-shm), made with the database file's
// permissions: a process that opens a read-only database file makes them
// read-only too, and they then keep refusing writes after the database file
// is writable again.
std::string read_only_reason(const std::string &file) {
    const std::string tail = ". Nothing was written; reading it still works, and the next write tries again";
    if (on_read_only_mount(nb::str(file.c_str())))
        return "it is read-only: the file system holding " + file + " is mounted read-only" + tail + " (it works once the file "
               "system is mounted read-write)";
    if (!may_write(file))
        return "it is read-only: this process may not write the database file " + file + tail +
               " (it works once the file is writable, for example after chmod u+w " + shell_word(file) + ")";
    std::vector<std::string> refusing;
    for (const char *suffix : {"-wal", "-shm"}) {
        std::string companion = file + suffix;
        if (::access(companion.c_str(), F_OK) == 0 && !may_write(companion)) refusing.push_back(companion);
    }
    if (!refusing.empty()) {
        std::string names, words;
        for (const std::string &name : refusing) {
            names += (names.empty() ? "" : " and ") + name;
            words += " " + shell_word(name);
        }
        return "it is read-only: this process may not write " + names +
               ", which SQLite keeps beside the database file (the -wal file is its write-ahead log, the -shm file "
               "that log's index) and made read-only when a process opened the database file while it was "
               "read-only" + tail + " (it works once they are writable: chmod u+w" + words +
               "; a -shm file may also be removed while no process has the store open, never a -wal file, which "
               "may hold stored rows)";
    }
    std::string folder = zq::str(imp("os.path.dirname")(imp("os.path.abspath")(nb::str(file.c_str()))));
    if (::access((file + "-wal").c_str(), F_OK) != 0 && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return "it is read-only: this process may not make files in the folder " + folder +
               " (SQLite makes the -wal and -shm files beside the database file, to read it as well). Nothing was "
               "written, and the next call tries again (it works once the folder is writable)";
    return "it is read-only (a read-only file or file system)" + tail;
}

// "10 s", "2.5 s": the time bound `read_bound` reads now.
std::string seconds_text(double (*read_bound)()) {
    std::ostringstream text;
    try {
        text << read_bound() << " s";
    } catch (nb::python_error &) {
        text << "its setting";  // changed since the store connected, and malformed now
    }
    return text.str();
}

// What went wrong, in the store's words, from the driver's message.
std::string fault_reason(const std::string &message, bool disconnect, nb::handle url) {
    std::string text = lowered(message);
    nb::object file = sqlite_database_file(url);
    if (reports_damage(message)) {
        std::string name = file.is_none() ? std::string("database") : "file " + zq::str(file);
        return "the " + name + " is damaged, and nothing more is written into it in this process. " +
               recovery_advice(file.is_none() ? std::string("FILE") : zq::str(file));
    }
    if (has(text, "database or disk is full") || has(text, "no space left") || has(text, "disk full") ||
        has(text, "could not extend file"))
        return "the disk holding it is full. Nothing of this write was stored; the next call works once space is freed";
    if (reports_read_only(message)) {
        if (!file.is_none()) return read_only_reason(zq::str(file));
        return "it is read-only (a read-only file or file system). Nothing was written; reading it still works";
    }
    if (has(text, kRequestTimeoutMark))
        return "the server did not answer within the request time-out of " + seconds_text(request_timeout_seconds) +
               " (the setting " + kRequestTimeoutSetting + "; without it, the statement time-out plus the connect "
               "time-out), so the store closed the connection. Nothing of this transaction was stored; the next call "
               "connects again";
    if (has(text, "connection refused"))
        return "the server refused the connection (is it running, and listening at that address and port?)";
    if (has(text, "does not exist") && has(text, "database")) return "the database it names does not exist on the server";
    if (has(text, "authentication failed") || has(text, "password"))
        return "the server refused the user name or password";
    if (has(text, "could not translate host name") || has(text, "name or service not known"))
        return "the server's host name is not known";
    if (has(text, "timeout expired") || has(text, "timed out"))
        return "the server did not answer within the connect time-out of " + seconds_text(connect_timeout_seconds) +
               " (the setting " + kConnectTimeoutSetting + "). Check that its address and port are those of a database server that runs";
    if (has(text, "statement timeout"))
        return "a statement of the store ran longer than the statement time-out of " +
               seconds_text(statement_timeout_seconds) + " (the setting " + kStatementTimeoutSetting +
               ") and the server cancelled it. Nothing of this transaction was stored";
    if (has(text, "shutting down"))
        return "the database server is shutting down. The failed transaction is rolled back; the next call "
               "reconnects as soon as the server is back";
    if (has(text, "is starting up")) return "the database server is still starting up; the next call works once it is ready";
    if (disconnect || has(text, "server closed the connection") || has(text, "terminating connection") ||
        has(text, "connection already closed") || has(text, "could not receive data") || has(text, "ssl syscall"))
        return "the connection to the server was lost. The failed transaction is rolled back; the next call "
               "reconnects as soon as the server is back";
    if (has(text, "unable to open database file")) {
        if (!file.is_none()) {
            nb::object folder = imp("os.path.dirname")(imp("os.path.abspath")(file));
            if (!truthy(imp("os.path.isdir")(folder))) return "the folder " + zq::str(folder) + " does not exist";
            return "the database file " + zq::str(file) + " cannot be opened (are the file and its folder readable "
                   "and writable?)";
        }
        return "the database file cannot be opened";
    }
    if (has(text, "database is locked")) return "another connection held the store locked for longer than a minute";
    return "the database reported an error";
}

// "read" for a statement that only reads, "write" for any other statement
// or a commit, "connect" when no connection was made.
const char *fault_action(nb::handle context, nb::handle url) {
    if (context.attr("connection").is_none()) return sqlite_database_file(url).is_none() ? "connect" : "open its file";
    nb::object statement = context.attr("statement");
    if (statement.is_none()) return "write";
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return "write";
    for (const char *reader : {"select", "pragma", "with", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return "read";
    return "write";
}

std::string fault_message(const StoreNames &names, nb::handle url, const char *action, const std::string &reason,
                          const std::string &driver) {
    std::string text = std::string("The ") + names.title + " could not " + action + ": " + reason +
                       (!reason.empty() && reason.back() == '.' ? "" : ".") + store_sentence(names, store_label(url));
    if (!driver.empty()) text += " (The database said: " + secret_text::mask(driver) + ")";
    return text;
}

nb::object store_error(nb::handle error_class, const StoreNames &names, nb::handle url, const std::string &message,
                       nb::handle original, bool invalidated) {
    return kw_call(error_class, {nb::str(message.c_str(), message.size())},
                   {{"store", nb::str(store_label(url).c_str())},
                    {"setting", nb::str(names.setting)},
                    {"orig", original},
                    {"connection_invalidated", nb::bool_(invalidated)}});
}

// Raises `error` with `cause` as its cause and context; no password of the
// cause's chain shows in a traceback.
[[noreturn]] void raise_with_cause(nb::handle error, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        secret_text::mask_exception_chain(cause);
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// What a store engine's listeners share: whether a statement found its file
// damaged, after which nothing more is written into it.
struct EngineWatch {
    bool damaged = false;
    bool refused_read_only = false;  // a connection was closed on a read-only refusal
    // when a connect last ended at the connect time-out without an answer
    // (the clock's epoch: never), and that fault in the store's words
    std::chrono::steady_clock::time_point unanswered_connect_at{};
    std::string unanswered_reason;
};

bool reports_connect_timeout(const std::string &message) {
    std::string text = lowered(message);
    return has(text, "timeout expired") || has(text, "timed out");
}

// The engines (by address) a statement of which failed on this thread since
// the thread's session was last brought back into use.
thread_local std::set<std::uintptr_t> engines_failed_on_thread;

// A ping of a connection cut at the request time-out, by engine (address),
// on this thread: the connect that follows it at once, made by the same call
// to replace that connection, is refused in the store's words instead of
// waiting on the same silent server again (the next call connects again).
thread_local std::map<std::uintptr_t, std::chrono::steady_clock::time_point> pings_cut_on_thread;
constexpr double kReconnectAfterCutSeconds = 1.0;

bool cut_by_request_bound(nb::handle driver_error) {
    return has(lowered(driver_message(driver_error)), kRequestTimeoutMark);
}

// Before a connect: after a ping cut on this thread just now, the connect
// that would replace its connection fails at once.
void refuse_reconnect_after_cut(const StoreNames &names, nb::handle error_class, std::uintptr_t key, nb::handle url) {
    auto found = pings_cut_on_thread.find(key);
    if (found == pings_cut_on_thread.end()) return;
    double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - found->second).count();
    pings_cut_on_thread.erase(found);
    if (since >= kReconnectAfterCutSeconds) return;
    std::string message = fault_message(names, url, "read", fault_reason(kRequestTimeoutMark, true, url), "");
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), true), nb::none());
}

std::uintptr_t engine_key(nb::handle engine) { return reinterpret_cast<std::uintptr_t>(engine.ptr()); }

bool only_reads(nb::handle statement) {
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return true;
    for (const char *reader : {"select", "with", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return true;
    return false;
}

void on_store_error(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                    std::uintptr_t key, nb::handle context) {
    if (truthy(context.attr("is_pre_ping"))) {
        // the pool replaces the connection itself, unless the server left the ping unanswered
        if (cut_by_request_bound(context.attr("original_exception"))) pings_cut_on_thread[key] = std::chrono::steady_clock::now();
        return;
    }
    nb::object wrapped = context.attr("sqlalchemy_exception");
    if (wrapped.is_none() || zq::isinstance(wrapped, error_class)) return;  // not the driver's error
    nb::object original = context.attr("original_exception");
    bool disconnect = truthy(context.attr("is_disconnect"));
    std::string driver = driver_message(original);
    bool damage = reports_damage(driver);
    bool fault = disconnect || damage || zq::isinstance(wrapped, imp("sqlalchemy.exc.OperationalError"));
    if (!fault) return;  // a constraint or a statement of the caller's: SQLAlchemy's own error goes on
    engines_failed_on_thread.insert(key);
    if (damage) watch->damaged = true;
    // a connection that found the store read-only goes on finding it so
    // (SQLite keeps what it found when it opened the file and its -shm): it
    // is closed, and the next statement opens a new one that sees the store
    // as it is then
    nb::object engine = context.attr("engine");
    nb::object url = engine.is_none() ? nb::object(nb::str("")) : engine.attr("url");
    bool read_only = !engine.is_none() && !sqlite_database_file(url).is_none() && reports_read_only(driver);
    if (read_only) {
        context.attr("is_disconnect") = nb::bool_(true);
        watch->refused_read_only = true;
    }
    const char *action = fault_action(context, url);
    std::string reason = fault_reason(driver, disconnect, url);
    if (std::strcmp(action, "connect") == 0 && reports_connect_timeout(driver)) {
        // the next connects fail at once for a while instead of waiting as long again
        watch->unanswered_connect_at = std::chrono::steady_clock::now();
        watch->unanswered_reason = reason;
    }
    std::string message = fault_message(names, url, action, reason, driver);
    raise_with_cause(store_error(error_class, names, url, message, original, disconnect || read_only), original);
}

// The database files (absolute paths) whose check at open did not end
// within its time: nothing is written into them before the whole file is
// checked. Touched with the GIL held; never freed.
std::set<std::string> &files_checked_in_part() {
    static auto *files = new std::set<std::string>();
    return *files;
}

std::string absolute_path(nb::handle file) { return zq::str(imp("os.path.abspath")(file)); }

// Whether a statement may write into the file: anything but a query, an
// EXPLAIN or a PRAGMA that sets nothing (the dialect reads the schema so).
bool may_write_file(nb::handle statement) {
    std::string text = lowered(zq::str(statement));
    size_t start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos) return false;
    for (const char *reader : {"select", "explain"})
        if (text.compare(start, std::strlen(reader), reader) == 0) return false;
    if (text.compare(start, 6, "pragma") == 0) return text.find('=') != std::string::npos;
    return true;
}

std::string file_content_fault(nb::handle path, const StoreNames &names, double seconds, bool &checked_whole);

// Before the first write into a file whose check at open did not end in
// time: the check of the whole file, with no time bound. A damaged file
// takes no write, then or later in the process.
void check_before_first_write(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                              nb::handle url) {
    if (files_checked_in_part().empty()) return;
    nb::object file = sqlite_database_file(url);
    if (file.is_none()) return;
    std::string path = absolute_path(file);
    if (!files_checked_in_part().count(path)) return;
    bool checked_whole = false;
    std::string fault = file_content_fault(file, names, std::numeric_limits<double>::infinity(), checked_whole);
    files_checked_in_part().erase(path);
    if (fault.empty()) return;
    watch->damaged = true;
    std::string message = std::string("The ") + names.title + " writes nothing into " + zq::str(file) +
                          ": it is damaged (" + fault + "), as the check of the whole file found before the first "
                          "write (the check when the process opened it did not end within its time). Nothing was "
                          "written into it. " + recovery_advice(zq::str(file)) + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

void refuse_writes_when_damaged(const StoreNames &names, nb::handle error_class,
                                const std::shared_ptr<EngineWatch> &watch, nb::handle connection, nb::handle statement) {
    if (!watch->damaged && may_write_file(statement)) check_before_first_write(names, error_class, watch, connection.attr("engine").attr("url"));
    if (!watch->damaged || only_reads(statement)) return;
    nb::object url = connection.attr("engine").attr("url");
    nb::object file = sqlite_database_file(url);
    std::string name = file.is_none() ? std::string("FILE") : zq::str(file);
    std::string message = std::string("The ") + names.title + " writes nothing more into " + name +
                          ": a statement of this process found the file damaged. " + recovery_advice(name) +
                          store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

// The 100-byte header of an SQLite file, or fewer bytes when it is shorter.
std::string read_header(const std::string &path, long long &file_size) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::string();
    file.seekg(0, std::ios::end);
    file_size = (long long)file.tellg();
    file.seekg(0, std::ios::beg);
    std::string header(100, '\0');
    file.read(&header[0], 100);
    header.resize((size_t)file.gcount());
    return header;
}

std::uint32_t big_endian(const std::string &bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t position = 0; position < width; ++position) value = (value << 8) | (unsigned char)bytes[at + position];
    return value;
}

// What is wrong with the header of a file of `file_size` bytes, or "".
// `has_log`: a write-ahead log beside the file holds pages. A checkpoint
// that a full disk or a kill stopped can leave the header's page count
// ahead of the file, the missing pages still in the log (SQLite reads them
// from there and copies them at the next checkpoint): the file is then only
// shorter than its header, not cut off, and the check of its content says
// whether anything is missing.
std::string header_fault(const std::string &header, long long file_size, bool has_log) {
    static const char kMagic[] = "SQLite format 3";
    if (header.size() < 100 || header.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0)
        return "it does not begin with an SQLite database header";
    std::uint32_t page_size = big_endian(header, 16, 2);
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
        return "its header gives an impossible page size";
    std::uint32_t change_counter = big_endian(header, 24, 4), valid_for = big_endian(header, 92, 4);
    std::uint32_t page_count = big_endian(header, 28, 4);
    if (change_counter != valid_for || page_count == 0) return "";  // the header's page count is not kept current
    if ((long long)page_count * page_size > file_size && !has_log)
        return "it is shorter than its header says (" + std::to_string(file_size) + " bytes of " +
               std::to_string((long long)page_count * page_size) + "): it was cut off";
    std::uint32_t free_trunk = big_endian(header, 32, 4), free_count = big_endian(header, 36, 4);
    if (free_trunk > page_count || free_count > page_count) return "its list of free pages points outside the file";
    return "";
}

// Reads the schema and the first and last row of every table: the pages a
// store touches first, at a cost that does not grow with the file.
std::string bounded_read_fault(nb::handle connection) {
    nb::object tables = connection.attr("execute")(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'").attr("fetchall")();
    for (nb::handle row : tables) {
        std::string name = zq::str(getitem(row, 0));
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        connection.attr("execute")(nb::str(("SELECT * FROM " + quoted + " LIMIT 1").c_str())).attr("fetchall")();
        try {
            connection.attr("execute")(nb::str(("SELECT * FROM " + quoted + " ORDER BY rowid DESC LIMIT 1").c_str()))
                .attr("fetchall")();
        } catch (nb::python_error &error) {
            if (reports_damage(driver_message(error.value()))) throw;  // a table without row ids otherwise
        }
    }
    return "";
}

// Seconds the full check may take, from the setting or its default.
double check_seconds(nb::handle error_class, const StoreNames &names, nb::handle url) {
    nb::object value = imp("os.environ").attr("get")(kCheckSecondsSetting);
    if (value.is_none() || py_len(value.attr("strip")()) == 0) return kCheckSeconds;
    double seconds = -1;
    try {
        seconds = nb::cast<double>(imp("builtins.float")(value));
    } catch (nb::python_error &) {
        seconds = -1;
    }
    if (!(seconds >= 0) || std::isinf(seconds)) {
        std::string message = std::string("The ") + names.title + " could not be opened: the setting " +
                              kCheckSecondsSetting + " is " + zq::repr(value) +
                              ", not a number of seconds of 0 or more (how long the check of an SQLite file may take "
                              "when a process first opens it; 0 checks only its header, schema and first and last "
                              "rows)." + store_sentence(names, store_label(url));
        raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
    }
    return seconds;
}

// The quick check of the whole file if it ends within `seconds`: its first
// finding ("ok" for none), or "" when the time ran out first. SQLite's
// integrity check is one step of its program that calls no progress handler
// while it reads the pages (a file read from a slow disk takes seconds in
// it), so a timer interrupts the connection at the deadline instead.
std::string timed_quick_check(nb::handle connection, double seconds) {
    if (seconds <= 0) return "";
    auto findings_of = [&] {
        nb::object findings = connection.attr("execute")("PRAGMA quick_check(5)").attr("fetchall")();
        return nb::len(findings) ? zq::str(getitem(getitem(findings, 0), 0)) : std::string("ok");
    };
    if (std::isinf(seconds)) return findings_of();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    nb::object owned = nb::borrow(connection);
    // on the timer's thread: a check that ended meanwhile may have closed it
    nb::object interrupt = fn(nb::handle(), "interrupt_check", Sig(), [owned]() {
        try {
            owned.attr("interrupt")();
        } catch (nb::python_error &) {
            // closed already: nothing is left to interrupt
        }
    });
    nb::object timer = imp("threading.Timer")(nb::float_(seconds), interrupt);
    timer.attr("daemon") = true;
    timer.attr("start")();
    std::string first;
    try {
        first = findings_of();
    } catch (nb::python_error &) {
        timer.attr("cancel")();
        if (std::chrono::steady_clock::now() >= deadline) return "";
        throw;
    }
    timer.attr("cancel")();
    return first;
}

// The damage the checks find in the file at `path`, or "". The bounded
// checks come first (they cost little, read cold or not); the quick check of
// the whole file then runs in what is left of `seconds`, so the whole check
// stays within it. `checked_whole`: whether the quick check ended.
std::string file_content_fault(nb::handle path, const StoreNames &names, double seconds, bool &checked_whole) {
    checked_whole = false;
    auto started = std::chrono::steady_clock::now();
    nb::object connection;
    try {
        connection = on_read_only_mount(path)
                         ? connect_read_only_mount(path)
                         : kw_call(imp("sqlite3.connect"),
                                   {nb::str("file:") + imp("urllib.parse.quote")(imp("os.path.abspath")(path)) + nb::str("?mode=ro")},
                                   {{"uri", nb::bool_(true)}, {"timeout", nb::float_(kBusyTimeoutSeconds)}});
    } catch (nb::python_error &) {
        return "";  // not readable here: opening the store says why
    }
    std::string fault;
    try {
        fault = bounded_read_fault(connection);
        double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string first = fault.empty() && seconds > 0 ? timed_quick_check(connection, std::max(left, 1e-9)) : std::string();
        checked_whole = !first.empty();
        if (first.empty() && fault.empty() && seconds > 0)
            imp("logging.getLogger")("zorq_quorvel.store").attr("info")(
                "The %s's check of %s did not end within %s s (the setting %s): its header, schema and first "
                "and last rows were checked, and the whole file is checked before the first write into it",
                names.title, path, nb::float_(seconds), kCheckSecondsSetting);
        if (!first.empty() && first != "ok") fault = "the check found: " + first;
    } catch (nb::python_error &error) {
        std::string message = driver_message(error.value());
        if (reports_damage(message)) fault = "reading it gives \"" + message + "\"";
        else if (!error.matches(imp("sqlite3.Error"))) {
            connection.attr("close")();
            throw;
        }
    }
    connection.attr("close")();
    return fault;
}

// What of the log `scan` found SQLite does not replay, in words.
std::string unreplayed_part(const LogScan &scan) {
    if (scan.header_damaged)
        return "has a damaged header: SQLite replays none of its " + std::to_string(scan.size) +
               " bytes, and the transactions they hold are not in the store";
    long long frame_bytes = scan.page_size + 24;
    return "is damaged at frame " + std::to_string(scan.first_bad + 1) + " of " + std::to_string(scan.frames) +
           ": SQLite replays its first " + std::to_string(scan.replayed) + " frames, not the " +
           std::to_string(scan.lost_frames) + " after them (" + std::to_string(scan.lost_frames * frame_bytes) +
           " bytes, " + std::to_string(scan.lost_commits) + " committed transaction" +
           (scan.lost_commits == 1 ? "" : "s") + "), which are not in the store";
}

// Before anything opens the database file `path`: a write-ahead log beside
// it that holds committed transactions SQLite would not replay is copied,
// and a warning says what is not replayed; the store's first checkpoint
// ends the log, so without a copy the open is refused.
void keep_damaged_log(nb::handle error_class, const StoreNames &names, nb::handle url, const std::string &path) {
    std::string log = path + "-wal";
    LogScan scan;
    {
        nb::gil_scoped_release released;
        scan = scan_write_ahead_log(log);
    }
    if (!scan.loses_transactions()) return;
    std::string why, copy;
    {
        nb::gil_scoped_release released;
        copy = keep_log_copy(log, why);
    }
    std::string found = "write-ahead log " + log + " " + unreplayed_part(scan);
    // a file on a read-only mount is opened read-only: nothing ends its log
    bool read_only = copy.empty() && on_read_only_mount(nb::str(path.c_str()));
    if (copy.empty() && !read_only) {
        std::string message = std::string("The ") + names.title + " does not open the database file " + path + ": its " +
                              found + ", and no copy of the log could be kept (" + why +
                              "). Opening the file would end the log: free space in its folder, "
                              "then open the store again." + store_sentence(names, store_label(url));
        raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
    }
    std::string kept = read_only ? std::string(" The log stays as it is: the file is on a read-only mount, where no "
                                               "copy of it can be made and nothing ends the log.")
                                 : " A copy of the log is kept in " + copy + "; the store opens with what SQLite replays.";
    std::string message = std::string("The ") + names.title + "'s " + found + "." + kept;
    imp("logging.getLogger")("zorq_quorvel.store").attr("warning")(nb::str(message.c_str()));
    imp("warnings.warn")(nb::str(message.c_str()), imp("builtins.UserWarning"));
}

}  // namespace

nb::object make_store_error_class(nb::handle module) {
    ClassNs ns(module, "StoreError",
               "A fault of the store: it could not be reached, read or written. The message says what failed, which "
               "store and which setting chooses it; `store` is the store's URL with its password hidden, `setting` "
               "that setting, `orig` the driver's error where there was one.");
    ns.method("__init__",
              Sig().self().a("message").a("store", nb::none()).a("setting", nb::none()).a("orig", nb::none())
                  .a("connection_invalidated", nb::bool_(false)),
              [](nb::handle self, nb::handle message, nb::handle store, nb::handle setting, nb::handle orig,
                 nb::handle invalidated) {
                  imp("builtins.Exception").attr("__init__")(self, message);
                  nb::setattr(self, "store", store);
                  nb::setattr(self, "setting", setting);
                  nb::setattr(self, "orig", orig);
                  nb::setattr(self, "connection_invalidated", nb::bool_(truthy(invalidated)));
                  nb::setattr(self, "statement", nb::none());
                  nb::setattr(self, "params", nb::none());
                  nb::setattr(self, "hide_parameters", nb::bool_(true));
                  nb::setattr(self, "detail", nb::list());
                  nb::setattr(self, "ismulti", nb::none());
              });
    ns.method("__str__", Sig().self(), [](nb::handle self) { return nb::str(getitem(self.attr("args"), 0)); });
    ns.method("__reduce__", Sig().self(), [](nb::handle self) {
        return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())),
                              nb::make_tuple(getitem(self.attr("args"), 0), self.attr("store"), self.attr("setting"),
                                             nb::none(), self.attr("connection_invalidated")));
    });
    return ns.make(imp("sqlalchemy.exc.OperationalError"));
}

std::string store_label(nb::handle url) {
    std::string text = url_text(url);
    secret_text::remember_passwords_of(text);
    std::string masked = secret_text::mask(text);
    try {
        url_object(url);
        return masked;
    } catch (nb::python_error &) {
        // not a URL (a keyword DSN, say): quoted
        return zq::repr(nb::str(masked.c_str(), masked.size()));
    }
}

// Before a new connection after a read-only refusal: the closed connection
// lives on inside SQLite while a statement of it does (the refused call's
// traceback holds its cursor in a reference cycle until the cycle collector
// runs), and while it lives, every connection of this process to the file
// shares the read-only -shm it opened. Collecting now ends it, so the new
// connection opens the -shm as it is now.
void release_refused_connection(const std::shared_ptr<EngineWatch> &watch) {
    if (!watch->refused_read_only) return;
    watch->refused_read_only = false;
    imp("gc.collect")();
}

// Before a connect: while a server that let the last connect run into the
// connect time-out is held off, the connect fails at once, in the store's
// words (a request, a scan or a telemetry event waits one time-out at most,
// not one more for each store call it makes). Once the hold is over, the
// next connect tries the server again.
void refuse_unanswered_server(const StoreNames &names, nb::handle error_class, const std::shared_ptr<EngineWatch> &watch,
                              nb::handle url) {
    if (watch->unanswered_connect_at == std::chrono::steady_clock::time_point{}) return;
    double since =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - watch->unanswered_connect_at).count();
    if (since >= kUnansweredConnectHoldSeconds) return;
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << "The " << names.title << " could not connect: " << watch->unanswered_reason
         << ". That connect ended " << since << " s ago; the store tries the server again "
         << kUnansweredConnectHoldSeconds << " s after it, and until then each connect fails at once."
         << store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, text.str(), nb::none(), false), nb::none());
}

void watch_store_faults(nb::handle engine, nb::handle error_class, const StoreNames &names) {
    auto watch = std::make_shared<EngineWatch>();
    std::uintptr_t key = engine_key(engine);
    nb::object error_type = nb::borrow(error_class);
    nb::object on_error = fn(nb::handle(), "on_store_error", Sig().a("context"),
                             [names, error_type, watch, key](nb::handle context) {
                                 on_store_error(names, error_type, watch, key, context);
                             });
    nb::object before_execute =
        fn(nb::handle(), "refuse_writes_when_damaged",
           Sig().a("connection").a("cursor").a("statement").a("parameters").a("context").a("executemany"),
           [names, error_type, watch](nb::handle connection, nb::handle, nb::handle statement, nb::handle, nb::handle,
                                      nb::handle) { refuse_writes_when_damaged(names, error_type, watch, connection, statement); });
    nb::object before_connect = fn(nb::handle(), "release_refused_connection",
                                   Sig().a("dialect").a("connection_record").a("cargs").a("cparams"),
                                   [names, error_type, watch, key, url = nb::object(engine.attr("url"))](
                                       nb::handle, nb::handle, nb::handle, nb::handle) {
                                       refuse_reconnect_after_cut(names, error_type, key, url);
                                       refuse_unanswered_server(names, error_type, watch, url);
                                       release_refused_connection(watch);
                                       return nb::none();  // the dialect connects as it would
                                   });
    imp("sqlalchemy.event.listen")(engine, "handle_error", on_error);
    imp("sqlalchemy.event.listen")(engine, "before_cursor_execute", before_execute);
    imp("sqlalchemy.event.listen")(engine, "do_connect", before_connect);
    // several hosts share one connect time-out: the connection is made by a
    // listener of its own, which runs after the one above (a `creator` would
    // skip every do_connect listener, the hold-off among them)
    nb::object parsed = parsed_store_url(engine.attr("url"));
    if (is_sqlite_url(parsed)) return;
    nb::dict connect_args;
    bound_server_time(parsed, connect_args);
    nb::object connect_within_bound = whole_connect_within_bound(parsed, connect_args);
    if (connect_within_bound.is_none()) return;
    nb::object connect_hosts = fn(nb::handle(), "connect_hosts_within_bound",
                                  Sig().a("dialect").a("connection_record").a("cargs").a("cparams"),
                                  [connect_within_bound](nb::handle, nb::handle, nb::handle, nb::handle) {
                                      return connect_within_bound();
                                  });
    imp("sqlalchemy.event.listen")(engine, "do_connect", connect_hosts);
}

void roll_back_quietly(nb::handle session) {
    try {
        session.attr("rollback")();
        return;
    } catch (nb::python_error &) {
        // the session could not even roll back: closing it gives its
        // connection back and the session starts afresh
    }
    try {
        session.attr("close")();
    } catch (nb::python_error &) {
        // nothing more can be done with it; the caller's own error is reported
    }
}

namespace {

// A write waiting for the store to take writes again.
struct DeferredWrite {
    std::uintptr_t engine;
    std::function<void(nb::handle session)> write;
    std::function<void(nb::handle thread_session)> written;
};

// After an attempt that took this long, the next waits this pause.
constexpr double kSlowAttemptSeconds = 1.0;
constexpr double kPauseAfterSlowAttempt = 10.0;
// The most writes kept waiting; the oldest is given up past it.
constexpr size_t kMostDeferredWrites = 1000;

// The deferred writes of the process and when they may next be tried.
// Touched with the GIL held; never freed (their functions hold Python
// objects that must not be released after the interpreter ends).
struct DeferredWrites {
    std::vector<DeferredWrite> waiting;
    std::chrono::steady_clock::time_point next_attempt{};
    bool running = false;
};
DeferredWrites &deferred_writes() {
    static auto *writes = new DeferredWrites();
    return *writes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the writes deferred for `engine`, each in a session of its own; those
// that fail again wait for the next turn. Whether one was written.
bool retry_deferred_writes(nb::handle engine, nb::handle thread_session) {
    DeferredWrites &writes = deferred_writes();
    if (writes.waiting.empty() || writes.running || std::chrono::steady_clock::now() < writes.next_attempt) return false;
    bool wrote = false;
    std::uintptr_t key = engine_key(engine);
    std::vector<DeferredWrite> pending;
    pending.swap(writes.waiting);
    // whatever ends the turn, it ends: the writes not tried yet wait again
    struct Turn {
        DeferredWrites &writes;
        std::vector<DeferredWrite> &pending;
        size_t next = 0;
        ~Turn() {
            for (size_t at = next; at < pending.size(); ++at) writes.waiting.push_back(std::move(pending[at]));
            writes.running = false;
        }
    } turn{writes, pending};
    writes.running = true;
    auto started = std::chrono::steady_clock::now();
    bool store_failed = false;
    for (; turn.next < pending.size(); ++turn.next) {
        DeferredWrite &deferred = pending[turn.next];
        if (deferred.engine != key || store_failed) {  // another store's, or this one still fails
            writes.waiting.push_back(std::move(deferred));
            continue;
        }
        nb::object session;
        bool flagged_before = engines_failed_on_thread.count(key) > 0;
        try {
            session = kw_call(imp("sqlalchemy.orm.Session"), {}, {{"bind", engine}});
            deferred.write(session);
            session.attr("commit")();
            session.attr("close")();
        } catch (nb::python_error &) {
            if (session.is_valid()) roll_back_quietly(session);
            if (!flagged_before) engines_failed_on_thread.erase(key);  // the caller's own session did not fail
            store_failed = true;
            writes.waiting.push_back(std::move(deferred));
            continue;
        }
        wrote = true;
        try {
            if (deferred.written) deferred.written(thread_session);
        } catch (nb::python_error &) {
            // the write is stored; the thread's copy is read again at its next expiry
        }
    }
    if (store_failed && seconds_since(started) > kSlowAttemptSeconds)
        writes.next_attempt = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(kPauseAfterSlowAttempt));
    return wrote;
}

// After writes of other sessions: an SQLite session that only read ends its
// transaction, whose snapshot of a write-ahead-logged file would not show
// them. A session holding changes of its own is left as it is.
void end_read_snapshot(nb::handle session, nb::handle engine) {
    if (!is_sqlite_url(engine.attr("url"))) return;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none() || !truthy(transaction.attr("is_active"))) return;
    for (const char *changes : {"new", "dirty", "deleted"})
        if (py_len(nb::object(session.attr(changes))) != 0) return;
    nb::object connection = session.attr("connection")();
    nb::object dbapi_connection = connection.attr("connection").attr("dbapi_connection");
    if (dbapi_connection.is_none() || truthy(nb::getattr(dbapi_connection, "in_transaction", nb::bool_(true)))) return;
    roll_back_quietly(session);
}

// Rolls the session back when its transaction holds a connection to a
// server that no longer answers on it: the next statement then takes a
// connection the pool tested. An SQLite file's connection is never lost.
void release_lost_connection(nb::handle session, nb::handle engine) {
    if (is_sqlite_url(engine.attr("url"))) return;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none() || !truthy(transaction.attr("is_active"))) return;
    nb::object connections = nb::getattr(transaction, "_connections", nb::none());
    if (!connections.is_none() && nb::len(connections) == 0) return;  // no connection held yet
    nb::object connection = session.attr("connection")();
    bool cut = false;
    try {
        nb::object dbapi_connection = connection.attr("connection").attr("dbapi_connection");
        // the plain ping in the transaction: the libpq dialects' own one
        // switches to autocommit, which a connection in a transaction refuses
        if (!dbapi_connection.is_none() &&
            truthy(imp("sqlalchemy.engine.default.DefaultDialect").attr("do_ping")(engine.attr("dialect"), dbapi_connection)))
            return;
    } catch (nb::python_error &error) {
        // the server closed the connection (a restart, say), or left the ping unanswered
        cut = cut_by_request_bound(error.value());
        if (cut) pings_cut_on_thread[engine_key(engine)] = std::chrono::steady_clock::now();
    }
    try {
        connection.attr("invalidate")();
    } catch (nb::python_error &) {
        // it is given up all the same by the rollback
    }
    if (cut) {
        // the other connections of the pool wait on the same silent server:
        // none is pinged again, each is replaced when next taken (closing
        // them sends nothing that waits)
        kw_call(engine.attr("dispose"), {}, {{"close", nb::bool_(false)}});
    }
    roll_back_quietly(session);
}

}  // namespace

void write_when_store_recovers(nb::handle engine, std::function<void(nb::handle session)> write,
                               std::function<void(nb::handle thread_session)> written) {
    std::vector<DeferredWrite> &waiting = deferred_writes().waiting;
    if (waiting.size() >= kMostDeferredWrites) waiting.erase(waiting.begin());
    waiting.push_back({engine_key(engine), std::move(write), std::move(written)});
}

void recover_session(nb::handle session, nb::handle engine) {
    if (retry_deferred_writes(engine, session)) end_read_snapshot(session, engine);
    bool statement_failed = engines_failed_on_thread.erase(engine_key(engine)) > 0;
    nb::object transaction = session.attr("get_transaction")();
    if (transaction.is_none()) return;
    if (!statement_failed && truthy(transaction.attr("is_active"))) {
        release_lost_connection(session, engine);
        return;
    }
    roll_back_quietly(session);
}

void raise_opening_fault(nb::handle error_class, const StoreNames &names, nb::handle url, nb::python_error &error) {
    if (error.matches(error_class)) throw;
    std::string reason;
    nb::object value = nb::borrow(error.value());
    if (error.matches(imp("sqlalchemy.exc.ArgumentError")) && !error.matches(imp("sqlalchemy.exc.NoSuchModuleError"))) {
        reason = "its URL is not a database URL (for example sqlite:////path/to/store.db or "
                 "postgresql+psycopg2://user@host:5432/database)";
    } else if (error.matches(PyExc_ValueError)) {
        std::string text = secret_text::mask(driver_message(value));
        if (has(text, kConnectTimeoutSetting) || has(text, kStatementTimeoutSetting) || has(text, kRequestTimeoutSetting)) {
            reason = "a setting of its time bounds is malformed or out of range";
        } else {
            bool url_malformed = false;
            try {
                url_object(url);
            } catch (nb::python_error &parse_error) {
                url_malformed = parse_error.matches(PyExc_ValueError);
            }
            if (!url_malformed) throw;  // a fault of another step: it goes on unchanged
            reason = "its URL is not a database URL (its port is not a number, or another part is malformed)";
        }
    } else if (error.matches(imp("sqlalchemy.exc.NoSuchModuleError"))) {
        reason = "SQLAlchemy knows no database of the kind its URL names";
    } else if (error.matches(PyExc_ImportError)) {
        nb::object module_name = nb::getattr(value, "name", nb::none());
        reason = "the database driver " + (module_name.is_none() ? std::string("its URL names") : zq::str(module_name)) +
                 " is not installed (install it, or name an installed driver in the URL)";
    } else if (error.matches(PyExc_FileNotFoundError)) {
        nb::object missing = nb::getattr(value, "filename", nb::none());
        reason = missing.is_none() ? std::string("a file or folder it needs does not exist")
                                   : "the folder " + zq::str(imp("os.path.dirname")(missing)) + " does not exist";
    } else if (error.matches(PyExc_OSError)) {
        nb::object path = nb::getattr(value, "filename", nb::none());
        nb::object why = nb::getattr(value, "strerror", nb::none());
        reason = (path.is_none() ? std::string("a file it needs") : zq::str(path)) + " cannot be used (" +
                 (why.is_none() ? driver_message(value) : zq::str(why)) + ")";
    } else {
        throw;
    }
    std::string message = std::string("The ") + names.title + " could not be opened: " + reason + "." +
                          store_sentence(names, store_label(url)) + " (" + secret_text::mask(driver_message(value)) + ")";
    raise_with_cause(store_error(error_class, names, url, message, value, false), value);
}

void check_sqlite_file(nb::handle error_class, const StoreNames &names, nb::handle url) {
    nb::object file = sqlite_database_file(url);
    if (file.is_none()) return;
    std::string path = zq::str(file);
    long long file_size = 0;
    std::string header = read_header(path, file_size);
    if (file_size <= 0) return;  // missing or empty: the store makes it
    double seconds = check_seconds(error_class, names, url);
    keep_damaged_log(error_class, names, url, path);
    long long log_size = 0;
    read_header(path + "-wal", log_size);
    bool has_log = log_size > 0;
    std::string fault = header_fault(header, file_size, has_log);
    // another process copying its log into the file writes the first page
    // before the pages that lengthen the file: a header ahead of the size
    // that lasts is damage, one that passes was that copy
    for (int attempt = 0; attempt < kHeaderRereads && !fault.empty(); ++attempt) {
        imp("time.sleep")(0.05);
        header = read_header(path, file_size);
        fault = header_fault(header, file_size, has_log);
    }
    bool checked_whole = false;
    if (fault.empty()) fault = file_content_fault(file, names, seconds, checked_whole);
    // a check that did not end leaves the first write to check the whole file
    // (0 chooses no check of the whole file at all)
    if (fault.empty() && !checked_whole && seconds > 0) files_checked_in_part().insert(absolute_path(file));
    else files_checked_in_part().erase(absolute_path(file));
    if (fault.empty()) return;
    std::string message = std::string("The ") + names.title + " refuses to open the database file " + path +
                          ": it is damaged (" + fault + "). Nothing was read from it or written into it. " +
                          recovery_advice(path) + store_sentence(names, store_label(url));
    raise_with_cause(store_error(error_class, names, url, message, nb::none(), false), nb::none());
}

}  // namespace zq::sql_store

// ------------------------------------------------------------ migrations and refusals

namespace zq::sql_store {

void raise_migration_fault(nb::handle error_class, const StoreNames &names, nb::handle session, nb::handle file_name,
                           nb::python_error &error) {
    nb::object value = nb::borrow(error.value());
    nb::object original = nb::getattr(value, "orig", nb::none());
    nb::object driver_error = original.is_none() ? value : original;
    std::string driver = driver_message(driver_error);
    nb::object url = session.attr("get_bind")().attr("url");
    bool disconnect = truthy(nb::getattr(value, "connection_invalidated", nb::bool_(false)));
    // the store's own faults (a lost server, a full disk) in its words; a
    // statement the database refused (a constraint, a trigger or rule of the
    // database's own) as such
    bool store_fault = zq::isinstance(value, error_class) || error.matches(imp("sqlalchemy.exc.OperationalError"));
    std::string reason = store_fault ? fault_reason(driver, disconnect, url)
                                     : "the database refused one of its statements (a constraint, trigger or rule of "
                                       "the database refused the change)";
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    std::string message = std::string("The ") + names.title + " could not apply its migration file " + zq::str(file_name) +
                          ": " + reason + ". Nothing of that file was applied (it is rolled back whole); the files "
                          "before it stay applied, and the next open of the store runs it again." +
                          store_sentence(names, store_label(url));
    if (!driver.empty()) message += " (The database said: " + secret_text::mask(driver) + ")";
    raise_with_cause(store_error(error_class, names, url, message, original, disconnect), driver_error);
}

void raise_store_refusal(nb::handle error_class, const StoreNames &names, nb::handle url, const std::string &message) {
    raise_with_cause(store_error(error_class, names, url, message + store_sentence(names, store_label(url)), nb::none(), false),
                     nb::none());
}

}  // namespace zq::sql_store
