"""The code scanner's tracer on the pipeline scripts of bench/pipelines
(pandas merges, group-bys, pivots, row-wise and per-group lambdas, many
short helper calls, scikit-learn fits) and of bench/pipelines/held_out
(written after the tracer's tuning and never tuned on: a 40-line first
pipeline of a new user, a 120,000-row merge/group-by/pivot + logistic
regression/random forest script with a row-wise helper, and its vectorised
twin; a customer-lifetime script with a group-by lambda over 5,000
customers, dates parsed from text, pd.cut and a gradient-boosting fit; a
text script with string methods on 100,000 rows, a dictionary map, a user
function in a list comprehension over 20,000 items, get_dummies and a
logistic regression; a 30-line notebook-style script whose loop builds 500
records through a helper, with a split and a decision tree). Each script is run untraced and scanned by a new
DebuggerCodeScanner(), interleaved, in one process; the first scan of a
fresh process is set against the first plain run of another fresh process
(each after importing NumPy, pandas and scikit-learn), alternated. Each
timed run in one process starts on a collected heap (gc.collect() after every
run, outside its timing, as the daemon does after a scan that replaces a
result); the collection's seconds are printed beside.

    python bench/bench_tracer.py [--repeat N] [NAME...]   per script: plain, first scan,
        warm scan, warm / plain (best and median of pairs) and first / fresh plain
    python bench/bench_tracer.py --scale [--repeat N]      the vectorised held-out script on
        its frame and on a frame 10 times larger: the tracer's cost should not grow with it
    python bench/bench_tracer.py --reference               the churn pipeline also
        scanned through a pure-Python bdb.Bdb reference of the same semantics
        (Bdb's own trace_dispatch and Python hooks calling the same capture
        operations): reference / traced
    python bench/bench_tracer.py --depth [--repeat N]      a recursion that passes a
        data frame down 500, 1,000, 2,000 and 5,000 levels and back: seconds
        per level plain and scanned, scanned / plain, and the scan's seconds
        per level against those at 500 levels (the tracer's cost per call
        should not grow with the depth of the stack)
    python bench/bench_tracer.py --first-scan [--repeat N]   an editor's first scan:
        bench/pipelines/first_scan/editor_pipeline.py (two CSV files read,
        merged, grouped, a scikit-learn pipeline fitted) run as `python
        SCRIPT` and scanned by a new process that imports the scanner and
        scans the script's text, N interleaved pairs of whole processes
        (interpreter start and every import included): wall and CPU seconds
        of each side and the scan / plain ratio, median and spread
    python bench/bench_tracer.py --return-events [NAME...]  (CPython 3.12+) each
        script plain and with nothing but a sys.monitoring return event for
        every Python function, its callback a built-in that makes one small
        object per event: about what a tool that must see the returns into
        user frames pays for the events alone

Goals: warm / plain at most 1.3 on CPython 3.12+ and 2.0 on 3.11; a warm
scan of a 50 ms script within 0.3 s, the first scan of a process within 1.5 s,
an editor's first scan (--first-scan) at most 1.2 times the plain process.
The numeric libraries run on one thread on both sides (OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS are set to 1 unless given): the scanned code runs in
one, and idle BLAS threads spinning on a loaded machine swamp the figures."""
import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import bdb
import gc
import logging
import pathlib
import resource
import sys
import time
from collections.abc import Generator, Sequence
from typing import NamedTuple

SCRIPTS = pathlib.Path(__file__).parent / "pipelines"
HELD_OUT = SCRIPTS / "held_out"
PIPELINE = SCRIPTS / "churn_pipeline.py"
# the script scaled by --scale, the line that sets its size and the same line 10 times larger
SCALED = (HELD_OUT / "rentals_vectorised_pipeline.py", "N_RENTALS, N_STATIONS, N_DAYS = 120_000, 250, 180",
          "N_RENTALS, N_STATIONS, N_DAYS = 1_200_000, 250, 180")


def reference_scanner():
    from zorq_quorvel.engine.entities.scanner import ClassifierProtocol, FunctionMapping
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner, DebuggerImplementation

    class ReferenceTracer(DebuggerImplementation):
        """Bdb's pure-Python dispatch with the hooks written in Python."""

        trace_dispatch = bdb.Bdb.trace_dispatch

        def user_call(self, frame, argument_list):
            try:
                name = frame.f_code.co_name
                if (name in self._tracked_function_handlers and "self" in frame.f_locals
                        and isinstance(frame.f_locals["self"], ClassifierProtocol)):
                    self._tracked_function_handlers[name](frame)
                    return
                if self.is_user_code(frame):
                    self._capture_from_call(frame)
            except Exception as error:  # a hook never stops the traced program
                logging.getLogger(__name__).debug("hook failed: %s", error)

        def user_line(self, frame):
            try:
                if self.is_user_code(frame):
                    self._capture_from_line(frame)
            except Exception as error:
                logging.getLogger(__name__).debug("hook failed: %s", error)

        def user_return(self, frame, return_value):
            try:
                if frame.f_back is None or not self.is_user_code(frame.f_back):
                    return
                if return_value is None:
                    receiver = frame.f_locals.get("self")
                    if isinstance(receiver, self.types_to_capture):
                        return_value = receiver
                mapping = FunctionMapping()
                work = [return_value]
                while work:
                    value = work.pop()
                    if isinstance(value, self.types_to_capture):
                        self._capture_from_return(frame, value, mapping)
                    elif isinstance(value, (map, str, Generator)):
                        continue
                    elif isinstance(value, (Sequence, set)):
                        work.extend(value)
            except Exception as error:
                logging.getLogger(__name__).debug("hook failed: %s", error)

    scanner = DebuggerCodeScanner()
    scanner.debugger = ReferenceTracer(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                       user_code_cache=scanner.user_code_cache)
    return scanner


class Paired(NamedTuple):
    """What paired() measures of one script: wall seconds, ratios of scan to
    plain run (medians over the pairs), collection seconds after each side,
    page faults and system seconds (medians of each side)."""
    plain: float
    traced: float
    wall_ratio: float
    cpu_ratio: float
    user_ratio: float
    states: int
    collections: tuple
    faults: tuple
    system: tuple


def paired(text, repeat):
    """Plain and scanned runs of one script, interleaved (a loaded machine
    slows both alike), after one warm-up run of each; each scan by a new
    DebuggerCodeScanner, as an editor asking again would see it. Every run
    starts on a collected heap: gc.collect() follows each run, outside its
    timing, as the daemon collects once it has replied to a scan that
    replaced a file's earlier result (a scan's dropped result is a web of
    reference cycles that holds the script's frames, so without it whichever
    run comes next -- plain or scanned -- frees the previous scan's data).
    The best wall time of each side, the median over the pairs of the
    wall-time ratio and of the ratio of the process's CPU time (steadier on a
    shared machine), and the median seconds of the collection after each
    side's runs; then, from getrusage, the median ratio of the user CPU time
    (the interpreter's and the tracer's own work, without the kernel's) and
    each side's median page faults and system seconds."""
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    def timed(run):
        before = resource.getrusage(resource.RUSAGE_SELF)
        wall, cpu = time.perf_counter(), time.process_time()
        run()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        after = resource.getrusage(resource.RUSAGE_SELF)
        collection = time.perf_counter()
        gc.collect()
        return (wall, cpu, time.perf_counter() - collection, after.ru_utime - before.ru_utime,
                after.ru_minflt - before.ru_minflt, after.ru_stime - before.ru_stime)

    plain_code = compile(text, "<string>", "exec")
    exec(plain_code, {"__name__": "__main__"})
    states = len(DebuggerCodeScanner().scan_code(text).values)
    gc.collect()
    plains, traceds = [], []
    for _ in range(repeat):
        plains.append(timed(lambda: exec(plain_code, {"__name__": "__main__"})))
        traceds.append(timed(lambda: DebuggerCodeScanner().scan_code(text)))

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    wall_ratio = median(traced[0] / plain[0] for plain, traced in zip(plains, traceds))
    cpu_ratio = median(traced[1] / plain[1] for plain, traced in zip(plains, traceds))
    best_plain = min(plain[0] for plain in plains)
    collections = (median(plain[2] for plain in plains), median(traced[2] for traced in traceds))
    # a run shorter than the kernel's accounting tick may read no user time
    user_ratios = [traced[3] / plain[3] for plain, traced in zip(plains, traceds) if plain[3] > 0]
    faults = (median(plain[4] for plain in plains), median(traced[4] for traced in traceds))
    system = (median(plain[5] for plain in plains), median(traced[5] for traced in traceds))
    return Paired(best_plain, min(traced[0] for traced in traceds), wall_ratio, cpu_ratio,
                  median(user_ratios) if user_ratios else float("nan"), states, collections, faults, system)


def fresh_run(path, scan):
    """The seconds of one run of the script in a new interpreter, after NumPy,
    pandas and scikit-learn are imported there: exec'd plain, or scanned by a
    new DebuggerCodeScanner (its construction and the package's import
    included: what an editor's first scan of a process costs)."""
    import subprocess

    arguments = [sys.executable, __file__, "--fresh", "scan" if scan else "plain", str(path)]
    output = subprocess.run(arguments, check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def fresh_main(mode, path):
    import numpy  # noqa: F401
    import pandas  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import sklearn.linear_model  # noqa: F401
    import sklearn.model_selection  # noqa: F401

    text = pathlib.Path(path).read_text()
    start = time.perf_counter()
    if mode == "scan":
        logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
        from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

        DebuggerCodeScanner().scan_code(text)
    else:
        exec(compile(text, "<string>", "exec"), {"__name__": "__main__"})
    print(f"{time.perf_counter() - start:.6f}")


def fresh_pair(path, rounds=2):
    """The best first plain run and the best first scan over `rounds` pairs
    of fresh interpreters, alternated."""
    plains, scans = [], []
    for _ in range(rounds):
        plains.append(fresh_run(path, False))
        scans.append(fresh_run(path, True))
    return min(plains), min(scans)


FIRST_SCAN = SCRIPTS / "first_scan" / "editor_pipeline.py"
# the whole process of a first scan: the scanner imported, a new scanner, the script's text scanned
FIRST_SCAN_PROCESS = ("import sys\n"
                      "from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner\n"
                      "with open(sys.argv[1]) as script:\n"
                      "    DebuggerCodeScanner().scan_code(script.read())\n")


def write_first_scan_data(folder, orders=60_000, customers=3_000):
    """The two CSV files editor_pipeline.py reads, written into `folder`."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    pd.DataFrame({"customer": np.arange(customers),
                  "region": rng.choice(["north", "south", "east", "west"], customers),
                  "segment": rng.choice(["retail", "business", "online"], customers)}).to_csv(
        pathlib.Path(folder, "customers.csv"), index=False)
    pd.DataFrame({"customer": rng.integers(0, customers, orders),
                  "amount": rng.gamma(2.0, 30.0, orders).round(2),
                  "returned": rng.random(orders) < 0.08}).to_csv(pathlib.Path(folder, "orders.csv"), index=False)


def whole_process(arguments, folder):
    """Wall seconds of one process from its start to its end, and its CPU
    seconds (user and system, from the kernel's accounting of the child)."""
    import subprocess

    start = time.perf_counter()
    child = subprocess.Popen(arguments, cwd=folder, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        raise subprocess.CalledProcessError(child.returncode, arguments)
    return wall, usage.ru_utime + usage.ru_stime


def run_first_scan(repeat):
    """An editor's first scan against the plain run, each a whole new
    process, alternated (which side goes first swaps each pair) so that a
    loaded machine slows both alike; medians and the spread of the pairs."""
    import statistics
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        write_first_scan_data(folder)
        plain = [sys.executable, str(FIRST_SCAN)]
        scan = [sys.executable, "-c", FIRST_SCAN_PROCESS, str(FIRST_SCAN)]
        whole_process(plain, folder), whole_process(scan, folder)  # warm the file cache
        pairs = []
        for index in range(repeat):
            if index % 2:
                scanned, plained = whole_process(scan, folder), whole_process(plain, folder)
            else:
                plained, scanned = whole_process(plain, folder), whole_process(scan, folder)
            pairs.append((plained, scanned))
    walls = sorted(scanned[0] / plained[0] for plained, scanned in pairs)
    cpus = sorted(scanned[1] / plained[1] for plained, scanned in pairs)
    quartiles = statistics.quantiles(walls, n=4) if len(walls) > 1 else walls * 3
    print(f"CPython {sys.version.split()[0]}; {FIRST_SCAN.name}, {repeat} pairs of whole processes: "
          f"plain {statistics.median(p[0] for p, _ in pairs):6.3f} s wall, "
          f"{statistics.median(p[1] for p, _ in pairs):6.3f} s CPU; "
          f"first scan {statistics.median(s[0] for _, s in pairs):6.3f} s wall, "
          f"{statistics.median(s[1] for _, s in pairs):6.3f} s CPU", flush=True)
    print(f"first scan / plain: median {statistics.median(walls):5.2f} wall "
          f"(quartiles {quartiles[0]:5.2f}-{quartiles[2]:5.2f}, range {walls[0]:5.2f}-{walls[-1]:5.2f}), "
          f"median {statistics.median(cpus):5.2f} CPU (range {cpus[0]:5.2f}-{cpus[-1]:5.2f})", flush=True)


def measure(repeat=4):
    """The churn pipeline: plain, scanned, and scanned through the pure-Python
    Bdb reference (one run: it is slow)."""
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    text = PIPELINE.read_text()
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    run = paired(text, repeat)
    reference = reference_scanner()
    start = time.perf_counter()
    reference.scan_code(text)
    referenced = time.perf_counter() - start
    return run.plain, run.traced, referenced, run.states


def selected_scripts(names):
    """The scripts of bench/pipelines and bench/pipelines/held_out whose names
    hold one of `names` (all without names)."""
    scripts = sorted(SCRIPTS.glob("*.py")) + sorted(HELD_OUT.glob("*.py"))
    return [path for path in scripts if not names or any(name in path.stem for name in names)]


def run_scripts(names, repeat):
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    print(f"CPython {sys.version.split()[0]}; wall seconds; warm scans by a new DebuggerCodeScanner each, "
          f"interleaved with plain runs ({repeat} pairs); first scan and first plain run in fresh interpreters", flush=True)
    for path in selected_scripts(names):
        fresh_plain, first = fresh_pair(path)
        run = paired(path.read_text(), repeat)
        label = ("held_out/" if path.parent == HELD_OUT else "") + path.name
        print(f"{label:<44} {run.states:5d} states   plain {run.plain:7.3f}   first scan {first:7.3f} "
              f"(fresh plain {fresh_plain:6.3f}, {first / fresh_plain:5.2f}x)   warm scan {run.traced:7.3f}   "
              f"warm / plain: best {run.traced / run.plain:5.2f}, median of pairs {run.wall_ratio:5.2f} wall, "
              f"{run.cpu_ratio:5.2f} CPU   collection after: plain {run.collections[0]:6.3f}, "
              f"scan {run.collections[1]:6.3f}",
              flush=True)


def run_scaled(repeat):
    """The tracer's cost on the vectorised held-out script and on the same
    script over a frame 10 times larger: the states are captured at the cost
    of a reference, so the ratio does not grow with the data."""
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    path, line, larger = SCALED
    text = path.read_text()
    assert line in text, f"{path.name} no longer holds the line that sets its size"
    runs = []
    for label, script in (("as written", text), ("frame x10", text.replace(line, larger))):
        run = paired(script, repeat)
        runs.append(run)
        print(f"{path.name} {label:<11} {run.states:4d} states   plain {run.plain:7.3f}   "
              f"warm scan {run.traced:7.3f}   median of pairs {run.wall_ratio:5.2f} wall, "
              f"{run.cpu_ratio:5.2f} CPU, {run.user_ratio:5.2f} user CPU   "
              f"collection after: plain {run.collections[0]:6.3f}, scan {run.collections[1]:6.3f}   "
              f"page faults: plain {run.faults[0]}, scan {run.faults[1]}; "
              f"system seconds: plain {run.system[0]:5.3f}, scan {run.system[1]:5.3f}", flush=True)
    written, larger_frame = runs
    print(f"frame x10 against as written: ratio {larger_frame.wall_ratio / written.wall_ratio:5.2f} times wall, "
          f"{larger_frame.user_ratio / written.user_ratio:5.2f} times user CPU; the tracer's added seconds "
          f"(best scan less best plain run) {written.traced - written.plain:6.3f} and "
          f"{larger_frame.traced - larger_frame.plain:6.3f}", flush=True)


# a data frame passed down a recursion DEPTH levels deep and returned up again
DEEP_RECURSION = """
import pandas as pd


def down(frame, level):
    if level == 0:
        return frame
    return down(frame, level - 1)


frame = pd.DataFrame({"a": [1, 2, 3]})
result = down(frame, DEPTH)
"""
DEPTHS = (500, 1000, 2000, 5000)


def run_depths(repeat):
    """The recursion at each depth, plain and scanned (paired): every level
    is a call capture of the frame and a return captured into the level
    above, so the scan's seconds per level stay flat while the tracer's work
    per call does not depend on the depth of the stack."""
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * max(DEPTHS)))
    first = None
    for depth in DEPTHS:
        run = paired(DEEP_RECURSION.replace("DEPTH", str(depth)), repeat)
        per_level = run.traced / depth
        first = first or per_level
        print(f"depth {depth:5d}   {run.states:5d} states   plain {run.plain / depth * 1e6:7.2f} us/level   "
              f"scan {per_level * 1e6:8.2f} us/level   scan / plain: median of pairs {run.wall_ratio:7.1f} wall   "
              f"scan per level against depth {DEPTHS[0]}: {per_level / first:5.2f}", flush=True)


def return_event_floor(names, repeat):
    """Plain runs against runs with a monitoring tool whose only event is
    PY_RETURN, everywhere, with `slice` for its callback (a built-in that
    takes the three arguments and returns neither DISABLE nor an error)."""
    monitoring = sys.monitoring
    tool = next(tool for tool in range(6) if monitoring.get_tool(tool) is None)
    for path in selected_scripts(names):
        code = compile(path.read_text(), "<string>", "exec")
        exec(code, {"__name__": "__main__"})
        plains, monitored = [], []
        for _ in range(repeat):
            start = time.perf_counter()
            exec(code, {"__name__": "__main__"})
            plains.append(time.perf_counter() - start)
            monitoring.use_tool_id(tool, "return-event floor")
            try:
                monitoring.register_callback(tool, monitoring.events.PY_RETURN, slice)
                monitoring.set_events(tool, monitoring.events.PY_RETURN)
                start = time.perf_counter()
                exec(code, {"__name__": "__main__"})
                monitored.append(time.perf_counter() - start)
            finally:
                monitoring.set_events(tool, 0)
                monitoring.register_callback(tool, monitoring.events.PY_RETURN, None)
                monitoring.free_tool_id(tool)
        print(f"{path.name:<34} plain {min(plains):7.3f} s   return events only {min(monitored):7.3f} s   "
              f"ratio {min(monitored) / min(plains):5.2f}", flush=True)


def run(best_of, report):
    run_scripts([], 3)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[:1] == ["--fresh"]:
        fresh_main(arguments[1], arguments[2])
    elif "--reference" in arguments:
        plain, traced, referenced, states = measure()
        print(f"tracer on {PIPELINE.name} ({states} states): plain {plain:.3f} s, scanner {traced:.3f} s, "
              f"pure-Python Bdb reference {referenced:.3f} s", flush=True)
        print(f"traced / plain {traced / plain:.2f}   reference / traced {referenced / traced:.2f}", flush=True)
    else:
        repeat = 3
        if "--repeat" in arguments:
            index = arguments.index("--repeat")
            repeat = int(arguments[index + 1])
            del arguments[index:index + 2]
        if "--return-events" in arguments:
            arguments.remove("--return-events")
            return_event_floor(arguments, repeat)
        elif "--depth" in arguments:
            run_depths(repeat)
        elif "--first-scan" in arguments:
            run_first_scan(repeat)
        elif "--scale" in arguments:
            run_scaled(repeat)
        else:
            run_scripts(arguments, repeat)
