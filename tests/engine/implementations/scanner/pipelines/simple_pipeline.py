import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split


def clean(frame):
    cleaned = frame.dropna()
    return cleaned


def add_ratio(frame):
    frame = frame.copy()
    frame["ratio"] = frame["a"] / (frame["b"] + 1)
    return frame


rng = np.random.default_rng(0)
raw = pd.DataFrame({"a": rng.normal(size=200), "b": rng.integers(0, 5, size=200), "label": rng.integers(0, 2, size=200)})
df = clean(raw)
df2 = add_ratio(df)
X = df2[["a", "b", "ratio"]]
y = df2["label"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
predictions = model.predict(X_test)
