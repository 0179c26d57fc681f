// Package zorq_quorvel.engine: the code inspector for data pipelines.
// Importing it applies the logging library's basic configuration at level
// INFO (records to standard error); a process that configured its logging
// before keeps its own.
#include "host/host.h"

ZQ_PACKAGE(init_engine, "zorq_quorvel.engine") {
    zq::kw_call(zq::imp("logging.basicConfig"), {}, {{"level", zq::imp("logging.INFO")}});
}
