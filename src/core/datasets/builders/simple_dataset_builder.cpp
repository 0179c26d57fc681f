// Module zorq_quorvel.core.datasets.builders.simple_dataset_builder: the fluent
// builder of SimplePandasDataset and DatasetError, the exception of rejected
// builder input.
#include "core/datasets/builders/common.h"

using namespace zq;
using namespace zq::builders;

namespace {

const char *const BUILDER = "SimpleDatasetBuilder";

void flag(ClassNs &ns, const char *name, const char *attr_name, bool value) {
    std::string attr = attr_name;
    ns.method(name, Sig().self().returns(BUILDER), [attr, value](Args &a) {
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
        raise_dataset_error(m, "The features " + str(minus(given, feature_set)) + " are not in the set");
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

// The setter add_<own>(own): the role's names, refused when not features.
void role_setter(ClassNs &ns, nb::handle m, const char *own, std::vector<const char *> others, const char *complement,
                 bool distinct) {
    ns.method(("add_" + std::string(own)).c_str(), Sig().self().at(own, "List[str]").returns(BUILDER),
              [m, own, others, complement, distinct](Args &a) {
                  return set_role(m, a[0], a[1], own, others, complement, distinct);
              });
}

nb::object build_simple(nb::handle m, nb::handle self) {
    nb::dict kw = split_arguments(m, self);
    for (const char *k : {"feature_names", "categorical_features", "continuous_features", "id_features", "date_features",
                          "target_name", "prediction_name", "name", "target_categorical", "prediction_categorical"})
        kw[k] = self.attr(k);
    return kwcall(m.attr("SimplePandasDataset"), kw);
}

// The column position of `label` in `frame`.
Py_ssize_t column_position(nb::handle frame, nb::handle label) {
    return nb::cast<Py_ssize_t>(to_list(frame.attr("columns")).attr("index")(label));
}

// The target column's position in `frame`: the named column when `named`,
// refused when `frame` has none of that name ("not present in " + `where`),
// otherwise the last column. `target_name` receives the name the builder will
// know: the given one, or the last column's label (as text with `as_text`).
Py_ssize_t target_position(nb::handle m, nb::handle frame, bool named, nb::handle target_feature, const char *where,
                           bool as_text, nb::object &target_name) {
    nb::object columns = frame.attr("columns");
    if (named) {
        if (!contains(columns, target_feature))
            raise_dataset_error(m, "Target feature " + str(target_feature) + " not present in " + where);
        target_name = nb::borrow(target_feature);
        return column_position(frame, target_feature);
    }
    if (py_len(columns) == 0) raise_dataset_error(m, "No feature data provided.");
    Py_ssize_t last = py_len(columns) - 1;
    target_name = columns[nb::int_(last)];
    if (as_text) target_name = imp("builtins.str")(target_name);
    return last;
}

// The position of the prediction column in `frame` (-1 without one).
Py_ssize_t prediction_position(nb::handle m, nb::handle frame, nb::handle prediction_feature) {
    if (prediction_feature.is_none()) return -1;
    if (!contains(frame.attr("columns"), prediction_feature))
        raise_dataset_error(m, "Prediction feature " + str(prediction_feature) + " not present in dataframe.");
    return column_position(frame, prediction_feature);
}

// The feature columns of `frame`: all but the target and the prediction.
nb::object feature_frame(nb::handle frame, Py_ssize_t target_pos, nb::handle prediction_feature) {
    nb::list excluded;
    excluded.append(frame.attr("columns")[nb::int_(target_pos)]);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    return without_columns(frame, excluded);
}

// The identifier and date roles the data-frame constructors give the builder.
void add_id_and_date_features(nb::handle b, nb::handle id_features, nb::handle date_features) {
    b.attr("add_id_features")(or_empty_list(id_features));
    b.attr("add_date_features")(or_empty_list(date_features));
}

nb::object from_dataframe(nb::handle m, Args &a) {
    nb::handle cls = a["cls"];
    nb::object x = a["x"];
    nb::object splits = a["train_valid_test_splits"], target_feature = a["target_feature"],
               prediction_feature = a["prediction_feature"], cat_features = a["cat_features"],
               cont_features = a["cont_features"], id_features = a["id_features"],
               date_features = a["date_features"], dataset_name = a["dataset_name"];

    nb::object columns = x.attr("columns");
    if (py_len(pyset(columns)) != py_len(columns)) raise_dataset_error(m, "Duplicate columns in dataframe.");

    nb::object df = x.attr("copy")();
    cls.attr("smart_convert_dataframe")(df, date_features, a["convert_date_cols"], a["datetime_format"]);
    columns = df.attr("columns");

    nb::object target_name;
    Py_ssize_t target_pos =
        target_position(m, df, truthy(target_feature), target_feature, "dataframe.", false, target_name);
    Py_ssize_t prediction_pos = prediction_position(m, df, prediction_feature);
    nb::object features = feature_frame(df, target_pos, prediction_feature);

    // the role guess divides by the number of rows
    if (py_len(df) == 0) raise_dataset_error(m, "No feature data provided.");
    bool target_continuous = false;
    nb::object categorical = infer_roles(m, df, target_pos, target_name, features, cat_features, cont_features,
                                         id_features, date_features, features.attr("columns"), target_continuous);

    nb::object b = cls();
    b.attr("add_feature_names")(to_list(features.attr("columns")));
    b.attr("add_target_name")(columns[nb::int_(target_pos)]);
    b.attr("add_feature_data")(features);
    b.attr("add_target_data")(all_rows(df, nb::int_(target_pos)));
    nb::dict seed;
    seed["random_seed"] = a["random_seed"];
    call_kw(b.attr("add_train_test_valid_splits"), tup({splits}), seed);
    add_id_and_date_features(b, id_features, date_features);
    b.attr("add_categorical_features")(to_list(categorical));
    if (!prediction_feature.is_none()) {
        b.attr("add_prediction_name")(prediction_feature);
        b.attr("add_prediction_data")(all_rows(df, nb::int_(prediction_pos)));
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
        if (py_len(pyset(cols)) != py_len(cols)) raise_dataset_error(m, duplicate[i]);
        if (i > 0 && !frames[0].is_none()) {
            if (py_len(minus(pyset(cols), pyset(frames[0].attr("columns")))) > 0) raise_dataset_error(m, foreign[i]);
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
    if (py_len(combined) == 0) raise_dataset_error(m, "No feature data provided.");
    Py_ssize_t n[3] = {py_len(parts[0]), py_len(parts[1]), py_len(parts[2])};
    nb::object rows[3] = {slice(0, n[0]), slice(n[0], n[0] + n[1]), slice(n[0] + n[1], n[0] + n[1] + n[2])};

    nb::object columns = combined.attr("columns");
    nb::object target_name;
    Py_ssize_t target_pos =
        target_position(m, combined, !target_feature.is_none(), target_feature, "dataframes.", true, target_name);
    Py_ssize_t prediction_pos = prediction_position(m, combined, prediction_feature);
    nb::object features = feature_frame(combined, target_pos, prediction_feature);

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
    add_id_and_date_features(b, id_features, date_features);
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

}  // namespace

ZQ_MODULE(init_core_datasets_builders_simple_dataset_builder,
          "zorq_quorvel.core.datasets.builders.simple_dataset_builder") {
    // the module's namespace, as its imports bind it
    m.attr("OrderedDict") = imp("collections.OrderedDict");
    for (const char *n : {"List", "Optional", "Tuple"}) m.attr(n) = imp("typing").attr(n);
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::module_ config = import_module("zorq_quorvel.core.config");
    from_import(m, config, {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.attr("is_datetime") = imp("pandas.api.types.is_datetime64_any_dtype");
    m.attr("SimpleDataset") = import_module("zorq_quorvel.core.datasets.simple_dataset").attr("SimpleDataset");
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    for (const char *n : {"ensure_mutual_exclusion", "split_dataset", "detect_mixed_types", "guess_cont_cat_col"})
        m.attr(n) = utils.attr(n);
    m.attr("SimplePandasDataset") = import_module("zorq_quorvel.core.datasets.pandas").attr("SimplePandasDataset");

    m.attr("DatasetError") =
        make_exception(m, "DatasetError", nb::handle(PyExc_Exception), "Base class for dataset errors");

    nb::object g = m.attr("__dict__");
    auto ann = [&](const char *e) { return annotation(e, g); };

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
    adder(ns, "add_name", "dataset_name", "name", "str", BUILDER);
    adder(ns, "add_target_name", "target_name", "target_name", "str", BUILDER);
    adder(ns, "add_prediction_name", "prediction_name", "prediction_name", "str", BUILDER);
    adder(ns, "add_feature_names", "feature_names", "feature_names", "List[str]", BUILDER);
    adder(ns, "add_feature_training_data", "training_data", "training_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_training_data", "target_training_data", "training_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_training_data", "training_data", "training_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_validation_data", "validation_data", "validation_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_validation_data", "target_validation_data", "validation_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_validation_data", "validation_data", "validation_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_test_data", "test_data", "test_data", "pd.DataFrame", nullptr);
    adder(ns, "add_target_test_data", "target_test_data", "test_target", "pd.Series", BUILDER);
    adder(ns, "add_prediction_test_data", "test_data", "test_prediction", "pd.Series", BUILDER);
    adder(ns, "add_feature_data", "feature_data", "feature_data", "pd.DataFrame", BUILDER);
    adder(ns, "add_target_data", "target_data", "target_data", "pd.Series", BUILDER);
    adder(ns, "add_prediction_data", "prediction_data", "prediction_data", "pd.Series", BUILDER);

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
                          q.append(checked(PyNumber_TrueDivide(e.ptr(), total.ptr())));
                      }
                      if (q.size() < 3) raise(nb::handle(PyExc_IndexError), "tuple index out of range");
                      stored = tup({q[0], q[1], q[2]});
                  }
                  nb::setattr(a[0], "splits", stored);
                  nb::setattr(a[0], "random_seed", a[2]);
                  return a[0];
              });

    role_setter(ns, m, "continuous_features", {"categorical_features", "id_features", "date_features"},
                "categorical_features", true);
    role_setter(ns, m, "categorical_features", {"continuous_features", "id_features", "date_features"},
                "continuous_features", false);
    role_setter(ns, m, "id_features", {"continuous_features", "categorical_features", "date_features"}, nullptr, false);
    role_setter(ns, m, "date_features", {"continuous_features", "categorical_features", "id_features"}, nullptr, false);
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
                   dataframe_sig()
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("random_seed", "int", nb::int_(2)),
                   [m](Args &a) { return from_dataframe(m, a); });

    ns.classmethod("from_split_dataframes",
                   split_dataframes_sig()
                       .a("convert_date_cols", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", opts, none),
                   [m](Args &a) { return from_split_dataframes(m, a); });

    ns.classmethod("from_nparray", array_sig(), [m](Args &a) {
        return from_array(m, a,
                          {"train_valid_test_splits", "target_feature", "prediction_feature", "cat_features",
                           "cont_features", "id_features", "date_features", "convert_date_cols", "datetime_format",
                           "dataset_name", "random_seed"});
    });

    ns.classmethod("from_split_nparrays", split_arrays_sig(), [m](Args &a) {
        return from_split_arrays(m, a,
                                 {"target_feature", "prediction_feature", "cat_features", "cont_features",
                                  "id_features", "date_features", "convert_date_cols", "datetime_format",
                                  "dataset_name"});
    });

    FnInfo info_dataset{nb::cast<std::string>(m.attr("__name__")), "SimpleDatasetBuilder.dataset", ""};
    nb::object dataset = fn(
        nb::handle(), "dataset",
        dataset_sig()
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
            refuse_mixed_entry(m, features, target);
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
            entry_roles(kw, a);
            forward(kw, a, {"train_valid_test_splits", "random_seed"});
            entry_tail(kw, a);
            return build_with(m, BUILDER, "from_dataframe", kw);
        },
        info_dataset);
    entry_point(ns, "dataset", config.attr("use_config_for_missing_args"), dataset);

    FnInfo info_datasets{nb::cast<std::string>(m.attr("__name__")), "SimpleDatasetBuilder.datasets", ""};
    nb::object datasets = fn(
        nb::handle(), "datasets",
        datasets_sig()
            .at("id_col", optl, none)
            .at("date_col", optl, none)
            .a("convert_date_cols", nb::bool_(false))
            .a("datetime_format", nb::str(""))
            .at("name", opts, none)
            .at("register_creation", "bool", nb::bool_(true))
            .returns(ann("SimpleDataset")),
        [m](Args &a) {
            nb::dict kw;
            entry_split_frames(m, a, kw);
            entry_roles(kw, a);
            entry_tail(kw, a);
            return build_with(m, BUILDER, "from_split_dataframes", kw);
        },
        info_datasets);
    entry_point(ns, "datasets", config.attr("use_config_section_for_missing_args")("dataset"), datasets);

    m.attr("SimpleDatasetBuilder") = ns.make();
}
