import pytest

SETTINGS_ENV = ["OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "LLM_PROVIDER",
                "OLLAMA_HOST", "OLLAMA_MODEL", "VARNHOLT_CONFIG", "TEMPERATURE"]
OPENAI_KEY = "sk-agentcore-0123456789"


@pytest.fixture
def mint(monkeypatch, tmp_path):
    """mint(provider, service): the chat model the factory builds for `provider`, talking to `service`."""
    from varnholt.llm import modelmint

    for name in SETTINGS_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)  # no stray ./varnholt.toml
    monkeypatch.setattr(modelmint.Modelmint, "_CACHE", {})

    def build(provider, service):
        if provider == "openai":
            monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
            monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
        else:
            monkeypatch.setenv("OLLAMA_HOST", service.base_url)
        return modelmint.Modelmint.get_llm_model(provider)

    return build
