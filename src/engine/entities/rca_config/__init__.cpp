// Package zorq_quorvel.engine.entities.rca_config: the root-cause plan, its
// pool entry and the test contexts.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_entities_rca_config, "zorq_quorvel.engine.entities.rca_config") {
    // The import runs the submodule's initialiser, so its classes exist before they are bound
    // here.
    from_import(m, "zorq_quorvel.engine.entities.rca_config.rca_config",
                {"ZorqDataset", "ZorqModel", "ZorqRCA", "ZorqRCATransitionOptions", "ZorqTestContext", "ZorqTests",
                 "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig", "TransitionCondition"});
    // Keep this list equal to the one above: a name listed only here would make a star import
    // fail.
    set_all(m, {"ZorqDataset", "ZorqModel", "ZorqRCA", "ZorqRCATransitionOptions", "ZorqTestContext", "ZorqTests",
                "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig", "TransitionCondition"});
}
