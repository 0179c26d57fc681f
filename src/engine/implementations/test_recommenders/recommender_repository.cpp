// Module zorq_quorvel.engine.implementations.test_recommenders.recommender_repository:
// asks every recommender that accepts a state's type and joins their lists.
#include "engine/implementations/test_recommenders/recommender_repository.h"
#include "host/host.h"

using namespace zq;

namespace {

const char *kModule = "zorq_quorvel.engine.implementations.test_recommenders.recommender_repository";

void init_repository(nb::handle self, nb::handle recommenders, nb::handle test_pool_config) {
    nb::object own = logger(kModule);
    own.attr("setLevel")(imp("logging.INFO"));
    nb::list instances;
    // Instances are built once, in the order given, and share one config object and one logger.
    // The attribute is set only after the loop, so a constructor that raises leaves it unassigned.
    for (nb::handle recommender_class : recommenders) instances.append(recommender_class(test_pool_config, own));
    self.attr("recommender_instances") = instances;
}

nb::object recommend(nb::handle self, nb::handle state, nb::handle target_state) {
    nb::list recommended;
    for (nb::handle recommender : self.attr("recommender_instances")) {
        // A state that matches no recommender's type gives an empty list, not an error.
        if (!zq::isinstance(state, recommender.attr("input_state_type"))) continue;
        // Both arguments go by keyword, so each recommender must name its parameters state and
        // target_state. Lists are joined in instance order without removing duplicates: two tests
        // from one recommender and three from the next give five. An exception from one
        // recommender ends the whole call.
        recommended.extend(kw_call(recommender.attr("recommend"), {}, {{"state", state}, {"target_state", target_state}}));
    }
    return recommended;
}

void def_repository(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("recommenders", "List[type]").at("test_pool_config", "ConfigTestPool"),
              &init_repository);
    // The default of None for target_state is still passed on explicitly to each recommender.
    ns.method("recommend", Sig().self().at("state", "State").a("target_state", nb::none()).returns("List[EntityTest]"),
              &recommend,
              "Generate a list of recommended tests.");
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_recommender_repository, "zorq_quorvel.engine.implementations.test_recommenders.recommender_repository") {
    ClassNs ns(m, "RecommenderRepository", "The recommenders of every test category.");
    def_repository(ns);
    recommenders::recommender_repository_class.define(m, ns.make());
}
