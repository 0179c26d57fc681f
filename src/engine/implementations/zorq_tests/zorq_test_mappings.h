// zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings as C++: the
// fixed table of in-process tests (declared below the test records that
// resolve their alias in it, in engine/entities/test_config/).
#pragma once

#include "engine/entities/test_config/test_implementations_support.h"
#include "host/host.h"
