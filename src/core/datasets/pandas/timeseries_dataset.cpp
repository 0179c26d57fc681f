// Module zorq_quorvel.core.datasets.pandas.timeseries_dataset: one series over
// time held in a pandas Series or DataFrame indexed by a DatetimeIndex, with
// optional predictions, a name, an identifier and a content checksum.
#include "core/datasets/pandas/checksums_support.h"
#include "host/host.h"

#include <string>

using namespace zq;
using zq::pandas_datasets::hash_frame;

namespace {

// Wraps a time-indexed pandas object in a Python class whose constructor does all the work: it
// stores the data, checks the index, and settles the identifier and checksum. The properties then
// hand back those stored attributes unchanged.
const char *kFrameOrSeries = "Union[pd.DataFrame, pd.Series]";

// "ts_" and the digits of the name's hash (without sign).
nb::object identifier_from_name(nb::handle name) {
    // A result of -1 always means a Python error, such as an unhashable name, because successful
    // hashes never take that value.
    Py_hash_t hash = PyObject_Hash(name.ptr());
    if (hash == -1) throw nb::python_error();
    // The absolute value is taken on a Python integer, as the lowest 64-bit value has no positive
    // counterpart in C++. A hash of -42 gives "ts_42".
    nb::object digits = nb::str(imp("builtins.abs")(nb::int_((long long)hash)));
    return nb::str("ts_") + digits;
}

void init_dataset(nb::handle self, nb::handle data, nb::handle name, nb::handle predictions, nb::handle dataset_id,
                  nb::handle overall_checksum) {
    self.attr("_data") = data;
    self.attr("_name") = name;
    self.attr("_predictions") = predictions;
    if (!zq::isinstance(nb::object(self.attr("_data").attr("index")), imp("pandas.DatetimeIndex")))
        raise_value_error("'data' must be timeseries data with timeseries index");
    // An empty `dataset_id` counts as not given, like None. The name is hashed only in that case.
    self.attr("_id") = truthy(dataset_id) ? nb::borrow(dataset_id) : identifier_from_name(name);
    // A given checksum is stored as it is, without comparing it to the data, and saves the
    // hashing.
    if (truthy(overall_checksum)) {
        self.attr("_overall_checksum") = overall_checksum;
    } else {
        bool is_frame = zq::isinstance(data, imp("pandas.DataFrame"));
        // A Series becomes a one-column frame for hash_frame. Predictions and name do not enter
        // the checksum.
        nb::object frame = is_frame ? nb::borrow(data) : nb::object(data.attr("to_frame")());
        self.attr("_overall_checksum") = hash_frame(frame);
    }
}

nb::object data(nb::handle self) { return self.attr("_data"); }
nb::object predictions(nb::handle self) { return self.attr("_predictions"); }
nb::object overall_checksum(nb::handle self) { return self.attr("_overall_checksum"); }
nb::object identifier(nb::handle self) { return self.attr("_id"); }
nb::object dataset_name(nb::handle self) { return self.attr("_name"); }

void def_members(ClassNs &ns) {
    ns.method("__init__",
              Sig().self().a("data").ann(kFrameOrSeries).at("name", "str").at("predictions", kFrameOrSeries, nb::none())
                  .at("dataset_id", "str", nb::none()).at("overall_checksum", "str", nb::none()),
              &init_dataset);
    ns.property("data", kFrameOrSeries, &data);
    ns.property("predictions", kFrameOrSeries, &predictions);
    ns.property("overall_checksum", "str", &overall_checksum);
    ns.property("id", "str", &identifier);
    ns.property("name", "str", &dataset_name);
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_timeseries_dataset, "zorq_quorvel.core.datasets.pandas.timeseries_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.abstract_timeseries_dataset", {"AbstractTimeseriesDataset"});
    ClassNs ns(m, "PandasTimeSeriesDataset");
    def_members(ns);
    m.attr("PandasTimeSeriesDataset") = ns.make(nb::make_tuple(m.attr("AbstractTimeseriesDataset")));
}
