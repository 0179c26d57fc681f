# A sensor-monitoring pipeline built from small helper functions called in
# loops: synthetic readings of 150 sensors, each cleaned, resampled and given
# rolling features by its own calls, the pieces concatenated, merged with the
# sensor table, grouped, and a gradient-boosting and a linear model fitted.
# Many short user calls that take and return frames: the tracer records a
# state for each. Used by bench_tracer.py (traced and untraced runs).
import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import Ridge
from sklearn.metrics import mean_absolute_error
from sklearn.model_selection import train_test_split

SEED = 5
N_SENSORS = 150
N_READINGS = 800
SITES = ["plant_a", "plant_b", "plant_c", "depot"]


def make_sensors(rng):
    return pd.DataFrame({
        "sensor_id": np.arange(N_SENSORS),
        "site": rng.choice(SITES, size=N_SENSORS),
        "kind": rng.choice(["temperature", "pressure", "flow"], size=N_SENSORS),
        "installed_days": rng.integers(30, 2000, size=N_SENSORS),
    })


def make_readings(rng, sensor_id):
    minutes = np.sort(rng.choice(N_READINGS * 3, size=N_READINGS, replace=False))
    level = rng.normal(50.0, 10.0)
    readings = pd.DataFrame({
        "sensor_id": sensor_id,
        "minute": minutes,
        "value": level + np.cumsum(rng.normal(0.0, 0.5, size=N_READINGS)),
    })
    readings.loc[rng.random(N_READINGS) < 0.02, "value"] = np.nan
    return readings


def clean(readings):
    cleaned = readings.dropna(subset=["value"])
    cleaned = cleaned[cleaned["value"].between(-1000, 1000)]
    return cleaned


def bucket(readings):
    bucketed = readings.assign(bucket=readings["minute"] // 15)
    per_bucket = bucketed.groupby("bucket", as_index=False).agg(value=("value", "mean"), samples=("value", "size"))
    per_bucket["sensor_id"] = readings["sensor_id"].iloc[0]
    return per_bucket


def rolling_features(per_bucket):
    featured = per_bucket.copy()
    featured["rolling_mean"] = featured["value"].rolling(8, min_periods=1).mean()
    featured["rolling_std"] = featured["value"].rolling(8, min_periods=2).std().fillna(0.0)
    featured["delta"] = featured["value"].diff().fillna(0.0)
    featured["target"] = featured["value"].shift(-1)
    return featured.dropna(subset=["target"])


def sensor_frame(rng, sensor_id):
    readings = make_readings(rng, sensor_id)
    cleaned = clean(readings)
    per_bucket = bucket(cleaned)
    return rolling_features(per_bucket)


rng = np.random.default_rng(SEED)
sensors = make_sensors(rng)
pieces = []
for sensor_id in sensors["sensor_id"]:
    pieces.append(sensor_frame(rng, sensor_id))
history = pd.concat(pieces, ignore_index=True)
history = history.merge(sensors, on="sensor_id", how="left")
site_summary = history.groupby(["site", "kind"]).agg(mean_value=("value", "mean"), volatility=("rolling_std", "mean"))
history = pd.get_dummies(history, columns=["site", "kind"], dtype=float)

feature_columns = [column for column in history.columns if column not in ("target", "sensor_id", "bucket")]
X = history[feature_columns]
y = history["target"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.2, random_state=SEED)
boosting = HistGradientBoostingRegressor(max_iter=60, random_state=SEED)
boosting.fit(X_train, y_train)
boosting_error = mean_absolute_error(y_test, boosting.predict(X_test))
ridge = Ridge(alpha=1.0)
ridge.fit(X_train, y_train)
ridge_error = mean_absolute_error(y_test, ridge.predict(X_test))
