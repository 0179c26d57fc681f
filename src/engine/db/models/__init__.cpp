// Package zorq_quorvel.engine.db.models: the engine store's declarative base
// and table classes.
#include "host/host.h"

using namespace zq;

// A table module dropped from these imports would be missing from the base's metadata when migrate
// hands it on, unless other code had imported it.
ZQ_PACKAGE(init_engine_db_models, "zorq_quorvel.engine.db.models") {
    const char *prefix = "zorq_quorvel.engine.db.models.";
    // The joined name is a temporary that lives to the end of the statement, so c_str() stays
    // valid throughout the call.
    from_import(m, (std::string(prefix) + "base").c_str(), {"Base"});
    from_import(m, (std::string(prefix) + "config").c_str(), {"Config"});
    from_import(m, (std::string(prefix) + "migration").c_str(), {"Migration"});
    from_import(m, (std::string(prefix) + "model_test").c_str(), {"ModelTestLogs"});
    from_import(m, (std::string(prefix) + "schemaversion").c_str(), {"SchemaVersion"});
    from_import(m, (std::string(prefix) + "telemetry_event").c_str(), {"TelemetryEvent"});
    set_all(m, {"Base", "Config", "Migration", "ModelTestLogs", "SchemaVersion", "TelemetryEvent"});
}
