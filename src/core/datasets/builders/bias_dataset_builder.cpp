// Module zorq_quorvel.core.datasets.builders.bias_dataset_builder: the fluent
// builder of BiasPandasDataset, a SimpleDatasetBuilder that also collects a
// protected attribute.
#include "core/datasets/builders/common.h"

using namespace zq;
using namespace zq::builders;

namespace {

const char *MIXED = " of your dataframe contain mixed types.Please fix this before creating a pandas dataset.";
const char *MIXED_TARGET = " contain mixed types.Please fix this before creating a pandas dataset.";
const char *SPLIT_NAMES[3] = {"training", "validation", "testing"};
const char *PER_SPLIT[3] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};

// The class, for the super calls of its methods (set once the class exists).
nb::object *bias_builder_class = nullptr;

nb::object super_of(nb::handle obj) { return imp("builtins.super")(*bias_builder_class, obj); }

nb::object build_bias(nb::handle m, nb::handle self) {
    nb::object train = nb::tuple(), valid = nb::tuple(), test = nb::tuple();
    if (pylen(self.attr("splits")) > 0 && pylen(self.attr("feature_data")) > 0)
        split_positions(m, self, train, valid, test);
    if (pylen(train) == 0 && pylen(valid) == 0 && pylen(test) == 0 && pylen(self.attr("training_data")) == 0 &&
        pylen(self.attr("validation_data")) == 0 && pylen(self.attr("test_data")) == 0)
        raise_dataset_error(m, "No training, test or validation data provided.");

    nb::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");

    const char *xs[3] = {"x_train", "x_valid", "x_test"};
    const char *ys[3] = {"y_train", "y_valid", "y_test"};
    const char *protected_kw[3] = {"protected_train", "protected_valid", "protected_test"};
    const char *ps[3] = {"prediction_train", "prediction_valid", "prediction_test"};
    nb::dict kw;
    if (pylen(train) > 0 || pylen(valid) > 0 || pylen(test) > 0) {
        nb::object asarray = imp("numpy.asarray");
        nb::object pos[3] = {asarray(train), asarray(valid), asarray(test)};
        nb::object preds[3];
        for (int i = 0; i < 3; ++i) {
            nb::object pred = self.attr("prediction_data");
            preds[i] = pred.is_none() ? nb::none() : iloc(pred, pos[i]);
        }
        nb::object features = self.attr("feature_data"), target = self.attr("target_data"),
                   prot = self.attr("protected_data");
        for (int i = 0; i < 3; ++i) {
            kw[xs[i]] = iloc(features, pos[i]);
            kw[ys[i]] = iloc(target, pos[i]);
            kw[protected_kw[i]] = iloc(prot, pos[i]);
            kw[ps[i]] = preds[i];
        }
    } else {
        const char *fx[3] = {"training_data", "validation_data", "test_data"};
        const char *fy[3] = {"training_target", "validation_target", "test_target"};
        const char *fp[3] = {"training_prediction", "validation_prediction", "test_prediction"};
        for (int i = 0; i < 3; ++i) {
            kw[xs[i]] = ready_made(self.attr(fx[i]));
            kw[ys[i]] = self.attr(fy[i]);
            kw[protected_kw[i]] = self.attr(PER_SPLIT[i]);
            kw[ps[i]] = self.attr(fp[i]);
        }
    }
    kw["col"] = col;
    for (const char *k : {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name",
                          "target_categorical"})
        kw[k] = self.attr(k);
    return kwcall(m.attr("BiasPandasDataset"), kw);
}

// "protected_feature" followed by a zero-padded number drawn from `rng`.
nb::object synthesised_name(nb::handle rng) {
    nb::object n = rng.attr("randint")(1, 1000);
    return nb::str(("protected_feature" + nb::cast<std::string>(imp("builtins.format")(n, "04"))).c_str());
}

nb::object random_bits(nb::handle rng, Py_ssize_t n) {
    nb::list choices;
    choices.append(0);
    choices.append(1);
    return rng.attr("choice")(choices, n);
}

nb::object copy_of(nb::handle seq) { return seq.is_none() ? nb::none() : nb::borrow(seq.attr("copy")()); }

nb::object from_dataframe(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object rng = m.attr("RandomState")(a["random_seed"]);
    // the caller's frame stays as it is: everything works on a copy
    nb::object df = a["x"].attr("copy")();
    nb::object categorical = copy_of(a["cat_features"]);
    nb::object protected_feature = a["protected_feature"];
    if (protected_feature.is_none()) {
        protected_feature = synthesised_name(rng);
        df[protected_feature] = random_bits(rng, pylen(df));
    } else if (!contains(df.attr("columns"), protected_feature)) {
        raise_dataset_error(m, "Protected feature " + str(protected_feature) + " not present in dataframe.");
    }
    nb::object protected_values = df[protected_feature];
    nb::object handed = df;
    if (!truthy(a["retain_protected_feature"])) {
        nb::list excluded;
        excluded.append(protected_feature);
        if (!categorical.is_none() && contains(categorical, protected_feature))
            categorical.attr("remove")(protected_feature);
        handed = without_columns(df, excluded);
    }
    nb::dict kw;
    kw["x"] = handed;
    for (const char *k : {"train_valid_test_splits", "target_feature", "prediction_feature"}) kw[k] = a[k];
    kw["cat_features"] = categorical;
    for (const char *k : {"cont_features", "id_features", "date_features", "dataset_name", "convert_date_cols",
                          "datetime_format", "random_seed"})
        kw[k] = a[k];
    nb::object b = kwcall(super_of(cls).attr("from_dataframe"), kw);
    b.attr("add_protected_data")(protected_values);
    b.attr("add_protected_name")(protected_feature);
    return b;
}

nb::object from_split_dataframes(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object frames[3] = {a["training"], a["validation"], a["testing"]};
    nb::object categorical = copy_of(a["cat_features"]);
    nb::object rng = m.attr("RandomState")(a["random_seed"]);
    nb::object protected_feature = a["protected_feature"];
    if (protected_feature.is_none()) {
        protected_feature = synthesised_name(rng);
        // the synthesised column goes into copies: the caller's frames are
        // never written to
        for (int i = 0; i < 3; ++i) {
            if (frames[i].is_none()) continue;
            frames[i] = frames[i].attr("copy")();
            frames[i][protected_feature] = random_bits(rng, pylen(frames[i]));
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            if (frames[i].is_none()) continue;
            if (!contains(frames[i].attr("columns"), protected_feature))
                raise_dataset_error(m, "Protected feature " + str(protected_feature) + " not present in " +
                                           SPLIT_NAMES[i] + " dataframe.");
        }
    }

    nb::dict kw;
    if (!truthy(a["retain_protected_feature"])) {
        nb::list excluded;
        excluded.append(protected_feature);
        for (int i = 0; i < 3; ++i) {
            if (frames[i].is_none()) {
                kw[SPLIT_NAMES[i]] = nb::none();
                continue;
            }
            nb::dict drop;
            drop["columns"] = excluded;
            kw[SPLIT_NAMES[i]] = call_kw(frames[i].attr("drop"), nb::tuple(), drop);
        }
        if (!categorical.is_none() && contains(categorical, protected_feature))
            categorical.attr("remove")(protected_feature);
    } else {
        for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = frames[i];
    }
    for (const char *k : {"target_feature", "prediction_feature"}) kw[k] = a[k];
    kw["cat_features"] = categorical;
    for (const char *k :
         {"cont_features", "id_features", "date_features", "convert_date_cols", "datetime_format", "dataset_name"})
        kw[k] = a[k];
    nb::object b = kwcall(super_of(cls).attr("from_split_dataframes"), kw);

    nb::object values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = frames[i].is_none() ? empty_int64_series() : nb::object(frames[i][protected_feature]);
        try {
            values[i] = imp("pandas.to_numeric")(values[i]);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    nb::dict name;
    name["protected_name"] = protected_feature;
    nb::object chained = b.attr("add_protected_training_data")(values[0])
                             .attr("add_protected_validation_data")(values[1])
                             .attr("add_protected_testing_data")(values[2]);
    call_kw(chained.attr("add_protected_name"), nb::tuple(), name);
    return b;
}

Py_ssize_t ncols(nb::handle arr) { return nb::cast<Py_ssize_t>(arr.attr("shape")[nb::int_(1)]); }

nb::object frame_of(nb::handle arr, nb::handle names) {
    nb::dict kw;
    kw["columns"] = names;
    return call_kw(imp("pandas.DataFrame"), tup({arr}), kw);
}

// The protected column's name of a BiasParams record (None without one).
nb::object protected_of(nb::handle bias_params) {
    return bias_params.is_none() ? nb::none() : nb::borrow(bias_params.attr("protected"));
}

}  // namespace

ZQ_MODULE(init_core_datasets_builders_bias_dataset_builder, "zorq_quorvel.core.datasets.builders.bias_dataset_builder") {
    for (const char *n : {"List", "Optional", "Tuple"}) m.attr(n) = imp("typing").attr(n);
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    m.attr("RandomState") = imp("numpy.random.RandomState");
    m.attr("BiasParams") = import_module("zorq_quorvel.core.biasparams").attr("BiasParams");
    nb::module_ config = import_module("zorq_quorvel.core.config");
    m.attr("use_config_for_missing_args") = config.attr("use_config_for_missing_args");
    m.attr("use_config_section_for_missing_args") = config.attr("use_config_section_for_missing_args");
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    m.attr("split_dataset") = utils.attr("split_dataset");
    m.attr("detect_mixed_types") = utils.attr("detect_mixed_types");
    m.attr("BiasDataset") = import_module("zorq_quorvel.core.datasets.bias_dataset").attr("BiasDataset");
    m.attr("BiasPandasDataset") = import_module("zorq_quorvel.core.datasets.pandas").attr("BiasPandasDataset");
    nb::module_ simple = import_module("zorq_quorvel.core.datasets.builders.simple_dataset_builder");
    m.attr("DatasetError") = simple.attr("DatasetError");
    nb::object base = simple.attr("SimpleDatasetBuilder");
    m.attr("SimpleDatasetBuilder") = base;

    nb::object g = m.attr("__dict__");
    const std::string module_name = nb::cast<std::string>(m.attr("__name__"));
    nb::object none = nb::none();
    const std::string optl = "Optional[List[str]]", opts = "Optional[str]", splits_t = "Tuple[float, float, float]";

    ClassNs ns(m, "BiasDatasetBuilder");
    ns.method("reset", Sig().self(), [](Args &a) {
        nb::handle s = a[0];
        super_of(s).attr("reset")();
        nb::setattr(s, "protected_data", empty_int64_series());
        nb::setattr(s, "protected_name", nb::none());
        nb::setattr(s, "retain_protected_feature", nb::bool_(false));
        // per-split protected values belong to the data being reset: a
        // reset builder must not build with the protected values of before
        for (const char *f : PER_SPLIT)
            if (nb::hasattr(s, f)) nb::delattr(s, f);
        return nb::borrow(s);
    });
    ns.method("build", Sig().self(), [m](Args &a) { return build_bias(m, a[0]); });
    ns.method("add_protected_data", Sig().self().at("protected_data", "pd.Series"), [](Args &a) {
        nb::setattr(a[0], "protected_data", a[1]);
        return a[0];
    });
    ns.method("add_protected_training_data", Sig().self().at("protected_training_data", "pd.Series"), [](Args &a) {
        nb::setattr(a[0], "protected_training_data", a[1]);
        return a[0];
    });
    ns.method("add_protected_validation_data", Sig().self().at("protected_validation_data", "pd.Series"),
              [](Args &a) {
                  nb::object copy = a[1].attr("copy")();
                  nb::setattr(a[0], "protected_validation_data", copy);
                  return a[0];
              });
    ns.method("add_protected_testing_data", Sig().self().at("protected_testing_data", "pd.Series"), [](Args &a) {
        nb::object copy = a[1].attr("copy")();
        nb::setattr(a[0], "protected_testing_data", copy);
        return a[0];
    });
    ns.method("add_protected_name", Sig().self().at("protected_name", "str"), [](Args &a) {
        nb::setattr(a[0], "protected_name", a[1]);
        return a[0];
    });
    ns.method("set_retain_protected_feature",
              Sig().self().at("retain_protected_feature", "bool").returns(nb::str("BiasDatasetBuilder")), [](Args &a) {
                  nb::setattr(a[0], "retain_protected_feature", a[1]);
                  return a[0];
              });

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
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2))
                       .at("retain_protected_feature", "bool", nb::bool_(false))
                       .at("protected_feature", opts, none),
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
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none)
                       .at("random_seed", "int", nb::int_(2))
                       .at("protected_feature", opts, none)
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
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
                       .at("random_seed", "int", nb::int_(2))
                       .at("protected_feature", opts, none)
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   [m](Args &a) {
                       if (pylen(a["feature_names"]) != ncols(a["x"]))
                           raise_dataset_error(m, "The number of feature names does not match the number of "
                                                  "columns in the provided array.");
                       nb::dict kw;
                       kw["x"] = frame_of(a["x"], a["feature_names"]);
                       for (const char *k :
                            {"train_valid_test_splits", "target_feature", "prediction_feature", "cat_features",
                             "cont_features", "id_features", "date_features", "dataset_name", "protected_feature",
                             "retain_protected_feature", "convert_date_cols", "datetime_format", "random_seed"})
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
                       .at("dataset_name", opts, none)
                       .at("protected_feature", opts, none),
                   [m](Args &a) {
                       Py_ssize_t names = pylen(a["feature_names"]);
                       for (int i = 0; i < 3; ++i)
                           if (names != ncols(a[SPLIT_NAMES[i]]))
                               raise_dataset_error(m, std::string("The number of feature names does not match the "
                                                                  "number of columns in the ") +
                                                          SPLIT_NAMES[i] + " array.");
                       nb::dict kw;
                       for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = frame_of(a[SPLIT_NAMES[i]], a["feature_names"]);
                       for (const char *k : {"target_feature", "prediction_feature", "protected_feature",
                                             "cat_features", "cont_features", "id_features", "date_features",
                                             "convert_date_cols", "datetime_format", "dataset_name"})
                           kw[k] = a[k];
                       return kwcall(a["cls"].attr("from_split_dataframes"), kw);
                   });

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
            .at("train_valid_test_splits", splits_t, nb::make_tuple(0.8, 0.2, 0.0))
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .at("bias_params", "Optional[BiasParams]", none)
            .ann(T("Optional[BiasParams]", g))
            .at("convert_date_cols", "bool", nb::bool_(false))
            .at("datetime_format", "str", nb::str(""))
            .at("remove_protected_from_features", "bool", nb::bool_(true))
            .a("random_seed", nb::int_(2))
            .a("name", none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(T("BiasDataset", g)),
        [m](Args &a) {
            nb::object features = a["features"], target = a["target"];
            refuse_mixed_types(m, features, MIXED);
            if (!target.is_none()) refuse_mixed_types(m, target, MIXED_TARGET);
            nb::object protected_feature = protected_of(a["bias_params"]);
            bool retain = !truthy(a["remove_protected_from_features"]);
            nb::object frame = target.is_none() ? features : join_by_position(features, target);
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
            kw["protected_feature"] = protected_feature;
            kw["retain_protected_feature"] = nb::bool_(retain);
            kw["convert_date_cols"] = a["convert_date_cols"];
            kw["datetime_format"] = a["datetime_format"];
            kw["dataset_name"] = a["name"];
            nb::object b = kwcall(m.attr("BiasDatasetBuilder").attr("from_dataframe"), kw);
            return b.attr("build")();
        },
        FnInfo{module_name, "BiasDatasetBuilder.dataset", ""});
    ns.ns["dataset"] = imp("builtins.classmethod")(config.attr("use_config_for_missing_args")(dataset));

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
            .a("bias_params", none)
            .ann(T("Optional[BiasParams]", g))
            .at("remove_protected_from_features", "bool", nb::bool_(true))
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .at("convert_date_cols", "bool", nb::bool_(false))
            .at("datetime_format", "str", nb::str(""))
            .at("name", opts, none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(T("BiasDataset", g)),
        [m](Args &a) {
            nb::object protected_feature = protected_of(a["bias_params"]);
            bool retain = !truthy(a["remove_protected_from_features"]);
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
            kw["protected_feature"] = protected_feature;
            kw["retain_protected_feature"] = nb::bool_(retain);
            kw["convert_date_cols"] = a["convert_date_cols"];
            kw["datetime_format"] = a["datetime_format"];
            kw["dataset_name"] = a["name"];
            nb::object b = kwcall(m.attr("BiasDatasetBuilder").attr("from_split_dataframes"), kw);
            return b.attr("build")();
        },
        FnInfo{module_name, "BiasDatasetBuilder.datasets", ""});
    ns.ns["datasets"] = imp("builtins.classmethod")(
        config.attr("use_config_section_for_missing_args")("dataset")(datasets));

    nb::object bias_params = fn(
        nb::handle(), "bias_params",
        Sig()
            .cls()
            .a("bias_params", none)
            .ann(T("Optional[BiasParams]", g))
            .a("protected", none)
            .a("privileged", none)
            .a("unprivileged", none)
            .a("positive_outcome_label", none)
            .a("negative_outcome_label", none),
        [m](Args &a) -> nb::object {
            if (!a["bias_params"].is_none()) return a["bias_params"];
            nb::dict kw;
            for (const char *k :
                 {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"})
                kw[k] = a[k];
            return kwcall(m.attr("BiasParams"), kw);
        },
        FnInfo{module_name, "BiasDatasetBuilder.bias_params", ""});
    ns.ns["bias_params"] = imp("builtins.classmethod")(
        config.attr("use_config_section_for_missing_args")("dataset")(bias_params));

    nb::object cls = ns.make(tup({base}));
    bias_builder_class = new nb::object(cls);
    m.attr("BiasDatasetBuilder") = cls;
}
