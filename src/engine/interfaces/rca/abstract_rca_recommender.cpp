// Module zorq_quorvel.engine.interfaces.rca.abstract_rca_recommender: what a
// test runner asks for a root-cause plan after a test.
#include "engine/interfaces/rca/abstract_rca_recommender.h"
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_engine_interfaces_rca_abstract_rca_recommender, "zorq_quorvel.engine.interfaces.rca.abstract_rca_recommender") {
    ClassNs ns(m, "AbstractRCARecommender", "Recommends a root-cause plan for a finished test.");
    ns.abstract("recommend", Sig().self().at("test_config", "EntityTestResult").returns("Optional[RCAConfig]"),
                "A root-cause plan for the finished test, or None.");
    rca_interfaces::abstract_rca_recommender_class.define(m, ns.make_abc());
}
