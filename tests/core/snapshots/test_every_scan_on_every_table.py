"""Every scan of a snapshot, the root-cause scans among them, on the bundled
census sample and on a small table with text, category, nullable (Int64,
Float64, boolean and string with <NA>) and numeric features: each completes
with its three frames or refuses in the library's own words, never with a
pandas, NumPy, SciPy, scikit-learn or statsmodels message; none of those
libraries' warnings reaches the caller, and each warning of the library's
own is said at most once per scan."""
import collections
import pathlib
import sys
import traceback

import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots.snapshots import Snapshot
from zorq_quorvel.core.utils import load_sample

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from mixed_table import mixed_frame  # noqa: E402

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

LIBRARIES = ("pandas", "numpy", "scipy", "sklearn", "statsmodels")
# the library's phrasing, not ours
FOREIGN_PHRASES = ("could not convert", "truth value of", "unhashable type", "not in index", "has no attribute",
                   "boolean value of NA", "Input X contains", "invalid literal", "is not ordered for operation",
                   "object of type", "index out of bounds", "Cannot convert", "cannot be converted")
# Python warnings that NumPy and pandas raise in the name of the calling line
FOREIGN_CATEGORIES = ("RuntimeWarning", "FutureWarning", "DeprecationWarning", "PendingDeprecationWarning")

SCANS = sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name.endswith("_scan"))
# the root-cause searches grow a tree per feature, measure and bound: these
# features hold every kind the tables have, and keep the runs short
RCA_FEATURES = {"census": ["workclass", "age", "sex", "capital_gain"],
                "mixed": ["town", "kind", "visits", "score", "member", "label", "height"]}
FEATURE_SEARCHES = ("scan_drift_metrics_rca", "scan_concept_drift_metrics_rca")


def census():
    def sample(name):
        return load_sample(name).sample(150, random_state=0).reset_index(drop=True)

    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                        negative_outcome_label=0)
    return sample("adult"), sample("adult_comparison"), "income", params, {}


def mixed():
    params = BiasParams(protected="group", privileged="p", unprivileged="u", positive_outcome_label=1,
                        negative_outcome_label=0)
    return mixed_frame(0), mixed_frame(1, shift=0.5), "target", params, {"prediction_feature": "pred"}


TABLES = {"census": census, "mixed": mixed}


def snapshot_of(project, table, name):
    base, comparison, target, params, options = TABLES[table]()
    protected = params.protected

    def built(frame):
        return BiasDatasetBuilder.from_dataframe(frame, target_feature=target, protected_feature=protected,
                                                 **options).build()

    # the census sample with the default model; the mixed table, whose
    # missing values no default model fits on, with its own predictions
    model = None if options else DefaultLogisticRegression()
    return project.snapshots.create(name=name, dataset=built(base), comparison_dataset=built(comparison),
                                    model=model, bias_params=params)


def arguments_of(scan, table, other):
    if scan in FEATURE_SEARCHES:
        return (), {"features": RCA_FEATURES[table]}
    if scan == "scan_data_changes":
        return (other,), {}
    if scan == "scan_fingerprints":
        return (other,), {}
    return (), {}


def foreign_frames(error):
    return [frame.filename for frame in traceback.extract_tb(error.__traceback__)
            if any(part in LIBRARIES for part in pathlib.Path(frame.filename).parts)]


def of_the_libraries(shown):
    if shown.category.__module__.split(".")[0] in LIBRARIES:
        return True
    if any(part in LIBRARIES for part in pathlib.Path(shown.filename).parts):
        return True
    return shown.category.__name__ in FOREIGN_CATEGORIES


@pytest.fixture
def project(session):
    return Project("every scan")


@pytest.mark.parametrize("table", sorted(TABLES))
@pytest.mark.parametrize("scan", SCANS)
def test_every_scan_completes_or_refuses_in_its_own_words(session, project, recwarn, table, scan):
    snapshot = snapshot_of(project, table, "scanned")
    other = snapshot_of(project, table, "other") if scan in ("scan_data_changes", "scan_fingerprints") else None
    positional, named = arguments_of(scan, table, other)
    recwarn.clear()
    try:
        result = getattr(snapshot, scan)(*positional, **named)
    except Exception as error:  # a refusal: in the library's words
        text = str(error)
        assert not foreign_frames(error), f"{type(error).__name__}: {text}"
        assert not any(phrase in text for phrase in FOREIGN_PHRASES), f"{type(error).__name__}: {text}"
        assert not isinstance(error, (KeyError, AttributeError, IndexError)), f"{type(error).__name__}: {text}"
    else:
        frames = tuple(result)
        assert len(frames) == 3 and all(isinstance(frame, pd.DataFrame) for frame in frames)
    shown = list(recwarn)
    foreign = [f"{entry.category.__name__} ({entry.filename}): {entry.message}" for entry in shown
               if of_the_libraries(entry)]
    assert not foreign, "\n".join(foreign[:5])
    repeated = [(message, count) for message, count in collections.Counter(str(entry.message) for entry in shown).items()
                if count > 1]
    assert not repeated, repeated[:3]
