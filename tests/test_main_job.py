"""The main job (examples/scan_sample.py) on a scratch store: every scan runs,
each line says in words what its issues found, each stored scan's kind is
the one the guide's table gives, and the store's time stamps raise no
deprecation warning."""
import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
GUIDE = REPO / "docs" / "guide" / "snapshots-and-scans.md"


def guide_kinds():
    """The stored kind of each snapshot scan, as the guide's table gives it."""
    text = GUIDE.read_text()
    table = text[text.index("| stored `type` | snapshot scans filed under it |"):].split("\n\n")[0]
    kinds = {}
    for row in table.splitlines()[2:]:
        kind, scans = [cell.strip() for cell in row.strip("|").split("|")]
        if "recommender" not in scans:
            kinds.update((name, kind) for name in re.findall(r"`(\w+)`", scans))
    return kinds


def test_main_job_reports_findings_in_words(tmp_path):
    env = dict(os.environ, ZORQ_QUORVEL_DSN=f"sqlite:///{tmp_path / 'core.db'}", PYTHONWARNINGS="default")
    done = subprocess.run([sys.executable, str(REPO / "examples" / "scan_sample.py")], capture_output=True,
                          text=True, env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "DeprecationWarning" not in done.stderr, done.stderr[-3000:]
    lines = {re.search(r"\b(scan_\w+|\w+_scan)\b", line).group(1): line
             for line in done.stdout.splitlines() if line.startswith("  ") and "segments," in line}
    assert "scan_drift_metrics" in lines and "scan_data_issues" in lines
    drift = lines["scan_drift_metrics"]
    # which feature, which measure, its value and the bound it crossed
    assert "found age: psi" in drift and "above 0.2" in drift, drift
    assert "_threshold" not in drift
    for operation, line in lines.items():
        assert "nothing found" in line or "found " in line, line
    # the comparison set is built as the base is: no protected column taken for a feature the base lacks,
    # no target typed apart
    assert "unrecognized feature" not in lines["scan_data_issues"], lines["scan_data_issues"]
    assert "types columns differently" not in done.stderr and "typed continuous" not in done.stderr, done.stderr
    assert "17 scans of snapshot" in done.stdout
    # the scans are stored in the order they ran, each under the kind the guide names
    ran = list(lines)
    stored = re.findall(r"^  Scan (\d+) +(\S+(?: \S+)*?) +completed", done.stdout, flags=re.M)
    assert [int(number) for number, _ in stored] == list(range(1, len(ran) + 1)), done.stdout
    kinds = guide_kinds()
    assert {operation: kind for operation, (_, kind) in zip(ran, stored)} == {operation: kinds[operation]
                                                                             for operation in ran}
