// Module zorq_quorvel.spark.datasets.base_spark_timeseries_dataset: a time
// series (and optionally a model's predictions for it) held in Spark frames,
// handed on untouched. The checksum is the signed hexadecimal text of the
// data frame's hash, computed at every access.
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"

using namespace zq;

namespace {

// Keeps a data frame, an optional predictions frame and the column names exactly as passed, and
// gives them back through properties. It does not check that the named columns exist. Work on the
// data happens in overall_checksum; the id and the checksum method read it through the Python
// attribute, so each call hashes the frame again. The module body imports the abstract base and
// the frame class before it makes the class from them.
void init_dataset(nb::handle self, nb::handle data, nb::handle name, nb::handle predictions, nb::handle time_col,
                  nb::handle value_col, nb::handle id_col) {
    self.attr("_data") = data;
    self.attr("_name") = name;
    self.attr("_predictions") = predictions;
    self.attr("_time_col") = time_col;
    self.attr("_value_col") = value_col;
    self.attr("_id_col") = id_col;
}

nb::object data(nb::handle self) { return self.attr("_data"); }
nb::object predictions(nb::handle self) { return self.attr("_predictions"); }
nb::object time_identifier(nb::handle self) { return self.attr("_time_col"); }
nb::object value_identifier(nb::handle self) { return self.attr("_value_col"); }
nb::object id_identifier(nb::handle self) { return self.attr("_id_col"); }
// A plain string, not a member of a backend enum as in the embeddings and recommender datasets, so
// comparisons must be made with text.
nb::object backend(nb::handle) { return nb::str("SPARK_TIMESERIES"); }

// format(hash_df(data), "x"): lower-case hexadecimal, a minus sign when negative
nb::object overall_checksum(nb::handle self) {
    // Only the data frame is hashed: changing the predictions, the name or the column names leaves
    // the checksum and the id as they were.
    nb::object value = spark::hash_df(self.attr("_data"));
    return imp("builtins.format")(value, "x");
}

nb::object dataset_name(nb::handle self) { return self.attr("_name"); }

nb::object identifier(nb::handle self) {
    // A minus sign uses one of the eight characters: "-1a2b3c4d5e" gives "ts_-1a2b3c4". A shorter
    // text is used whole.
    std::string text = nb::cast<std::string>(self.attr("overall_checksum"));
    return nb::str(("ts_" + text.substr(0, 8)).c_str());
}

// Unlike overall_checksum, which is a property, this is bound as a method and must be called. Its
// one entry, "full_data", holds the same text.
nb::object checksum(nb::handle self) {
    nb::dict sums;
    sums["full_data"] = self.attr("overall_checksum");
    return sums;
}

void def_members(ClassNs &ns) {
    // The parameters follow the order of init_dataset, with the predictions third, ahead of the
    // column names. Only `data` has no default.
    ns.method("__init__",
              Sig().self().a("data").ann(nb::str("SparkDataFrame")).at("name", "str", nb::str("SparkTimeSeriesDataset"))
                  .a("predictions", nb::none()).ann(nb::str("SparkDataFrame"))
                  .at("time_col", "str", nb::str("timestamp")).at("value_col", "str", nb::str("value"))
                  .at("id_col", "Optional[str]", nb::none()),
              &init_dataset);
    ns.property("data", "SparkDataFrame", &data);
    ns.property("predictions", "SparkDataFrame", &predictions);
    ns.property("time_identifier", "str", &time_identifier);
    ns.property("value_identifier", "str", &value_identifier);
    ns.property("id_identifier", "Optional[str]", &id_identifier);
    ns.property("backend", &backend);
    ns.property("overall_checksum", "str", &overall_checksum);
    ns.property("name", "str", &dataset_name);
    ns.property("id", "str", &identifier);
    ns.method("checksum", Sig().self().returns("Dict[str, str]"), &checksum);
}

}  // namespace

ZQ_MODULE(init_spark_datasets_base_spark_timeseries_dataset,
          "zorq_quorvel.spark.datasets.base_spark_timeseries_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.abstract_timeseries_dataset", {"AbstractTimeseriesDataset"});
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"hash_df"});
    ClassNs ns(m, "SparkTimeSeriesDataset");
    def_members(ns);
    // The abstract base takes a single type parameter here, and is read from the module, so its
    // import has to come first.
    m.attr("SparkTimeSeriesDataset") =
        ns.make(nb::make_tuple(m.attr("AbstractTimeseriesDataset")[m.attr("SparkDataFrame")]));
}
