// Module zorq_quorvel.engine.db.models.telemetry_event: usage events kept
// until they can be sent to the dashboard service.
#include "engine/db/models/declare_support.h"
#include "engine/db/models/telemetry_event.h"

using namespace zq;
using namespace zq::engine_store;

namespace {

// The keys are the dashboard service's wire format, spelled as it expects.
nb::object telemetry_json(nb::handle self) {
    nb::dict entry;
    entry["userIndentifier"] = ascii85_text(self.attr("user_id"));
    entry["sessionID"] = ascii85_text(self.attr("session_id"));
    entry["eventType"] = self.attr("event_type");
    entry["label"] = self.attr("label");
    entry["timestamp"] = self.attr("timestamp").attr("isoformat")();
    entry["accessToken"] = self.attr("zorq_token");
    return entry;
}

void def_columns(ClassNs &ns) {
    nb::object key = nb::bool_(true);
    ns.attr("user_id", column(imp("sqlalchemy.LargeBinary"), {{"primary_key", key}}));
    ns.attr("session_id", column(imp("sqlalchemy.LargeBinary"), {{"primary_key", key}}));
    ns.attr("timestamp", column(imp("sqlalchemy.TIMESTAMP"), {{"primary_key", key}}));
    ns.attr("event_type", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("label", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("zorq_token", column(imp("sqlalchemy.VARCHAR")));
    // the event's own identifier (UUID text; none in rows cached by older
    // versions), and the flush that sends the row: its claim and when it
    // was made (see Telemetry.claim_cached)
    ns.attr("event_id", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("claim", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("claimed_at", column(imp("sqlalchemy.TIMESTAMP")));
}

}  // namespace

ZQ_MODULE(init_engine_db_models_telemetry_event, "zorq_quorvel.engine.db.models.telemetry_event") {
    ClassNs ns(m, "TelemetryEvent");
    def_columns(ns);
    ns.method("to_json", Sig().self().returns(nb::str("dict[str, object]")), &telemetry_json,
              "Return this log entry as a Python Object for JSON serialisation");
    nb::object table = make_table(ns, "telemetry_event");
    sql_store::mask_when_set(table, {"event_type", "label"});
    telemetry_event_table.define(m, table);
}
