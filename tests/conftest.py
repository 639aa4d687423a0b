import subprocess
import sys
import textwrap

import pytest

import tracker


@pytest.fixture
def restore_logger():
    """Puts the module logger back after a test that installs its own."""
    saved = tracker._logger
    yield
    tracker.set_logger(saved)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (same environment); returns the completed process."""

    def run(source):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)],
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run
