// Module zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender:
// the interface of the recommenders of one test category.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "host/host.h"

using namespace zq;

namespace {

// Builds an abstract Python class whose constructor stores a logger and the test pool
// configuration, and whose recommend method is left to subclasses. The finished class is defined
// through the header's module object.
const char *kModule = "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender";

void init_recommender(nb::handle self, nb::handle test_pool_config, nb::handle given_logger) {
    if (!given_logger.is_none()) {
        self.attr("logger") = given_logger;
    } else {
        // Without a given logger, the one named after this module is used and set to INFO; a given
        // logger keeps its own level.
        nb::object own = logger(kModule);
        own.attr("setLevel")(imp("logging.INFO"));
        self.attr("logger") = own;
    }
    // candidates() in recommender_steps_support.h reads lookup_dict through this attribute, so its
    // name must stay.
    self.attr("test_pool_config") = test_pool_config;
}

void def_recommender(ClassNs &ns) {
    nb::dict annotations;
    annotations["input_state_type"] = imp("builtins.type");
    ns.attr("__annotations__", annotations);
    ns.method("__init__", Sig().self().at("test_pool_config", "ConfigTestPool").a("logger", nb::none()),
              &init_recommender);
    ns.abstract("recommend", Sig().self().at("state", "State").a("target_state", nb::none()).returns("List[EntityTest]"),
                "Execute recommender logic and return test recommendations.");
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_test_recommenders_base_test_recommender, "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender") {
    ClassNs ns(m, "BaseTestRecommender", "Interface of the recommenders of one test category.");
    def_recommender(ns);
    recommenders::base_test_recommender_class.define(m, ns.make_abc(nb::make_tuple(imp("abc.ABC"))));
}
