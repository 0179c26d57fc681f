// zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender as C++: the interface of the test recommenders.
#pragma once

#include "host/host.h"

namespace zq::recommenders {

inline constexpr PackageModule base_test_recommender_module{"zorq_quorvel.engine.interfaces.test_recommenders.base_test_recommender"};
// BaseTestRecommender: the abstract base of the test recommenders
inline ModuleObject base_test_recommender_class{base_test_recommender_module, "BaseTestRecommender"};

}  // namespace zq::recommenders
