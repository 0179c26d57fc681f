// zorq_quorvel.engine.entities.rca_config.rca_config as C++: the root-cause plan, its pool entry and the test contexts.
#pragma once

#include "host/host.h"

namespace zq::rca_plan {

inline constexpr PackageModule rca_config_module{"zorq_quorvel.engine.entities.rca_config.rca_config"};
// ZorqTestContext: the context a root-cause test runs in
inline ModuleObject test_context_class{rca_config_module, "ZorqTestContext"};
// RCAConfig: the root-cause plan
inline ModuleObject rca_config_class{rca_config_module, "RCAConfig"};
// ZorqDataset: a dataset of the plan, as the scanner captured it
inline ModuleObject dataset_record_class{rca_config_module, "ZorqDataset"};
// LineageTransitionOption: the text enum of the lineage transitions
inline ModuleObject lineage_transition_enum{rca_config_module, "LineageTransitionOption"};
// RCARecommenderConfig: an entry of the root-cause pool
inline ModuleObject recommender_config_class{rca_config_module, "RCARecommenderConfig"};
// ZorqModel: the model of the plan, as the scanner captured it
inline ModuleObject model_record_class{rca_config_module, "ZorqModel"};
// TransitionCondition: when a transition of the plan is taken (success, failure, either)
inline ModuleObject transition_condition_enum{rca_config_module, "TransitionCondition"};
// ZorqRCATransitionOptions: the options of one transition
inline ModuleObject transition_options_class{rca_config_module, "ZorqRCATransitionOptions"};

// ZorqTestContext.from_test: the context a test's configuration names, its
// data states found in the scan results.
nb::object test_context_from_test(nb::handle test_config, nb::handle scan_results);

}  // namespace zq::rca_plan
