// The base class of the segment trees as the concrete trees reach it: abstract
// methods with a default body (abstract_methods_support.h), the class itself,
// and its initialiser with the settings every concrete tree passes on.
#pragma once

#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/abstract_methods_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "host/host.h"

#include <utility>

namespace zq::trees {

inline nb::object base_tree_class() {
    return zorq_base_decision_tree_class.get();
}

// ZorqBaseDecisionTree.__init__(self, ...) with the settings every concrete
// tree passes on, plus the caller's further keywords.
inline void init_base_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
                           nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle maximize,
                           nb::handle find_most_granular, nb::handle split_on_features, nb::dict kwargs) {
    nb::dict base_kwargs;
    base_kwargs["x"] = x;
    base_kwargs["y"] = y;
    base_kwargs["continuous"] = continuous;
    base_kwargs["categorical"] = categorical;
    base_kwargs["threshold"] = threshold;
    base_kwargs["min_samples"] = min_samples;
    base_kwargs["max_depth"] = max_depth;
    base_kwargs["maximize"] = maximize;
    base_kwargs["find_most_granular"] = find_most_granular;
    base_kwargs["split_on_features"] = split_on_features;
    for (auto [key, value] : kwargs) base_kwargs[key] = value;
    call_kw(zorq_base_tree_init.get(), nb::make_tuple(self), base_kwargs);
}

}  // namespace zq::trees
