// Module zorq_quorvel.core.datasets.abstract_embeddings_dataset: the
// back-end-neutral interface of embeddings data, one vector per item. T is the
// back end's table type, V the type of one embedding.
#include "core/datasets/interface_decl.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

ZQ_MODULE(init_core_datasets_abstract_embeddings_dataset, "zorq_quorvel.core.datasets.abstract_embeddings_dataset") {
    nb::object Tv = datasets::type_var(m, "T");
    nb::object Vv = datasets::type_var(m, "V");
    m.attr("T") = Tv;
    m.attr("V") = Vv;

    nb::object Backend = make_enum(m, "EmbeddingsDatasetBackend",
                                   {
                                       {"PANDAS", nb::int_(0)},
                                       {"SPARK", nb::int_(1)},
                                       {"POLARS", nb::int_(2)},
                                   });
    m.attr("EmbeddingsDatasetBackend") = Backend;

    nb::dict names;
    names["T"] = Tv;
    names["V"] = Vv;
    names["EmbeddingsDatasetBackend"] = Backend;

    ClassNs ns(m, "AbstractEmbeddingsDataset");
    InterfaceDecl d(ns, names);
    d.property("backend", "EmbeddingsDatasetBackend", "Data back end of the dataset.")
        .property("checksum", "str", "Content checksum of the stored embeddings.")
        .property("id", "str", "Identifier derived from the checksum.")
        .property("name", "str", "Name of the dataset.")
        .property("item_identifier", "str", "Name of the item column.")
        .property("items", "T", "The item column as a one-column table.")
        .property("number_of_items", "int", "Number of stored rows.")
        .property("embedding_values", "T", "The item column and one embedding vector per row.")
        .method("embedding_values_for", Sig().self().a("item_id").ann("int").returns(d.ann("V")),
                "The embedding of the first row of the given item.");
    m.attr("AbstractEmbeddingsDataset") = ns.make_abc(imp("typing.Generic")[tup({Tv, Vv})]);
}
