"""What both chat-model factories do alike: which client, which model, which key."""
import collections
import importlib
import re
import sys
import threading
import time

import pytest
from langchain_openai import ChatOpenAI

from tests.fakes.server import Reply

from ._mint_support import (  # noqa: F401  (fixtures)
    ALL_KEYS, GEMINI_KEY, OPENAI_KEY, XAI_KEY, Recorder, all_logs, clean_env, factory, recorder, settings,
)

MISSING_KEY = {
    "varnholt.llm.modelmint": {
        "openai": "OPENAI_API_KEY must be provided for OpenAI LLM.",
        "grok": "XAI_API_KEY must be provided for Grok LLM.",
        "gemini": "GEMINI_API_KEY must be provided for Gemini LLM.",
    },
    "varnholt.llm.modelmintlite": {
        "openai": "OPENAI_API_KEY must be provided for Chatgate LLM.",
        "grok": "XAI_API_KEY must be provided for Grok LLM.",
        "gemini": "GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM.",
    },
}

KEYS = {"OPENAI_API_KEY": OPENAI_KEY, "XAI_API_KEY": XAI_KEY, "GEMINI_API_KEY": GEMINI_KEY}


class FlatConfig:
    """A configuration object of the shape load_config returns."""

    def __init__(self, values):
        self._config = dict(values)

    def get(self, key, default=None):
        return self._config.get(key, default)


def model_of(client):
    if isinstance(client, Recorder):
        return client.kwargs["model"]
    return getattr(client, "model_name", None) or client.model


def key_of(client):
    if isinstance(client, Recorder):
        return client.kwargs["api_key"]
    for field in ("openai_api_key", "xai_api_key"):
        if getattr(client, field, None) is not None:
            return getattr(client, field).get_secret_value()
    return None


def test_default_call_builds_the_openai_client_once(factory, settings, fake_openai, monkeypatch):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    monkeypatch.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    client = factory.Modelmint.get_llm_model()
    assert type(client) is ChatOpenAI
    assert (client.model_name, client.temperature) == ("o4-mini", None)
    assert factory.Modelmint.get_llm_model() is client
    assert factory.Modelmint(1, x=2).get_llm_model(None, None) is client
    assert factory.Modelmint() is factory.Modelmint("ignored")

    assert client.invoke("hi").content == "echo: hi"
    request = fake_openai.chat_requests()[0]
    assert request.headers["authorization"] == f"Bearer {OPENAI_KEY}"
    assert request.body["model"] == "o4-mini"


# Each provider gets its own model setting and default, and its own key.
@pytest.mark.parametrize("provider, flat, model", [
    ("ollama", {"OPENAI_MODEL": "gpt-4o"}, "gemma3:27b"),
    ("ollama", {"OPENAI_MODEL": "gpt-4o", "OLLAMA.MODEL": "llama3.2"}, "llama3.2"),
    ("openai", {"OLLAMA.MODEL": "llama3.2"}, "o4-mini"),
    ("openai", {"OPENAI_MODEL": "gpt-4.1", "OLLAMA.MODEL": "llama3.2"}, "gpt-4.1"),
    ("grok", {"OPENAI_MODEL": "gpt-4.1"}, "grok-2-1212"),
    ("grok", {"GROK_MODEL": "grok-3"}, "grok-3"),
    ("gemini", {"OPENAI_MODEL": "gpt-4.1"}, "gemini-3-pro-preview"),
    ("gemini", {"GEMINI_MODEL": "gemini-2.5-flash"}, "gemini-2.5-flash"),
])
@pytest.mark.parametrize("named", ["argument", "configured"])
def test_provider_chooses_client_model_and_key(factory, settings, recorder, provider, flat, model, named):
    settings({**KEYS, **flat, **({} if named == "argument" else {"LLM_PROVIDER": provider})})
    client = factory.Modelmint.get_llm_model(provider if named == "argument" else None)
    kind = {"ollama": "Localmodel", "openai": "ChatOpenAI", "grok": "LoggingChatXAI", "gemini": "Recorder"}
    assert type(client).__name__ == kind[provider]
    assert model_of(client) == model
    own = {"openai": OPENAI_KEY, "grok": XAI_KEY, "gemini": GEMINI_KEY, "ollama": None}[provider]
    assert key_of(client) == own
    if provider == "ollama":
        assert client.base_url == "http://127.0.0.1:11434"
        assert not any(k in repr(client) for k in ALL_KEYS)


def test_each_service_receives_only_its_own_key(factory, settings, fake_openai, fake_ollama, fake_gemini,
                                                monkeypatch):
    settings({**KEYS, "OLLAMA.HOST": fake_ollama.base_url})
    monkeypatch.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    monkeypatch.setenv("XAI_API_BASE", fake_openai.base_url)
    for provider in ("openai", "grok", "ollama"):
        assert "echo: hello" in factory.Modelmint.get_llm_model(provider).invoke("hello").content
    assert factory.Modelmint.get_llm_model("gemini").invoke("hello") == "echo: hello"

    openai_call, grok_call = fake_openai.chat_requests()
    assert openai_call.headers["authorization"] == f"Bearer {OPENAI_KEY}"
    assert grok_call.headers["authorization"] == f"Bearer {XAI_KEY}"
    (ollama_call,) = fake_ollama.chat_requests()
    assert ollama_call.body["model"] == "gemma3:27b"
    assert "authorization" not in ollama_call.headers
    assert not any(k in str(ollama_call) for k in ALL_KEYS)
    (gemini_call,) = fake_gemini.requests
    assert gemini_call.headers["x-goog-api-key"] == GEMINI_KEY
    assert not any(k in str(gemini_call) for k in (OPENAI_KEY, XAI_KEY))


@pytest.mark.parametrize("provider", ["openai", "grok", "gemini"])
def test_missing_key_is_refused_and_nothing_cached(factory, settings, recorder, provider):
    with pytest.raises(ValueError) as err:
        factory.Modelmint.get_llm_model(provider)
    assert str(err.value) == MISSING_KEY[factory.__name__][provider]
    assert factory.Modelmint._CACHE == {} and recorder.built == []


def test_key_sources(factory, recorder, monkeypatch):
    # A substituted configuration: the real one also lets the environment override its file.
    configured = {"XAI_API_KEY": "xai-from-config", "GOOGLE_API_KEY": "google-from-config"}
    monkeypatch.setattr(factory, "load_config", lambda: FlatConfig(configured))
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)  # OpenAI's key comes from the configuration only
    with pytest.raises(ValueError, match="^" + MISSING_KEY[factory.__name__]["openai"]):
        factory.Modelmint.get_llm_model("openai")
    monkeypatch.setenv("GEMINI_API_KEY", "gemini-from-env")  # not a place the factories look
    monkeypatch.setenv("XAI_API_KEY", "")  # set but empty: the configuration's is used
    monkeypatch.setenv("GOOGLE_API_KEY", "google-from-env")  # the configuration wins for Gemini
    assert key_of(factory.Modelmint.get_llm_model("grok")) == "xai-from-config"
    assert key_of(factory.Modelmint.get_llm_model("gemini")) == "google-from-config"

    configured.update(GEMINI_API_KEY="gemini-from-config")
    assert key_of(factory.Modelmint.get_llm_model("gemini", "g2")) == "gemini-from-config"
    configured.update(GEMINI_API_KEY="", GOOGLE_API_KEY=None)
    assert key_of(factory.Modelmint.get_llm_model("gemini", "g3")) == "google-from-env"
    monkeypatch.setenv("XAI_API_KEY", "xai-from-env")  # the environment wins for xAI
    assert key_of(factory.Modelmint.get_llm_model("grok", "g4")) == "xai-from-env"


@pytest.mark.parametrize("configured, error, message", [
    ({"LLM_PROVIDER": "OpenAI"}, ValueError, "Unknown LLM provider: OpenAI"),
    ({"LLM_PROVIDER": None}, ValueError, "Unknown LLM provider: None"),
    ({"LLM_PROVIDER": 5}, TypeError, "Expected str, got int"),
])
def test_provider_from_configuration_is_checked(factory, monkeypatch, configured, error, message):
    monkeypatch.setattr(factory, "load_config", lambda: FlatConfig({**KEYS, **configured}))
    with pytest.raises(error, match=f"^{message}$"):
        factory.Modelmint.get_llm_model()
    assert factory.Modelmint._CACHE == {}


def test_provider_argument_is_exact_and_case_sensitive(factory, settings, monkeypatch):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    with pytest.raises(ValueError, match="^Unknown LLM provider: OpenAI$"):
        factory.Modelmint.get_llm_model("OpenAI")
    assert type(factory.Modelmint.get_llm_model("")) is ChatOpenAI  # empty: absent

    class Text(str):
        pass

    def no_config():
        raise AssertionError("configuration read before the arguments were checked")

    monkeypatch.setattr(factory, "load_config", no_config)
    with pytest.raises(TypeError, match=r"^Argument 'provider' has incorrect type \(expected str, got Text\)"):
        factory.Modelmint.get_llm_model(Text("openai"))
    with pytest.raises(TypeError, match=r"^Argument 'llm_model' has incorrect type \(expected str, got int\)$"):
        factory.Modelmint.get_llm_model("openai", 4)
    with pytest.raises(TypeError, match="unexpected keyword argument 'model'"):
        factory.Modelmint.get_llm_model(model="x")


@pytest.mark.parametrize("temperature, model, passed", [
    ("0.3", "gpt-4.1", 0.3),
    (" 0.25 ", "gpt-4", 0.25),
    ("0.3", "o4-mini", None),
    ("0.3", "GPT-4O-MINI", None),
    ("0.3", "O3-mini", None),
    ("0.3", "o1", None),
    ("", "gpt-4.1", None),
    (None, "gpt-4.1", None),
])
def test_temperature_rule(factory, settings, monkeypatch, temperature, model, passed):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    if temperature is not None:
        monkeypatch.setenv("TEMPERATURE", temperature)
    calls = []

    def real_client(**kwargs):  # the real client; records what the factory handed it
        calls.append(kwargs)
        return ChatOpenAI(**kwargs)

    monkeypatch.setattr(factory, "ChatOpenAI", real_client)
    factory.Modelmint.get_llm_model("openai", model)
    assert calls == [{"model": model, "api_key": OPENAI_KEY, **({} if passed is None else {"temperature": passed})}]


def test_failed_construction_is_logged_raised_and_not_cached(factory, settings, monkeypatch, all_logs):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    boom = RuntimeError("no server")

    def broken(**kwargs):
        raise boom

    monkeypatch.setattr(factory, "Localmodel", broken)
    with pytest.raises(RuntimeError) as err:
        factory.Modelmint.get_llm_model("ollama")
    assert err.value is boom
    assert "Failed to create ChatOllama LLM: no server" in all_logs()
    assert factory.Modelmint._CACHE == {}

    monkeypatch.setattr(factory, "Localmodel", Recorder)
    assert isinstance(factory.Modelmint.get_llm_model("ollama"), Recorder)  # tried again, now cached
    assert len(factory.Modelmint._CACHE) == 1

    tracetalk = importlib.import_module("varnholt.llm.tracetalk")
    settings(XAI_API_KEY=XAI_KEY)
    monkeypatch.setattr(tracetalk, "LoggingChatXAI", broken)
    before = len(all_logs())
    with pytest.raises(RuntimeError) as err:
        factory.Modelmint.get_llm_model("grok")
    assert err.value is boom and len(factory.Modelmint._CACHE) == 1
    assert not any(line.startswith("Failed") for line in all_logs()[before:])  # unlogged


def test_concurrent_first_calls_make_one_client_per_entry(factory, settings, monkeypatch):
    # 16 threads ask at once for two entries. The first construction of "m-b" fails; "m-a"'s
    # waits until an "m-b" client exists, so one entry's construction never holds up another's.
    settings(GEMINI_API_KEY=GEMINI_KEY)
    built, counting, b_made = collections.Counter(), threading.Lock(), threading.Event()

    class SlowClient:
        def __init__(self, model, api_key):
            with counting:
                built[model] += 1
                first = built[model] == 1
            time.sleep(0.05)  # the other threads arrive meanwhile
            if model == "m-b":
                if first:
                    raise RuntimeError("service not ready")
                b_made.set()
            else:
                self.saw_b = b_made.wait(30)

    monkeypatch.setattr(importlib.import_module("varnholt.llm.skyoracle"), "Skyoracle", SlowClient)
    barrier, results = threading.Barrier(16), {}

    def ask(i):
        barrier.wait()
        try:
            results[i] = factory.Modelmint.get_llm_model("gemini", ("m-a", "m-b")[i % 2])
        except RuntimeError as e:
            results[i] = e

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert built == {"m-a": 1, "m-b": 2}
    a_clients = {id(results[i]) for i in range(0, 16, 2)}
    assert len(a_clients) == 1 and results[0].saw_b
    b_results = [results[i] for i in range(1, 16, 2)]
    errors = [r for r in b_results if isinstance(r, RuntimeError)]
    b_clients = {id(r): r for r in b_results if not isinstance(r, RuntimeError)}
    assert len(errors) == 1 and len(b_clients) == 1  # the next caller made it again
    assert factory.Modelmint.get_llm_model("gemini", "m-b") is next(iter(b_clients.values()))


@pytest.mark.parametrize("quote", [
    lambda kw: f"bad arguments {kw}",
    # pydantic cuts long inputs short in the middle of a value
    lambda kw: f"input_value={{'model': 'gpt-4.1', 'api_key': '{kw['api_key'][:12]}...{kw['api_key'][-9:]}'}}",
])
def test_error_line_never_shows_the_key(factory, settings, monkeypatch, all_logs, quote):
    settings(OPENAI_API_KEY=OPENAI_KEY)

    def rejecting(**kwargs):
        raise ValueError(quote(kwargs))

    monkeypatch.setattr(factory, "ChatOpenAI", rejecting)
    with pytest.raises(ValueError) as err:
        factory.Modelmint.get_llm_model("openai", "gpt-4.1")
    (line,) = [x for x in all_logs() if x.startswith("Failed to create OpenAI LLM: ")]
    assert OPENAI_KEY[:12] in str(err.value)  # the caller's error is untouched
    assert "gpt-4.1" in line and not any(OPENAI_KEY[i:i + 6] in line for i in range(len(OPENAI_KEY) - 5))


def test_no_key_in_any_log_line_or_cache_repr(factory, settings, fake_openai, monkeypatch, all_logs):
    settings({**KEYS, "EXTRA": {"token": XAI_KEY, "proxy": f"http://user:{OPENAI_KEY}@127.0.0.1:9",
                                "url": f"https://api.example/?api_key={GEMINI_KEY}&x=1"}})
    monkeypatch.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    monkeypatch.setenv("TEMPERATURE", "0.5")
    for provider in (None, "openai", "grok", "gemini", "ollama", "nope"):
        try:
            factory.Modelmint.get_llm_model(provider, "gpt-4.1")
        except ValueError:
            pass
    factory.Modelmint.get_llm_model("openai").invoke("hi")
    lines = all_logs()
    assert any("Creating LLM model" in line for line in lines)
    text = "\n".join(lines) + repr(factory.Modelmint._CACHE) + repr(factory.Modelmint())
    assert not any(key in text for key in ALL_KEYS)


@pytest.mark.parametrize("provider", ["grok", "gemini"])
def test_adapter_import_failure_against_missing_key(factory, settings, monkeypatch, provider):
    # modelmint checks the xAI key before importing its client; every other branch imports first.
    monkeypatch.setitem(sys.modules, {"grok": "varnholt.llm.tracetalk", "gemini": "varnholt.llm.skyoracle"}[provider],
                        None)
    key_first = factory.__name__ == "varnholt.llm.modelmint" and provider == "grok"
    with pytest.raises(ValueError if key_first else ImportError):
        factory.Modelmint.get_llm_model(provider)
    assert factory.Modelmint._CACHE == {}


@pytest.mark.parametrize("cache, error", [
    ([], "list indices must be integers or slices, not tuple"),
    (object(), "argument of type 'object' is not iterable"),
    ({}.keys(), "'dict_keys' object does not support item assignment"),
])
def test_a_replaced_cache_answers_like_python(factory, settings, monkeypatch, cache, error):
    monkeypatch.setattr(factory.Modelmint, "_CACHE", cache)
    monkeypatch.setattr(factory, "Localmodel", Recorder)
    with pytest.raises(TypeError, match=f"^{re.escape(error)}$"):
        factory.Modelmint.get_llm_model("ollama")


def test_a_long_key_is_scrubbed_whole_and_cut_short(factory, settings, monkeypatch, all_logs):
    key = "sk-" + "".join(chr(0x61 + (i * 7919) % 26) for i in range(10**6))
    settings(OPENAI_API_KEY=key)

    def rejecting(**kwargs):
        k = kwargs["api_key"]
        raise ValueError(f"bad key {k}; cut: '{k[:40]}...{k[-30:]}' end")

    monkeypatch.setattr(factory, "ChatOpenAI", rejecting)
    with pytest.raises(ValueError):
        factory.Modelmint.get_llm_model("openai", "gpt-4.1")
    (line,) = [x for x in all_logs() if x.startswith("Failed to create OpenAI LLM: ")]
    assert line == "Failed to create OpenAI LLM: bad key ***; cut: '***...***' end"
