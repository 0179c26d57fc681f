// Module zorq_quorvel.core.datasets.backend: the data library behind a dataset.
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_core_datasets_backend, "zorq_quorvel.core.datasets.backend") {
    m.attr("DataBackend") = make_enum(m, "DataBackend",
                                      {
                                          {"PANDAS", nb::int_(0)},
                                          {"SPARK", nb::int_(1)},
                                      });
}
