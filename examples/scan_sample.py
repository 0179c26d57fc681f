"""Scans the bundled sample data.

Loads the census-style sample table and its comparison sample, wraps the base
sample in a dataset, buckets every feature of both samples into common
histograms, and prints every registered drift measure per feature and every
registered correlation measure between each feature and the target.

Each measure is given the kinds of columns it is defined for: the
Kolmogorov-Smirnov test compares numbers, Cramér's V two sets of categories,
the rank-biserial correlation and epsilon squared categories against numbers.
The target, a 0/1 label, is both a number and a pair of categories, so a
numeric feature meets the category measures with the target as the categories.
"""
import math

from zorq_quorvel.core.calculation_handlers import default_histogram_handler
from zorq_quorvel.core.datasets import SimpleDatasetBuilder
from zorq_quorvel.core.issues import IssueBuilder, SegmentBuilder
from zorq_quorvel.core.measures import (
    CONCEPT_DRIFT_MEASURES,
    CORRELATION_MEASURES,
    DRIFT_MEASURES,
)
from zorq_quorvel.core.utils import load_sample

TARGET = "income"
PSI_THRESHOLD = 0.1

NUMBER, CATEGORY = "number", "category"

# What a drift value says: for every measure but one a larger value means more
# drift; the Kolmogorov-Smirnov value is a p-value, where a small one does.
DRIFT_DIRECTION = {"kolmogorov_smirnov": "p-value, small = drift"}
LARGER_MEANS_DRIFT = "large = drift"
# Drift measures that compare the samples' values as numbers.
NUMBERS_ONLY = {"kolmogorov_smirnov"}

# The kinds of (x, y) each correlation measure is defined for; a measure
# registered elsewhere is applied as (feature, target).
MEASURE_KINDS = {
    "pearsons": (NUMBER, NUMBER),
    "spearmans": (NUMBER, NUMBER),
    "cramersv": (CATEGORY, CATEGORY),
    "pointbiserial": (NUMBER, NUMBER),  # the binary target against a continuous feature
    "rankbiserial": (CATEGORY, NUMBER),
    "epsilonSquare": (CATEGORY, NUMBER),
}
SWAPPED_MARK = "*"


def fmt(v):
    if v is None:
        return "-"
    try:
        return f"{float(v):.4f}"
    except (TypeError, ValueError):
        return str(v)


def correlation(measure, feature_kind, feature_values, target_values):
    """The measure between feature and target in the order its kinds ask for.

    The target (a 0/1 label) fits both kinds. Returns the text to print: the
    value, marked when the target took the x side, or "-" when the feature's
    kind fits neither side.
    """
    x_kind, y_kind = MEASURE_KINDS.get(measure.__name__, (feature_kind, feature_kind))
    if feature_kind == x_kind:
        return fmt(measure(feature_values, target_values).value)
    if feature_kind == y_kind:
        return fmt(measure(target_values, feature_values).value) + SWAPPED_MARK
    return "-"


def main():
    base = load_sample("adult")
    comparison = load_sample("adult_comparison")

    dataset = SimpleDatasetBuilder.dataset(features=base, label=TARGET, name="adult")
    print(f"dataset {dataset.name!r}: {dataset.number_of_samples} rows "
          f"({dataset.number_of_training_samples} training, "
          f"{dataset.number_of_validation_samples} validation, "
          f"{dataset.number_of_testing_samples} testing), checksum {dataset.overall_checksum}")
    categorical = set(dataset.categorical_features)
    features = list(dataset.feature_names)
    print(f"categorical features: {sorted(categorical)}")
    print()

    drift_names = [m.__name__ for m in DRIFT_MEASURES]
    concept_names = [m.__name__ for m in CONCEPT_DRIFT_MEASURES]
    columns = drift_names + concept_names
    print("Drift of each feature, base sample against comparison sample")
    print(f"{'feature':<16}{'buckets':>8}" + "".join(f"{n:>25}" for n in columns))
    print(f"{'':<16}{'':>8}" + "".join(f"{DRIFT_DIRECTION.get(n, LARGER_MEANS_DRIFT):>25}" for n in columns))
    segment = (SegmentBuilder().reset().add_name("all").add_business_rule("all")
               .add_tag({"drift"}).add_mask([]).build())
    issues = []
    for feature in features:
        is_cat = feature in categorical
        b = base[feature].to_numpy()
        c = comparison[feature].to_numpy()
        expected, new = default_histogram_handler(b, c, is_categorical=is_cat)
        values = [None if is_cat and m.__name__ in NUMBERS_ONLY else m(b, c, is_categorical=is_cat).value
                  for m in DRIFT_MEASURES]
        values += [m(expected, new).value for m in CONCEPT_DRIFT_MEASURES]
        print(f"{feature:<16}{len(expected):>8}" + "".join(f"{fmt(v):>25}" for v in values))
        psi = values[drift_names.index("psi")]
        if psi is not None and not math.isnan(psi) and psi > PSI_THRESHOLD:
            issues.append(IssueBuilder().reset().add_issue_name("psi_above_threshold")
                          .add_feature_name(feature).add_segment(segment.name)
                          .add_measure("psi", psi).add_upper_threshold(PSI_THRESHOLD).build())
    print("(- : the measure compares numbers and the feature holds categories)")
    print()

    print(f"Association of each feature with the target {TARGET!r}")
    names = [m.__name__ for m in CORRELATION_MEASURES]
    print(f"{'feature':<16}" + "".join(f"{n:>15}" for n in names))
    y = base[TARGET].to_numpy()
    for feature in features:
        kind = CATEGORY if feature in categorical else NUMBER
        x = base[feature].to_numpy()
        row = [correlation(measure, kind, x, y) for measure in CORRELATION_MEASURES]
        print(f"{feature:<16}" + "".join(f"{v:>15}" for v in row))
    print(f"({SWAPPED_MARK} : the target's two classes are the categories and the feature the numbers; "
          f"- : the measure is not defined for the feature's kind)")
    print()

    print(f"Drift issues (psi above {PSI_THRESHOLD}): {len(issues)}")
    for issue in issues:
        print(f"  {issue.feature}: {issue.measure} {issue.measure_value:.4f} "
              f"outside {issue.threshold} on segment {issue.segment!r}")


if __name__ == "__main__":
    main()
