// An abstract method with a default body, as the abstract segment trees
// declare their hooks: a subclass must name it, and may reach the body
// through the base.
#pragma once

#include "host/host.h"

#include <utility>

namespace zq::trees {

// ns[name] = abc.abstractmethod(the native function `body` named `name`)
template <class F>
void abstract_with_body(ClassNs &ns, const char *name, Sig sig, F &&body, const char *doc) {
    ns.ns[name] = imp("abc.abstractmethod")(ns.function(name, std::move(sig), std::forward<F>(body), doc));
}

}  // namespace zq::trees
