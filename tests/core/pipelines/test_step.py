import pytest

from zorq_quorvel.core.pipelines import step as step_module
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.step import Step


class FitModelStep(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.fitted = True
        return super().execute(log, pipeline)


class RefitModelStep(FitModelStep):
    pass


def test_abstract_and_repr():
    assert type(Step).__name__ == "ABCMeta" and Step.__bases__ == (object,)
    with pytest.raises(TypeError):
        Step()

    class Incomplete(Step):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    assert repr(FitModelStep()) == "<Step: FitModelStep>"
    assert repr(RefitModelStep()) == "<Step: RefitModelStep>"
    assert step_module.Pipeline is Pipeline


def test_step_runs_in_a_pipeline_and_base_execute_does_nothing():
    pipeline = Pipeline(steps=[RefitModelStep()])
    pipeline.run()
    assert pipeline.store.fitted is True
    assert Step.execute(FitModelStep(), None, pipeline) is None
