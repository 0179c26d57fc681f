import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.preprocessing import LabelEncoder

from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import check_condition, query_eval
from zorq_quorvel.core.pipelines.steps import GetGroupLabelStep, generate_cluster_labels


def labelled(pipeline, **arguments):
    GetGroupLabelStep(**arguments).execute(pipeline.log, pipeline)
    return pipeline.store


def test_cluster_labels_are_kmeans_labels():
    data = np.random.default_rng(3).random((50, 2))
    expected = KMeans(n_clusters=4, random_state=9).fit(data).labels_
    assert np.array_equal(generate_cluster_labels(data, seed=9, nr_groups=4, other=1), expected)
    assert len(np.unique(generate_cluster_labels(data))) == 10


def test_clusters_then_levels_with_consecutive_labels(pipeline):
    store = labelled(pipeline, nr_groups=3, group_def=["unsupervised", "feature_level"])
    assert store.all_segment_labels == [0, 1, 2, 3, 4, 5]
    assert [store.segment_business_rules[label] for label in range(3)] == [f"kmeans segment {u}" for u in range(3)]
    assert [store.segment_business_rules[label] for label in (3, 4, 5)] == ["`city` == 0.0", "`city` == 1.0", "`city` == 2.0"]
    city = pipeline.store.dataset.features_training["city"].to_numpy()
    assert np.array_equal(store.segment_masks[4], city == 1)
    assert store.segmentation_function == "kmeans"
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels", "IdentifyBiasSources - groups by feature levels"]
    # the clusters split the training rows
    assert sum(store.segment_masks[label].sum() for label in range(3)) == pipeline.store.dataset.number_of_training_samples


def test_user_labels_and_numbering_after_existing_labels(pipeline):
    store = pipeline.store
    store.all_segment_labels = [0, 7]
    store.segment_masks = {0: "old", 7: "older"}
    store.segment_business_rules = {0: "r0", 7: "r7"}
    given = np.array([9, 1, 5] * 13 + [1])
    labelled(pipeline, cluster_labels=given, group_def=["unsupervised"])
    assert store.all_segment_labels == [0, 7, 8, 9, 10]
    assert list(store.segment_masks) == [0, 7, 8, 9, 10]
    assert [store.segment_business_rules[label] for label in (8, 9, 10)] == [
        "user_provided segment 1",
        "user_provided segment 5",
        "user_provided segment 9",
    ]
    assert np.array_equal(store.segment_masks[10], given == 9)
    assert store.segmentation_function == "user_provided"


def test_decoded_levels_are_quoted_so_rules_read_back_their_rows(pipeline):
    encoder = LabelEncoder().fit(['say "hi"', "back\\slash", "oslo"])
    pipeline.store.encoder = {"city": encoder}
    rules = list(labelled(pipeline, group_def=["feature_level"]).segment_business_rules.values())
    assert rules == ['`city` == "back\\\\slash"', '`city` == "oslo"', '`city` == "say \\"hi\\""']
    frame = pd.DataFrame({"city": encoder.classes_})
    for rule, value in zip(rules, encoder.classes_):
        assert check_condition(rule) == rule
        assert frame[query_eval(frame, rule)].city.tolist() == [value]


def test_encoded_levels_are_decoded_in_rules(pipeline):
    encoder = LabelEncoder().fit(["paris", "rome", "oslo"])
    pipeline.store.encoder = {"city": encoder}
    store = labelled(pipeline, group_def=["feature_level"])
    assert list(store.segment_business_rules.values()) == ['`city` == "oslo"', '`city` == "paris"', '`city` == "rome"']


@pytest.mark.parametrize(
    "group_def, labels, tags",
    [
        (["cluster_level", "feature_level"], [0, 1, 2], ["IdentifyBiasSources - groups by feature levels"]),
        ([], None, None),
    ],
)
def test_other_modes_add_nothing(pipeline, group_def, labels, tags):
    store = labelled(pipeline, group_def=group_def)
    assert store.get("all_segment_labels", None) == labels and store.get("tags", None) == tags
    assert store.get("segmentation_function", None) is None


def test_validation_rows_without_training_rows(pipeline, dataset):
    from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

    empty = BiasPandasDataset(
        x_train=dataset.features_training.iloc[:0],
        y_train=dataset.target_training.iloc[:0],
        protected_train=dataset.protected_training.iloc[:0],
        x_valid=dataset.features_validation,
        y_valid=dataset.target_validation,
        protected_valid=dataset.protected_validation,
        x_test=dataset.features_testing,
        y_test=dataset.target_testing,
        protected_test=dataset.protected_testing,
        col={"features_col": ["age", "income", "city"], "cat_col": ["city"], "cont_col": ["age", "income"]},
        target_name="label",
        protected_name="sex",
    )
    pipeline.store.dataset = empty
    store = labelled(pipeline, group_def=["feature_level"])
    assert all(len(mask) == dataset.number_of_validation_samples for mask in store.segment_masks.values())


@pytest.mark.parametrize(
    "arguments, error",
    [({"group_def": None}, TypeError), ({"nr_groups": 0, "group_def": ["unsupervised"]}, ValueError)],
)
def test_missing_modes_and_zero_clusters_fail(pipeline, arguments, error):
    with pytest.raises(error):
        labelled(pipeline, **arguments)
    assert pipeline.store.get("segment_masks", None) is None


def test_three_clusters_and_a_binary_level_as_in_the_worked_example(pipeline, dataset):
    from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

    parts = {}
    for split, rows in (("train", dataset.features_training), ("valid", dataset.features_validation), ("test", dataset.features_testing)):
        frame = rows.copy()
        frame["city"] = frame["city"] % 2
        parts[f"x_{split}"] = frame
    binary = BiasPandasDataset(
        **parts,
        y_train=dataset.target_training, protected_train=dataset.protected_training,
        y_valid=dataset.target_validation, protected_valid=dataset.protected_validation,
        y_test=dataset.target_testing, protected_test=dataset.protected_testing,
        col={"features_col": ["age", "income", "city"], "cat_col": ["city"], "cont_col": ["age", "income"]},
        target_name="label", protected_name="sex",
    )
    pipeline.store.dataset = binary
    store = labelled(pipeline, nr_groups=3, group_def=["unsupervised", "feature_level"])
    assert store.all_segment_labels == [0, 1, 2, 3, 4]
    assert list(store.segment_business_rules.values()) == [
        "kmeans segment 0", "kmeans segment 1", "kmeans segment 2", "`city` == 0.0", "`city` == 1.0",
    ]


def with_features(dataset, **columns):
    """The dataset with some feature columns replaced, in every split."""
    from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

    parts = {}
    for split, rows in (("train", dataset.features_training), ("valid", dataset.features_validation), ("test", dataset.features_testing)):
        frame = rows.copy()
        for name, make in columns.items():
            frame[name] = make(len(frame))
        parts[f"x_{split}"] = frame
    return BiasPandasDataset(
        **parts,
        y_train=dataset.target_training, protected_train=dataset.protected_training,
        y_valid=dataset.target_validation, protected_valid=dataset.protected_validation,
        y_test=dataset.target_testing, protected_test=dataset.protected_testing,
        col={"features_col": ["age", "income", "city"], "cat_col": ["city"], "cont_col": ["age", "income"]},
        target_name="label", protected_name="sex",
    )


def text(n):
    return np.array(["paris", "rome"] * (n // 2) + ["oslo"] * (n % 2), dtype=object)


def mixed(n):
    return np.array([1.5, "rome"] * (n // 2) + [2.0] * (n % 2), dtype=object)


def numbers_as_objects(n):
    return np.arange(n).astype(object)


@pytest.mark.parametrize(
    "columns, named",
    [
        ({"city": text}, ["city"]),
        ({"city": text, "income": mixed}, ["income", "city"]),
        ({"city": numbers_as_objects, "income": lambda n: pd.Categorical(np.arange(n) % 3)}, []),
    ],
    ids=["text", "text-and-mixed", "numbers-in-object-and-category-columns"],
)
def test_kmeans_names_the_features_that_hold_text(pipeline, dataset, columns, named):
    pipeline.store.dataset = with_features(dataset, **columns)
    if not named:
        assert len(labelled(pipeline, nr_groups=2, group_def=["unsupervised"]).segment_masks) == 2
        return
    with pytest.raises(ValueError, match="k-means clusters needs numbers in every feature") as raised:
        labelled(pipeline, nr_groups=2, group_def=["unsupervised"])
    message = str(raised.value)
    assert [name for name in ("age", "income", "city") if repr(name) in message] == named
    assert "Encode them as numbers" in message or "Encode it as numbers" in message
    assert pipeline.store.get("segment_masks", None) is None


def test_text_features_need_no_numbers_without_kmeans(pipeline, dataset):
    # feature levels and the caller's cluster labels read the features as they are
    pipeline.store.dataset = with_features(dataset, city=text)
    store = labelled(pipeline, group_def=["feature_level"])
    # text levels are quoted, so each rule reads back its own rows; numbers stay bare
    assert list(store.segment_business_rules.values()) == ['`city` == "paris"', '`city` == "rome"']
    given = np.arange(dataset.number_of_training_samples) % 2
    store = labelled(pipeline, cluster_labels=given, group_def=["unsupervised"])
    assert store.segmentation_function == "user_provided"
