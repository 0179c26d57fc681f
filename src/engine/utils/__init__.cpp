// Package zorq_quorvel.engine.utils: small helpers of the engine.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_utils, "zorq_quorvel.engine.utils") {
    from_import(m, "zorq_quorvel.engine.utils.semver_pydantic", {"ZorqSemanticVersion"});
    set_all(m, {"ZorqSemanticVersion"});
}
