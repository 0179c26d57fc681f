import sys
import types
import typing

import pandas as pd
import pytest

from zorq_quorvel.core.datasets import abstract_recommender_dataset as ard
from zorq_quorvel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset

MEMBERS = [
    "backend", "overall_checksum", "checksum", "id", "name", "user_identifier", "item_identifier", "users",
    "items", "number_of_users", "item_metadata_dimensions", "number_of_items", "recommendation_scores",
    "recommendation_scores_for", "engagement_scores", "engagement_scores_for", "item_metadata",
    "item_metadata_for",
]
METHODS = {"recommendation_scores_for", "engagement_scores_for", "item_metadata_for"}


@pytest.fixture
def scores():
    return pd.DataFrame({
        "user_id": ["u1", "u2", "u1", "u3"],
        "item_id": ["i1", "i1", "i2", "i3"],
        "recommendation_score": [0.9, 0.4, 0.2, 0.7],
        "engagement_score": [1, 0, 0, 1],
    })


@pytest.fixture
def metadata():
    return pd.DataFrame({"genre": ["a", "b", "c", "d"], "item_id": ["i1", "i2", "i3", "i1"], "year": [1, 2, 3, 4]})


@pytest.fixture
def ds(scores, metadata):
    return PandasRecommenderDataset(scores, metadata)


# ---------------------------------------------------------------- interface


def test_enumerations():
    assert RecommenderDataSegment(1) is RecommenderDataSegment.ENGAGEMENT
    assert RecommenderDatasetBackend(2) is RecommenderDatasetBackend.POLARS
    assert [m.name for m in RecommenderDataSegment] == ["RECOMMENDATIONS", "ENGAGEMENT", "METADATA"]
    assert [m.name for m in RecommenderDatasetBackend] == ["PANDAS", "SPARK", "POLARS"]


def test_abstract_interface_shape():
    import abc
    import typing

    assert type(AbstractRecommenderDataset) is abc.ABCMeta
    assert AbstractRecommenderDataset.__orig_bases__ == (typing.Generic[ard.T, ard.S],)
    assert sorted(AbstractRecommenderDataset.__abstractmethods__) == sorted(MEMBERS)
    for name in MEMBERS:
        assert isinstance(AbstractRecommenderDataset.__dict__[name], property) == (name not in METHODS)
    with pytest.raises(TypeError, match="abstract"):
        AbstractRecommenderDataset()


def _namespace(skip=()):
    ns = {}
    for name in MEMBERS:
        if name in skip:
            continue
        if name in METHODS:
            ns[name] = lambda self, key, _n=name: (_n, key)
        else:
            ns[name] = property(lambda self, _n=name: _n)
    return ns


@pytest.mark.parametrize("base", [AbstractRecommenderDataset, AbstractRecommenderDataset[pd.DataFrame, pd.Series]])
def test_complete_subclass_instantiates(base):
    Impl = types.new_class("Impl", (base,), exec_body=lambda ns: ns.update(_namespace()))
    obj = Impl()
    assert obj.backend == "backend" and obj.checksum == "checksum"
    assert obj.item_metadata_for("x") == ("item_metadata_for", "x")


def test_subclass_missing_one_member_is_abstract():
    Impl = types.new_class("Impl", (AbstractRecommenderDataset,),
                           exec_body=lambda ns: ns.update(_namespace(skip={"item_metadata_for"})))
    with pytest.raises(TypeError, match="item_metadata_for"):
        Impl()


# ---------------------------------------------------------------- pandas dataset


def test_pandas_dataset_class_shape():
    assert issubclass(PandasRecommenderDataset, AbstractRecommenderDataset)
    assert PandasRecommenderDataset.__orig_bases__ == (AbstractRecommenderDataset[pd.DataFrame, pd.Series],)
    assert PandasRecommenderDataset.__module__ == "zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset"
    results = {name: typing.get_type_hints(member.fget).get("return")
               for name, member in PandasRecommenderDataset.__dict__.items() if isinstance(member, property)}
    assert results == {
        "backend": RecommenderDatasetBackend, "overall_checksum": str,
        "checksum": dict[RecommenderDataSegment, str], "id": str, "name": str, "user_identifier": str,
        "item_identifier": str, "users": pd.Series, "items": pd.Series, "number_of_users": int,
        "item_metadata_dimensions": pd.Series, "number_of_items": int, "recommendation_scores": pd.DataFrame,
        "engagement_scores": pd.DataFrame, "item_metadata": pd.DataFrame,
    }


def test_constructor_keeps_frames_by_reference(scores, metadata, ds):
    assert ds._user_item_engagement_scores is scores and ds._item_metadata is metadata
    assert ds.item_metadata is metadata
    assert (ds.user_identifier, ds.item_identifier) == ("user_id", "item_id")
    assert (ds._recommendation_score_col, ds._engagement_score_col) == ("recommendation_score", "engagement_score")
    assert ds.backend is RecommenderDatasetBackend.PANDAS
    assert ds.name == "PandasRecommenderDataset"


def test_users_items_and_counts(ds, scores):
    pd.testing.assert_series_equal(ds.users, pd.Series(["u1", "u2", "u3"]))
    pd.testing.assert_series_equal(ds.items, pd.Series(["i1", "i2", "i3"]))
    assert ds.users.name is None and list(ds.users.index) == [0, 1, 2]
    assert (ds.number_of_users, ds.number_of_items) == (3, 3)
    # nothing is cached: a later change to the frame shows
    scores.loc[len(scores)] = ["u9", "i9", 0.1, 0]
    assert ds.number_of_users == 4 and ds.number_of_items == 4


def test_score_frames(ds, scores):
    rec = ds.recommendation_scores
    assert list(rec.columns) == ["user_id", "item_id", "recommendation_score"]
    assert list(rec.index) == list(scores.index)
    assert list(ds.engagement_scores.columns) == ["user_id", "item_id", "engagement_score"]
    u1 = ds.recommendation_scores_for("u1")
    assert list(u1.index) == [0, 2] and list(u1["recommendation_score"]) == [0.9, 0.2]
    eng = ds.engagement_scores_for("u3")
    assert list(eng.columns) == ["user_id", "item_id", "engagement_score"] and eng["engagement_score"].tolist() == [1]
    empty = ds.recommendation_scores_for("nobody")
    assert empty.empty and list(empty.columns) == ["user_id", "item_id", "recommendation_score"]


def test_extra_column_not_returned_but_checksummed(scores, metadata, frame_hash):
    plain = PandasRecommenderDataset(scores.copy(), metadata)
    extra = scores.assign(note=["x", "y", "z", "w"])
    wide = PandasRecommenderDataset(extra, metadata)
    assert list(wide.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
    assert "note" not in wide.engagement_scores.columns
    assert wide.checksum[RecommenderDataSegment.RECOMMENDATIONS] != plain.checksum[RecommenderDataSegment.RECOMMENDATIONS]
    assert wide.overall_checksum != plain.overall_checksum


def test_user_lookup_is_typed_equality():
    ds = PandasRecommenderDataset(
        pd.DataFrame({"user_id": [1, 2], "item_id": ["a", "b"], "recommendation_score": [0.1, 0.2],
                      "engagement_score": [0, 1]}), None)
    assert len(ds.recommendation_scores_for(1)) == 1
    assert ds.recommendation_scores_for("1").empty
    assert ds.item_metadata is None


def test_item_metadata_lookup(ds):
    row = ds.item_metadata_for("i1")
    assert list(row.index) == ["genre", "year"] and row["genre"] == "a"
    pd.testing.assert_series_equal(ds.item_metadata_dimensions, pd.Series(["genre", "year"]))


@pytest.mark.parametrize("metadata_value", ["missing_item", "no_frame", "no_item_column"])
def test_item_metadata_lookup_failure(scores, metadata, metadata_value):
    if metadata_value == "no_frame":
        metadata = None
    elif metadata_value == "no_item_column":
        metadata = metadata.drop(columns="item_id")
    ds = PandasRecommenderDataset(scores, metadata)
    with pytest.raises(ValueError) as exc:
        ds.item_metadata_for("i7")
    assert str(exc.value) == "Unable to find item i7"
    assert exc.value.__cause__ is not None and exc.value.__suppress_context__


def test_item_metadata_lookup_lets_interrupts_through(scores):
    class Exploding:
        columns = ["item_id"]

        def __getitem__(self, key):
            raise KeyboardInterrupt

    ds = PandasRecommenderDataset(scores, Exploding())
    with pytest.raises(KeyboardInterrupt):
        ds.item_metadata_for("i1")


def test_item_metadata_dimensions_failures(scores, metadata):
    with pytest.raises(ValueError):
        PandasRecommenderDataset(scores, metadata.drop(columns="item_id")).item_metadata_dimensions
    with pytest.raises(AttributeError):
        PandasRecommenderDataset(scores, None).item_metadata_dimensions


# ---------------------------------------------------------------- checksums


def test_checksums_render_hex_and_decimal(ds, scores, metadata, frame_hash):
    h_scores, h_meta = frame_hash(scores), frame_hash(metadata)
    assert ds.checksum == {
        RecommenderDataSegment.RECOMMENDATIONS: format(h_scores, "x"),
        RecommenderDataSegment.METADATA: str(h_meta),
    }
    assert list(ds.checksum) == [RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.METADATA]
    assert ds.overall_checksum == format(h_scores + h_meta, "x")
    assert ds.id == "dataset_" + ds.overall_checksum[:8]


def test_checksum_of_empty_frames(frame_hash):
    cols = ["user_id", "item_id", "recommendation_score", "engagement_score"]
    ds = PandasRecommenderDataset(pd.DataFrame(columns=cols), pd.DataFrame(columns=["item_id"]))
    assert ds.checksum == {RecommenderDataSegment.RECOMMENDATIONS: "0", RecommenderDataSegment.METADATA: "0"}
    assert ds.overall_checksum == "0" and ds.id == "dataset_0"


def test_checksum_ignores_row_order_index_and_column_names(ds, scores, metadata, frame_hash):
    shuffled = scores.iloc[[3, 1, 0, 2]].set_axis(["a", "b", "c", "d"])
    renamed = shuffled.set_axis(["U", "I", "R", "E"], axis=1)
    other = PandasRecommenderDataset(renamed, metadata.iloc[::-1], "U", "I", "R", "E")
    assert (other.checksum, other.overall_checksum, other.id) == (ds.checksum, ds.overall_checksum, ds.id)
    swapped = PandasRecommenderDataset(scores[["item_id", "user_id", "recommendation_score", "engagement_score"]],
                                       metadata)
    assert swapped.overall_checksum != ds.overall_checksum


def test_overall_checksum_is_not_reduced(monkeypatch, ds):
    fake = types.ModuleType("zorq_quorvel.core.datasets.utils")
    values = {"scores": 2**128 - 1, "meta": 255}
    fake.hash_pandas_df = lambda df: values["meta"] if "genre" in df.columns else values["scores"]
    monkeypatch.setitem(sys.modules, fake.__name__, fake)
    assert ds.checksum[RecommenderDataSegment.METADATA] == "255"
    assert ds.overall_checksum == format(2**128 + 254, "x") and len(ds.overall_checksum) == 33
    assert ds.id == "dataset_" + ds.overall_checksum[:8]
    values["scores"] = 255
    assert ds.checksum[RecommenderDataSegment.RECOMMENDATIONS] == "ff"


def test_checksum_without_metadata_fails(scores, frame_hash):
    with pytest.raises(TypeError):
        PandasRecommenderDataset(scores, None).overall_checksum


# ---------------------------------------------------------------- create_from_denormalized


def test_create_from_denormalized(scores, metadata):
    ds = PandasRecommenderDataset.create_from_denormalized(scores, metadata)
    assert ds._user_item_engagement_scores is scores and ds.item_metadata is metadata
    assert PandasRecommenderDataset.create_from_denormalized(scores, None).item_metadata is None

    class Mine(PandasRecommenderDataset):
        pass

    assert type(Mine.create_from_denormalized(scores, metadata)) is Mine


def test_create_from_denormalized_custom_columns(scores, metadata):
    frame = scores.set_axis(["u", "i", "r", "e"], axis=1)
    ds = PandasRecommenderDataset.create_from_denormalized(
        frame, metadata.rename(columns={"item_id": "i"}), user_col="u", item_col="i",
        recommendation_score_col="r", engagement_score_col="e")
    assert list(ds.engagement_scores.columns) == ["u", "i", "e"]


def test_create_from_denormalized_errors(scores, metadata):
    with pytest.raises(ValueError) as exc:
        PandasRecommenderDataset.create_from_denormalized(scores.drop(columns="engagement_score"), metadata)
    assert str(exc.value) == "Missing required columns in denormalized data: {'engagement_score'}"
    # the column check runs first
    with pytest.raises(ValueError, match="Missing required columns"):
        PandasRecommenderDataset.create_from_denormalized(scores.drop(columns="user_id"),
                                                          metadata.drop(columns="item_id"))
    with pytest.raises(ValueError) as exc:
        PandasRecommenderDataset.create_from_denormalized(scores, metadata.drop(columns="item_id"))
    assert str(exc.value) == "Item metadata does not contain column 'item_id'"
