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


def test_importing_the_detectors_leaves_the_root_logger_as_it_was():
    # a dependency of the rule miners configures the root logger when first imported
    code = ("import logging, sys; configured = sys.argv[1] == 'configured'\n"
            "if configured: logging.root.addHandler(logging.NullHandler())\n"
            "before = list(logging.root.handlers)\n"
            "import zorq_quorvel.engine.anomaly_detection.detectors\n"
            "import zorq_quorvel.engine.anomaly_detection.core.wrapper_classes\n"
            "logging.getLogger('other.library').info('seen')\n"
            "print(logging.root.handlers == before, 'niapy' in sys.modules)")
    for setting in ("fresh", "configured"):
        done = subprocess.run([sys.executable, "-c", code, setting], capture_output=True, text=True, timeout=120)
        assert done.stdout.strip() == "True True", (setting, done.stdout, done.stderr[-2000:])
        assert "seen" not in done.stderr
