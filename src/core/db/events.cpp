// Module zorq_quorvel.core.db.events: an in-process, synchronous publish and
// subscribe bus that keeps the analysis objects apart from the result store.
//
// The handler tables are read from the module object at call time, so a user
// who rebinds them (or a test that swaps them) is honoured.
#include "core/db/events.h"
#include "host/host.h"

using namespace zq;

namespace {

// handle_event(event, *args): every handler of `event`, then every global
// handler with the event in front of the arguments. The live sets are walked,
// so a change during the walk is the interpreter's RuntimeError, as for any set.
void handle_event(nb::handle module, nb::handle event, nb::tuple args) {
    // The table is a defaultdict, so an event nobody has registered for yields a new empty set
    // instead of a KeyError.
    nb::object per_event = module.attr("EVENT_HANDLERS")[event];
    // Sets have no registration order, so handlers of one event must not depend on each other's
    // effects. An error from a handler goes straight to the raiser of the event, and the remaining
    // handlers, global ones included, are not called.
    for (nb::handle handler : per_event) call_kw(handler, args, nb::handle());
    // For handle_event(e, x, y), a handler of the event is called as h(x, y) and a global one as
    // g(e, x, y).
    nb::list with_event;
    with_event.append(event);
    for (nb::handle value : args) with_event.append(value);
    nb::tuple global_args = nb::tuple(with_event);
    for (nb::handle handler : module.attr("GLOBAL_HANDLERS")) call_kw(handler, global_args, nb::handle());
}

// The set holds its handlers weakly: the caller must keep a reference, or the handler silently
// drops out. A lambda written in the call is lost this way, while a function kept as a module
// attribute stays. Registering the same handler twice has no further effect.
void register_handler(nb::handle module, nb::handle event_type, nb::handle handler) {
    module.attr("EVENT_HANDLERS")[event_type].attr("add")(handler);
}

// Unlike the per-event sets, this one is a plain set with strong references, so a handler stays
// until remove_global_handler takes it out. Added twice, it is still called once per event.
void add_global_handler(nb::handle module, nb::handle handler) {
    module.attr("GLOBAL_HANDLERS").attr("add")(handler);
}

// Uses the set's remove, not discard, because its KeyError is what tells that the handler was not
// there. Other errors, such as the TypeError for an unhashable handler, go on to the caller.
bool remove_global_handler(nb::handle module, nb::handle handler) {
    try {
        module.attr("GLOBAL_HANDLERS").attr("remove")(handler);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return false;
    }
    return true;
}

// C++ callers name these members by string through announce, so renaming one breaks them at run
// time, not at build time.
nb::object make_events_enum(nb::module_ &m) {
    return make_enum(m, "Events",
                     {
                         {"PROJECT_CREATED", nb::str("project-created")},
                         {"PROJECT_UPDATED", nb::str("project-updated")},
                         {"PROJECT_KPIS_UPDATED", nb::str("project-kpis-updated")},
                         {"DB_RECORD_CREATED", nb::str("db-record-created")},
                         {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", nb::str("validate-permissions-to-run-pipeline")},
                         {"SNAPSHOT_CREATED", nb::str("snapshot-created")},
                         {"SCAN_STARTED", nb::str("scan-started")},
                         {"SCAN_FINISHED", nb::str("scan-finished")},
                         {"SCAN_EXECUTION_FINISHED", nb::str("scan-execution-finished")},
                         {"SUMMARY_CREATED", nb::str("summary-created")},
                         {"DATA_PROFILE_CREATED", nb::str("data-profile-created")},
                         {"DATASET_CREATED", nb::str("dataset-created")},
                         {"_TEST", nb::str("test-event")},
                         {"_TEST2", nb::str("test-event-2")},
                     });
}

void def_handler_tables(nb::module_ &m) {
    m.attr("EVENT_HANDLERS") = imp("collections.defaultdict")(imp("weakref.WeakSet"));
    m.attr("GLOBAL_HANDLERS") = nb::set();
    nb::dict annotations;
    annotations["GLOBAL_HANDLERS"] = annotation("Set[Callable]");
    m.attr("__annotations__") = annotations;
}

// The lambdas capture the module, not its tables, which is what lets a rebound table take effect
// on the next call. `Events` serves only for the signature annotations.
void def_bus_functions(nb::module_ &m, nb::handle Events) {
    const std::string callable_any = "Callable[..., Any]";
    m.attr("handle_event") =
        fn(m, "handle_event", Sig().a("event").ann(Events).star("args").ann("Any"),
           [m](nb::handle event, nb::tuple args) { handle_event(m, event, args); });
    m.attr("register_handler") =
        fn(m, "register_handler", Sig().a("event_type").ann(Events).a("handler").ann(callable_any),
           [m](nb::handle event_type, nb::handle handler) { register_handler(m, event_type, handler); });
    m.attr("add_global_handler") =
        fn(m, "add_global_handler", Sig().a("handler").ann(callable_any).returns(nb::none()),
           [m](nb::handle handler) { add_global_handler(m, handler); },
           {"", "", "Add a handler to be called for each event"});
    m.attr("remove_global_handler") =
        fn(m, "remove_global_handler", Sig().a("handler").ann(callable_any).returns("bool"),
           [m](nb::handle handler) { return remove_global_handler(m, handler); },
           {"", "", "Remove a global handler"});
}

}  // namespace

namespace zq::events {

// The leading :: reaches the three-argument function of the unnamed namespace; without it, the
// name would resolve to this two-argument overload and fail to compile.
void handle_event(nb::handle event, nb::tuple args) { ::handle_event(events_module.get(), event, args); }

void register_handler(nb::handle event_type, nb::handle handler) {
    ::register_handler(events_module.get(), event_type, handler);
}

// Takes the member's name, as in "SUMMARY_CREATED", not its value "summary-created". The payload
// becomes the single argument of the event's handlers.
void announce(const char *event_name, nb::handle payload) {
    handle_event(events_enum.get().attr(event_name), nb::make_tuple(payload));
}

}  // namespace zq::events

ZQ_MODULE(init_core_db_events, "zorq_quorvel.core.db.events") {
    m.attr("__doc__") = "\nDecoupling database and rest of apps.\n\n";
    // The enum comes first because the bus functions use it in their signatures, and it is handed
    // to events_enum, where announce looks members up.
    nb::object Events = make_events_enum(m);
    events::events_enum.define(m, Events);
    def_handler_tables(m);
    def_bus_functions(m, Events);
    // The two handler tables are left out of this list but can still be reached as module
    // attributes.
    set_all(m, {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"});
}
