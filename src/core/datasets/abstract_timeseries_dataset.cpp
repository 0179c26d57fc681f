// Module zorq_quorvel.core.datasets.abstract_timeseries_dataset: the
// back-end-neutral interface of one univariate series over time. V is the
// back end's series type.
#include "core/datasets/interface_decl_support.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

ZQ_MODULE(init_core_datasets_abstract_timeseries_dataset, "zorq_quorvel.core.datasets.abstract_timeseries_dataset") {
    nb::dict names;
    // the type variable is named "S" and published as V
    nb::object type_v = datasets::publish(m, names, "V", datasets::type_var(m, "S"));

    ClassNs ns(m, "AbstractTimeseriesDataset");
    InterfaceDecl declare(ns, names);
    declare.property("data", "V", "The raw univariate values of the series.")
        .property("predictions", "V", "The model's predictions for the data.")
        .property("overall_checksum", "str", "Checksum over the whole dataset.")
        .property("id", "str", "Unique identifier of the dataset.")
        .property("name", "str", "Friendly name of the dataset.");
    m.attr("AbstractTimeseriesDataset") = ns.make_abc(tup({imp("abc.ABC"), imp("typing.Generic")[type_v]}));
}
