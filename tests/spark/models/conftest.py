import pytest


@pytest.fixture(autouse=True)
def ansi_off(spark):
    """Spark 4 turns ANSI mode on by default; the metrics run with it off."""
    spark.conf.set("spark.sql.ansi.enabled", "false")
    yield
    spark.conf.unset("spark.sql.ansi.enabled")


@pytest.fixture(autouse=True)
def predictions_handler():
    """Tests elsewhere may empty the calculation registry; put "predictions" back."""
    from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
    from pyspark.sql.dataframe import DataFrame as BaseFrame

    from zorq_quorvel.core.calculation_handlers import proxy_calculation_for_type
    from zorq_quorvel.spark.models import predictions_from_sklearn

    for frame_class in (ClassicFrame, BaseFrame):
        proxy_calculation_for_type("predictions", frame_class)(predictions_from_sklearn)
