// Package zorq_quorvel.engine.rca: root-cause analysis of the engine: the
// pool of root-cause plans shipped with the package (JSON files in the folder
// `config` beside this package) and the data differential.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_rca, "zorq_quorvel.engine.rca") {
    from_import(m, "zorq_quorvel.engine.rca.rca_config_pool", {"RCAConfigTestPool"});
    set_all(m, {"RCAConfigTestPool"});
}
