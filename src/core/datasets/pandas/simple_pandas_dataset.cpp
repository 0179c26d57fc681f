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
            nb::object masks = self.attr("_eval_cache");
            if (!masks.is_none() && contains(masks, cond)) {
                nb::object mask = masks[cond];
                if (is_row_mask(mask, py_len(frame))) return take(frame, as_positional_mask(mask));
            }
            return conditions::query_rows(frame, cond);
        },
        {"", "SimplePandasPredictionCache._query_cache", ""});
    nb::object memo = imp("functools.lru_cache")(nb::arg("maxsize") = 128)(lookup);

    ns.method("__init__",
              Sig().self().at("df", "pd.DataFrame").at("target_label", "str").at("predicted_label", "str"),
              [](Args &a) {
                  nb::object self = a[0];
                  self.attr("_cache_generation") = nb::int_(0);
                  self.attr("_eval_cache") = nb::none();
                  self.attr("set_cache")(a[1], a[2], a[3]);
                  return nb::none();
              });
    ns.method("get_cache_query", Sig().self().a("condition"), [memo](Args &a) {
        nb::object self = a[0];
        return memo(self, self.attr("_cache_generation"), a[1]);
    });
    ns.method("get_data", Sig().self().at("condition", "str", nb::str("")).returns("pd.DataFrame"),
              [](Args &a) -> nb::object {
                  if (is_empty_text(a[1])) return a[0].attr("_cache");
                  return a[0].attr("get_cache_query")(a[1]);
              });
    ns.method("get_target", Sig().self().at("condition", "str", nb::str("")).returns("Union[pd.Series, str]"),
              [](Args &a) -> nb::object {
                  nb::object self = a[0];
                  nb::object rows = is_empty_text(a[1]) ? self.attr("_cache") : self.attr("get_cache_query")(a[1]);
                  return rows[self.attr("_target_label")];
              });
    ns.method("get_protected",
              Sig().self().at("condition", "str", nb::str("")).returns("Optional[Union[pd.Series, str]]"),
              [](Args &) { return nb::none(); });
    ns.method("get_predicted", Sig().self().at("condition", "str", nb::str("")).returns("Union[pd.Series, str]"),
              [](Args &a) -> nb::object {
                  nb::object self = a[0];
                  nb::object rows = is_empty_text(a[1]) ? self.attr("_cache") : self.attr("get_cache_query")(a[1]);
                  return rows[self.attr("_predicted_label")];
              });
    ns.method("set_eval_cache", Sig().self().at("eval_cache", "Dict[str, Any]"), [](Args &a) {
        nb::object self = a[0];
        self.attr("_eval_cache") = a[1];
        self.attr("_cache_generation") = py_add(self.attr("_cache_generation"), nb::int_(1));
        return nb::none();
    });
    ns.method("set_cache",
              Sig().self().at("df", "pd.DataFrame").at("target_label", "str").at("predicted_label", "str"),
              [](Args &a) {
                  nb::object self = a[0];
                  self.attr("_cache") = a[1].attr("reset_index")(nb::arg("drop") = true);
                  self.attr("_target_label") = a[2];
                  self.attr("_predicted_label") = a[3];
                  self.attr("_cache_generation") = py_add(self.attr("_cache_generation"), nb::int_(1));
                  return nb::none();
              });

    nb::object generic = PredictionCache[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
    return ns.make(tup({generic}));
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_simple_pandas_dataset, "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset") {
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    nb::module_ simple = import_module("zorq_quorvel.core.datasets.simple_dataset");
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_dataset");
    nb::module_ base = import_module(kBaseModule);

    m.attr("hash_pandas_df") = utils.attr("hash_pandas_df");
    m.attr("SimpleDataset") = simple.attr("SimpleDataset");
    m.attr("AbstractDataset") = abstract.attr("AbstractDataset");
    m.attr("DatasetSegment") = abstract.attr("DatasetSegment");
    m.attr("PredictionCache") = abstract.attr("PredictionCache");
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
                  if (!py_eq(self.attr("number_of_samples"), other.attr("number_of_samples")))
                      return nb::bool_(false);
                  nb::object mine, theirs;
                  if (!py_eq(feature, self.attr("target_name"))) {
                      mine = self.attr("feature")(feature);
                      theirs = other.attr("feature")(feature);
                  } else {
                      mine = self.attr("target");
                      theirs = other.attr("target");
                  }
                  return nb::bool_(same_values(mine.attr("to_numpy")(), theirs.attr("to_numpy")()));
              });

    ns.method("filter",
              Sig().self().at("condition", "str").a("dataset_segment", DatasetSegment.attr("ALL"))
                  .ann(DatasetSegment).returns(nb::str("SimplePandasDataset")),
              [self_cls, DatasetSegment](Args &a) -> nb::object {
                  nb::object self = a[0], cond = a[1], segment = a[2];
                  bool all = py_eq(segment, DatasetSegment.attr("ALL"));
                  struct Split {
                      const char *member, *frame, *x, *y;
                  };
                  const Split splits[] = {{"TRAINING", "_all_training", "_x_train", "_y_train"},
                                          {"VALIDATION", "_all_validation", "_x_valid", "_y_valid"},
                                          {"TESTING", "_all_testing", "_x_test", "_y_test"}};
                  nb::object parts[3][2];
                  for (int i = 0; i < 3; ++i) {
                      nb::object x = self.attr(splits[i].x), y = self.attr(splits[i].y);
                      bool selected = all || py_eq(segment, DatasetSegment.attr(splits[i].member));
                      if (selected && !is_empty_text(cond)) {
                          nb::object mask = pandas_mask(self.attr(splits[i].frame), cond);
                          x = take(x, mask);
                          y = take(y, mask);
                      }
                      parts[i][0] = x;
                      parts[i][1] = y;
                  }
                  nb::dict kw;
                  kw["x_train"] = parts[0][0];
                  kw["y_train"] = parts[0][1];
                  kw["x_valid"] = parts[1][0];
                  kw["y_valid"] = parts[1][1];
                  kw["x_test"] = parts[2][0];
                  kw["y_test"] = parts[2][1];
                  kw["feature_names"] = self.attr("all_feature_names");
                  kw["categorical_features"] = self.attr("categorical_features");
                  kw["continuous_features"] = self.attr("continuous_features");
                  kw["date_features"] = self.attr("date_feature_names");
                  kw["id_features"] = self.attr("id_feature_names");
                  kw["history"] = self.attr("history");
                  kw["name"] = nb::str((str(self.attr("name")) + "|" + str(cond)).c_str());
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
                  nb::object existing = self.attr("_prediction_cache");
                  if (existing.is_none()) {
                      nb::object cache = Cache(rows, self.attr("target_name"), pred_name);
                      self.attr("_prediction_cache") = cache;
                      cache.attr("set_eval_cache")(self.attr("_eval_cache")[DatasetSegment.attr("VALIDATION")]);
                  } else {
                      existing.attr("set_cache")(rows, self.attr("target_name"), pred_name);
                  }
                  return nb::none();
              });

    nb::dict names;
    names["SimplePandasPredictionCache"] = Cache;
    ns.method("get_predictions_cache", Sig().self().returns(T("Optional[SimplePandasPredictionCache]", names)),
              [](Args &a) { return a[0].attr("_prediction_cache"); });

    nb::object generic =
        simple.attr("SimpleDataset")[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
    nb::object cls = ns.make(tup({Mixin, generic}));
    *self_cls = cls;
    m.attr("SimplePandasDataset") = cls;
}
