// Package zorq_quorvel.engine.entities.test_config: the test configuration record.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_entities_test_config, "zorq_quorvel.engine.entities.test_config") {
    // TestCondition, which entity_test also defines, is not among these names; code that needs it
    // goes to that module.
    from_import(m, "zorq_quorvel.engine.entities.test_config.entity_test", {"Category", "EntityTest", "FeatureType"});
    set_all(m, {"Category", "EntityTest", "FeatureType"});
}
