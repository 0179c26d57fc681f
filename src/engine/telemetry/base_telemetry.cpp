// Module zorq_quorvel.engine.telemetry.base_telemetry: the interface of the
// usage-event clients.
#include "engine/telemetry/base_telemetry.h"
#include "host/host.h"

using namespace zq;

namespace {

// Builds an abstract class on abc.ABC with one abstract method, event, which a client has to
// implement before Python lets it be instantiated; Telemetry derives from it.
void def_event(ClassNs &ns) {
    ns.abstract("event", Sig().self().at("event_type", "str").at("label", "str").returns(nb::none()));
}

}  // namespace

ZQ_MODULE(init_engine_telemetry_base_telemetry, "zorq_quorvel.engine.telemetry.base_telemetry") {
    ClassNs ns(m, "BaseTelemetry");
    def_event(ns);
    usage_events::base_telemetry_class.define(m, ns.make(imp("abc.ABC")));
}
