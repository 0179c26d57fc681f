// Package zorq_quorvel.core.metrics.encodings: the encoding metric family.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics_encodings, "zorq_quorvel.core.metrics.encodings") {
    from_import(m, "zorq_quorvel.core.metrics.encodings.metrics",
                {"ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric", "hypercube_iou",
                 "proxy_encoding_metric"});
    set_all(m, {"ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric", "hypercube_iou",
                "proxy_encoding_metric"});
}
