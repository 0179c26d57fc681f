// zorq_quorvel.core.datasets.pandas.bias_pandas_dataset as C++: the pandas
// dataset with a protected attribute.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule bias_pandas_dataset_module{"zorq_quorvel.core.datasets.pandas.bias_pandas_dataset"};
inline ModuleObject bias_pandas_dataset_class{bias_pandas_dataset_module, "BiasPandasDataset"};

}  // namespace zq::datasets
