// Keyword arguments a pipeline passes on together with its own: a further
// keyword that repeats one of the pipeline's own is refused, as a call that
// names an argument twice is.
#pragma once
#include "host/host.h"

#include <initializer_list>
#include <utility>

namespace zq::pipelines {

inline nb::dict merged_keywords(nb::handle further, std::initializer_list<std::pair<const char *, nb::handle>> own) {
    nb::dict arguments = nb::borrow<nb::dict>(imp("builtins.dict")(further));
    for (const auto &[name, value] : own) {
        if (arguments.contains(name))
            raise(PyExc_TypeError, std::string("got multiple values for keyword argument '") + name + "'");
        arguments[name] = value;
    }
    return arguments;
}

// The same with the pipeline's own keywords in a map.
inline nb::dict merged_keywords(nb::handle further, nb::dict own) {
    nb::dict arguments = nb::borrow<nb::dict>(imp("builtins.dict")(further));
    for (auto [name, value] : own) {
        if (arguments.contains(name))
            raise(PyExc_TypeError, "got multiple values for keyword argument " + zq::repr(name));
        arguments[name] = value;
    }
    return arguments;
}

}  // namespace zq::pipelines
