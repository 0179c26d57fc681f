// Module zorq_quorvel.core.datasets.pandas.simple_pandas_dataset: the pandas
// dataset for plain (non-fairness) work and its prediction cache.
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"

using namespace zq;
using namespace zq::pds;

namespace {

const char *const kSplitParams[] = {"x_train", "y_train", "prediction_train", "x_valid", "y_valid",
                                    "prediction_valid", "x_test", "y_test", "prediction_test"};

// Arguments handed to the shared initialisation, in their order.
const char *const kSharedInitParams[] = {
    "x_train",       "y_train",          "prediction_train",     "x_valid",         "y_valid",
    "prediction_valid", "x_test",        "y_test",               "prediction_test", "feature_names",
    "categorical_features", "continuous_features", "id_features", "date_features",  "history",
    "target_name",   "prediction_name",  "target_categorical",   "prediction_categorical", "name"};

nb::object prediction_cache_class(nb::module_ &m, nb::handle PredictionCache) {
    ClassNs ns(m, "SimplePandasPredictionCache");

    // One memo of 128 results for all caches of the process, keyed by the cache,
    // its generation (advanced whenever its frame or masks are replaced) and the
    // condition: results of a replaced frame are never served again.
    nb::object lookup = fn(
        m, "_query_cache",
        Sig().a("cache").a("generation").a("condition"),
        [](Args &a) -> nb::object {
            nb::object self = a[0], cond = a[2];
            nb::object frame = self.attr("_cache");
            nb::object rows = rows_of_stored_mask(frame, self.attr("_eval_cache"), cond);
            if (rows.is_valid()) return rows;
            return conditions::query_rows(frame, cond);
        },
        {"", "SimplePandasPredictionCache._query_cache", ""});
    nb::object memo = memo128(lookup);

    Sig labels = Sig().self().at("df", "pd.DataFrame").at("target_label", "str").at("predicted_label", "str");
    ns.method("__init__", labels, cache_init);
    ns.method("get_cache_query", Sig().self().a("condition"), cache_query(memo));
    cache_accessors(ns, nullptr);
    ns.method("set_cache", labels, cache_setter({"_target_label", "_predicted_label"}));

    return ns.make(tup({pandas_generic(PredictionCache)}));
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_simple_pandas_dataset, "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset") {
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    nb::module_ simple = import_module("zorq_quorvel.core.datasets.simple_dataset");
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_dataset");
    nb::module_ base = import_module(kBaseModule);

    m.attr("hash_pandas_df") = utils.attr("hash_pandas_df");
    m.attr("SimpleDataset") = simple.attr("SimpleDataset");
    from_import(m, abstract, {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    m.attr("BasePandasDatasetMixin") = base.attr("BasePandasDatasetMixin");

    nb::object DatasetSegment = abstract.attr("DatasetSegment");
    nb::object Mixin = base.attr("BasePandasDatasetMixin");

    nb::object Cache = prediction_cache_class(m, abstract.attr("PredictionCache"));
    m.attr("SimplePandasPredictionCache") = Cache;

    Slot self_cls = slot();
    ClassNs ns(m, "SimplePandasDataset", "Implementation of the Simple dataset class using pandas and numpy");

    Sig init = Sig().self();
    for (const char *p : kSplitParams)
        init.at(p, p[0] == 'x' ? "Optional[pd.DataFrame]" : "Optional[pd.Series]", nb::none());
    init.at("feature_names", "Optional[Sequence[str]]", nb::none())
        .at("categorical_features", "Optional[Sequence[str]]", nb::none())
        .at("continuous_features", "Optional[Sequence[str]]", nb::none())
        .at("date_features", "Optional[Sequence[str]]", nb::none())
        .at("id_features", "Optional[Sequence[str]]", nb::none())
        .at("history", "Optional[List]", nb::none())
        .at("target_name", "Optional[str]", nb::none())
        .at("prediction_name", "Optional[str]", nb::none())
        .at("name", "Optional[str]", nb::none())
        .at("target_categorical", "bool", nb::bool_(true))
        .at("prediction_categorical", "bool", nb::bool_(true))
        .at("is_algorithmic", "bool", nb::bool_(false));

    ns.method("__init__", init, [m, self_cls](Args &a) {
        nb::object self = a[0];
        nb::dict kw;
        for (const char *p : kSharedInitParams) kw[p] = a[p];
        call_kw(super_of(*self_cls, self).attr("__init__"), nb::tuple(), kw);

        bool algorithmic = truthy(a["is_algorithmic"]);
        nb::object checksum = self.attr("_checksum");
        nb::object total = nb::int_(0);
        auto add = [&](const char *key, nb::handle frame) {
            nb::object h = algorithmic ? nb::object(nb::int_(0)) : part_hash(m, frame);
            total = py_add(total, h);
            checksum[key] = hex_text(h);
        };
        add("x_train", self.attr("_x_train"));
        add("x_valid", self.attr("_x_valid"));
        add("x_test", self.attr("_x_test"));
        std::vector<std::pair<const char *, const char *>> series = {
            {"y_train", "_y_train"}, {"y_valid", "_y_valid"}, {"y_test", "_y_test"}};
        if (truthy(self.attr("has_predictions"))) {
            series.push_back({"prediction_train", "_prediction_train"});
            series.push_back({"prediction_valid", "_prediction_valid"});
            series.push_back({"prediction_test", "_prediction_test"});
        }
        for (auto &[key, field] : series) {
            if (algorithmic) {
                add(key, nb::handle());
            } else {
                nb::object frame = self.attr(field).attr("to_frame")();
                add(key, frame);
            }
        }
        self.attr("_overall_checksum") = hex_text(low128(total));
        self.attr("_prediction_cache") = nb::none();
        return nb::none();
    });

    ns.method("compare_feature",
              Sig().self().a("other_dataset").ann(nb::str("AbstractDataset[pd.DataFrame, pd.Series]"))
                  .at("afeature", "str").returns("bool"),
              [](Args &a) -> nb::object {
                  nb::object self = a[0], other = a[1], feature = a[2];
                  return nb::bool_(same_sample_count(self, other) && same_feature(self, other, feature));
              });

    ns.method("filter",
              Sig().self().at("condition", "str").a("dataset_segment", DatasetSegment.attr("ALL"))
                  .ann(DatasetSegment).returns(nb::str("SimplePandasDataset")),
              [self_cls, DatasetSegment](Args &a) -> nb::object {
                  nb::object self = a[0], cond = a[1], segment = a[2];
                  nb::dict kw;
                  filtered_splits(self, cond, segment, DatasetSegment, pandas_mask, false, kw);
                  kw["feature_names"] = self.attr("all_feature_names");
                  kw["categorical_features"] = self.attr("categorical_features");
                  kw["continuous_features"] = self.attr("continuous_features");
                  kw["date_features"] = self.attr("date_feature_names");
                  kw["id_features"] = self.attr("id_feature_names");
                  kw["history"] = self.attr("history");
                  kw["name"] = filtered_name(self, cond);
                  kw["target_name"] = self.attr("target_name");
                  kw["target_categorical"] = self.attr("target_categorical");
                  kw["is_algorithmic"] = nb::bool_(true);
                  return call_kw(*self_cls, nb::tuple(), kw);
              });

    ns.method("cache_predictions",
              Sig().self().at("predictions", "pd.DataFrame").at("prediction_name", "str").at("condition", "str")
                  .returns(nb::none()),
              [Cache, DatasetSegment](Args &a) {
                  nb::object self = a[0], predictions = a[1], pred_name = a[2], cond = a[3];
                  nb::object rows = predictions;
                  if (!is_empty_text(cond)) rows = conditions::query_rows(predictions, cond);
                  store_predictions(self, Cache, DatasetSegment, rows, {self.attr("target_name"), pred_name});
                  return nb::none();
              });

    predictions_cache_getter(ns, "SimplePandasPredictionCache", Cache);

    nb::object cls = ns.make(tup({Mixin, pandas_generic(simple.attr("SimpleDataset"))}));
    *self_cls = cls;
    m.attr("SimplePandasDataset") = cls;
}
