// Module zorq_quorvel.engine.telemetry.base_telemetry: the interface of the
// usage-event clients.
#include "host/host.h"

using namespace zq;

namespace {

void def_event(ClassNs &ns) {
    ns.abstract("event", Sig().self().at("event_type", "str").at("label", "str").returns(nb::none()));
}

}  // namespace

ZQ_MODULE(init_engine_telemetry_base_telemetry, "zorq_quorvel.engine.telemetry.base_telemetry") {
    ClassNs ns(m, "BaseTelemetry");
    def_event(ns);
    m.attr("BaseTelemetry") = ns.make(imp("abc.ABC"));
}
