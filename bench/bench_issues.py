"""Segment volumes over large row masks against the plain Python computation."""
import numpy as np

from zorq_quorvel.core.issues import Segment, SegmentBuilder


def run(best_of, report):
    rng = np.random.default_rng(0)
    arr = rng.random(1_000_000) < 0.3
    as_list = arr.tolist()

    seg_list = Segment("s", "r", as_list, set())
    report("Segment.volume_percent_total, list mask 1e6",
           best_of(lambda: seg_list.volume_percent_total),
           best_of(lambda: sum(as_list) / len(as_list)))

    seg_arr = Segment("s", "r", arr, set())
    report("Segment.volume, boolean array mask 1e6",
           best_of(lambda: seg_arr.volume),
           best_of(lambda: sum(arr), repeat=2))

    builder = SegmentBuilder()
    report("SegmentBuilder.add_mask, list mask 1e6",
           best_of(lambda: builder.add_mask(as_list)),
           best_of(lambda: sum(as_list)))
