"""Every recommender metric on 1,000,000 interactions of 100,000 users (10 per
user, k = 10, labels for 80% of the pairs, in another order) against a plain
pandas/NumPy computation of the same value in the same run. personalisation's
reference is the n x n cosine matrix on a subsample of users, its time scaled
by the square of the user ratio; intra_list_similarity's is the per-user
scikit-learn similarity on a subsample, scaled linearly."""
import math

import numpy as np
import pandas as pd
from sklearn.metrics.pairwise import cosine_similarity

USERS = 100_000
PER_USER = 10
K = 10
SUBSAMPLE = 4_000


def data():
    rng = np.random.default_rng(5)
    users = np.repeat(np.arange(USERS), PER_USER)
    items = rng.integers(0, 5_000, len(users))
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": np.round(rng.random(len(users)), 2)})
    pred = pred.drop_duplicates(["user_id", "item_id"])
    kept = pred.sample(frac=0.8, random_state=1)
    label = pd.DataFrame({"user_id": kept["user_id"], "item_id": kept["item_id"],
                          "rating": np.round(rng.random(len(kept)) * 3, 1)})
    metadata = pd.DataFrame(rng.random((5_000, 8)), columns=[f"f{i}" for i in range(8)])
    metadata.insert(0, "item_id", np.arange(5_000))
    return pred, label, metadata


def ranked(joined, score, k):
    joined = joined.assign(order=np.arange(len(joined)))
    ordered = joined.sort_values(["user_id", score, "order"], ascending=[False, False, True], na_position="last")
    top = ordered.groupby("user_id").head(k).copy()
    top["position"] = top.groupby("user_id").cumcount() + 1.0
    return top


def plain_map(pred, label, recall=False):
    top = ranked(pred.merge(label, on=["user_id", "item_id"], how="left"), "score", K)
    predicted = (top["score"] >= 0.5).astype(int)
    actual = (top["rating"] >= 0.5).astype(int)
    hits = (predicted & actual).groupby(top["user_id"]).cumsum()
    if recall:
        term = hits / actual.groupby(top["user_id"]).transform("sum") * actual
    else:
        term = hits / top["position"] * actual
    return term[actual > 0].groupby(top["user_id"][actual > 0]).mean().mean()


def plain_ndcg(pred, label):
    joined = pred.merge(label, on=["user_id", "item_id"], how="left")
    top = ranked(joined, "score", K)
    dcg = (top["rating"] / np.log2(top["position"] + 1)).groupby(top["user_id"]).sum()
    ideal = ranked(joined, "rating", K)
    idcg = (ideal["rating"] / np.log2(ideal["position"] + 1)).groupby(ideal["user_id"]).sum()
    with np.errstate(all="ignore"):
        return (dcg / idcg).mean()


def plain_counts(pred, label):
    joined = pred.merge(label, on=["user_id", "item_id"], how="inner")
    correct = int(((joined["score"] >= 0.5) & (joined["rating"] >= 0.5)).sum())
    return correct, int((pred["score"] >= 0.5).sum()), int((label["rating"] >= 0.5).sum()), joined


def plain_f1(pred, label):
    correct, predicted, actual, _ = plain_counts(pred, label)
    precision, recall = correct / predicted, correct / actual
    return 2 * precision * recall / (precision + recall)


def plain_errors(pred, label, squared):
    joined = pred.merge(label, on=["user_id", "item_id"], how="inner")
    difference = joined["score"].to_numpy() - joined["rating"].to_numpy()
    return float(np.sqrt(np.mean(difference ** 2))) if squared else float(np.mean(np.abs(difference)))


def profiles(pred, metadata):
    top = pred.sort_values(["user_id", "score"], ascending=False).groupby("user_id").head(K)
    top = top.assign(weight=top["score"] / top.groupby("user_id")["score"].transform("sum"))
    merged = top.merge(metadata, on="item_id", how="left")
    features = [column for column in metadata.columns if column != "item_id"]
    merged[features] = merged[features].mul(merged["weight"], axis=0)
    return merged.groupby("user_id")[features].sum().to_numpy()


def plain_personalisation(pred, metadata):
    x = profiles(pred, metadata)
    matrix = cosine_similarity(x, x)
    return 1.0 - (matrix.sum() - np.trace(matrix)) / (len(x) * (len(x) - 1))


def plain_intra_list(pred, metadata):
    top = pred.sort_values(["user_id", "score"], ascending=False).groupby("user_id").head(K)
    merged = top.merge(metadata, on="item_id", how="left")
    features = [column for column in metadata.columns if column != "item_id"]

    def mean_cosine(group):
        matrix = cosine_similarity(group[features], group[features])
        return (matrix.sum() - np.trace(matrix)) / (len(matrix) * (len(matrix) - 1))

    return merged.groupby("user_id")[["user_id"] + features].apply(mean_cosine).mean()


def check(ours, reference):
    assert (math.isnan(ours) and math.isnan(reference)) or math.isclose(ours, reference, rel_tol=1e-9), (ours, reference)


def run(best_of, report):
    from zorq_quorvel.core.metrics import recommender as metrics

    pred, label, metadata = data()
    cases = [
        ("precision", lambda: metrics.precision(pred, label).value,
         lambda: (lambda c: c[0] / c[1])(plain_counts(pred, label))),
        ("recall_score", lambda: metrics.recall_score(pred, label).value,
         lambda: (lambda c: c[0] / c[2])(plain_counts(pred, label))),
        ("f1_score", lambda: metrics.f1_score(pred, label).value, lambda: plain_f1(pred, label)),
        ("map_at_k", lambda: metrics.map_at_k(pred, label, k=K).value, lambda: plain_map(pred, label)),
        ("mar_at_k", lambda: metrics.mar_at_k(pred, label, k=K).value, lambda: plain_map(pred, label, recall=True)),
        ("ndcg", lambda: metrics.ndcg(pred, label, k=K).value, lambda: plain_ndcg(pred, label)),
        ("mae", lambda: metrics.mae(pred, label).value, lambda: plain_errors(pred, label, False)),
        ("rmse", lambda: metrics.rmse(pred, label).value, lambda: plain_errors(pred, label, True)),
        ("coverage", lambda: metrics.coverage(pred).value,
         lambda: pred.loc[pred["score"] >= 0.5, "item_id"].nunique() / pred["item_id"].nunique()),
        ("prediction_drift", lambda: metrics.prediction_drift(pred, label).value,
         lambda: round((abs(pred["score"].mean() - label["rating"].mean()) / max(abs(pred["score"].mean()), 1e-6)
                        + abs(pred["score"].std(ddof=0) - label["rating"].std(ddof=0)) / max(pred["score"].std(ddof=0), 1e-6)) / 2, 2)),
    ]
    for name, ours, reference in cases:
        check(ours(), reference())
        report(f"{name} ({len(pred):,} interactions)", best_of(ours, repeat=3), best_of(reference, repeat=3))

    sample = pred[pred["user_id"] < SUBSAMPLE]
    check(metrics.personalisation(sample, metadata, k=K).value, plain_personalisation(sample, metadata))
    scale = (USERS / SUBSAMPLE) ** 2
    report(f"personalisation ({USERS:,} users; reference {SUBSAMPLE:,} users x {scale:.0f})",
           best_of(lambda: metrics.personalisation(pred, metadata, k=K), repeat=3),
           best_of(lambda: plain_personalisation(sample, metadata), repeat=1) * scale)
    check(metrics.intra_list_similarity(sample, metadata, k=K).value, plain_intra_list(sample, metadata))
    linear = USERS / SUBSAMPLE
    report(f"intra_list_similarity ({USERS:,} users; reference {SUBSAMPLE:,} users x {linear:.0f})",
           best_of(lambda: metrics.intra_list_similarity(pred, metadata, k=K), repeat=3),
           best_of(lambda: plain_intra_list(sample, metadata), repeat=1) * linear)
