// Package zorq_quorvel.core: the core library.
#include "host/host.h"

ZQ_PACKAGE(init_core, "zorq_quorvel.core") {}
