import logging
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


def assert_key_hidden(model, key, caplog):
    """The key appears in no repr, str, serialisation, LangChain dump or captured log line."""
    from langchain_core.load import dumps

    texts = [repr(model), str(model), dumps(model), str(model.model_dump()),
             model.model_dump_json(exclude={"chat_model", "logger"})]
    texts += [r.getMessage() for r in caplog.records] + [caplog.text]
    assert not [t for t in texts if key in t]
    assert "api_key" not in model.model_dump()

XAI_KEY = "xai-secret-key-0123456789"


@pytest.fixture
def xai_env(monkeypatch, fake_openai):
    """ChatXAI clients built from here on talk to the local fake; no key in the environment."""
    monkeypatch.setenv("XAI_API_BASE", fake_openai.base_url)
    for name in ("XAI_API_KEY", "VH_GROK_LOG_LEVEL", "VH_GROK_LOG_CONTENT", "VH_GROK_LOG_TRUNCATE", "VH_GROK_LOG_JSON"):
        monkeypatch.delenv(name, raising=False)
    return fake_openai


@pytest.fixture
def lines(caplog):
    """Messages logged by the given logger name, formatted as the logging facility would."""
    caplog.set_level(logging.DEBUG)

    def of(name):
        return [r.getMessage() for r in caplog.records if r.name == name]

    return of
