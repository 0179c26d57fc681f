// Package zorq_quorvel.core.datasets.pandas: the pandas datasets.
#include "host/host.h"

using namespace zq;

// Runs as the package's module body: each from_import binds one dataset class on m, so callers can
// import the class from the package instead of from its defining module, and set_all then
// publishes those same five names in an order of its own.
ZQ_PACKAGE(init_core_datasets_pandas, "zorq_quorvel.core.datasets.pandas") {
    m.attr("__doc__") = nb::none();
    // from .module import name, in this order
    from_import(m, "zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset", {"PandasRecommenderDataset"});
    from_import(m, "zorq_quorvel.core.datasets.pandas.bias_pandas_dataset", {"BiasPandasDataset"});
    from_import(m, "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset", {"SimplePandasDataset"});
    from_import(m, "zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset", {"PandasEmbeddingsDataset"});
    from_import(m, "zorq_quorvel.core.datasets.pandas.timeseries_dataset", {"PandasTimeSeriesDataset"});
    set_all(m, {"SimplePandasDataset", "BiasPandasDataset", "PandasRecommenderDataset", "PandasEmbeddingsDataset",
                "PandasTimeSeriesDataset"});
}
