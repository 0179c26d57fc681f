// zorq_quorvel.engine.entities.scanner.datastate_factory as C++: the registry of the data types a scan captures.
#pragma once

#include "host/host.h"

#include <functional>

namespace zq::scanner_states {

inline constexpr PackageModule datastate_factory_module{"zorq_quorvel.engine.entities.scanner.datastate_factory"};
// DataStateFactory: the registered data types and the states made for them
// (its registry is a class attribute, read at each use)
inline ModuleObject datastate_factory_class{datastate_factory_module, "DataStateFactory"};

// DataStateFactory.create_datastate(**kwargs) of the factory class `cls`: the
// state of the kind registered for kwargs["value"], or None (logged) when no
// registered type covers the value.
// With `validated` false the state is made from values that are already of
// its fields' types without validating them (the scanner's own values; see
// construct_record).
nb::object create_datastate(nb::handle cls, nb::dict kwargs, bool validated = true);
// The kind create_datastate makes for `value` (its factory class `cls`), or
// None, without logging.
nb::object datastate_kind(nb::handle cls, nb::handle value);
// The same with the keyword arguments listed in place.
inline nb::object create_datastate(nb::handle cls, std::initializer_list<std::pair<const char *, nb::handle>> kwargs,
                                   bool validated = true) {
    nb::dict arguments;
    for (const auto &[name, value] : kwargs) arguments[name] = value;
    return create_datastate(cls, arguments, validated);
}

// Kinds of an optional library register when that library is imported, not
// when this package is: `register_kinds` runs once, the first time the
// factory lists its types or classifies a value after the module
// `module_name` is in sys.modules with its top level run (a value of the
// library's types cannot exist before). Registrations wait for the registry
// the factory was built with only: a registry a caller put in its place gets
// no late entries. Called by the modules that define such kinds, at import.
void defer_registration(const char *module_name, std::function<void()> register_kinds);
// Runs, for the factory class `cls`, the waiting registrations whose library
// has been imported since (see defer_registration).
void register_imported_libraries(nb::handle cls);

// DataStateFactory.registered_types and .in_registry of the factory class
// `cls` (its registry read at the call).
nb::list factory_registered_types(nb::handle cls);
bool factory_in_registry(nb::handle cls, nb::handle value);

}  // namespace zq::scanner_states
