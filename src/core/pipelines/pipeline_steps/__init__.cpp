// Package zorq_quorvel.core.pipelines.pipeline_steps: steps and helpers that
// the analysis pipelines share. Its modules are imported where they are used.
#include "host/host.h"

ZQ_PACKAGE(init_core_pipelines_pipeline_steps, "zorq_quorvel.core.pipelines.pipeline_steps") {}
