// Module zorq_quorvel.core.metrics.categorical_data.metrics: metrics that compare
// the categories of one feature in a base and a comparison sample.
#include "core/metrics/family_support.h"
#include "host/arrays.h"
#include "kernels/histogram.h"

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

// The categories of a series of text held in an object array: the distinct
// objects are found natively (one pass over the array's addresses with the
// interpreter's lock released), and when every one of them is a str, their
// set is the series' categories (no str is a missing value). An invalid
// object for any other series: pandas' own conversion then decides.
nb::object text_categories(nb::handle series) {
    if (!series.attr("dtype").equal(imp("numpy.dtype")("O"))) return nb::object();
    nb::object values = series.attr("to_numpy")();
    if (!arrays::is_ndarray(values) || arrays::ndim_of(values) != 1) return nb::object();
    arrays::RawView view = arrays::raw_view(values);
    std::vector<int64_t> positions;
    {
        nb::gil_scoped_release unlocked;
        positions = kernels::distinct_word_positions(view.data, view.size, view.stride);
    }
    // each distinct object is read where the array holds it, under the lock
    nb::set categories;
    for (int64_t position : positions) {
        PyObject *value = *reinterpret_cast<PyObject *const *>(view.data + position * view.stride);
        if (!value || !PyUnicode_CheckExact(value)) return nb::object();
        categories.add(nb::handle(value));
    }
    return categories;
}

// The number of categories of the comparison sample that the base lacks.
nb::object missing_categories(nb::handle dataset, nb::handle comparison_dataset) {
    nb::handle series = imp("pandas.Series");
    if (!zq::isinstance(dataset, series) || !zq::isinstance(comparison_dataset, series))
        raise_type_error("Both dataset and comparison_dataset must be of type pandas Series.");
    nb::object base = text_categories(dataset);
    nb::object comparison = base.is_valid() ? text_categories(comparison_dataset) : nb::object();
    if (!comparison.is_valid()) {
        base = categories_of(dataset);
        comparison = categories_of(comparison_dataset);
    }
    return nb::int_(py_len(minus(comparison, base)));
}

void def_metrics(nb::module_ &m) {
    nb::object body = fn(m, "missing_categories", Sig().at("dataset", "T").at("comparison_dataset", "T"),
                         missing_categories);
    nb::object dispatched = dataset_keyed_dispatched(m, NAMES, nb::str("check_missing_categories"), body);
    m.attr("missing_categories") = recorded_metric(m, NAMES, dispatched);
    m.attr("_BUILTIN_METRICS") = nb::make_tuple(m.attr("missing_categories"));
}

}  // namespace

ZQ_MODULE(init_core_metrics_categorical_data_metrics, "zorq_quorvel.core.metrics.categorical_data.metrics") {
    def_dataset_keyed_family(m, NAMES, def_metrics);
}
