# Customer lifetime value from an order log: order dates parsed from text, a
# group-by whose lambda summarises each of about 5,000 customers, tenure and
# spend cut into bands, and a gradient-boosting model of who keeps buying.
# Held out: written after the tracer's tuning and never tuned on.
import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(41)
N_CUSTOMERS, N_ORDERS = 5_000, 60_000

customers = pd.DataFrame({
    "customer": np.arange(N_CUSTOMERS),
    "signup": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, N_CUSTOMERS), unit="D"),
    "channel": rng.choice(["search", "social", "referral", "store"], size=N_CUSTOMERS, p=[0.4, 0.3, 0.1, 0.2]),
})
orders = pd.DataFrame({
    "customer": rng.integers(0, N_CUSTOMERS, N_ORDERS),
    "days_after": rng.exponential(220, N_ORDERS).astype(int),
    "amount": rng.lognormal(3.4, 0.7, N_ORDERS).round(2),
    "items": rng.integers(1, 9, N_ORDERS),
})
orders = orders.merge(customers[["customer", "signup"]], on="customer")
# the log stores its dates as text, as an export would
orders["ordered_on"] = (orders["signup"] + pd.to_timedelta(orders["days_after"], unit="D")).dt.strftime("%Y-%m-%d")
orders = orders.drop(columns=["signup", "days_after"])
orders["ordered_on"] = pd.to_datetime(orders["ordered_on"], format="%Y-%m-%d")
cutoff = pd.Timestamp("2024-01-01")
history = orders[orders["ordered_on"] < cutoff]
future = orders[orders["ordered_on"] >= cutoff]

per_customer = history.groupby("customer").apply(
    lambda group: pd.Series({
        "orders": len(group),
        "spend": group["amount"].sum(),
        "mean_basket": group["items"].mean(),
        "first": group["ordered_on"].min(),
        "last": group["ordered_on"].max(),
        "gap_days": group["ordered_on"].sort_values().diff().dt.days.mean(),
    }),
    include_groups=False,
)
table = customers.merge(per_customer.reset_index(), on="customer", how="inner")
table["tenure_days"] = (cutoff - table["signup"]).dt.days
table["recency_days"] = (cutoff - pd.to_datetime(table["last"])).dt.days
table["gap_days"] = table["gap_days"].fillna(table["tenure_days"])
table["tenure_band"] = pd.cut(table["tenure_days"], bins=[0, 180, 365, 730, 2000],
                              labels=["new", "settled", "loyal", "veteran"])
table["spend_band"] = pd.cut(table["spend"], bins=5, labels=False)
table["returns"] = table["customer"].isin(future["customer"]).astype(int)

features = pd.get_dummies(table[["orders", "spend", "mean_basket", "gap_days", "tenure_days", "recency_days",
                                 "spend_band", "tenure_band", "channel"]], columns=["tenure_band", "channel"])
X_train, X_test, y_train, y_test = train_test_split(features, table["returns"], test_size=0.25, random_state=1)
model = GradientBoostingClassifier(n_estimators=120, max_depth=3, random_state=0)
model.fit(X_train, y_train)
predictions = model.predict(X_test)
accuracy = accuracy_score(y_test, predictions)
value_by_band = table.groupby("tenure_band", observed=True)["spend"].mean()
