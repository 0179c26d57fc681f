# A customer-churn pipeline of the usual shape: synthetic raw tables, cleaning,
# joins, feature engineering, model selection and evaluation with pandas and
# scikit-learn. Used by bench_tracer.py (traced and untraced runs).
import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, f1_score, roc_auc_score
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

SEED = 7
N_CUSTOMERS = 6000
N_EVENTS = 60000
REGIONS = ["north", "south", "east", "west", "centre"]
PLANS = ["basic", "plus", "premium"]


def make_customers(rng, n):
    customers = pd.DataFrame(
        {
            "customer_id": np.arange(n),
            "age": rng.integers(18, 80, size=n).astype(float),
            "region": rng.choice(REGIONS, size=n),
            "plan": rng.choice(PLANS, size=n, p=[0.5, 0.3, 0.2]),
            "tenure_months": rng.integers(1, 120, size=n),
            "monthly_fee": rng.gamma(3.0, 12.0, size=n).round(2),
        }
    )
    missing = rng.random(n) < 0.05
    customers.loc[missing, "age"] = np.nan
    return customers


def make_events(rng, n, n_customers):
    events = pd.DataFrame(
        {
            "customer_id": rng.integers(0, n_customers, size=n),
            "kind": rng.choice(["call", "sms", "data", "support"], size=n, p=[0.4, 0.2, 0.35, 0.05]),
            "amount": rng.exponential(5.0, size=n),
            "day": rng.integers(0, 365, size=n),
        }
    )
    return events


def clean_customers(customers):
    cleaned = customers.drop_duplicates(subset="customer_id")
    cleaned = cleaned[cleaned["monthly_fee"] > 0]
    cleaned["age"] = cleaned["age"].fillna(cleaned["age"].median())
    cleaned["region"] = cleaned["region"].astype("category")
    return cleaned


def summarise_events(events):
    per_kind = events.pivot_table(index="customer_id", columns="kind", values="amount", aggfunc="sum", fill_value=0.0)
    per_kind.columns = [f"amount_{column}" for column in per_kind.columns]
    counts = events.groupby("customer_id").agg(n_events=("amount", "size"), last_day=("day", "max"))
    summary = per_kind.join(counts, how="outer").fillna(0.0)
    return summary.reset_index()


def add_features(table):
    table = table.copy()
    table["fee_per_year"] = table["monthly_fee"] * 12
    table["tenure_years"] = table["tenure_months"] / 12.0
    table["support_share"] = table["amount_support"] / (table["n_events"] + 1)
    table["recency"] = 365 - table["last_day"]
    table["heavy_user"] = (table["amount_data"] > table["amount_data"].quantile(0.75)).astype(int)
    table["age_band"] = pd.cut(table["age"], bins=[0, 30, 45, 60, 120], labels=["young", "adult", "middle", "senior"])
    return table


def label_churn(table, rng):
    score = (
        0.8 * (table["plan"] == "basic").astype(float)
        + 0.02 * table["recency"] / 10
        + 1.5 * table["support_share"]
        - 0.01 * table["tenure_months"]
        + rng.normal(0, 0.5, size=len(table))
    )
    labels = (score > score.median()).astype(int)
    return labels


def regional_report(table, labels):
    report = table.assign(churn=labels).groupby("region", observed=True).agg(
        customers=("customer_id", "count"), churn_rate=("churn", "mean"), fee=("monthly_fee", "mean")
    )
    return report.sort_values("churn_rate", ascending=False)


def build_model(kind, numeric_columns, categorical_columns):
    preprocess = ColumnTransformer(
        [
            ("numeric", Pipeline([("impute", SimpleImputer(strategy="median")), ("scale", StandardScaler())]), numeric_columns),
            ("categorical", OneHotEncoder(handle_unknown="ignore"), categorical_columns),
        ]
    )
    if kind == "logistic":
        estimator = LogisticRegression(max_iter=500)
    elif kind == "forest":
        estimator = RandomForestClassifier(n_estimators=60, max_depth=8, random_state=SEED)
    else:
        estimator = GradientBoostingClassifier(n_estimators=60, max_depth=3, random_state=SEED)
    return Pipeline([("preprocess", preprocess), ("model", estimator)])


def evaluate(model, features, labels):
    predicted = model.predict(features)
    probabilities = model.predict_proba(features)[:, 1]
    scores = {
        "accuracy": accuracy_score(labels, predicted),
        "f1": f1_score(labels, predicted),
        "auc": roc_auc_score(labels, probabilities),
    }
    return scores


rng = np.random.default_rng(SEED)
customers = make_customers(rng, N_CUSTOMERS)
events = make_events(rng, N_EVENTS, N_CUSTOMERS)
customers = clean_customers(customers)
event_summary = summarise_events(events)
table = customers.merge(event_summary, on="customer_id", how="left").fillna(
    {"amount_call": 0.0, "amount_sms": 0.0, "amount_data": 0.0, "amount_support": 0.0, "n_events": 0, "last_day": 0}
)
table = add_features(table)
labels = label_churn(table, rng)
report = regional_report(table, labels)

numeric_columns = ["age", "tenure_months", "monthly_fee", "fee_per_year", "tenure_years", "support_share", "recency",
                   "amount_call", "amount_sms", "amount_data", "amount_support", "n_events", "heavy_user"]
categorical_columns = ["region", "plan", "age_band"]
features = table[numeric_columns + categorical_columns]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, random_state=SEED, stratify=labels)

results = {}
for kind in ["logistic", "forest", "boosting"]:
    model = build_model(kind, numeric_columns, categorical_columns)
    model.fit(X_train, y_train)
    results[kind] = evaluate(model, X_test, y_test)

cv_model = build_model("logistic", numeric_columns, categorical_columns)
cv_scores = cross_val_score(cv_model, X_train, y_train, cv=3, scoring="roc_auc")

best_kind = max(results, key=lambda name: results[name]["auc"])
final_model = build_model(best_kind, numeric_columns, categorical_columns)
final_model.fit(features, labels)
final_predictions = final_model.predict(features)
scored = table.assign(prediction=final_predictions)
segment_accuracy = scored.assign(correct=(scored["prediction"] == labels).astype(int)).groupby("plan")["correct"].mean()
monthly = events.assign(month=events["day"] // 30).groupby(["month", "kind"])["amount"].sum().unstack(fill_value=0.0)
monthly_change = monthly.pct_change().fillna(0.0)
top_customers = scored.nlargest(50, "fee_per_year")[["customer_id", "plan", "fee_per_year", "prediction"]]
