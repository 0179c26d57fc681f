// Package zorq_quorvel.engine.implementations.db: the test-log storage on the
// engine store.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_implementations_db, "zorq_quorvel.engine.implementations.db") {
    from_import(m, "zorq_quorvel.engine.implementations.db.storage_test_logs", {"SQLiteStorageTestLogs"});
    set_all(m, {"SQLiteStorageTestLogs"});
}
