import logging
import os

import joblib
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer

LOGGER = "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer"


def write_history(path, rows=60, time_scale=1.0, seed=0):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame(
        {
            "lam": rng.integers(25, 76, rows),
            "mu": rng.integers(15, 46, rows),
            "k": rng.uniform(5, 15, rows),
            "c_r": rng.uniform(0.4, 1.3, rows),
            "c_a": rng.uniform(0.6, 1.8, rows),
            "max_iters": rng.integers(1, 21, rows),
            "num_samples": rng.integers(1000, 100000, rows),
            "num_features": rng.integers(2, 30, rows),
            "unrelated": rng.normal(size=rows),
        }
    )
    table["execution_time"] = time_scale * (table["num_samples"] / 20000 + table["max_iters"] * 0.1)
    table["num_expectations"] = (table["num_features"] // 3).astype(float)
    table.to_csv(path, index=False)
    return table


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_defaults_use_a_temporary_directory_and_never_open_planted_models(in_tmp, caplog):
    planted = in_tmp / "models_output"
    planted.mkdir()
    (planted / "random_forest_execution_time_model.pkl").write_bytes(b"not a model")
    (planted / "random_forest_num_expectations_model.pkl").write_bytes(b"not a model")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        optimizer = RulesEngineParamOptimizer()
    assert optimizer.model_output_dir != "models_output" and os.path.isdir(optimizer.model_output_dir)
    assert os.listdir(optimizer.model_output_dir) == []
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert "Failed to load" not in caplog.text
    assert "[WARN] Provided data_path='experiment_results_ES_MpL.csv' not found. Starting with empty data." in caplog.text
    assert optimizer.data.empty and optimizer.time_model_results == {} and optimizer.expectations_model_results == {}
    assert list(optimizer.param_bounds.items()) == [
        ("lam", (25, 75)), ("mu", (15, 45)), ("k", (5, 15)), ("c_r", (0.425, 1.275)),
        ("c_a", (0.6, 1.7999999999999998)), ("max_iters", (1, 20)),
    ]
    with pytest.raises(ValueError, match=r"^\[ERROR\] No historical data to train time regressor\.$"):
        optimizer.fit_all_models()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        optimizer.save_models()
    assert "[WARN] No time regressor in memory to save." in caplog.text
    assert "[WARN] No expectations regressor in memory to save." in caplog.text
    with pytest.raises(FileNotFoundError, match="Could not find model PKLs"):
        optimizer.load_models()
    with pytest.raises(RuntimeError, match="Call fit_all_models or load_models first"):
        optimizer.recommend_parameters(pd.DataFrame())


def test_training_saving_and_loading_from_a_named_directory(in_tmp, caplog):
    write_history(in_tmp / "history.csv")
    models = in_tmp / "models"
    models.mkdir()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        optimizer = RulesEngineParamOptimizer("history.csv", columns_to_drop_time=["num_features"],
                                              model_output_dir=str(models))
    assert not hasattr(optimizer, "temp_model_dir")
    assert "unrelated" not in optimizer.data.columns
    assert "[INFO] Historical data loaded from history.csv, shape=(60, 11)" in caplog.text
    optimizer.fit_all_models()
    assert list(optimizer.time_model_results) == ["cv_r2_mean", "cv_r2_std", "oob_r2", "feature_importances"]
    time_features = set(optimizer.rf_time_model.feature_names_in_)
    assert "num_features" not in time_features and len(time_features) == 7
    assert len(optimizer.rf_expectations_model.feature_names_in_) == 8
    importances = optimizer.time_model_results["feature_importances"]
    assert importances["Importance"].is_monotonic_decreasing
    first = optimizer.rf_time_model
    with caplog.at_level(logging.INFO, logger=LOGGER):
        optimizer.fit_time_model()
    assert optimizer.rf_time_model is first and "already fitted; skipping re-training." in caplog.text
    optimizer.save_models()
    again = RulesEngineParamOptimizer("history.csv", model_output_dir=str(models))
    assert again.rf_time_model is not None and again.rf_expectations_model is not None
    again.fit_all_models()
    assert again.time_model_results == {}
    again.load_models()


def test_corrupt_model_file_in_a_named_directory_is_logged_and_skipped(in_tmp, caplog):
    write_history(in_tmp / "history.csv")
    models = in_tmp / "models"
    models.mkdir()
    good = RulesEngineParamOptimizer("history.csv", model_output_dir=str(models))
    good.fit_expectations_model()
    joblib.dump(good.rf_expectations_model, models / "random_forest_num_expectations_model.pkl")
    (models / "random_forest_execution_time_model.pkl").write_bytes(b"garbage")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        loaded = RulesEngineParamOptimizer("history.csv", model_output_dir=str(models))
    assert loaded.rf_time_model is None and loaded.rf_expectations_model is not None
    assert "[ERROR] Failed to load time model from " in caplog.text


@pytest.fixture
def fitted(in_tmp):
    def build(time_scale):
        write_history(in_tmp / "history.csv", time_scale=time_scale)
        optimizer = RulesEngineParamOptimizer("history.csv")
        optimizer.fit_all_models()
        return optimizer

    return build


def test_grids_draw_from_a_local_generator_only(fitted):
    optimizer = fitted(1.0)
    data = pd.DataFrame(np.zeros((200, 10)))
    np.random.seed(123)
    expected_global = np.random.random()
    np.random.seed(123)
    grid = optimizer._build_param_grid(data, [1.0, 0.5], [1.0], 4)
    assert np.random.random() == expected_global
    assert list(grid.index) == list(range(8))
    assert grid["num_samples"].tolist() == [200.0] * 4 + [100.0] * 4
    assert grid["num_features"].tolist() == [10.0] * 8
    assert not grid.iloc[:4, :6].reset_index(drop=True).equals(grid.iloc[4:, :6].reset_index(drop=True))
    assert str(grid["lam"].dtype) == "int64" and str(grid["max_iters"].dtype) == "float64"
    assert grid["lam"].between(25, 75).all() and grid["mu"].between(15, 45).all()
    first = optimizer._build_param_grid_for_pair(data, 1.0, 1.0, 5)
    second = optimizer._build_param_grid_for_pair(data, 0.3, 0.7, 5)
    assert first.iloc[:, :6].equals(second.iloc[:, :6])
    optimizer.param_bounds["lam"] = (0.3, 2.6)
    optimizer.param_bounds["mu"] = (30, 30)
    grid = optimizer._build_param_grid(data, [1.0], [1.0], 300)
    assert set(grid["lam"]) == {1, 2, 3} and set(grid["mu"]) == {30}


def test_phase_a_recommendation(fitted):
    optimizer = fitted(0.001)
    data = pd.DataFrame(np.zeros((200, 10)))
    best = optimizer.recommend_parameters(data, n_candidates_phaseA=50)
    assert list(best) == [
        "lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features", "_predicted_time",
        "_predicted_expectations", "frac_rows", "frac_columns",
    ]
    assert isinstance(best["lam"], int) and best["frac_rows"] == 1.0 and best["num_samples"] == 200.0
    assert best["_predicted_time"] < 3.0


def test_no_setting_under_the_cut_quotes_the_cut_applied(fitted, caplog):
    optimizer = fitted(1000.0)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert optimizer.recommend_parameters(pd.DataFrame(np.zeros((50, 4))), 10, 150) == {}
    assert "[PHASE B] => no combos <3.0 => returning empty." in caplog.text
    with pytest.raises(ValueError, match="Provided data is empty"):
        optimizer.recommend_parameters(pd.DataFrame())


def test_phase_b_recommends_fractions(in_tmp):
    write_history(in_tmp / "history.csv")
    optimizer = RulesEngineParamOptimizer("history.csv")
    optimizer.fit_all_models()

    class SizeModel:
        """Predicts a time under the cut only for small data."""

        feature_names_in_ = np.array(["num_samples", "num_features"], dtype=object)

        def predict(self, frame):
            return np.where(frame["num_samples"] < 61, 1.0, 10.0) + frame["num_features"] * 0.0

    optimizer.rf_time_model = SizeModel()
    best = optimizer.recommend_parameters(pd.DataFrame(np.zeros((200, 10))), 5, 200)
    assert best["frac_rows"] == 0.3 and best["frac_columns"] == 1.0 and best["num_samples"] == pytest.approx(60.0)


def test_derived_bounds(in_tmp, caplog):
    write_history(in_tmp / "history.csv")
    optimizer = RulesEngineParamOptimizer("history.csv")
    optimizer.derive_param_bounds_from_csv()
    assert list(optimizer.param_bounds) == ["lam", "mu", "k", "c_r", "c_a", "max_iters"]
    empty = RulesEngineParamOptimizer(None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        empty.derive_param_bounds_from_csv()
    assert empty.param_bounds == {} and "[INFO] Derived param bounds: {}" in caplog.text
    assert RulesEngineParamOptimizer(None).param_bounds["lam"] == (25, 75)
