import logging

import pytest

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
