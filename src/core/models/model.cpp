// Module zorq_quorvel.core.models.model: the model wrapper through which the
// system fits, queries and scores a model of any library, the default
// scikit-learn classifiers and the model that answers from stored predictions.
#include "host/host.h"

using namespace zq;

namespace {

// Annotations of this module are kept as text (postponed evaluation).
nb::object txt(const char *s) { return nb::str(s); }

// The signatures the protocols declare and the wrappers implement:
// fit(self, X: object, y: object) -> <ret>, predict(self, X: object) -> object,
// score(self, x: object, y: object) -> float
Sig fit_sig(const char *ret) {
    return Sig().self().a("X").ann(txt("object")).a("y").ann(txt("object")).returns(txt(ret));
}
Sig predict_sig() { return Sig().self().a("X").ann(txt("object")).returns(txt("object")); }
Sig score_sig() { return Sig().self().a("x").ann(txt("object")).a("y").ann(txt("object")).returns(txt("float")); }

// frame.reset_index(drop=True)
nb::object renumbered(nb::handle frame) {
    return kw_call(frame.attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
}

// A Protocol class of typing_extensions, checkable at run time, whose
// members are declarations with empty bodies.
nb::object make_protocol(nb::handle m, const char *name, const char *doc,
                         const std::vector<std::pair<const char *, Sig>> &members) {
    ClassNs ns(m, name, doc);
    for (const auto &member : members)
        ns.method(member.first, member.second, [](Args &) { return nb::none(); });
    nb::object cls = ns.make(imp("typing_extensions.Protocol"));
    return imp("typing_extensions.runtime_checkable")(cls);
}

}  // namespace

ZQ_MODULE(init_core_models_model, "zorq_quorvel.core.models.model") {
    m.attr("__doc__") = "ZORQ Core data model representations";

    nb::object ClassifierProtocol =
        make_protocol(m, "ClassifierProtocol", "A protocol that defines the interface for classifier models.",
                      {{"fit", fit_sig("ClassifierProtocol")}, {"predict", predict_sig()}});
    m.attr("ClassifierProtocol") = ClassifierProtocol;

    nb::object ScorerProtocol =
        make_protocol(m, "ScorerProtocol", "A protocol for scoring the predictions of a classifier model.",
                      {{"score", score_sig()}});
    m.attr("ScorerProtocol") = ScorerProtocol;

    const char *opt_clf = "ClassifierProtocol | None";
    const char *opt_str = "str | None";

    // ------------------------------------------------ BaseModel
    nb::object BaseModel;
    {
        ClassNs ns(m, "BaseModel");
        ns.attr("NAME", nb::str("BaseModel"));
        ns.method("__init__",
                  Sig()
                      .self()
                      .kw("model_fitted", nb::none())
                      .ann(txt(opt_clf))
                      .kw("model_architecture", nb::none())
                      .ann(txt(opt_clf))
                      .kw("model_label", nb::none())
                      .ann(txt(opt_str))
                      .returns(txt("None")),
                  [](Args &a) -> nb::object {
                      nb::handle self = a[0];
                      self.attr("model_architecture") = a[2];
                      self.attr("model_fitted") = a[1];
                      self.attr("_model_fit_run") = nb::bool_(false);
                      if (!a[3].is_none()) {
                          self.attr("model_label") = a[3];
                      } else {
                          std::string name = str(self.attr("__class__").attr("NAME"));
                          std::string id = str(imp("uuid.uuid1")());
                          self.attr("model_label") = nb::str((name + "_" + id).c_str());
                      }
                      return nb::none();
                  });
        ns.method(
            "fit", fit_sig("ClassifierProtocol"),
            [](Args &a) -> nb::object {
                nb::handle self = a[0];
                nb::object arch = self.attr("model_architecture");
                if (!arch.is_none()) {
                    nb::object fitted = arch.attr("fit")(a[1], a[2]);
                    self.attr("model_fitted") = fitted;
                    self.attr("_model_fit_run") = nb::bool_(true);
                }
                return nb::borrow(self);
            },
            "Run the model fit");
        ns.method(
            "predict", predict_sig(),
            [](Args &a) -> nb::object {
                nb::object fitted = a[0].attr("model_fitted");
                if (fitted.is_none()) raise_value_error("Model not fitted");
                return fitted.attr("predict")(a[1]);
            },
            "Predict");
        ns.method("score", score_sig(),
                  [ScorerProtocol](Args &a) -> nb::object {
                      nb::handle self = a[0];
                      nb::object fitted = self.attr("model_fitted");
                      if (fitted.is_none()) raise_value_error("Fit model before calculating the score.");
                      if (!fitted.is(self) && zq::isinstance(fitted, ScorerProtocol))
                          return fitted.attr("score")(a[1], a[2]);
                      nb::object predictions = self.attr("predict")(a[1]);
                      return imp("sklearn.metrics.accuracy_score")(a[2], predictions);
                  });
        ns.property("has_model_fit_run", [](nb::handle self) { return nb::object(self.attr("_model_fit_run")); });
        ns.property("isfitted",
                    [](nb::handle self) { return nb::object(nb::bool_(!self.attr("model_fitted").is_none())); });
        BaseModel = ns.make();
    }
    m.attr("BaseModel") = BaseModel;
    nb::object base_init = BaseModel.attr("__init__");

    // ------------------------------------------------ Model
    {
        ClassNs ns(m, "Model", "User supplied dataset model");
        ns.attr("NAME", nb::str("UserModel"));
        ns.method("__init__",
                  Sig()
                      .self()
                      .a("model_architecture", nb::none())
                      .ann(txt(opt_clf))
                      .a("model_fitted", nb::none())
                      .ann(txt(opt_clf))
                      .a("model_label", nb::none())
                      .ann(txt(opt_str))
                      .returns(txt("None")),
                  [base_init](Args &a) -> nb::object {
                      // presence, not truth: estimators such as scikit-learn's
                      // ensembles define __len__ and are false before fitting
                      if (a[1].is_none() && a[2].is_none())
                          raise_value_error("model_architecture or model_fitted must be provided");
                      kw_call(base_init, {a[0]},
                              {{"model_fitted", a[2]}, {"model_architecture", a[1]}, {"model_label", a[3]}});
                      return nb::none();
                  });
        m.attr("Model") = ns.make(BaseModel);
    }

    // ------------------------------------------------ default classifiers
    {
        ClassNs ns(m, "DefaultRandomForestClassifier", "Wrapper for sklearn Random Forest Classifier");
        ns.attr("NAME", nb::str("RandomForest"));
        ns.method("__init__", Sig().self().a("model_label", nb::none()).stars("kwargs").returns(txt("None")),
                  [base_init](Args &a) -> nb::object {
                      // further keyword arguments are accepted and ignored: the
                      // hyper-parameters are fixed
                      nb::object est = kw_call(imp("sklearn.ensemble.RandomForestClassifier"), {},
                                               {{"n_estimators", nb::int_(100)},
                                                {"min_samples_leaf", nb::int_(3)},
                                                {"max_features", nb::float_(0.5)},
                                                {"max_depth", nb::int_(30)},
                                                {"n_jobs", nb::int_(-1)},
                                                {"oob_score", nb::bool_(false)},
                                                {"random_state", nb::int_(4)}});
                      kw_call(base_init, {a[0]}, {{"model_architecture", est}, {"model_label", a[1]}});
                      return nb::none();
                  });
        m.attr("DefaultRandomForestClassifier") = ns.make(BaseModel);
    }
    {
        ClassNs ns(m, "DefaultLogisticRegression", "Wrapper for sklearn Logistic Regression model");
        ns.attr("NAME", nb::str("LogisticRegression"));
        ns.method("__init__", Sig().self().a("model_label", nb::none()).ann(txt(opt_str)).returns(txt("None")),
                  [base_init](Args &a) -> nb::object {
                      nb::object est = kw_call(imp("sklearn.linear_model.LogisticRegression"), {},
                                               {{"random_state", nb::int_(4)}, {"max_iter", nb::int_(1000)}});
                      kw_call(base_init, {a[0]}, {{"model_architecture", est}, {"model_label", a[1]}});
                      return nb::none();
                  });
        m.attr("DefaultLogisticRegression") = ns.make(BaseModel);
    }

    // ------------------------------------------------ precalculated predictions
    {
        ClassNs ns(m, "PrecalculatedModel");
        ns.attr("NAME", nb::str("Precalculated"));
        ns.method("__init__",
                  Sig()
                      .self()
                      .a("features")
                      .ann(txt("pd.DataFrame"))
                      .a("prediction_label")
                      .ann(txt("str"))
                      .a("model_label", nb::none())
                      .ann(txt(opt_str))
                      .returns(txt("None")),
                  [base_init](Args &a) -> nb::object {
                      nb::handle self = a[0];
                      kw_call(base_init, {self},
                              {{"model_architecture", self}, {"model_fitted", self}, {"model_label", a[3]}});
                      self.attr("features") = renumbered(a[1]);
                      self.attr("prediction_label") = a[2];
                      return nb::none();
                  });
        ns.method("fit", fit_sig("PrecalculatedModel"), [](Args &a) -> nb::object { return nb::borrow(a[0]); });
        ns.method("predict", predict_sig(), [](Args &a) -> nb::object {
            nb::handle self = a[0], X = a[1];
            nb::object DataFrame = imp("pandas.DataFrame");
            nb::object features = self.attr("features");
            nb::object label = self.attr("prediction_label");
            nb::object query;
            if (zq::isinstance(X, DataFrame)) {
                query = kw_call(DataFrame, {X}, {{"columns", X.attr("columns")}});
            } else {
                nb::list cols;
                for (nb::handle c : features.attr("columns"))
                    if (!py_eq(c, label)) cols.append(c);
                query = kw_call(DataFrame, {X}, {{"columns", cols}});
            }
            nb::object columns = query.attr("columns");
            nb::object cols = checked(PySequence_List(columns.ptr()));
            nb::object stored = kw_call(features.attr("drop_duplicates"), {},
                                        {{"subset", cols}, {"keep", nb::str("last")}});
            nb::object q = renumbered(query);
            nb::object merged = kw_call(q.attr("merge"), {stored}, {{"on", cols}, {"how", nb::str("left")}});
            nb::object predictions = merged[label];
            if (truthy(predictions.attr("isna")().attr("any")()))
                raise_value_error("Attempt to predict for non-precalculated value(s).");
            return renumbered(predictions);
        });
        m.attr("PrecalculatedModel") = ns.make(BaseModel);
    }
}
