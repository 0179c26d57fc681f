// Package zorq_quorvel.engine.interfaces.test_recommenders: the recommender
// interface.
#include "host/host.h"

using namespace zq;

// Re-exports BaseTestRecommender from its module, so callers can import it from the package, and
// lists it as the sole public name.
ZQ_PACKAGE(init_engine_interfaces_test_recommenders, "zorq_quorvel.engine.interfaces.test_recommenders") {
    from_import(m, "zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender", {"BaseTestRecommender"});
    set_all(m, {"BaseTestRecommender"});
}
