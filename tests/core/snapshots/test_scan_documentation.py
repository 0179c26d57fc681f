"""Every scan operation of a snapshot documents what it measures, each of its
parameters with the default the call really uses, and the three frames it
returns; the entry points a user starts from are documented too."""
import inspect

import pytest

from zorq_quorvel.core import projects
from zorq_quorvel.core.snapshots.snapshots import Snapshot, SnapshotManager
from zorq_quorvel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

SCANS = sorted(name for name in dir(Snapshot) if name.startswith("scan_") or name.endswith("_scan"))


def test_every_scan_is_listed():
    assert len(SCANS) >= 27


@pytest.mark.parametrize("name", SCANS)
def test_scan_docstring_names_its_parameters_defaults_and_frames(name):
    operation = getattr(Snapshot, name)
    doc = inspect.getdoc(operation)
    assert doc, f"{name} has no docstring"
    summary = doc.split("\n\n")[0]
    assert len(summary) > 40, summary
    for parameter in list(inspect.signature(operation).parameters.values())[1:]:
        shown = parameter.name if parameter.kind is not parameter.VAR_KEYWORD else f"**{parameter.name}"
        if parameter.default is not parameter.empty:
            shown += f"={parameter.default!r}"
        assert f"    {shown}" in doc, f"{name}: {shown} not documented"
    for frame in ("segments:", "issues:", "aggregates:"):
        assert frame in doc


@pytest.mark.parametrize("entry", [projects.open, SnapshotManager.create, DebuggerCodeScanner.scan_code])
def test_entry_points_are_documented(entry):
    doc = inspect.getdoc(entry)
    for parameter in inspect.signature(entry).parameters:
        if parameter != "self":
            assert parameter in doc, f"{entry.__qualname__}: {parameter}"
