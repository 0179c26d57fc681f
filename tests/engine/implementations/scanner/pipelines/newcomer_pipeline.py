import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

people = pd.read_csv("people.csv")
visits = pd.read_csv("visits.csv")
joined = people.merge(visits, on="person_id")
per_person = joined.groupby("person_id", as_index=False)["minutes"].sum()
data = people.merge(per_person, on="person_id")
features = data[["person_id", "age", "minutes"]]
labels = data["churned"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
predictions = model.predict(X_test)
