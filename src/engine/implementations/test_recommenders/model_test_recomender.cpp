// Module zorq_quorvel.engine.implementations.test_recommenders.model_test_recomender:
// model tests bound to the model and to the data it was seen with.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

// Validation datasets paired by position with their labels; the pairs stop
// at the end of the shorter list.
std::vector<std::pair<nb::object, nb::object>> validation_pairs(nb::handle state) {
    nb::list datasets = nb::list(nb::handle(state.attr("validation_dataset")));
    nb::list labels = nb::list(nb::handle(state.attr("validation_labels")));
    std::vector<std::pair<nb::object, nb::object>> pairs;
    std::size_t count = std::min(datasets.size(), labels.size());
    for (std::size_t position = 0; position < count; ++position) pairs.emplace_back(datasets[position], labels[position]);
    return pairs;
}

// The result of update_parameters is dropped, so a binding counts only as a change made to config
// itself. Callers therefore pass a deep copy, never a config straight from candidates().
void bind(nb::handle config, nb::handle state, const char *name) { config.attr("update_parameters")(state, name); }

void add_one_dataset_tests(nb::list &recommended, nb::handle config, nb::handle state) {
    for (auto &[dataset, labels] : validation_pairs(state)) {
        // The copy is taken after recommend() has bound the model, so it starts from that binding
        // and adds its own dataset and labels. Binding config itself would leave one object in the
        // list several times, holding the last pair.
        nb::object copy = deep_copy(config);
        bind(copy, dataset, "dataset");
        bind(copy, labels, "dataset_label");
        recommended.append(copy);
    }
}

void add_comparison_tests(nb::list &recommended, nb::handle config, nb::handle state) {
    nb::object training = state.attr("training_dataset");
    if (training.is_none()) return;
    // The training side is the same for every comparison, so it is bound once before the loop and
    // each copy starts with it. An early return here or below adds no test, even if config is
    // already half bound.
    bind(config, training, "dataset");
    nb::object training_labels = state.attr("training_labels");
    if (training_labels.is_none()) return;
    bind(config, training_labels, "dataset_label");
    for (auto &[dataset, labels] : validation_pairs(state)) {
        nb::object copy = deep_copy(config);
        bind(copy, dataset, "comparison_dataset");
        bind(copy, labels, "comparison_dataset_label");
        recommended.append(copy);
    }
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    nb::list copies;
    // Configs that require no model are dropped here. The rest are copied because the loop below
    // binds the model into them.
    for (nb::handle config : candidates(self, "MODEL"))
        if (py_gt(config.attr("number_of_models_required"), nb::int_(0))) copies.append(deep_copy(config));
    nb::list recommended;
    if (!zq::isinstance(state, model_state_class())) return recommended;
    for (nb::handle config : copies) {
        bind(config, state, "model");
        nb::object datasets = config.attr("number_of_datasets_required");
        // Exactly one dataset gives a test per validation pair; more than one gives a test per
        // pair against the training data. With three validation pairs, either case adds three
        // tests, provided training data and labels exist for the second. Zero adds nothing.
        if (py_eq(datasets, nb::int_(1)))
            add_one_dataset_tests(recommended, config, state);
        else if (py_gt(datasets, nb::int_(1)))
            add_comparison_tests(recommended, config, state);
    }
    return recommended;
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_model_test_recomender, "zorq_quorvel.engine.implementations.test_recommenders.model_test_recomender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "ModelTestRecommender", "A test recommender for models.");
    // RecommenderRepository reads this attribute to decide whether a state is passed to
    // recommend().
    ns.attr("input_state_type", model_state_class());
    ns.method("recommend",
              Sig().self().at("state", "State").at("target_state", "State | list[State] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend,
              "Recommend tests for a model.");
    m.attr("ModelTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
