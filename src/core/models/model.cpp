// Module zorq_quorvel.core.models.model: the model wrapper through which the
// system fits, queries and scores a model of any library, the default
// scikit-learn classifiers and the model that answers from stored predictions.
#include "core/models/model.h"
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
    nb::object architecture = self.attr("model_architecture");
    if (!architecture.is_none()) {
        self.attr("model_fitted") = architecture.attr("fit")(X, y);
        self.attr("_model_fit_run") = nb::bool_(true);
    }
    return nb::borrow(self);
}

nb::object predict(nb::handle self, nb::handle X) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise_value_error("Model not fitted");
    return fitted.attr("predict")(X);
}

nb::object score(nb::handle ScorerProtocol, nb::handle self, nb::handle x, nb::handle y) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise_value_error("Fit model before calculating the score.");
    if (!fitted.is(self) && zq::isinstance(fitted, ScorerProtocol)) return fitted.attr("score")(x, y);
    return imp("sklearn.metrics.accuracy_score")(y, self.attr("predict")(x));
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

// The default classifiers take frames with text columns: those columns are
// one-hot encoded (categories unseen in the fit encode as all zeros) and the
// other columns pass through to the estimator unchanged. The fitted model is
// the encoding pipeline; without text columns it is the estimator itself.
nb::object fit_default(nb::handle self, nb::handle X, nb::handle y) {
    nb::object estimator = self.attr("model_architecture");
    nb::list text = text_columns(X);
    nb::object model = estimator;
    if (nb::len(text) > 0) {
        nb::object encoder =
            kw_call(imp("sklearn.preprocessing.OneHotEncoder"), {}, {{"handle_unknown", nb::str("ignore")}});
        nb::list transformers;
        transformers.append(nb::make_tuple(nb::str("text"), encoder, text));
        nb::object columns =
            kw_call(imp("sklearn.compose.ColumnTransformer"), {transformers}, {{"remainder", nb::str("passthrough")}});
        model = imp("sklearn.pipeline.make_pipeline")(columns, estimator);
    }
    self.attr("model_fitted") = model.attr("fit")(X, y);
    self.attr("_model_fit_run") = nb::bool_(true);
    return nb::borrow(self);
}

// ------------------------------------------------------------ precalculated predictions

void init_precalculated(nb::handle base_init, nb::handle self, nb::handle features, nb::handle prediction_label,
                        nb::handle model_label) {
    kw_call(base_init, {self}, {{"model_architecture", self}, {"model_fitted", self}, {"model_label", model_label}});
    self.attr("features") = renumbered(features);
    self.attr("prediction_label") = prediction_label;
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
                 [](nb::handle self, nb::handle model_fitted, nb::handle model_architecture,
                    nb::handle model_label) { init_base_model(self, model_fitted, model_architecture, model_label); });
    model.method("fit", fit_sig("ClassifierProtocol"),
                 [](nb::handle self, nb::handle X, nb::handle y) { return fit(self, X, y); }, "Run the model fit");
    model.method("predict", predict_sig(), [](nb::handle self, nb::handle X) { return predict(self, X); },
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

void def_model(nb::module_ &m, nb::handle BaseModel) {
    nb::object base_init = BaseModel.attr("__init__");
    ClassNs model(m, "Model", "User supplied dataset model");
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

void def_default_classifiers(nb::module_ &m, nb::handle BaseModel) {
    nb::object base_init = BaseModel.attr("__init__");
    ClassNs forest(m, "DefaultRandomForestClassifier", "Wrapper for sklearn Random Forest Classifier");
    forest.attr("NAME", nb::str("RandomForest"));
    forest.method("__init__", Sig().self().a("model_label", nb::none()).stars("kwargs").returns(text("None")),
                  [base_init](nb::handle self, nb::handle model_label, nb::dict) {
                      init_default_random_forest(base_init, self, model_label);
                  });
    forest.method("fit", fit_sig("ClassifierProtocol"),
                  [](nb::handle self, nb::handle X, nb::handle y) { return fit_default(self, X, y); },
                  "Fit the forest; text columns of a frame are one-hot encoded");
    models::default_random_forest_class.define(m, forest.make(BaseModel));

    ClassNs logistic(m, "DefaultLogisticRegression", "Wrapper for sklearn Logistic Regression model");
    logistic.attr("NAME", nb::str("LogisticRegression"));
    logistic.method("__init__",
                    Sig().self().a("model_label", nb::none()).ann(text(OPTIONAL_TEXT)).returns(text("None")),
                    [base_init](nb::handle self, nb::handle model_label) {
                        init_default_logistic_regression(base_init, self, model_label);
                    });
    logistic.method("fit", fit_sig("ClassifierProtocol"),
                    [](nb::handle self, nb::handle X, nb::handle y) { return fit_default(self, X, y); },
                    "Fit the regression; text columns of a frame are one-hot encoded");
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
                 [](nb::handle self, nb::handle X) { return predict_precalculated(self, X); });
    m.attr("PrecalculatedModel") = model.make(BaseModel);
}

}  // namespace

ZQ_MODULE(init_core_models_model, "zorq_quorvel.core.models.model") {
    m.attr("__doc__") = "ZORQ Core data model representations";
    def_classifier_protocol(m);
    nb::object ScorerProtocol = def_scorer_protocol(m);
    nb::object BaseModel = def_base_model(m, ScorerProtocol);
    def_model(m, BaseModel);
    def_default_classifiers(m, BaseModel);
    def_precalculated_model(m, BaseModel);
}
