// Process-wide Python objects made on first use.
#pragma once

#include "host/host.h"

#include <utility>

namespace zq {

// A Python object for the whole process, made on first use by `make` and
// never destroyed; `slot` is a function's `static nb::object *slot = nullptr;`.
// Not a guarded local static: making the object may run Python code, which
// lets another thread take the interpreter and then wait on the static's
// guard while holding it, and neither thread goes on. Here the slot is read
// and set under the interpreter's lock with no Python call between the check
// and the store: when two threads make the object at once, the first one
// stored is kept.
template <class Make> nb::object &made_once(nb::object *&slot, Make &&make) {
    if (slot == nullptr) {
        nb::object made = make();
        if (slot == nullptr) slot = new nb::object(std::move(made));
    }
    return *slot;
}

}  // namespace zq
