// Module zorq_quorvel.engine.implementations.test_recommenders.distribution_difference_recommender:
// distribution-difference tests that compare a data state with the oldest
// ancestors that still carry its numerical features.
//
// The descent along the lineage is a loop, so a deep lineage needs no deep
// call stack.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

// Finds a small group of ancestors that together carry as many of the state's numerical features
// as the lineage allows, then makes the candidate tests for each of them. `recommend` asks for the
// group, computes the features shared with each member and has the configurations copied and
// bound. The group is built by repeated walks up the parent links, each one looking for features
// that earlier ancestors did not cover.
nb::set numerical_set(nb::handle state) { return nb::set(nb::handle(state.attr("numerical_features"))); }

bool shares_any(nb::handle features, nb::handle other) {
    for (nb::handle feature : features)
        if (py_contains(other, feature)) return true;
    return false;
}

// The first parent of `state` (in the parent set's order) that carries one
// of `features`, or None.
nb::object first_sharing_parent(nb::handle state, nb::handle features) {
    // Takes the first match and does not weigh how many features a parent shares, so where several
    // parents qualify the set's iteration order decides the branch.
    for (nb::handle parent : state.attr("parent"))
        if (shares_any(features, numerical_set(parent))) return nb::borrow(parent);
    return nb::none();
}

// Each step tests against the full `features`, not against what the previous step shared. For {a,
// b}, a parent with a and a grandparent with b, the walk goes on to the grandparent although the
// parent lacks b. The loop ends at a state without a sharing parent, so it relies on parent links
// that form no cycle.
nb::object get_oldest_parent_with_shared_features([[maybe_unused]] nb::handle self, nb::handle state, nb::handle features) {
    nb::object oldest = nb::none();
    nb::object current = nb::borrow(state);
    while (true) {
        nb::object parent = first_sharing_parent(current, features);
        if (parent.is_none()) return oldest;
        oldest = parent;
        current = parent;
    }
}

// A greedy cover. With features {a, b, c}, a first ancestor holding a and b leaves {c} for the
// next walk. An ancestor is returned because it has at least one missing feature, so `covered`
// grows in each round and the number of rounds cannot exceed the number of features.
nb::object get_all_grandparents_with_shared_features(nb::handle self, nb::handle state) {
    nb::set numerical = numerical_set(state);
    nb::set covered;
    nb::list found;
    while (true) {
        nb::object missing = numerical.attr("difference")(covered);
        if (!truthy(missing)) break;
        nb::object ancestor = get_oldest_parent_with_shared_features(self, state, missing);
        // No ancestor for the remaining features, or one of length zero, ends the search;
        // ancestors found earlier are still returned.
        if (ancestor.is_none() || py_len(ancestor) == 0) break;
        found.append(ancestor);
        covered.attr("update")(numerical.attr("intersection")(numerical_set(ancestor)));
    }
    return found;
}

nb::object get_test_configs(nb::handle self, nb::handle state, nb::handle comparison_state, nb::handle features) {
    nb::list configs;
    for (nb::handle config : candidates(self, "DISTRIBUTION_DIFFERENCES")) {
        nb::object copy = deep_copy(config);
        if (has_parameter(copy, "dataset")) {
            bind_comparison_pair(copy, state, comparison_state);
            // Written after the pair is bound, replacing any feature list the configuration came
            // with. The list takes its order from the set it is given.
            copy.attr("parameters")["features"] = nb::list(nb::handle(features));
        }
        configs.append(copy);
    }
    return configs;
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    nb::list recommended;
    nb::set numerical = numerical_set(state);
    for (nb::handle ancestor : get_all_grandparents_with_shared_features(self, state)) {
        // Computed from all the state's numerical features, not just those the ancestor newly
        // covered. If the first ancestor has a and b and the second has b and c, then b is
        // compared against both.
        nb::object shared = numerical.attr("intersection")(numerical_set(ancestor));
        recommended.extend(get_test_configs(self, state, ancestor, shared));
    }
    return recommended;
}

void def_operations(ClassNs &ns) {
    ns.method("recommend",
              Sig().self().at("state", "AbstractDataState").at("target_state", "State | list[State] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend);
    // The underscore methods are exposed for Python callers, but the C++ functions above call each
    // other directly. Overriding one in a Python subclass does not alter what `recommend` does.
    ns.method("_get_all_grandparents_with_shared_features",
              Sig().self().at("state", "AbstractDataState").returns("list[AbstractDataState]"),
              &get_all_grandparents_with_shared_features,
              "A method that returns all the parents/grandparents that make up a set encompassing the most features.");
    ns.method("_get_oldest_parent_with_shared_features",
              Sig().self().at("state", "AbstractDataState").at("features", "set[str]").returns("AbstractDataState | None"),
              &get_oldest_parent_with_shared_features,
              "A method that returns the oldest grandparent of a state that shares features with it.");
    ns.method("_get_test_configs",
              Sig().self().at("state", "AbstractDataState").at("comparison_state", "AbstractDataState").at("features", "set[str]")
                  .returns("list[EntityTest]"), &get_test_configs);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_distribution_difference_recommender, "zorq_quorvel.engine.implementations.test_recommenders.distribution_difference_recommender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "DistributionChangesTestRecommender", "Distribution-difference tests against the ancestors of a data state.");
    ns.attr("input_state_type", data_state_class());
    def_operations(ns);
    m.attr("DistributionChangesTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
