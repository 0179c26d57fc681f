// Package zorq_quorvel.engine.implementations.rca: the root-cause recommender,
// the rules of a plan's walk and the lineage runner.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_implementations_rca, "zorq_quorvel.engine.implementations.rca") {
    from_import(m, "zorq_quorvel.engine.implementations.rca.zorq_rca_runner", {"ZorqLineageRCARunner"});
    from_import(m, "zorq_quorvel.engine.implementations.rca.zorq_rca_recommender", {"ZorqRCARecommender"});
    set_all(m, {"ZorqLineageRCARunner", "ZorqRCARecommender"});
}
