"""Input the builders, the model wrappers and the recommender dataset cannot
use is refused when it is handed over, in words that name the argument, the
column or the value (never pandas' or scikit-learn's words at a later step);
shares of the splits that do not add up to 1 are scaled with a warning that
gives the shares used."""
import inspect
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError
from zorq_quorvel.core.datasets.pandas import PandasRecommenderDataset
from zorq_quorvel.core.models import DefaultLogisticRegression, DefaultRandomForestClassifier

ROWS = 120


@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS)})
    data["y"] = (data["a"] > 0).astype(int)
    return data


def with_duplicate(data):
    return pd.concat([data, data[["a"]]], axis=1)


REFUSED = [
    ("a label given as a Series",
     lambda data: SimpleDatasetBuilder.dataset(features=data, label=data["y"]),
     TypeError, r"^The argument label must be the name of a column of the data \(such as a str\), not Series\. "
                r"To hand over the values themselves, pass them as target="),
    ("a target_feature given as a Series",
     lambda data: SimpleDatasetBuilder.from_dataframe(data, target_feature=data["y"]),
     TypeError, r"^The argument target_feature must be the name of a column"),
    ("a column of lists",
     lambda data: SimpleDatasetBuilder.dataset(features=data.assign(tags=[[1, 2]] * ROWS), label="y"),
     DatasetError, r"^The column 'tags' of features holds values of type list \(such as \[1, 2\] in row 0\)"),
    ("a column of lists in a split",
     lambda data: SimpleDatasetBuilder.from_split_dataframes(data.assign(tags=[{"k": 1}] * ROWS), data.assign(
         tags="x"), None, target_feature="y"),
     DatasetError, r"^The column 'tags' of training holds values of type dict"),
    ("mixed types in a target without a name",
     lambda data: SimpleDatasetBuilder.dataset(features=data[["a"]], target=pd.Series([1, "x"] * (ROWS // 2))),
     ValueError, r"^Columns \['None'\] contain mixed types\.Please fix this before creating a pandas dataset\. "
                 r"the series holds int 1 and str 'x': give each column one type"),
    ("an absent target",
     lambda data: SimpleDatasetBuilder.dataset(features=data, label="Big"),
     DatasetError, r"^Target feature Big not present in dataframe\. The columns are: 'a', 'b', 'y'\.$"),
    ("an absent protected column",
     lambda data: BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="sex"),
     DatasetError, r"^Protected feature sex not present in dataframe\. The columns are: 'a', 'b', 'y'\.$"),
    ("duplicate columns",
     lambda data: SimpleDatasetBuilder.dataset(features=with_duplicate(data), label="y"),
     DatasetError, r"^Duplicate columns in dataframe\. The label 'a' \(2 columns\) is given to several columns"),
    ("duplicate columns of a bias dataset",
     lambda data: BiasDatasetBuilder.from_dataframe(with_duplicate(data), target_feature="y", protected_feature="b"),
     DatasetError, r"^Duplicate columns in dataframe\. The label 'a' \(2 columns\)"),
    ("duplicate columns of a split",
     lambda data: SimpleDatasetBuilder.from_split_dataframes(with_duplicate(data), None, None, target_feature="y"),
     DatasetError, r"^Duplicate columns in training dataframe\. The label 'a' \(2 columns\)"),
]


@pytest.mark.parametrize("build, error, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_unusable_input_is_refused_naming_what_is_wrong(frame, build, error, message):
    with pytest.raises(error, match=message):
        build(frame)


@pytest.mark.parametrize("model_class", [DefaultLogisticRegression, DefaultRandomForestClassifier])
def test_the_default_models_refuse_infinite_values_naming_the_column(frame, model_class):
    infinite = frame.copy()
    infinite.loc[[3, 7], "b"] = [np.inf, -np.inf]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dataset = SimpleDatasetBuilder.dataset(features=infinite, label="y", train_valid_test_splits=(0.8, 0.2, 0.0))
        # the dataset's frame in pandas' converted dtypes, without NumPy's cast warning on inf
        assert dataset.to_dataframe()["b"].isin([np.inf, -np.inf]).sum() == 2
    with pytest.raises(ValueError, match=rf"^{model_class.__name__} cannot fit on rows with infinite values "
                                         r"\(inf or -inf\): the feature 'b' \(2\) holds them\."):
        model_class().fit(infinite[["a", "b"]], infinite["y"])
    fitted = model_class().fit(frame[["a", "b"]], frame["y"])
    with pytest.raises(ValueError, match=r"cannot predict for rows with infinite values"):
        fitted.predict(infinite[["a", "b"]])


def recommender_frames():
    scores = pd.DataFrame({"user_id": [1, 1, 2], "item_id": ["x", "y", "x"], "recommendation_score": [0.9, 0.1, 0.5],
                           "engagement_score": [1.0, 0.0, 1.0]})
    return scores, pd.DataFrame({"item_id": ["x", "y"], "genre": ["a", "b"]})


@pytest.mark.parametrize("change, message", [
    (lambda scores, items: (scores.drop(columns="user_id"), items),
     r"user_item_engagement_scores has no column 'user_id' \(user_col\); its columns are: 'item_id', "
     r"'recommendation_score', 'engagement_score'"),
    (lambda scores, items: (scores.rename(columns={"engagement_score": "clicks"}), items),
     r"user_item_engagement_scores has no column 'engagement_score' \(engagement_score_col\)"),
])
def test_a_recommender_frame_without_a_column_it_reads_is_refused_when_made(change, message):
    scores, items = change(*recommender_frames())
    with pytest.raises(ValueError, match=r"^PandasRecommenderDataset\(\): " + message):
        PandasRecommenderDataset(scores, items)
    assert PandasRecommenderDataset(*recommender_frames()).number_of_users == 2


UNUSABLE_SPLITS = [
    ((0.0, 0.2, 0.1), r"give the training split no rows, and a model is fitted on the training rows: give it a share "
                      r"above 0"),
    ((0.0, 0.0, 1.0), "give the training split no rows"),
    ((-0.2, 0.6, 0.6), r"give the training split a share of -0\.2: each share is the part of the rows its split takes, "
                       r"a number of at least 0"),
    ((0.6, -0.1, 0.5), r"give the validation split a share of -0\.1"),
    ((float("nan"), 0.5, 0.5), "give the training split a share of nan"),
]


@pytest.mark.parametrize("splits, said", UNUSABLE_SPLITS, ids=["no training", "all testing", "negative training",
                                                                "negative validation", "nan"])
def test_splits_that_place_no_usable_rows_are_refused_when_given(caplog, splits, said):
    data = pd.DataFrame({"a": np.arange(222.0), "y": np.arange(222) % 2})
    match = r"^train_valid_test_splits " + re.escape(repr(splits)) + " " + said
    with caplog.at_level(logging.WARNING):
        for build in (lambda: SimpleDatasetBuilder.dataset(features=data, label="y", cat_col=["y"],
                                                           train_valid_test_splits=splits),
                      lambda: BiasDatasetBuilder.from_dataframe(data, train_valid_test_splits=splits, target_feature="y",
                                                                protected_feature="a")):
            with pytest.raises(DatasetError, match=match):
                build()
    # refused before the shares are scaled and said to be
    assert "add up to" not in caplog.text
    builder = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.3, 0.2), 4)
    with pytest.raises(DatasetError, match=match):
        builder.add_train_test_valid_splits(splits, 9)
    assert (builder.splits, builder.random_seed) == ((0.5, 0.3, 0.2), 4)


def test_every_row_in_validation_is_still_a_split():
    data = pd.DataFrame({"a": np.arange(20.0), "y": np.arange(20) % 2})
    dataset = SimpleDatasetBuilder.dataset(features=data, label="y", cat_col=["y"], train_valid_test_splits=(0, 1, 0))
    assert (len(dataset.features_training), len(dataset.features_validation)) == (0, 20)


@pytest.mark.parametrize("splits, sizes, warned", [
    ((0.5, 0.2, 0.1), (207, 84, 42), "add up to 0.8, not 1: each share is divided by their sum, so the training, "
                                     "validation and testing splits take 0.625, 0.25 and 0.125 of the rows"),
    ((0.7, 0.2, 0.1), (232, 67, 34), None),  # sums to 0.9999999999999999: rounding, scaled without a word
    ((60, 20, 20), (199, 67, 67), None),  # percentages
])
def test_splits_that_do_not_add_up_to_one_are_scaled_with_a_warning(caplog, splits, sizes, warned):
    data = pd.DataFrame({"a": np.arange(333.0), "y": np.arange(333) % 2})
    with caplog.at_level(logging.WARNING):
        dataset = SimpleDatasetBuilder.dataset(features=data, label="y", cat_col=["y"],
                                               train_valid_test_splits=splits)
    assert (len(dataset.features_training), len(dataset.features_validation), len(dataset.features_testing)) == sizes
    if warned is None:
        assert "train_valid_test_splits" not in caplog.text
    else:
        assert f"train_valid_test_splits {splits!r} {warned}" in caplog.text
    help_text = " ".join(inspect.getdoc(SimpleDatasetBuilder.dataset).split())
    assert "Shares that do not add up to 1 are each divided by their sum" in help_text
    assert "what the other two leave" not in help_text
