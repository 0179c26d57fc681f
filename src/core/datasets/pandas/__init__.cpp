// Package zorq_quorvel.core.datasets.pandas: the pandas datasets.
#include "host/host.h"

#include <string>

using namespace zq;

ZQ_PACKAGE(init_core_datasets_pandas, "zorq_quorvel.core.datasets.pandas") {
    m.attr("__doc__") = nb::none();
    const std::string pkg = "zorq_quorvel.core.datasets.pandas.";

    // from .module import name, in this order
    struct Import {
        const char *module, *name;
    };
    const Import imports[] = {
        {"base_pandas_recommender_dataset", "PandasRecommenderDataset"},
        {"bias_pandas_dataset", "BiasPandasDataset"},
        {"simple_pandas_dataset", "SimplePandasDataset"},
        {"pandas_embeddings_dataset", "PandasEmbeddingsDataset"},
        {"timeseries_dataset", "PandasTimeSeriesDataset"},
    };
    for (const Import &im : imports) m.attr(im.name) = import_module((pkg + im.module).c_str()).attr(im.name);

    nb::list all;
    for (const char *n : {"SimplePandasDataset", "BiasPandasDataset", "PandasRecommenderDataset",
                          "PandasEmbeddingsDataset", "PandasTimeSeriesDataset"})
        all.append(n);
    m.attr("__all__") = all;
}
