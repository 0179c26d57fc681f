// Module zorq_quorvel.engine.implementations.rca.zorq_rca_recommender: a
// root-cause plan for a test that found issues, when the pool holds one for
// the test's name. The plan handed out is a copy bound to the test's
// parameters: the pool's own plans never change, so one test's parameters
// never leak into the plan of the next.
#include "engine/implementations/rca/zorq_rca_recommender.h"
#include "engine/interfaces/rca/abstract_rca_recommender.h"
#include "engine/rca/rca_config_pool.h"
#include "host/host.h"

using namespace zq;

namespace {

void init_recommender(nb::handle self, nb::handle pool) {
    nb::object chosen = pool.is_none() ? rca_plan::rca_config_pool_class.get()() : nb::borrow(pool);
    nb::setattr(self, "rca_config_pool", chosen);
}

nb::object recommend(nb::handle self, nb::handle test_result) {
    nb::object tables = test_result.attr("result");
    if (tables.is_none()) return nb::none();
    nb::object issues = getitem(tables, 1);
    if (!zq::isinstance(issues, imp("pandas.DataFrame")) || py_len(issues) == 0) return nb::none();
    nb::object pool = self.attr("rca_config_pool");
    nb::object name = test_result.attr("test_name");
    if (!py_contains(pool, name)) return nb::none();
    nb::object plan = kw_call(getitem(pool, name).attr("rca_config").attr("model_copy"), {}, {{"deep", nb::bool_(true)}});
    plan.attr("apply_test_overrides")(test_result.attr("test_params"));
    return plan;
}

}  // namespace

ZQ_MODULE(init_engine_implementations_rca_zorq_rca_recommender, "zorq_quorvel.engine.implementations.rca.zorq_rca_recommender") {
    nb::object base = rca_interfaces::abstract_rca_recommender_class.get();
    ClassNs ns(m, "ZorqRCARecommender", "Attaches a root-cause plan from the pool to a test that found issues.");
    ns.method("__init__", Sig().self().at("rca_test_pool", "Optional[RCAConfigTestPool]", nb::none()),
              &init_recommender);
    ns.method("recommend", Sig().self().at("test_config", "EntityTestResult").returns("Optional[RCAConfig]"),
              &recommend,
              "A copy of the pool's plan for the test, bound to its parameters; None without issues or plan.");
    rca_steps::zorq_rca_recommender_class.define(m, ns.make(nb::make_tuple(base)));
}
