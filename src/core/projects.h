// zorq_quorvel.core.projects as C++: the module, and opening a project by
// name as its `open` does.
#pragma once

#include "host/host.h"

namespace zq::projects {

inline constexpr PackageModule projects_module{"zorq_quorvel.core.projects"};
inline ModuleObject project_class{projects_module, "Project"};

// The stored project of that name; a new one, stored, when none has it and
// `create_if_missing` holds; FileNotFoundError otherwise.
nb::object open(nb::handle name, bool create_if_missing = true);

}  // namespace zq::projects
