// What the feature, target and concept drift pipelines share: the store a
// pipeline works in, the interval the caller gave, and the checks of their
// constructors.
#pragma once

#include "core/pipelines/pipeline.h"
#include "core/store.h"
#include "host/caller_records.h"
#include "host/host.h"

#include <string>

namespace zq::drift_pipelines {

// The given store; else a child of the parent pipeline's store; else a new one.
inline nb::object chosen_store(nb::handle store, nb::handle parent_pipeline) {
    if (!store.is_none()) return nb::borrow(store);
    if (!parent_pipeline.is_none())
        return kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", parent_pipeline.attr("store")}});
    return pipeline_store::store_class.get()();
}

// The interval the caller gave (a missing side takes `lower_default` or
// `upper_default`), or None when the caller gave neither side: each measure
// then has its own default.
inline nb::object caller_interval(nb::handle lower, nb::handle upper, double lower_default, double upper_default) {
    if (lower.is_none() && upper.is_none()) return nb::none();
    return nb::make_tuple(lower.is_none() ? nb::object(nb::float_(lower_default)) : nb::borrow(lower),
                          upper.is_none() ? nb::object(nb::float_(upper_default)) : nb::borrow(upper));
}

inline void check_flags(nb::handle ignore_upper, nb::handle ignore_lower) {
    if (truthy(ignore_upper) && truthy(ignore_lower)) raise_value_error("Both thresholds cannot be ignored.");
}

// The two datasets a drift pipeline or step compares.
struct DatasetPair {
    nb::object base, comparison;
};

// The (base, comparison) pair a caller gave as `datasets`; anything else is
// refused naming the argument.
inline DatasetPair dataset_pair(nb::handle datasets) {
    auto [base, comparison] = record_fields<2>(datasets, "The argument datasets", "a pair (base dataset, comparison dataset)");
    return {base, comparison};
}

// Sets `datasets`, `dataset1` and `dataset2` (exactly two datasets), as
// given: the steps read them through the dataset interface, so datasets of
// any back end are measured where their rows are.
inline void set_datasets(nb::handle self, nb::handle datasets) {
    DatasetPair pair = dataset_pair(datasets);
    nb::setattr(self, "datasets", datasets);
    nb::setattr(self, "dataset1", pair.base);
    nb::setattr(self, "dataset2", pair.comparison);
}

// What a drift measure returns: the measure's name and its value.
struct NamedValue {
    nb::object name, value;
};

// A measure's (name, value) result; anything else is refused naming the
// measure.
inline NamedValue measured_value(nb::handle result, nb::handle measure) {
    auto [name, value] = record_fields<2>(
        result, "The result of the drift measure " + zq::str(nb::getattr(measure, "__name__", nb::repr(measure))),
        "a pair (name, value)");
    return {name, value};
}

// The measures given, or the registered list itself when none or an empty
// list is given.
inline nb::object measures_or_registered(nb::handle module, nb::handle measures) {
    return truthy(measures) ? nb::borrow(measures) : module.attr("REGISTERED_DRIFT_MEASURES");
}

// Pipeline.__init__(self, steps=[], store=store, parent_pipeline=parent,
// **kwargs): a caller's keyword among those three is refused as the
// interpreter refuses a keyword given twice.
inline void init_base_pipeline(nb::handle self, nb::handle store, nb::handle parent_pipeline,
                               nb::dict kwargs) {
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    for (const char *taken : {"steps", "store", "parent_pipeline"})
        if (arguments.contains(taken))
            raise_type_error(std::string("Pipeline.__init__() got multiple values for keyword argument '") + taken + "'");
    arguments["steps"] = nb::list();
    arguments["store"] = store;
    arguments["parent_pipeline"] = parent_pipeline;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), arguments);
}

}  // namespace zq::drift_pipelines
