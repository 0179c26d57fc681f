// Module zorq_quorvel.engine.telemetry.telemetry: the usage-event service.
// Each event is delivered at once to the dashboard service, or cached in the
// engine store (in memory when the store refuses it) when it cannot be.
// ZORQ_TELEMETRY=0 turns events off. A failed delivery never reaches the
// caller; the token and the session key are never logged.
#include "engine/client/http_client.h"
#include "engine/db/db.h"
#include "engine/db/models/telemetry_event.h"
#include "engine/telemetry/base_telemetry.h"
#include "engine/telemetry/metrics.h"
#include "engine/telemetry/telemetry.h"
#include "host/host.h"
#include "host/secret_text.h"

using namespace zq;

namespace {

// Builds one record per event and tries to send it, logging in to the dashboard on first need. A
// record that cannot be sent goes to a row in the engine store, and to the list _metrics when the
// store fails too; save_all later moves that list into the store. The claim methods let a sender
// take cached rows, then delete or release them by claim. Except while a session is being opened,
// store methods catch Python's Exception, roll back or just log, and return; KeyboardInterrupt and
// the like pass through.
constexpr const char *kModule = "zorq_quorvel.engine.telemetry.telemetry";

// A session passed by the caller wins; None falls back to the engine store's own. Callers run this
// before their try block, so a failure to open the store is raised and not merely logged.
nb::object session_or_thread(nb::handle db_session) {
    return db_session.is_none() ? engine_store::get_session() : nb::borrow(db_session);
}
// A debug line: a text or a reply's JSON, its passwords hidden.
void debug(nb::handle self, nb::handle message) { self.attr("logger").attr("debug")(secret_text::masked_value(message)); }
// The exception text goes through debug, so it is masked like any other message.
void debug_error(nb::handle self, nb::python_error &error) { debug(self, nb::str(error.value())); }

void save_or_cache_telemetry(nb::handle self, nb::handle event);
void flush(nb::handle self);

// Makes no request: _session_key starts as None, which is what later triggers the login, so
// creating the object works without the dashboard.
void init_telemetry(nb::handle self, nb::handle token, nb::handle session_id, nb::handle user_id) {
    nb::setattr(self, "_metrics", nb::list());
    nb::setattr(self, "_zorq_token", token);
    nb::setattr(self, "_session_id", session_id);
    nb::setattr(self, "_user_id", user_id);
    nb::setattr(self, "_session_key", nb::none());
    nb::setattr(self, "logger", logger(kModule));
}

// The key is kept on the instance after the first login. When login returns None nothing is held,
// so the next call logs in again.
nb::object get_session_key(nb::handle self) {
    if (self.attr("_session_key").is_none()) {
        debug(self, nb::str("Logging into telemetry dashboard."));
        nb::setattr(self, "_session_key", dashboard::login_to_dashboard());
    }
    return self.attr("_session_key");
}

// Logs in when needed and sends the event; raises what the client raises.
void deliver(nb::handle self, nb::handle event) {
    if (self.attr("_session_key").is_none()) {
        debug(self, nb::str("Logging into telemetry dashboard."));
        nb::setattr(self, "_session_key", dashboard::login_to_dashboard());
    }
    // Login can return None without raising, so the key is tested a second time. The event then
    // goes straight to the cache, and event sees a normal return and does not cache it again.
    if (self.attr("_session_key").is_none()) {
        debug(self, nb::str("Unable to get valid telemetry key. Caching telemetry event."));
        save_or_cache_telemetry(self, event);
        return;
    }
    debug(self, nb::str("Obtained Session Key"));
    nb::object reply =
        dashboard::send_user_telemetry_to_dashboard(event.attr("to_json_dict")(), self.attr("_session_key"));
    // a success status means delivered, whatever the body holds
    try {
        debug(self, reply.attr("json")());
    } catch (nb::python_error &error) {
        // A body that is not JSON raises a ValueError, which is swallowed because the event has
        // already arrived. Passing it on would make event cache the record, and it would be sent
        // twice.
        if (!error.matches(PyExc_ValueError)) throw;
    }
    debug(self, nb::str("Telemetry event successfully sent to dashboard."));
}

// Caches the event; when even the store cannot be opened, keeps it in memory
// so that the request that produced it goes on.
void cache_without_failing(nb::handle self, nb::handle record) {
    try {
        save_or_cache_telemetry(self, record);
    } catch (nb::python_error &error) {
        // Reached when opening the session or rolling back raised. In both cases
        // save_or_cache_telemetry had not yet appended the record, so appending it here keeps a
        // single copy.
        if (!error.matches(PyExc_Exception)) throw;
        debug_error(self, error);
        self.attr("_metrics").attr("append")(record);
    }
}

void event(nb::handle self, nb::handle event_type, nb::handle label) {
    if (!usage_events::telemetry_enabled()) return;
    // The time carries its UTC offset, so its ISO text in the dashboard record ends in +00:00. The
    // claim times further down are naive instead.
    nb::object now = imp("datetime.datetime.now")(imp("datetime.timezone.utc"));
    // event_id is left out, so the dataclass makes a fresh one. The same record is used for
    // sending and for caching, so a cached copy keeps the identifier of the first attempt.
    nb::object record = kw_call(usage_events::event_class.get(), {},
                                {{"event_type", event_type}, {"label", label}, {"user_id", self.attr("_user_id")},
                                 {"session_id", self.attr("_session_id")}, {"timestamp", now},
                                 {"zorq_token", self.attr("_zorq_token")}});
    try {
        deliver(self, record);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        debug_error(self, error);
        cache_without_failing(self, record);
    }
}

// Tries the store first and memory second. The session is opened outside the try block, so that
// failure reaches the caller; event relies on cache_without_failing to absorb it.
void save_or_cache_telemetry(nb::handle self, nb::handle event) {
    nb::object session = engine_store::get_session();
    try {
        session.attr("add")(event.attr("to_model")());
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        // The rollback ends the failed transaction, so the session can be used again by later
        // calls.
        session.attr("rollback")();
        debug_error(self, error);
        self.attr("_metrics").attr("append")(event);
    }
}

// Writes the whole in-memory list in one transaction: either every event becomes a row or none
// does. An empty list returns before any session is opened.
void save_all(nb::handle self, nb::handle db_session) {
    nb::object cached = self.attr("_metrics");
    if (py_len(cached) == 0) return;
    nb::object session = session_or_thread(db_session);
    try {
        nb::list rows;
        for (nb::handle item : cached) rows.append(item.attr("to_model")());
        session.attr("add_all")(rows);
        session.attr("commit")();
        // Emptied only after the commit has succeeded; on a failure before that the events stay in
        // memory for the next save_all.
        flush(self);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        session.attr("rollback")();
        debug_error(self, error);
    }
}

nb::object select_all(nb::handle self, nb::handle db_session) {
    nb::object session = session_or_thread(db_session);
    try {
        nb::object rows = session.attr("query")(engine_store::telemetry_event_table.get()).attr("all")();
        // The rows are fully loaded by then, and closing detaches them, so their column values
        // stay readable without the session.
        session.attr("close")();
        return nb::list(rows);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        debug_error(self, error);
        return nb::none();
    }
}

// Runs `statement` on the cached rows and commits; a failure is logged
// (a claim left behind expires).
void run_and_commit(nb::handle self, nb::handle statement, nb::handle db_session) {
    nb::object session = session_or_thread(db_session);
    try {
        session.attr("execute")(statement);
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        session.attr("rollback")();
        debug_error(self, error);
    }
}

// Has no where clause, so rows under another flush's claim go as well. Use delete_claimed to
// remove only what was delivered.
void delete_all(nb::handle self, nb::handle db_session) {
    run_and_commit(self, imp("sqlalchemy.delete")(engine_store::telemetry_event_table.get().attr("__table__")), db_session);
}

// Deletes the cached rows `rows` by their key (user, session, time stamp),
// and no other: an event cached after they were read stays cached.
void delete_sent(nb::handle self, nb::handle rows, nb::handle db_session) {
    nb::list keys;
    for (nb::handle row : rows) {
        nb::dict key;
        key["sent_user_id"] = row.attr("user_id");
        key["sent_session_id"] = row.attr("session_id");
        key["sent_timestamp"] = row.attr("timestamp");
        keys.append(key);
    }
    // With no rows there are no parameter sets to bind, so neither the statement nor a session is
    // needed.
    if (keys.size() == 0) return;
    nb::object table = engine_store::telemetry_event_table.get().attr("__table__");
    nb::object columns = table.attr("c");
    nb::object bind = imp("sqlalchemy.bindparam");
    // Comparing a column with == yields an SQL expression, not a bool, so the rich comparison is
    // called directly and its result is passed to where.
    auto same = [&](const char *column_name, const char *parameter) {
        return checked(PyObject_RichCompare(columns.attr(column_name).ptr(), bind(parameter).ptr(), Py_EQ));
    };
    nb::object statement = imp("sqlalchemy.delete")(table).attr("where")(
        same("user_id", "sent_user_id"), same("session_id", "sent_session_id"), same("timestamp", "sent_timestamp"));
    nb::object session = session_or_thread(db_session);
    try {
        // The list of dictionaries runs the one statement once per row, filling the three sent_
        // parameters each time; three rows give three deletions in a single transaction.
        session.attr("execute")(statement, keys);
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        session.attr("rollback")();
        debug_error(self, error);
    }
}

// ------------------------------------------------------------ claims
//
// A flush sends the cached rows it claimed, and only those: one statement
// marks every row that no flush holds (or whose claim has expired) with a
// claim of its own and the time, so of several flushes at once (two daemons
// starting together) each row goes to one. The claimed rows are deleted once
// delivered, released for a later flush when their delivery failed, and the
// claim of a flush that never came back (a killed process) expires.

nb::object telemetry_column(const char *name) {
    return engine_store::telemetry_event_table.get().attr("__table__").attr("c").attr(name);
}

nb::object compared(nb::handle left, nb::handle right, int op) {
    return checked(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

nb::object rows_of_claim(nb::handle claim) { return compared(telemetry_column("claim"), claim, Py_EQ); }

// The current UTC time with its zone removed. Both the stored claimed_at and the expiry limit come
// from here, so they compare as like with like.
nb::object utc_now_naive() {
    nb::object now = imp("datetime.datetime.now")(imp("datetime.timezone.utc"));
    return kw_call(now.attr("replace"), {}, {{"tzinfo", nb::none()}});
}

// Returns the claim and its rows, oldest first. Finding nothing to claim still gives a tuple, with
// an empty list; None means that the store failed.
nb::object claim_cached(nb::handle self, nb::handle db_session) {
    nb::object session = session_or_thread(db_session);
    nb::object claim = imp("uuid.uuid4")().attr("hex");
    nb::object now = utc_now_naive();
    nb::object expiry = kw_call(imp("datetime.timedelta"), {}, {{"seconds", self.attr("CLAIM_EXPIRY_SECONDS")}});
    nb::object expired_before = now.attr("__sub__")(expiry);
    nb::object sa = imp("sqlalchemy");
    nb::object claimed_at = telemetry_column("claimed_at");
    // A null claimed_at counts as free on its own, because in SQL a comparison with null is never
    // true and such a row would otherwise never expire. The limit is strict: with 600 seconds, at
    // 12:10:00 a claim made at 11:59:59 has expired, while one made at 12:00:00 still holds.
    nb::object free = sa.attr("or_")(telemetry_column("claim").attr("is_")(nb::none()), claimed_at.attr("is_")(nb::none()),
                                     compared(claimed_at, expired_before, Py_LT));
    nb::object table = engine_store::telemetry_event_table.get();
    try {
        nb::object statement = kw_call(sa.attr("update")(table.attr("__table__")).attr("where")(free).attr("values"), {},
                                       {{"claim", claim}, {"claimed_at", now}});
        session.attr("execute")(statement);
        // Committed before the rows are read, so the claim is in force for other flushes before
        // this one gets anything to send. The query then selects by the new claim, which finds
        // just the rows this update marked.
        session.attr("commit")();
        nb::object query = session.attr("query")(table).attr("filter")(rows_of_claim(claim));
        nb::object rows = nb::list(query.attr("order_by")(telemetry_column("timestamp")).attr("all")());
        session.attr("close")();
        return nb::make_tuple(claim, rows);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        session.attr("rollback")();
        debug_error(self, error);
        return nb::none();
    }
}

// Clears both columns, which makes the rows free at once instead of after the expiry. Rows that
// another flush has since claimed carry a different value and are left alone.
void release_claim(nb::handle self, nb::handle claim, nb::handle db_session) {
    nb::object table = engine_store::telemetry_event_table.get().attr("__table__");
    nb::object statement = kw_call(imp("sqlalchemy.update")(table).attr("where")(rows_of_claim(claim)).attr("values"), {},
                                   {{"claim", nb::none()}, {"claimed_at", nb::none()}});
    run_and_commit(self, statement, db_session);
}

// Matching on the claim spares events cached after it was made, and rows that another flush took
// over once it had expired.
void delete_claimed(nb::handle self, nb::handle claim, nb::handle db_session) {
    nb::object table = engine_store::telemetry_event_table.get().attr("__table__");
    run_and_commit(self, imp("sqlalchemy.delete")(table).attr("where")(rows_of_claim(claim)), db_session);
}

// Affects memory only, not the store. It puts a new list in place instead of clearing the old one,
// so a list obtained earlier through metrics keeps its events.
void flush(nb::handle self) { nb::setattr(self, "_metrics", nb::list()); }

void def_state(ClassNs &ns) {
    ns.attr("HTTP_OK", nb::int_(200));
    ns.attr("HTTP_UNAUTHORISED", nb::int_(401));
    // far longer than a delivery may take (its request is bounded in seconds)
    ns.attr("CLAIM_EXPIRY_SECONDS", nb::int_(600));
    ns.method("__init__", Sig().self().at("zorq_token", "str").at("session_id", "UUID").at("user_id", "UUID"),
              &init_telemetry);
    // Hands out the live list, not a copy: changes made by the caller change the cache itself.
    ns.property("metrics", [](nb::handle self) { return self.attr("_metrics"); }, "The in-memory cache of events the store refused.");
    ns.property("user_id", [](nb::handle self) { return self.attr("_user_id"); }, "The anonymous host identifier.");
    ns.property("session_id", [](nb::handle self) { return self.attr("_session_id"); }, "The identifier of the daemon run.");
}

void def_events(ClassNs &ns) {
    ns.method("event", Sig().self().at("event_type", "str").at("label", "str").returns(nb::none()), &event,
              "Build one event and deliver it, or cache it when it cannot be delivered.");
    ns.method("get_session_key", Sig().self().returns("str | None"), &get_session_key,
              "The dashboard key, after logging in when none is held.");
}

void def_cache(ClassNs &ns) {
    ns.method("save_or_cache_telemetry", Sig().self().at("event", "Event").returns(nb::none()),
              &save_or_cache_telemetry,
              "Cache one event in the engine store, else in memory.");
    ns.method("save_all", Sig().self().a("db_session", nb::none()).returns(nb::none()), &save_all,
              "Write the in-memory cache to the engine store.");
    ns.method("select_all", Sig().self().a("db_session", nb::none()), &select_all,
              "Every cached row, or None when reading fails.");
    ns.method("delete_all", Sig().self().a("db_session", nb::none()).returns(nb::none()),
              &delete_all, "Delete every cached row.");
    ns.method("delete_sent", Sig().self().a("rows").a("db_session", nb::none()).returns(nb::none()), &delete_sent,
              "Delete the given cached rows (those read and sent), and no row cached since.");
    ns.method("claim_cached", Sig().self().a("db_session", nb::none()).returns("tuple[str, list] | None"),
              &claim_cached,
              "Claim every cached row that no flush holds (or whose claim is older than CLAIM_EXPIRY_SECONDS): "
              "the claim and its rows, or None when the store fails.");
    ns.method("release_claim", Sig().self().a("claim").a("db_session", nb::none()).returns(nb::none()),
              &release_claim, "Give the rows of a claim back to later flushes (their delivery failed).");
    ns.method("delete_claimed", Sig().self().a("claim").a("db_session", nb::none()).returns(nb::none()),
              &delete_claimed, "Delete the rows of a claim (delivered).");
    ns.method("flush", Sig().self().returns(nb::none()),
              &flush, "Empty the in-memory cache.");
}

}  // namespace

namespace zq::usage_events {

// True unless ZORQ_TELEMETRY is "0".
bool telemetry_enabled() {
    nb::object value = imp("os.environ").attr("get")("ZORQ_TELEMETRY", "");
    // Only the exact text "0" turns events off; "false" or "00" leaves them on. The variable is
    // read at each call, so a change in the running process applies from the next event.
    return str(value).compare("0") != 0;
}

}  // namespace zq::usage_events

// The base class is fetched before Telemetry is made, since it is passed as its parent; the three
// def_ helpers must fill the namespace before make builds the class from it.
ZQ_MODULE(init_engine_telemetry_telemetry, "zorq_quorvel.engine.telemetry.telemetry") {
    m.attr("UUID") = imp("uuid.UUID");
    m.attr("Event") = usage_events::event_class.get();
    nb::object base = usage_events::base_telemetry_class.get();
    ClassNs ns(m, "Telemetry", "Usage events delivered to the dashboard service or cached until they can be.");
    def_state(ns);
    def_events(ns);
    def_cache(ns);
    usage_events::telemetry_class.define(m, ns.make(nb::make_tuple(base)));
    m.attr("telemetry_enabled") = fn(m, "telemetry_enabled", Sig().returns("bool"), &usage_events::telemetry_enabled,
                                     {"", "", "False when ZORQ_TELEMETRY is \"0\"."});
}
