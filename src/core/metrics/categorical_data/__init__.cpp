// Package zorq_quorvel.core.metrics.categorical_data: holds the categorical-data
// family's metrics module and exports nothing itself.
#include "host/host.h"

ZQ_PACKAGE(init_core_metrics_categorical_data, "zorq_quorvel.core.metrics.categorical_data") {}
