// Package zorq_quorvel.engine.test_pool: the catalogue of test
// configurations shipped as package data in its folder `config`.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_test_pool, "zorq_quorvel.engine.test_pool") {
    from_import(m, "zorq_quorvel.engine.test_pool.config_test_pool", {"ConfigTestPool"});
    set_all(m, {"ConfigTestPool"});
}
