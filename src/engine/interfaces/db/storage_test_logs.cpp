// Module zorq_quorvel.engine.interfaces.db.storage_test_logs: the interface
// of the storage that keeps one log row per test run.
#include "engine/interfaces/db/storage_test_logs.h"
#include "host/host.h"

using namespace zq;

namespace {

void def_storage(ClassNs &ns) {
    ns.abstract("store", Sig().self().at("test_results", "Any").returns(nb::none()),
                "Store one test result or a list of them.");
    ns.abstract("get", Sig().self().star("args").stars("kwargs").returns("List[Any]"),
                "The logged rows that match the named filters.");
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_db_storage_test_logs, "zorq_quorvel.engine.interfaces.db.storage_test_logs") {
    ClassNs ns(m, "StorageTestLogs", "Interface of the test-log storage.");
    def_storage(ns);
    test_logs::storage_test_logs_class.define(m, ns.make_abc(nb::make_tuple(imp("abc.ABC"))));
}
