"""Scans the bundled sample data and records the scans in the core store.

Opens (or creates) the project "census sample", snapshots the census-style
sample table with a logistic-regression model and the shifted comparison
sample, runs the metric, drift, leakage and data-quality scans of the
snapshot, prints a short summary of each scan's three frames (segments,
issues, aggregate issues) and then reads the scans back from the store,
saying where that store is.

The store is the default SQLite file in the per-user data folder, or the
database that ZORQ_QUORVEL_DSN names. Each run adds one snapshot and its
scans to the project.
"""
import datetime
import time

from sklearn.compose import make_column_selector, make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from zorq_quorvel.core import projects
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import BiasDatasetBuilder
from zorq_quorvel.core.db.models.session import get_dsn
from zorq_quorvel.core.models import Model
from zorq_quorvel.core.utils import load_sample

TARGET = "income"
PROTECTED = "sex"
PROJECT = "census sample"

# (heading, operation, keyword arguments); each operation returns the three
# frames and records its scan.
SCANS = [
    ("metric", "scan_accuracy_metrics", {}),
    # the individual-fairness metrics measure distances between raw feature
    # rows, which the sample's text columns do not allow
    ("metric", "scan_bias_metrics", {"thresholds": {"demographic_parity": (0.0, 0.1)},
                                     "metric_filter": ["demographic_parity", "equal_opportunity"]}),
    ("drift", "scan_drift_metrics", {}),
    ("drift", "scan_target_drift_metrics", {}),
    ("drift", "scan_concept_drift_metrics", {}),
    ("leakage", "scan_target_leakage", {"leakage_threshold": 0.3}),
    ("leakage", "scan_demographic_leakage", {"leakage_threshold": 0.3}),
    ("data quality", "scan_missing_data", {}),
    ("data quality", "scan_outliers", {}),
    ("data quality", "scan_sparsity", {}),
    ("data quality", "scan_duplicate_rows", {}),
    ("data quality", "unknown_missing_categories_scan", {}),
    ("data quality", "scan_distribution_change", {}),
    ("data quality", "scan_categorical_data_metrics", {}),
    ("data quality", "scan_mixed_datatypes", {}),
    # scans that run analysis pipelines: the accuracy root-cause search grows
    # segment trees over the validation rows; the data-issue scan compares the
    # dataset with the comparison sample
    ("root cause", "scan_accuracy_metrics_rca", {}),
    ("data quality", "scan_data_issues", {}),
]


def census_model():
    """Logistic regression over one-hot categories and scaled numbers."""
    columns = make_column_transformer(
        (OneHotEncoder(handle_unknown="ignore"), make_column_selector(dtype_include=["object", "category"])),
        (StandardScaler(), make_column_selector(dtype_exclude=["object", "category"])))
    return Model(model_architecture=make_pipeline(columns, LogisticRegression(max_iter=1000)),
                 model_label="census logistic regression")


def number(value):
    """A measured value in a few digits (counts as integers)."""
    if float(value).is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.3g}"


def finding(issue, segments):
    """One issue in words: where, what was measured, its value and the bound it crossed.

    A value under the lower bound of its threshold interval is reported as
    "below" (for a p-value such as kolmogorov_smirnov: the two samples
    differ), one over the upper bound as "above".
    """
    kind = issue.name.removesuffix("_above_threshold").removesuffix("_below_threshold").replace("_", " ")
    measured = issue.measure or issue.metric
    value = next((v for v in (issue.measure_value, issue.metric_value, issue.value)
                  if isinstance(v, (int, float)) and v == v), None)
    lower, upper = issue.threshold if isinstance(issue.threshold, tuple) else (None, None)
    crossed = ""
    if value is not None and lower is not None and value < lower:
        crossed = f" below {number(lower)}"
    elif value is not None and upper is not None and value > upper:
        crossed = f" above {number(upper)}"
    if issue.feature:
        where = str(issue.feature)
    elif issue.segment not in (None, "all"):
        rules = segments.loc[segments["name"].astype(str) == str(issue.segment), "business_rule"]
        rule = rules.iloc[0] if len(rules) else f"segment {issue.segment}"
        where = "all rows" if rule == "all" else f"rows where {rule}"
    else:
        where = "all rows"
    if measured:
        shown = f" {number(value)}" if value is not None else ""
        return f"{where}: {measured}{shown}{crossed}"
    # no measure: the value counts the rows (values, duplicates) the issue is about
    if value is None:
        return f"{where}: {kind}"
    if crossed and issue.name.endswith(("_above_threshold", "_below_threshold")):
        return f"{where}: {number(value)} rows with {kind}{crossed}"
    return f"{where}: {kind} ({number(value)})"


def summary(frames, shown=3):
    """What a scan found, in words; the issue names stay as the store keeps them."""
    segments, issues, aggregates = frames
    text = f"{len(segments)} segments, {len(issues)} issues, {len(aggregates)} aggregates"
    if not len(issues):
        return text + "; nothing found"
    found = [finding(issue, segments) for issue in issues.itertuples(index=False)]
    more = f"; and {len(found) - shown} more" if len(found) > shown else ""
    return f"{text}; found {'; '.join(found[:shown])}{more}"


def main():
    started = time.perf_counter()
    base = load_sample("adult")
    comparison = load_sample("adult_comparison")
    # the comparison set is built as the base is: its protected column is the
    # protected attribute (not a feature the base lacks), and the target is a
    # class label in both (the smaller comparison sample alone would type its
    # two values continuous)
    dataset = BiasDatasetBuilder.from_dataframe(base, target_feature=TARGET, protected_feature=PROTECTED,
                                                cat_features=[TARGET]).build()
    comparison_dataset = BiasDatasetBuilder.from_dataframe(comparison, target_feature=TARGET,
                                                           protected_feature=PROTECTED, cat_features=[TARGET],
                                                           dataset_name="adult comparison").build()

    project = projects.open(PROJECT)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    snapshot = project.snapshots.create(name=f"adult {stamp}", dataset=dataset, model=census_model(),
                                        comparison_dataset=comparison_dataset,
                                        bias_params=BiasParams(protected=PROTECTED, privileged="Male",
                                                               unprivileged="Female", positive_outcome_label=1,
                                                               negative_outcome_label=0))
    print(f"project {project.name!r} ({project.id}), snapshot {snapshot.name!r} ({snapshot.id})")
    print(f"dataset: {dataset.number_of_samples} rows, {len(dataset.feature_names)} features, "
          f"protected attribute {dataset.protected_name!r}; comparison: {comparison_dataset.number_of_samples} rows")
    print()

    print("Scans (segments, issues and aggregate issues of each, and what the issues say)")
    for heading, operation, arguments in SCANS:
        label = f"  {heading:<13}{operation:<34}"
        try:
            frames = getattr(snapshot, operation)(**arguments)
        except NotImplementedError as refused:
            print(f"{label}not run: {refused}")
            continue
        print(f"{label}{summary(frames)}")
    print()

    stored = sorted(snapshot.get_all_scans(), key=lambda scan: int(scan.name.split()[-1]))
    print(f"Stored in the core store at {get_dsn()}:")
    for scan in stored:
        print(f"  {scan.name:<9}{scan.type:<24}{scan.status.value:<11}{len(scan.segments):>3} segments"
              f"{len(scan.issues):>5} issues{len(scan.aggregates):>4} aggregates")
    print(f"{len(stored)} scans of snapshot {snapshot.id}; "
          f"project {project.name!r} has {len(project.snapshots.get_all())} snapshots "
          f"({time.perf_counter() - started:.1f} s)")


if __name__ == "__main__":
    main()
