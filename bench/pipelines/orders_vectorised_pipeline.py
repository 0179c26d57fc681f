# The order-analytics pipeline of orders_rowwise_pipeline.py written with
# vectorised pandas: the same tables (120,000 orders), merges, named
# aggregations instead of the per-group lambda, column arithmetic instead of
# the row-wise apply, a pivot, and the same two models.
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


def add_order_columns(orders):
    orders = orders.copy()
    orders["value"] = orders["quantity"] * orders["list_price"] * (1.0 - orders["discount"])
    orders["weekend"] = orders["day"].mod(7).isin([5, 6]).astype(int)
    return orders


def customer_summary(orders):
    summary = orders.groupby("customer_id").agg(
        orders=("order_id", "size"),
        spend=("value", "sum"),
        mean_discount=("discount", "mean"),
        weekend_share=("weekend", "mean"),
        categories=("category", "nunique"),
    )
    return summary.reset_index()


rng = np.random.default_rng(SEED)
customers, products, orders = make_tables(rng)
orders = orders.merge(products, on="product_id", how="left")
orders = orders.merge(customers, on="customer_id", how="left")
orders = add_order_columns(orders)
per_customer = customer_summary(orders)
by_category = orders.pivot_table(index="customer_id", columns="category", values="value", aggfunc="sum", fill_value=0.0)
by_category.columns = [f"spend_{column}" for column in by_category.columns]
channel_mix = pd.crosstab(orders["customer_id"], orders["channel"], normalize="index")
table = customers.merge(per_customer, on="customer_id").merge(by_category.reset_index(), on="customer_id")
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
