// zorq_quorvel.engine.interfaces.rca.abstract_rca_recommender as C++: the interface of the root-cause recommenders.
#pragma once

#include "host/host.h"

namespace zq::rca_interfaces {

inline constexpr PackageModule abstract_rca_recommender_module{"zorq_quorvel.engine.interfaces.rca.abstract_rca_recommender"};
// AbstractRCARecommender: the abstract base of the recommenders of root-cause plans
inline ModuleObject abstract_rca_recommender_class{abstract_rca_recommender_module, "AbstractRCARecommender"};

}  // namespace zq::rca_interfaces
