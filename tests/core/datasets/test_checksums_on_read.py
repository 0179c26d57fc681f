"""A pandas dataset hashes its rows when a checksum is first read, not when
it is built: whichever reader comes first, the values are those of the parts
the dataset was built with, and the rows are hashed once."""
import copy
import hashlib
import pickle

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.datasets.pandas.bias_pandas_dataset as bias_module
import zorq_quorvel.core.datasets.pandas.simple_pandas_dataset as simple_module
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

MASK128 = (1 << 128) - 1
FEATURES = ["age", "income", "city"]


def frame_hash(frame):
    digests = [int(hashlib.md5("|".join(map(str, row)).encode()).hexdigest(), 16)
               for row in frame.itertuples(index=False)]
    return sum(digests) & MASK128


def parts(rows, start):
    index = range(start, start + rows)
    x = pd.DataFrame({"age": [i * 10 for i in index], "income": [0.1 * i + 1e-5 for i in index],
                      "city": [["rome", "oslo", "lima"][i % 3] for i in index]}, index=[500 + i for i in index])
    y = pd.Series([i % 2 for i in index], name="label", index=x.index)
    p = pd.Series(["F" if i % 3 else "M" for i in index], name="sex", index=x.index)
    prediction = pd.Series([float(i % 3) for i in index], name="pred", index=x.index)
    return x, y, p, prediction


SPLITS = {"train": parts(6, 0), "valid": parts(4, 6), "test": parts(3, 10)}


def simple():
    arguments = {}
    for split, (x, y, _, prediction) in SPLITS.items():
        arguments.update({f"x_{split}": x, f"y_{split}": y, f"prediction_{split}": prediction})
    return SimplePandasDataset(**arguments, feature_names=FEATURES, categorical_features=["city"],
                               continuous_features=["age", "income"], target_name="label", prediction_name="pred",
                               name="simple")


def bias(**extra):
    arguments = {}
    for split, (x, y, p, _) in SPLITS.items():
        arguments.update({f"x_{split}": x, f"y_{split}": y, f"protected_{split}": p})
    arguments.update(extra)
    return BiasPandasDataset(**arguments, col={"features_col": FEATURES, "cat_col": ["city"],
                                               "cont_col": ["age", "income"]},
                             target_name="label", protected_name="sex", name="bias")


def expected(kind):
    """The checksums of the parts, in the dictionary's order, and the overall one."""
    sums = {f"x_{split}": frame_hash(SPLITS[split][0]) for split in SPLITS}
    for split, (_, y, p, prediction) in SPLITS.items():
        sums[f"y_{split}"] = frame_hash(y.to_frame())
        if kind == "bias":
            sums[f"protected_{split}"] = frame_hash(p.reset_index(drop=True).to_frame())
    if kind == "simple":
        sums.update({f"prediction_{split}": frame_hash(SPLITS[split][3].to_frame()) for split in SPLITS})
    order = (["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test", "prediction_train",
              "prediction_valid", "prediction_test"] if kind == "simple" else
             ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid", "y_test",
              "protected_test"])
    return {key: format(sums[key], "x") for key in order}, format(sum(sums.values()) & MASK128, "x")


MAKERS = {"simple": (simple, simple_module), "bias": (bias, bias_module)}


@pytest.fixture
def counted(monkeypatch):
    """The parts each dataset module hashes, counted as they are hashed."""
    hashed = []
    for _, module in MAKERS.values():
        real = module.hash_pandas_df

        def counting(frame, real=real):
            hashed.append(len(frame))
            return real(frame)

        monkeypatch.setattr(module, "hash_pandas_df", counting)
    return hashed


READERS = {
    "checksum": lambda ds: ds.checksum,
    "overall_checksum": lambda ds: ds.overall_checksum,
    "get_dataset_checksum": lambda ds: ds.get_dataset_checksum(),
    "private checksum": lambda ds: ds._checksum,
    "private overall checksum": lambda ds: ds._overall_checksum,
}


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("reader", READERS)
def test_the_first_reader_hashes_the_built_parts_once(kind, reader, counted):
    dataset = MAKERS[kind][0]()
    assert counted == []
    READERS[reader](dataset)
    parts_hashed = len(counted)
    assert parts_hashed == 9
    sums, overall = expected(kind)
    assert list(dataset.checksum.items()) == list(sums.items())
    assert dataset.overall_checksum == overall == dataset._overall_checksum
    assert dataset.get_dataset_checksum() is dataset.checksum is dataset._checksum
    assert len(counted) == parts_hashed


@pytest.mark.parametrize("kind", MAKERS)
def test_values_are_those_of_the_data_the_dataset_was_built_with(kind, counted):
    dataset = MAKERS[kind][0]()
    # replacing what the dataset holds after its construction leaves its checksums alone
    dataset._x_train = dataset._x_train.iloc[:1]
    dataset._y_valid = dataset._y_valid.iloc[:0]
    sums, overall = expected(kind)
    assert (dataset.checksum, dataset.overall_checksum) == (sums, overall)


def test_a_bias_history_holds_the_filled_checksums(counted):
    parent = bias()
    assert counted == []
    entry = parent.history[-1]
    assert entry[2] is parent._checksum and entry[2] == expected("bias")[0]
    child = bias(history=parent.get_dataset_history())
    hashed = len(counted)
    assert child.get_dataset_history()[-1][2] is child.checksum == expected("bias")[0]
    assert child.history[0] is entry and len(counted) == 2 * hashed


@pytest.mark.parametrize("kind", MAKERS)
def test_a_pickled_dataset_not_yet_hashed_gives_the_same_checksums(kind):
    dataset = MAKERS[kind][0]()
    restored = pickle.loads(pickle.dumps(dataset))
    assert (restored.checksum, restored.overall_checksum) == expected(kind)


@pytest.mark.parametrize("kind", MAKERS)
def test_a_part_that_cannot_be_hashed_raises_at_every_read(kind, monkeypatch):
    dataset = MAKERS[kind][0]()
    module = MAKERS[kind][1]
    real = module.hash_pandas_df

    def refuse(frame):
        raise RuntimeError("no hash")

    monkeypatch.setattr(module, "hash_pandas_df", refuse)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="no hash"):
            dataset.overall_checksum
    monkeypatch.setattr(module, "hash_pandas_df", real)
    assert (dataset.checksum, dataset.overall_checksum) == expected(kind)


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_made_before_the_first_read_give_the_same_checksums(kind, make_copy):
    dataset = MAKERS[kind][0]()
    copied = make_copy(dataset)
    assert (copied.checksum, copied.overall_checksum) == expected(kind)
    assert (dataset.checksum, dataset.overall_checksum) == expected(kind)


@pytest.mark.parametrize("kind", MAKERS)
def test_private_entries_set_after_the_build_are_kept(kind):
    dataset = MAKERS[kind][0]()
    dataset._overall_checksum = "given"
    assert dataset.overall_checksum == "given" and dataset.checksum == expected(kind)[0]
    dataset._checksum = {"x_train": "given"}
    assert dataset.get_dataset_checksum() == {"x_train": "given"}
