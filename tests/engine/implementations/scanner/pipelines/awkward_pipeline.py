# Lines and calls that the scanner cannot describe; the program must run on.
import numpy as np
import pandas as pd


class FitWithoutLabels:
    def __init__(self):
        self.fitted = False

    def fit(self, X):
        return self

    def predict(self, X):
        return np.zeros(len(X))


frame: pd.DataFrame = pd.DataFrame({"a": [1.0, 2.0, None]})
assert len(frame.dropna()) > 0
model = FitWithoutLabels()
model.fit(frame)
try:
    model.predict(None)
except TypeError:
    pass
listed = model.predict([1, 2, 3])
after = frame.fillna(0)
