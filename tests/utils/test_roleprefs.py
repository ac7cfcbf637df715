"""The agent configuration record and its conversion from the flat configuration."""
import inspect
import typing
from pathlib import Path

import pydantic
import pytest

from varnholt.utils import roleprefs
from varnholt.utils.roleprefs import LLMConfig, Roleprefs, VectorStoreConfig


class FakeConfig:
    """A configuration object that records every read."""

    values: dict = {}
    fail: set = set()
    reads: list = []

    def get(self, key, default=None, *rest):
        assert not rest
        FakeConfig.reads.append(key)
        if key in self.fail:
            raise RuntimeError("boom")
        return self.values.get(key, default)


@pytest.fixture
def fake_config(monkeypatch):
    FakeConfig.values, FakeConfig.fail, FakeConfig.reads = {}, set(), []
    monkeypatch.setattr(roleprefs, "Config", FakeConfig)
    monkeypatch.setattr(roleprefs, "_HAS_LEGACY_CONFIG", True)
    return FakeConfig


def test_record_shapes_and_defaults():
    r = Roleprefs()
    assert list(Roleprefs.model_fields) == ["org_id", "user_id", "thread_id", "security_level", "llm",
                                            "vector_store", "data_dir", "tools_dir", "log_level", "extra"]
    assert list(LLMConfig.model_fields) == ["provider", "model_name", "api_key", "api_base", "extra_params"]
    assert (r.org_id, r.user_id, r.thread_id, r.security_level, r.log_level) == (
        "default", "default_user", "default_thread", 0, "INFO")
    assert (r.llm.provider, r.llm.model_name, r.vector_store.provider, r.vector_store.collection_name) == (
        "openai", "gpt-4o", "chroma", "varnholt")
    other = Roleprefs()
    assert r.llm is not other.llm and r.extra is not other.extra
    assert r.llm.extra_params is not other.llm.extra_params and r.vector_store is not other.vector_store
    assert Roleprefs.__doc__.startswith("Explicit configuration object for Varnholt Orchestrator.")
    assert Roleprefs.__mro__[1] is pydantic.BaseModel and VectorStoreConfig.__doc__ is None
    assert LLMConfig.model_fields["api_key"].annotation == typing.Optional[pydantic.SecretStr]


def test_conversion_without_configuration_module(monkeypatch):
    monkeypatch.setattr(roleprefs, "_HAS_LEGACY_CONFIG", False)
    assert Roleprefs.from_legacy_config() == Roleprefs()


def test_conversion_with_no_keys_reads_fourteen_times(fake_config):
    assert Roleprefs.from_legacy_config() == Roleprefs()
    assert len(fake_config.reads) == 14
    assert fake_config.reads.count("LLM_PROVIDER") == 2 and "OLLAMA.HOST" not in fake_config.reads


@pytest.mark.parametrize(
    "values, check",
    [
        ({"LLM_PROVIDER": "ollama", "OLLAMA.HOST": "http://h:1"},
         lambda r: r.llm.api_base == "http://h:1"),
        ({"LLM_PROVIDER": "Ollama", "OLLAMA.HOST": "http://h:1"},
         lambda r: r.llm.provider == "Ollama" and r.llm.api_base is None),
        ({"OPENAI_MODEL": "", "OLLAMA.MODEL": "llama3"}, lambda r: r.llm.model_name == "llama3"),
        ({"OPENAI_MODEL": "gpt-x", "OLLAMA.MODEL": "llama3"}, lambda r: r.llm.model_name == "gpt-x"),
        # An Ollama record never gets an OpenAI model name.
        ({"OPENAI_MODEL": "gpt-x", "OLLAMA.MODEL": "llama3", "LLM_PROVIDER": "ollama"},
         lambda r: r.llm.model_name == "llama3"),
        ({"OPENAI_MODEL": "gpt-x", "LLM_PROVIDER": "ollama"}, lambda r: r.llm.model_name == "gemma3:27b"),
        ({"LLM_PROVIDER": "ollama"}, lambda r: r.llm.model_name == "gemma3:27b"),
        # A key belongs to its own provider's service only.
        ({"GEMINI_API_KEY": "g-key"}, lambda r: r.get_api_key() is None),
        ({"GEMINI_API_KEY": "g-key", "LLM_PROVIDER": "gemini"}, lambda r: r.get_api_key() == "g-key"),
        ({"GEMINI_API_KEY": "g-key", "OPENAI_API_KEY": "o-key"}, lambda r: r.get_api_key() == "o-key"),
        ({"GEMINI_API_KEY": "g-key", "OPENAI_API_KEY": "o-key", "LLM_PROVIDER": "gemini"},
         lambda r: r.get_api_key() == "g-key"),
        ({"OPENAI_API_KEY": "o-key", "LLM_PROVIDER": "ollama"}, lambda r: r.llm.api_key is None),
        ({"GEMINI_API_KEY": "", "OPENAI_API_KEY": ""},
         lambda r: r.llm.api_key is None and r.get_api_key() is None),
        ({"DATA_DIR": ""}, lambda r: r.data_dir is None),
        ({"DATA_DIR": "rel/dir", "TOOLS_DIR": "/t"},
         lambda r: r.data_dir == Path("rel/dir") and r.tools_dir == Path("/t")),
        ({"ORG_ID": "acme", "VECTORSTORE.PROVIDER": "faiss", "CHROMA.URL": "http://c",
          "CHROMADB_PERSIST_DIR": "/p", "FAISS.INDEX_PATH": "/i", "LOGGING.LEVEL": "DEBUG"},
         lambda r: (r.org_id, r.vector_store.provider, r.vector_store.url, r.vector_store.persist_dir,
                    r.vector_store.index_path, r.log_level) == ("acme", "faiss", "http://c", "/p", "/i", "DEBUG")),
        # The FAISS folder as every reader and writer of it reads the setting.
        ({"FAISS.INDEX_PATH": "\n\t/i "}, lambda r: r.vector_store.index_path == "/i"),
        ({"FAISS.INDEX_PATH": " \t"}, lambda r: r.vector_store.index_path is None),
        ({"FAISS.INDEX_PATH": 7}, lambda r: r.vector_store.index_path == "7"),
    ],
)
def test_conversion_rules(fake_config, values, check):
    fake_config.values = values
    assert check(Roleprefs.from_legacy_config())


def test_a_failing_read_takes_its_default(fake_config):
    fake_config.values = {"ORG_ID": "acme", "LOGGING.LEVEL": "WARN"}
    fake_config.fail = {"ORG_ID"}
    r = Roleprefs.from_legacy_config()
    assert r.org_id == "default" and r.log_level == "WARN"


def test_errors_propagate(fake_config, monkeypatch):
    fake_config.values = {"ORG_ID": 5}
    with pytest.raises(pydantic.ValidationError):
        Roleprefs.from_legacy_config()

    def broken():
        raise OSError("no config")

    monkeypatch.setattr(roleprefs, "Config", broken)
    with pytest.raises(OSError, match="no config"):
        Roleprefs.from_legacy_config()


def test_conversion_reads_the_real_configuration(tmp_path, monkeypatch):
    path = tmp_path / "v.toml"
    path.write_text('llm_provider = "ollama"\n[OLLAMA]\nhost = "http://127.0.0.1:9"\nmodel = "m1"\n')
    monkeypatch.setenv("VARNHOLT_CONFIG", str(path))
    for name in ("LLM_PROVIDER", "OLLAMA_HOST", "OLLAMA_MODEL", "OPENAI_MODEL", "OPENAI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    r = Roleprefs.from_legacy_config()
    assert (r.llm.provider, r.llm.model_name, r.llm.api_base) == ("ollama", "m1", "http://127.0.0.1:9")


def test_operations_signatures_and_subclass(fake_config):
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        Roleprefs.from_legacy_config(1)
    assert inspect.signature(Roleprefs.from_legacy_config).return_annotation is Roleprefs
    assert inspect.signature(Roleprefs.get_api_key).return_annotation == typing.Optional[str]

    class Mine(Roleprefs):
        pass

    assert type(Mine.from_legacy_config()) is Mine


def test_key_is_a_secret_and_must_be_text():
    r = Roleprefs(llm=LLMConfig(api_key="sk-very-secret"))
    assert "sk-very-secret" not in repr(r) and "sk-very-secret" not in r.model_dump_json()
    assert r.get_api_key() == "sk-very-secret"

    class Odd:
        def __bool__(self):
            return True

        def get_secret_value(self):
            return b"bytes"

    r.llm.__dict__["api_key"] = Odd()
    with pytest.raises(TypeError, match="Expected str, got bytes"):
        r.get_api_key()


def test_module_loads_without_configuration_module(run_python):
    code = (
        "import sys\n"
        "sys.modules['varnholt.utils.config'] = None\n"
        "from varnholt.utils import roleprefs as r\n"
        "print(r._HAS_LEGACY_CONFIG, hasattr(r, 'Config'), r.Roleprefs.from_legacy_config() == r.Roleprefs())\n"
    )
    out = run_python(code)
    assert out.stdout.strip() == "False False True", out.stderr


@pytest.mark.parametrize("record, shown", [
    # Keys are shown too.
    (Roleprefs(extra={"http://admin:s3cr3t@h": {"http://u:s3cr3t@h": 1}}), '"http://***@h": {'),
    # The vector store's address as its provider reads it: nothing of one it cannot read.
    (Roleprefs(vector_store=VectorStoreConfig(url="http://admin:s3cr3t")), '"url": "***"'),
    (Roleprefs(vector_store=VectorStoreConfig(url="http://admin:s3cr3t\uff20chroma:8000")), '"url": "***"'),
    (Roleprefs(vector_store=VectorStoreConfig(url="admin:s3cr3t@chroma:8000")), '"url": "***@chroma:8000"'),
    (Roleprefs(vector_store=VectorStoreConfig(url="http://chroma:8000/?token=a;s3cr3t")),
     '"url": "http://chroma:8000/?token=***"'),
    # The model service's address as the orchestrator's command shows it.
    (Roleprefs(llm=LLMConfig(provider="ollama", api_base="admin:s3cr3t")), '"api_base": "***"'),
    (Roleprefs(llm=LLMConfig(provider="openai", api_base="http://admin:s3cr3t@h/v1")), '"api_base": "http://***@h/v1"'),
    # No scheme: the HTTP client reads "localhost" as one, and sends nothing there.
    (Roleprefs(llm=LLMConfig(provider="openai", api_base="localhost:s3cr3t")), '"api_base": "***"'),
    (Roleprefs(extra={"v": "http://h/v1?user_pass=s3cr3t&db_pw=s3cr3t&db_passphrase=s3cr3t&db_pw2=s3cr3t"}),
     '"v": "http://h/v1?user_pass=***&db_pw=***&db_passphrase=***&db_pw2=***"'),
    # A "://" in the query names no scheme.
    (Roleprefs(extra={"v": "admin:s3cr3t@h/v1?next=http://x"}), '"v": "***@h/v1?next=http://x"'),
    # A value of a million pairs, each inside the secret value before it: masked as one value, in linear time.
    (Roleprefs(extra={"v": "http://h/v1?key=a;" * 1_000_000}), '"v": "http://h/v1?key=***"'),
    (Roleprefs(extra={"v": "http://h/v1?key=a?" * 1_000_000}), '"v": "http://h/v1?key=***"'),
], ids=["keys", "password as a port", "full-width at", "no scheme", "semicolon in a secret value",
        "ollama host the library refuses", "openai address", "openai address without a scheme",
        "pass or pw in a name", "no scheme, one in the query", "a long value of semicolon pairs",
        "a long value of question mark pairs"])
def test_the_shown_record_holds_no_credential(record, shown):
    text = roleprefs._shown_record(record)
    assert shown in text
    assert "s3cr3t" not in text and "admin" not in text
