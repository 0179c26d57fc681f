// Package zorq_quorvel.engine.interfaces.db: the test-log storage interface.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_interfaces_db, "zorq_quorvel.engine.interfaces.db") {
    from_import(m, "zorq_quorvel.engine.interfaces.db.storage_test_logs", {"StorageTestLogs"});
    set_all(m, {"StorageTestLogs"});
}
