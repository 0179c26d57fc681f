// zorq_quorvel.engine.utils.semver_pydantic as C++: the semantic version field type of the engine's records.
#pragma once

#include "host/host.h"

namespace zq::semver {

inline constexpr PackageModule semver_module{"zorq_quorvel.engine.utils.semver_pydantic"};
// ZorqSemanticVersion: the pydantic field type of a semantic version
inline ModuleObject semantic_version_type{semver_module, "ZorqSemanticVersion"};

}  // namespace zq::semver
