// Module zorq_quorvel.core.datasets.pandas.base_pandas_dataset: what the
// simple and the bias pandas datasets share. BasePandasDatasetMixin holds the
// three splits as pandas objects with the role of every column, hands them out,
// turns condition texts into row masks cached per split, and computes segment
// statistics, profiles, histograms, data-quality checks and metric arguments.
// query_eval evaluates a condition on any frame into a NumPy mask.
#include "host/host.h"

#include "core/datasets/pandas/conditions.h"

#include <string>
#include <vector>

using namespace zq;

namespace {

const char *kDoc = "\n    Implementation of the Simple dataset class using pandas and numpy\n    ";
constexpr long kFeatureCap = 100000;

nb::object op(const char *name, nb::handle a, nb::handle b) {
    std::string dotted = std::string("operator.") + name;
    return imp(dotted.c_str())(a, b);
}

// self.<name> = value for each pair, in the order given
void set_attrs(nb::handle self, std::initializer_list<std::pair<const char *, nb::handle>> items) {
    for (const auto &item : items) nb::setattr(self, item.first, item.second);
}

nb::object as_tuple(nb::handle iterable) { return imp("builtins.tuple")(iterable); }
nb::object new_list(nb::handle iterable) { return imp("builtins.list")(iterable); }
nb::object new_set(nb::handle iterable) { return imp("builtins.set")(iterable); }

std::string s(nb::handle o) { return zq::str(o); }

// The record identifier of every row of `df`: "{}={}" per identifier column,
// joined by "|". The values are shown as a row of the frame presents them (a
// row of an all-numeric frame with a float column shows 3 as 3.0), formatted
// column by column instead of row by row.
nb::object id_text(nb::handle df, nb::handle ids) {
    nb::object index = df.attr("index");
    if (nb::len(index) == 0) return imp("pandas.Series")(nb::list(), nb::arg("index") = index, nb::arg("dtype") = "object");
    nb::object row_dtype = df.attr("iloc")[nb::int_(0)].attr("dtype");
    bool as_object = py_eq(row_dtype, imp("numpy.dtype")("object"));
    nb::object text;
    bool first = true;
    for (nb::handle col : ids) {
        nb::object values = df[col];
        if (!as_object) values = values.attr("astype")(row_dtype);
        values = values.attr("astype")("object").attr("astype")(imp("builtins.str"));
        std::string head = (first ? "" : "|") + s(imp("builtins.format")(col, "")) + "=";
        nb::object item = op("add", nb::str(head.c_str(), head.size()), values);
        text = first ? item : op("add", text, item);
        first = false;
    }
    return text;
}

// df with one more column (a new frame; the caller's frame is not changed)
nb::object with_column(nb::handle df, const char *name, nb::handle values) {
    return kw_call(df.attr("assign"), {}, {{name, values}});
}

nb::object positions(nb::handle df) { return imp("numpy.arange")(nb::len(nb::object(df.attr("index")))); }

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_base_pandas_dataset, "zorq_quorvel.core.datasets.pandas.base_pandas_dataset") {
    m.attr("__doc__") = nb::none();
    // module namespace, as the module's imports bind it
    m.attr("uuid") = imp("uuid");
    m.attr("abstractmethod") = imp("abc.abstractmethod");
    m.attr("lru_cache") = imp("functools.lru_cache");
    m.attr("Number") = imp("numbers.Number");
    for (const char *n : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union", "Generator"}) {
        std::string dotted = std::string("typing.") + n;
        m.attr(n) = imp(dotted.c_str());
    }
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::module_ dataprofile = import_module("zorq_quorvel.core.datasets.dataprofile");
    from_import(m, dataprofile, {"DataProfile", "FeatureDataProfile", "FeatureType"});
    nb::module_ utils = import_module("zorq_quorvel.core.datasets.utils");
    m.attr("ensure_mutual_exclusion") = utils.attr("ensure_mutual_exclusion");
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_dataset");
    from_import(m, abstract, {"AbstractDataset", "DatasetSegment"});
    m.attr("DataBackend") = import_module("zorq_quorvel.core.datasets.backend").attr("DataBackend");
    from_import(m, utils, {"Cache", "str_index"});

    nb::object Segment = m.attr("DatasetSegment");
    nb::object ALL = Segment.attr("ALL"), TRAINING = Segment.attr("TRAINING"),
               VALIDATION = Segment.attr("VALIDATION"), TESTING = Segment.attr("TESTING");
    nb::object FeatureType = m.attr("FeatureType");
    nb::object DataBackend = m.attr("DataBackend");
    nb::str empty("");

    // ------------------------------------------------------------ query_eval
    m.attr("query_eval") = fn(m, "query_eval",
                              Sig().at("df", "pd.DataFrame").at("aquery", "str").returns("Optional[np.ndarray]"),
                              [](Args &a) { return conditions::query_eval(a[0], a[1]); });

    // The checker in front of every evaluation of a condition, for callers
    // that hand a condition to the data library themselves.
    m.attr("check_condition") = fn(
        m, "check_condition", Sig().at("condition", "str").returns("str"),
        [](Args &a) -> nb::object {
            conditions::checked(a[0]);
            return a[0];
        },
        {"", "",
         "Return the condition when it is a row filter: column names, literals, comparisons, in and not in with "
         "a list of literals, &, |, ~, and, or, not and parentheses. Raise ValueError otherwise."});

    ClassNs ns(m, "BasePandasDatasetMixin", kDoc);
    const std::string qual = "BasePandasDatasetMixin.";
    auto info = [&](const char *name, const char *doc = nullptr) {
        FnInfo i;
        i.module = ns.module;
        i.qualname = qual + name;
        if (doc) i.doc = doc;
        return i;
    };
    auto method = [&](const char *name, Sig sig, Body body, const char *doc = nullptr) {
        ns.ns[name] = fn(nb::handle(), name, std::move(sig), std::move(body), info(name, doc));
    };
    // read-only property whose getter carries the return annotation
    auto prop = [&](const char *name, nb::object ret, std::function<nb::object(nb::handle)> get,
                    const char *doc = nullptr) {
        Sig sig = Sig().self();
        if (ret.is_valid()) sig.returns(ret);
        nb::object fget = fn(nb::handle(), name, std::move(sig), [get](Args &a) { return get(a[0]); }, info(name, doc));
        ns.ns[name] = imp("builtins.property")(fget);
    };
    auto A = [](nb::handle self, const char *attr) { return nb::getattr(self, attr); };
    auto lru = [&](const char *name) {
        ns.ns[name] = imp("functools.lru_cache")(nb::arg("maxsize") = 128)(ns.ns[name]);
    };

    // ------------------------------------------------------------ construction
    {
        Sig sig = Sig().self();
        for (const char *n : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
                              "x_test", "y_test", "prediction_test"}) {
            bool frame = n[0] == 'x';
            sig.at(n, frame ? "Optional[pd.DataFrame]" : "Optional[pd.Series]", nb::none());
        }
        for (const char *n : {"feature_names", "categorical_features", "continuous_features", "date_features",
                              "id_features"})
            sig.at(n, "Optional[Sequence[str]]", nb::none());
        sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
        for (const char *n : {"target_name", "prediction_name", "name"}) sig.at(n, "Optional[str]", nb::none());
        sig.at("target_categorical", "bool", nb::bool_(true));
        sig.at("prediction_categorical", "bool", nb::bool_(true));

        nb::object init = fn(
            nb::handle(), "__init__", sig,
            [m](Args &a) -> nb::object {
                nb::object self = a[0];
                nb::object pd_DataFrame = imp("pandas.DataFrame"), pd_Series = imp("pandas.Series");
                nb::object feature_names = a["feature_names"];
                // 1
                if (feature_names.is_none()) raise_value_error("No feature names specified.");
                // 2
                nb::object target_name = a["target_name"].is_none() ? nb::object(nb::str("target")) : a["target_name"];
                nb::object prediction_name = a["prediction_name"];
                // 3
                nb::object cat = a["categorical_features"].is_none() ? nb::object(nb::list()) : a["categorical_features"];
                nb::object cont = a["continuous_features"].is_none() ? nb::object(nb::list()) : a["continuous_features"];
                nb::object dates = a["date_features"].is_none() ? nb::object(nb::list()) : a["date_features"];
                nb::object ids = a["id_features"].is_none() ? nb::object(nb::list()) : a["id_features"];
                // 4
                nb::object history = a["history"].is_none() ? nb::object(nb::list()) : a["history"];
                // 5
                // an empty frame of object columns, built as one block (column by
                // column construction is slow for wide frames)
                auto empty_frame = [&]() {
                    nb::object columns = new_list(feature_names);
                    nb::object block = imp("numpy.empty")(nb::make_tuple(0, nb::len(columns)),
                                                          nb::arg("dtype") = "object");
                    return nb::object(pd_DataFrame(block, nb::arg("columns") = columns));
                };
                auto empty_series = [&](nb::handle name, nb::handle dtype) {
                    return kw_call(pd_Series, {}, {{"name", name}, {"dtype", dtype}});
                };
                nb::str int64("int64");
                nb::object x_train = a["x_train"].is_none() ? empty_frame() : a["x_train"];
                nb::object y_train = a["y_train"].is_none() ? empty_series(target_name, int64) : a["y_train"];
                nb::object x_valid = a["x_valid"].is_none() ? empty_frame() : a["x_valid"];
                nb::object y_valid = a["y_valid"].is_none() ? empty_series(target_name, int64) : a["y_valid"];
                nb::object x_test = a["x_test"].is_none() ? empty_frame() : a["x_test"];
                nb::object y_test = a["y_test"].is_none() ? empty_series(target_name, int64) : a["y_test"];
                nb::object p_train = a["prediction_train"].is_none()
                                         ? empty_series(prediction_name, y_train.attr("dtype"))
                                         : a["prediction_train"];
                nb::object p_valid = a["prediction_valid"].is_none()
                                         ? empty_series(prediction_name, y_valid.attr("dtype"))
                                         : a["prediction_valid"];
                nb::object p_test = a["prediction_test"].is_none() ? empty_series(prediction_name, y_test.attr("dtype"))
                                                                   : a["prediction_test"];
                // 6
                struct Role {
                    nb::handle names;
                    const char *head;
                };
                nb::object known_names = new_set(feature_names);
                for (const Role &r : {Role{cat, "Categorical feature \""}, Role{cont, "Continuous feature \""},
                                      Role{dates, "Date feature \""}, Role{ids, "ID feature\" "}}) {
                    for (nb::handle n : new_set(r.names))
                        if (!py_contains(known_names, n))
                            raise_value_error(std::string(r.head) + s(n) + "\" not present in features.");
                }
                // 7
                nb::object both = new_list(op("and_", new_set(cat), new_set(cont)));
                if (nb::len(both) > 0)
                    raise_value_error("Features " + zq::repr(both) + " are  both categorical and continuous.");
                // 8
                nb::object id_or_date = op("or_", new_set(ids), new_set(dates));
                cat = new_list(op("sub", new_set(cat), id_or_date));
                cont = new_list(op("sub", new_set(cont), id_or_date));
                // 9
                long train_columns = nb::cast<long>(x_train.attr("shape")[1]);
                if (train_columns > kFeatureCap) {
                    imp("builtins.print")("The training dataset has " + std::to_string(train_columns) + " features");
                    nb::object cols = imp("builtins.slice")(nb::none(), kFeatureCap);
                    nb::object rows = imp("builtins.slice")(nb::none());
                    nb::object key = nb::make_tuple(rows, cols);
                    x_train = x_train.attr("iloc")[key];
                    x_valid = x_valid.attr("iloc")[key];
                    x_test = x_test.attr("iloc")[key];
                    feature_names = feature_names[cols];
                    nb::object cut = new_set(feature_names);
                    auto keep = [&](nb::handle role) {
                        return imp("builtins.sorted")(op("and_", cut, new_set(role)));
                    };
                    cat = keep(cat);
                    cont = keep(cont);
                    ids = keep(ids);
                    dates = keep(dates);
                    std::string cap = std::to_string(kFeatureCap);
                    imp("builtins.print")("The training dataset has more than " + cap +
                                          " features. We included only the first " + cap + " features in the dataset");
                }
                // 10
                auto reset = [](nb::handle o) { return o.attr("reset_index")(nb::arg("drop") = true); };
                nb::setattr(self, "_target_name", target_name);
                nb::setattr(self, "_prediction_name", prediction_name);
                nb::setattr(self, "_history", history);
                // an unnamed target or prediction takes the name the dataset knows
                // it by, so that conditions, profiles and histograms find it
                auto named = [](nb::object series, nb::handle name) {
                    if (series.attr("name").is_none() && !name.is_none())
                        return nb::object(series.attr("rename")(name));
                    return series;
                };
                x_train = reset(x_train);
                x_valid = reset(x_valid);
                x_test = reset(x_test);
                y_train = reset(y_train);
                y_valid = reset(y_valid);
                y_test = reset(y_test);
                p_train = reset(p_train);
                p_valid = reset(p_valid);
                p_test = reset(p_test);
                y_train = named(y_train, target_name);
                y_valid = named(y_valid, target_name);
                y_test = named(y_test, target_name);
                p_train = named(p_train, prediction_name);
                p_valid = named(p_valid, prediction_name);
                p_test = named(p_test, prediction_name);
                set_attrs(self, {{"_x_train", x_train},
                                 {"_x_valid", x_valid},
                                 {"_x_test", x_test},
                                 {"_y_train", y_train},
                                 {"_y_valid", y_valid},
                                 {"_y_test", y_test},
                                 {"_prediction_train", p_train},
                                 {"_prediction_valid", p_valid},
                                 {"_prediction_test", p_test}});
                // 11
                set_attrs(self, {{"_feature_names", feature_names},
                                 {"_categorical_features", cat},
                                 {"_continuous_features", cont},
                                 {"_date_features", dates},
                                 {"_id_features", ids}});
                nb::setattr(self, "_target_categorical", a["target_categorical"]);
                nb::setattr(self, "_prediction_categorical", a["prediction_categorical"]);
                nb::setattr(self, "_name", a["name"]);
                nb::setattr(self, "_id", nb::str(m.attr("uuid").attr("uuid4")()));
                // 12
                size_t num_features = nb::len(feature_names);
                auto ncols = [](nb::handle f) { return nb::cast<size_t>(f.attr("shape")[1]); };
                size_t n_train = ncols(x_train), n_valid = ncols(x_valid), n_test = ncols(x_test);
                // 13
                nb::list unspecified;
                {
                    nb::object cat_set = new_set(cat), cont_set = new_set(cont), id_set = new_set(ids),
                               date_set = new_set(dates);
                    for (nb::handle n : feature_names)
                        if (!py_contains(cat_set, n) && !py_contains(cont_set, n) && !py_contains(id_set, n) &&
                            !py_contains(date_set, n))
                            unspecified.append(n);
                }
                if (nb::len(unspecified) > 0)
                    raise_value_error("Category of features " + zq::repr(new_set(unspecified)) + "  are not specified.");
                // 14
                if (num_features != n_train)
                    raise_value_error("Expecting " + std::to_string(n_train) + " feature names  but you provided " +
                                      std::to_string(num_features) + ".");
                if (n_valid != n_train)
                    raise_value_error("Expecting " + std::to_string(n_train) +
                                      " features in validation data but you provided " + std::to_string(n_valid) + ".");
                if (n_test != n_train)
                    raise_value_error("Expecting " + std::to_string(n_train) +
                                      " features in test data but you provided " + std::to_string(n_test) + ".");
                // Every part of one split must describe the same rows: the
                // combined frames join them by position, so a target or a
                // prediction of another length would be paired with the wrong
                // feature rows. An empty target or prediction stands for a
                // part that was not given.
                struct Split {
                    const char *name;
                    nb::handle x, y, p;
                };
                for (const Split &sp : {Split{"training", x_train, y_train, p_train},
                                        Split{"validation", x_valid, y_valid, p_valid},
                                        Split{"test", x_test, y_test, p_test}}) {
                    size_t rows = nb::len(sp.x);
                    size_t ny = nb::len(sp.y), np_ = nb::len(sp.p);
                    if (ny != 0 && ny != rows)
                        raise_value_error(std::string("The ") + sp.name + " target has " + std::to_string(ny) +
                                          " rows but the " + sp.name + " features have " + std::to_string(rows) +
                                          " rows.");
                    if (np_ != 0 && np_ != rows)
                        raise_value_error(std::string("The ") + sp.name + " predictions have " + std::to_string(np_) +
                                          " rows but the " + sp.name + " features have " + std::to_string(rows) +
                                          " rows.");
                }
                // 15
                nb::list date_idx, id_idx, other_idx;
                {
                    size_t i = 0;
                    nb::object date_set = new_set(dates), id_set = new_set(ids);
                    for (nb::handle n : feature_names) {
                        bool d = py_contains(date_set, n), k = py_contains(id_set, n);
                        if (d) date_idx.append(i);
                        if (k) id_idx.append(i);
                        if (!d && !k) other_idx.append(i);
                        ++i;
                    }
                }
                nb::setattr(self, "_date_indices", date_idx);
                nb::setattr(self, "_id_indices", id_idx);
                nb::setattr(self, "_non_date_id_indices", other_idx);
                // 16
                nb::object concat = imp("pandas.concat");
                // Splits without rows take no part in the stacking: they add no
                // row, and they must not decide the dtypes of the result.
                auto stack = [&](nb::handle a1, nb::handle a2, nb::handle a3) {
                    nb::list parts;
                    for (nb::handle part : {a1, a2, a3})
                        if (nb::len(part) > 0) parts.append(part);
                    if (nb::len(parts) == 0) parts.append(a1);
                    return reset(concat(parts));
                };
                auto side = [&](nb::handle l, nb::handle r) {
                    nb::list parts;
                    parts.append(l);
                    parts.append(r);
                    return concat(parts, nb::arg("axis") = 1);
                };
                nb::object all_features = stack(x_train, x_valid, x_test);
                nb::object all_target = stack(y_train, y_valid, y_test);
                nb::object all_prediction = stack(p_train, p_valid, p_test);
                nb::object all_data = side(all_features, all_target);
                nb::object all_training = side(x_train, y_train);
                nb::object all_validation = side(x_valid, y_valid);
                nb::object all_testing = side(x_test, y_test);
                if (!prediction_name.is_none()) {
                    all_data = side(all_data, all_prediction);
                    all_training = side(all_training, p_train);
                    all_validation = side(all_validation, p_valid);
                    all_testing = side(all_testing, p_test);
                }
                set_attrs(self, {{"_all_features", all_features},
                                 {"_all_target", all_target},
                                 {"_all_prediction", all_prediction},
                                 {"_all_data", all_data},
                                 {"_all_training", all_training},
                                 {"_all_validation", all_validation},
                                 {"_all_testing", all_testing}});
                // 17
                nb::setattr(self, "_overall_checksum", nb::str(""));
                nb::setattr(self, "_checksum", nb::dict());
                nb::dict caches;
                nb::object Cache = m.attr("Cache");
                for (nb::handle member : m.attr("DatasetSegment")) caches[member] = Cache();
                nb::setattr(self, "_eval_cache", caches);
                return nb::none();
            },
            info("__init__"));
        ns.ns["__init__"] = imp("abc.abstractmethod")(init);
    }

    // ------------------------------------------------------------ identity, sizes, frames (accessors)
    prop("data_backend", DataBackend, [DataBackend](nb::handle) { return DataBackend.attr("PANDAS"); });
    prop("overall_checksum", annotation("str"), [A](nb::handle self) { return A(self, "_overall_checksum"); });
    prop("checksum", annotation("Dict[str, str]"), [A](nb::handle self) { return A(self, "_checksum"); });
    prop("history", annotation("List[Tuple[str, str, dict]]"), [A](nb::handle self) { return A(self, "_history"); });
    prop("id", annotation("str"), [A](nb::handle self) { return A(self, "_id"); });
    prop("name", annotation("str"), [A](nb::handle self) { return A(self, "_name"); });

    auto rows = [A](nb::handle self, const char *attr) -> size_t { return nb::len(nb::object(A(self, attr).attr("index"))); };
    prop("number_of_features", annotation("int"),
         [A](nb::handle self) { return nb::int_(nb::len(A(self, "_feature_names"))); });
    prop("number_of_id_features", annotation("int"),
         [A](nb::handle self) { return nb::int_(nb::len(A(self, "_id_features"))); });
    prop("number_of_date_features", annotation("int"),
         [A](nb::handle self) { return nb::int_(nb::len(A(self, "_date_features"))); });
    prop("number_of_samples", annotation("int"), [rows](nb::handle self) {
        return nb::int_(rows(self, "_x_train") + rows(self, "_x_valid") + rows(self, "_x_test"));
    });
    prop("number_of_training_samples", annotation("int"), [rows](nb::handle self) { return nb::int_(rows(self, "_x_train")); });
    prop("number_of_validation_samples", annotation("int"),
         [rows](nb::handle self) { return nb::int_(rows(self, "_x_valid")); });
    prop("number_of_testing_samples", annotation("int"), [rows](nb::handle self) { return nb::int_(rows(self, "_x_test")); });

    nb::object DF = annotation("pd.DataFrame"), SR = annotation("pd.Series");
    prop("all_features", DF, [A](nb::handle self) { return A(self, "_all_features"); });
    // columns chosen by position: every row, the positions of one role
    auto cut = [A](const char *frame, const char *indices) {
        return [A, frame, indices](nb::handle self) -> nb::object {
            nb::object key = nb::make_tuple(imp("builtins.slice")(nb::none()), A(self, indices));
            return A(self, frame).attr("iloc")[key];
        };
    };
    struct Role {
        const char *prefix, *indices;
    };
    const Role roles[] = {{"features", "_non_date_id_indices"}, {"id_features", "_id_indices"},
                          {"date_features", "_date_indices"}};
    for (const Role &r : roles) prop(r.prefix, DF, cut("_all_features", r.indices));
    struct SplitNames {
        const char *suffix, *frame, *target;
    };
    const SplitNames splits[] = {{"_training", "_x_train", "_y_train"},
                                 {"_validation", "_x_valid", "_y_valid"},
                                 {"_testing", "_x_test", "_y_test"}};
    for (const SplitNames &sp : splits) {
        for (const Role &r : roles) {
            std::string n = std::string(r.prefix) + sp.suffix;
            prop(n.c_str(), DF, cut(sp.frame, r.indices));
        }
        std::string t = std::string("target") + sp.suffix;
        const char *attr = sp.target;
        prop(t.c_str(), SR, [A, attr](nb::handle self) { return A(self, attr); });
    }
    prop("target", SR, [A](nb::handle self) { return A(self, "_all_target"); });
    prop("prediction", SR, [A](nb::handle self) { return A(self, "_all_prediction"); });
    prop("prediction_training", SR, [A](nb::handle self) { return A(self, "_prediction_train"); });
    prop("prediction_validation", SR, [A](nb::handle self) { return A(self, "_prediction_valid"); });
    prop("prediction_testing", SR, [A](nb::handle self) { return A(self, "_prediction_test"); });

    // ------------------------------------------------------------ column roles
    nb::object TS = annotation("Tuple[str, ...]");
    // Sets one role list from `value`; the other of the two becomes every
    // feature that is neither in it nor an identifier nor a date.
    auto role_setter = [m, A](const char *mine, const char *other) {
        return [m, A, mine, other](Args &a) -> nb::object {
            nb::object self = a[0], value = a[1];
            nb::object fresh = new_set(value);
            nb::object feature_set = new_set(A(self, "_feature_names"));
            nb::object allowed = op("or_", feature_set, new_set(self.attr("get_restricted_features")()));
            if (!truthy(fresh.attr("issubset")(allowed)))
                raise_value_error("Feature(s) " + zq::repr(op("sub", fresh, feature_set)) + " not in dataset features.");
            fresh = op("sub", fresh, new_set(self.attr("get_restricted_features")()));
            nb::setattr(self, mine, new_list(fresh));
            nb::object rest =
                op("sub", op("sub", op("sub", feature_set, fresh), new_set(A(self, "_id_features"))),
                   new_set(A(self, "_date_features")));
            nb::setattr(self, other, new_list(rest));
            nb::list others;
            others.append(A(self, "_id_features"));
            others.append(A(self, "_date_features"));
            m.attr("ensure_mutual_exclusion")(A(self, mine), others);
            return nb::none();
        };
    };
    auto role_property = [&](const char *name, const char *mine, const char *other, const char *doc) {
        nb::object fget = fn(
            nb::handle(), name, Sig().self().returns(TS),
            [A, mine](Args &a) { return as_tuple(A(a[0], mine)); }, info(name, doc));
        nb::object fset = fn(nb::handle(), name, Sig().self().at("value", "Sequence[str]"), role_setter(mine, other),
                             info(name));
        nb::object p = imp("builtins.property")(fget);
        ns.ns[name] = p.attr("setter")(fset);
    };
    role_property("categorical_features", "_categorical_features", "_continuous_features",
                  "The names of the categorical features.");
    role_property("continuous_features", "_continuous_features", "_categorical_features",
                  "The names of the continuous features.");

    {
        FnInfo i = info("all_feature_names", "The names of all features, id and date features included.");
        ns.ns["all_feature_names"] = imp("builtins.property")(fn(
            nb::handle(), "all_feature_names", Sig().self().returns(TS),
            [A](Args &a) { return as_tuple(A(a[0], "_feature_names")); }, i));
    }
    prop(
        "feature_names", TS,
        [A](nb::handle self) -> nb::object {
            nb::object ids = new_set(A(self, "_id_features")), dates = new_set(A(self, "_date_features"));
            nb::list out;
            for (nb::handle n : A(self, "_feature_names"))
                if (!py_contains(ids, n) && !py_contains(dates, n)) out.append(n);
            return as_tuple(out);
        },
        "The names of the features that are neither id nor date features.");
    auto names_at = [A](const char *indices) {
        return [A, indices](nb::handle self) -> nb::object {
            nb::object arr = imp("numpy.array")(A(self, "_feature_names"));
            return as_tuple(arr[A(self, indices)]);
        };
    };
    prop("id_feature_names", TS, names_at("_id_indices"), "The names of the id features.");
    prop("date_feature_names", TS, names_at("_date_indices"), "The names of the date features.");

    prop("target_categorical", annotation("bool"), [](nb::handle self) { return self.attr("is_target_categorical")(); });
    prop("prediction_categorical", annotation("bool"), [A](nb::handle self) -> nb::object {
        if (!A(self, "_prediction_name").is_none()) return A(self, "_prediction_categorical");
        return self.attr("target_categorical");
    });
    prop("target_name", annotation("str"), [A](nb::handle self) { return A(self, "_target_name"); },
         "The name of the target column.");
    prop("prediction_name", annotation("Optional[str]"), [A](nb::handle self) { return A(self, "_prediction_name"); });
    prop("has_predictions", annotation("bool"),
         [A](nb::handle self) { return nb::object(nb::bool_(!A(self, "_prediction_name").is_none())); });

    // ------------------------------------------------------------ single-feature access
    auto accessor = [A, empty](const char *frame, nb::object segment) {
        return [A, empty, frame, segment](Args &a) -> nb::object {
            nb::object self = a[0], name = a[1], mask = a[2];
            try {
                nb::object column = A(self, frame)[name];
                if (py_eq(mask, empty)) return column;
                nb::object rows = self.attr("get_eval")(segment, mask);
                return column[rows];
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_KeyError)) throw;
                raise_value_error("Unknown feature " + s(name));
            }
        };
    };
    struct Accessor {
        const char *name, *frame, *doc;
        nb::object segment;
    };
    for (const Accessor &acc : {
             Accessor{"feature", "_all_features",
                      "The values of feature `name` over all rows as a pd.Series, restricted to the rows where "
                      "`mask` holds when it is not empty.",
                      ALL},
             Accessor{"feature_training", "_x_train",
                      "The values of feature `name` over the training rows as a pd.Series, restricted to the rows "
                      "where `mask` holds when it is not empty.",
                      TRAINING},
             Accessor{"feature_validation", "_x_valid",
                      "The values of feature `name` over the validation rows as a pd.Series, restricted to the rows "
                      "where `mask` holds when it is not empty.",
                      VALIDATION},
             Accessor{"feature_testing", "_x_test",
                      "The values of feature `name` over the testing rows as a pd.Series, restricted to the rows "
                      "where `mask` holds when it is not empty.",
                      TESTING},
         }) {
        method(acc.name, Sig().self().at("name", "str").at("mask", "str", empty).returns(SR),
               accessor(acc.frame, acc.segment), acc.doc);
    }
    lru("feature_validation");

    // ------------------------------------------------------------ type tests
    method("is_target_categorical", Sig().self().returns("bool"), [A](Args &a) { return A(a[0], "_target_categorical"); });
    method("is_numerical", Sig().self().at("afeature", "str").returns("bool"), [A](Args &a) -> nb::object {
        nb::object column = A(a[0], "_all_data")[a[1]];
        return imp("pandas.api.types.is_numeric_dtype")(column.attr("dtype"));
    });
    auto member_of = [A](const char *attr) {
        return [A, attr](Args &a) -> nb::object { return nb::bool_(py_contains(A(a[0], attr), a[1])); };
    };
    method("is_categorical_feature", Sig().self().at("afeature", "str").returns("bool"),
           member_of("_categorical_features"));
    method("is_continuous_feature", Sig().self().at("afeature", "str").returns("bool"),
           member_of("_continuous_features"));
    method("is_target_continuous", Sig().self().returns("bool"),
           [A](Args &a) -> nb::object { return nb::bool_(!truthy(A(a[0], "_target_categorical"))); });
    method("is_id_feature", Sig().self().at("afeature", "str").returns("bool"), member_of("_id_features"));
    method("is_date_feature", Sig().self().at("afeature", "str").returns("bool"), member_of("_date_features"));
    method("get_restricted_features", Sig().self().returns(TS),
           [A](Args &a) -> nb::object { return tup({A(a[0], "_target_name")}); });
    method("get_dataset_history", Sig().self(), [](Args &a) { return a[0].attr("history"); });
    method("get_dataset_checksum", Sig().self(), [A](Args &a) { return A(a[0], "_checksum"); });
    method(
        "to_dataframe", Sig().self().returns(DF), [A](Args &a) { return A(a[0], "_all_data").attr("convert_dtypes")(); },
        "Return this dataset as a Pandas Dataframe instance");

    // ------------------------------------------------------------ profiles and histograms
    method("get_feature_profile",
           Sig().self().at("afeature", "str").at("feature_vals", "List[Any]").a("atype").ann(FeatureType).at(
               "condition", "Optional[str]", nb::none()),
           [m](Args &a) -> nb::object {
               nb::object self = a[0], afeature = a[1], vals = a[2], atype = a[3], condition = a[4];
               nb::object FT = m.attr("FeatureType");
               nb::object np = imp("numpy");
               nb::object num_samples = self.attr("number_of_samples");
               nb::object minimum = np.attr("nan"), maximum = np.attr("nan");
               nb::object distinct = num_samples;
               nb::object isnull = imp("pandas.isnull");
               bool continuous = py_eq(atype, FT.attr("Continuous"));
               auto present = [&]() -> nb::object {
                   nb::object arr = np.attr("asarray")(vals);
                   return arr[imp("operator.invert")(isnull(vals))];
               };
               if (!continuous) distinct = nb::int_(nb::len(new_set(present())));
               if (continuous) {
                   try {
                       minimum = np.attr("nanmin")(vals);
                       maximum = np.attr("nanmax")(vals);
                   } catch (nb::python_error &e) {
                       // the missing marker of the nullable types (pd.NA) has no
                       // truth value, so NumPy cannot skip it: take the range of
                       // the values that are present instead
                       if (!e.matches(PyExc_TypeError)) throw;
                       nb::object values = present();
                       if (nb::len(values) > 0) {
                           nb::object listed = values.attr("tolist")();
                           minimum = np.attr("nanmin")(listed);
                           maximum = np.attr("nanmax")(listed);
                       } else if (nb::len(vals) == 0) {
                           throw;
                       }  // only missing values: the range stays NaN, as for NaN values
                   }
               } else if (py_eq(atype, FT.attr("Date"))) {
                   nb::object dates = present();
                   nb::object epoch = imp("pandas.Timestamp")("1970-01-01");
                   minimum = op("sub", np.attr("min")(dates), epoch).attr("value");
                   maximum = op("sub", np.attr("max")(dates), epoch).attr("value");
               }
               nb::object missing = np.attr("count_nonzero")(isnull(vals));
               nb::object share = op("truediv", missing, num_samples);
               return kw_call(m.attr("FeatureDataProfile"), {}, {{"feature", afeature},
                                                             {"condition", condition},
                                                             {"type", atype},
                                                             {"minimum", minimum},
                                                             {"maximum", maximum},
                                                             {"distinct_values", distinct},
                                                             {"missing_values", missing},
                                                             {"missing_values_percentage", share}});
           });

    method(
        "generate_data_profile", Sig().self().at("group_by", "Optional[str]", nb::none()).returns(m.attr("DataProfile")),
        [m, A](Args &a) -> nb::object {
            nb::object self = a[0], group_by = a[1];
            nb::object name = self.attr("name");
            nb::object profile = kw_call(m.attr("DataProfile"), {}, {{"name", name.is_none() ? nb::object(nb::str("")) : name},
                                                                 {"hash", self.attr("overall_checksum")}});
            nb::object all_data = A(self, "_all_data");
            nb::object columns = new_list(all_data.attr("columns"));
            nb::object FT = m.attr("FeatureType");
            nb::object target_name = A(self, "_target_name"), prediction_name = A(self, "_prediction_name");

            auto profile_group = [&](nb::handle frame, nb::handle condition) {
                for (nb::handle col : columns) {
                    nb::object atype;
                    if (py_eq(col, target_name))
                        atype = FT.attr(truthy(A(self, "_target_categorical")) ? "Categorical" : "Continuous");
                    else if (py_eq(col, prediction_name))
                        atype = FT.attr(truthy(A(self, "_prediction_categorical")) ? "Categorical" : "Continuous");
                    else if (truthy(self.attr("is_categorical_feature")(col)))
                        atype = FT.attr("Categorical");
                    else if (truthy(self.attr("is_continuous_feature")(col)))
                        atype = FT.attr("Continuous");
                    else if (truthy(self.attr("is_id_feature")(col)))
                        atype = FT.attr("ID");
                    else
                        atype = FT.attr("Date");
                    nb::object vals = frame[col].attr("tolist")();
                    nb::object fp = self.attr("get_feature_profile")(col, vals, atype, nb::arg("condition") = condition);
                    profile.attr("add_feature_profile")(fp);
                }
            };

            if (group_by.is_none()) {
                profile_group(all_data, nb::none());
                return profile;
            }
            nb::object column = all_data[group_by];
            nb::object isnull = imp("pandas.isnull");
            for (nb::handle value : column.attr("unique")()) {
                // a missing group value selects the rows whose value is missing
                nb::object selector = truthy(isnull(value)) ? column.attr("isnull")() : op("eq", column, value);
                nb::object frame = all_data[selector];
                std::string text = "\"" + s(group_by) + "\" = ";
                if (nb::isinstance<nb::str>(value))
                    text += "\"" + s(value) + "\"";
                else
                    text += s(imp("builtins.format")(value, ""));
                profile_group(frame, nb::str(text.c_str(), text.size()));
            }
            return profile;
        },
        "Create a data profile for the dataset\n\n        Args:\n            group_by (str): Optional field to "
        "group the profile by.\n        ");

    method("histogram", Sig().self().at("feature_name", "str").at("bins", "int", nb::int_(15)),
           [m](Args &a) -> nb::object {
               nb::object self = a[0], feature_name = a[1], bins = a[2];
               nb::object np = imp("numpy");
               nb::object frame = self.attr("to_dataframe")();
               long pos = -1, i = 0;
               for (nb::handle c : frame.attr("columns")) {
                   if (py_eq(c, feature_name)) {
                       pos = i;
                       break;
                   }
                   ++i;
               }
               if (pos < 0)
                   raise_value_error("No feature, protected feature, prediction or target " + s(feature_name) +
                                     " in dataset.");
               nb::object column = frame.attr("iloc")[nb::make_tuple(imp("builtins.slice")(nb::none()), pos)];
               nb::object dtype = column.attr("dtype");
               nb::object present = column.attr("dropna")();
               nb::object binned;
               bool is_encoded;
               if (s(dtype.attr("name")) == "object" ||
                   !truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) {
                   binned = present.attr("value_counts")(nb::arg("sort") = false);
                   is_encoded = true;
               } else {
                   nb::object unique_values = present.attr("unique")();
                   size_t value_count = nb::cast<size_t>(unique_values.attr("size"));
                   is_encoded = value_count <= 100;
                   if (is_encoded) {
                       // integral codes: every non-missing distinct value equals its truncation
                       nb::object u = np.attr("asarray")(unique_values, nb::arg("dtype") = "float64");
                       nb::object ok = op("or_", np.attr("isnan")(u), op("eq", u, np.attr("trunc")(u)));
                       is_encoded = truthy(np.attr("all")(ok));
                   }
                   nb::object bin_count = is_encoded ? nb::object(nb::int_(value_count)) : bins;
                   binned = present.attr("value_counts")(nb::arg("bins") = bin_count, nb::arg("sort") = false);
               }
               nb::object index = binned.attr("index");
               nb::list labels;
               if (zq::isinstance(index, imp("pandas.IntervalIndex"))) {
                   nb::object str_index = m.attr("str_index");
                   for (nb::handle entry : index) labels.append(str_index(entry, nb::bool_(is_encoded)));
               } else if (py_eq(index.attr("dtype"), imp("numpy.dtype")("object"))) {
                   // categories of an object column may hold intervals among
                   // other values; those are labelled as bins are
                   nb::object str_index = m.attr("str_index");
                   nb::object Interval = imp("pandas.Interval");
                   for (nb::handle entry : index) {
                       int is_interval = PyObject_IsInstance(entry.ptr(), Interval.ptr());
                       if (is_interval < 0) throw nb::python_error();
                       if (is_interval)
                           labels.append(str_index(entry, nb::bool_(is_encoded)));
                       else
                           labels.append(nb::steal(checked(PyObject_Str(entry.ptr()))));
                   }
               } else {
                   labels = nb::borrow<nb::list>(
                       new_list(imp("builtins.map")(imp("builtins.str"), index.attr("astype")("object"))));
               }
               nb::object counts_arr = np.attr("asarray")(binned.attr("to_numpy")(), nb::arg("dtype") = "float64");
               nb::object keep = imp("operator.invert")(np.attr("isnan")(counts_arr));
               nb::object counts = counts_arr[keep].attr("astype")("int64").attr("tolist")();
               nb::list out;
               out.append(labels);
               out.append(counts);
               return out;
           });

    // ------------------------------------------------------------ segment conditions
    auto frame_of = [A, TRAINING, VALIDATION, TESTING, ALL](nb::handle self, nb::handle segment) -> nb::object {
        if (segment.is(ALL)) return A(self, "_all_data");
        if (segment.is(TRAINING)) return A(self, "_x_train");
        if (segment.is(VALIDATION)) return A(self, "_x_valid");
        return A(self, "_x_test");
    };
    method("get_eval", Sig().self().a("segment").ann(Segment).at("condition", "str"),
           [A, frame_of](Args &a) -> nb::object {
               nb::object self = a[0], segment = a[1], condition = a[2];
               nb::object cache = A(self, "_eval_cache")[segment];
               if (py_contains(cache, condition)) return cache[condition];
               nb::object mask = conditions::eval_mask(frame_of(self, segment), condition);
               cache[condition] = mask;
               return mask;
           });

    method("get_segment_data",
           Sig().self().at("name", "str").a("dataset_segment", ALL).ann(Segment).at("mask", "str", empty),
           [A, empty, TRAINING, VALIDATION, TESTING](Args &a) -> nb::object {
               nb::object self = a[0], name = a[1], segment = a[2], mask = a[3];
               bool masked = !py_eq(mask, empty);
               nb::object rows;
               if (masked) rows = self.attr("get_eval")(segment, mask);
               const char *feature = "feature", *target = "target";
               if (segment.is(TRAINING)) {
                   feature = "feature_training";
                   target = "target_training";
               } else if (segment.is(VALIDATION)) {
                   feature = "feature_validation";
                   target = "target_validation";
               } else if (segment.is(TESTING)) {
                   feature = "feature_testing";
                   target = "target_testing";
               }
               if (!py_eq(name, self.attr("target_name")))
                   return self.attr(feature)(name, nb::arg("mask") = mask);
               nb::object values = self.attr(target);
               return masked ? nb::object(values[rows]) : values;
           });
    lru("get_segment_data");

    method("filter_count",
           Sig().self().at("condition", "str").a("dataset_segment", ALL).ann(Segment).returns("int"),
           [empty, ALL, TRAINING, VALIDATION](Args &a) -> nb::object {
               nb::object self = a[0], condition = a[1], segment = a[2];
               if (py_eq(condition, empty)) {
                   if (segment.is(TRAINING)) return self.attr("number_of_training_samples");
                   if (segment.is(VALIDATION)) return self.attr("number_of_validation_samples");
                   if (segment.is(ALL)) return self.attr("number_of_samples");
                   return self.attr("number_of_testing_samples");
               }
               return imp("numpy.sum")(self.attr("get_eval")(segment, condition));
           });
    lru("filter_count");

    // ------------------------------------------------------------ segment data and statistics
    auto segment_sig = [ALL, Segment, empty](Sig sig) {
        return sig.a("dataset_segment", ALL).ann(Segment).at("mask", "str", empty);
    };
    // get_segment_data with its three arguments by keyword, so that every
    // statistic of one column and segment shares one memo entry
    auto segment_data = [](nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
        return self.attr("get_segment_data")(nb::arg("name") = name, nb::arg("dataset_segment") = segment,
                                             nb::arg("mask") = mask);
    };
    nb::dict number_names;
    number_names["Number"] = m.attr("Number");
    auto known = [](nb::handle self, nb::handle name) {
        return py_contains(self.attr("all_feature_names"), name) || py_eq(name, self.attr("target_name"));
    };
    method("get_feature_categories", segment_sig(Sig().self().at("name", "str")).returns("Tuple[Any, ...]"),
           [segment_data, known](Args &a) -> nb::object {
               if (!known(a[0], a[1])) return nb::tuple();
               nb::object data = segment_data(a[0], a[1], a[2], a[3]);
               return as_tuple(imp("builtins.sorted")(data.attr("unique")()));
           });
    method("all_identical", segment_sig(Sig().self().at("name", "str")).returns("bool"),
           [segment_data, known](Args &a) -> nb::object {
               if (!known(a[0], a[1])) raise_value_error("Unknown feature " + s(a[1]));
               nb::object data = segment_data(a[0], a[1], a[2], a[3]);
               nb::object values = imp("builtins.sorted")(new_list(data.attr("unique")()));
               return nb::bool_(nb::len(values) == 1);
           });
    method("median", segment_sig(Sig().self().at("name", "str")).returns(m.attr("Number")),
           [segment_data](Args &a) { return segment_data(a[0], a[1], a[2], a[3]).attr("median")(); });
    method("mean", segment_sig(Sig().self().at("name", "str")).returns(m.attr("Number")),
           [segment_data](Args &a) { return segment_data(a[0], a[1], a[2], a[3]).attr("mean")(); });
    method("quantiles",
           segment_sig(Sig().self().at("name", "str").at("quantile_vals", "List[float]")).returns(annotation("List[Number]", number_names)),
           [segment_data](Args &a) -> nb::object {
               nb::object data = segment_data(a[0], a[1], a[3], a[4]);
               return new_list(data.attr("quantile")(a[2]));
           });
    method("feature_min", segment_sig(Sig().self().at("name", "str")).returns("Any"),
           [segment_data](Args &a) { return imp("numpy.min")(segment_data(a[0], a[1], a[2], a[3])); });
    method("feature_max", segment_sig(Sig().self().at("name", "str")).returns("Any"),
           [segment_data](Args &a) { return imp("numpy.max")(segment_data(a[0], a[1], a[2], a[3])); });
    method("feature_combined_std",
           segment_sig(Sig().self().a("other_dataset").ann(nb::str("AbstractDataset[pd.DataFrame, pd.Series]")).at(
                           "name", "str"))
               .returns("float"),
           [segment_data](Args &a) -> nb::object {
               nb::object self = a[0], other = a[1];
               if (!py_eq(other.attr("data_backend"), self.attr("data_backend")))
                   raise_value_error("Incompatible dataset backends");
               nb::object mine = segment_data(self, a[2], a[3], a[4]);
               nb::object theirs = segment_data(other, a[2], a[3], a[4]);
               nb::list parts;
               parts.append(mine);
               parts.append(theirs);
               return imp("numpy.std")(imp("pandas.concat")(parts));
           });

    // ------------------------------------------------------------ data-quality checks
    // all feature columns of all rows beside the target
    auto inspected = [](nb::handle self) {
        nb::list parts;
        parts.append(self.attr("all_features"));
        parts.append(self.attr("target"));
        return imp("pandas.concat")(parts, nb::arg("axis") = 1);
    };
    auto check_ids = [](nb::handle self, nb::handle ids) {
        nb::object valid = self.attr("id_feature_names");
        for (nb::handle e : ids)
            if (!py_contains(valid, e)) raise_value_error(s(e) + " is not a valid id feature.");
    };
    method("check_column_ordering_violations",
           Sig().self().at("gt_feature", "str").at("lt_feature", "str").at("ids", "Optional[Tuple[str, ...]]",
                                                                           nb::none()).returns("Iterable"),
           [inspected, check_ids, known](Args &a) -> nb::object {
               nb::object self = a[0], gt = a[1], lt = a[2], ids = a[3];
               for (nb::handle n : {nb::handle(gt), nb::handle(lt)})
                   if (!known(self, n)) raise_value_error("Feature or target " + s(n) + " does not exist.");
               nb::object df = inspected(self);
               if (ids.is_none()) ids = self.attr("id_feature_names");
               if (nb::len(ids) > 0) {
                   check_ids(self, ids);
                   df = with_column(df, "order_violation_id", id_text(df, ids));
               } else {
                   df = with_column(df, "order_violation_id", positions(df));
               }
               // lt > gt compared column against column: nothing is parsed
               nb::object violating = df.attr("loc")[op("gt", df[lt], df[gt])];
               nb::list keep;
               nb::str ovid("order_violation_id");
               for (nb::handle c : {nb::handle(ovid), nb::handle(lt), nb::handle(gt)})
                   if (!py_contains(keep, c)) keep.append(c);
               return violating[keep].attr("iterrows")();
           });
    method("check_duplicate_row_violations",
           Sig()
               .self()
               .at("duplicate_features_subset", "Optional[Tuple[str, ...]]", nb::none())
               .at("ids", "Optional[Tuple[str, ...]]", nb::none())
               .returns("Iterable"),
           [inspected, check_ids](Args &a) -> nb::object {
               nb::object self = a[0], subset = a[1], ids = a[2];
               if (ids.is_none()) ids = self.attr("id_feature_names");
               if (nb::len(ids) > 0) check_ids(self, ids);
               nb::object names = subset.is_none() ? self.attr("all_feature_names") : subset;
               nb::object subset_ver = imp("builtins.sorted")(new_set(names));
               nb::object df = inspected(self).attr("copy")();
               nb::object groups = df.attr("groupby")(nb::arg("by") = subset_ver);
               df = with_column(df, "duplicate_count", groups[subset_ver[nb::int_(0)]].attr("transform")("count"));
               df = df.attr("loc")[op("gt", df["duplicate_count"], nb::int_(1))].attr("reset_index")(
                   nb::arg("drop") = true);
               if (nb::len(ids) > 0)
                   df = with_column(df, "duplicate_record_id", id_text(df, ids));
               else
                   df = with_column(df, "duplicate_record_id", positions(df));
               return df.attr("drop")(nb::arg("columns") = "duplicate_count").attr("iterrows")();
           });
    method("check_missing_ids",
           Sig().self().at("id_feature", "str").at("primary_ids", "Optional[List[str]]", nb::none()).returns("Iterable"),
           [](Args &a) -> nb::object {
               nb::object self = a[0], id_feature = a[1], primary = a[2];
               if (primary.is_none()) {
                   // the other identifier features, in column order (stable from run to run)
                   nb::list others;
                   for (nb::handle n : self.attr("id_feature_names"))
                       if (!py_eq(n, id_feature)) others.append(n);
                   primary = others;
               }
               nb::object df = self.attr("all_features").attr("copy")();
               bool positional = nb::len(primary) == 0;
               if (positional) df = with_column(df, "missing_record_id", positions(df));
               df = df.attr("loc")[df[id_feature].attr("isnull")()].attr("copy")();
               if (!positional) df = with_column(df, "missing_record_id", id_text(df, primary));
               return df.attr("iterrows")();
           });

    // ------------------------------------------------------------ metric parameters
    method("get_metric_calculation_params", Sig().self().at("mask", "str", empty).returns("Tuple"),
           [empty, VALIDATION](Args &a) -> nb::object {
               nb::object self = a[0], mask = a[1];
               bool masked = !py_eq(mask, empty);
               nb::object rows;
               if (masked) rows = self.attr("get_eval")(VALIDATION, mask);
               auto part = [&](nb::object o) {
                   if (masked) o = o[rows];
                   return o.attr("reset_index")(nb::arg("drop") = true);
               };
               nb::object features = part(self.attr("features_validation"));
               nb::object predictions = nb::none();
               if (truthy(self.attr("has_predictions"))) predictions = part(self.attr("prediction_validation"));
               nb::object target = part(self.attr("target_validation"));
               return tup({features, predictions, target, nb::none()});
           });

    m.attr("BasePandasDatasetMixin") = ns.make();
}
