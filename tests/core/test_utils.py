import inspect
import math
import pathlib
import pickle

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel
import zorq_quorvel.core.utils as utils
from zorq_quorvel.core.utils import (
    abscorrcoef,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)

PKG = pathlib.Path(zorq_quorvel.__path__[0])


# ---------------------------------------------------------------- correlations


@pytest.mark.parametrize(
    "x, y",
    [([1, 1, 1], [1, 2, 3]), ([1, 2, 3], [5, 5, 5]), ([], []), ([1, 2, np.nan], [1, 2, 3])],
    ids=["constant-x", "constant-y", "empty", "nan"],
)
def test_degenerate_correlations_are_zero(x, y):
    for f in (abscorrcoef, safecorrcoef):
        r = f(x, y)
        assert r == 0.0 and type(r) is float


def test_correlation_values():
    x = np.arange(10.0)
    assert safecorrcoef(x, -2 * x) == pytest.approx(-1.0)
    assert abscorrcoef(x, -2 * x) == pytest.approx(1.0)
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=200), rng.normal(size=200)
    expected = np.corrcoef(a, b)[0][1]
    assert safecorrcoef(a, b) == expected and isinstance(safecorrcoef(a, b), np.floating)
    assert abscorrcoef(a, b) == abs(expected)


# ---------------------------------------------------------------- column typing


def as_sets(result):
    cat, cont = result
    assert isinstance(cat, np.ndarray) and isinstance(cont, np.ndarray)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    return set(cat.tolist()), set(cont.tolist())


def test_data_frame_ratio_and_dtype_tests():
    n = 10_000
    df = pd.DataFrame({
        "nine": np.arange(n) % 9,              # 9 / 10000 < 0.001: categorical
        "ten": np.arange(n) % 10,              # 10 / 10000 is not below 0.001: continuous
        "f32": np.linspace(0, 1, n).astype("float32"),
        "flag": np.arange(n) % 2 == 0,
        "i8": (np.arange(n) % 100).astype("int8"),
        "u8": (np.arange(n) % 100).astype("uint8"),
        "obj": np.arange(n).astype(str).astype(object),
        "cat": pd.Categorical(np.arange(n) % 50),
    })
    names = list(df.columns) + ["not-a-column"]
    cat, cont = as_sets(guess_cont_cat_col(df, names))
    assert cat == {"nine", "flag", "i8", "u8", "obj", "cat"}
    assert cont == {"ten", "f32", "not-a-column"}
    # only names_col defines the continuous names; a column missing from it is never continuous
    cat, cont = as_sets(guess_cont_cat_col(df, ["ten"]))
    assert "ten" in cont and "f32" not in cont


def test_small_frames_are_typed_by_dtype_only():
    df = pd.DataFrame({"a": [1] * 1000, "b": ["x"] * 1000})
    assert as_sets(guess_cont_cat_col(df, ["a", "b"])) == ({"b"}, {"a"})


def test_arrays():
    n = 5000
    arr = np.stack([np.arange(n) % 4, np.arange(n)], axis=1).astype("int64")
    assert as_sets(guess_cont_cat_col(arr, ["few", "many"])) == ({"few"}, {"many"})
    assert as_sets(guess_cont_cat_col(arr.astype(object), ["few", "many"])) == ({"few", "many"}, set())
    assert as_sets(guess_cont_cat_col([[1, 2]], ["a", "b"])) == (set(), {"a", "b"})


@pytest.mark.parametrize(
    "data, names, error",
    [
        (pd.DataFrame({"a": [1, 2]}), None, TypeError),
        (pd.DataFrame({"a": pd.Series([], dtype="int64")}), ["a"], ZeroDivisionError),
        (np.arange(3), ["a"], IndexError),
    ],
    ids=["no-names", "no-rows", "one-dimensional"],
)
def test_column_typing_errors(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)


# ---------------------------------------------------------------- splitting


def all_positions(parts):
    return sorted(p for part in parts for p in part)


def test_zero_validation_keeps_every_row():
    tr, va, te = split_dataset(range(10), (0.8, 0, 0.25), 1)
    assert va == (9,)
    assert len(tr) == 6 and len(te) == 3
    # every row lands in exactly one split: row 8 is not lost
    assert all_positions((tr, va, te)) == list(range(10))
    tr, va, te = split_dataset(list(range(10)), [1.0, 0.0, 0.0], 1)
    assert (tr, va, te) == (tuple(range(9)), (9,), ())


@pytest.mark.parametrize(
    "splits, sizes",
    [((0.6, 0.2, 0.2), (6, 2, 2)), ((0.7, 0.3, 0.0), (7, 3, 0)), ((0.1, 1, 0.5), (0, 10, 0)), ((0.5, 0.25, 0.2), (5, 3, 2))],
)
def test_split_sizes_cover_all_rows(splits, sizes):
    parts = split_dataset(np.zeros(10), splits, 42)
    assert tuple(len(p) for p in parts) == sizes
    assert all(isinstance(p, tuple) for p in parts)
    assert all(type(x) is int for p in parts for x in p)
    assert all_positions(parts) == list(range(10))


def test_all_validation_and_repeatability():
    assert split_dataset("abcdefghij", (0.1, 1, 0.5), None) == ((), tuple(range(10)), ())
    a = split_dataset(range(100), (0.6, 0.2, 0.2), 7)
    assert a == split_dataset(range(100), (0.6, 0.2, 0.2), 7)
    assert a != split_dataset(range(100), (0.6, 0.2, 0.2), 8)
    assert list(a[0]) != sorted(a[0])  # shuffled, not sorted


@pytest.mark.parametrize("splits", [(1.0, 0, 0), (0.8, 0, 0.2), (0.6, 0.2, 0.2), (0, 1, 0)])
def test_no_rows_split_into_three_empty_splits(splits):
    assert split_dataset(pd.DataFrame(), splits, 2) == ((), (), ())
    assert split_dataset([], splits, 2) == ((), (), ())


def test_one_row_with_zero_validation_is_the_validation_row():
    assert split_dataset([7], (0.8, 0, 0.2), 2) == ((), (0,), ())


def test_split_errors_come_from_the_libraries():
    with pytest.raises(ValueError):
        split_dataset(range(10), (0.5, 0.2, 1.5), 0)
    with pytest.raises(ZeroDivisionError):
        split_dataset(range(10), (0.5, 0.2, 1), 0)  # one test row leaves a share of 0


# ---------------------------------------------------------------- object files


def test_save_and_load_objects(tmp_path):
    obj = {"a": [1, 2], "b": pd.DataFrame({"x": [1]})}
    prefix = str(tmp_path) + "/"
    save_obj(obj, "m", prefix)
    written = tmp_path / "m.pkl"
    assert written.read_bytes()[:2] == b"\x80\x04"  # protocol 4
    loaded = load_obj("m", tmp_path)
    assert loaded["a"] == [1, 2] and loaded["b"].equals(obj["b"])
    save_obj(1, "m", str(tmp_path))  # no separator: the prefix is glued to the name
    assert (tmp_path.parent / (tmp_path.name + "m.pkl")).exists()
    (tmp_path.parent / (tmp_path.name + "m.pkl")).unlink()


def test_object_file_argument_kinds(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "m", tmp_path)
    with pytest.raises(TypeError):
        load_obj("m", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        load_obj("absent", tmp_path)


# ---------------------------------------------------------------- biased groups


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        ({"a": 5, "b": math.nan, "c": -2, "d": 9, "e": 1}, 0.5, ["d", "a"]),
        ({"a": 5, "b": math.nan, "c": -2, "d": 9, "e": 1}, 1, ["d", "a", "e"]),
        ({"a": 5.0, "b": math.nan, "c": -2.0, "d": 9.0, "e": 1.0}, 0.5, ["d", "a"]),
        ({"a": 5.0, "d": 9.0}, 0, []),
        ({"a": 0.0, "b": -1.0}, 1, []),
        ({"a": math.nan, "b": np.nan}, 1, []),
        ({"x": 2.0, "y": 3.0, "z": 2.0, "w": 2.0}, 1, ["y", "x", "z", "w"]),
        ({"x": 2, "y": 3.0, "z": np.float32(2), "w": 2}, 1, ["y", "x", "z", "w"]),
        ({"a": 1.0, "b": 2.0, "c": 3.0}, -0.5, ["c", "b"]),
        ({1: 4.0, (2, 3): 8.0}, 0.99, [(2, 3)]),
    ],
    ids=["example", "all", "floats", "zero", "non-positive", "all-nan", "ties", "ties-mixed", "negative", "keys"],
)
def test_flag_biased_groups(groups, cutoff, expected):
    assert flag_biased_groups(groups, cutoff) == expected


def test_flag_biased_groups_rejects_untestable_values():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": None}, 1)
    with pytest.raises(TypeError):
        flag_biased_groups({"a": 1.0, "b": "text"}, 1)


# ---------------------------------------------------------------- package data


def test_module_file_and_data_folders():
    assert pathlib.Path(utils.__file__) == PKG / "core" / "utils.py"
    assert utils._get_sample_data_path() == PKG / "core" / "sample_data"
    assert utils._get_sample_data_path("db/migrations") == PKG / "core" / "db" / "migrations"
    assert inspect.signature(utils._get_sample_data_path).return_annotation is pathlib.Path
    assert utils._get_sample_data_path().is_dir()


def test_data_folder_of_a_file_that_is_not_python(monkeypatch, tmp_path):
    monkeypatch.setattr(utils, "__file__", str(tmp_path / "bundle.so"))
    assert utils._get_sample_data_path("x") == tmp_path / "zorq_quorvel" / "x"


def test_shipped_samples():
    adult = load_sample("adult")
    assert isinstance(adult, pd.DataFrame) and len(adult) == 5000
    assert list(adult.columns) == [
        "age", "workclass", "education", "education_num", "marital_status", "occupation",
        "relationship", "race", "sex", "hours_per_week", "capital_gain", "native_region", "income"]
    assert set(adult["income"].unique()) == {0, 1}
    assert "prediction" not in adult.columns
    comparison = load_sample("adult_comparison.csv")
    assert list(comparison.columns) == list(adult.columns)
    assert comparison["age"].mean() > adult["age"].mean() + 3  # drawn from a shifted population


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": tmp_path)
    return tmp_path


def test_load_sample_prefers_the_pickle(sample_folder):
    pd.DataFrame({"a": [1, 2]}).to_csv(sample_folder / "adult.csv", index=False)
    with open(sample_folder / "adult.pkl", "wb") as f:
        pickle.dump({"pickled": True}, f)
    assert load_sample("adult") == {"pickled": True}
    assert load_sample("adult.csv").equals(pd.DataFrame({"a": [1, 2]}))
    assert load_sample("adult.pkl") == {"pickled": True}
    (sample_folder / "notes.txt").write_bytes(b"plain")
    assert load_sample("notes.txt") == b"plain"  # other files: their bytes
    with pytest.raises(FileNotFoundError):
        load_sample("missing")
    with pytest.raises(FileNotFoundError):
        load_sample("adult.CSV")  # the extension test is case-sensitive


def test_missing_sample_names_the_samples_that_exist(sample_folder):
    (sample_folder / "adult.csv").write_text("a\n1\n")
    (sample_folder / "adult.pkl").write_bytes(pickle.dumps(1))
    (sample_folder / "zoo.csv").write_text("a\n1\n")
    (sample_folder / "notes.txt").write_text("not a sample")
    with pytest.raises(FileNotFoundError) as error:
        load_sample("iris")
    assert str(error.value) == "There is no sample named 'iris'. The samples are: adult, zoo."


def test_missing_sample_of_the_package():
    with pytest.raises(FileNotFoundError, match=r"no sample named 'iris'\. The samples are: adult, adult_comparison\."):
        load_sample("iris")


@pytest.mark.parametrize("name", ["\ud800", "adult\udfff", "\udc80.csv"])
def test_sample_names_with_lone_surrogates_are_refused_in_words(name):
    with pytest.raises(ValueError, match="not valid text"):
        load_sample(name)


def test_load_sample_closes_the_file_when_reading_fails(sample_folder, monkeypatch):
    (sample_folder / "broken.pkl").write_bytes(b"not a pickle")
    opened = []
    real_open = pathlib.Path.open

    def tracking_open(self, *args, **kwargs):
        f = real_open(self, *args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(pathlib.Path, "open", tracking_open)
    with pytest.raises(pickle.UnpicklingError):
        load_sample("broken")
    assert len(opened) == 1 and opened[0].closed


@pytest.fixture
def outside_pickle(tmp_path_factory):
    """A pickle outside the sample folder whose loading leaves a mark."""
    outside = tmp_path_factory.mktemp("outside")
    mark = outside / "loaded"
    payload = (
        b"cbuiltins\nexec\n(V" + f"open({str(mark)!r}, 'w').close()".encode() + b"\ntR."
    )
    (outside / "evil.pkl").write_bytes(payload)
    return outside, mark


@pytest.mark.parametrize("make_name", [
    lambda outside: str(outside / "evil"),  # absolute
    lambda outside: str(outside / "evil.pkl"),
    lambda outside: f"../{outside.name}/evil",  # relative, climbing out
    lambda outside: "..",
    lambda outside: "sub/evil",  # any separator
    lambda outside: "sub\\evil",
    lambda outside: "evil\0.csv",
    lambda outside: "",
    lambda outside: ".",
])
def test_load_sample_refuses_names_that_leave_the_folder(sample_folder, outside_pickle, make_name):
    outside, mark = outside_pickle
    (sample_folder / "sub").mkdir()
    name = make_name(outside)
    with pytest.raises(ValueError, match="sample data folder"):
        load_sample(name)
    assert not mark.exists()


def test_load_sample_refuses_links_out_of_the_folder(sample_folder, outside_pickle):
    outside, mark = outside_pickle
    (sample_folder / "evil.pkl").symlink_to(outside / "evil.pkl")
    with pytest.raises(ValueError, match="sample data folder"):
        load_sample("evil")
    assert not mark.exists()
    # a link that stays inside the folder is followed
    with open(sample_folder / "real.pkl", "wb") as f:
        pickle.dump([1, 2], f)
    (sample_folder / "alias.pkl").symlink_to(sample_folder / "real.pkl")
    assert load_sample("alias") == [1, 2]
    # load_obj reads the user's own files wherever they are: the payload runs
    load_obj("evil", outside)
    assert mark.exists()


def test_signatures():
    sig = inspect.signature
    assert str(sig(guess_cont_cat_col)) == "(data=None, names_col=None)"
    assert str(sig(split_dataset)) == "(df, splits, random_seed)"
    assert sig(load_sample).parameters["filename"].annotation is str
    for f in (guess_cont_cat_col, split_dataset, flag_biased_groups, utils._get_sample_data_path, load_sample):
        assert f.__doc__
    for f in (abscorrcoef, safecorrcoef, save_obj, load_obj):
        assert f.__doc__ is None
