// Package zorq_quorvel.engine: the code inspector for data pipelines.
// Importing it sets the root logger's level to INFO and adds no handler, so
// nothing is written until the program configures its own logging; a process
// that configured its logging before (the root logger has a handler) keeps
// its own level.
#include "host/host.h"

namespace {

void root_level_info() {
    nb::object root = zq::imp("logging.getLogger")();
    if (nb::len(nb::object(root.attr("handlers"))) == 0) root.attr("setLevel")(zq::imp("logging.INFO"));
}

}  // namespace

ZQ_PACKAGE(init_engine, "zorq_quorvel.engine") { root_level_info(); }
