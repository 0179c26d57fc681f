"""The package's own calls into pandas, scikit-learn and NumPy raise none of
their warnings: every warning of the README's first example, of the main job
(examples/scan_sample.py) and of the bias-source scan is recorded, and none
is of those libraries' kinds (a warning class of theirs, a warning issued in
their code, a floating-point RuntimeWarning or a deprecation that reaches the
calling line)."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
LIBRARIES = ("pandas", "sklearn", "numpy")

# Runs the script named by argv[1] as __main__ with every warning shown once
# per occurrence, and writes what was shown to the JSON file argv[2].
RECORDER = """
import json, runpy, sys, warnings
shown = []
def record(message, category, filename, lineno, file=None, line=None):
    shown.append({"category": category.__name__, "module": category.__module__, "filename": filename,
                  "message": str(message)[:300]})
warnings.simplefilter("always")
warnings.showwarning = record
script, out = sys.argv[1], sys.argv[2]
sys.argv = [script]
try:
    runpy.run_path(script, run_name="__main__")
finally:
    with open(out, "w") as handle:
        json.dump(shown, handle)
"""

BIAS_SOURCES = """
import numpy as np, pandas as pd
from zorq_quorvel.core import projects
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import BiasDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.utils import load_sample

project = projects.open("bias sources")
params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
# the guide's coded census sample: every text column as its category codes
frame = load_sample("adult")
for column in frame.columns[frame.dtypes == object]:
    frame[column] = frame[column].astype("category").cat.codes
coded = BiasDatasetBuilder.from_dataframe(frame, target_feature="income", protected_feature="sex").build()
# a small table of unscaled numbers with a constant-free, skewed target
rng = np.random.RandomState(3)
table = pd.DataFrame({"a": rng.normal(size=600), "b": rng.normal(size=600) * 1000, "c": rng.randint(0, 3, 600)})
table["sex"] = np.arange(600) % 2
table["income"] = ((table["a"] + 0.8 * table["sex"] + 0.3 * rng.normal(size=600)) > 0.4).astype(int)
small = BiasDatasetBuilder.from_dataframe(table, target_feature="income", protected_feature="sex").build()
for name, dataset, model, arguments in [("coded", coded, DefaultLogisticRegression(), {}),
                                        ("small", small, None, {}),
                                        ("small, auto", small, DefaultLogisticRegression(), {"auto": True, "nr_groups": 5})]:
    snapshot = project.snapshots.create(name=name, dataset=dataset, model=model, bias_params=params)
    segments, issues, aggregates = snapshot.scan_bias_sources(**arguments)
    print(name, len(issues), "issues")
"""


def readme_first_example():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("## A first example", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def of_the_libraries(shown):
    """Whether a recorded warning is one of pandas', scikit-learn's or NumPy's."""
    if shown["module"].split(".")[0] in LIBRARIES:
        return True
    parts = pathlib.Path(shown["filename"]).parts
    if any(library in parts for library in LIBRARIES):
        return True
    # NumPy's floating-point warnings and pandas' deprecations are attributed
    # to the Python line that called into the package
    return shown["category"] in ("RuntimeWarning", "FutureWarning", "DeprecationWarning", "PendingDeprecationWarning")


def recorded(tmp_path, script_text=None, script=None):
    work = tmp_path / "work"
    work.mkdir()
    if script is None:
        script = work / "script.py"
        script.write_text(script_text, encoding="utf-8")
    recorder = tmp_path / "recorder.py"
    recorder.write_text(RECORDER, encoding="utf-8")
    out = tmp_path / "warnings.json"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), XDG_CONFIG_HOME=str(tmp_path / "config"),
               XDG_CACHE_HOME=str(tmp_path / "cache"), MPLBACKEND="Agg",
               ZORQ_QUORVEL_DSN=f"sqlite:///{tmp_path / 'core.db'}")
    for name in ("ZORQ_DSN", "ZORQ_LLM_ENABLED", "PYTHONWARNINGS"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, str(recorder), str(script), str(out)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout, json.loads(out.read_text())


@pytest.mark.parametrize("workload", ["readme", "main job", "bias sources"])
def test_no_warning_of_pandas_scikit_learn_or_numpy(tmp_path, workload):
    if workload == "readme":
        stdout, shown = recorded(tmp_path, readme_first_example())
        assert "ACCURACY METRICS ScanStatus.COMPLETED" in stdout  # the scans were read back
    elif workload == "main job":
        stdout, shown = recorded(tmp_path, script=REPO / "examples" / "scan_sample.py")
        assert "17 scans of snapshot" in stdout
    else:
        stdout, shown = recorded(tmp_path, BIAS_SOURCES)
        assert stdout.count("issues") == 3
    foreign = [entry for entry in shown if of_the_libraries(entry)]
    assert not foreign, "\n".join(f"{e['category']} ({e['filename']}): {e['message']}" for e in foreign[:10])
