// Module zorq_quorvel.core.metrics.recommender.metrics: the recommender family's
// record, registry, handler table and decorators. The ranking and rating
// metrics themselves are added to this family with the recommender datasets.
#include "core/metrics/family.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const FamilyNames NAMES = {
    "RecommenderMetric", "Recommender Metric dataclass storing name and value.", "RECOMMENDER_METRICS_REGISTRY",
    "List[Callable[..., RecommenderMetric]]", "__RECOMMENDER_METRIC_HANDLER_REGISTRY", "proxy_recommender_metric",
    "register_recommender_metric", "recommender_metric", "reset_metric_registry", "RECOMMENDER_METRICS",
};

// The family's dispatch decorator; its metrics come with the recommender datasets.
void def_dispatch(nb::module_ &m) {
    m.attr("_with_recommender_handler") = bind_shared_dispatch(m, nb::handle(), imp("pandas.DataFrame"));
}

}  // namespace

ZQ_MODULE(init_core_metrics_recommender_metrics, "zorq_quorvel.core.metrics.recommender.metrics") {
    def_family(m, NAMES, def_dispatch);
}
