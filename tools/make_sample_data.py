"""Generates the example data shipped in data/zorq_quorvel/core/sample_data.

The tables are synthetic: a census-style income table invented here
(``adult.csv``) and a smaller table drawn from a shifted population
(``adult_comparison.csv``), for drift demonstrations. The draws are seeded,
so running the script again writes the same files.

    python tools/make_sample_data.py [output_folder]
"""
import pathlib
import sys

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "data" / "zorq_quorvel" / "core" / "sample_data"

EDUCATION = [
    # name, years of schooling, weight
    ("Primary", 6, 0.04),
    ("Some-secondary", 9, 0.09),
    ("Secondary-grad", 12, 0.32),
    ("Vocational", 13, 0.10),
    ("Some-university", 14, 0.18),
    ("Bachelor", 16, 0.17),
    ("Master", 18, 0.07),
    ("Doctorate", 21, 0.03),
]
WORKCLASS = ["Private", "Self-employed", "Public-sector", "Non-profit", "Unemployed"]
OCCUPATION = [
    "Clerical", "Sales", "Craft", "Transport", "Services", "Technical",
    "Professional", "Management", "Farming", "Care",
]
OCCUPATION_SKILL = {
    "Clerical": 0.0, "Sales": 0.1, "Craft": -0.1, "Transport": -0.3, "Services": -0.6,
    "Technical": 0.5, "Professional": 0.9, "Management": 1.1, "Farming": -0.7, "Care": -0.4,
}
MARITAL = ["Married", "Never-married", "Divorced", "Separated", "Widowed"]
RACE = ["Group-A", "Group-B", "Group-C", "Group-D", "Group-E"]
REGION = ["North", "South", "East", "West", "Overseas"]


def make_table(rng, n, age_shift=0.0, hours_shift=0.0, region_weights=None,
               education_tilt=0.0, income_shift=0.0):
    """Draws ``n`` rows of the census-style table.

    The shift arguments move the population: older people, longer weeks, a
    different regional mix, more schooling, and a different base income rate.
    """
    age = np.clip(rng.gamma(shape=4.0, scale=5.5, size=n) + 17 + age_shift, 17, 90).round().astype(int)

    ed_w = np.array([w for _, _, w in EDUCATION])
    ed_w = ed_w * np.exp(education_tilt * np.arange(len(EDUCATION)) / len(EDUCATION))
    ed_idx = rng.choice(len(EDUCATION), size=n, p=ed_w / ed_w.sum())
    education = np.array([EDUCATION[i][0] for i in ed_idx])
    education_num = np.array([EDUCATION[i][1] for i in ed_idx])

    sex = rng.choice(["Female", "Male"], size=n, p=[0.48, 0.52])
    race = rng.choice(RACE, size=n, p=[0.62, 0.16, 0.11, 0.07, 0.04])
    region_p = np.array(region_weights if region_weights is not None else [0.3, 0.25, 0.2, 0.2, 0.05])
    native_region = rng.choice(REGION, size=n, p=region_p / region_p.sum())

    # marital status depends on age
    young = age < 28
    marital = np.where(
        young,
        rng.choice(MARITAL, size=n, p=[0.2, 0.72, 0.04, 0.03, 0.01]),
        rng.choice(MARITAL, size=n, p=[0.55, 0.18, 0.15, 0.05, 0.07]),
    )
    marital = np.where((age > 70) & (rng.random(n) < 0.3), "Widowed", marital)

    # relationship follows marital status and sex
    relationship = np.where(
        marital == "Married",
        np.where(sex == "Male", "Husband", "Wife"),
        np.where(young & (rng.random(n) < 0.5), "Own-child",
                 rng.choice(["Not-in-family", "Unmarried", "Other-relative"], size=n, p=[0.6, 0.3, 0.1])),
    )

    # occupation leans on education
    skill = (education_num - 12) / 4.0
    occ_scores = np.array([OCCUPATION_SKILL[o] for o in OCCUPATION])
    logits = skill[:, None] * occ_scores[None, :] + rng.gumbel(size=(n, len(OCCUPATION)))
    occupation = np.array(OCCUPATION)[logits.argmax(axis=1)]

    workclass = rng.choice(WORKCLASS, size=n, p=[0.68, 0.11, 0.13, 0.05, 0.03])
    working = workclass != "Unemployed"

    hours = rng.normal(40 + 3 * (sex == "Male") + hours_shift, 10, size=n)
    hours = np.where(working, np.clip(hours, 1, 99), 0).round().astype(int)
    hours = np.where(working & (hours == 0), 1, hours)

    has_gain = rng.random(n) < 0.06 + 0.04 * (education_num > 15)
    capital_gain = np.where(has_gain, rng.lognormal(mean=8.0, sigma=1.0, size=n), 0.0).round().astype(int)

    # income above the line: a logistic model of the features
    z = (
        -8.9
        + income_shift
        + 0.33 * education_num
        + 0.05 * np.minimum(age, 55)
        - 0.0004 * np.maximum(age - 55, 0) ** 2
        + 0.035 * (hours - 40)
        + 1.1 * (marital == "Married")
        + 0.35 * (sex == "Male")
        + 0.6 * np.array([OCCUPATION_SKILL[o] for o in occupation])
        + 0.25 * (race == "Group-A")
        + 1.8 * (capital_gain > 5000)
        - 2.5 * ~working
    )
    income = (rng.random(n) < 1 / (1 + np.exp(-z))).astype(int)

    return pd.DataFrame({
        "age": age,
        "workclass": workclass,
        "education": education,
        "education_num": education_num,
        "marital_status": marital,
        "occupation": occupation,
        "relationship": relationship,
        "race": race,
        "sex": sex,
        "hours_per_week": hours,
        "capital_gain": capital_gain,
        "native_region": native_region,
        "income": income,
    })


def main(out=DEFAULT_OUT):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    base = make_table(np.random.default_rng(20240611), 5000)
    comparison = make_table(
        np.random.default_rng(20240612), 1200,
        age_shift=6.0, hours_shift=4.0, region_weights=[0.15, 0.2, 0.2, 0.3, 0.15],
        education_tilt=0.8, income_shift=-0.3,
    )
    base.to_csv(out / "adult.csv", index=False)
    comparison.to_csv(out / "adult_comparison.csv", index=False)
    return base, comparison


if __name__ == "__main__":
    b, c = main(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT)
    print(f"adult.csv: {len(b)} rows, income rate {b.income.mean():.3f}")
    print(f"adult_comparison.csv: {len(c)} rows, income rate {c.income.mean():.3f}")
