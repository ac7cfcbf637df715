import os
import subprocess
import sys

import pytest

_SCRUBBED = ("VARNHOLT_", "OPENAI_", "GOOGLE_", "GEMINI_", "VH_", "OLLAMA_", "XAI_")


@pytest.fixture
def run_cli(tmp_path):
    """Run `python -m varnholt <leaf>` in a clean environment (no keys, no config)."""

    def run(leaf, env=None, timeout=60):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(_SCRUBBED)}
        full_env.update(env or {})
        return subprocess.run([sys.executable, "-m", "varnholt", leaf], capture_output=True, text=True,
                              env=full_env, timeout=timeout, cwd=tmp_path)

    return run


@pytest.fixture
def config_file(tmp_path):
    """Write a TOML configuration file; returns its path for VARNHOLT_CONFIG."""

    def write(text):
        path = tmp_path / "varnholt.toml"
        path.write_text(text)
        return str(path)

    return write
