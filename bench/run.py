"""Runs every benchmark module of this folder (bench_*.py), or those whose
name holds one of the words given, and prints each result as a ratio:
reference time / our time (above 1: we are faster). A module is run through
its run(best_of, report), or, when it is written as a program, its main()."""
import importlib.util
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).parent


def best_of(fn, repeat=5, number=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, ours, reference, note=""):
    ratio = reference / ours if ours > 0 else float("inf")
    print(f"{name:<58} ours {ours * 1e3:9.3f} ms   reference {reference * 1e3:9.3f} ms   "
          f"ratio {ratio:7.2f}x {note}", flush=True)
    return ratio


def main(selected):
    sys.path.insert(0, str(HERE))
    for path in sorted(HERE.glob("bench_*.py")):
        if selected and not any(s in path.stem for s in selected):
            continue
        # a module sees its own path as its arguments, not this runner's
        # selection words (some read sys.argv for their sizes)
        arguments, sys.argv = sys.argv, [str(path)]
        try:
            spec = importlib.util.spec_from_file_location(path.stem, path)
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            print(f"== {path.stem}")
            if hasattr(mod, "run"):
                mod.run(best_of, report)
            else:  # a benchmark written as a program
                mod.main()
        finally:
            sys.argv = arguments


if __name__ == "__main__":
    main(sys.argv[1:])
