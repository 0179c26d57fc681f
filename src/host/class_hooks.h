// Why one of our classes calls its own public method by name: the reason
// replaceable(self, name, why) names for a method its subclasses override.
#pragma once

namespace zq {

// A public method of one of our classes that its subclasses (the back ends'
// classes, the concrete steps and detectors, a user's class) override: the
// class's own code reads it from `self` at each call, so the subclass's
// method is the one called.
inline constexpr const char *kSubclassHook =
    "the method is overridden by the class's subclasses, so the subclass's method is the one called";

}  // namespace zq
