// zorq_quorvel.core.datasets.abstract_embeddings_dataset as C++: the
// interface of embeddings data.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule abstract_embeddings_dataset_module{
    "zorq_quorvel.core.datasets.abstract_embeddings_dataset"};
inline ModuleObject embeddings_backend_enum{abstract_embeddings_dataset_module, "EmbeddingsDatasetBackend"};

}  // namespace zq::datasets
