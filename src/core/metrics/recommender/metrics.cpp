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

}  // namespace

ZQ_MODULE(init_core_metrics_recommender_metrics, "zorq_quorvel.core.metrics.recommender.metrics") {
    def_family_tables(m, NAMES);
    def_type_variables(m);
    def_family_record(m, NAMES);
    def_family_proxy(m, NAMES);
    def_family_registration(m, NAMES);
    def_family_record_decorator(m, NAMES);
    m.attr("_with_recommender_handler") = bind_shared_dispatch(m, nb::handle(), imp("pandas.DataFrame"));
    def_family_reset(m, NAMES);
    record_final_count(m, NAMES);
}
