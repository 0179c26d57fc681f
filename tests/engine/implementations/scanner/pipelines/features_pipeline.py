import sys
import hashlib
import inspect

import numpy as np
import pandas as pd

sys.path.insert(0, PIPELINE_FOLDER)
import helpers  # noqa: E402

CALL_SITES = []


def prepare(frame, factor):
    caller = sys._getframe(1)
    info = inspect.getframeinfo(caller, 1)
    text = str((info.filename, info.lineno, info.function, info.code_context, caller.f_lasti))
    CALL_SITES.append(hashlib.sha256(text.encode("utf-8")).hexdigest())
    prepared = frame.assign(c=frame["a"] * factor)
    return prepared


def split(frame):
    return frame[["a"]], frame[["c"]]


def as_dict(frame):
    return {"x": frame}


base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
first = prepare(base, 2)
second = prepare(base, 3)
for round_number in range(2):
    looped = prepare(base, round_number)
left, right = split(first)
mapping = as_dict(first)
doubled = helpers.scale(left)
squares = [value * value for value in range(3)]
shift = lambda frame: frame + 1  # noqa: E731
shifted = shift(base)
one, two = base.head(1), base.tail(1)
array = base.to_numpy()


def frames():
    yield base.copy()
    yield base.copy()


def take(generator):
    taken = next(generator)
    return taken


def count_rows(frame):
    sample = frame.head(1)
    return len(frame) + len(sample) * 0


stream = frames()
streamed_first = next(stream)
streamed_second = take(stream)
plus_one, plus_rows = left.add(1), right.add(count_rows(right))
