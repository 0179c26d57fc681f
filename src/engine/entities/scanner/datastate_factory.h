// zorq_quorvel.engine.entities.scanner.datastate_factory as C++: the registry of the data types a scan captures.
#pragma once

#include "host/host.h"

namespace zq::scanner_states {

inline constexpr PackageModule datastate_factory_module{"zorq_quorvel.engine.entities.scanner.datastate_factory"};
// DataStateFactory: the registered data types and the states made for them
// (its registry is a class attribute, read at each use)
inline ModuleObject datastate_factory_class{datastate_factory_module, "DataStateFactory"};

// DataStateFactory.create_datastate(**kwargs) of the factory class `cls`: the
// state of the kind registered for kwargs["value"], or None (logged) when no
// registered type covers the value.
nb::object create_datastate(nb::handle cls, nb::dict kwargs);
// The same with the keyword arguments listed in place.
inline nb::object create_datastate(nb::handle cls, std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    nb::dict arguments;
    for (const auto &[name, value] : kwargs) arguments[name] = value;
    return create_datastate(cls, arguments);
}

}  // namespace zq::scanner_states
