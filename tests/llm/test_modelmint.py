"""varnholt.llm.modelmint: settings from a Roleprefs record, the cache key, the command-line block."""
from types import SimpleNamespace

import pytest
from langchain_openai import ChatOpenAI

from varnholt.utils.roleprefs import LLMConfig, Roleprefs

from ._mint_support import (  # noqa: F401  (fixtures)
    ALL_KEYS, GEMINI_KEY, OPENAI_KEY, XAI_KEY, Recorder, all_logs, clean_env, fresh, recorder, run_cli, settings,
)


@pytest.fixture
def mint(monkeypatch, settings):
    return fresh(monkeypatch, "varnholt.llm.modelmint")


@pytest.fixture
def no_flat_config(mint, monkeypatch):
    def refuse():
        raise AssertionError("the flat configuration was read")

    monkeypatch.setattr(mint, "load_config", refuse)


def record(**llm):
    return Roleprefs(llm=LLMConfig(**llm))


def test_record_supplies_provider_model_and_key(mint, no_flat_config, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-environment")
    client = mint.Modelmint.get_llm_model(config=record(model_name="gpt-4.1", api_key="sk-record-key-123456"))
    assert type(client) is ChatOpenAI
    assert (client.model_name, client.openai_api_key.get_secret_value()) == ("gpt-4.1", "sk-record-key-123456")
    assert mint.Modelmint.get_llm_model("openai", "gpt-4.1", record(api_key="sk-record-key-123456")) is client
    other = mint.Modelmint.get_llm_model(config=record(model_name="gpt-4.1", api_key="sk-another-key-98765"))
    assert other is not client  # another key, another client
    with pytest.raises(ValueError, match=r"^OPENAI_API_KEY must be provided for OpenAI LLM\.$"):
        mint.Modelmint.get_llm_model(config=record())  # no key in the record, none from elsewhere


@pytest.mark.parametrize("llm, model, base_url", [
    ({"provider": "ollama"}, "gemma3:27b", "http://127.0.0.1:11434"),  # the record never named a model
    ({"provider": "ollama", "model_name": ""}, "gemma3:27b", "http://127.0.0.1:11434"),
    ({"provider": "ollama", "model_name": "llama3.2", "api_base": "http://127.0.0.1:9999"}, "llama3.2",
     "http://127.0.0.1:9999"),
])
def test_record_for_ollama(mint, no_flat_config, all_logs, llm, model, base_url):
    client = mint.Modelmint.get_llm_model(config=record(**llm, api_key=OPENAI_KEY))
    assert (type(client).__name__, client.model, client.base_url) == ("Localmodel", model, base_url)
    if "model_name" not in llm:  # the line names the model the client got
        assert f"Creating LLM model: provider=ollama model={model}" in all_logs()
    assert not any(k in repr(client) for k in ALL_KEYS)


def test_record_key_goes_only_to_the_records_provider(mint, no_flat_config, monkeypatch, recorder):
    monkeypatch.setenv("XAI_API_KEY", "xai-from-environment")
    grok = mint.Modelmint.get_llm_model("grok", config=record(provider="grok", model_name="grok-3", api_key=XAI_KEY))
    assert grok.xai_api_key.get_secret_value() == XAI_KEY  # the record's, never the environment's

    openai_record = record(provider="openai", api_key=OPENAI_KEY)
    with pytest.raises(ValueError, match=r"^XAI_API_KEY must be provided for Grok LLM\.$"):
        mint.Modelmint.get_llm_model("grok", config=openai_record)
    with pytest.raises(ValueError, match=r"^GEMINI_API_KEY must be provided for Gemini LLM\.$"):
        mint.Modelmint.get_llm_model("gemini", config=openai_record)
    assert recorder.built == []
    ollama = mint.Modelmint.get_llm_model("ollama", config=openai_record)
    assert ollama.model == "gemma3:27b" and not any(k in repr(ollama) for k in ALL_KEYS)


def test_record_shapes(mint, no_flat_config, settings):
    shaped = SimpleNamespace(llm=SimpleNamespace(provider="openai", model_name="gpt-4.1", api_base=None),
                             get_api_key=lambda: OPENAI_KEY)
    assert type(mint.Modelmint.get_llm_model(config=shaped)) is ChatOpenAI

    bad = SimpleNamespace(llm=SimpleNamespace(provider=3, model_name="m", api_base=None), get_api_key=lambda: "")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        mint.Modelmint.get_llm_model(config=bad)
    bad.llm.provider, bad.llm.model_name = "openai", ["m"]
    with pytest.raises(TypeError, match="^Expected str, got list$"):
        mint.Modelmint.get_llm_model(config=bad)


def test_model_from_configuration_must_be_text(mint, settings):
    settings(OPENAI_API_KEY=OPENAI_KEY, OPENAI_MODEL=5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        mint.Modelmint.get_llm_model()
    assert mint.Modelmint._CACHE == {}


def test_falsy_record_counts_as_absent(mint, settings):
    settings(OPENAI_API_KEY=OPENAI_KEY, OPENAI_MODEL="gpt-4.1")

    class Empty:
        def __bool__(self):
            return False

    assert mint.Modelmint.get_llm_model(config=Empty()).model_name == "gpt-4.1"


def test_flat_configuration_model_and_host(mint, settings):
    settings(LLM_PROVIDER="ollama", OPENAI_MODEL="gpt-4o", **{"OLLAMA.HOST": "http://127.0.0.1:9"})
    default = mint.Modelmint.get_llm_model()
    assert (default.model, default.base_url) == ("gemma3:27b", "http://127.0.0.1:9")
    named = mint.Modelmint.get_llm_model(llm_model="llama3.2")
    assert named.model == "llama3.2" and named is not default
    settings(LLM_PROVIDER="ollama", **{"OLLAMA.HOST": ""})
    assert mint.Modelmint.get_llm_model(llm_model="qwen3").base_url == "http://127.0.0.1:11434"


def test_cache_hit_logs_nothing_and_miss_logs_creation(mint, settings, all_logs):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    with pytest.raises(ValueError):
        mint.Modelmint.get_llm_model("grok")
    with pytest.raises(ValueError):
        mint.Modelmint.get_llm_model("grok")
    assert all_logs().count("Creating LLM model: provider=grok model=grok-2-1212") == 2
    client = mint.Modelmint.get_llm_model()
    count = len(all_logs())
    assert mint.Modelmint.get_llm_model() is client and len(all_logs()) == count
    # the key is in the cache key only as a digest
    ((provider, model, key),) = mint.Modelmint._CACHE
    assert (provider, model) == ("openai", "o4-mini") and OPENAI_KEY not in key and key.startswith("sha256:")


def test_unparsable_temperature_is_logged_and_raised(mint, settings, monkeypatch, all_logs):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    monkeypatch.setenv("TEMPERATURE", "warm")
    with pytest.raises(ValueError, match="could not convert string to float: 'warm'"):
        mint.Modelmint.get_llm_model("openai", "gpt-4")
    assert "Failed to create OpenAI LLM: could not convert string to float: 'warm'" in all_logs()
    assert mint.Modelmint._CACHE == {}


def test_loads_and_serves_without_roleprefs(run_python):
    code = (
        "import builtins\n"
        "real = builtins.__import__\n"
        "def imp(name, *a, **k):\n"
        "    if name == 'varnholt.utils.roleprefs': raise ImportError('gone')\n"
        "    return real(name, *a, **k)\n"
        "builtins.__import__ = imp\n"
        "from varnholt.llm import modelmint\n"
        "print(modelmint.Roleprefs, modelmint.Modelmint.get_llm_model('ollama').model)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None gemma3:27b\n"


def test_command_line_block(fake_openai, tmp_path):
    env = {"OPENAI_API_KEY": OPENAI_KEY, "OPENAI_BASE_URL": fake_openai.base_url}
    ran = run_cli("modelmint", env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.startswith("OpenAI LLM: ") and "model_name='o4-mini'" in ran.stdout
    assert "Creating LLM model: provider=openai model=o4-mini" in ran.stderr
    assert OPENAI_KEY not in ran.stdout + ran.stderr

    skipped = run_cli("modelmint", {}, tmp_path)
    assert skipped.returncode == 0, skipped.stderr
    assert skipped.stdout == "Skipping OpenAI test: OPENAI_API_KEY must be provided for OpenAI LLM.\n"


@pytest.mark.parametrize("provider, key", [("openai", OPENAI_KEY), ("gemini", GEMINI_KEY), ("grok", None)])
def test_record_converted_from_flat_configuration(mint, settings, recorder, provider, key):
    # The converted record holds its own provider's key only; the factory sends it nowhere else
    # and, on the record's road, looks for no key of its own.
    settings(LLM_PROVIDER=provider, OPENAI_API_KEY=OPENAI_KEY, GEMINI_API_KEY=GEMINI_KEY, XAI_API_KEY=XAI_KEY)
    record = Roleprefs.from_legacy_config()
    if key is None:
        with pytest.raises(ValueError, match=r"^XAI_API_KEY must be provided for Grok LLM\.$"):
            mint.Modelmint.get_llm_model(config=record)
        return
    client = mint.Modelmint.get_llm_model(config=record)
    sent = client.kwargs["api_key"] if provider == "gemini" else client.openai_api_key.get_secret_value()
    assert sent == key
    with pytest.raises(ValueError, match="must be provided"):  # another provider: no key from this record
        mint.Modelmint.get_llm_model("gemini" if provider == "openai" else "openai", config=record)
