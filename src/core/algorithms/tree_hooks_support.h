// Why a tree calls its own hooks by name: the reason replaceable() names for
// every hook a tree subclass may override.
#pragma once

namespace zq::trees {

// The hooks a tree subclass overrides (how a split or segment scores, the
// values it reads): the trees keep their own C++ road while the hook is
// theirs, and call the override by name when it is not.
inline constexpr const char *kTreeHook =
    "a tree's hooks are overridden by its subclasses, so the subclass's hook is the one called";

}  // namespace zq::trees
