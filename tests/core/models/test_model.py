import inspect
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score

from zorq_quorvel.core.datasets import builders
from zorq_quorvel.core.models import model as mm
from zorq_quorvel.core.models.model import Model

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class Echo:
    """Predicts its input's first column; fit returns a new fitted object."""

    def __init__(self, tag="arch"):
        self.tag = tag
        self.fits = 0

    def fit(self, X, y):
        self.fits += 1
        return Echo(f"fitted{self.fits}")

    def predict(self, X):
        return np.asarray(X)[:, 0]


class ScoringEcho(Echo):
    def score(self, x, y):
        return "own score"


class NoneFit(Echo):
    def fit(self, X, y):
        return None


class Failing(Echo):
    def fit(self, X, y):
        raise RuntimeError("fit failed")


X = np.array([[1, 0], [0, 1], [1, 1], [0, 0]])
Y = np.array([1, 0, 0, 0])


# ---------------------------------------------------------------- protocols


def test_protocols_are_runtime_checkable():
    assert isinstance(Echo(), mm.ClassifierProtocol)
    assert not isinstance(object(), mm.ClassifierProtocol)
    assert isinstance(ScoringEcho(), mm.ScorerProtocol) and not isinstance(Echo(), mm.ScorerProtocol)
    assert isinstance(RandomForestClassifier(), mm.ClassifierProtocol)
    assert mm.ClassifierProtocol.__doc__ == "A protocol that defines the interface for classifier models."
    assert mm.__doc__ == "ZORQ Core data model representations"


# ---------------------------------------------------------------- Model


def test_single_positional_argument_is_the_architecture():
    arch = Echo()
    w = mm.Model(arch)
    assert w.model_architecture is arch and w.model_fitted is None
    assert not w.isfitted and not w.has_model_fit_run
    with pytest.raises(ValueError, match="^Model not fitted$"):
        w.predict(X)
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        w.score(X, Y)
    assert w.fit(X, Y) is w
    assert w.isfitted and w.has_model_fit_run and w.model_fitted.tag == "fitted1"
    w.fit(X, Y)
    assert w.model_fitted.tag == "fitted2" and arch.fits == 2 and w.has_model_fit_run


def test_unfitted_sklearn_estimators_are_accepted():
    # a random forest is false by truth value before fitting (len() of no trees)
    w = mm.Model(RandomForestClassifier(n_estimators=3, random_state=0))
    assert not w.isfitted
    w.fit(X, Y)
    assert w.model_fitted is w.model_architecture
    np.testing.assert_array_equal(w.predict(X), w.model_fitted.predict(X))
    assert w.score(X, Y) == w.model_fitted.score(X, Y)
    assert mm.Model(model_fitted=RandomForestClassifier()).isfitted


def test_fitted_model_only():
    fitted = Echo("given")
    w = mm.Model(model_fitted=fitted)
    assert w.isfitted and not w.has_model_fit_run
    assert w.fit(X, Y) is w and w.model_fitted is fitted and not w.has_model_fit_run and fitted.fits == 0


def test_both_models_given():
    arch, fitted = Echo(), Echo("given")
    w = mm.Model(arch, fitted)
    assert w.model_fitted is fitted
    w.fit(X, Y)
    assert w.model_fitted.tag == "fitted1"


@pytest.mark.parametrize("args,kwargs", [((), {}), ((None, None), {}), ((), {"model_label": "x"})])
def test_model_needs_a_model(args, kwargs):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        mm.Model(*args, **kwargs)


def test_fit_failure_and_none_fit():
    w = mm.Model(Failing(), Echo("given"))
    with pytest.raises(RuntimeError, match="fit failed"):
        w.fit(X, Y)
    assert w.model_fitted.tag == "given" and not w.has_model_fit_run
    w = mm.Model(NoneFit())
    w.fit(X, Y)
    assert w.has_model_fit_run and not w.isfitted


def test_labels():
    a, b = mm.Model(Echo()), mm.Model(Echo())
    assert re.fullmatch("UserModel_" + UUID, a.model_label) and a.model_label != b.model_label
    assert mm.Model(Echo(), model_label="").model_label == ""
    assert re.fullmatch("BaseModel_" + UUID, mm.BaseModel().model_label)

    class Mine(mm.Model):
        NAME = "Mine"

    assert Mine(Echo()).model_label.startswith("Mine_")


def test_score_uses_own_scorer_or_accuracy():
    assert mm.Model(model_fitted=ScoringEcho()).score(X, Y) == "own score"
    w = mm.Model(model_fitted=Echo())
    assert w.score(X, Y) == accuracy_score(Y, X[:, 0]) == 0.75

    class Flipped(mm.Model):
        def predict(self, X):
            return 1 - super().predict(X)

    assert Flipped(model_fitted=Echo()).score(X, Y) == 0.25


def test_base_model():
    b = mm.BaseModel()
    assert not b.isfitted and b.fit(X, Y) is b and not b.has_model_fit_run
    with pytest.raises(TypeError):
        mm.BaseModel(Echo())  # keyword-only
    assert list(inspect.signature(mm.BaseModel.__init__).parameters) == [
        "self", "model_fitted", "model_architecture", "model_label"]
    assert list(inspect.signature(mm.Model.__init__).parameters) == [
        "self", "model_architecture", "model_fitted", "model_label"]
    assert mm.BaseModel.fit.__doc__ == "Run the model fit" and mm.BaseModel.predict.__doc__ == "Predict"
    with pytest.raises(AttributeError):
        b.isfitted = True


# ---------------------------------------------------------------- default classifiers


def test_default_random_forest():
    w = mm.DefaultRandomForestClassifier(n_estimators=5)
    est = w.model_architecture
    assert isinstance(est, RandomForestClassifier) and not w.isfitted
    assert est.get_params()["n_estimators"] == 100
    assert {k: est.get_params()[k] for k in ("min_samples_leaf", "max_features", "max_depth", "n_jobs",
                                              "oob_score", "random_state")} == {
        "min_samples_leaf": 3, "max_features": 0.5, "max_depth": 30, "n_jobs": -1, "oob_score": False,
        "random_state": 4}
    assert re.fullmatch("RandomForest_" + UUID, w.model_label)
    assert mm.DefaultRandomForestClassifier("lbl").model_label == "lbl"


def test_default_logistic_regression_fits():
    w = mm.DefaultLogisticRegression()
    est = w.model_architecture
    assert isinstance(est, LogisticRegression)
    assert est.random_state == 4 and est.max_iter == 1000
    assert re.fullmatch("LogisticRegression_" + UUID, w.model_label)
    w.fit(X, Y)
    # the regression is fitted on standardised columns, behind a scaler
    assert w.model_fitted.steps[-1][1] is est and w.has_model_fit_run
    with pytest.raises(TypeError):
        mm.DefaultLogisticRegression(C=1.0)


# ---------------------------------------------------------------- precalculated model


@pytest.fixture
def stored():
    return pd.DataFrame({"a": [1, 2, 3, 1], "b": ["x", "y", "z", "x"], "pred": [10, 20, 30, 40]},
                        index=[7, 8, 9, 10])


def test_precalculated_basics(stored):
    original = stored.copy()
    p = mm.PrecalculatedModel(stored, "pred")
    assert p.model_architecture is p and p.model_fitted is p
    assert p.isfitted and not p.has_model_fit_run and p.fit(None, None) is p and not p.has_model_fit_run
    assert list(p.features.index) == [0, 1, 2, 3]
    pd.testing.assert_frame_equal(stored, original)
    assert re.fullmatch("Precalculated_" + UUID, p.model_label)
    assert mm.PrecalculatedModel(stored, "pred", "lbl").model_label == "lbl"


def test_precalculated_predict_by_name_last_duplicate_wins(stored):
    p = mm.PrecalculatedModel(stored, "pred")
    query = pd.DataFrame({"b": ["z", "x", "y"], "a": [3, 1, 2]}, index=[5, 3, 1])
    out = p.predict(query)
    assert isinstance(out, pd.Series) and out.name == "pred"
    assert out.tolist() == [30, 40, 20] and list(out.index) == [0, 1, 2]


def test_precalculated_predict_from_array_and_score(stored):
    p = mm.PrecalculatedModel(stored, "pred")
    out = p.predict(np.array([[2, "y"], [3, "z"]], dtype=object))
    assert out.tolist() == [20, 30]
    assert p.score(pd.DataFrame({"a": [2, 3], "b": ["y", "z"]}), [20, 0]) == 0.5


def test_precalculated_failures(stored):
    p = mm.PrecalculatedModel(stored, "pred")
    with pytest.raises(ValueError, match=r"^Attempt to predict for non-precalculated value\(s\)\.$"):
        p.predict(pd.DataFrame({"a": [1, 5], "b": ["x", "x"]}))
    with pytest.raises(KeyError):
        p.predict(pd.DataFrame({"a": [1], "zz": [1]}))
    empty = p.predict(pd.DataFrame({"a": pd.Series([], dtype=int), "b": pd.Series([], dtype=object)}))
    assert len(empty) == 0
    missing_pred = mm.PrecalculatedModel(stored.assign(pred=[1.0, np.nan, 3.0, 4.0]), "pred")
    with pytest.raises(ValueError, match="non-precalculated"):
        missing_pred.predict(pd.DataFrame({"a": [2], "b": ["y"]}))


# truth values with holes held as objects (as a frame collected from Spark
# holds them) on one side, and as a built dataset or pandas holds them on the other
TRUTH_VALUES = {
    "objects": pd.Series([True, None, False], dtype=object),
    "numbers": pd.Series([1.0, np.nan, 0.0]),
    "nullable booleans": pd.Series([True, pd.NA, False], dtype="boolean"),
}


@pytest.mark.parametrize("stored_kind, query_kind", [
    ("objects", "numbers"), ("objects", "nullable booleans"), ("numbers", "objects"), ("nullable booleans", "objects"),
])
def test_precalculated_matches_truth_values_of_another_dtype(stored_kind, query_kind):
    stored = pd.DataFrame({"flag": TRUTH_VALUES[stored_kind], "x": [1.0, 2.0, 3.0], "pred": [10, 20, 30]})
    query = pd.DataFrame({"flag": TRUTH_VALUES[query_kind], "x": [1.0, 2.0, 3.0]}).iloc[[2, 1, 0]]
    assert mm.PrecalculatedModel(stored, "pred").predict(query).tolist() == [30, 20, 10]


def test_precalculated_null_truth_value_matches_no_plain_false():
    stored = pd.DataFrame({"flag": TRUTH_VALUES["objects"], "x": [1.0, 1.0, 1.0], "pred": [10, 20, 30]})
    query = pd.DataFrame({"flag": [False, True], "x": [1.0, 1.0]})
    assert mm.PrecalculatedModel(stored, "pred").predict(query).tolist() == [30, 10]


# ---------------------------------------------------------------- package


def test_package_star_import():
    ns = {}
    exec("from zorq_quorvel.core.models import *", ns)
    names = {k for k in ns if not k.startswith("__")}
    assert names == {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                     "PrecalculatedModel"}
    import zorq_quorvel.core.models as pkg

    assert pkg.__all__ == ["BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                           "PrecalculatedModel"]
    assert pkg.Model is mm.Model and not hasattr(pkg, "ClassifierProtocol")


def test_a_class_name_with_a_lone_surrogate_labels_the_model():
    odd = type("Odd", (mm.BaseModel,), {"NAME": "\ud800odd"})
    label = odd().model_label
    assert label.startswith("\ud800odd_") and re.fullmatch(UUID, label[len("\ud800odd_"):])


# ---------------------------------------------------------------- default classifiers on text columns


@pytest.mark.parametrize("make", [mm.DefaultLogisticRegression, mm.DefaultRandomForestClassifier])
def test_default_classifiers_encode_the_text_columns_of_the_sample(make):
    from zorq_quorvel.core.utils import load_sample

    adult = load_sample("adult")
    features, label = adult.drop(columns=["income"]), adult["income"]
    assert (features.dtypes == object).any()
    model = make().fit(features.iloc[:4000], label.iloc[:4000])
    assert model.has_model_fit_run and model.isfitted
    predicted = model.predict(features.iloc[4000:])
    assert len(predicted) == 1000 and accuracy_score(label.iloc[4000:], predicted) > 0.7
    # a category the fit never saw is encoded as all zeros, not refused
    unseen = features.iloc[4000:4005].copy()
    unseen[unseen.select_dtypes(include="object").columns[0]] = "never seen"
    assert len(model.predict(unseen)) == 5


def test_default_classifiers_scale_numbers_for_the_regression_only():
    frame = pd.DataFrame({"x": X[:, 0], "y": X[:, 1]})
    for data in (frame, X):
        w = mm.DefaultRandomForestClassifier().fit(data, Y)
        assert w.model_fitted is w.model_architecture
        w = mm.DefaultLogisticRegression().fit(data, Y)
        assert [type(step).__name__ for _, step in w.model_fitted.steps] == ["StandardScaler", "LogisticRegression"]
        assert w.model_fitted.steps[-1][1] is w.model_architecture
    categorical = pd.DataFrame({"c": pd.Categorical(np.where(Y == 1, "a", "b")), "n": np.arange(len(Y))})
    w = mm.DefaultLogisticRegression().fit(categorical, Y)
    assert w.model_fitted is not w.model_architecture
    assert list(w.predict(categorical)) == list(w.model_fitted.predict(categorical))


# ------------------------------------------------------------ arguments of the wrong kind

@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"model_fitted": "fitted"}, r"^Model\(\): model_fitted must be a fitted estimator.*, not str\.$"),
        ({"model_architecture": pd.DataFrame()}, r"^Model\(\): model_architecture must be an estimator.*not DataFrame"),
        ({"model_architecture": LogisticRegression},
         r"not the class LogisticRegression itself: pass an instance, model_architecture=LogisticRegression\(\.\.\.\)"),
    ],
)
def test_a_model_wrapper_refuses_what_cannot_fit_or_predict(arguments, message):
    with pytest.raises(TypeError, match=message):
        Model(**arguments)


def test_a_subclass_with_its_own_predict_may_keep_anything_as_the_fitted_model():
    class Threshold(Model):
        def predict(self, data):
            return (data["a"] > 0).astype(int)

    assert Threshold(model_fitted=object()).model_fitted is not None


# ---------------------------------------------------------------- what the default classifiers cannot take

@pytest.fixture(scope="module")
def cancer():
    from sklearn.datasets import load_breast_cancer

    table = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=1).reset_index(drop=True)
    return table[list(table.columns[:5]) + ["target"]]


def with_missing(table, column, dtype, missing):
    holed = table.copy()
    holed[column] = holed[column].astype(dtype)
    holed.loc[holed.index[::7], column] = missing
    return holed


def test_missing_values_only_in_the_rows_to_predict_are_named_too(cancer):
    model = mm.DefaultLogisticRegression().fit(cancer.drop(columns="target"), cancer["target"])
    rows = with_missing(cancer.drop(columns="target"), "mean area", "float64", np.nan).head(20)
    with pytest.raises(ValueError, match=r"cannot predict for rows with missing values .*'mean area' holds 3\. "):
        model.predict(rows)
    # the forest takes missing numbers; pd.NA among text it cannot encode, and says so
    texts = cancer.assign(kind=np.where(cancer["mean area"] > 600, "large", "small"))
    holed = with_missing(texts, "kind", "object", pd.NA)
    forest = mm.DefaultRandomForestClassifier().fit(with_missing(texts, "mean area", "float64", np.nan).drop(
        columns="target"), texts["target"])
    with pytest.raises(ValueError, match=r"^DefaultRandomForestClassifier cannot predict for rows with missing values "
                                         r"\(pd\.NA in a text column\): the feature 'kind' holds"):
        forest.predict(holed.drop(columns="target"))



def test_the_split_names_the_rows_other_shares_need(cancer):
    shares = (0.2, 0.4, 0.4)
    for rows in (3, 4):
        with pytest.raises(builders.simple_dataset_builder.DatasetError,
                           match=rf"has {rows} rows, too few for its train_valid_test_splits \(0\.2, 0\.4, 0\.4\), "
                                 r"which need at least 5 rows"):
            builders.SimpleDatasetBuilder.dataset(features=cancer.head(rows), label="target",
                                                  train_valid_test_splits=shares)
    built = builders.SimpleDatasetBuilder.dataset(features=cancer.head(5), label="target",
                                                  train_valid_test_splits=shares)
    assert built.number_of_samples == 5 and built.number_of_training_samples >= 1
