// Package zorq_quorvel.core.db.models: imports every table module of the core
// store in a fixed order, so that each class is registered on the base before
// any mapper is configured, and re-exports the tables and session functions.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_db_models, "zorq_quorvel.core.db.models") {
    from_import(m, "zorq_quorvel.core.db.models.base", {"Base"});
    from_import(m, "zorq_quorvel.core.db.models.charting", {"ChartSubmission", "DataFeatureProfile"});
    from_import(m, "zorq_quorvel.core.db.models.config", {"Config"});
    from_import(m, "zorq_quorvel.core.db.models.contributor", {"Contributor"});
    from_import(m, "zorq_quorvel.core.db.models.data", {"Data", "DataConfig"});
    from_import(m, "zorq_quorvel.core.db.models.model", {"Model"});
    from_import(m, "zorq_quorvel.core.db.models.migration", {"Migration"});
    from_import(m, "zorq_quorvel.core.db.models.project", {"Project"});
    from_import(m, "zorq_quorvel.core.db.models.scan",
                {"Scan", "ScanType", "Metric", "ScanStatus", "Issue", "IssueAggregate", "Segment", "ScanConfig"});
    from_import(m, "zorq_quorvel.core.db.models.schemaversion", {"SchemaVersion"});
    from_import(m, "zorq_quorvel.core.db.models.snapshot", {"Snapshot"});
    from_import(m, "zorq_quorvel.core.db.models.user", {"User"});
    from_import(m, "zorq_quorvel.core.db.models.session", {"get_session", "get_engine", "get_session_factory"});
    set_all(m, {"Base",      "ChartSubmission", "DataFeatureProfile", "Config",    "Contributor",   "Data",
                "DataConfig", "Issue",          "IssueAggregate",     "Metric",    "Migration",     "Model",
                "Project",   "Scan",            "ScanStatus",         "ScanConfig", "ScanType",     "SchemaVersion",
                "Segment",   "Snapshot",        "User",               "get_engine", "get_session", "get_session_factory"});
}
