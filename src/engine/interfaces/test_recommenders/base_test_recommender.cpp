// Module zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender:
// `BaseTestRecommender`, the abstract base of every test recommender: it
// keeps the test pool and a logger, and its subclasses implement `recommend`.
#include "host/host.h"

using namespace zq;

namespace {

const char *kModule = "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender";

void init_recommender(nb::handle self, nb::handle test_pool_config, nb::handle given_logger) {
    if (truthy(given_logger)) {
        nb::setattr(self, "logger", given_logger);
    } else {
        nb::object own = logger(kModule);
        own.attr("setLevel")(imp("logging.INFO"));
        nb::setattr(self, "logger", own);
    }
    nb::setattr(self, "test_pool_config", test_pool_config);
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_test_recommenders_base_test_recommender, kModule) {
    ClassNs ns(m, "BaseTestRecommender", "Abstract base of the test recommenders.");
    ns.attr("input_state_type", nb::none());
    ns.method("__init__", Sig().self().a("test_pool_config").a("logger", nb::none()).returns("None"),
              [](nb::handle self, nb::handle pool, nb::handle given_logger) { init_recommender(self, pool, given_logger); });
    ns.abstract("recommend", Sig().self().a("state").a("target_state", nb::none()).returns("List[EntityTest]"),
                "The tests recommended for the state.");
    m.attr("BaseTestRecommender") = ns.make_abc();
}
