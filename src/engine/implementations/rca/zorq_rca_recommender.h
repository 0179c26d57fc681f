// zorq_quorvel.engine.implementations.rca.zorq_rca_recommender as C++: the recommender of root-cause plans.
#pragma once

#include "host/host.h"

namespace zq::rca_steps {

inline constexpr PackageModule zorq_rca_recommender_module{"zorq_quorvel.engine.implementations.rca.zorq_rca_recommender"};
// ZorqRCARecommender: the root-cause plan of a test, from the shipped pool
inline ModuleObject zorq_rca_recommender_class{zorq_rca_recommender_module, "ZorqRCARecommender"};

}  // namespace zq::rca_steps
