// Package zorq_quorvel.core.metrics.accuracy: the accuracy metric family.
#include "host/host.h"

using namespace zq;

// Taking the names from the metrics module loads it first, so the three metrics are defined and
// decorated before the package binds them; the same eight names then form its public list.
ZQ_PACKAGE(init_core_metrics_accuracy, "zorq_quorvel.core.metrics.accuracy") {
    from_import(m, "zorq_quorvel.core.metrics.accuracy.metrics",
                {"ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric", "proxy_accuracy_metric",
                 "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"});
    set_all(m, {"ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric", "proxy_accuracy_metric",
                "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"});
}
