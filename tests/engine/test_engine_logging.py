import subprocess
import sys


def test_importing_the_engine_sets_the_root_level_to_info():
    code = "import logging; import zorq_quorvel.engine; print(logging.getLogger().level == logging.INFO)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "True", done.stderr
