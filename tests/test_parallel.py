"""The kernels' thread runner: one thread limit for every kernel, results that
do not depend on it, and no abort when threads or memory run out."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel
from zorq_quorvel.core.calculation_handlers import default_histogram_handler as histogram
from zorq_quorvel.core.datasets import utils

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def restore_thread_limit():
    yield
    zorq_quorvel.set_thread_limit(None)


def run_child(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env)


def test_thread_limit_setting(restore_thread_limit):
    default = zorq_quorvel.thread_limit()
    assert default >= 1
    zorq_quorvel.set_thread_limit(1)
    assert zorq_quorvel.thread_limit() == 1
    zorq_quorvel.set_thread_limit(0)
    assert zorq_quorvel.thread_limit() == default
    for bad, kind in [(-1, ValueError), (1 << 20, ValueError), (1.5, TypeError), ("2", TypeError), (True, TypeError)]:
        with pytest.raises(kind, match="thread limit"):
            zorq_quorvel.set_thread_limit(bad)
    assert zorq_quorvel.thread_limit() == default


@pytest.mark.parametrize("value, expected", [("3", 3), ("1", 1), ("0", None), ("many", None), ("", None)])
def test_thread_limit_from_the_environment(value, expected):
    env = dict(os.environ, ZORQ_QUORVEL_THREADS=value)
    done = run_child("import os, zorq_quorvel; print(zorq_quorvel.thread_limit(), os.cpu_count())", env=env)
    assert done.returncode == 0, done.stderr
    limit, cpus = map(int, done.stdout.split())
    assert limit == (expected if expected is not None else limit)
    if expected is None:
        assert limit >= 1


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this system")
def test_the_default_thread_limit_is_the_processors_the_process_may_run_on():
    # a container's or taskset's share of the machine, not every processor it has
    one = sorted(os.sched_getaffinity(0))[:1]
    env = {key: value for key, value in os.environ.items() if key != "ZORQ_QUORVEL_THREADS"}
    done = run_child(f"import os; os.sched_setaffinity(0, {one}); import zorq_quorvel; print(zorq_quorvel.thread_limit())",
                     env=env)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == 1


def test_results_do_not_depend_on_the_thread_limit(restore_thread_limit):
    rng = np.random.default_rng(7)
    sample, other = rng.normal(size=1 << 20), rng.normal(size=300_000)
    frame = pd.DataFrame({"a": rng.integers(0, 1000, 50_000), "b": rng.normal(size=50_000),
                          "c": rng.choice(["x", "yy", "zzz"], 50_000)})
    results = []
    for limit in (1, 2, None):
        zorq_quorvel.set_thread_limit(limit)
        results.append((histogram(sample, other), histogram(sample, other, bucket_type="quantiles"),
                        utils.hash_pandas_df(frame)))
    assert results[0] == results[1] == results[2]


# The child hashes a frame big enough to be cut over threads, after capping
# its own address space a few MiB above what it uses: thread stacks (8 MiB
# each) can then no longer be had, and with the large texts of the second
# frame nor can the row texts.
ADDRESS_SPACE = r"""
import resource, sys
import numpy as np, pandas as pd
from zorq_quorvel.core.datasets import utils

case, headroom = sys.argv[1], int(sys.argv[2]) << 20
if case == "numbers":
    frame = pd.DataFrame({"a": np.arange(200_000) * 0.5, "b": np.arange(200_000), "c": np.arange(200_000) % 3 == 0})
else:
    texts = np.array(["x"] * 100_000, dtype=object)
    texts[::20_000] = "y" * (64 << 20)
    frame = pd.DataFrame({"a": np.arange(100_000), "s": texts})
want = utils.hash_pandas_df(frame) if case == "numbers" else None

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
try:
    print("same" if utils.hash_pandas_df(frame) == want else "different")
except MemoryError as error:
    print("MemoryError:", error)
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more address space than the cap allows")
@pytest.mark.parametrize("headroom", [2, 12])
def test_row_hash_without_room_for_threads(headroom):
    done = run_child(ADDRESS_SPACE, "numbers", headroom)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "same"


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more address space than the cap allows")
def test_row_hash_out_of_memory_is_a_memory_error():
    done = run_child(ADDRESS_SPACE, "texts", 16)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "MemoryError: There is not enough memory to hash the rows of the table."


def test_calls_from_several_threads_at_once_keep_their_own_results(restore_thread_limit):
    """The runner's helper threads serve every call: calls running at once
    from several interpreter threads (each releases the interpreter lock)
    must each get the result of their own samples."""
    from concurrent.futures import ThreadPoolExecutor

    from zorq_quorvel.core.measures import kolmogorov_smirnov

    rng = np.random.default_rng(11)
    pairs = [(rng.normal(size=300_000), rng.normal(shift, 1.0, 200_000)) for shift in (0.0, 0.01, 0.05, 0.2)]
    zorq_quorvel.set_thread_limit(3)
    alone = [(histogram(a, b), float(kolmogorov_smirnov(a, b).value)) for a, b in pairs]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda pair: [(histogram(*pair), float(kolmogorov_smirnov(*pair).value))
                                               for _ in range(3)], pairs * 2))
    for runs, expected in zip(together, alone * 2):
        assert all(run == expected for run in runs)


# The parent's calls leave helper threads behind; a forked child has none of
# them and must run its own calls to the end (a child that waited for its
# parent's helpers would hang: the parent stops it after a minute).
FORK_AFTER_CALLS = r"""
import os, time
import numpy as np
from zorq_quorvel.core.calculation_handlers import default_histogram_handler as histogram

rng = np.random.default_rng(3)
a, b = rng.normal(size=1 << 20), rng.normal(size=1 << 19)
expected = histogram(a, b)
child = os.fork()
if child == 0:
    os._exit(0 if histogram(a, b) == expected else 1)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        print("same" if os.waitstatus_to_exitcode(status) == 0 else "different")
        break
    time.sleep(0.05)
else:
    os.kill(child, 9)
    print("hung")
"""


def test_forked_child_runs_its_own_calls():
    done = run_child(FORK_AFTER_CALLS)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "same"
