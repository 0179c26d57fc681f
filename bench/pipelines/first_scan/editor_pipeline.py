# A small pipeline as an editor opens it: two CSV files read, merged,
# summarised per customer, and a scikit-learn pipeline (scaling, one-hot
# encoding, logistic regression) fitted and scored. It reads orders.csv and
# customers.csv from the working folder (bench/bench_tracer.py --first-scan
# writes them).
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

orders = pd.read_csv("orders.csv")
customers = pd.read_csv("customers.csv")
data = orders.merge(customers, on="customer")
per_customer = data.groupby(["customer", "region", "segment"], as_index=False).agg(
    orders=("amount", "size"), spent=("amount", "sum"), mean_amount=("amount", "mean"),
    returned=("returned", "mean"))
per_customer["loyal"] = (per_customer["orders"] > per_customer["orders"].median()).astype(int)
X = per_customer[["region", "segment", "spent", "mean_amount", "returned"]]
y = per_customer["loyal"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
model = Pipeline([
    ("prepare", ColumnTransformer([
        ("numbers", StandardScaler(), ["spent", "mean_amount", "returned"]),
        ("kinds", OneHotEncoder(handle_unknown="ignore"), ["region", "segment"]),
    ])),
    ("classify", LogisticRegression(max_iter=500)),
])
model.fit(X_train, y_train)
accuracy = model.score(X_test, y_test)
