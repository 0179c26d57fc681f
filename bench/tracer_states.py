"""The states the code scanner records for a set of pipeline scripts, written
as canonical JSON, and compared between two installs of the package.

    python bench/tracer_states.py dump [--trace-function] SCRIPT...   JSON of each scan on stdout
    python bench/tracer_states.py compare [--reference-python PY | --trace-function] [SCRIPT...]

`compare` dumps the scripts (each side with PYTHONHASHSEED=0 unless it is
set: a call record's function name is the first of a set of texts) (by default every script of bench/pipelines and
of the scanner tests' pipelines) with this interpreter and with the
reference interpreter (by default main's venv, /work/main/.venv/bin/python;
PYTHONPATH passes through, so a reference install may also come from a
folder on it), and prints the first differences per script. Exit status 1
when any script differs.

Everything random in a record is replaced: state ids by the state's position
in the scan, identities by nothing; call-site digests stay (they depend on
the script's text and on the interpreter's bytecode, so two installs are
compared on one Python version).

With --trace-function, `dump` scans under the trace function even where the
scanner would take its events from sys.monitoring (CPython 3.12 and later),
and `compare` takes that dump of this interpreter for the reference: the
two ways of tracing must record the same states."""
import argparse
import json
import logging
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
TEST_PIPELINES = HERE.parent / "tests" / "engine" / "implementations" / "scanner" / "pipelines"


def default_scripts():
    scripts = sorted((HERE / "pipelines").glob("*.py"))
    scripts += [path for path in sorted(TEST_PIPELINES.glob("*_pipeline.py"))]
    return scripts


def canonical_scan(script):
    from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner

    path = pathlib.Path(script).resolve()
    scan_globals = {"__name__": "__main__", "PIPELINE_FOLDER": str(path.parent)}
    result = DebuggerCodeScanner().scan_code(path.read_text(), scan_globals=scan_globals)
    states = list(result.values)
    position = {state.state_id: index for index, state in enumerate(states)}

    def ref(state):
        return position.get(state.state_id, f"outside:{type(state).__name__}")

    def refs(collection):
        return sorted((ref(state) for state in collection), key=str)

    records = []
    for state in states:
        record = {
            "kind": type(state).__name__,
            "names": sorted(state.names),
            "state_name": state.state_name,
            "line_no": state.line_no,
            "func_stack": list(state.func_stack),
            "value_type": type(state.value).__name__,
            "node": None if state.node is None else state.node.as_string(),
            "node_kind": None if state.node is None else type(state.node).__name__,
        }
        mapping = state.parent_func_mapping
        if mapping is not None:
            arguments = sorted(str(position.get(argument, "outside")) for argument in mapping.function_arguments)
            record["mapping"] = {"function_name": mapping.function_name, "arguments": arguments}
        if hasattr(state, "parent"):
            record["parents"] = refs(state.parent)
            record["children"] = refs(state.children)
        if hasattr(state, "datastate_type"):
            record["datastate_type"] = str(state.datastate_type)
        if type(state).__name__ == "ModelState":
            record["training_dataset"] = None if state.training_dataset is None else ref(state.training_dataset)
            record["training_labels"] = None if state.training_labels is None else ref(state.training_labels)
            record["validation_dataset"] = [ref(item) for item in state.validation_dataset]
            record["validation_labels"] = [ref(item) for item in state.validation_labels]
        records.append(record)
    lineage = result.create_full_lineage_graph(format="dot")
    for state in states:
        lineage = lineage.replace(state.state_id.hex, f"S{position[state.state_id]}")
        lineage = lineage.replace(str(state.state_id), f"S{position[state.state_id]}")
    # the remaining identifiers (of call records) numbered in order of appearance
    call_ids = {}
    lineage = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                     lambda match: call_ids.setdefault(match.group(0), f"C{len(call_ids)}"), lineage)
    # edges leaving one function node come out in set order: sort each run of edge lines
    lines, edges = [], []
    for line in lineage.splitlines():
        if " -> " in line:
            edges.append(line)
            continue
        lines += sorted(edges) + [line]
        edges = []
    lines += sorted(edges)
    return {
        "states": records,
        "dataframes": sorted(result.list_dataframes()),
        "models": sorted(result.list_models()),
        "lineage": lines,
    }


def dump(scripts, trace_function=False):
    logging.getLogger("zorq_quorvel").setLevel(logging.ERROR)
    if trace_function:
        from zorq_quorvel.engine.implementations.scanner import DebuggerImplementation

        DebuggerImplementation._monitoring = False
    output = {}
    for script in scripts:
        path = pathlib.Path(script).resolve()
        previous = os.getcwd()
        os.chdir(path.parent)
        try:
            output[str(script)] = canonical_scan(path)
        finally:
            os.chdir(previous)
    json.dump(output, sys.stdout, indent=1, sort_keys=True, default=str)


def dumped(python, scripts, trace_function=False):
    # The function name of a call record is the first of a set of texts, so
    # both sides hash text alike.
    environment = dict(os.environ)
    environment.setdefault("PYTHONHASHSEED", "0")
    options = ["--trace-function"] if trace_function else []
    completed = subprocess.run([python, __file__, "dump", *options, *map(str, scripts)], capture_output=True, text=True,
                               env=environment, check=False)
    if completed.returncode != 0:
        raise SystemExit(f"{python} failed to scan:\n{completed.stderr[-3000:]}")
    return json.loads(completed.stdout)


def first_differences(reference, ours, path="", limit=5):
    found = []
    if type(reference) is not type(ours):
        return [f"{path}: {reference!r} != {ours!r}"]
    if isinstance(reference, dict):
        for key in sorted(set(reference) | set(ours)):
            if key not in reference or key not in ours:
                found.append(f"{path}/{key}: only in {'ours' if key in ours else 'reference'}")
            else:
                found += first_differences(reference[key], ours[key], f"{path}/{key}", limit)
            if len(found) >= limit:
                break
    elif isinstance(reference, list):
        if len(reference) != len(ours):
            found.append(f"{path}: {len(reference)} items != {len(ours)} items")
        for index, (left, right) in enumerate(zip(reference, ours)):
            found += first_differences(left, right, f"{path}[{index}]", limit)
            if len(found) >= limit:
                break
    elif reference != ours:
        found.append(f"{path}: {reference!r} != {ours!r}")
    return found[:limit]


def compare(reference_python, scripts, trace_function=False):
    reference = dumped(sys.executable, scripts, True) if trace_function else dumped(reference_python, scripts)
    ours = dumped(sys.executable, scripts)
    differing = 0
    for script in scripts:
        key = str(script)
        differences = [line for section in sorted(ours[key])
                       for line in first_differences(reference[key].get(section), ours[key][section], "/" + section)]
        states = len(ours[key]["states"])
        if differences:
            differing += 1
            print(f"DIFFERENT {pathlib.Path(script).name} ({states} states)")
            for line in differences:
                print("   ", line)
        else:
            print(f"same      {pathlib.Path(script).name} ({states} states, {len(ours[key]['lineage'])} lineage lines)")
    return differing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    dump_command = commands.add_parser("dump")
    dump_command.add_argument("--trace-function", action="store_true")
    dump_command.add_argument("scripts", nargs="+")
    compare_command = commands.add_parser("compare")
    compare_command.add_argument("--reference-python", default="/work/main/.venv/bin/python")
    compare_command.add_argument("--trace-function", action="store_true",
                                 help="compare with this interpreter scanning under the trace function")
    compare_command.add_argument("scripts", nargs="*")
    arguments = parser.parse_args()
    if arguments.command == "dump":
        dump(arguments.scripts, arguments.trace_function)
        return 0
    scripts = [pathlib.Path(script) for script in arguments.scripts] or default_scripts()
    return 1 if compare(arguments.reference_python, scripts, arguments.trace_function) else 0


if __name__ == "__main__":
    sys.exit(main())
