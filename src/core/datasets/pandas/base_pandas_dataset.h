// zorq_quorvel.core.datasets.pandas.base_pandas_dataset as C++: the mixin
// every pandas dataset derives from (declared in mixin_class_support.h, below
// the mixin's method bodies).
#pragma once

#include "core/datasets/pandas/mixin_class_support.h"
