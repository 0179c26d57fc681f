// zorq_quorvel.engine.db.serializer as C++: the JSON text the engine store writes into its JSON columns.
#pragma once

#include "host/host.h"

namespace zq::engine_json {

inline constexpr PackageModule serializer_module{"zorq_quorvel.engine.db.serializer"};
// json_serializer(obj), the function the store's engine writes JSON columns with
inline ModuleObject json_serializer_function{serializer_module, "json_serializer"};

}  // namespace zq::engine_json
