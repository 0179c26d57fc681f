"""The code scanner's return hook: values inside returned containers."""

import numpy as np


# ---------------------------------------------------------------- returned containers


# Arrays made by NumPy's C functions reach user code inside what a user
# function returns: a tuple of plain numbers first, then tuples, a list, a
# tuple inside a list, a set of texts and a dictionary (never walked into).
RETURNED_CONTAINERS = """
import numpy as np
def numbers():
    return 1, 2.5, True, None, "text"
def pair(size):
    return size, np.zeros(size)
def listed():
    return [np.zeros(5), (np.ones(6),), {"text"}, {"kept": np.zeros(7)}]
warm = numbers()
_, first = pair(2)
_, second = pair(3)
fifth, (sixth,), texts, kept = listed()
"""


def test_values_inside_returned_containers_are_recorded_on_every_return(scanner):
    # a container type met once with nothing to record in it is walked into
    # again on each later return
    for _ in range(2):
        result = scanner.scan_code(RETURNED_CONTAINERS)
        names = {}
        for state in result.values:
            if isinstance(state.value, np.ndarray):
                names.setdefault(state.value.size, set()).update(state.names)
        assert sorted(names) == [2, 3, 5, 6]
        assert [{"first"}, {"second"}, {"fifth"}] == [names[2], names[3], names[5]] and "sixth" in names[6]
