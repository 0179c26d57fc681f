import subprocess
import sys


def test_importing_the_engine_sets_the_root_level_to_info():
    code = "import logging; import zorq_quorvel.engine; print(logging.getLogger().level == logging.INFO)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "True", done.stderr


def test_importing_the_engine_configures_logging_once():
    code = ("import logging, sys; logging.basicConfig(level=logging.WARNING, stream=sys.stdout); "
            "import zorq_quorvel.engine; root = logging.getLogger(); "
            "print(root.level == logging.WARNING, len(root.handlers))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "True 1", done.stderr


def test_importing_the_engine_adds_no_handler():
    # other libraries' INFO lines stay unwritten until the program configures logging
    fresh = ("import logging; import zorq_quorvel.engine; logging.getLogger('x').info('seen'); "
             "print(len(logging.getLogger().handlers))")
    done = subprocess.run([sys.executable, "-c", fresh], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "0", done.stderr
    assert "seen" not in done.stderr
