"""The flat configuration: TOML file, dotted keys, environment overrides."""
import pytest

from varnholt.utils import config


@pytest.fixture
def settings(tmp_path, monkeypatch):
    path = tmp_path / "settings.toml"
    path.write_text(
        'org_id = "acme"\n'
        'llm_provider = "ollama"\n'
        "[OLLAMA]\n"
        'host = "http://127.0.0.1:11434"\n'
        "[MILVUS]\n"
        "port = 19530\n"
        "search_params = { metric_type = \"L2\" }\n"
    )
    monkeypatch.setenv("VARNHOLT_CONFIG", str(path))
    for name in ("ORG_ID", "OLLAMA_HOST", "LLM_PROVIDER", "MILVUS_PORT"):
        monkeypatch.delenv(name, raising=False)
    return path


def test_tables_flatten_to_dotted_keys(settings):
    cfg = config.Config()
    assert cfg.get("ORG_ID") == "acme"
    assert cfg.get("OLLAMA.HOST") == "http://127.0.0.1:11434"
    assert cfg.get("MILVUS.PORT", 1) == 19530
    assert cfg.get("MILVUS.SEARCH_PARAMS") == {"metric_type": "L2"}
    assert cfg.get("MISSING") is None and cfg.get("MISSING", "d") == "d"
    assert cfg._config["LLM_PROVIDER"] == "ollama"
    assert isinstance(config.load_config(), config.Config)


def test_environment_overrides_file_at_each_read(settings, monkeypatch):
    cfg = config.Config()
    monkeypatch.setenv("OLLAMA_HOST", "http://10.0.0.9:1")
    monkeypatch.setenv("OPENAI_API_KEY", "")
    assert cfg.get("OLLAMA.HOST") == "http://10.0.0.9:1"
    assert cfg.get("OPENAI_API_KEY", "fallback") == ""


def test_local_file_used_when_no_variable(tmp_path, monkeypatch):
    monkeypatch.delenv("VARNHOLT_CONFIG", raising=False)
    monkeypatch.delenv("DATA_DIR", raising=False)
    monkeypatch.chdir(tmp_path)
    assert config.Config().get("DATA_DIR") is None
    (tmp_path / "varnholt.toml").write_text('data_dir = "./here"\n')
    assert config.Config().get("DATA_DIR") == "./here"


@pytest.mark.parametrize(
    "content, message",
    [(None, "Configuration file not found"), ("x = = 1", "Invalid configuration file")],
)
def test_bad_file_is_a_clear_error(tmp_path, monkeypatch, content, message):
    path = tmp_path / "bad.toml"
    if content is not None:
        path.write_text(content)
    monkeypatch.setenv("VARNHOLT_CONFIG", str(path))
    with pytest.raises(ValueError, match=message):
        config.Config()


def test_command_line_lists_keys_not_values(settings, run_python):
    r = run_python("import sys; from varnholt.utils.config import _main; sys.exit(_main([]))",
                   env={"VARNHOLT_CONFIG": str(settings)})
    assert r.returncode == 0, r.stderr
    assert str(settings) in r.stdout and "OLLAMA.HOST" in r.stdout and "127.0.0.1" not in r.stdout
