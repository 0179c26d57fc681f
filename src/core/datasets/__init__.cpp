// Package zorq_quorvel.core.datasets: the import surface of the dataset model.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_datasets, "zorq_quorvel.core.datasets") {
    m.attr("__doc__") = nb::none();
    // the submodules in the order their names are taken
    from_import(m, "zorq_quorvel.core.datasets.abstract_dataset", {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    from_import(m, "zorq_quorvel.core.datasets.abstract_embeddings_dataset", {"AbstractEmbeddingsDataset"});
    from_import(m, "zorq_quorvel.core.datasets.abstract_recommender_dataset", {"AbstractRecommenderDataset"});
    from_import(m, "zorq_quorvel.core.datasets.backend", {"DataBackend"});
    from_import(m, "zorq_quorvel.core.datasets.bias_dataset", {"BiasDataset"});
    from_import(m, "zorq_quorvel.core.datasets.simple_dataset", {"SimpleDataset"});
    from_import(m, "zorq_quorvel.core.datasets.builders", {"BiasDatasetBuilder", "SimpleDatasetBuilder"});
    from_import(m, "zorq_quorvel.core.datasets.utils", {"calculate_conditional_probs"});
    from_import(m, "zorq_quorvel.core.datasets.abstract_timeseries_dataset", {"AbstractTimeseriesDataset"});
    set_all(m, {"AbstractDataset", "AbstractEmbeddingsDataset", "AbstractRecommenderDataset", "SimpleDataset",
                "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder", "calculate_conditional_probs",
                "DataBackend", "PredictionCache", "DatasetSegment", "AbstractTimeseriesDataset"});
}
