# An order-analytics pipeline written the row-wise way: synthetic orders,
# customers and products (120,000 orders), merges, a group-by whose lambda
# runs once per customer, a row-wise apply whose lambda runs once per order,
# a pivot, and a logistic regression and a random forest fitted and scored.
# Used by bench_tracer.py (traced and untraced runs).
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

SEED = 11
N_ORDERS = 120_000
N_CUSTOMERS = 3_000
N_PRODUCTS = 400
CATEGORIES = ["food", "home", "toys", "garden", "books", "sport"]
CHANNELS = ["web", "app", "store"]


def make_tables(rng):
    customers = pd.DataFrame({
        "customer_id": np.arange(N_CUSTOMERS),
        "segment": rng.choice(["new", "regular", "loyal"], size=N_CUSTOMERS, p=[0.3, 0.5, 0.2]),
        "age": rng.integers(18, 80, size=N_CUSTOMERS),
    })
    products = pd.DataFrame({
        "product_id": np.arange(N_PRODUCTS),
        "category": rng.choice(CATEGORIES, size=N_PRODUCTS),
        "list_price": rng.gamma(2.0, 15.0, size=N_PRODUCTS).round(2),
    })
    orders = pd.DataFrame({
        "order_id": np.arange(N_ORDERS),
        "customer_id": rng.integers(0, N_CUSTOMERS, size=N_ORDERS),
        "product_id": rng.integers(0, N_PRODUCTS, size=N_ORDERS),
        "quantity": rng.integers(1, 6, size=N_ORDERS),
        "discount": rng.choice([0.0, 0.05, 0.1, 0.2], size=N_ORDERS, p=[0.6, 0.2, 0.15, 0.05]),
        "channel": rng.choice(CHANNELS, size=N_ORDERS),
        "day": rng.integers(0, 365, size=N_ORDERS),
    })
    return customers, products, orders


def order_value(row):
    return row["quantity"] * row["list_price"] * (1.0 - row["discount"])


rng = np.random.default_rng(SEED)
customers, products, orders = make_tables(rng)
orders = orders.merge(products, on="product_id", how="left")
orders = orders.merge(customers, on="customer_id", how="left")
orders["value"] = orders.apply(lambda row: order_value(row), axis=1)
orders["weekend"] = orders["day"].apply(lambda day: int(day % 7 in (5, 6)))
per_customer = orders.groupby("customer_id").apply(
    lambda group: pd.Series({
        "orders": len(group),
        "spend": group["value"].sum(),
        "mean_discount": group["discount"].mean(),
        "weekend_share": group["weekend"].mean(),
        "categories": group["category"].nunique(),
    }),
    include_groups=False,
)
by_category = orders.pivot_table(index="customer_id", columns="category", values="value", aggfunc="sum", fill_value=0.0)
by_category.columns = [f"spend_{column}" for column in by_category.columns]
table = customers.merge(per_customer.reset_index(), on="customer_id").merge(by_category.reset_index(), on="customer_id")
table["high_value"] = (table["spend"] > table["spend"].quantile(0.7)).astype(int)

feature_columns = ["age", "orders", "mean_discount", "weekend_share", "categories"] + list(by_category.columns)
features = table[feature_columns]
labels = table["high_value"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, random_state=SEED)
scaler = StandardScaler()
scaled_train = scaler.fit_transform(X_train)
scaled_test = scaler.transform(X_test)
linear = LogisticRegression(max_iter=300)
linear.fit(scaled_train, y_train)
linear_accuracy = accuracy_score(y_test, linear.predict(scaled_test))
forest = RandomForestClassifier(n_estimators=40, max_depth=6, random_state=SEED)
forest.fit(X_train, y_train)
forest_predictions = forest.predict(X_test)
forest_accuracy = accuracy_score(y_test, forest_predictions)
