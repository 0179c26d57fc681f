import logging

import numpy as np
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.pipelines.step import Step
from zorq_quorvel.core.pipelines.steps.fit_model import FitModelStep, FitRepairedModelStep

from .conftest import BiasTestPipeline, RecordingModel, make_dataset


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def test_package_exports_and_subclassing():
    assert pipelines.FitModelStep is FitModelStep and pipelines.FitRepairedModelStep is FitRepairedModelStep
    assert issubclass(FitModelStep, Step) and FitModelStep.__doc__ == "Step for training the model"
    step = FitRepairedModelStep()
    assert (step.repaired_dataset_index, step.repaired_dataset_id, step.refit) == (None, None, True)

    class Announcing(FitModelStep):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.announced = True
            super().execute(log, pipeline, **kwargs)

    pipe = BiasTestPipeline(model=RecordingModel(), steps=[Announcing("x", "y")])
    pipe.run()
    assert pipe.store.announced and pipe.model.fits == [("x", "y")]


@pytest.mark.parametrize(
    "fitted, refit, expected_log, fits",
    [(False, False, ["Fitting model"], 1), (True, False, [], 0), (True, True, ["Refitting model"], 1), (False, True, ["Fitting model"], 1)],
)
def test_fit_model_decides_from_the_fitted_state(caplog, fitted, refit, expected_log, fits):
    model = RecordingModel(fitted=fitted)
    pipe = BiasTestPipeline(model=model)
    x, y = object(), object()
    with caplog.at_level(logging.INFO):
        FitModelStep(x, y, refit=refit).execute(pipe.log, pipe, ignored=1)
    assert messages(caplog, logging.INFO) == expected_log
    assert len(model.fits) == fits
    if fits:
        assert model.fits[0][0] is x and model.fits[0][1] is y  # handed over unconverted


def test_fit_repaired_model_fits_the_last_dataset_as_arrays(caplog):
    repaired = [make_dataset((5, 3, 2)), make_dataset((7, 3, 2)), make_dataset((9, 3, 2))]
    pipe = BiasTestPipeline(model=RecordingModel())
    pipe.store.repaired_datasets = repaired
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep().execute(pipe.log, pipe)
        FitRepairedModelStep(refit=False).execute(pipe.log, pipe)
    assert messages(caplog, logging.INFO) == ["Fitting model"]
    x, y = pipe.model.fits[0]
    assert isinstance(x, np.ndarray) and isinstance(y, np.ndarray) and x.shape == (9, 3)
    np.testing.assert_array_equal(x, repaired[-1].features_training.to_numpy())


def test_fit_repaired_model_chooses_by_position_or_identifier():
    repaired = [make_dataset((5, 3, 2)), make_dataset((7, 3, 2))]
    pipe = BiasTestPipeline(model=RecordingModel())
    pipe.store.repaired_datasets = repaired
    FitRepairedModelStep(repaired_dataset_index=1).execute(pipe.log, pipe)
    FitRepairedModelStep(repaired_dataset_id=repaired[0].id).execute(pipe.log, pipe)
    assert [len(x) for x, _ in pipe.model.fits] == [7, 5]


@pytest.mark.parametrize(
    "store_entry, step, message",
    [
        (None, FitRepairedModelStep(), "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"),
        ([], FitRepairedModelStep(), "There were no repaired datasets available"),
        ([], FitRepairedModelStep(repaired_dataset_id="nope"), "There were no repaired datasets available"),
    ],
)
def test_fit_repaired_model_without_a_dataset_logs_and_returns(caplog, store_entry, step, message):
    pipe = BiasTestPipeline(model=RecordingModel())
    if store_entry is not None:
        pipe.store.repaired_datasets = store_entry
    step.execute(pipe.log, pipe)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith(message + ": ")
    assert errors[0].exc_info is not None
    assert pipe.model.fits == [] and pipe.model.model_fitted is None


def test_fit_errors_end_the_pipeline_run():
    class Broken(RecordingModel):
        def fit(self, x, y):
            raise RuntimeError("estimator failed")

    pipe = BiasTestPipeline(model=Broken(), steps=[FitModelStep([[1]], [1])])
    with pytest.raises(RuntimeError, match="estimator failed"):
        pipe.run()
    assert pipe.state.name == "FAILED"
