// Module zorq_quorvel.core.models.model: the model wrapper through which the
// system fits, queries and scores a model of any library, the default
// scikit-learn classifiers and the model that answers from stored predictions.
#include "core/models/model.h"
#include "host/class_hooks.h"
#include "host/host.h"

using namespace zq;

namespace {

// Annotations of this module are kept as text (postponed evaluation).
nb::object text(const char *annotation_text) { return nb::str(annotation_text); }

const char *OPTIONAL_CLASSIFIER = "ClassifierProtocol | None";
const char *OPTIONAL_TEXT = "str | None";

// The signatures the protocols declare and the wrappers implement:
// fit(self, X: object, y: object) -> <returns>, predict(self, X: object) -> object,
// score(self, x: object, y: object) -> float
Sig fit_sig(const char *returns) {
    return Sig().self().a("X").ann(text("object")).a("y").ann(text("object")).returns(text(returns));
}
Sig predict_sig() { return Sig().self().a("X").ann(text("object")).returns(text("object")); }
Sig score_sig() {
    return Sig().self().a("x").ann(text("object")).a("y").ann(text("object")).returns(text("float"));
}

// frame.reset_index(drop=True)
nb::object renumbered(nb::handle frame) { return kw_call(frame.attr("reset_index"), {}, {{"drop", nb::bool_(true)}}); }

// A Protocol class of typing_extensions, checkable at run time.
nb::object make_protocol(ClassNs &members) {
    return imp("typing_extensions.runtime_checkable")(members.make(imp("typing_extensions.Protocol")));
}

// ------------------------------------------------------------ BaseModel

void init_base_model(nb::handle self, nb::handle model_fitted, nb::handle model_architecture,
                     nb::handle model_label) {
    self.attr("model_architecture") = model_architecture;
    self.attr("model_fitted") = model_fitted;
    self.attr("_model_fit_run") = nb::bool_(false);
    if (!model_label.is_none()) {
        self.attr("model_label") = model_label;
        return;
    }
    // "<NAME>_<uuid1>", formatted by the interpreter so that any class name reads as it is
    nb::object name = self.attr("__class__").attr("NAME");
    self.attr("model_label") = nb::str("{}_{}").format(name, imp("uuid.uuid1")());
}

nb::object fit(nb::handle self, nb::handle X, nb::handle y) {
    nb::setattr(self, models::kFittedOnTrainingSplit, nb::bool_(false));
    nb::object architecture = self.attr("model_architecture");
    if (!architecture.is_none()) {
        self.attr("model_fitted") = architecture.attr("fit")(X, y);
        self.attr("_model_fit_run") = nb::bool_(true);
    }
    return nb::borrow(self);
}

// ------------------------------------------------------------ the rows a fitted model is given

// "'a', 'b' and 'c'", the first `shown` of the names and how many more there are.
std::string listed(nb::handle names, Py_ssize_t shown = 10) {
    std::string text;
    Py_ssize_t count = py_len(names), position = 0;
    for (nb::handle name : names) {
        if (position == shown) {
            text += " and " + std::to_string(count - shown) + " more";
            break;
        }
        if (position > 0) text += (position + 1 == count) ? " and " : ", ";
        text += zq::repr(name);
        ++position;
    }
    return text.empty() ? "none" : text;
}

// The names in `names` that `other` does not hold, in the order of `names`.
nb::list names_missing_from(nb::handle names, nb::handle other) {
    nb::set present;
    for (nb::handle name : other) present.add(name);
    nb::list missing;
    for (nb::handle name : names)
        if (!present.contains(name)) missing.append(name);
    return missing;
}

// Refuses rows whose columns are not those the model was fitted on, naming
// the fitted columns against the dataset's (the estimator would stop with
// its own list of "feature names seen at fit time").
[[noreturn]] void refuse_other_columns(nb::handle self, nb::handle fitted_names, nb::handle given_names) {
    nb::list absent = names_missing_from(fitted_names, given_names);
    nb::list unseen = names_missing_from(given_names, fitted_names);
    std::string detail;
    if (py_len(absent) > 0) detail += "; the dataset lacks " + listed(absent);
    if (py_len(unseen) > 0) detail += (detail.empty() ? "; " : ", and ") + std::string("the model never saw ") + listed(unseen);
    raise_value_error("The model " + zq::repr(self.attr("model_label")) + " was fitted on the columns " +
                      listed(fitted_names) + " but is given the dataset's features " + listed(given_names) + detail +
                      ". Fit the model on the dataset's feature columns (or build the dataset from the columns the "
                      "model was fitted on).");
}

[[noreturn]] void refuse_other_width(nb::handle self, Py_ssize_t fitted_width, Py_ssize_t given_width) {
    raise_value_error("The model " + zq::repr(self.attr("model_label")) + " was fitted on " +
                      std::to_string(fitted_width) + " columns but is given rows of " + std::to_string(given_width) +
                      ". Fit the model on the dataset's feature columns (or build the dataset from the columns the "
                      "model was fitted on).");
}

// The rows `X` in the kind the fitted model was fitted on. A model fitted on a
// named frame (scikit-learn's feature_names_in_) gets a frame of those
// columns: the dataset's own frame when its columns are the same (put in the
// fitted order when only the order differs), a frame over an array of as
// many columns; other columns are refused, naming both. A model fitted on an
// unnamed array (n_features_in_ alone) gets the frame's values, as wide as
// it was fitted. Anything else, and models that record neither, get `X`
// unchanged.
nb::object rows_for_fitted(nb::handle self, nb::handle fitted, nb::handle X) {
    if (fitted.is(self)) return nb::borrow(X);
    nb::object names = nb::getattr(fitted, "feature_names_in_", nb::none());
    nb::object width = nb::getattr(fitted, "n_features_in_", nb::none());
    bool is_frame = zq::isinstance(X, imp("pandas.DataFrame"));
    if (!names.is_none()) {
        nb::list fitted_names(imp("numpy.asarray")(names).attr("tolist")());
        if (is_frame) {
            nb::list given(X.attr("columns").attr("tolist")());
            if (given.equal(fitted_names)) return nb::borrow(X);
            bool same_set = py_len(given) == py_len(fitted_names) && py_len(names_missing_from(given, fitted_names)) == 0 &&
                            py_len(names_missing_from(fitted_names, given)) == 0 &&
                            truthy(X.attr("columns").attr("is_unique"));
            if (same_set) return getitem(X, fitted_names);
            refuse_other_columns(self, fitted_names, given);
        }
        if (zq::isinstance(X, imp("numpy.ndarray")) && py_eq(X.attr("ndim"), nb::int_(2))) {
            Py_ssize_t given_width = nb::cast<Py_ssize_t>(getitem(X.attr("shape"), 1));
            if (given_width != py_len(fitted_names)) refuse_other_width(self, py_len(fitted_names), given_width);
            return kw_call(imp("pandas.DataFrame"), {X}, {{"columns", fitted_names}});
        }
        return nb::borrow(X);
    }
    if (is_frame && !width.is_none() && PyLong_Check(width.ptr())) {
        Py_ssize_t given_width = py_len(X.attr("columns"));
        if (given_width != nb::cast<Py_ssize_t>(width)) refuse_other_width(self, nb::cast<Py_ssize_t>(width), given_width);
        return X.attr("to_numpy")();
    }
    return nb::borrow(X);
}

nb::object predict(nb::handle self, nb::handle X) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise_value_error("Model not fitted");
    return fitted.attr("predict")(rows_for_fitted(self, fitted, X));
}

nb::object score(nb::handle ScorerProtocol, nb::handle self, nb::handle x, nb::handle y) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise_value_error("Fit model before calculating the score.");
    if (!fitted.is(self) && zq::isinstance(fitted, ScorerProtocol))
        return fitted.attr("score")(rows_for_fitted(self, fitted, x), y);
    return imp("sklearn.metrics.accuracy_score")(y, replaceable(self, "predict", kSubclassHook)(x));
}

// ------------------------------------------------------------ wrappers

// Refuses, as `parameter` of Model, an object without the method `method`
// the wrapper calls (text, a data frame), or an estimator class where an
// instance belongs: either would fail only later, inside a scan, in words
// that do not name the argument. `expected` says what belongs there.
void require_estimator(nb::handle value, const char *parameter, const char *method, const char *expected) {
    if (value.is_none()) return;
    std::string given = zq::str(value.type().attr("__name__"));
    if (PyType_Check(value.ptr()))
        raise_type_error(std::string("Model(): ") + parameter + " must be " + expected + ", not the class " +
                         zq::str(value.attr("__name__")) + " itself: pass an instance, " + parameter + "=" +
                         zq::str(value.attr("__name__")) + "(...).");
    if (!nb::hasattr(value, method))
        raise_type_error(std::string("Model(): ") + parameter + " must be " + expected + " (an object with a " +
                         method + " method), not " + given + ".");
}

// Whether `self` runs the wrapper's own `method` (which calls the wrapped
// estimator), not one a subclass defines.
bool wrapper_method_is_own(nb::handle self, const char *method) {
    nb::object static_lookup = imp("inspect.getattr_static");
    return static_lookup(self.type(), method).is(static_lookup(models::base_model_class.get(), method));
}

void init_model(nb::handle base_init, nb::handle self, nb::handle model_architecture, nb::handle model_fitted,
                nb::handle model_label) {
    // presence, not truth: estimators such as scikit-learn's ensembles define
    // __len__ and are false before fitting
    if (model_architecture.is_none() && model_fitted.is_none())
        raise_value_error("model_architecture or model_fitted must be provided");
    // a subclass with a fit or predict of its own may keep anything there
    if (wrapper_method_is_own(self, "fit"))
        require_estimator(model_architecture, "model_architecture", "fit",
                          "an estimator to be fitted, such as LogisticRegression()");
    if (wrapper_method_is_own(self, "predict"))
        require_estimator(model_fitted, "model_fitted", "predict",
                          "a fitted estimator, such as LogisticRegression().fit(X, y)");
    kw_call(base_init, {self},
            {{"model_fitted", model_fitted},
             {"model_architecture", model_architecture},
             {"model_label", model_label}});
}

// Further keyword arguments are accepted and ignored: the hyper-parameters are fixed.
void init_default_random_forest(nb::handle base_init, nb::handle self, nb::handle model_label) {
    nb::object estimator = kw_call(imp("sklearn.ensemble.RandomForestClassifier"), {},
                                   {{"n_estimators", nb::int_(100)},
                                    {"min_samples_leaf", nb::int_(3)},
                                    {"max_features", nb::float_(0.5)},
                                    {"max_depth", nb::int_(30)},
                                    {"n_jobs", nb::int_(-1)},
                                    {"oob_score", nb::bool_(false)},
                                    {"random_state", nb::int_(4)}});
    kw_call(base_init, {self}, {{"model_architecture", estimator}, {"model_label", model_label}});
}

void init_default_logistic_regression(nb::handle base_init, nb::handle self, nb::handle model_label) {
    nb::object estimator = kw_call(imp("sklearn.linear_model.LogisticRegression"), {},
                                   {{"random_state", nb::int_(4)}, {"max_iter", nb::int_(1000)}});
    kw_call(base_init, {self}, {{"model_architecture", estimator}, {"model_label", model_label}});
}

// The text columns of a pandas frame (object, category and string types), in
// column order; none for anything else.
nb::list text_columns(nb::handle X) {
    nb::list names;
    if (!zq::isinstance(X, imp("pandas.DataFrame"))) return names;
    nb::list kinds;
    for (const char *kind : {"object", "category", "string"}) kinds.append(nb::str(kind));
    nb::object selected = kw_call(X.attr("select_dtypes"), {}, {{"include", kinds}});
    for (nb::handle column : selected.attr("columns")) names.append(column);
    return names;
}

// ------------------------------------------------------------ what the default classifiers refuse

// A column of rows to fit or predict on that holds missing values, and how many.
struct MissingColumn {
    nb::object name;
    Py_ssize_t count;
};

// The rows a model is given as a data frame: the frame itself, or a frame of
// a two-dimensional array; None for anything else.
nb::object rows_as_frame(nb::handle X) {
    if (zq::isinstance(X, imp("pandas.DataFrame"))) return nb::borrow(X);
    if (zq::isinstance(X, imp("numpy.ndarray")) && py_eq(X.attr("ndim"), nb::int_(2)))
        return imp("pandas.DataFrame")(X);
    return nb::none();
}

// The columns of `X` (a frame, or a 2-D array read as one) with missing values
// the wrapper's estimator cannot take: with `numbers_too`, any missing value
// (NaN, None, pd.NA) in a column that is not text; in text columns, pd.NA,
// which the one-hot encoder cannot order among the texts (NaN and None there
// are a category of their own).
std::vector<MissingColumn> missing_value_columns(nb::handle X, bool numbers_too) {
    std::vector<MissingColumn> found;
    nb::object frame = rows_as_frame(X);
    if (frame.is_none()) return found;
    nb::set text(text_columns(frame));
    nb::object missing = frame.attr("isna")();
    nb::object counts = missing.attr("sum")().attr("tolist")();
    nb::object NA = imp("pandas.NA");
    Py_ssize_t position = 0;
    for (nb::handle name : frame.attr("columns")) {
        Py_ssize_t at = position++;
        Py_ssize_t count = nb::cast<Py_ssize_t>(getitem(counts, at));
        if (count == 0) continue;
        if (!text.contains(name)) {
            if (numbers_too) found.push_back({nb::borrow(name), count});
            continue;
        }
        nb::object column =
            getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(at)));
        // the missing entries of a text column: pd.NA among them
        nb::object entries = getitem(column, column.attr("isna")()).attr("tolist")();
        Py_ssize_t not_available = 0;
        for (nb::handle entry : entries)
            if (entry.is(NA)) ++not_available;
        if (not_available > 0) found.push_back({nb::borrow(name), not_available});
    }
    return found;
}

// Refuses rows with missing values the estimator cannot take, naming each
// such column with its count and how to impute or drop them.
void refuse_missing_values(nb::handle self, nb::handle X, bool numbers_too, const char *doing) {
    std::vector<MissingColumn> found = missing_value_columns(X, numbers_too);
    if (found.empty()) return;
    std::string described;
    for (size_t index = 0; index < found.size() && index < 5; ++index) {
        if (index > 0) described += index + 1 == found.size() ? " and " : ", ";
        described += zq::repr(found[index].name);
        if (found.size() > 1) described += " (" + std::to_string(found[index].count) + ")";
    }
    if (found.size() > 5) described += " and " + std::to_string(found.size() - 5) + " more";
    bool is_array = !zq::isinstance(X, imp("pandas.DataFrame"));
    std::string kind = zq::str(self.type().attr("__name__"));
    std::string first = zq::repr(found[0].name);
    std::string held;
    if (found.size() == 1)
        held = std::string(is_array ? "the column at position " : "the feature ") + described + " holds " +
               std::to_string(found[0].count);
    else
        held = std::string(is_array ? "the columns at positions " : "the features ") + described + " hold them";
    raise_value_error(kind + " cannot " + doing + " rows with missing values (" +
                      (numbers_too ? "NaN, None or pd.NA" : "pd.NA in a text column") + "): " + held +
                      ". Impute them before building the dataset, for example frame[" + first + "] = frame[" + first +
                      "].fillna(frame[" + first + "].median()) for numbers or .fillna(\"missing\") for text (or "
                      "scikit-learn's SimpleImputer in the pipeline of a Model), or drop those rows with "
                      "frame.dropna(subset=[" + first + "]).");
}

// Refuses rows with infinite values, which no scikit-learn estimator takes
// ("Input X contains infinity"), naming each numeric column that holds them
// with its count.
void refuse_infinite_values(nb::handle self, nb::handle X, const char *doing) {
    nb::object frame = rows_as_frame(X);
    if (frame.is_none()) return;
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype"), isinf = imp("numpy.isinf");
    nb::object float64 = imp("numpy.float64"), nan_value = imp("numpy.nan");
    nb::object dtypes = frame.attr("dtypes");
    std::string described;
    Py_ssize_t position = 0, columns = 0;
    for (nb::handle name : frame.attr("columns")) {
        nb::object at = nb::int_(position++);
        nb::object dtype = dtypes.attr("iloc")[at];
        std::string kind = zq::str(nb::getattr(dtype, "kind", nb::str("O")));
        // integers and truth values hold no infinity
        if (!truthy(is_numeric(dtype)) || (kind != "f" && kind != "c")) continue;
        nb::object column = getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at));
        nb::object values = kw_call(column.attr("to_numpy"), {}, {{"dtype", float64}, {"na_value", nan_value}});
        Py_ssize_t count = nb::cast<Py_ssize_t>(isinf(values).attr("sum")());
        if (count == 0) continue;
        if (columns++ < 5) described += (described.empty() ? "" : ", ") + zq::repr(name) + " (" + std::to_string(count) + ")";
    }
    if (columns == 0) return;
    if (columns > 5) described += " and " + std::to_string(columns - 5) + " more";
    raise_value_error(zq::str(self.type().attr("__name__")) + " cannot " + doing +
                      " rows with infinite values (inf or -inf): " +
                      (columns == 1 ? "the feature " : "the features ") + described +
                      (columns == 1 ? " holds them" : " hold them") +
                      ". Replace them before building the dataset, for example frame[column] = "
                      "frame[column].replace([numpy.inf, -numpy.inf], numpy.nan) and then impute or drop those rows.");
}

// Refuses a target of fewer than two classes, which a logistic regression
// cannot fit, giving the row and class counts it was given.
void refuse_single_class(nb::handle self, nb::handle y) {
    nb::object flat = imp("numpy.asarray")(y, nb::arg("dtype") = imp("builtins.object")).attr("ravel")();
    nb::object labels = imp("pandas.unique")(imp("pandas.Series")(flat).attr("dropna")());
    Py_ssize_t classes = py_len(labels), rows = py_len(y);
    if (classes >= 2) return;
    std::string held = classes == 0 ? std::string("no class") : "only the class " + zq::repr(getitem(labels, 0));
    raise_value_error(zq::str(self.type().attr("__name__")) + " needs rows of at least 2 classes to fit, but the " +
                      std::to_string(rows) + (rows == 1 ? " row" : " rows") + " it was given " +
                      (rows == 1 ? "holds " : "hold ") + held +
                      ". A snapshot fits its model on the dataset's training split (train_valid_test_splits, 80% of "
                      "the rows by default): build the dataset from more rows, with rows of each class.");
}

// The default classifiers take frames with text columns: those columns are
// one-hot encoded (categories unseen in the fit encode as all zeros). The
// logistic regression gets its other columns standardised (mean 0, variance
// 1), so that its solver converges on columns of any scale; the forest gets
// them unchanged. The fitted model is the encoding pipeline; without text
// columns, the forest is the estimator itself. Rows the estimator cannot
// take (missing values, a single class) are refused in words that name them.
nb::object fit_default(nb::handle self, nb::handle X, nb::handle y, bool logistic) {
    nb::setattr(self, models::kFittedOnTrainingSplit, nb::bool_(false));
    refuse_missing_values(self, X, logistic, "fit on");
    refuse_infinite_values(self, X, "fit on");
    if (logistic) refuse_single_class(self, y);
    nb::object estimator = self.attr("model_architecture");
    nb::list text = text_columns(X);
    nb::object model = estimator;
    if (nb::len(text) > 0) {
        nb::object encoder =
            kw_call(imp("sklearn.preprocessing.OneHotEncoder"), {}, {{"handle_unknown", nb::str("ignore")}});
        nb::list transformers;
        transformers.append(nb::make_tuple(nb::str("text"), encoder, text));
        nb::object remainder = nb::str("passthrough");
        if (logistic) remainder = imp("sklearn.preprocessing.StandardScaler")();
        nb::object columns = kw_call(imp("sklearn.compose.ColumnTransformer"), {transformers}, {{"remainder", remainder}});
        model = imp("sklearn.pipeline.make_pipeline")(columns, estimator);
    } else if (logistic) {
        model = imp("sklearn.pipeline.make_pipeline")(imp("sklearn.preprocessing.StandardScaler")(), estimator);
    }
    self.attr("model_fitted") = model.attr("fit")(X, y);
    self.attr("_model_fit_run") = nb::bool_(true);
    return nb::borrow(self);
}

// The default classifiers' predictions and score, refusing rows with missing
// values their estimator cannot take as the fit does.
nb::object predict_default(nb::handle self, nb::handle X, bool logistic) {
    if (!self.attr("model_fitted").is_none()) {
        refuse_missing_values(self, X, logistic, "predict for");
        refuse_infinite_values(self, X, "predict for");
    }
    return predict(self, X);
}

nb::object score_default(nb::handle ScorerProtocol, nb::handle self, nb::handle x, nb::handle y, bool logistic) {
    if (!self.attr("model_fitted").is_none()) {
        refuse_missing_values(self, x, logistic, "score");
        refuse_infinite_values(self, x, "score");
    }
    return score(ScorerProtocol, self, x, y);
}

// ------------------------------------------------------------ precalculated predictions

void init_precalculated(nb::handle base_init, nb::handle self, nb::handle features, nb::handle prediction_label,
                        nb::handle model_label) {
    kw_call(base_init, {self}, {{"model_architecture", self}, {"model_fitted", self}, {"model_label", model_label}});
    self.attr("features") = renumbered(features);
    self.attr("prediction_label") = prediction_label;
}

// `frame` with its columns `names` in the dtypes of `other`'s where the one
// holds truth values as objects (True, False, None: as a frame collected from
// Spark holds them) and the other as numbers or booleans (as a dataset holds
// them once built), so that the two are matched on their values; other
// columns are left as they are.
nb::object truth_values_as_in(nb::handle frame, nb::handle other, nb::handle names) {
    nb::object infer_dtype = imp("pandas.api.types.infer_dtype");
    nb::object is_object = imp("pandas.api.types.is_object_dtype");
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::object kept = nb::borrow(frame);
    bool copied = false;
    for (nb::handle name : names) {
        nb::object column = getitem(kept, name), wanted = getitem(other, name).attr("dtype");
        if (!truthy(is_object(column.attr("dtype"))) || !truthy(is_numeric(wanted))) continue;
        if (!py_eq(kw_call(infer_dtype, {column}, {{"skipna", nb::bool_(true)}}), nb::str("boolean"))) continue;
        if (!copied) kept = kept.attr("copy")();
        copied = true;
        // (a null is no False: plain booleans become pandas' nullable ones)
        bool plain_booleans = py_eq(wanted, nb::str("bool"));
        set_frame_column(kept, name, column.attr("astype")(plain_booleans ? nb::object(nb::str("boolean")) : wanted));
    }
    return kept;
}

// The stored predictions of the rows of X, matched on every column of the
// query (the last stored row of each key wins).
nb::object predict_precalculated(nb::handle self, nb::handle X) {
    nb::object DataFrame = imp("pandas.DataFrame");
    nb::object features = self.attr("features");
    nb::object label = self.attr("prediction_label");
    nb::object query;
    if (zq::isinstance(X, DataFrame)) {
        query = kw_call(DataFrame, {X}, {{"columns", X.attr("columns")}});
    } else {
        nb::list columns;
        for (nb::handle column : features.attr("columns"))
            if (!column.equal(label)) columns.append(column);
        query = kw_call(DataFrame, {X}, {{"columns", columns}});
    }
    nb::object columns = query.attr("columns");
    nb::list keys(columns);
    nb::object stored =
        kw_call(features.attr("drop_duplicates"), {}, {{"subset", keys}, {"keep", nb::str("last")}});
    stored = truth_values_as_in(stored, query, keys);
    query = truth_values_as_in(query, stored, keys);
    nb::object merged =
        kw_call(renumbered(query).attr("merge"), {stored}, {{"on", keys}, {"how", nb::str("left")}});
    nb::object predictions = merged[label];
    if (truthy(predictions.attr("isna")().attr("any")()))
        raise_value_error("Attempt to predict for non-precalculated value(s).");
    return renumbered(predictions);
}

// ------------------------------------------------------------ binding

nb::object def_classifier_protocol(nb::module_ &m) {
    ClassNs members(m, "ClassifierProtocol", "A protocol that defines the interface for classifier models.");
    members.method("fit", fit_sig("ClassifierProtocol"), [](nb::handle, nb::handle, nb::handle) {});
    members.method("predict", predict_sig(), [](nb::handle, nb::handle) {});
    nb::object protocol = make_protocol(members);
    m.attr("ClassifierProtocol") = protocol;
    return protocol;
}

nb::object def_scorer_protocol(nb::module_ &m) {
    ClassNs members(m, "ScorerProtocol", "A protocol for scoring the predictions of a classifier model.");
    members.method("score", score_sig(), [](nb::handle, nb::handle, nb::handle) {});
    nb::object protocol = make_protocol(members);
    m.attr("ScorerProtocol") = protocol;
    return protocol;
}

nb::object def_base_model(nb::module_ &m, nb::handle ScorerProtocol) {
    ClassNs model(m, "BaseModel");
    model.attr("NAME", nb::str("BaseModel"));
    model.method("__init__",
                 Sig()
                     .self()
                     .kw("model_fitted", nb::none())
                     .ann(text(OPTIONAL_CLASSIFIER))
                     .kw("model_architecture", nb::none())
                     .ann(text(OPTIONAL_CLASSIFIER))
                     .kw("model_label", nb::none())
                     .ann(text(OPTIONAL_TEXT))
                     .returns(text("None")),
                 &init_base_model);
    model.method("fit", fit_sig("ClassifierProtocol"),
                 &fit, "Run the model fit");
    model.method("predict", predict_sig(), &predict,
                 "Predict");
    nb::object scorer = nb::borrow(ScorerProtocol);
    model.method("score", score_sig(),
                 [scorer](nb::handle self, nb::handle x, nb::handle y) { return score(scorer, self, x, y); });
    model.property("has_model_fit_run", [](nb::handle self) { return nb::object(self.attr("_model_fit_run")); });
    model.property("isfitted", [](nb::handle self) { return !self.attr("model_fitted").is_none(); });
    nb::object BaseModel = model.make();
    models::base_model_class.define(m, BaseModel);
    return BaseModel;
}

const char *const MODEL_DOC =
    "User supplied dataset model: the wrapper through which the scans fit and query an estimator of any\n"
    "library with fit(X, y) and predict(X) (scikit-learn's, a pipeline, one of your own).\n\n"
    "Parameters\n----------\n"
    "    model_architecture=None\n"
    "        An estimator to be fitted, such as LogisticRegression(): a scan that needs predictions\n"
    "        fits it on the dataset's training split first.\n"
    "    model_fitted=None\n"
    "        An estimator fitted already, such as LogisticRegression().fit(X, y): used as it is; it must\n"
    "        read the dataset's feature columns.\n"
    "    model_label=None\n"
    "        The model's name in messages and in the store; None: the wrapper's NAME and a unique suffix.\n"
    "At least one of model_architecture and model_fitted must be given; with both, predictions come\n"
    "from model_fitted until fit() replaces it with model_architecture fitted.\n";

void def_model(nb::module_ &m, nb::handle BaseModel) {
    nb::object base_init = BaseModel.attr("__init__");
    ClassNs model(m, "Model", MODEL_DOC);
    model.attr("NAME", nb::str("UserModel"));
    model.method("__init__",
                 Sig()
                     .self()
                     .a("model_architecture", nb::none())
                     .ann(text(OPTIONAL_CLASSIFIER))
                     .a("model_fitted", nb::none())
                     .ann(text(OPTIONAL_CLASSIFIER))
                     .a("model_label", nb::none())
                     .ann(text(OPTIONAL_TEXT))
                     .returns(text("None")),
                 [base_init](nb::handle self, nb::handle model_architecture, nb::handle model_fitted,
                             nb::handle model_label) {
                     init_model(base_init, self, model_architecture, model_fitted, model_label);
                 });
    models::model_class.define(m, model.make(BaseModel));
}

void def_default_classifiers(nb::module_ &m, nb::handle BaseModel, nb::handle ScorerProtocol) {
    nb::object scorer = nb::borrow(ScorerProtocol);
    nb::object base_init = BaseModel.attr("__init__");
    ClassNs forest(m, "DefaultRandomForestClassifier", "Wrapper for sklearn Random Forest Classifier");
    forest.attr("NAME", nb::str("RandomForest"));
    forest.method("__init__", Sig().self().a("model_label", nb::none()).stars("kwargs").returns(text("None")),
                  [base_init](nb::handle self, nb::handle model_label, nb::dict) {
                      init_default_random_forest(base_init, self, model_label);
                  });
    forest.method("fit", fit_sig("ClassifierProtocol"),
                  [](nb::handle self, nb::handle X, nb::handle y) { return fit_default(self, X, y, false); },
                  "Fit the forest; text columns of a frame are one-hot encoded");
    forest.method("predict", predict_sig(),
                  [](nb::handle self, nb::handle X) { return predict_default(self, X, false); }, "Predict");
    forest.method("score", score_sig(), [scorer](nb::handle self, nb::handle x, nb::handle y) {
        return score_default(scorer, self, x, y, false);
    });
    models::default_random_forest_class.define(m, forest.make(BaseModel));

    ClassNs logistic(m, "DefaultLogisticRegression", "Wrapper for sklearn Logistic Regression model");
    logistic.attr("NAME", nb::str("LogisticRegression"));
    logistic.method("__init__",
                    Sig().self().a("model_label", nb::none()).ann(text(OPTIONAL_TEXT)).returns(text("None")),
                    [base_init](nb::handle self, nb::handle model_label) {
                        init_default_logistic_regression(base_init, self, model_label);
                    });
    logistic.method("fit", fit_sig("ClassifierProtocol"),
                    [](nb::handle self, nb::handle X, nb::handle y) { return fit_default(self, X, y, true); },
                    "Fit the regression on standardised numbers; text columns of a frame are one-hot encoded");
    logistic.method("predict", predict_sig(),
                    [](nb::handle self, nb::handle X) { return predict_default(self, X, true); }, "Predict");
    logistic.method("score", score_sig(), [scorer](nb::handle self, nb::handle x, nb::handle y) {
        return score_default(scorer, self, x, y, true);
    });
    m.attr("DefaultLogisticRegression") = logistic.make(BaseModel);
}

void def_precalculated_model(nb::module_ &m, nb::handle BaseModel) {
    nb::object base_init = BaseModel.attr("__init__");
    ClassNs model(m, "PrecalculatedModel");
    model.attr("NAME", nb::str("Precalculated"));
    model.method("__init__",
                 Sig()
                     .self()
                     .a("features")
                     .ann(text("pd.DataFrame"))
                     .a("prediction_label")
                     .ann(text("str"))
                     .a("model_label", nb::none())
                     .ann(text(OPTIONAL_TEXT))
                     .returns(text("None")),
                 [base_init](nb::handle self, nb::handle features, nb::handle prediction_label,
                             nb::handle model_label) {
                     init_precalculated(base_init, self, features, prediction_label, model_label);
                 });
    model.method("fit", fit_sig("PrecalculatedModel"),
                 [](nb::handle self, nb::handle, nb::handle) { return nb::borrow(self); });
    model.method("predict", predict_sig(),
                 &predict_precalculated);
    models::precalculated_model_class.define(m, model.make(BaseModel));
}

}  // namespace

ZQ_MODULE(init_core_models_model, "zorq_quorvel.core.models.model") {
    m.attr("__doc__") = "ZORQ Core data model representations";
    def_classifier_protocol(m);
    nb::object ScorerProtocol = def_scorer_protocol(m);
    nb::object BaseModel = def_base_model(m, ScorerProtocol);
    def_model(m, BaseModel);
    def_default_classifiers(m, BaseModel, ScorerProtocol);
    def_precalculated_model(m, BaseModel);
}
