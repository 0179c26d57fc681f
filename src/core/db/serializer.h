// The JSON text the core store keeps, for writers that store JSON in a text
// column themselves (zorq_quorvel.core.db.serializer).
#pragma once

#include "host/host.h"

namespace zq::store_json {

inline constexpr PackageModule serializer_module{"zorq_quorvel.core.db.serializer"};
// json_serializer(obj), the function the store's engines write JSON columns with
inline ModuleObject json_serializer_function{serializer_module, "json_serializer"};

// What the store's json_serializer returns for `value`: special floats as
// "nan", "inf" and "-inf", NumPy scalars as plain numbers and booleans,
// records as their attribute maps and sets as arrays.
nb::object json_text(nb::handle value);

}  // namespace zq::store_json
