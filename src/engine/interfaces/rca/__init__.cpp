// Package zorq_quorvel.engine.interfaces.rca: the root-cause recommender and
// runner interfaces.
#include "host/host.h"

using namespace zq;

// Takes the recommender and runner classes from their two modules, so that callers can import both
// from the package; set_all names the same two.
ZQ_PACKAGE(init_engine_interfaces_rca, "zorq_quorvel.engine.interfaces.rca") {
    from_import(m, "zorq_quorvel.engine.interfaces.rca.abstract_rca_recommender", {"AbstractRCARecommender"});
    from_import(m, "zorq_quorvel.engine.interfaces.rca.abstract_rca_runner", {"AbstractRCARunner"});
    set_all(m, {"AbstractRCARecommender", "AbstractRCARunner"});
}
