# A first pipeline as a new user writes it: two CSV tables read, merged,
# summarised per store in a helper, unstacked, split, fitted and scored.
# Held out: written after the tracer's tuning and never tuned on.
import io

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(3)
visits_csv = "store,week,visitors\n" + "\n".join(
    f"{store},{week},{visitors}" for store, week, visitors in
    zip(rng.integers(0, 40, 2000), rng.integers(0, 8, 2000), rng.integers(10, 500, 2000)))
stores_csv = "store,region,size\n" + "\n".join(
    f"{store},{rng.choice(['north', 'south', 'east'])},{rng.integers(50, 400)}" for store in range(40))

visits = pd.read_csv(io.StringIO(visits_csv))
stores = pd.read_csv(io.StringIO(stores_csv))
data = visits.merge(stores, on="store")


def weekly_summary(frame):
    summary = frame.groupby(["store", "week"])["visitors"].sum()
    return summary.unstack(fill_value=0)


weekly = weekly_summary(data)
weekly.columns = [f"week_{week}" for week in weekly.columns]
table = weekly.reset_index().merge(stores, on="store")
table["busy"] = (table["week_7"] > table["week_7"].median()).astype(int)
X = table[[f"week_{week}" for week in range(7)] + ["size"]]
y = table["busy"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
clf = LogisticRegression(max_iter=500)
clf.fit(X_train, y_train)
predictions = clf.predict(X_test)
accuracy = (predictions == y_test).mean()
