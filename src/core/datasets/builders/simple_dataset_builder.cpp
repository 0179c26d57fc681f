// Module zorq_quorvel.core.datasets.builders.simple_dataset_builder: the fluent
// builder of SimplePandasDataset and DatasetError, the exception of rejected
// builder input.
#include "core/datasets/builders/common.h"

using namespace zq;
using namespace zq::builders;

namespace {

const char *MIXED = " of your dataframe contain mixed types.Please fix this before creating a pandas dataset.";
const char *MIXED_TARGET = " contain mixed types.Please fix this before creating a pandas dataset.";
const char *SPLIT_NAMES[3] = {"training", "validation", "testing"};

// One-value adder: stores its argument in `attr_name` and returns the builder.
void adder(ClassNs &ns, const char *name, const char *param, const char *attr_name, const char *ann, bool returns) {
    Sig sig = Sig().self().at(param, ann);
    if (returns) sig.returns("SimpleDatasetBuilder");
    std::string attr = attr_name;
    ns.method(name, sig, [attr](Args &a) {
        nb::setattr(a[0], attr.c_str(), a[1]);
        return a[0];
    });
}

void flag(ClassNs &ns, const char *name, const char *attr_name, bool value) {
    std::string attr = attr_name;
    ns.method(name, Sig().self().returns("SimpleDatasetBuilder"), [attr, value](Args &a) {
        nb::setattr(a[0], attr.c_str(), nb::bool_(value));
        return a[0];
    });
}

// The four column-role setters: `own` is the role's list; `others` the other
// three role lists, in the order names are removed from them; `complement`
// the measurement role recomputed as every feature without another role
// (nullptr for identifiers and dates).
nb::object set_role(nb::handle m, nb::handle self, nb::handle names, const char *own,
                    std::vector<const char *> others, const char *complement, bool distinct) {
    nb::object given = pyset(names);
    nb::object features = self.attr("feature_names");
    nb::object feature_set = pyset(features);
    if (!truthy(given.attr("issubset")(feature_set))) {
        nb::object unknown = nb::steal(PyNumber_Subtract(given.ptr(), feature_set.ptr()));
        if (!unknown.is_valid()) throw nb::python_error();
        raise_dataset_error(m, "The features " + str(unknown) + " are not in the set");
    }
    nb::object own_list = self.attr(own);
    own_list.attr("clear")();
    if (distinct)
        own_list.attr("extend")(imp("builtins.dict").attr("fromkeys")(names));
    else
        own_list.attr("extend")(names);
    nb::list other_lists;
    for (const char *o : others) other_lists.append(self.attr(o));
    m.attr("ensure_mutual_exclusion")(own_list, other_lists);
    if (complement) {
        nb::object taken = pyset(own_list);
        taken.attr("update")(self.attr("id_features"));
        taken.attr("update")(self.attr("date_features"));
        nb::object target = self.attr(complement);
        target.attr("clear")();
        // feature order, each name once
        nb::object seen = imp("builtins.set")();
        for (nb::handle f : features) {
            if (contains(taken, f) || contains(seen, f)) continue;
            seen.attr("add")(f);
            target.attr("append")(f);
        }
    }
    return nb::borrow(self);
}

nb::object build_simple(nb::handle m, nb::handle self) {
    nb::object train = nb::tuple(), valid = nb::tuple(), test = nb::tuple();
    if (pylen(self.attr("splits")) > 0 && pylen(self.attr("feature_data")) > 0)
        split_positions(m, self, train, valid, test);
    if (pylen(train) == 0 && pylen(valid) == 0 && pylen(test) == 0 && pylen(self.attr("training_data")) == 0 &&
        pylen(self.attr("validation_data")) == 0 && pylen(self.attr("test_data")) == 0)
        raise_dataset_error(m, "No training, test or validation data provided.");

    nb::dict kw;
    if (pylen(train) > 0 || pylen(valid) > 0 || pylen(test) > 0) {
        nb::object asarray = imp("numpy.asarray");
        nb::object pos[3] = {asarray(train), asarray(valid), asarray(test)};
        nb::object features = self.attr("feature_data"), target = self.attr("target_data");
        const char *xs[3] = {"x_train", "x_valid", "x_test"};
        const char *ys[3] = {"y_train", "y_valid", "y_test"};
        const char *ps[3] = {"prediction_train", "prediction_valid", "prediction_test"};
        nb::object preds[3];
        for (int i = 0; i < 3; ++i) {
            nb::object pred = self.attr("prediction_data");
            preds[i] = pred.is_none() ? nb::none() : iloc(pred, pos[i]);
        }
        for (int i = 0; i < 3; ++i) {
            kw[xs[i]] = iloc(features, pos[i]);
            kw[ys[i]] = iloc(target, pos[i]);
            kw[ps[i]] = preds[i];
        }
    } else {
        kw["x_train"] = ready_made(self.attr("training_data"));
        kw["y_train"] = self.attr("training_target");
        kw["prediction_train"] = self.attr("training_prediction");
        kw["x_valid"] = ready_made(self.attr("validation_data"));
        kw["y_valid"] = self.attr("validation_target");
        kw["prediction_valid"] = self.attr("validation_prediction");
        kw["x_test"] = ready_made(self.attr("test_data"));
        kw["y_test"] = self.attr("test_target");
        kw["prediction_test"] = self.attr("test_prediction");
    }
    for (const char *k : {"feature_names", "categorical_features", "continuous_features"}) kw[k] = self.attr(k);
    kw["id_features"] = self.attr("id_features");
    kw["date_features"] = self.attr("date_features");
    kw["target_name"] = self.attr("target_name");
    kw["prediction_name"] = self.attr("prediction_name");
    kw["name"] = self.attr("name");
    kw["target_categorical"] = self.attr("target_categorical");
    kw["prediction_categorical"] = self.attr("prediction_categorical");
    return kwcall(m.attr("SimplePandasDataset"), kw);
}

// The column position of `label` in `frame`.
Py_ssize_t column_position(nb::handle frame, nb::handle label) {
    return nb::cast<Py_ssize_t>(to_list(frame.attr("columns")).attr("index")(label));
}

nb::object from_dataframe(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object x = a["x"];
    nb::object splits = a["train_valid_test_splits"], target_feature = a["target_feature"],
               prediction_feature = a["prediction_feature"], cat_features = a["cat_features"],
               cont_features = a["cont_features"], id_features = a["id_features"],
               date_features = a["date_features"], dataset_name = a["dataset_name"];

    nb::object columns = x.attr("columns");
    if (pylen(pyset(columns)) != pylen(columns)) raise_dataset_error(m, "Duplicate columns in dataframe.");

    nb::object df = x.attr("copy")();
    cls.attr("smart_convert_dataframe")(df, date_features, a["convert_date_cols"], a["datetime_format"]);
    columns = df.attr("columns");

    Py_ssize_t target_pos;
    nb::object target_name;
    if (truthy(target_feature)) {
        if (!contains(columns, target_feature))
            raise_dataset_error(m, "Target feature " + str(target_feature) + " not present in dataframe.");
        target_pos = column_position(df, target_feature);
        target_name = target_feature;
    } else {
        if (pylen(columns) == 0) raise_dataset_error(m, "No feature data provided.");
        target_pos = pylen(columns) - 1;
        target_name = columns[nb::int_(target_pos)];
    }
    Py_ssize_t prediction_pos = -1;
    if (!prediction_feature.is_none()) {
        if (!contains(columns, prediction_feature))
            raise_dataset_error(m, "Prediction feature " + str(prediction_feature) + " not present in dataframe.");
        prediction_pos = column_position(df, prediction_feature);
    }
    nb::list excluded;
    excluded.append(columns[nb::int_(target_pos)]);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    nb::object features = without_columns(df, excluded);

    // the role guess divides by the number of rows
    if (pylen(df) == 0) raise_dataset_error(m, "No feature data provided.");
    bool target_continuous = false;
    nb::object categorical = infer_roles(m, df, target_pos, target_name, features, cat_features, cont_features,
                                         id_features, date_features, features.attr("columns"), target_continuous);

    nb::object b = cls();
    b.attr("add_feature_names")(to_list(features.attr("columns")));
    b.attr("add_target_name")(columns[nb::int_(target_pos)]);
    b.attr("add_feature_data")(features);
    b.attr("add_target_data")(iloc(df, tup({slice(0, PY_SSIZE_T_MAX), nb::int_(target_pos)})));
    nb::dict seed;
    seed["random_seed"] = a["random_seed"];
    call_kw(b.attr("add_train_test_valid_splits"), tup({splits}), seed);
    b.attr("add_id_features")(id_features.is_none() ? nb::object(nb::list()) : id_features);
    b.attr("add_date_features")(date_features.is_none() ? nb::object(nb::list()) : date_features);
    b.attr("add_categorical_features")(to_list(categorical));
    if (!prediction_feature.is_none()) {
        b.attr("add_prediction_name")(prediction_feature);
        b.attr("add_prediction_data")(iloc(df, tup({slice(0, PY_SSIZE_T_MAX), nb::int_(prediction_pos)})));
    }
    if (target_continuous) b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b.attr("add_name")(dataset_name);
    return b;
}

nb::object from_split_dataframes(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object frames[3] = {a["training"], a["validation"], a["testing"]};
    nb::object target_feature = a["target_feature"], prediction_feature = a["prediction_feature"],
               cat_features = a["cat_features"], cont_features = a["cont_features"],
               id_features = a["id_features"], date_features = a["date_features"], dataset_name = a["dataset_name"];
    const char *duplicate[3] = {"Duplicate columns in training dataframe.", "Duplicate columns in validation dataframe.",
                                "Duplicate columns in testing dataframe."};
    const char *foreign[3] = {"", "Validation dataframe contains columns not in training dataframe",
                              "Testing dataframe contains columns not in training dataframe"};

    nb::object column_list;
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (frames[i].is_none()) continue;
        any = true;
        nb::object cols = frames[i].attr("columns");
        column_list = to_list(imp("builtins.dict").attr("fromkeys")(cols));
        if (pylen(pyset(cols)) != pylen(cols)) raise_dataset_error(m, duplicate[i]);
        if (i > 0 && !frames[0].is_none()) {
            nb::object extra = nb::steal(PyNumber_Subtract(pyset(cols).ptr(), pyset(frames[0].attr("columns")).ptr()));
            if (!extra.is_valid()) throw nb::python_error();
            if (pylen(extra) > 0) raise_dataset_error(m, foreign[i]);
        }
    }
    if (!any) raise_dataset_error(m, "No feature data provided.");

    nb::object parts[3];
    for (int i = 0; i < 3; ++i) {
        if (frames[i].is_none()) {
            nb::dict kw;
            kw["columns"] = column_list;
            parts[i] = kwcall(imp("pandas.DataFrame"), kw);
        } else {
            parts[i] = frames[i].attr("copy")();
        }
    }
    nb::object convert = cls.attr("smart_convert_dataframe");
    for (int i = 0; i < 3; ++i) convert(parts[i], date_features, a["convert_date_cols"], a["datetime_format"]);

    nb::list stacked;
    nb::dict drop;
    drop["drop"] = true;
    for (int i = 0; i < 3; ++i) stacked.append(call_kw(parts[i].attr("reset_index"), nb::tuple(), drop));
    nb::object combined = imp("pandas.concat")(stacked);
    if (pylen(combined) == 0) raise_dataset_error(m, "No feature data provided.");
    Py_ssize_t n[3] = {pylen(parts[0]), pylen(parts[1]), pylen(parts[2])};
    nb::object rows[3] = {slice(0, n[0]), slice(n[0], n[0] + n[1]), slice(n[0] + n[1], n[0] + n[1] + n[2])};

    nb::object columns = combined.attr("columns");
    Py_ssize_t target_pos;
    nb::object target_name;
    if (!target_feature.is_none()) {
        if (!contains(columns, target_feature))
            raise_dataset_error(m, "Target feature " + str(target_feature) + " not present in dataframes.");
        target_pos = column_position(combined, target_feature);
        target_name = target_feature;
    } else {
        if (pylen(columns) == 0) raise_dataset_error(m, "No feature data provided.");
        target_pos = pylen(columns) - 1;
        target_name = imp("builtins.str")(columns[nb::int_(target_pos)]);
    }
    Py_ssize_t prediction_pos = -1;
    if (!prediction_feature.is_none()) {
        if (!contains(columns, prediction_feature))
            raise_dataset_error(m, "Prediction feature " + str(prediction_feature) + " not present in dataframe.");
        prediction_pos = column_position(combined, prediction_feature);
    }
    nb::list excluded;
    excluded.append(columns[nb::int_(target_pos)]);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    nb::object features = without_columns(combined, excluded);

    bool target_continuous = false;
    nb::object categorical = infer_roles(m, combined, target_pos, target_name, features, cat_features, cont_features,
                                         id_features, date_features, column_list, target_continuous);

    nb::object b = cls();
    b.attr("add_feature_names")(to_list(features.attr("columns")));
    b.attr("add_target_name")(target_name);
    const char *fx[3] = {"add_feature_training_data", "add_feature_validation_data", "add_feature_test_data"};
    const char *fy[3] = {"add_target_training_data", "add_target_validation_data", "add_target_test_data"};
    const char *fp[3] = {"add_prediction_training_data", "add_prediction_validation_data", "add_prediction_test_data"};
    for (int i = 0; i < 3; ++i) {
        b.attr(fx[i])(iloc(features, rows[i]));
        b.attr(fy[i])(iloc(combined, tup({rows[i], nb::int_(target_pos)})));
    }
    b.attr("add_id_features")(id_features.is_none() ? nb::object(nb::list()) : id_features);
    b.attr("add_date_features")(date_features.is_none() ? nb::object(nb::list()) : date_features);
    // an object array keeps the labels as they are (no conversion to text)
    nb::dict object_dtype;
    object_dtype["dtype"] = imp("builtins.object");
    b.attr("add_categorical_features")(call_kw(imp("numpy.asarray"), tup({to_list(categorical)}), object_dtype));
    if (!prediction_feature.is_none()) {
        b.attr("add_prediction_name")(prediction_feature);
        for (int i = 0; i < 3; ++i) b.attr(fp[i])(iloc(combined, tup({rows[i], nb::int_(prediction_pos)})));
    }
    if (target_continuous) b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b.attr("add_name")(dataset_name);
    return b;
}

// The number of columns of a two-dimensional array.
Py_ssize_t ncols(nb::handle arr) { return nb::cast<Py_ssize_t>(arr.attr("shape")[nb::int_(1)]); }

nb::object frame_of(nb::handle arr, nb::handle names) {
    nb::dict kw;
    kw["columns"] = names;
    return call_kw(imp("pandas.DataFrame"), tup({arr}), kw);
}

}  // namespace

ZQ_MODULE(init_core_datasets_builders_simple_dataset_builder,
          "zorq_quorvel.core.datasets.builders.simple_dataset_builder") {
    // the module's namespace, as its imports bind it
    m.attr("OrderedDict") = imp("collections.OrderedDict");
    for (const char *n : {"List", "Optional", "Tuple"}) m.attr(n) = imp("typing").attr(n);
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::module_ config = import_module("zorq_quorvel.core.config");
    m.attr("use_config_for_missing_args") = config.attr("use_config_for_missing_args");
    m.attr("use_config_section_for_missing_args") = config.attr("use_config_section_for_missing_args");
    m.attr("is_datetime") = imp("pandas.api.types.is_datetime64_any_dtype");
    m.attr("SimpleDataset") = import_module("zorq_quorvel.core.datasets.simple_dataset").attr("SimpleDataset");
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    for (const char *n : {"ensure_mutual_exclusion", "split_dataset", "detect_mixed_types", "guess_cont_cat_col"})
        m.attr(n) = utils.attr(n);
    m.attr("SimplePandasDataset") = import_module("zorq_quorvel.core.datasets.pandas").attr("SimplePandasDataset");

    m.attr("DatasetError") =
        make_exception(m, "DatasetError", nb::handle(PyExc_Exception), "Base class for dataset errors");

    nb::object g = m.attr("__dict__");
    auto ann = [&](const char *e) { return T(e, g); };

    ClassNs ns(m, "SimpleDatasetBuilder");
    ns.method("__init__", Sig().self(), [](Args &a) {
        a[0].attr("reset")();
        return nb::none();
    });
    ns.method("reset", Sig().self().returns("SimpleDatasetBuilder"), [](Args &a) {
        nb::handle s = a[0];
        nb::object frame = imp("pandas.DataFrame");
        nb::setattr(s, "feature_data", frame());
        nb::setattr(s, "target_data", empty_int64_series());
        nb::setattr(s, "prediction_data", nb::none());
        nb::setattr(s, "name", nb::str(""));
        nb::setattr(s, "training_data", frame());
        nb::setattr(s, "validation_data", frame());
        nb::setattr(s, "test_data", frame());
        nb::setattr(s, "training_target", empty_int64_series());
        nb::setattr(s, "validation_target", empty_int64_series());
        nb::setattr(s, "test_target", empty_int64_series());
        nb::setattr(s, "training_prediction", nb::none());
        nb::setattr(s, "validation_prediction", nb::none());
        nb::setattr(s, "test_prediction", nb::none());
        for (const char *l : {"feature_names", "categorical_features", "continuous_features", "date_features",
                              "id_features"})
            nb::setattr(s, l, nb::list());
        nb::setattr(s, "target_name", nb::str(""));
        nb::setattr(s, "prediction_name", nb::none());
        nb::setattr(s, "target_categorical", nb::bool_(true));
        nb::setattr(s, "prediction_categorical", nb::bool_(true));
        nb::setattr(s, "splits", nb::tuple());
        return nb::borrow(s);
    });
    adder(ns, "add_name", "dataset_name", "name", "str", true);
    adder(ns, "add_target_name", "target_name", "target_name", "str", true);
    adder(ns, "add_prediction_name", "prediction_name", "prediction_name", "str", true);
    adder(ns, "add_feature_names", "feature_names", "feature_names", "List[str]", true);
    adder(ns, "add_feature_training_data", "training_data", "training_data", "pd.DataFrame", true);
    adder(ns, "add_target_training_data", "target_training_data", "training_target", "pd.Series", true);
    adder(ns, "add_prediction_training_data", "training_data", "training_prediction", "pd.Series", true);
    adder(ns, "add_feature_validation_data", "validation_data", "validation_data", "pd.DataFrame", true);
    adder(ns, "add_target_validation_data", "target_validation_data", "validation_target", "pd.Series", true);
    adder(ns, "add_prediction_validation_data", "validation_data", "validation_prediction", "pd.Series", true);
    adder(ns, "add_feature_test_data", "test_data", "test_data", "pd.DataFrame", false);
    adder(ns, "add_target_test_data", "target_test_data", "test_target", "pd.Series", true);
    adder(ns, "add_prediction_test_data", "test_data", "test_prediction", "pd.Series", true);
    adder(ns, "add_feature_data", "feature_data", "feature_data", "pd.DataFrame", true);
    adder(ns, "add_target_data", "target_data", "target_data", "pd.Series", true);
    adder(ns, "add_prediction_data", "prediction_data", "prediction_data", "pd.Series", true);

    ns.method("add_train_test_valid_splits",
              Sig()
                  .self()
                  .at("train_valid_test_splits", "Tuple[float, float, float]",
                      nb::make_tuple(0.6, 0.2, 0.2))
                  .a("random_seed", nb::int_(2))
                  .returns("SimpleDatasetBuilder"),
              [](Args &a) {
                  nb::object splits = a[1];
                  nb::object total = imp("builtins.sum")(splits);
                  nb::object stored = splits;
                  if (!py_eq(total, nb::float_(1.0))) {
                      nb::list q;
                      for (nb::handle e : splits) {
                          PyObject *r = PyNumber_TrueDivide(e.ptr(), total.ptr());
                          if (!r) throw nb::python_error();
                          q.append(nb::steal(r));
                      }
                      if (q.size() < 3) raise(nb::handle(PyExc_IndexError), "tuple index out of range");
                      stored = tup({q[0], q[1], q[2]});
                  }
                  nb::setattr(a[0], "splits", stored);
                  nb::setattr(a[0], "random_seed", a[2]);
                  return a[0];
              });

    ns.method("add_continuous_features", Sig().self().at("continuous_features", "List[str]").returns("SimpleDatasetBuilder"),
              [m](Args &a) {
                  return set_role(m, a[0], a[1], "continuous_features",
                                  {"categorical_features", "id_features", "date_features"}, "categorical_features",
                                  true);
              });
    ns.method("add_categorical_features",
              Sig().self().at("categorical_features", "List[str]").returns("SimpleDatasetBuilder"), [m](Args &a) {
                  return set_role(m, a[0], a[1], "categorical_features",
                                  {"continuous_features", "id_features", "date_features"}, "continuous_features",
                                  false);
              });
    ns.method("add_id_features", Sig().self().at("id_features", "List[str]").returns("SimpleDatasetBuilder"),
              [m](Args &a) {
                  return set_role(m, a[0], a[1], "id_features",
                                  {"continuous_features", "categorical_features", "date_features"}, nullptr, false);
              });
    ns.method("add_date_features", Sig().self().at("date_features", "List[str]").returns("SimpleDatasetBuilder"),
              [m](Args &a) {
                  return set_role(m, a[0], a[1], "date_features",
                                  {"continuous_features", "categorical_features", "id_features"}, nullptr, false);
              });
    flag(ns, "set_categorical_target", "target_categorical", true);
    flag(ns, "set_continuous_target", "target_categorical", false);
    flag(ns, "set_categorical_prediction", "prediction_categorical", true);
    flag(ns, "set_continuous_prediction", "prediction_categorical", false);

    ns.method("build", Sig().self().returns(ann("SimpleDataset")), [m](Args &a) { return build_simple(m, a[0]); });

    ns.staticmethod("smart_convert_dataframe",
                    Sig()
                        .at("df", "pd.DataFrame")
                        .at("date_features", "Optional[List[str]]")
                        .at("convert_date_cols", "bool", nb::bool_(false))
                        .at("datetime_format", "str", nb::str("")),
                    [m](Args &a) {
                        nb::object df = a[0], dates = a[1];
                        bool convert = truthy(a[2]);
                        nb::object fmt = a[3];
                        nb::object is_datetime = m.attr("is_datetime");
                        nb::object to_numeric = imp("pandas.to_numeric");
                        for (nb::handle label : to_list(df.attr("columns"))) {
                            if (!truthy(is_datetime(df[label]))) {
                                try {
                                    df[label] = to_numeric(df[label]);
                                } catch (nb::python_error &e) {
                                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                                }
                            }
                            if (!dates.is_none() && contains(dates, label) && convert) {
                                nb::dict kw;
                                kw["errors"] = "coerce";
                                kw["exact"] = true;
                                if (!py_eq(fmt, nb::str(""))) kw["format"] = fmt;
                                df[label] = call_kw(imp("pandas.to_datetime"), tup({df[label]}), kw);
                            }
                        }
                        return nb::none();
                    });

    const std::string optl = "Optional[List[str]]", opts = "Optional[str]", splits_t = "Tuple[float, float, float]";
    nb::object none = nb::none();

    ns.classmethod("from_dataframe",
                   Sig()
                       .cls()
                       .at("x", "pd.DataFrame")
                       .at("train_valid_test_splits", splits_t, nb::make_tuple(0.6, 0.2, 0.2))
                       .at("target_feature", opts, none)
                       .at("prediction_feature", opts, none)
                       .at("cat_features", optl, none)
                       .at("cont_features", optl, none)
                       .at("id_features", optl, none)
                       .at("date_features", optl, none)
                       .at("dataset_name", opts, none)
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2)),
                   [m](Args &a) { return from_dataframe(m, a); });

    ns.classmethod("from_split_dataframes",
                   Sig()
                       .cls()
                       .at("training", "Optional[pd.DataFrame]", none)
                       .at("validation", "Optional[pd.DataFrame]", none)
                       .at("testing", "Optional[pd.DataFrame]", none)
                       .at("target_feature", opts, none)
                       .at("prediction_feature", opts, none)
                       .at("cat_features", optl, none)
                       .at("cont_features", optl, none)
                       .at("id_features", optl, none)
                       .at("date_features", optl, none)
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none),
                   [m](Args &a) { return from_split_dataframes(m, a); });

    ns.classmethod("from_nparray",
                   Sig()
                       .cls()
                       .at("x", "np.ndarray")
                       .at("feature_names", "List[str]")
                       .at("target_feature", opts, none)
                       .at("prediction_feature", opts, none)
                       .at("cat_features", optl, none)
                       .at("cont_features", optl, none)
                       .at("id_features", optl, none)
                       .at("date_features", optl, none)
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none)
                       .at("train_valid_test_splits", splits_t, nb::make_tuple(0.6, 0.2, 0.2))
                       .at("random_seed", "int", nb::int_(2)),
                   [m](Args &a) {
                       if (pylen(a["feature_names"]) != ncols(a["x"]))
                           raise_dataset_error(m, "The number of feature names does not match the number of "
                                                  "columns in the provided array.");
                       nb::dict kw;
                       kw["x"] = frame_of(a["x"], a["feature_names"]);
                       for (const char *k : {"train_valid_test_splits", "target_feature", "prediction_feature",
                                             "cat_features", "cont_features", "id_features", "date_features",
                                             "convert_date_cols", "datetime_format", "dataset_name", "random_seed"})
                           kw[k] = a[k];
                       return kwcall(a["cls"].attr("from_dataframe"), kw);
                   });

    ns.classmethod("from_split_nparrays",
                   Sig()
                       .cls()
                       .at("training", "np.ndarray")
                       .at("validation", "np.ndarray")
                       .at("testing", "np.ndarray")
                       .at("feature_names", "List[str]")
                       .at("target_feature", opts, none)
                       .at("prediction_feature", opts, none)
                       .at("cat_features", optl, none)
                       .at("cont_features", optl, none)
                       .at("id_features", optl, none)
                       .at("date_features", optl, none)
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none),
                   [m](Args &a) {
                       Py_ssize_t names = pylen(a["feature_names"]);
                       for (int i = 0; i < 3; ++i)
                           if (names != ncols(a[SPLIT_NAMES[i]]))
                               raise_dataset_error(m, std::string("The number of feature names does not match the "
                                                                  "number of columns in the ") +
                                                          SPLIT_NAMES[i] + " array.");
                       nb::dict kw;
                       for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = frame_of(a[SPLIT_NAMES[i]], a["feature_names"]);
                       for (const char *k : {"target_feature", "prediction_feature", "cat_features", "cont_features",
                                             "id_features", "date_features", "convert_date_cols", "datetime_format",
                                             "dataset_name"})
                           kw[k] = a[k];
                       return kwcall(a["cls"].attr("from_split_dataframes"), kw);
                   });

    FnInfo info_dataset{nb::cast<std::string>(m.attr("__name__")), "SimpleDatasetBuilder.dataset", ""};
    nb::object dataset = fn(
        nb::handle(), "dataset",
        Sig()
            .cls()
            .at("features", "pd.DataFrame")
            .at("target", "Optional[pd.DataFrame]", none)
            .at("label", opts, none)
            .at("prediction", opts, none)
            .at("cat_col", optl, none)
            .at("cont_col", optl, none)
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .at("train_valid_test_splits", splits_t, nb::make_tuple(0.8, 0.2, 0.0))
            .at("random_seed", "int", nb::int_(2))
            .at("convert_date_cols", "bool", nb::bool_(false))
            .at("datetime_format", "str", nb::str(""))
            .at("name", opts, none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(ann("SimpleDataset")),
        [m](Args &a) {
            nb::object features = a["features"], target = a["target"];
            refuse_mixed_types(m, features, MIXED);
            if (!target.is_none()) refuse_mixed_types(m, target, MIXED_TARGET);
            nb::object frame = features;
            if (!target.is_none()) {
                nb::dict kw;
                kw["axis"] = 1;
                nb::list both;
                both.append(features);
                both.append(target);
                frame = call_kw(imp("pandas.concat"), tup({both}), kw);
            }
            nb::dict kw;
            kw["x"] = frame;
            kw["target_feature"] = a["label"];
            kw["prediction_feature"] = a["prediction"];
            kw["cat_features"] = a["cat_col"];
            kw["cont_features"] = a["cont_col"];
            kw["id_features"] = a["id_col"];
            kw["date_features"] = a["date_col"];
            kw["train_valid_test_splits"] = a["train_valid_test_splits"];
            kw["random_seed"] = a["random_seed"];
            kw["convert_date_cols"] = a["convert_date_cols"];
            kw["datetime_format"] = a["datetime_format"];
            kw["dataset_name"] = a["name"];
            nb::object b = kwcall(m.attr("SimpleDatasetBuilder").attr("from_dataframe"), kw);
            return b.attr("build")();
        },
        info_dataset);
    ns.ns["dataset"] = imp("builtins.classmethod")(config.attr("use_config_for_missing_args")(dataset));

    FnInfo info_datasets{nb::cast<std::string>(m.attr("__name__")), "SimpleDatasetBuilder.datasets", ""};
    nb::object datasets = fn(
        nb::handle(), "datasets",
        Sig()
            .cls()
            .at("training_features", "Optional[pd.DataFrame]", none)
            .at("training_target", "Optional[pd.DataFrame]", none)
            .at("validation_features", "Optional[pd.DataFrame]", none)
            .at("validation_target", "Optional[pd.DataFrame]", none)
            .at("testing_features", "Optional[pd.DataFrame]", none)
            .at("testing_target", "Optional[pd.DataFrame]", none)
            .at("label", opts, none)
            .at("prediction", opts, none)
            .at("cat_col", optl, none)
            .at("cont_col", optl, none)
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .a("convert_date_cols", nb::bool_(false))
            .a("datetime_format", nb::str(""))
            .at("name", opts, none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(ann("SimpleDataset")),
        [m](Args &a) {
            nb::object joined[3];
            split_frames(m, a, joined);
            nb::dict kw;
            for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = joined[i];
            kw["target_feature"] = a["label"];
            kw["prediction_feature"] = a["prediction"];
            kw["cat_features"] = a["cat_col"];
            kw["cont_features"] = a["cont_col"];
            kw["id_features"] = a["id_col"];
            kw["date_features"] = a["date_col"];
            kw["convert_date_cols"] = a["convert_date_cols"];
            kw["datetime_format"] = a["datetime_format"];
            kw["dataset_name"] = a["name"];
            nb::object b = kwcall(m.attr("SimpleDatasetBuilder").attr("from_split_dataframes"), kw);
            return b.attr("build")();
        },
        info_datasets);
    ns.ns["datasets"] = imp("builtins.classmethod")(
        config.attr("use_config_section_for_missing_args")("dataset")(datasets));

    m.attr("SimpleDatasetBuilder") = ns.make();
}
