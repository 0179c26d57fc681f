// Module zorq_quorvel.core.datasets.bias_dataset: the kind of a tabular dataset
// with a protected attribute, the column along which fairness analysis
// separates privileged from unprivileged rows.
#include "core/datasets/bias_dataset.h"
#include "core/datasets/interface_decl_support.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

// Declares BiasDataset as an abstract class generic over T and S: the type variables are published
// first, the protected properties and the metric-parameter method are declared against them, and
// the class is then made on top of SimpleDataset[T, S].
ZQ_MODULE(init_core_datasets_bias_dataset, "zorq_quorvel.core.datasets.bias_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.simple_dataset", {"SimpleDataset"});
    nb::object SimpleDataset = m.attr("SimpleDataset");

    // Holds the names that annotation texts such as "S" refer to, so both type variables go in
    // before InterfaceDecl receives it.
    nb::dict names;
    nb::object type_t = datasets::publish(m, names, "T", datasets::type_var(m, "T"));
    nb::object type_s = datasets::publish(m, names, "S", datasets::type_var(m, "S"));

    ClassNs ns(m, "BiasDataset", "Abstract bias dataset class");
    InterfaceDecl declare(ns, names);
    declare.property("protected_name", "str")
        .property("protected_training", "S")
        .property("protected_validation", "S")
        .property("protected_testing", "S")
        .property("protected", "S")
        .method("get_protected_metric_calculation_params",
                Sig().self().at("mask", "str", nb::str("")).returns(declare.ann("Any")));
    datasets::bias_dataset_class.define(m, ns.make_abc(SimpleDataset[tup({type_t, type_s})]));
}
