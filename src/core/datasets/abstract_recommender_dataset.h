// zorq_quorvel.core.datasets.abstract_recommender_dataset as C++: the
// interface of recommender data.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule abstract_recommender_dataset_module{
    "zorq_quorvel.core.datasets.abstract_recommender_dataset"};
inline ModuleObject recommender_backend_enum{abstract_recommender_dataset_module, "RecommenderDatasetBackend"};
inline ModuleObject recommender_segment_enum{abstract_recommender_dataset_module, "RecommenderDataSegment"};

// The names a recommender class's annotations resolve besides builtins,
// typing, np and pd: the interface's two enumerations.
inline nb::dict recommender_model_names() {
    nb::dict names;
    names["RecommenderDataSegment"] = recommender_segment_enum.get();
    names["RecommenderDatasetBackend"] = recommender_backend_enum.get();
    return names;
}

}  // namespace zq::datasets
