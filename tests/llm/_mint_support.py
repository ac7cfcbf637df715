"""Fixtures shared by the chat-model factory tests.

Settings reach the factories the way they do in production: a TOML file named
by VARNHOLT_CONFIG plus environment variables, read by varnholt.utils.config.
Each test starts from a clean environment and empty factory caches.
"""
import importlib
import logging
import os
import subprocess
import sys

import pytest

FACTORIES = ["varnholt.llm.modelmint", "varnholt.llm.modelmintlite"]

# Every variable that the factories, the configuration or the clients read.
SETTINGS_ENV = [
    "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL", "OPENAI_API_BASE", "LLM_PROVIDER",
    "OLLAMA_HOST", "OLLAMA_MODEL", "XAI_API_KEY", "XAI_API_BASE", "GROK_MODEL", "GOOGLE_API_KEY",
    "GEMINI_API_KEY", "GEMINI_MODEL", "TEMPERATURE", "VARNHOLT_CONFIG",
]

OPENAI_KEY = "sk-openai-0123456789abcdef"
XAI_KEY = "xai-grok-0123456789abcdef"
GEMINI_KEY = "AIza-gemini-0123456789abcdef"
ALL_KEYS = (OPENAI_KEY, XAI_KEY, GEMINI_KEY)


def toml_text(flat):
    """A TOML document whose flattened keys are `flat` ("OLLAMA.HOST" -> [OLLAMA] HOST)."""
    top, tables = [], {}
    for key, value in flat.items():
        head, _, leaf = key.rpartition(".")
        line = f"{leaf or head} = {toml_value(value)}"
        (tables.setdefault(head, []) if head else top).append(line)
    out = top[:]
    for name, lines in tables.items():
        out += [f"[{name}]", *lines]
    return "\n".join(out) + "\n"


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    for name in SETTINGS_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)  # no stray ./varnholt.toml


@pytest.fixture
def settings(clean_env, monkeypatch, tmp_path):
    """settings(**flat): write the configuration file the factories will read."""
    path = tmp_path / "varnholt.toml"

    def write(flat=None, **more):
        path.write_text(toml_text({**(flat or {}), **more}))
        monkeypatch.setenv("VARNHOLT_CONFIG", str(path))
        return path

    write()
    return write


def fresh(monkeypatch, name):
    """The factory module with an empty cache (and an unlogged configuration)."""
    mod = importlib.import_module(name)
    monkeypatch.setattr(mod.Modelmint, "_CACHE", {})
    if hasattr(mod.Modelmint, "_LOGGED_CONFIG_ONCE"):
        monkeypatch.setattr(mod.Modelmint, "_LOGGED_CONFIG_ONCE", False)
    return mod


@pytest.fixture(params=FACTORIES, ids=["modelmint", "modelmintlite"])
def factory(request, monkeypatch, settings):
    """Each factory module in turn, with empty caches."""
    return fresh(monkeypatch, request.param)


class Recorder:
    """Stands in for a client class: records the keyword arguments it was built with."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.built.append(kwargs)


@pytest.fixture
def recorder(monkeypatch):
    """Substitute the Gemini adapter class, where both factories import it from."""
    Recorder.built = []
    skyoracle = importlib.import_module("varnholt.llm.skyoracle")
    monkeypatch.setattr(skyoracle, "Skyoracle", Recorder)
    return Recorder


@pytest.fixture
def all_logs(caplog):
    """Every log record of the process at DEBUG, as text lines."""
    caplog.set_level(logging.DEBUG)

    def lines():
        return [r.getMessage() for r in caplog.records]

    return lines


def run_cli(module, env, cwd, timeout=120):
    """`python -m varnholt <module>` in a fresh interpreter with `env` on a clean base."""
    base = {k: v for k, v in os.environ.items() if k not in SETTINGS_ENV and not k.startswith(("VARNHOLT_", "OPENAI_"))}
    base.update(env)
    return subprocess.run([sys.executable, "-m", "varnholt", module], capture_output=True, text=True,
                          env=base, cwd=cwd, timeout=timeout)
