// Module zorq_quorvel.core.db.events: an in-process, synchronous publish and
// subscribe bus that keeps the analysis objects apart from the result store.
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_core_db_events, "zorq_quorvel.core.db.events") {
    m.attr("__doc__") = "\nDecoupling database and rest of apps.\n\n";

    nb::object Events = make_enum(m, "Events",
                                  {
                                      {"PROJECT_CREATED", nb::str("project-created")},
                                      {"PROJECT_UPDATED", nb::str("project-updated")},
                                      {"PROJECT_KPIS_UPDATED", nb::str("project-kpis-updated")},
                                      {"DB_RECORD_CREATED", nb::str("db-record-created")},
                                      {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE",
                                       nb::str("validate-permissions-to-run-pipeline")},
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
    m.attr("Events") = Events;

    nb::object handlers = imp("collections.defaultdict")(imp("weakref.WeakSet"));
    nb::set global_handlers;
    m.attr("EVENT_HANDLERS") = handlers;
    m.attr("GLOBAL_HANDLERS") = global_handlers;
    nb::dict annotations;
    annotations["GLOBAL_HANDLERS"] = T("Set[Callable]");
    m.attr("__annotations__") = annotations;

    const std::string callable_any = "Callable[..., Any]";

    // The tables are read from the module object at call time, so a user who
    // rebinds them (or a test that swaps them) is honoured.
    m.attr("handle_event") = fn(m, "handle_event", Sig().a("event").ann(Events).star("args").ann("Any"),
                                [m](Args &a) {
                                    nb::object table = m.attr("EVENT_HANDLERS");
                                    nb::object event = a[0];
                                    nb::tuple args = a.varargs();
                                    nb::object per_event = table[event];
                                    // walk the live sets: a change during the walk is the
                                    // interpreter's RuntimeError, as for any set
                                    for (nb::handle h : per_event) call_kw(h, args, nb::handle());
                                    nb::object glob = m.attr("GLOBAL_HANDLERS");
                                    nb::list with_event;
                                    with_event.append(event);
                                    for (nb::handle x : args) with_event.append(x);
                                    nb::tuple gargs = nb::tuple(with_event);
                                    for (nb::handle h : glob) call_kw(h, gargs, nb::handle());
                                    return nb::none();
                                });

    m.attr("register_handler") =
        fn(m, "register_handler", Sig().a("event_type").ann(Events).a("handler").ann(callable_any), [m](Args &a) {
            nb::object table = m.attr("EVENT_HANDLERS");
            table[a[0]].attr("add")(a[1]);
            return nb::none();
        });

    m.attr("add_global_handler") = fn(
        m, "add_global_handler", Sig().a("handler").ann(callable_any).returns(nb::none()),
        [m](Args &a) {
            m.attr("GLOBAL_HANDLERS").attr("add")(a[0]);
            return nb::none();
        },
        {"", "", "Add a handler to be called for each event"});

    m.attr("remove_global_handler") = fn(
        m, "remove_global_handler", Sig().a("handler").ann(callable_any).returns("bool"),
        [m](Args &a) -> nb::object {
            try {
                m.attr("GLOBAL_HANDLERS").attr("remove")(a[0]);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_KeyError)) throw;
                return nb::bool_(false);
            }
            return nb::bool_(true);
        },
        {"", "", "Remove a global handler"});

    nb::list all;
    for (const char *n : {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"})
        all.append(n);
    m.attr("__all__") = all;
}
