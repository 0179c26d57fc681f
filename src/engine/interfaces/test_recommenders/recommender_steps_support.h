// Steps shared by the test recommenders: reading a category of the test
// pool, copying a configuration, binding a captured state and removing
// duplicate recommendations.
#pragma once

#include "engine/entities/test_config/entity_test.h"
#include "engine/entities/scanner/base_state_objects.h"
#include "host/host.h"

namespace zq::recommenders {

inline nb::object category_member(const char *member) {
    return test_config::category_enum.get().attr(member);
}

inline nb::object data_state_class() { return scanner_states::abstract_data_state_class.get(); }
inline nb::object model_state_class() { return scanner_states::model_state_class.get(); }

// The pool's configurations of one category, in pool order (read only).
inline nb::object candidates(nb::handle recommender, const char *member) {
    return getitem(recommender.attr("test_pool_config").attr("lookup_dict"), category_member(member));
}

// A deep copy that shares no map with the pool's configuration.
inline nb::object deep_copy(nb::handle config) {
    return kw_call(config.attr("model_copy"), {}, {{"deep", nb::bool_(true)}});
}

// {"names": [...], "line_no": n, "state_id": "<uuid>"} of a state.
inline nb::dict state_binding(nb::handle state) {
    nb::dict binding;
    binding["names"] = nb::list(nb::handle(state.attr("names")));
    binding["line_no"] = state.attr("line_no");
    binding["state_id"] = nb::str(nb::object(state.attr("state_id")));
    return binding;
}

// Binds `state` to "dataset" and `comparison` to "comparison_dataset" and
// replaces the metadata by the bindings of both.
inline void bind_comparison_pair(nb::handle config, nb::handle state, nb::handle comparison) {
    nb::object parameters = config.attr("parameters");
    parameters["dataset"] = state.attr("object_id");
    parameters["comparison_dataset"] = comparison.attr("object_id");
    nb::dict bindings;
    bindings["dataset"] = state_binding(state);
    bindings["comparison_dataset"] = state_binding(comparison);
    nb::dict metadata;
    metadata["parameters"] = bindings;
    config.attr("metadata") = metadata;
}

inline bool has_parameter(nb::handle config, const char *name) {
    return py_contains(config.attr("parameters"), nb::str(name));
}

// The configurations once each: two count as one when their JSON texts are
// equal (equal JSON implies equal alias, version and parameters). The first
// of each kind is kept, in input order.
inline nb::list distinct(nb::handle configs) {
    nb::list kept;
    nb::set seen;
    for (nb::handle config : configs) {
        nb::object text = config.attr("to_json")();
        if (py_contains(seen, text)) continue;
        seen.add(text);
        kept.append(config);
    }
    return kept;
}

}  // namespace zq::recommenders
