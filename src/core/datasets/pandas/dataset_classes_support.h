// The pandas dataset modules and their classes, looked up when called, and
// the members every back end binds alike, under the pandas datasets' names.
#pragma once

#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/properties_and_memos_support.h"
#include "core/datasets/split_keywords_support.h"
#include "host/host.h"

namespace zq::pandas_datasets {

// the members every back end binds alike (core/datasets/dataset_arguments_support.h,
// core/datasets/properties_and_memos_support.h)
using datasets::annotated_property;
using datasets::dataset_segments;
using datasets::memoised_method;
using datasets::require_segment;

// the modules the dataset modules import names from
inline const char *kBaseModule = "zorq_quorvel.core.datasets.pandas.base_pandas_dataset";
inline const char *kAbstractModule = "zorq_quorvel.core.datasets.abstract_dataset";
inline const char *kUtilsModule = "zorq_quorvel.core.datasets.utils";

// The two dataset modules with a prediction cache and checksums made on first
// read. What the shared routines reach of them is declared here, below both
// modules: the dataset state (which the base and bias modules include) reads
// both prediction caches, and the checksums made on first read name either
// module, so in the modules' own headers they would close include circles
// (bias_pandas_dataset.h hands out the bias dataset class itself).
inline constexpr PackageModule simple_dataset_module{"zorq_quorvel.core.datasets.pandas.simple_pandas_dataset"};
inline constexpr PackageModule bias_dataset_module{"zorq_quorvel.core.datasets.pandas.bias_pandas_dataset"};
// SimplePandasDataset
inline ModuleObject simple_pandas_dataset_class{simple_dataset_module, "SimplePandasDataset"};
// SimplePandasPredictionCache: the simple dataset's prediction cache
inline ModuleObject simple_prediction_cache_class{simple_dataset_module, "SimplePandasPredictionCache"};
// BiasPandasPredictionCache: the bias dataset's prediction cache
inline ModuleObject bias_prediction_cache_class{bias_dataset_module, "BiasPandasPredictionCache"};

// The constructor's per-split parameters, in split order: each split's
// features, target and predictions, None by default.
inline Sig &split_parameters(Sig &sig) {
    for (const datasets::SplitKeywords &split : datasets::kSplitKeywords) {
        sig.at(split.features, "Optional[pd.DataFrame]", nb::none());
        sig.at(split.target, "Optional[pd.Series]", nb::none());
        sig.at(split.prediction, "Optional[pd.Series]", nb::none());
    }
    return sig;
}

// Whether self.<method> is the function of class `cls` bound to self: neither
// a subclass nor the instance replaced it.
inline bool bound_from(nb::handle self, const char *method, nb::handle cls) {
    nb::object bound = self.attr(method);
    return nb::hasattr(bound, "__func__") && bound.attr("__func__").is(cls.attr(method));
}

// super(cls, self)
inline nb::object super_of(nb::handle cls, nb::handle self) { return imp("builtins.super")(cls, self); }

}  // namespace zq::pandas_datasets
