# Support tickets as text: 100,000 generated subjects cleaned and measured with
# the string methods, product codes mapped to their families through a
# dictionary, a keyword scorer called from a list comprehension on 20,000
# sampled tickets, one-hot columns and a logistic regression of urgency.
# Held out: written after the tracer's tuning and never tuned on.
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(17)
N_TICKETS, N_SCORED = 100_000, 20_000
WORDS = np.array(["login", "error", "refund", "slow", "Invoice", "crash", "password", "delivery", "late", "broken",
                  "screen", "update", "URGENT", "please", "help", "account", "charged", "twice", "missing", "app"])
PRODUCT_FAMILY = {"AX-1": "router", "AX-2": "router", "BT-7": "headset", "BT-9": "headset", "CM-3": "camera",
                  "PH-5": "phone", "PH-6": "phone", "TV-8": "television"}

picks = rng.integers(0, len(WORDS), size=(N_TICKETS, 5))
lengths = rng.integers(2, 6, size=N_TICKETS)
subjects = [" ".join(WORDS[row[:length]]) for row, length in zip(picks, lengths)]
tickets = pd.DataFrame({
    "subject": subjects,
    "product": rng.choice(list(PRODUCT_FAMILY), size=N_TICKETS),
    "channel": rng.choice(["mail", "chat", "phone"], size=N_TICKETS),
    "hours_open": rng.gamma(2.0, 10.0, size=N_TICKETS).round(1),
})

tickets["clean"] = tickets["subject"].str.lower().str.replace(r"\s+", " ", regex=True).str.strip()
tickets["words"] = tickets["clean"].str.split().str.len()
tickets["chars"] = tickets["clean"].str.len()
tickets["shouting"] = tickets["subject"].str.contains("URGENT", regex=False).astype(int)
tickets["about_money"] = tickets["clean"].str.contains("refund|charged|invoice").astype(int)
tickets["first_word"] = tickets["clean"].str.split(" ").str[0]
tickets["family"] = tickets["product"].map(PRODUCT_FAMILY)

KEYWORD_WEIGHTS = {"crash": 3, "broken": 2, "error": 2, "urgent": 3, "charged": 2, "twice": 1, "late": 1}


def keyword_score(text):
    score = 0
    for word in text.split():
        score += KEYWORD_WEIGHTS.get(word, 0)
    return score


sample = tickets.sample(N_SCORED, random_state=3)
scores = [keyword_score(text) for text in sample["clean"]]
sample = sample.assign(score=scores)
sample["urgent"] = ((sample["score"] >= 3) | (sample["hours_open"] > 40)).astype(int)

columns = ["words", "chars", "shouting", "about_money", "hours_open", "family", "channel", "first_word"]
X = pd.get_dummies(sample[columns], columns=["family", "channel", "first_word"], dtype=float)
y = sample["urgent"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.2, random_state=0)
model = LogisticRegression(max_iter=1000)
model.fit(X_train, y_train)
accuracy = model.score(X_test, y_test)
per_family = sample.groupby("family")["urgent"].mean().sort_values()
