// Module zorq_quorvel.core.datasets.backend: the data library behind a dataset.
#include "core/datasets/backend.h"
#include "host/host.h"

using namespace zq;

// Defines the DataBackend enumeration for this module, with PANDAS as 0 and SPARK as 1, through
// data_backend_enum, the handle declared in the header.
ZQ_MODULE(init_core_datasets_backend, "zorq_quorvel.core.datasets.backend") {
    datasets::data_backend_enum.define(m, make_enum(m, "DataBackend",
                                      {
                                          {"PANDAS", nb::int_(0)},
                                          {"SPARK", nb::int_(1)},
                                      }));
}
