// Module zorq_quorvel.engine.implementations.test_recommenders.categorical_data_test_recommender:
// categorical-data tests that compare a data state with each direct parent
// sharing one of its categorical features.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

// Pairs each categorical candidate test with each direct parent that has a categorical feature in
// common with the state. This predicate picks the parents by intersecting the two feature sets,
// and `recommend` copies and binds a candidate for each parent that passes. An empty feature set
// on either side gives an empty intersection, so such a pair yields no test.
bool shares_categorical(nb::handle state, nb::handle parent) {
    nb::set own = nb::set(nb::handle(state.attr("categorical_features")));
    nb::set theirs = nb::set(nb::handle(parent.attr("categorical_features")));
    return truthy(own.attr("intersection")(theirs));
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    nb::list recommended;
    nb::list parents = nb::list(nb::handle(state.attr("parent")));
    // Candidates form the outer loop, so the results are grouped by test: two candidates and three
    // parents, of which two share a feature, give four entries, the first two from the first
    // candidate.
    for (nb::handle config : candidates(self, "CATEGORICAL_DATA")) {
        for (nb::handle parent : parents) {
            if (!shares_categorical(state, parent)) continue;
            // Binding writes into the test, so it works on a deep copy; otherwise the second
            // parent would overwrite the first one's binding in the same object. A test without a
            // `dataset` parameter is added as a plain copy.
            nb::object copy = deep_copy(config);
            if (has_parameter(copy, "dataset")) bind_comparison_pair(copy, state, parent);
            recommended.append(copy);
        }
    }
    return recommended;
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_categorical_data_test_recommender, "zorq_quorvel.engine.implementations.test_recommenders.categorical_data_test_recommender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "CategoricalDataTestRecommender", "Categorical-data tests against the parents of a data state.");
    ns.attr("input_state_type", data_state_class());
    ns.method("recommend",
              Sig().self().at("state", "AbstractDataState").at("target_state", "State | list[State] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend);
    m.attr("CategoricalDataTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
