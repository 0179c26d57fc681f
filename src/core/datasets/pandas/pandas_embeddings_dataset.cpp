// Module zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset:
// embeddings held in a pandas frame of two columns, the item column and
// "embedding", whose cells are one NumPy vector per row.
#include "core/datasets/abstract_embeddings_dataset.h"
#include "core/datasets/pandas/checksums_support.h"
#include "host/host.h"

using namespace zq;
using zq::pandas_datasets::annotated_property;
using zq::pandas_datasets::hash_frame;

namespace {

// One vector per row of `dims`, the frame of the embedding dimensions, in an
// object array. The rows are cut from one matrix in the values' common type,
// the type a row-wise pass over the frame would see; each vector is a row of
// that matrix, so no two rows share memory.
nb::object row_vectors(nb::handle dims) {
    // The copy gives the vectors a buffer of their own, so changing one in place can't reach the
    // frame passed in. An integer column beside a float64 column yields float64 vectors
    // throughout.
    nb::object matrix = kw_call(dims.attr("to_numpy"), {}, {{"copy", nb::bool_(true)}});
    nb::list rows(matrix);
    size_t count = nb::len(rows);
    // The object array is made first and filled cell by cell because building an array straight
    // from equally long rows would give a two-dimensional one, which can't serve as a single
    // column.
    nb::object vectors = imp("numpy.empty")(count, imp("builtins.object"));
    for (size_t i = 0; i < count; ++i) vectors[nb::int_(i)] = rows[i];
    return vectors;
}

void init_dataset(nb::handle self, nb::handle embeddings, nb::handle name, nb::handle item_col) {
    self.attr("_item_id") = item_col;
    nb::object shown_name = name.is_none() ? nb::object(nb::str("anonymous")) : nb::borrow(name);
    self.attr("_PandasEmbeddingsDataset__dataset_name") = shown_name;
    nb::object data = imp("pandas.DataFrame")();
    // Set before the vectors because this series gives the empty frame its index. With the vectors
    // first, the index would be 0, 1, ... and ids labelled 5, 6 would align to nothing and turn
    // into missing values.
    data[item_col] = embeddings[item_col];
    nb::list dimensions;
    // Frame order is kept: columns item_id, d0, d1 make each vector [d0, d1].
    for (nb::handle column : embeddings.attr("columns"))
        if (!py_eq(column, item_col)) dimensions.append(column);
    data[nb::str("embedding")] = row_vectors(embeddings[dimensions]);
    self.attr("data") = data;
}

nb::object backend(nb::handle) {
    return datasets::embeddings_backend_enum.get().attr("PANDAS");
}
// Hashed from `data` on this call; the result is text because identifier slices it.
nb::object checksum(nb::handle self) { return nb::str(hash_frame(self.attr("data"))); }
nb::object identifier(nb::handle self) {
    // Goes through the attribute, so a subclass's own checksum counts. "3fa91c0477" gives
    // "dataset_3fa91c04".
    nb::object head = self.attr("checksum")[nb::slice(nb::none(), nb::int_(8), nb::none())];
    return nb::str("dataset_") + head;
}
nb::object item_identifier(nb::handle self) { return self.attr("_item_id"); }
nb::object dataset_name(nb::handle self) { return self.attr("_PandasEmbeddingsDataset__dataset_name"); }
nb::object items(nb::handle self) {
    nb::list columns;
    columns.append(self.attr("_item_id"));
    // Selecting by a list of one label keeps the result a frame; the bare label would give a
    // series.
    return self.attr("data")[columns];
}
size_t number_of_items(nb::handle self) { return py_len(self.attr("data")); }
nb::object embedding_values(nb::handle self) { return self.attr("data"); }

// With duplicate ids the first row wins. The stored array itself is returned, not a copy, so
// writing to it changes `data`.
nb::object embedding_values_for(nb::handle self, nb::handle item_id) {
    nb::object data = self.attr("data");
    try {
        nb::object mask = data[self.attr("_item_id")].attr("__eq__")(item_id);
        // When no row matches, the selection is empty and iloc[0] raises the IndexError handled
        // below.
        return data[mask][nb::str("embedding")].attr("iloc")[nb::int_(0)];
    } catch (nb::python_error &error) {
        // Only IndexError means an unknown item; other errors, such as a KeyError for a missing
        // column, pass through unchanged.
        if (!error.matches(PyExc_IndexError)) throw;
        raise_from(nb::handle(PyExc_ValueError), "No item with id \"" + zq::str(item_id) + "\" in the dataset.", error);
    }
}

const char *const DATASET_DOC =
    "Embedding vectors of items, held in a pandas frame.\n\n"
    "PandasEmbeddingsDataset(embeddings, name=None, item_col=\"item_id\")\n\n"
    "Parameters:\n"
    "    embeddings: one row per item: the item column and one column per embedding dimension.\n"
    "    name=None: the dataset's name (\"anonymous\" when left out).\n"
    "    item_col=\"item_id\": the item column; every other column is a dimension.\n\n"
    "data holds the item column and an \"embedding\" column of one vector per item;\n"
    "embedding_values_for(item_id) gives one item's vector (ValueError for an unknown item).\n"
    "EmbeddingsSnapshot.scan_drift_metrics() compares two of them.";

void def_members(ClassNs &ns, nb::handle names) {
    ns.method("__init__",
              Sig().self().a("embeddings").ann("pd.DataFrame").at("name", "Optional[str]", nb::none())
                  .at("item_col", "str", nb::str("item_id")),
              &init_dataset);
    annotated_property(ns, "backend", annotation("EmbeddingsDatasetBackend", names), &backend);
    ns.property("checksum", "str", &checksum);
    ns.property("id", "str", &identifier);
    ns.property("item_identifier", "str", &item_identifier);
    ns.property("name", "str", &dataset_name);
    ns.property("items", "pd.DataFrame", &items);
    ns.property("number_of_items", "int", &number_of_items);
    ns.property("embedding_values", "pd.DataFrame", &embedding_values);
    ns.method("embedding_values_for", Sig().self().at("item_id", "int").returns("np.ndarray"), &embedding_values_for);
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_pandas_embeddings_dataset,
          "zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset") {
    // Must come before def_members, which resolves the "EmbeddingsDatasetBackend" annotation in
    // this module's dictionary, and before the base class is read from the module.
    from_import(m, "zorq_quorvel.core.datasets.abstract_embeddings_dataset",
                {"AbstractEmbeddingsDataset", "EmbeddingsDatasetBackend"});
    ClassNs ns(m, "PandasEmbeddingsDataset", DATASET_DOC);
    def_members(ns, m.attr("__dict__"));
    nb::object base =
        m.attr("AbstractEmbeddingsDataset")[nb::make_tuple(imp("pandas.DataFrame"), imp("numpy.ndarray"))];
    m.attr("PandasEmbeddingsDataset") = ns.make(nb::make_tuple(base));
}
