// The module zorq_quorvel.core.datasets.pandas.base_pandas_dataset and the
// mixin every pandas dataset derives from, declared below the mixin's method
// bodies (base_pandas_dataset_methods_support.h), which ask whether a
// dataset's method is the mixin's own before they read its data natively.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule base_pandas_dataset_module{"zorq_quorvel.core.datasets.pandas.base_pandas_dataset"};
inline ModuleObject base_pandas_dataset_mixin_class{base_pandas_dataset_module, "BasePandasDatasetMixin"};

}  // namespace zq::datasets
