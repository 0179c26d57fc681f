"""The expectation scans of a snapshot of Spark datasets, beside its pandas
twin (the mixed table of the scans' tests). The validator checks the rows of
a pandas dataset only: a Spark snapshot's own data is refused in the
library's words, while its data profile gives the expectations that
scan_data_changes checks a pandas snapshot's data with, the same as its
twin's profile gives."""
import pytest

pytest.importorskip("great_expectations")

from zorq_quorvel.core.projects import Project  # noqa: E402

from .issue_frames import assert_same_issues  # noqa: E402
from .test_mixed_table_on_spark import snapshots_of  # noqa: E402

# a small suite over the table's kinds: whole numbers, text and numbers
SUITE = [
    {"expect_column_values_to_not_be_null": "visits"},
    {"expect_column_values_to_be_in_set": {"column": "town", "value_set": ["north", "south"]}},
    {"expect_column_values_to_be_between": {"column": "height", "min_value": 160, "max_value": 185}},
]
REFUSAL = "^We can only operate on ZORQ Pandas datasets$"


@pytest.fixture(scope="module")
def twins(core_store, spark):
    """The pandas and Spark snapshots of the bias kind, and snapshots of their
    comparison datasets alone (the data another snapshot's profile reads)."""
    on_pandas, on_spark = snapshots_of(spark, "bias")
    project = Project("mixed table, expectations")
    others = [project.snapshots.create(name=f"{side.name} comparison", dataset=side.comparison_dataset, model=None)
              for side in (on_pandas, on_spark)]
    return (on_pandas, on_spark), others


def test_a_suite_checks_the_pandas_twin_and_the_spark_data_is_refused(twins):
    (on_pandas, on_spark), _ = twins
    _, issues, aggregates = on_pandas.scan_expectations(json_suite=SUITE)
    assert set(aggregates["name"]) == {name for entry in SUITE for name in entry}
    assert len(issues) == aggregates["issues_found"].sum() > 0
    with pytest.raises(TypeError, match=REFUSAL):
        on_spark.scan_expectations(json_suite=SUITE)


@pytest.mark.parametrize("margin_per_field", [None, {"height": 0.0}])
def test_data_changes_from_a_spark_profile_equal_those_from_the_twins(twins, margin_per_field):
    (on_pandas, on_spark), (pandas_other, spark_other) = twins
    from_pandas = on_pandas.scan_data_changes(pandas_other, margin=0.05, margin_per_field=margin_per_field)
    from_spark = on_pandas.scan_data_changes(spark_other, margin=0.05, margin_per_field=margin_per_field)
    assert from_pandas[1].shape[0] > 0
    assert_same_issues(from_pandas, from_spark)
    with pytest.raises(TypeError, match=REFUSAL):
        on_spark.scan_data_changes(pandas_other)
