// Module zorq_quorvel.core.datasets.simple_dataset: the kind of a tabular
// dataset without a protected attribute.
#include "core/datasets/interface_decl_support.h"

using namespace zq;

// Takes AbstractDataset into the module, publishes the type variables T and S there, and makes
// SimpleDataset an abstract class over AbstractDataset[T, S] with no members of its own; the base
// must be imported before it is subscripted.
ZQ_MODULE(init_core_datasets_simple_dataset, "zorq_quorvel.core.datasets.simple_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.abstract_dataset", {"AbstractDataset"});
    nb::object AbstractDataset = m.attr("AbstractDataset");

    nb::object type_t = datasets::type_var(m, "T");
    nb::object type_s = datasets::type_var(m, "S");
    m.attr("T") = type_t;
    m.attr("S") = type_s;

    ClassNs ns(m, "SimpleDataset", "Abstract simple dataset class");
    m.attr("SimpleDataset") = ns.make_abc(AbstractDataset[tup({type_t, type_s})]);
}
