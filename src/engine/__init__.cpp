// Package zorq_quorvel.engine: the code inspector for data pipelines.
// Importing it sets the root logging level to INFO.
#include "host/host.h"

ZQ_PACKAGE(init_engine, "zorq_quorvel.engine") {
    zq::imp("logging.getLogger")().attr("setLevel")(zq::imp("logging.INFO"));
}
