"""What the code scanner's tests share: the pipelines beside them, the
scripts and engines several parts' tests scan with, and what a scan recorded."""
import pathlib


PIPELINES = pathlib.Path(__file__).parent / "pipelines"


def pipeline(name):
    return (PIPELINES / name).read_text()


def recorded_states(result):
    """What a scan recorded, free of ids and object identities."""
    def described(state):
        mapping = state.parent_func_mapping
        return (type(state).__name__, tuple(sorted(state.names)), state.state_name, state.line_no, state.func_stack,
                None if mapping is None else mapping.function_name,
                tuple(sorted(tuple(sorted(parent.names)) for parent in getattr(state, "parent", ()))))
    return [described(state) for state in result.values]


# Every way a function frame's variables come to hold a recorded data frame:
# arguments (keyword-only, *args and **kwargs among them), an argument an
# inner function closes over, a free variable, a variable assigned before a
# generator is resumed, an argument deleted before a later line, and a name
# set through f_locals that the code has no variable for.
VARIABLES_PROGRAM = """
import sys
import pandas as pd
def arguments(first, *rest, scale=1, **options):
    return first.head(2)
def closes_over(frame):
    def inner():
        return frame.head(1)
    return inner()
def closure_of(frame):
    return lambda: frame.tail(1)
def resumed(frame):
    part = frame[["a"]]
    yield 1
    yield part.sum()
def dropped(frame):
    del frame
    return 1
def aliased(frame):
    sys._getframe().f_locals["alias"] = frame
    return frame.sum()
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
head = arguments(base, base, scale=2, extra=base)
first = closes_over(base)
last = closure_of(base)()
steps = list(resumed(base))
gone = dropped(base)
summed = aliased(base)
"""


ROAD_PROGRAMS = {
    "variables of started, resumed and closing frames": VARIABLES_PROGRAM,
    # deeper than the interpreter lets nested C calls go: the scan must not
    # fail where the program runs
    "a recursion of user code 5,000 calls deep": """
import sys
import pandas as pd
limit = sys.getrecursionlimit()
sys.setrecursionlimit(20000)
def down(n):
    return 0 if n == 0 else 1 + down(n - 1)
depth = down(5000)
sys.setrecursionlimit(limit)
base = pd.DataFrame({"a": [depth]})
after = base.tail(1)
""",
    "generators, exceptions and one-line loops": """
import pandas as pd
def rows(frame):
    for _, row in frame.iterrows(): yield row
def checked(frame):
    try:
        return frame["missing"]
    except KeyError:
        return frame[["a"]]
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
total = 0
for row in rows(base): total += row["a"]
picked = checked(base)
while total > 3: total -= 1
squares = [value * value for value in base["a"]]
parts = {name: base[[name]] for name in base.columns}
summed = sum(frame.sum().sum() for frame in parts.values())
""",
    # generators resumed step by step: a multi-line generator expression, a
    # one-line loop in a generator (its jump back is its line), a generator
    # resumed from two call sites; later steps hold recorded frames
    "generators whose later steps hold recorded data": """
import pandas as pd
def halves(frame):
    for start in range(0, len(frame), 2): yield frame.iloc[start:start + 2]
def walk(parts):
    return [len(part) for part in parts]
base = pd.DataFrame({"a": list(range(6)), "b": list(range(6))})
labels = ",".join(
    f"{name}:{len(column)}"
    for name, column in base.items())
sizes = [len(part) for part in halves(base)]
steps = halves(base)
first = next(steps)
rest = walk(steps)
frames = [base.head(1), base, base.tail(2)]
total = sum(frame.shape[0]
            for frame in frames)
pairs = list((number, frame) for number in range(3) for frame in frames[1:])
""",
    "comprehension assignments whose every step calls user code": """
import pandas as pd
def widen(frame, name):
    widened = frame.assign(extra=1)
    return widened[[name, "extra"]]
def assemble(frame):
    pieces = [widen(frame, name) for name in ["a", "b"] * 20]
    by_index = {index: piece for index, piece in enumerate(pieces) if len(piece) > 1}
    return pd.concat([by_index[index] for index in range(3)], ignore_index=True)
base = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
joined = assemble(base)
parts = [widen(joined, name) for name in ["a", "b"] * 20]
kept = joined[joined.extra > 0]
""",
    "a thread and a program that hands the tracer back": """
import sys, threading
import pandas as pd
def in_thread(out):
    out.append(pd.DataFrame({"t": [1]}))
made = []
worker = threading.Thread(target=in_thread, args=(made,))
worker.start(); worker.join()
sys.settrace(sys.gettrace())
def reinstall():
    sys.settrace(sys.gettrace())
    return pd.DataFrame({"a": [1]})
first = reinstall()
kept = first[first.a > 0]
""",
}
