"""The main job (examples/scan_sample.py) on a scratch store: every scan runs,
each line says in words what its issues found, and the store's time stamps
raise no deprecation warning."""
import os
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]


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
    assert "17 scans of snapshot" in done.stdout
