# Bike rentals written the row-wise way: 120,000 rentals merged with the
# stations and the daily weather, a row-wise helper pricing every rental, a
# group-by whose lambda runs once per station, a pivot of hours by station,
# and a logistic regression and a random forest fitted and scored.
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


def price(row):
    base = 1.0 if row["member"] else 2.5
    extra = max(row["minutes"] - 30, 0) * 0.1
    if row["rain_mm"] > 5:
        extra *= 0.8
    return base + extra


rentals = rentals.merge(stations, on="station").merge(weather, on="day")
rentals["price"] = rentals.apply(price, axis=1)
rentals["rush"] = rentals["hour"].apply(lambda hour: 1 if hour in (7, 8, 17, 18) else 0)
per_station = rentals.groupby("station").apply(
    lambda group: pd.Series({
        "rentals": len(group),
        "revenue": group["price"].sum(),
        "member_share": group["member"].mean(),
        "rush_share": group["rush"].mean(),
        "wet_share": (group["rain_mm"] > 5).mean(),
    }),
    include_groups=False,
)
by_hour = rentals.pivot_table(index="station", columns="hour", values="minutes", aggfunc="mean", fill_value=0.0)
by_hour.columns = [f"minutes_h{hour}" for hour in by_hour.columns]
table = stations.merge(per_station.reset_index(), on="station").merge(by_hour.reset_index(), on="station")
table["profitable"] = (table["revenue"] / table["docks"] > (table["revenue"] / table["docks"]).median()).astype(int)

columns = ["docks", "rentals", "member_share", "rush_share", "wet_share"] + list(by_hour.columns)
X_train, X_test, y_train, y_test = train_test_split(table[columns], table["profitable"], test_size=0.3, random_state=1)
linear = LogisticRegression(max_iter=1000)
linear.fit(X_train, y_train)
linear_auc = roc_auc_score(y_test, linear.predict_proba(X_test)[:, 1])
forest = RandomForestClassifier(n_estimators=50, max_depth=5, random_state=1)
forest.fit(X_train, y_train)
forest_predictions = forest.predict(X_test)
forest_accuracy = (forest_predictions == y_test).mean()
