"""varnholt.llm.modelmintlite: the preliminary cache, the masked configuration line, the command-line block."""
import pytest

from ._mint_support import (  # noqa: F401  (fixtures)
    ALL_KEYS, GEMINI_KEY, OPENAI_KEY, XAI_KEY, all_logs, clean_env, fresh, run_cli, settings,
)

MASK = "***"


@pytest.fixture
def lite(monkeypatch, settings):
    return fresh(monkeypatch, "varnholt.llm.modelmintlite")


@pytest.fixture
def config_loads(lite, monkeypatch):
    """Counts the factory's configuration loads."""
    loads = []
    real = lite.load_config

    def counting():
        loads.append(1)
        return real()

    monkeypatch.setattr(lite, "load_config", counting)
    return loads


def test_own_class_and_cache():
    from varnholt.llm import modelmint, modelmintlite

    assert modelmintlite.Modelmint is not modelmint.Modelmint
    assert modelmintlite.Modelmint._CACHE is not modelmint.Modelmint._CACHE
    assert modelmintlite.Modelmint() is modelmintlite.Modelmint(1, y=2)
    assert modelmintlite.Modelmint.__doc__ == "Singleton factory caching LLM clients per (provider, model)."


def test_named_provider_hits_the_cache_without_reading_configuration(lite, settings, config_loads, all_logs):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    client = lite.Modelmint.get_llm_model("openai")
    assert config_loads == [1]
    count = len(all_logs())
    assert lite.Modelmint.get_llm_model("openai") is client
    assert config_loads == [1] and len(all_logs()) == count
    assert list(lite.Modelmint._CACHE) == [("openai", "")]


def test_unnamed_provider_reads_configuration_every_call(lite, settings, config_loads, all_logs):
    settings(OPENAI_API_KEY=OPENAI_KEY, OPENAI_MODEL="gpt-4.1")
    client = lite.Modelmint.get_llm_model()
    settings(OPENAI_API_KEY=OPENAI_KEY, OPENAI_MODEL="gpt-5")  # not seen: the cache key has no model setting
    assert lite.Modelmint.get_llm_model() is client and client.model_name == "gpt-4.1"
    assert config_loads == [1, 1]
    assert all_logs().count("Getting LLM") == 2
    assert all_logs().count("Creating LLM model of type: openai") == 2
    assert all_logs().count("Using OpenAI model: gpt-4.1") == 1


def test_ollama_model_comes_from_configuration_only(lite, settings, all_logs):
    settings(OPENAI_MODEL="gpt-4o", **{"OLLAMA.MODEL": "llama3.2", "OLLAMA.HOST": "http://127.0.0.1:9"})
    first = lite.Modelmint.get_llm_model("ollama", "a")
    second = lite.Modelmint.get_llm_model("ollama", "b")
    assert first is not second
    assert [(c.model, c.base_url) for c in (first, second)] == [("llama3.2", "http://127.0.0.1:9")] * 2
    assert "Using ChatOllama model: llama3.2" in all_logs()
    settings(**{"OLLAMA.MODEL": "", "OLLAMA.HOST": ""})  # set but empty: the defaults
    third = lite.Modelmint.get_llm_model("ollama", "c")
    assert (third.model, third.base_url) == ("gemma3:27b", "http://127.0.0.1:11434")


@pytest.mark.parametrize("temperature", ["warm", " ", "1e"])
def test_unparsable_temperature_passes_none_silently(lite, settings, monkeypatch, all_logs, temperature):
    settings(OPENAI_API_KEY=OPENAI_KEY)
    monkeypatch.setenv("TEMPERATURE", temperature)
    client = lite.Modelmint.get_llm_model("openai", "gpt-4.1")
    assert client.temperature is None
    assert not any(line.startswith("Failed") for line in all_logs())


# -- the masked configuration line ---------------------------------------------------------------

@pytest.mark.parametrize("settings_map, masked", [
    ({"api_key": "a", "Client_Secret": "b", "refresh_token": "c", "db_password": "d", "monkey": "e",
      "tokenizer_path": "f", "SERVICE_CREDENTIALS": "g", "Authorization": "h", "LLM_PROVIDER": "openai", 7: 8, "paßword": "i"},
     {"api_key": MASK, "Client_Secret": MASK, "refresh_token": MASK, "db_password": MASK, "monkey": MASK,
      "tokenizer_path": MASK, "SERVICE_CREDENTIALS": MASK, "Authorization": MASK, "LLM_PROVIDER": "openai", 7: 8,
      "paßword": MASK}),
    ({"db": {"user": "u", "password": "p", "opts": {"token": "t", "n": 1}}},
     {"db": {"user": "u", "password": MASK, "opts": {"token": MASK, "n": 1}}}),
    ({"servers": [{"host": "h", "secret": "s"}, "plain"], "pair": ({"key": 1}, 2)},
     {"servers": [{"host": "h", "secret": MASK}, "plain"], "pair": ({"key": MASK}, 2)}),
    ({"API_KEYS": {"a": "b"}, "TOKENS": ["x", "y"]}, {"API_KEYS": MASK, "TOKENS": MASK}),
    ({"url": "https://alice:s3cr3t@db.example:5432/x?sslmode=on&api_key=zzz#frag",
      "bare": "https://ghp_abcdef@github.com/org/repo", "plain": "http://127.0.0.1:11434",
      "mail": "me@example.com"},
     {"url": "https://alice:***@db.example:5432/x?sslmode=on&api_key=***#frag",
      "bare": "https://***@github.com/org/repo", "plain": "http://127.0.0.1:11434",
      "mail": "me@example.com"}),
    ("not a mapping", "not a mapping"),
    (None, None),
])
def test_mask(lite, settings_map, masked):
    assert lite._mask(settings_map) == masked


def test_mask_never_returns_an_unmasked_mapping(lite):
    class BadKey:
        def __str__(self):
            raise RuntimeError("no text")

    deep = leaf = {}
    for _ in range(500):
        leaf["next"] = {}
        leaf = leaf["next"]
    cyclic = {"a": 1}
    cyclic["self"] = cyclic
    assert lite._mask({"ok": {BadKey(): "s3cr3t"}}) == {"ok": MASK}
    assert MASK in repr(lite._mask(deep))
    assert lite._mask(cyclic)["a"] == 1 and MASK in repr(lite._mask(cyclic))


@pytest.mark.parametrize("text, masked", [
    # Crafted to make a scan from every position rescan the whole text.
    ("://" * 10**5 + "@", "://" * 10**5 + "***@"),
    ("a://" + "b" * 10**6 + ":" * 10**5 + "@h", "a://" + "b" * 10**6 + ":***@h"),
    ("?api_key=v&" * 10**5, "?api_key=***&" * 10**5),
    ("&token=" + "x" * 10**6 + "#f", "&token=***#f"),
    ("x\ud800 https://u:p@h \udfff", "x\ud800 https://u:***@h \udfff"),  # text with no UTF-8 form
])
def test_mask_of_long_crafted_text(lite, text, masked):
    assert lite._mask({"v": text}) == {"v": masked}


class FlatConfig:
    def __init__(self, values):
        self._config = values

    def get(self, key, default=None):
        return self._config.get(key, default)


def test_configuration_logged_once_masked_even_when_the_call_fails(lite, monkeypatch, all_logs):
    values = {"OPENAI_API_KEY": "", "XAI_API_KEY": XAI_KEY, "PROXY": f"http://me:{GEMINI_KEY}@proxy:3128"}
    monkeypatch.setattr(lite, "load_config", lambda: FlatConfig(values))
    with pytest.raises(ValueError, match=r"^OPENAI_API_KEY must be provided for Chatgate LLM\.$"):
        lite.Modelmint.get_llm_model("openai")
    with pytest.raises(ValueError):
        lite.Modelmint.get_llm_model("openai")
    lines = [x for x in all_logs() if x.startswith("Loaded configuration (sanitized): ")]
    assert lines == ["Loaded configuration (sanitized): "
                     "{'OPENAI_API_KEY': '***', 'XAI_API_KEY': '***', 'PROXY': 'http://me:***@proxy:3128'}"]
    assert not any(k in "\n".join(all_logs()) for k in ALL_KEYS)


@pytest.mark.parametrize("cfg, logged", [
    (type("NoSettings", (), {"get": lambda self, k, d=None: d})(), "{}"),
    (type("Broken", (), {"get": lambda self, k, d=None: d, "_config": property(lambda s: 1 / 0)})(), "{}"),
    (FlatConfig(["kept", {"token": "t"}]), "['kept', {'token': '***'}]"),
])
def test_configuration_line_for_odd_settings(lite, monkeypatch, all_logs, cfg, logged):
    monkeypatch.setattr(lite, "load_config", lambda: cfg)
    with pytest.raises(ValueError):
        lite.Modelmint.get_llm_model("nope")
    assert f"Loaded configuration (sanitized): {logged}" in all_logs()


def test_failed_configuration_load_leaves_the_line_for_later(lite, monkeypatch, settings, all_logs):
    def failing():
        raise OSError("unreadable")

    monkeypatch.setattr(lite, "load_config", failing)
    with pytest.raises(OSError):
        lite.Modelmint.get_llm_model()
    assert lite.Modelmint._LOGGED_CONFIG_ONCE is False
    assert not any(x.startswith("Loaded configuration") for x in all_logs())


def test_command_line_block(fake_openai, fake_ollama, tmp_path):
    env = {"OPENAI_API_KEY": OPENAI_KEY, "OPENAI_BASE_URL": fake_openai.base_url, "OLLAMA_HOST": fake_ollama.base_url,
           "XAI_API_KEY": XAI_KEY}
    ran = run_cli("modelmintlite", env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    out = ran.stdout
    assert "OpenAI LLM instance created: " in out
    assert "OpenAI Generated output: content='echo: Write a short poem about the stars.'" in out
    assert "Ollama LLM instance created: " in out
    assert out.rstrip().endswith("Ollama Generated output: echo: Write a short poem about the stars.")
    assert " - INFO - Creating LLM model of type: ollama" in out and " - DEBUG - Getting LLM" in out
    assert not any(k in out + ran.stderr for k in ALL_KEYS)
    assert fake_openai.chat_requests()[0].headers["authorization"] == f"Bearer {OPENAI_KEY}"
    assert fake_ollama.chat_requests()[0].body["model"] == "gemma3:27b"

    failed = run_cli("modelmintlite", {}, tmp_path)
    assert failed.returncode != 0
    assert "ValueError: OPENAI_API_KEY must be provided for Chatgate LLM." in failed.stderr
