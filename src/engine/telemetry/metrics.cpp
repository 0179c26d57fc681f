// Module zorq_quorvel.engine.telemetry.metrics: the usage-event record and
// its forms (the dashboard record, a field map, JSON text, the cache row).
#include "engine/db/models/telemetry_event.h"
#include "engine/telemetry/metrics.h"
#include "host/host.h"

using namespace zq;

namespace {

// The record of the dashboard's activities endpoint: its six keys, then the
// event's own identifier ("eventID"), the same however often the event is
// sent, so the dashboard can drop a copy that a reply lost on the way caused.
nb::object event_json_dict(nb::handle self) {
    nb::dict record;
    record["userIndentifier"] = nb::str(nb::object(self.attr("user_id")));
    record["timestamp"] = self.attr("timestamp").attr("isoformat")();
    record["sessionID"] = nb::str(nb::object(self.attr("session_id")));
    record["accessToken"] = self.attr("zorq_token");
    record["eventType"] = self.attr("event_type");
    record["label"] = self.attr("label");
    record["eventID"] = nb::str(nb::object(self.attr("event_id")));
    return record;
}

nb::object event_json(nb::handle self) { return imp("json.dumps")(event_json_dict(self)); }

nb::object event_dict(nb::handle self) {
    nb::dict fields;
    for (const char *name : {"event_type", "label", "user_id", "session_id", "timestamp", "zorq_token"})
        fields[name] = self.attr(name);
    return fields;
}

// The cache row of the event. The access token is not kept: the daemon that
// delivers cached events sends its own.
nb::object event_model(nb::handle self) {
    nb::object row_class = engine_store::telemetry_event_table.get();
    return kw_call(row_class, {},
                   {{"event_type", self.attr("event_type")},
                    {"label", self.attr("label")},
                    {"user_id", self.attr("user_id").attr("bytes")},
                    {"session_id", self.attr("session_id").attr("bytes")},
                    {"timestamp", self.attr("timestamp")},
                    {"zorq_token", nb::str("")},
                    {"event_id", nb::str(nb::object(self.attr("event_id")))}});
}

nb::object make_metric(nb::module_ &m) {
    ClassNs ns(m, "Metric", "The common type of telemetry records.");
    return ns.make_abc();
}

void def_conversions(ClassNs &ns) {
    ns.method("to_json_dict", Sig().self().returns("dict"), &event_json_dict,
              "The record sent to the dashboard's activities endpoint.");
    ns.method("to_json", Sig().self().returns("str"), &event_json,
              "The dashboard record as JSON text.");
    ns.method("to_dict", Sig().self().returns("dict"), &event_dict,
              "The six fields under their own names, unconverted.");
    ns.method("to_model", Sig().self().returns(nb::str("TelemetryEvent")), &event_model,
              "A new, unsaved cache row of the event (without the access token).");
}

// A random identifier made with the event, which its cache row keeps; two
// events that differ only in it are equal.
Field event_id_field() {
    Field field{"event_id", "UUID"};
    field.factory = imp("uuid.uuid4");
    field.compare = false;
    return field;
}

nb::object make_event(nb::module_ &m, nb::handle metric) {
    ClassNs ns(m, "Event", "One usage event of the engine.");
    def_conversions(ns);
    return ns.make_dataclass({{"event_type", "str"}, {"label", "str"}, {"user_id", "UUID"}, {"session_id", "UUID"},
                              {"timestamp", "datetime"}, {"zorq_token", "str"}, event_id_field()},
                             false, nb::make_tuple(metric));
}

}  // namespace

ZQ_MODULE(init_engine_telemetry_metrics, "zorq_quorvel.engine.telemetry.metrics") {
    m.attr("UUID") = imp("uuid.UUID");
    m.attr("datetime") = imp("datetime.datetime");
    nb::object metric = make_metric(m);
    m.attr("Metric") = metric;
    usage_events::event_class.define(m, make_event(m, metric));
}
