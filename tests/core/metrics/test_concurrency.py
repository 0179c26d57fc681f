"""The native loops release the interpreter lock: calls from several threads
at once give the answers of single calls."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

from zorq_quorvel.core.metrics.anomaly import mad, zscore
from zorq_quorvel.core.metrics.bias import individual_fairness
from zorq_quorvel.core.metrics.encodings import hypercube_iou
from zorq_quorvel.core.metrics.mixed_datatypes.metrics import (check_unique_emails, count_date_string_formats,
                                                               different_separators_count)


def test_threads_agree_with_single_calls():
    rng = np.random.default_rng(12)
    dates = pd.Series(["2020-01-0%d" % (i % 9 + 1) if i % 3 else "0%d/02/2020" % (i % 9 + 1) for i in range(20000)],
                      dtype=object)
    words = pd.Series([f"w-{i}" if i % 4 else f"w_{i} x" for i in range(20000)], dtype=object)
    values = pd.Series(rng.normal(size=50000))
    data = rng.normal(size=(300, 3))
    pred = rng.integers(0, 2, 300)
    frames = [pd.DataFrame({"id": range(500), "e": list(rng.normal(size=(500, 4)))}) for _ in range(2)]
    calls = [
        lambda: count_date_string_formats(dates).value,
        lambda: different_separators_count(words).value,
        lambda: check_unique_emails(words).value,
        lambda: zscore(values).sum(),
        lambda: mad(values).sum(),
        lambda: individual_fairness(data=data, pred=pred).value,
        lambda: hypercube_iou(base_embedding=frames[0], comparison_embedding=frames[1], index_feature="id").value,
    ]
    expected = [call() for call in calls]
    with ThreadPoolExecutor(max_workers=6) as pool:
        futures = [pool.submit(calls[i % len(calls)]) for i in range(6 * len(calls))]
        for i, future in enumerate(futures):
            assert future.result() == expected[i % len(calls)]
