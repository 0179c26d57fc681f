// Module zorq_quorvel.engine.implementations.test_recommenders.generic_dataset_test_recommender:
// general one-dataset tests for a data state that meets their feature and
// identifier minimums.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

// Filters the general candidates down to those that need one dataset and no model and whose
// condition the state meets, then returns copies bound to that state. `recommend` does the cheap
// count checks, `qualifies` tests the state, and `bound_copy` fills in the parameters. The answer
// given here is used twice: to decide whether the state must have identifier features, and later
// whether the copy receives them.
bool needs_id_features(nb::handle condition) {
    return !condition.is_none() && py_gt(condition.attr("minimum_number_of_dataset_id_features"), nb::int_(0));
}

// No condition means no minimums. The feature count may equal the minimum: with a minimum of 3, a
// state with 3 features passes and one with 2 does not.
bool meets_condition(nb::handle state, nb::handle condition) {
    if (condition.is_none()) return true;
    if (py_gt(condition.attr("minimum_number_of_dataset_features"), nb::int_(py_len(state.attr("features"))))) return false;
    if (!needs_id_features(condition)) return true;
    return py_len(state.attr("id_features")) > 0;
}

bool qualifies(nb::handle config, nb::handle state) {
    if (!py_eq(config.attr("number_of_datasets_required"), nb::int_(1))) return false;
    // Must precede the condition check, which reads feature attributes that a state of another
    // type need not have.
    if (!zq::isinstance(state, data_state_class())) return false;
    return meets_condition(state, config.attr("condition"));
}

nb::object bound_copy(nb::handle config, nb::handle state) {
    nb::object copy = deep_copy(config);
    if (!has_parameter(copy, "dataset")) return copy;
    nb::object parameters = copy.attr("parameters");
    parameters["dataset"] = state.attr("object_id");
    // For a test that needs identifiers, the `features` parameter becomes the state's identifier
    // columns; otherwise it stays as configured.
    if (needs_id_features(config.attr("condition"))) parameters["features"] = nb::list(nb::handle(state.attr("id_features")));
    nb::object metadata = copy.attr("metadata");
    // The nested dictionary is created just when absent, so entries already recorded for other
    // parameters survive. The parameter itself holds the object's id, while the metadata holds the
    // binding under the same name.
    if (!py_contains(metadata, nb::str("parameters"))) metadata["parameters"] = nb::dict();
    metadata["parameters"]["dataset"] = state_binding(state);
    return copy;
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    nb::list recommended;
    // Callers may pass None and get an empty list; the candidates are not consulted then.
    if (state.is_none()) return recommended;
    for (nb::handle config : candidates(self, "GENERAL")) {
        if (!py_gt(config.attr("number_of_datasets_required"), nb::int_(0))) continue;
        if (!py_eq(config.attr("number_of_models_required"), nb::int_(0))) continue;
        if (qualifies(config, state)) recommended.append(bound_copy(config, state));
    }
    // Repeats are removed after binding, so the comparison works on the finished copies.
    return distinct(recommended);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_generic_dataset_test_recommender, "zorq_quorvel.engine.implementations.test_recommenders.generic_dataset_test_recommender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "GenericDatasetTestRecommender", "A test recommender for datasets.");
    ns.attr("input_state_type", data_state_class());
    ns.method("recommend",
              Sig().self().at("state", "State").at("target_state", "State | list[State] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend,
              "Return test recommendations for data sets.");
    m.attr("GenericDatasetTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
