// Module zorq_quorvel.spark.datasets.base_spark_embeddings_dataset: item
// embeddings held in a Spark frame. The dimension columns are packed into one
// vector column "embedding" beside the item column; the checksum is the
// decimal text of the frame's hash, computed at every access.
#include "core/datasets/abstract_embeddings_dataset.h"
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"

using namespace zq;

namespace {

// Packs a frame of item vectors into a two-column Spark frame once, in the constructor, and keeps
// it in `data`, which the lookup, count and hash members query. Members reach one another through
// Python attributes: the id reads the checksum and the item count reads `items`. Spark plans the
// transform and the selection lazily, so counting or fetching a row starts a Spark job. The module
// body imports the abstract base and the frame types first, because the class is built from them.
const char *kNameField = "_SparkEmbeddingsDataset__dataset_name";

void init_dataset(nb::handle self, nb::handle embeddings, nb::handle name, nb::handle item_col) {
    self.attr("_item_id") = item_col;
    nb::setattr(self, kNameField, name.is_none() ? nb::object(nb::str("anonymous")) : nb::borrow(name));
    nb::list inputs;
    // Every column but the item column becomes a dimension, in frame order: item_id, d0, d1 gives
    // the inputs d0, d1. A text column left in the frame makes the assembler fail, as it takes
    // numeric, boolean and vector input.
    for (nb::handle column : embeddings.attr("columns"))
        if (!py_eq(column, item_col)) inputs.append(column);
    nb::object assembler = kw_call(imp("pyspark.ml.feature.VectorAssembler"), {},
                                   {{"inputCols", inputs}, {"outputCol", nb::str("embedding")}});
    nb::object assembled = assembler.attr("transform")(embeddings);
    self.attr("data") = assembled.attr("select")(spark::column(item_col), spark::column(nb::str("embedding")));
}

nb::object backend(nb::handle) {
    return datasets::embeddings_backend_enum.get().attr("SPARK");
}

nb::object checksum(nb::handle self) {
    nb::object value = spark::hash_df(self.attr("data"));
    return nb::str(value);
}

nb::object identifier(nb::handle self) {
    // Takes at most eight characters: the checksum "1234567890" gives "dataset_12345678", and a
    // minus sign would use one of the eight.
    std::string text = nb::cast<std::string>(self.attr("checksum"));
    return nb::str(("dataset_" + text.substr(0, 8)).c_str());
}

nb::object item_identifier(nb::handle self) { return self.attr("_item_id"); }
nb::object dataset_name(nb::handle self) { return nb::getattr(self, kNameField); }
nb::object items(nb::handle self) { return spark::select_column(self.attr("data"), self.attr("_item_id")); }
// No distinct is applied here, so an item id that occurs on two rows is counted twice.
nb::object number_of_items(nb::handle self) { return self.attr("items").attr("count")(); }
nb::object embedding_values(nb::handle self) { return self.attr("data"); }

nb::object embedding_values_for(nb::handle self, nb::handle item_id) {
    nb::object item = imp("pyspark.sql.functions.col")(self.attr("_item_id"));
    // Calling `__eq__` on the Spark column yields a filter expression, not a Python truth value.
    nb::object rows = self.attr("data").attr("filter")(item.attr("__eq__")(item_id)).attr("select")("embedding");
    // first() gives None when no row matches, which becomes the ValueError below. With duplicate
    // ids it gives one of the rows, in no promised order.
    nb::object row = rows.attr("first")();
    if (row.is_none()) raise_value_error("No item with id \"" + zq::str(item_id) + "\" in the dataset.");
    // The row holds only the selected "embedding" column, so index 0 is the vector.
    return getitem(row, 0);
}

void def_members(ClassNs &ns) {
    ns.method("__init__",
              Sig().self().a("embeddings").ann(nb::str("SparkDataFrame")).at("name", "Optional[str]", nb::none())
                  .at("item_col", "str", nb::str("item_id")),
              &init_dataset);
    ns.property("backend", "EmbeddingsDatasetBackend", &backend);
    ns.property("checksum", "str", &checksum);
    ns.property("id", "str", &identifier);
    ns.property("item_identifier", "str", &item_identifier);
    ns.property("name", "str", &dataset_name);
    ns.property("items", "SparkDataFrame", &items);
    ns.property("number_of_items", "int", &number_of_items);
    ns.property("embedding_values", "SparkDataFrame", &embedding_values);
    ns.method("embedding_values_for", Sig().self().at("item_id", "int").returns(nb::str("DenseVector")),
              &embedding_values_for);
}

}  // namespace

ZQ_MODULE(init_spark_datasets_base_spark_embeddings_dataset,
          "zorq_quorvel.spark.datasets.base_spark_embeddings_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.abstract_embeddings_dataset",
                {"AbstractEmbeddingsDataset", "EmbeddingsDatasetBackend"});
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    m.attr("DenseVector") = imp("pyspark.ml.linalg.DenseVector");
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"hash_df"});
    ClassNs ns(m, "SparkEmbeddingsDataset");
    def_members(ns);
    nb::object base = m.attr("AbstractEmbeddingsDataset")[nb::make_tuple(m.attr("SparkDataFrame"), m.attr("DenseVector"))];
    m.attr("SparkEmbeddingsDataset") = ns.make(nb::make_tuple(base));
}
