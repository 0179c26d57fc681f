// zorq_quorvel.engine.implementations.test_recommenders.recommender_repository as C++: the recommenders of a scan.
#pragma once

#include "host/host.h"

namespace zq::recommenders {

inline constexpr PackageModule recommender_repository_module{"zorq_quorvel.engine.implementations.test_recommenders.recommender_repository"};
// RecommenderRepository: asks every recommender for the tests of a state
inline ModuleObject recommender_repository_class{recommender_repository_module, "RecommenderRepository"};

}  // namespace zq::recommenders
