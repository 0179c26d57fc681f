"""The code scanner's tracer on a realistic pandas / scikit-learn pipeline
script (bench/pipelines/churn_pipeline.py): the script run untraced, the
same script scanned by DebuggerCodeScanner (native trace function), and
scanned through a pure-Python bdb.Bdb reference of the same semantics (Bdb's
own trace_dispatch and Python hooks calling the same capture operations).

Prints traced / plain (the tracer's cost; the goal is at most 1.3) and
reference / traced (how much the native trace function saves)."""
import bdb
import logging
import pathlib
import sys
import time
from collections.abc import Generator, Sequence

PIPELINE = pathlib.Path(__file__).parent / "pipelines" / "churn_pipeline.py"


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


def measure(repeat=4):
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    text = PIPELINE.read_text()
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)

    def timed(run):
        start = time.perf_counter()
        run()
        return time.perf_counter() - start

    plain_code = compile(text, "<string>", "exec")
    scanner = DebuggerCodeScanner()
    reference = reference_scanner()
    # interleaved runs, best of each: a loaded machine slows all three alike
    plain = traced = float("inf")
    for _ in range(repeat):
        plain = min(plain, timed(lambda: exec(plain_code, {"__name__": "__main__"})))
        traced = min(traced, timed(lambda: scanner.scan_code(text)))
    referenced = timed(lambda: reference.scan_code(text))
    states = len(scanner.scan_code(text).values)
    return plain, traced, referenced, states


def run(best_of, report):
    plain, traced, referenced, states = measure()
    print(f"tracer on {PIPELINE.name} ({states} states): plain {plain:.3f} s, scanner {traced:.3f} s, "
          f"pure-Python Bdb reference {referenced:.3f} s", flush=True)
    print(f"traced / plain {traced / plain:.2f}   reference / traced {referenced / traced:.2f}", flush=True)


if __name__ == "__main__":
    run(None, None)
