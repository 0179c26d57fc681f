// Module zorq_quorvel.core.datasets.pandas.timeseries_dataset: one series over
// time held in a pandas Series or DataFrame indexed by a DatetimeIndex, with
// optional predictions, a name, an identifier and a content checksum.
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"

using namespace zq;
using zq::pds::typed_property;

ZQ_MODULE(init_core_datasets_pandas_timeseries_dataset, "zorq_quorvel.core.datasets.pandas.timeseries_dataset") {
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_timeseries_dataset");
    nb::object Abstract = abstract.attr("AbstractTimeseriesDataset");
    m.attr("AbstractTimeseriesDataset") = Abstract;

    const char *frame_or_series = "Union[pd.DataFrame, pd.Series]";
    ClassNs ns(m, "PandasTimeSeriesDataset");
    ns.method("__init__",
              Sig()
                  .self()
                  .a("data")
                  .ann(frame_or_series)
                  .at("name", "str")
                  .at("predictions", frame_or_series, nb::none())
                  .at("dataset_id", "str", nb::none())
                  .at("overall_checksum", "str", nb::none()),
              [](Args &a) {
                  nb::object self = a[0], data = a[1], name = a[2];
                  self.attr("_data") = data;
                  self.attr("_name") = name;
                  self.attr("_predictions") = a[3];
                  if (!zq::isinstance(nb::object(self.attr("_data").attr("index")), imp("pandas.DatetimeIndex")))
                      raise_value_error("'data' must be timeseries data with timeseries index");
                  if (truthy(a[4])) {
                      self.attr("_id") = a[4];
                  } else {
                      Py_hash_t h = PyObject_Hash(name.ptr());
                      if (h == -1) throw nb::python_error();
                      nb::object digits = nb::str(imp("builtins.abs")(nb::steal(PyLong_FromSsize_t(h))));
                      self.attr("_id") = nb::str(("ts_" + nb::cast<std::string>(digits)).c_str());
                  }
                  if (truthy(a[5])) {
                      self.attr("_overall_checksum") = a[5];
                  } else {
                      nb::object frame = zq::isinstance(data, imp("pandas.DataFrame")) ? data : data.attr("to_frame")();
                      self.attr("_overall_checksum") =
                          import_module("zorq_quorvel.core.datasets.utils").attr("hash_pandas_df")(frame);
                  }
                  return nb::none();
              });
    typed_property(ns, "data", frame_or_series, [](nb::handle self) -> nb::object { return self.attr("_data"); });
    typed_property(ns, "predictions", frame_or_series,
                   [](nb::handle self) -> nb::object { return self.attr("_predictions"); });
    typed_property(ns, "overall_checksum", "str",
                   [](nb::handle self) -> nb::object { return self.attr("_overall_checksum"); });
    typed_property(ns, "id", "str", [](nb::handle self) -> nb::object { return self.attr("_id"); });
    typed_property(ns, "name", "str", [](nb::handle self) -> nb::object { return self.attr("_name"); });

    m.attr("PandasTimeSeriesDataset") = ns.make(tup({Abstract}));
}
