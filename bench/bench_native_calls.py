"""The cost of calling the package's native functions from Python: a method
of the scan results' store (a dictionary lookup behind a signature-checked
native method), called on an instance (`store.method(...)`), against a Python method of a class
doing the same lookup. The tracer and the lineage records call such methods
by the hundred thousand per scan.

    python bench/bench_native_calls.py       or through bench/run.py"""
import time

CALLS = 300_000


class PlainStore:
    def __init__(self):
        self._all_objects = {}

    def get_state_by_id_and_func_stack(self, object_id, func_stack):
        return self._all_objects.get((object_id, func_stack))


def timed(store, calls=CALLS):
    stack = ("main",)
    start = time.perf_counter()
    for identity in range(calls):
        store.get_state_by_id_and_func_stack(identity, stack)
    return time.perf_counter() - start


def run(best_of, report):
    from zorq_quorvel.engine.implementations.scanner.scan_results import CodeScannerResult

    native, plain = CodeScannerResult(), PlainStore()
    assert native.get_state_by_id_and_func_stack(1, ("main",)) is None
    ours = min(timed(native) for _ in range(5))
    reference = min(timed(plain) for _ in range(5))
    report(f"native method call x {CALLS:,} (per call {ours / CALLS * 1e6:.2f} us)", ours, reference,
           "(reference: the same lookup as a Python method)")


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)
