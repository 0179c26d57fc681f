// zorq_quorvel.core.datasets.pandas.base_pandas_dataset as C++: the mixin
// every pandas dataset derives from.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule base_pandas_dataset_module{"zorq_quorvel.core.datasets.pandas.base_pandas_dataset"};
inline ModuleObject base_pandas_dataset_mixin_class{base_pandas_dataset_module, "BasePandasDatasetMixin"};

}  // namespace zq::datasets
