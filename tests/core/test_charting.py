import logging
import threading

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.charting import create_data_profile_records, generate_data_profile, generate_summary_histograms, str_index
from zorq_quorvel.core.datasets import SimpleDatasetBuilder
from zorq_quorvel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zorq_quorvel.core.db import events
from zorq_quorvel.core.db.models import ChartSubmission, DataFeatureProfile


def frame(shift=0.0):
    return pd.DataFrame(
        {
            "a": [1.5 + shift, 2.25, 3.0, 4.5] * 5,
            "c": ["x", "y", "x", "z"] * 5,
            "id": range(20),
            "d": pd.date_range("2020-01-01", periods=20),
            "y": [0, 1] * 10,
            "p": [1, 0] * 10,
        }
    )


def dataset(predictions=True, shift=0.0, name="t"):
    return SimpleDatasetBuilder.dataset(
        features=frame(shift), label="y", prediction="p" if predictions else None, name=name,
        id_col=["id"], date_col=["d"], register_creation=False,
    )


@pytest.fixture
def raised():
    """The summary events raised during a test, in order."""
    seen = []

    class Recorder:
        def __init__(self, kind):
            self.kind = kind

        def __call__(self, row):
            seen.append((self.kind, row))

    summary, profile = Recorder("summary"), Recorder("profile")
    events.register_handler(events.Events.SUMMARY_CREATED, summary)
    events.register_handler(events.Events.DATA_PROFILE_CREATED, profile)
    yield seen
    events.EVENT_HANDLERS[events.Events.SUMMARY_CREATED].discard(summary)
    events.EVENT_HANDLERS[events.Events.DATA_PROFILE_CREATED].discard(profile)


def test_summary_document_stored_once(session, raised, caplog):
    ds = dataset()
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.charting"):
        document = generate_summary_histograms(ds)
    assert list(document) == ["a", "c", "y", "p"]  # id and date columns have no entry
    assert document["c"] == [["y", "z", "x"], [5, 5, 10]]
    assert len(document["a"][0]) == 15
    assert "Created histogram summary of data (4 fields)" in caplog.messages
    row = session.query(ChartSubmission).one()
    assert row.hash == ds.overall_checksum and raised == [("summary", row)]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.charting"):
        again = generate_summary_histograms(dataset())  # equal content, another object
    assert "Histogram summary already created for this data." in caplog.messages
    assert again == document and session.query(ChartSubmission).count() == 1
    assert raised == [("summary", row), ("summary", row)]


def test_summary_without_predictions_and_with_bins(session):
    document = generate_summary_histograms(dataset(predictions=False, shift=0.1), bins=5)
    assert list(document)[-1] == "y"
    assert len(document["a"][0]) == 5 and len(document["a"][1]) == 5


def test_concurrent_summaries_of_one_content_store_one_row(session, store):
    """Writers racing on the same content all succeed and leave one row; the
    later snapshots of that content keep working."""
    ds = dataset()
    barrier = threading.Barrier(6)
    results, errors = [], []

    def summarise():
        try:
            barrier.wait()
            results.append(generate_summary_histograms(ds))
        except Exception as error:  # reported below
            errors.append(error)
        finally:
            from zorq_quorvel.core.db.models import get_session

            get_session().remove()

    threads = [threading.Thread(target=summarise) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert session.query(ChartSubmission).count() == 1
    assert all(result == results[0] for result in results)
    assert generate_summary_histograms(ds) == results[0]


def test_data_profile_stored_once(session, raised, caplog):
    ds = dataset()
    assert generate_data_profile(ds) is None
    rows = session.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    assert [r.feature for r in rows] == ["a", "c", "id", "d", "y", "p"]
    assert {r.hash for r in rows} == {ds.overall_checksum}
    assert [r.type for r in rows][:4] == [2, 1, 3, 4]
    assert all(r.condition is None for r in rows)
    assert rows[0].minimum_value == 1.5 and rows[0].maximum_value == 4.5 and rows[0].distinct_values == 20
    assert [kind for kind, _ in raised] == ["profile"] * 6 and [row.feature for _, row in raised] == [r.feature for r in rows]
    raised.clear()
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.charting"):
        assert generate_data_profile(dataset(), group_by="c") is None
    assert "Data Profile already created for dataset" in caplog.messages
    assert raised == [] and session.query(DataFeatureProfile).count() == 6


def test_profile_records_mapping():
    profile = DataProfile(name="n", hash="h")
    profile.add_feature_profile(FeatureDataProfile(feature="when", type=FeatureType.Date, distinct_values=np.int64(4), missing_values=np.int64(1), missing_values_percentage=0.25, condition="x > 1"))
    (row,) = create_data_profile_records(profile)
    assert (row.hash, row.feature, row.type, row.distinct_values, row.num_missing_values, row.percentage_missing_values, row.condition) == ("h", "when", 4, 4, 1, 0.25, None)
    assert type(row.distinct_values) is int and row.id is None
    assert create_data_profile_records(DataProfile(name="n", hash="h")) == []


@pytest.mark.parametrize(
    "index, use_int_bins, text",
    [
        (pd.Interval(2.5, 3.5), True, "3"),
        (pd.Interval(2.0, 3.0), True, "2"),
        (pd.Interval(3.0, 4.0), True, "4"),
        (pd.Interval(12.0, 13.0), False, "12.0"),
        (pd.Interval(2.675, 3.0), False, "2.67"),
        (pd.Interval(-0.001, 1.0), False, "-0.0"),
        ("A", True, "A"),
        (3, False, "3"),
    ],
)
def test_str_index(index, use_int_bins, text):
    assert str_index(index, use_int_bins) == text


def test_snapshot_handlers_record_both_datasets(session):
    from zorq_quorvel.core.db import handlers

    class Snap:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    base, comparison = dataset(), dataset(shift=0.5, name="c")
    handlers.record_distributions(Snap(dataset=base, comparison_dataset=comparison))
    assert {r.hash for r in session.query(ChartSubmission)} == {base.overall_checksum, comparison.overall_checksum}
    handlers.record_dataprofile(Snap(dataset=base, comparison_dataset=None, generate_data_profiles=False))
    assert session.query(DataFeatureProfile).count() == 0
    handlers.record_dataprofile(Snap(dataset=base, comparison_dataset=comparison, generate_data_profiles=True))
    assert {r.hash for r in session.query(DataFeatureProfile)} == {base.overall_checksum, comparison.overall_checksum}


class RacingDataset:
    """A dataset whose histograms are computed while another writer stores a
    summary of the same content: the check found nothing, the insert conflicts."""

    def __init__(self, inner, url):
        self.inner = inner
        self.url = url
        self.raced = False

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def histogram(self, name, bins=15):
        if not self.raced:
            self.raced = True
            import sqlalchemy as sa

            from zorq_quorvel.core.db.serializer import json_serializer

            engine = sa.create_engine(self.url, json_serializer=json_serializer)
            with sa.orm.Session(engine) as other:
                other.add(ChartSubmission(hash=self.inner.overall_checksum, summary={"stored": "first"}))
                other.commit()
            engine.dispose()
        return self.inner.histogram(name, bins)


def test_losing_writer_takes_the_stored_summary(session, store, raised, caplog):
    racing = RacingDataset(dataset(), store.url)
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.charting"):
        document = generate_summary_histograms(racing)
    assert racing.raced
    assert document == {"stored": "first"}
    assert "Histogram summary already created for this data." in caplog.messages
    (row,) = session.query(ChartSubmission).all()
    assert raised == [("summary", row)]
    assert generate_summary_histograms(dataset()) == {"stored": "first"}
