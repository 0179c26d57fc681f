// zorq_quorvel.core.datasets.pandas.bias_pandas_dataset as C++: the pandas
// dataset with a protected attribute.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule bias_pandas_dataset_module{"zorq_quorvel.core.datasets.pandas.bias_pandas_dataset"};
inline ModuleObject bias_pandas_dataset_class{bias_pandas_dataset_module, "BiasPandasDataset"};

// A BiasPandasDataset made with the constructor keywords `arguments` (all but
// the history) whose history continues the one of `parent`. The parent is
// not hashed for it: the history holds the parent's entries as they stand,
// each with its checksum dictionary (filled in place), and reading the new
// dataset's history fills the parent's checksums first, as reading the
// parent's history would have done when the dataset was made.
nb::object bias_dataset_continuing(nb::handle parent, nb::dict arguments);

}  // namespace zq::datasets
