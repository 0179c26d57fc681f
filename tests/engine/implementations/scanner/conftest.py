"""Fixtures of the code scanner's tests."""
import pytest

from zorq_quorvel.engine.implementations.scanner import DebuggerCodeScanner


@pytest.fixture(scope="module")
def scanner():
    return DebuggerCodeScanner()
