// zorq_quorvel.engine.entities.test_config.entity_test as C++: the test configuration record.
#pragma once

#include "host/host.h"

namespace zq::test_config {

inline constexpr PackageModule entity_test_module{"zorq_quorvel.engine.entities.test_config.entity_test"};
// Category: the text enum of the test families
inline ModuleObject category_enum{entity_test_module, "Category"};
// EntityTest: the pydantic record of one test configuration
inline ModuleObject entity_test_class{entity_test_module, "EntityTest"};
// FeatureType: the text enum of the feature kinds a test names
inline ModuleObject feature_type_enum{entity_test_module, "FeatureType"};

}  // namespace zq::test_config
