// Module zorq_quorvel.core.metrics.categorical_data.metrics: metrics that compare
// the categories of one feature in a base and a comparison sample.
#include "core/metrics/family.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const FamilyNames NAMES = {
    "CategoricalDataMetric", nullptr, "CATEGORICAL_DATA_METRICS_REGISTRY", "List[Callable[..., CategoricalDataMetric]]",
    "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY", "proxy_categorical_data_metric", "register_categorical_data_metric",
    "categorical_data_metric", "reset_metric_registry", "CATEGORICAL_DATA_METRICS", "type[Any]", "Any", nullptr,
};

// The distinct (declared) categories of a series.
nb::object categories_of(nb::handle series) {
    return imp("builtins.set")(series.attr("astype")("category").attr("cat").attr("categories"));
}

// The number of categories of the comparison sample that the base lacks.
nb::object missing_categories(nb::handle dataset, nb::handle comparison_dataset) {
    nb::handle series = imp("pandas.Series");
    if (!zq::isinstance(dataset, series) || !zq::isinstance(comparison_dataset, series))
        raise_type_error("Both dataset and comparison_dataset must be of type pandas Series.");
    nb::object base = categories_of(dataset), comparison = categories_of(comparison_dataset);
    return nb::int_(py_len(minus(comparison, base)));
}

void def_metrics(nb::module_ &m) {
    nb::object body = fn(m, "missing_categories", Sig().at("dataset", "T").at("comparison_dataset", "T"),
                         missing_categories);
    nb::object dispatched = m.attr("with_handler")("check_missing_categories")(body);
    m.attr("missing_categories") = m.attr(NAMES.record_decorator)(dispatched);
    m.attr("_BUILTIN_METRICS") = nb::make_tuple(m.attr("missing_categories"));
}

}  // namespace

ZQ_MODULE(init_core_metrics_categorical_data_metrics, "zorq_quorvel.core.metrics.categorical_data.metrics") {
    def_dataset_keyed_family(m, NAMES, def_metrics);
}
