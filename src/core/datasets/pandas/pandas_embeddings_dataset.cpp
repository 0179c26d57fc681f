// Module zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset:
// embeddings held in a pandas frame of two columns, the item column and
// "embedding", whose cells are one NumPy vector per row.
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"

using namespace zq;
using zq::pds::typed_property;

namespace {

nb::object hash_frame(nb::handle df) {
    return import_module("zorq_quorvel.core.datasets.utils").attr("hash_pandas_df")(df);
}

// One vector per row of `dims`, the frame of the embedding dimensions, in an
// object array. The rows are cut from one matrix in the values' common type,
// the type a row-wise pass over the frame would see; each vector is a row of
// that matrix, so no two rows share memory.
nb::object row_vectors(nb::handle dims) {
    nb::object matrix = kw_call(dims.attr("to_numpy"), {}, {{"copy", nb::bool_(true)}});
    nb::object row_list = checked(PySequence_List(matrix.ptr()));
    PyObject *rows = row_list.ptr();
    Py_ssize_t n = PyList_GET_SIZE(rows);
    nb::object out = imp("numpy.empty")(n, imp("builtins.object"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object key = nb::steal(PyLong_FromSsize_t(i));
        if (PyObject_SetItem(out.ptr(), key.ptr(), PyList_GET_ITEM(rows, i)) < 0) throw nb::python_error();
    }
    return out;
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_pandas_embeddings_dataset,
          "zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset") {
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_embeddings_dataset");
    nb::object Abstract = abstract.attr("AbstractEmbeddingsDataset");
    nb::object Backend = abstract.attr("EmbeddingsDatasetBackend");
    m.attr("AbstractEmbeddingsDataset") = Abstract;
    m.attr("EmbeddingsDatasetBackend") = Backend;

    ClassNs ns(m, "PandasEmbeddingsDataset");
    ns.method("__init__",
              Sig()
                  .self()
                  .a("embeddings")
                  .ann("pd.DataFrame")
                  .at("name", "Optional[str]", nb::none())
                  .at("item_col", "str", nb::str("item_id")),
              [](Args &a) {
                  nb::object self = a[0], embeddings = a[1], name = a[2], item_col = a[3];
                  self.attr("_item_id") = item_col;
                  self.attr("_PandasEmbeddingsDataset__dataset_name") = name.is_none() ? nb::str("anonymous") : name;
                  nb::object data = imp("pandas.DataFrame")();
                  data[item_col] = embeddings[item_col];
                  nb::list dims;
                  for (nb::handle c : embeddings.attr("columns"))
                      if (!py_eq(c, item_col)) dims.append(c);
                  data[nb::str("embedding")] = row_vectors(embeddings[dims]);
                  self.attr("data") = data;
                  return nb::none();
              });
    typed_property(
        ns, "backend", "EmbeddingsDatasetBackend",
        [Backend](nb::handle) -> nb::object { return Backend.attr("PANDAS"); }, m.attr("__dict__"));
    typed_property(ns, "checksum", "str",
                   [](nb::handle self) -> nb::object { return nb::str(hash_frame(self.attr("data"))); });
    typed_property(ns, "id", "str", [](nb::handle self) -> nb::object {
        nb::object checksum = self.attr("checksum");
        nb::object head = checksum[nb::slice(nb::none(), nb::int_(8), nb::none())];
        return checked(PyNumber_Add(nb::str("dataset_").ptr(), head.ptr()));
    });
    typed_property(ns, "item_identifier", "str", [](nb::handle self) -> nb::object { return self.attr("_item_id"); });
    typed_property(ns, "name", "str", [](nb::handle self) -> nb::object {
        return self.attr("_PandasEmbeddingsDataset__dataset_name");
    });
    typed_property(ns, "items", "pd.DataFrame", [](nb::handle self) -> nb::object {
        nb::list cols;
        cols.append(self.attr("_item_id"));
        return self.attr("data")[cols];
    });
    typed_property(ns, "number_of_items", "int", [](nb::handle self) -> nb::object {
        nb::object data = self.attr("data");
        return nb::int_(nb::len(data));
    });
    typed_property(ns, "embedding_values", "pd.DataFrame",
                   [](nb::handle self) -> nb::object { return self.attr("data"); });
    ns.method("embedding_values_for", Sig().self().at("item_id", "int").returns("np.ndarray"),
              [](Args &a) -> nb::object {
                  nb::object self = a[0], item_id = a[1];
                  nb::object data = self.attr("data");
                  try {
                      nb::object mask = data[self.attr("_item_id")].attr("__eq__")(item_id);
                      return data[mask][nb::str("embedding")].attr("iloc")[nb::int_(0)];
                  } catch (nb::python_error &e) {
                      if (!e.matches(PyExc_IndexError)) throw;
                      raise_from(nb::handle(PyExc_ValueError),
                                 "No item with id \"" + str(item_id) + "\" in the dataset.", e);
                  }
              });

    nb::object base = Abstract[tup({imp("pandas.DataFrame"), imp("numpy.ndarray")})];
    m.attr("PandasEmbeddingsDataset") = ns.make(tup({base}));
}
