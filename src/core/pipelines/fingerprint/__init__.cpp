// Package zorq_quorvel.core.pipelines.fingerprint: dataset fingerprints, their
// comparison and the guessing of table relations.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines_fingerprint, "zorq_quorvel.core.pipelines.fingerprint") {
    from_import(m, "zorq_quorvel.core.pipelines.fingerprint.fingerprint",
                {"FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"});
    set_all(m, {"FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"});
}
