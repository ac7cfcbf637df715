import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Run a Python snippet in a fresh interpreter; returns CompletedProcess."""

    def run(code, env=None, timeout=60, cwd=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=timeout,
            cwd=cwd or tmp_path,
        )

    return run
