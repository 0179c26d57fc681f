# The bike rentals of rentals_rowwise_pipeline.py written the vectorised
# way: the same tables, merges, price, per-station figures, pivot and models,
# with column operations and named aggregations in place of row-wise and
# per-group lambdas.
# Held out: written after the tracer's tuning and never tuned on.
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(29)
N_RENTALS, N_STATIONS, N_DAYS = 120_000, 250, 180

stations = pd.DataFrame({
    "station": np.arange(N_STATIONS),
    "district": rng.choice(["centre", "harbour", "campus", "suburb"], size=N_STATIONS),
    "docks": rng.integers(8, 40, size=N_STATIONS),
})
weather = pd.DataFrame({
    "day": np.arange(N_DAYS),
    "rain_mm": rng.gamma(0.6, 3.0, size=N_DAYS).round(1),
    "temperature": rng.normal(14, 7, size=N_DAYS).round(1),
})
rentals = pd.DataFrame({
    "station": rng.integers(0, N_STATIONS, size=N_RENTALS),
    "day": rng.integers(0, N_DAYS, size=N_RENTALS),
    "hour": rng.integers(0, 24, size=N_RENTALS),
    "minutes": rng.exponential(18, size=N_RENTALS).round(),
    "member": rng.random(N_RENTALS) < 0.55,
})


def prices(frame):
    base = np.where(frame["member"], 1.0, 2.5)
    extra = np.maximum(frame["minutes"] - 30, 0) * 0.1
    extra = np.where(frame["rain_mm"] > 5, extra * 0.8, extra)
    return base + extra


rentals = rentals.merge(stations, on="station").merge(weather, on="day")
rentals["price"] = prices(rentals)
rentals["rush"] = rentals["hour"].isin([7, 8, 17, 18]).astype(int)
rentals["wet"] = rentals["rain_mm"] > 5
per_station = rentals.groupby("station").agg(
    rentals=("price", "size"), revenue=("price", "sum"), member_share=("member", "mean"),
    rush_share=("rush", "mean"), wet_share=("wet", "mean"))
by_hour = rentals.pivot_table(index="station", columns="hour", values="minutes", aggfunc="mean", fill_value=0.0)
by_hour.columns = [f"minutes_h{hour}" for hour in by_hour.columns]
table = stations.merge(per_station.reset_index(), on="station").merge(by_hour.reset_index(), on="station")
per_dock = table["revenue"] / table["docks"]
table["profitable"] = (per_dock > per_dock.median()).astype(int)

columns = ["docks", "rentals", "member_share", "rush_share", "wet_share"] + list(by_hour.columns)
X_train, X_test, y_train, y_test = train_test_split(table[columns], table["profitable"], test_size=0.3, random_state=1)
linear = LogisticRegression(max_iter=1000)
linear.fit(X_train, y_train)
linear_auc = roc_auc_score(y_test, linear.predict_proba(X_test)[:, 1])
forest = RandomForestClassifier(n_estimators=50, max_depth=5, random_state=1)
forest.fit(X_train, y_train)
forest_predictions = forest.predict(X_test)
forest_accuracy = (forest_predictions == y_test).mean()
