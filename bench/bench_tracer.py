"""The code scanner's tracer on the pipeline scripts of bench/pipelines
(pandas merges, group-bys, pivots, row-wise and per-group lambdas, many
short helper calls, scikit-learn fits): each script run untraced and scanned
by DebuggerCodeScanner, interleaved, in one process.

    python bench/bench_tracer.py [--repeat N] [NAME...]   traced / plain per script
    python bench/bench_tracer.py --reference               the churn pipeline also
        scanned through a pure-Python bdb.Bdb reference of the same semantics
        (Bdb's own trace_dispatch and Python hooks calling the same capture
        operations): reference / traced
    python bench/bench_tracer.py --return-events [NAME...]  (CPython 3.12+) each
        script plain and with nothing but a sys.monitoring return event for
        every Python function, its callback a built-in: the floor of a tool
        that must see the returns into user frames

Prints traced / plain (the tracer's cost; the goal is at most 1.5 on every
script). Numeric libraries may use several threads; the scanned code runs in
one, so a loaded machine's ratio is the more telling one with OMP_NUM_THREADS
set alike for both sides (they always share it here)."""
import bdb
import logging
import pathlib
import sys
import time
from collections.abc import Generator, Sequence

SCRIPTS = pathlib.Path(__file__).parent / "pipelines"
PIPELINE = SCRIPTS / "churn_pipeline.py"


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


def paired(text, repeat):
    """Plain and traced runs of one script, interleaved (a loaded machine slows
    both alike), after one warm-up run of each: the best wall time of each
    side, the median over the pairs of the wall-time ratio and of the ratio
    of the process's CPU time (steadier on a shared machine), and the first
    scan of the process (which parses the script for the first time) against
    the best plain run."""
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    def timed(run):
        wall, cpu = time.perf_counter(), time.process_time()
        run()
        return time.perf_counter() - wall, time.process_time() - cpu

    plain_code = compile(text, "<string>", "exec")
    scanner = DebuggerCodeScanner()
    exec(plain_code, {"__name__": "__main__"})
    first = time.perf_counter()
    states = len(scanner.scan_code(text).values)
    first = time.perf_counter() - first
    plains, traceds = [], []
    for _ in range(repeat):
        plains.append(timed(lambda: exec(plain_code, {"__name__": "__main__"})))
        traceds.append(timed(lambda: scanner.scan_code(text)))

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    wall_ratio = median(traced[0] / plain[0] for plain, traced in zip(plains, traceds))
    cpu_ratio = median(traced[1] / plain[1] for plain, traced in zip(plains, traceds))
    best_plain = min(plain[0] for plain in plains)
    return best_plain, min(traced[0] for traced in traceds), wall_ratio, cpu_ratio, first / best_plain, states


def measure(repeat=4):
    """The churn pipeline: plain, scanned, and scanned through the pure-Python
    Bdb reference (one run: it is slow)."""
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    text = PIPELINE.read_text()
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    plain, traced, _, _, _, states = paired(text, repeat)
    reference = reference_scanner()
    start = time.perf_counter()
    reference.scan_code(text)
    referenced = time.perf_counter() - start
    return plain, traced, referenced, states


def selected_scripts(names):
    """The scripts of bench/pipelines whose names hold one of `names` (all without names)."""
    scripts = sorted(SCRIPTS.glob("*.py"))
    return [path for path in scripts if not names or any(name in path.stem for name in names)]


def run_scripts(names, repeat):
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    for path in selected_scripts(names):
        plain, traced, wall_ratio, cpu_ratio, first_ratio, states = paired(path.read_text(), repeat)
        print(f"{path.name:<34} {states:5d} states   plain {plain:7.3f} s   scanner {traced:7.3f} s   "
              f"traced / plain: best {traced / plain:5.2f}, median of pairs {wall_ratio:5.2f} wall, "
              f"{cpu_ratio:5.2f} CPU; first scan of the process {first_ratio:5.2f}", flush=True)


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
    if "--reference" in arguments:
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
        else:
            run_scripts(arguments, repeat)
