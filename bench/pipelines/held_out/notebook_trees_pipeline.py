# A short notebook-style script: 500 generated loan applicants built one at a
# time by a helper returning a dict, a frame of the records, a look at it, a
# split and a decision tree, cross-validated and scored.
# Held out: written after the tracer's tuning and never tuned on.
import numpy as np
import pandas as pd
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(8)


def applicant(index, income, debt, years, purpose):
    ratio = debt / income
    approved = ratio < 0.4 and years >= 2
    if rng.random() < 0.1:
        approved = not approved
    return {"id": index, "income": income, "debt": debt, "years": years, "purpose": purpose,
            "ratio": round(ratio, 3), "approved": int(approved)}


records = []
for index in range(500):
    income = float(rng.integers(20_000, 120_000))
    debt = float(rng.integers(0, 60_000))
    purpose = str(rng.choice(["car", "home", "study", "other"]))
    records.append(applicant(index, income, debt, int(rng.integers(0, 15)), purpose))

df = pd.DataFrame(records)
summary = df.groupby("purpose")[["income", "ratio", "approved"]].mean()
X = pd.get_dummies(df[["income", "debt", "years", "ratio", "purpose"]], columns=["purpose"], dtype=float)
y = df["approved"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
tree = DecisionTreeClassifier(max_depth=4, random_state=0)
folds = cross_val_score(tree, X_train, y_train, cv=5)
tree.fit(X_train, y_train)
accuracy = tree.score(X_test, y_test)
