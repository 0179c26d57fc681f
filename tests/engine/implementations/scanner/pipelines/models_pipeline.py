import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression


class PairModel:
    def fit(self, x, y=None):
        return self

    def predict(self, x):
        return np.zeros(len(x))

    def evaluate(self, x, y=None):
        return 0.0


rng = np.random.default_rng(0)
raw = pd.DataFrame({"a": rng.normal(size=40), "b": rng.normal(size=40), "label": rng.integers(0, 2, size=40)})
X = raw[["a", "b"]]
y = raw["label"]
X_val = raw[["a", "b"]].iloc[:10]
y_val = raw["label"].iloc[:10]
model = LogisticRegression()
model.fit(X, y)
first_predictions = model.predict(X_val)
second_predictions = model.predict(X_val)
pair_model = PairModel()
pair_model.fit(X, y)
pair_model.evaluate(X_val, y_val)
pair_model.evaluate(X_val, y_val)
