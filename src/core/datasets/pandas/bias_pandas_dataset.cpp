// Module zorq_quorvel.core.datasets.pandas.bias_pandas_dataset: the pandas
// dataset with a protected attribute, and its prediction cache.
//
// Conditions: every condition is evaluated by query_eval, which takes pandas
// expressions and the older form with quoted column names ("age" > 30) and
// selects, for a pandas expression, the rows that the dataset's own masks
// select. Masks the dataset already holds for its validation split serve
// pandas expressions only, so a text selects the same rows whichever road
// answers it.
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"

using namespace zq;
using namespace zq::pds;

namespace {

const char *const kSharedInitParams[] = {"x_train",     "y_train",         "prediction_train",      "x_valid",
                                         "y_valid",     "prediction_valid", "x_test",               "y_test",
                                         "prediction_test", "id_features", "date_features",         "target_name",
                                         "prediction_name", "target_categorical", "prediction_categorical", "name"};

nb::object list_of(nb::handle o) { return imp("builtins.list")(o); }

nb::object prediction_cache_class(nb::module_ &m, nb::handle PredictionCache) {
    ClassNs ns(m, "BiasPandasPredictionCache");

    // One memo of 128 results for all caches of the process, keyed by the
    // cache, its generation (advanced whenever its frame, labels or masks are
    // replaced) and the condition.
    nb::object lookup = fn(
        m, "_query_cache", Sig().a("cache").a("generation").a("condition"),
        [](Args &a) -> nb::object {
            nb::object self = a[0], cond = a[2];
            nb::object frame = self.attr("_cache");
            nb::object masks = self.attr("_eval_cache");
            if (!is_legacy_text(cond)) {
                nb::object rows = rows_of_stored_mask(frame, masks, cond);
                if (rows.is_valid()) return rows;
            }
            return take(frame, condition_mask(frame, cond));
        },
        {"", "BiasPandasPredictionCache._query_cache", ""});
    nb::object memo = memo128(lookup);

    Sig labels = Sig()
                     .self()
                     .at("df", "pd.DataFrame")
                     .at("target_label", "str")
                     .at("protected_label", "str")
                     .at("predicted_label", "str");

    ns.method("__init__", labels, cache_init);
    ns.method("get_cache_query", Sig().self().at("condition", "str"), cache_query(memo));
    cache_accessors(ns, "_protected_label");
    ns.method("set_cache", labels, cache_setter({"_target_label", "_protected_label", "_predicted_label"}));

    return ns.make(tup({pandas_generic(PredictionCache)}));
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_bias_pandas_dataset, "zorq_quorvel.core.datasets.pandas.bias_pandas_dataset") {
    nb::module_ typing = import_module("typing");
    from_import(m, typing, {"Any", "Dict", "Iterator", "List", "Optional", "Tuple", "Union"});
    m.attr("lru_cache") = imp("functools.lru_cache");
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::module_ profiles = import_module("zorq_quorvel.core.datasets.dataprofile");
    from_import(m, profiles, {"DataProfile", "FeatureType"});
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_dataset");
    from_import(m, abstract, {"AbstractDataset", "PredictionCache", "DatasetSegment"});
    nb::module_ bias = import_module("zorq_quorvel.core.datasets.bias_dataset");
    m.attr("BiasDataset") = bias.attr("BiasDataset");
    m.attr("hash_pandas_df") = import_module("zorq_quorvel.core.datasets.utils").attr("hash_pandas_df");
    nb::module_ base = import_module(kBaseModule);
    from_import(m, base, {"BasePandasDatasetMixin", "query_eval"});

    nb::object DatasetSegment = abstract.attr("DatasetSegment");
    nb::object BiasDataset = bias.attr("BiasDataset");
    nb::object Mixin = base.attr("BasePandasDatasetMixin");
    nb::object Categorical = profiles.attr("FeatureType").attr("Categorical");

    nb::object Cache = prediction_cache_class(m, abstract.attr("PredictionCache"));
    m.attr("BiasPandasPredictionCache") = Cache;

    Slot self_cls = slot();
    ClassNs ns(m, "BiasPandasDataset");

    // ------------------------------------------------------------ construction
    Sig init = Sig()
                   .self()
                   .at("x_train", "Optional[pd.DataFrame]", nb::none())
                   .at("y_train", "Optional[pd.Series]", nb::none())
                   .at("protected_train", "Optional[pd.Series]", nb::none())
                   .at("prediction_train", "Optional[pd.Series]", nb::none())
                   .at("x_valid", "Optional[pd.DataFrame]", nb::none())
                   .at("y_valid", "Optional[pd.Series]", nb::none())
                   .at("protected_valid", "Optional[pd.Series]", nb::none())
                   .at("prediction_valid", "Optional[pd.Series]", nb::none())
                   .at("x_test", "Optional[pd.DataFrame]", nb::none())
                   .at("y_test", "Optional[pd.Series]", nb::none())
                   .at("protected_test", "Optional[pd.Series]", nb::none())
                   .at("prediction_test", "Optional[pd.Series]", nb::none())
                   .at("col", "Optional[Dict[str, List]]", nb::none())
                   .at("distances_train", "Optional[np.ndarray]", nb::none())
                   .at("indices_train", "Optional[np.ndarray]", nb::none())
                   .at("distances_valid", "Optional[np.ndarray]", nb::none())
                   .at("indices_valid", "Optional[np.ndarray]", nb::none())
                   .at("history", "Optional[List]", nb::none())
                   .at("target_name", "Optional[str]", nb::none())
                   .at("target_categorical", "bool", nb::bool_(true))
                   .at("protected_name", "Optional[str]", nb::none())
                   .at("prediction_name", "Optional[str]", nb::none())
                   .at("prediction_categorical", "bool", nb::bool_(true))
                   .at("id_features", "Optional[List[str]]", nb::none())
                   .at("date_features", "Optional[List[str]]", nb::none())
                   .at("name", "Optional[str]", nb::none())
                   .at("is_algorithmic", "bool", nb::bool_(false));

    const char *init_doc =
        "A pandas dataset with a protected attribute.\n\n"
        "        x_train, x_valid, x_test: features of the training, validation and test splits\n"
        "        y_train, y_valid, y_test: labels of the splits\n"
        "        protected_train, protected_valid, protected_test: protected attribute values of the splits,\n"
        "            one per row of the split's features\n"
        "        distances_train, indices_train, distances_valid, indices_valid: for each training (validation)\n"
        "            row, the distances to and the row indices of its 100 nearest neighbours\n"
        "        col: the column dictionary, with the feature names under \"features_col\", the categorical\n"
        "            ones under \"cat_col\" and the continuous ones under \"cont_col\"\n";

    ns.method(
        "__init__", init,
        [m, self_cls](Args &a) {
            nb::object self = a[0];
            nb::object col = a["col"];
            if (col.is_none()) raise_value_error("col must not be None");
            nb::object history = a["history"];
            if (history.is_none()) history = nb::list();

            nb::dict kw;
            kw["feature_names"] = col["features_col"];
            kw["categorical_features"] = col["cat_col"];
            kw["continuous_features"] = col["cont_col"];
            for (const char *p : kSharedInitParams) kw[p] = a[p];
            call_kw(super_of(*self_cls, self).attr("__init__"), nb::tuple(), kw);

            nb::object pname = a["protected_name"];
            if (pname.is_none()) pname = nb::str("protected");
            self.attr("_protected_name") = pname;

            for (const SplitFields &s : kSplitFields) {
                nb::object given = a[s.protected_kw];
                nb::object stored;
                if (given.is_none()) {
                    stored = imp("pandas.Series")(nb::arg("dtype") = "int64", nb::arg("name") = pname);
                } else {
                    stored = given.attr("reset_index")(nb::arg("drop") = true);
                }
                // A protected value belongs to each row of the split; any other
                // count would leave rows without one (or values without a row).
                size_t rows = py_len(self.attr(s.features)), values = py_len(stored);
                if (rows != values)
                    raise_value_error("The protected attribute of the " + std::string(s.label) + " split has " +
                                      std::to_string(values) + " values, but the split has " +
                                      std::to_string(rows) + " rows.");
                self.attr(s.protected_field) = stored;
            }

            self.attr("col") = col;
            for (const SplitFields &s : kSplitFields) set_column(self.attr(s.all), pname, self.attr(s.protected_field));
            for (const char *p : {"distances_train", "indices_train", "distances_valid", "indices_valid"})
                self.attr(p) = a[p];

            // checksums
            bool algorithmic = truthy(a["is_algorithmic"]);
            nb::dict checksum;
            nb::object total = nb::int_(0);
            for (const char *key : {"x_train", "x_valid", "x_test"}) {
                std::string field = std::string("_") + key;
                nb::object h = nb::int_(0);
                if (!algorithmic) {
                    h = part_hash(m, self.attr(field.c_str()));
                    total = py_add(total, h);
                }
                checksum[key] = hex_text(h);
            }
            std::vector<std::pair<const char *, const char *>> parts = {
                {"y_train", "_y_train"}, {"protected_train", "_protected_train"},
                {"y_valid", "_y_valid"}, {"protected_valid", "_protected_valid"},
                {"y_test", "_y_test"},   {"protected_test", "_protected_test"}};
            if (truthy(self.attr("has_predictions"))) {
                parts.push_back({"prediction_train", "_prediction_train"});
                parts.push_back({"prediction_valid", "_prediction_valid"});
                parts.push_back({"prediction_test", "_prediction_test"});
            }
            if (!algorithmic) {
                for (auto &[key, field] : parts) {
                    nb::object h = part_hash(m, self.attr(field).attr("to_frame")());
                    total = py_add(total, h);
                    checksum[key] = hex_text(h);
                }
            }
            self.attr("_checksum") = checksum;
            self.attr("_overall_checksum") = hex_text(low128(total));

            nb::object own = history.attr("copy")();
            nb::object name = self.attr("name");
            own.attr("append")(nb::make_tuple(self.attr("id"), name.is_none() ? nb::object(nb::str("")) : name,
                                              self.attr("_checksum")));
            self.attr("_history") = own;
            self.attr("_prediction_cache") = nb::none();
            return nb::none();
        },
        init_doc);

    // ------------------------------------------------------------ accessors
    typed_property(ns, "protected_name", "str", [](nb::handle s) { return nb::object(s.attr("_protected_name")); });
    typed_property(ns, "protected_training", "pd.Series",
                   [](nb::handle s) { return nb::object(s.attr("_protected_train")); });
    typed_property(ns, "protected_validation", "pd.Series",
                   [](nb::handle s) { return nb::object(s.attr("_protected_valid")); });
    typed_property(ns, "protected_testing", "pd.Series",
                   [](nb::handle s) { return nb::object(s.attr("_protected_test")); });
    typed_property(ns, "protected", "pd.Series", [](nb::handle s) -> nb::object {
        nb::list parts;
        parts.append(s.attr("_protected_train"));
        parts.append(s.attr("_protected_valid"));
        parts.append(s.attr("_protected_test"));
        return imp("pandas.concat")(parts, nb::arg("axis") = 0, nb::arg("ignore_index") = true);
    });

    ns.method("get_dataset_history", Sig().self(), [](Args &a) { return nb::object(a[0].attr("history")); });
    ns.method("get_dataset_checksum", Sig().self(), [](Args &a) { return nb::object(a[0].attr("_checksum")); });
    ns.method("to_dataframe", Sig().self(), [self_cls](Args &a) {
        nb::object self = a[0];
        nb::object df = super_of(*self_cls, self).attr("to_dataframe")();
        nb::list parts;
        parts.append(self.attr("protected_training"));
        parts.append(self.attr("protected_validation"));
        parts.append(self.attr("protected_testing"));
        set_column(df, self.attr("protected_name"), imp("numpy.concatenate")(parts));
        return df.attr("convert_dtypes")();
    });

    // ------------------------------------------------------------ profiles and segment data
    ns.method("generate_data_profile",
              Sig().self().at("group_by", "Optional[str]", nb::none()).ann(annotation("Optional[str]"))
                  .returns(profiles.attr("DataProfile")),
              [self_cls, Categorical](Args &a) {
                  nb::object self = a[0];
                  nb::object profile =
                      super_of(*self_cls, self).attr("generate_data_profile")(nb::arg("group_by") = a[1]);
                  nb::object pname = self.attr("protected_name");
                  // A protected column kept among the features already has a
                  // profile without condition; the protected one replaces it,
                  // so the column keeps one profile, typed categorical.
                  nb::object existing = profile.attr("feature_profiles");
                  size_t n = py_len(existing);
                  for (size_t i = 0; i < n; ++i) {
                      nb::object fp = existing[nb::int_(i)];
                      if (py_eq(fp.attr("feature"), pname) && fp.attr("condition").is_none()) {
                          existing.attr("pop")(nb::int_(i));
                          break;
                      }
                  }
                  nb::object values = self.attr("protected").attr("to_list")();
                  nb::object fp = self.attr("get_feature_profile")(pname, values, nb::arg("atype") = Categorical);
                  profile.attr("add_feature_profile")(fp);
                  return profile;
              });

    nb::object segment_data = fn(
        nb::handle(), "get_segment_data",
        Sig().self().at("name", "str").a("dataset_segment", DatasetSegment.attr("ALL")).ann(DatasetSegment)
            .at("mask", "str", nb::str("")),
        [self_cls, DatasetSegment](Args &a) -> nb::object {
            nb::object self = a[0], name = a[1], segment = a[2], mask = a[3];
            if (!py_eq(name, self.attr("protected_name"))) {
                return super_of(*self_cls, self)
                    .attr("get_segment_data")(nb::arg("name") = name, nb::arg("dataset_segment") = segment,
                                              nb::arg("mask") = mask);
            }
            nb::object selected;
            if (!is_empty_text(mask)) selected = self.attr("get_eval")(segment, mask);
            nb::object values;
            if (py_eq(segment, DatasetSegment.attr("TRAINING")))
                values = self.attr("protected_training");
            else if (py_eq(segment, DatasetSegment.attr("VALIDATION")))
                values = self.attr("protected_validation");
            else if (py_eq(segment, DatasetSegment.attr("TESTING")))
                values = self.attr("protected_testing");
            else
                values = self.attr("protected");
            if (!selected.is_valid()) return values;
            return take(values, require_row_mask(selected, py_len(values), mask));
        },
        {"zorq_quorvel.core.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset.get_segment_data", ""});
    ns.ns["get_segment_data"] = memo128(segment_data);

    // ------------------------------------------------------------ comparison and checks
    ns.method("compare_feature",
              Sig().self().a("other_dataset").ann(nb::str("AbstractDataset")).at("afeature", "str"),
              [BiasDataset](Args &a) -> nb::object {
                  nb::object self = a[0], other = a[1], feature = a[2];
                  if (!same_sample_count(self, other)) return nb::bool_(false);
                  if (py_eq(feature, self.attr("protected_name"))) {
                      if (!zq::isinstance(other, BiasDataset)) return nb::bool_(false);
                      return nb::bool_(same_values(self.attr("protected").attr("to_numpy")(),
                                                   other.attr("protected").attr("to_numpy")()));
                  }
                  return nb::bool_(same_feature(self, other, feature));
              });

    ns.method(
        "check_column_ordering_violations",
        Sig().self().at("gt_feature", "str").at("lt_feature", "str")
            .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterator"),
        [](Args &a) -> nb::object {
            nb::object self = a[0], gt = a[1], lt = a[2], ids = a[3];
            nb::object names = self.attr("all_feature_names");
            nb::object pname = self.attr("protected_name"), tname = self.attr("target_name");
            for (nb::handle f : {nb::handle(gt), nb::handle(lt)}) {
                if (!contains(names, f) && !py_eq(f, pname) && !py_eq(f, tname))
                    raise_value_error("Feature or target " + str(f) + " does not exist.");
            }
            nb::object df = imp("pandas.DataFrame")(self.attr("all_features"), nb::arg("columns") = names);
            set_column(df, tname, self.attr("target").attr("to_numpy")());
            set_column(df, pname, self.attr("protected").attr("to_numpy")());

            if (ids.is_none()) ids = self.attr("id_feature_names");
            nb::object id_names = self.attr("id_feature_names");
            nb::list chosen;
            for (nb::handle i : ids) {
                if (!contains(id_names, i)) raise_value_error(str(i) + " is not a valid id feature.");
                chosen.append(i);
            }
            const char *id_col = "order_violation_id";
            if (py_len(chosen) > 0) {
                // the record identifier names the row by its identifier values:
                // name=value, joined with "|"
                nb::object text;
                for (nb::handle i : chosen) {
                    nb::object part_text =
                        py_add(nb::str((str(i) + "=").c_str()), df[i].attr("astype")(imp("builtins.str")));
                    text = text.is_valid() ? py_add(py_add(text, nb::str("|")), part_text) : part_text;
                }
                set_column(df, nb::str(id_col), text);
            } else {
                set_column(df, nb::str(id_col), imp("numpy.arange")(py_len(df)));
            }
            nb::object violating;
            {
                // a comparison with a missing value is simply false
                NumpyErrstate quiet;
                violating = df[lt].attr("__gt__")(df[gt]);
            }
            nb::list columns;
            nb::str id_name(id_col);
            for (nb::handle c : {nb::handle(id_name), nb::handle(lt), nb::handle(gt)})
                if (!contains(columns, c)) columns.append(c);
            nb::object rows = df.attr("loc")[nb::make_tuple(violating, columns)];
            return rows.attr("iterrows")();
        });

    ns.method("get_protected_metric_calculation_params",
              Sig().self().at("mask", "str", nb::str("")).returns("Any"),
              [](Args &a) -> nb::object {
                  nb::object self = a[0], mask = a[1];
                  nb::object values = self.attr("protected_validation");
                  if (!is_empty_text(mask)) {
                      values = take(values, condition_mask(self.attr("_x_valid"), mask));
                  }
                  return values.attr("reset_index")(nb::arg("drop") = true);
              });

    // ------------------------------------------------------------ filter and prediction cache
    ns.method(
        "filter",
        Sig().self().at("condition", "str").a("dataset_segment", DatasetSegment.attr("ALL")).ann(DatasetSegment)
            .returns(nb::str("BiasPandasDataset")),
        [self_cls, DatasetSegment](Args &a) -> nb::object {
            nb::object self = a[0], cond = a[1], segment = a[2];
            nb::dict kw;
            filtered_splits(self, cond, segment, DatasetSegment, condition_mask, true, kw);
            nb::dict col;
            col["features_col"] = list_of(self.attr("all_feature_names"));
            col["cat_col"] = list_of(self.attr("categorical_features"));
            col["cont_col"] = list_of(self.attr("continuous_features"));
            kw["col"] = col;
            kw["date_features"] = list_of(self.attr("date_feature_names"));
            kw["id_features"] = list_of(self.attr("id_feature_names"));
            kw["history"] = self.attr("history");
            kw["name"] = filtered_name(self, cond);
            kw["protected_name"] = self.attr("protected_name");
            kw["target_name"] = self.attr("target_name");
            kw["target_categorical"] = self.attr("target_categorical");
            kw["is_algorithmic"] = nb::bool_(true);
            return call_kw(*self_cls, nb::tuple(), kw);
        });

    ns.method("cache_predictions",
              Sig().self().at("predictions", "pd.DataFrame").at("prediction_name", "str")
                  .at("condition", "str", nb::str("")).returns(nb::none()),
              [Cache, DatasetSegment](Args &a) {
                  nb::object self = a[0], predictions = a[1], pred_name = a[2], cond = a[3];
                  nb::object rows = predictions;
                  if (!is_empty_text(cond)) rows = take(predictions, condition_mask(predictions, cond));
                  store_predictions(self, Cache, DatasetSegment, rows,
                                    {self.attr("target_name"), self.attr("protected_name"), pred_name});
                  return nb::none();
              });

    predictions_cache_getter(ns, "BiasPandasPredictionCache", Cache);

    nb::object cls = ns.make(tup({Mixin, pandas_generic(BiasDataset)}));
    *self_cls = cls;
    m.attr("BiasPandasDataset") = cls;
}
