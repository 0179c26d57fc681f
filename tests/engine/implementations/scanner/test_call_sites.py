"""The code scanner's call-site stacks in deep recursions."""
import gc
import sys
import time

from zorq_quorvel.engine.implementations.scanner import DebuggerImplementation


# ---------------------------------------------------------------- deep stacks


DEEP_RECURSION = """
import pandas as pd

def down(frame, level):
    if level == 0:
        return frame
    return down(frame, level - 1)

frame = pd.DataFrame({"a": [1, 2, 3]})
result = down(frame, DEPTH)
"""


def test_a_deep_recursion_costs_each_level_alike(scanner):
    # every level captures the frame passed down under a stack one element
    # longer than its caller's: made from the caller's stack, not walked
    # again, and its enclosing state found in one lookup, so the seconds per
    # level hardly grow with the depth (they grew tenfold from 500 to 2,000
    # levels when every call walked the whole stack and scanned the frame's
    # states at every depth)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))
    try:
        def per_level(depth):
            result = None
            best = float("inf")
            for _ in range(2):
                start = time.process_time()
                result = scanner.scan_code(DEEP_RECURSION.replace("DEPTH", str(depth)))
                best = min(best, time.process_time() - start)
            return best / depth, result

        shallow, _ = per_level(500)
        deep, result = per_level(2000)
    finally:
        sys.setrecursionlimit(limit)
    stacks = sorted((state.func_stack for state in result.values if "frame" in state.names), key=len)
    assert [len(stack) for stack in stacks] == list(range(1, 2003))  # "main" and levels 2,000 to 0
    assert all(inner[:-1] == outer for outer, inner in zip(stacks, stacks[1:]))
    assert deep / shallow < 6, (shallow, deep)


def test_deep_stacks_hash_find_and_link_as_tuples_rebuilt_by_hand(scanner):
    # each stack's hash is worked out from its caller's as the stack is made,
    # and stacks no longer held are dropped from the scanner's table of them
    # as it grows: over two scans of 5,000 levels (the first one's result
    # dropped), every state hashes, compares and is found as under a tuple
    # rebuilt element by element, and links to the state one level up
    from zorq_quorvel.engine.entities.scanner import DataframeState

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))
    try:
        result = scanner.scan_code(DEEP_RECURSION.replace("DEPTH", "5000"))
        del result
        gc.collect()  # the first result's states link both ways
        result = scanner.scan_code(DEEP_RECURSION.replace("DEPTH", "5000"))
    finally:
        sys.setrecursionlimit(limit)
    states = sorted((state for state in result.values if "frame" in state.names), key=lambda state: len(state.func_stack))
    assert [len(state.func_stack) for state in states] == list(range(1, 5003))
    for outer, state in zip([None] + states, states):
        rebuilt = tuple(list(state.func_stack))
        assert type(state.func_stack) is tuple and hash(state.func_stack) == hash(rebuilt)
        assert hash(state) == hash((id(state.value), rebuilt))
        assert result.get_state_by_id_and_func_stack(id(state.value), rebuilt) is state
        twin = DataframeState(line_no=state.line_no, value=state.value, names=set(state.names), func_stack=rebuilt)
        assert twin == state and twin in {state} and state in {twin}
        assert state.parent == (set() if outer is None else {outer})


STACK_SHAPES = """
import pandas as pd

def down(frame, level):
    if level == 0:
        return frame.copy()
    if level % 3 == 0:
        return list(passing(frame, level))[0]
    return down(frame, level - 1)

def passing(frame, level):
    yield down(frame, level - 1)

def twice(frame):
    first = down(frame, 4)
    second = list(map(lambda part: down(part, 2), [frame]))[0]
    return sideways(first, second)

def sideways(first, second):
    return down(first, 1), down(second, 5)

def score(row):
    value = row["a"] * 2
    return value

def scored_rows(frame):
    return frame.apply(score, axis=1)

frame = pd.DataFrame({"a": [1, 2, 3]})
made = [twice(frame) for _ in range(2)]
again = down(frame, 7)
# a helper run by pandas for every row, from module code and from a function, between other calls
rows = [frame.apply(score, axis=1), scored_rows(frame), down(frame, 2), frame.apply(score, axis=1)]
"""


class WalkingEngine(DebuggerImplementation):
    """Takes, at every call of user code, the stack the scanner makes for the
    called frame and the one a walk of its frames as written gives."""

    def __init__(self, **arguments):
        super().__init__(**arguments)
        self.pairs = []

    def walked_stack(self, frame):
        elements = []
        current = frame
        while current.f_back is not None:
            parser = self.parser_dict.get(self._get_filename_from_frame(current))
            name = "main" if parser is None else parser.get_func_name(current.f_lineno)
            if elements and name == "main" and elements[-1] == "main":
                break
            elements.append(name if name == "main" else f"{name},{self._create_hash_from_frame(current.f_back)}")
            current = current.f_back
        return tuple(reversed(elements))

    def user_call(self, frame, argument_list):
        super().user_call(frame, argument_list)
        if self.is_user_code(frame):
            self.pairs.append((self._create_func_stack(frame), self.walked_stack(frame)))


def test_stacks_made_from_the_callers_are_those_a_walk_gives(scanner):
    # recursions through generators and lambdas, one function reached from
    # several callers at one depth, a row-wise helper called by pandas, the
    # same frames scanned twice
    engine = WalkingEngine(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache)
    for _ in range(2):
        engine.pairs.clear()
        engine.scan(STACK_SHAPES, scan_globals={"__name__": "__main__"})
        assert len(engine.pairs) > 50
        assert [made for made, _ in engine.pairs] == [walked for _, walked in engine.pairs]
