// Package zorq_quorvel.core.pipelines: the pipeline framework and the
// pipelines built on it.
#include "host/host.h"

ZQ_PACKAGE(init_core_pipelines, "zorq_quorvel.core.pipelines") {}
