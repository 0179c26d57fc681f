// Package zorq_quorvel.core.datasets.builders: the two pandas dataset builders.
#include "host/host.h"

ZQ_PACKAGE(init_core_datasets_builders, "zorq_quorvel.core.datasets.builders") {
    m.attr("SimpleDatasetBuilder") =
        zq::import_module("zorq_quorvel.core.datasets.builders.simple_dataset_builder").attr("SimpleDatasetBuilder");
    m.attr("BiasDatasetBuilder") =
        zq::import_module("zorq_quorvel.core.datasets.builders.bias_dataset_builder").attr("BiasDatasetBuilder");
    nb::list all;
    all.append("SimpleDatasetBuilder");
    all.append("BiasDatasetBuilder");
    m.attr("__all__") = all;
}
