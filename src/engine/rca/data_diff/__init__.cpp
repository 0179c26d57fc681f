// Package zorq_quorvel.engine.rca.data_diff: statistics that compare the data
// states along a model's lineage chains. Its modules are imported by their
// full paths; the package itself exports nothing.
#include "host/host.h"

ZQ_PACKAGE(init_engine_rca_data_diff, "zorq_quorvel.engine.rca.data_diff") {}
