// The members every concrete tabular dataset class binds beside its mixin's
// (SimplePandasDataset, BiasPandasDataset, SimpleSparkDataset,
// BiasSparkDataset): filter, compare_feature, cache_predictions and
// get_predictions_cache, as one table. Each class fills a ConcreteMembers
// with its bodies and the annotations its own signatures carry, and hands it
// to bind_concrete_members, which declares each member's signature and
// documentation once for all four.
#pragma once

#include "host/host.h"

namespace zq::datasets {

struct ConcreteMembers {
    // the dataset of the rows where `condition` holds in the segment's splits
    using Filter = nb::object (*)(nb::handle self, nb::handle condition, nb::handle dataset_segment);
    // whether `afeature` holds the same values in both datasets
    using CompareFeature = nb::object (*)(nb::handle self, nb::handle other_dataset, nb::handle afeature);
    // stores the rows of `predictions` where `condition` holds in the cache
    using CachePredictions = void (*)(nb::handle self, nb::handle predictions, nb::handle prediction_name,
                                      nb::handle condition);
    // the prediction cache, None before the first cache_predictions
    using PredictionsCache = nb::object (*)(nb::handle self);

    Filter filter = nullptr;
    CompareFeature compare_feature = nullptr;
    CachePredictions cache_predictions = nullptr;
    PredictionsCache get_predictions_cache = nullptr;

    // The annotations the classes write differently. An invalid object
    // leaves the annotation (or the default) out.
    // filter's result: the class's own name
    const char *dataset_class = nullptr;
    // compare_feature's other_dataset, and its result
    nb::object other_dataset_annotation, compare_feature_returns;
    // cache_predictions' predictions, and the default of its condition
    nb::object predictions_annotation, condition_default;
    // get_predictions_cache's result: the class's prediction cache
    nb::object predictions_cache_returns;
};

// Binds the four members of `members` into the class of `ns`, in the order
// compare_feature, filter, cache_predictions, get_predictions_cache.
void bind_concrete_members(ClassNs &ns, const ConcreteMembers &members);

}  // namespace zq::datasets
