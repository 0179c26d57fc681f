// zorq_quorvel.core.db.models.user as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule user_module{"zorq_quorvel.core.db.models.user"};
inline ModuleObject user_table{user_module, "User"};

// User.get_current_user: the row of the user the library runs as in the
// caller's session (`cls` the User table), created when missing.
nb::object get_current_user(nb::handle cls, nb::handle session);
// The same on the User table itself.
inline nb::object current_user(nb::handle session) { return get_current_user(user_table.get(), session); }

}  // namespace zq::store
