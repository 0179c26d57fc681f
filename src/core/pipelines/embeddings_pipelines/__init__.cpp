// Package zorq_quorvel.core.pipelines.embeddings_pipelines: the scan pipeline
// of embeddings drift.
#include "host/host.h"

using namespace zq;

// Importing the package loads the pipeline's own module, takes its class from there and makes that
// the one publicly listed name.
ZQ_PACKAGE(init_core_pipelines_embeddings_pipelines, "zorq_quorvel.core.pipelines.embeddings_pipelines") {
    from_import(m, "zorq_quorvel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline",
                {"EmbeddingsDriftScanPipeline"});
    set_all(m, {"EmbeddingsDriftScanPipeline"});
}
