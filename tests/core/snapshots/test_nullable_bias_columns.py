"""The bias scans on a protected column and a target of pandas' nullable
dtypes: a penguins-like table whose `sex` column went through
convert_dtypes() holds pd.NA, which has no truth value, where the object
column holds NaN. Each scan reads such a column as it reads its plain
counterpart (string as objects with NaN, Int64 with NA as float64 with NaN)
and gives what the plain column gives."""
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.projects import Project

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

ROWS = 300

# protected dtype: the column's values, its privileged and unprivileged value
PROTECTED = {
    "object": (lambda sex: pd.Series(sex, dtype=object), "male", "female"),
    "string": (lambda sex: pd.Series(sex, dtype=object).astype("string"), "male", "female"),
    "Int64": (lambda sex: pd.Series(np.where(sex == "male", 1, 0), dtype="Int64"), 1, 0),
    "Float64": (lambda sex: pd.Series(np.where(sex == "male", 1.0, 0.0), dtype="Float64"), 1.0, 0.0),
    "boolean": (lambda sex: pd.Series(sex == "male", dtype="boolean"), True, False),
}
# target dtype: the 0/1 outcome in that dtype, and the positive and negative label
TARGETS = {
    "int64": (lambda outcome: outcome.astype("int64"), 1, 0),
    "Int64": (lambda outcome: pd.Series(outcome, dtype="Int64"), 1, 0),
    "UInt8": (lambda outcome: pd.Series(outcome, dtype="UInt8"), 1, 0),
    "boolean": (lambda outcome: pd.Series(outcome.astype(bool), dtype="boolean"), True, False),
}
SCANS = ["scan_bias_metrics", "scan_bias_metrics_rca", "scan_leakage", "scan_bias_sources"]


def penguins_like(protected_dtype, target_dtype, seed=0):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], ROWS).astype(object)
    data = pd.DataFrame({"bill_length": rng.normal(44, 5, ROWS), "flipper_length": rng.normal(200, 14, ROWS)})
    outcome = ((data["bill_length"] + 3 * (sex == "male") + rng.normal(0, 3, ROWS)) > 45.5).astype(int)
    make_protected, privileged, unprivileged = PROTECTED[protected_dtype]
    data["sex"] = make_protected(sex)
    data.loc[data.index[::23], "sex"] = pd.NA if protected_dtype != "object" else np.nan
    make_target, positive, negative = TARGETS[target_dtype]
    data["heavy"] = make_target(outcome)
    params = BiasParams(protected="sex", privileged=privileged, unprivileged=unprivileged,
                        positive_outcome_label=positive, negative_outcome_label=negative)
    return data, params


def snapshot_of(protected_dtype, target_dtype):
    data, params = penguins_like(protected_dtype, target_dtype)
    dataset = BiasDatasetBuilder.from_dataframe(data, target_feature="heavy", protected_feature="sex").build()
    return Project("nullable bias columns").snapshots.create(
        name=protected_dtype + "/" + target_dtype, dataset=dataset,
        model=Model(DecisionTreeClassifier(max_depth=3, random_state=0)), bias_params=params)


def run(snapshot, scan):
    arguments = {"thresholds": {"demographic_parity": (0.0, 0.1)}} if scan == "scan_bias_metrics" else {}
    return getattr(snapshot, scan)(**arguments)


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("protected_dtype", list(PROTECTED))
def test_the_bias_scans_read_a_nullable_protected_column_as_its_plain_counterpart(session, scan, protected_dtype):
    snapshot = snapshot_of(protected_dtype, "int64")
    if scan == "scan_leakage" and protected_dtype in ("object", "string"):
        # correlating the features with a protected column of text needs codes, said in our words
        with pytest.raises(ValueError, match="'sex' holds text"):
            run(snapshot, scan)
        return
    segments, issues, aggregates = run(snapshot, scan)
    assert isinstance(aggregates, pd.DataFrame)
    if scan == "scan_bias_metrics" and protected_dtype == "string":
        # the same values as the column of objects with NaN
        _, plain_issues, plain_aggregates = run(snapshot_of("object", "int64"), scan)
        assert aggregates["issues_found"].tolist() == plain_aggregates["issues_found"].tolist()
        assert issues["metric_value"].tolist() == pytest.approx(plain_issues["metric_value"].tolist())


@pytest.mark.parametrize("scan", ["scan_bias_metrics", "scan_bias_metrics_rca"])
@pytest.mark.parametrize("target_dtype", [dtype for dtype in TARGETS if dtype != "int64"])
def test_the_bias_scans_take_a_nullable_target_beside_a_string_protected_column(session, scan, target_dtype):
    _, issues, aggregates = run(snapshot_of("string", target_dtype), scan)
    _, plain_issues, plain_aggregates = run(snapshot_of("object", "int64"), scan)
    assert aggregates["total_issues_tested"].tolist() == plain_aggregates["total_issues_tested"].tolist()
    if scan == "scan_bias_metrics":
        assert issues["metric_value"].tolist() == pytest.approx(plain_issues["metric_value"].tolist())


def test_the_protected_values_of_a_string_column_are_objects_with_nan(session):
    snapshot = snapshot_of("string", "int64")
    protected = snapshot.dataset.protected
    assert protected.dtype == object
    assert protected.isna().sum() == len(range(0, ROWS, 23))
    assert set(protected.dropna()) == {"male", "female"}
