// Module zorq_quorvel.core.datasets.abstract_embeddings_dataset: the
// back-end-neutral interface of embeddings data, one vector per item. T is the
// back end's table type, V the type of one embedding.
#include "core/datasets/abstract_embeddings_dataset.h"
#include "core/datasets/interface_decl_support.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

ZQ_MODULE(init_core_datasets_abstract_embeddings_dataset, "zorq_quorvel.core.datasets.abstract_embeddings_dataset") {
    m.attr("__doc__") = "Abstract dataset definitions for embeddings dataset class.";
    nb::dict names;
    nb::object type_t = datasets::publish(m, names, "T", datasets::type_var(m, "T"));
    nb::object type_v = datasets::publish(m, names, "V", datasets::type_var(m, "V"));
    datasets::embeddings_backend_enum.define(
        m, datasets::publish(m, names, "EmbeddingsDatasetBackend", datasets::backend_enum(m, "EmbeddingsDatasetBackend")));

    ClassNs ns(m, "AbstractEmbeddingsDataset");
    InterfaceDecl declare(ns, names);
    declare.property("backend", "EmbeddingsDatasetBackend", "Data back end of the dataset.")
        .property("checksum", "str", "Content checksum of the stored embeddings.")
        .property("id", "str", "Identifier derived from the checksum.")
        .property("name", "str", "Name of the dataset.")
        .property("item_identifier", "str", "Name of the item column.")
        .property("items", "T", "The item column as a one-column table.")
        .property("number_of_items", "int", "Number of stored rows.")
        .property("embedding_values", "T", "The item column and one embedding vector per row.")
        .method("embedding_values_for", Sig().self().a("item_id").ann("int").returns(declare.ann("V")),
                "The embedding of the first row of the given item.");
    m.attr("AbstractEmbeddingsDataset") = ns.make_abc(imp("typing.Generic")[tup({type_t, type_v})]);
}
