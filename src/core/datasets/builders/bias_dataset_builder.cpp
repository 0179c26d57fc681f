// Module zorq_quorvel.core.datasets.builders.bias_dataset_builder: the fluent
// builder of BiasPandasDataset, a SimpleDatasetBuilder that also collects a
// protected attribute.
#include "core/datasets/builders/common.h"

using namespace zq;
using namespace zq::builders;

namespace {

const char *const BUILDER = "BiasDatasetBuilder";
const char *PER_SPLIT[3] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};

// The class, for the super calls of its methods (set once the class exists).
nb::object *bias_builder_class = nullptr;

nb::object super_of(nb::handle obj) { return imp("builtins.super")(*bias_builder_class, obj); }

nb::object build_bias(nb::handle m, nb::handle self) {
    // the protected values travel with the rows of their split
    static const SplitExtra protected_values = {{"protected_train", "protected_valid", "protected_test"},
                                                "protected_data",
                                                {PER_SPLIT[0], PER_SPLIT[1], PER_SPLIT[2]}};
    nb::dict kw = split_arguments(m, self, &protected_values);
    nb::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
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

// Takes `name` out of the categorical list (None: nothing to take it from).
void remove_from(nb::handle categorical, nb::handle name) {
    if (!categorical.is_none() && contains(categorical, name)) categorical.attr("remove")(name);
}

nb::object from_dataframe(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object rng = m.attr("RandomState")(a["random_seed"]);
    // the caller's frame stays as it is: everything works on a copy
    nb::object df = a["x"].attr("copy")();
    nb::object categorical = copy_of(a["cat_features"]);
    nb::object protected_feature = a["protected_feature"];
    if (protected_feature.is_none()) {
        protected_feature = synthesised_name(rng);
        df[protected_feature] = random_bits(rng, py_len(df));
    } else if (!contains(df.attr("columns"), protected_feature)) {
        raise_dataset_error(m, "Protected feature " + str(protected_feature) + " not present in dataframe.");
    }
    nb::object protected_values = df[protected_feature];
    nb::object handed = df;
    if (!truthy(a["retain_protected_feature"])) {
        nb::list excluded;
        excluded.append(protected_feature);
        remove_from(categorical, protected_feature);
        handed = without_columns(df, excluded);
    }
    nb::dict kw;
    kw["x"] = handed;
    forward(kw, a, {"train_valid_test_splits", "target_feature", "prediction_feature"});
    kw["cat_features"] = categorical;
    forward(kw, a,
            {"cont_features", "id_features", "date_features", "dataset_name", "convert_date_cols", "datetime_format",
             "random_seed"});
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
            frames[i][protected_feature] = random_bits(rng, py_len(frames[i]));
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
        remove_from(categorical, protected_feature);
    } else {
        for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = frames[i];
    }
    forward(kw, a, {"target_feature", "prediction_feature"});
    kw["cat_features"] = categorical;
    forward(kw, a,
            {"cont_features", "id_features", "date_features", "convert_date_cols", "datetime_format", "dataset_name"});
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
    from_import(m, config, {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    from_import(m, utils, {"split_dataset", "detect_mixed_types"});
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
    adder(ns, "add_protected_data", "protected_data", "protected_data", "pd.Series", nullptr);
    adder(ns, "add_protected_training_data", "protected_training_data", "protected_training_data", "pd.Series",
          nullptr);
    adder(ns, "add_protected_validation_data", "protected_validation_data", "protected_validation_data", "pd.Series",
          nullptr, true);
    adder(ns, "add_protected_testing_data", "protected_testing_data", "protected_testing_data", "pd.Series", nullptr,
          true);
    adder(ns, "add_protected_name", "protected_name", "protected_name", "str", nullptr);
    adder(ns, "set_retain_protected_feature", "retain_protected_feature", "retain_protected_feature", "bool", BUILDER);

    ns.classmethod("from_dataframe",
                   dataframe_sig()
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2))
                       .at("retain_protected_feature", "bool", nb::bool_(false))
                       .at("protected_feature", opts, none),
                   [m](Args &a) { return from_dataframe(m, a); });

    ns.classmethod("from_split_dataframes",
                   split_dataframes_sig()
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none)
                       .at("random_seed", "int", nb::int_(2))
                       .at("protected_feature", opts, none)
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   [m](Args &a) { return from_split_dataframes(m, a); });

    ns.classmethod("from_nparray",
                   array_sig()
                       .at("protected_feature", opts, none)
                       .at("retain_protected_feature", "bool", nb::bool_(false)),
                   [m](Args &a) {
                       return from_array(m, a,
                                         {"train_valid_test_splits", "target_feature", "prediction_feature",
                                          "cat_features", "cont_features", "id_features", "date_features",
                                          "dataset_name", "protected_feature", "retain_protected_feature",
                                          "convert_date_cols", "datetime_format", "random_seed"});
                   });

    ns.classmethod("from_split_nparrays", split_arrays_sig().at("protected_feature", opts, none), [m](Args &a) {
        return from_split_arrays(m, a,
                                 {"target_feature", "prediction_feature", "protected_feature", "cat_features",
                                  "cont_features", "id_features", "date_features", "convert_date_cols",
                                  "datetime_format", "dataset_name"});
    });

    nb::object dataset = fn(
        nb::handle(), "dataset",
        dataset_sig()
            .at("train_valid_test_splits", splits_t, nb::make_tuple(0.8, 0.2, 0.0))
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .at("bias_params", "Optional[BiasParams]", none)
            .ann(annotation("Optional[BiasParams]", g))
            .at("convert_date_cols", "bool", nb::bool_(false))
            .at("datetime_format", "str", nb::str(""))
            .at("remove_protected_from_features", "bool", nb::bool_(true))
            .a("random_seed", nb::int_(2))
            .a("name", none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(annotation("BiasDataset", g)),
        [m](Args &a) {
            nb::object features = a["features"], target = a["target"];
            refuse_mixed_entry(m, features, target);
            nb::object protected_feature = protected_of(a["bias_params"]);
            bool retain = !truthy(a["remove_protected_from_features"]);
            nb::object frame = target.is_none() ? features : join_by_position(features, target);
            nb::dict kw;
            kw["x"] = frame;
            entry_roles(kw, a);
            forward(kw, a, {"train_valid_test_splits", "random_seed"});
            kw["protected_feature"] = protected_feature;
            kw["retain_protected_feature"] = nb::bool_(retain);
            entry_tail(kw, a);
            return build_with(m, BUILDER, "from_dataframe", kw);
        },
        FnInfo{module_name, "BiasDatasetBuilder.dataset", ""});
    entry_point(ns, "dataset", config.attr("use_config_for_missing_args"), dataset);

    nb::object datasets = fn(
        nb::handle(), "datasets",
        datasets_sig()
            .a("bias_params", none)
            .ann(annotation("Optional[BiasParams]", g))
            .at("remove_protected_from_features", "bool", nb::bool_(true))
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .at("convert_date_cols", "bool", nb::bool_(false))
            .at("datetime_format", "str", nb::str(""))
            .at("name", opts, none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(annotation("BiasDataset", g)),
        [m](Args &a) {
            nb::object protected_feature = protected_of(a["bias_params"]);
            bool retain = !truthy(a["remove_protected_from_features"]);
            nb::dict kw;
            entry_split_frames(m, a, kw);
            entry_roles(kw, a);
            kw["protected_feature"] = protected_feature;
            kw["retain_protected_feature"] = nb::bool_(retain);
            entry_tail(kw, a);
            return build_with(m, BUILDER, "from_split_dataframes", kw);
        },
        FnInfo{module_name, "BiasDatasetBuilder.datasets", ""});
    entry_point(ns, "datasets", config.attr("use_config_section_for_missing_args")("dataset"), datasets);

    nb::object bias_params = fn(
        nb::handle(), "bias_params",
        Sig()
            .cls()
            .a("bias_params", none)
            .ann(annotation("Optional[BiasParams]", g))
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
    entry_point(ns, "bias_params", config.attr("use_config_section_for_missing_args")("dataset"), bias_params);

    nb::object cls = ns.make(tup({base}));
    bias_builder_class = new nb::object(cls);
    m.attr("BiasDatasetBuilder") = cls;
}
