// zorq_quorvel.core.db.events as C++: the in-process event bus.
#pragma once

#include "host/host.h"

namespace zq::events {

inline constexpr PackageModule events_module{"zorq_quorvel.core.db.events"};
inline ModuleObject events_enum{events_module, "Events"};

// handle_event(event, *args): every handler of `event`, then every global
// handler. The handler tables are read from the module object at each call.
void handle_event(nb::handle event, nb::tuple args);
// register_handler(event_type, handler)
void register_handler(nb::handle event_type, nb::handle handler);
// handle_event(Events.<event_name>, payload)
void announce(const char *event_name, nb::handle payload);

}  // namespace zq::events
