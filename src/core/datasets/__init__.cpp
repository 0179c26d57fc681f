// Package zorq_quorvel.core.datasets: the import surface of the dataset model.
#include "host/host.h"

#include <string>
#include <vector>

using namespace zq;

ZQ_PACKAGE(init_core_datasets, "zorq_quorvel.core.datasets") {
    m.attr("__doc__") = nb::none();
    const std::string pkg = "zorq_quorvel.core.datasets.";

    // from .module import names, in this order
    struct Import {
        const char *module;
        std::vector<const char *> names;
    };
    const Import imports[] = {
        {"abstract_dataset", {"AbstractDataset", "DatasetSegment", "PredictionCache"}},
        {"abstract_embeddings_dataset", {"AbstractEmbeddingsDataset"}},
        {"abstract_recommender_dataset", {"AbstractRecommenderDataset"}},
        {"backend", {"DataBackend"}},
        {"bias_dataset", {"BiasDataset"}},
        {"simple_dataset", {"SimpleDataset"}},
        {"builders", {"BiasDatasetBuilder", "SimpleDatasetBuilder"}},
        {"utils", {"calculate_conditional_probs"}},
        {"abstract_timeseries_dataset", {"AbstractTimeseriesDataset"}},
    };
    for (const Import &im : imports) {
        nb::module_ sub = import_module((pkg + im.module).c_str());
        for (const char *n : im.names) m.attr(n) = sub.attr(n);
    }

    nb::list all;
    for (const char *n : {"AbstractDataset", "AbstractEmbeddingsDataset", "AbstractRecommenderDataset",
                          "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
                          "calculate_conditional_probs", "DataBackend", "PredictionCache", "DatasetSegment",
                          "AbstractTimeseriesDataset"})
        all.append(n);
    m.attr("__all__") = all;
}
