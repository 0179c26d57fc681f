"""pandas' nullable dtypes (Int8..UInt64, Float32/64, boolean, string) hold
their missing values as pd.NA, a marker with no truth value, no order and no
float form. Every scan runs on a column of each such dtype with missing
values, reading it as its plain counterpart reads (Int64 as int64, or float64
with NaN where values are missing; boolean as 0/1 with NaN; string as objects
with NaN); a scan that cannot take missing values at all says so in its own
words."""
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.projects import Project

ROWS = 600

NULLABLE_DTYPES = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64",
                   "boolean", "string"]

# scan, keyword arguments
SCANS = [
    ("scan_drift_metrics", {}),
    ("scan_target_drift_metrics", {}),
    ("scan_concept_drift_metrics", {}),
    ("scan_distribution_change", {}),
    ("scan_categorical_data_metrics", {}),
    ("scan_data_issues", {}),
    ("scan_missing_data", {}),
    ("scan_duplicate_rows", {}),
    ("scan_mixed_datatypes", {}),
    ("scan_outliers", {}),
    ("scan_sparsity", {}),
    ("scan_target_leakage", {}),
    ("scan_demographic_leakage", {}),
    ("scan_target_leakage_comparison", {}),
    ("scan_leakage", {}),
    ("scan_bias_sources", {}),
    ("scan_accuracy_metrics", {}),
    ("scan_bias_metrics", {"thresholds": {"demographic_parity": (0.0, 0.1)}}),
    ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {}),
    ("scan_drift_metrics_rca", {}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics_rca", {}),
]

# these group the rows by k-means clusters, which take no missing value (of
# any dtype, plain NaN included): they refuse the column by name
CLUSTERING_SCANS = {"scan_target_leakage_comparison", "scan_leakage", "scan_bias_sources"}
# these fit or score the snapshot's model, which reads numbers only (a model
# of the user's that encodes text would take the string column)
MODEL_SCANS = {"scan_accuracy_metrics", "scan_bias_metrics", "scan_leakage", "scan_bias_sources",
               "scan_accuracy_metrics_rca", "scan_bias_metrics_rca"}


def nullable_column(dtype, rng):
    if dtype == "boolean":
        column = pd.Series(rng.integers(0, 2, ROWS).astype(bool), dtype=dtype)
    elif dtype == "string":
        column = pd.Series(rng.choice(["x", "y", "z"], ROWS), dtype=dtype)
    elif dtype.startswith("Float"):
        column = pd.Series(rng.normal(size=ROWS), dtype=dtype)
    else:
        column = pd.Series(rng.integers(0, 100, ROWS), dtype=dtype)
    column[::60] = pd.NA  # 10 missing values
    return column


def frame(dtype, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS)})
    data["c"] = nullable_column(dtype, rng)
    data["g"] = np.arange(ROWS) % 2
    data["y"] = (data["a"] + 0.5 * data["g"] + rng.normal(size=ROWS) > 0).astype(int)
    return data


def snapshot_of(dtype):
    def dataset(data):
        return BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="g").build()

    params = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    return Project("nullable columns").snapshots.create(
        name=dtype, dataset=dataset(frame(dtype, 0)), comparison_dataset=dataset(frame(dtype, 1)),
        model=Model(DecisionTreeClassifier(max_depth=3, random_state=0)), bias_params=params)


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
@pytest.mark.parametrize("dtype", NULLABLE_DTYPES)
@pytest.mark.parametrize("scan, arguments", SCANS, ids=[scan for scan, _ in SCANS])
def test_every_scan_runs_on_every_nullable_dtype_with_missing_values(session, dtype, scan, arguments):
    snapshot = snapshot_of(dtype)
    if scan in MODEL_SCANS and dtype == "string":
        pytest.skip("the model reads numbers only")
    if scan in CLUSTERING_SCANS:
        text = "needs numbers in every feature" if dtype == "string" else "'c' has missing values"
        with pytest.raises(ValueError, match=text):
            getattr(snapshot, scan)(**arguments)
        return
    segments, issues, aggregates = getattr(snapshot, scan)(**arguments)
    assert isinstance(issues, pd.DataFrame)


@pytest.mark.parametrize("dtype, plain", [("Int64", "int64"), ("Float64", "float64"), ("UInt32", "uint32")])
def test_a_nullable_column_measures_as_its_plain_counterpart(dtype, plain):
    from zorq_quorvel.core.measures import drift_measures as dm
    from zorq_quorvel.core.measures import measures as cm

    rng = np.random.default_rng(4)
    first, second = rng.integers(0, 50, 400), rng.integers(5, 60, 400)
    target = rng.integers(0, 2, 400)
    nullable = [pd.Series(values, dtype=dtype) for values in (first, second)]
    plainly = [pd.Series(values.astype(plain)) for values in (first, second)]
    for measure in (dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov):
        assert measure(*nullable).value == pytest.approx(measure(*plainly).value)
    assert cm.rankbiserial(pd.Series(target, dtype="Int64"), nullable[0]).value == pytest.approx(
        cm.rankbiserial(target, plainly[0]).value)
    # with missing values: as float64 with NaN
    gappy = nullable[0].copy()
    gappy[::40] = pd.NA
    as_float = gappy.astype("float64")
    assert dm.psi(gappy, nullable[1]).value == pytest.approx(dm.psi(as_float, plainly[1]).value)
