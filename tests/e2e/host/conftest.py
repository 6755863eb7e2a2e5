"""The tests in this directory run on the host and start sandboxes themselves."""

import os
from pathlib import Path

import pytest


@pytest.fixture(scope="session", autouse=True)
def _inside_sandbox():
    """Replaces the parent directory's check: these tests must run outside any sandbox."""
    if os.environ.get("MAILVANE_SANDBOX"):
        pytest.exit("tests/e2e/host runs on the host, not inside scripts/sandbox", returncode=2)


@pytest.fixture(scope="session")
def sandbox_script():
    root = os.environ.get("MAILVANE_SOURCE_DIR") or Path(__file__).resolve().parents[3]
    script = Path(root, "scripts", "sandbox")
    assert os.access(script, os.X_OK), f"{script} is missing or not executable"
    return str(script)
