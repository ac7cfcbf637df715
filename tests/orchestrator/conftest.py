import os

import pytest

from tests.fakes.openai_compat import FakeOpenAI

SCRUB = ("VARNHOLT_", "OPENAI_", "LLM_", "OLLAMA_", "ORG_ID", "DATA_DIR", "VH_")
IDENTITY = {"configurable": {"user_id": "alice", "thread_id": "t-1", "org_id": "acme", "security_level": "2"}}


@pytest.fixture(scope="session")
def _agent_service():
    service = FakeOpenAI(agentic=True).start()
    yield service
    service.stop()


@pytest.fixture
def model_service(_agent_service):
    """The local OpenAI-compatible service playing a tool-using agent model."""
    _agent_service.reset()
    return _agent_service


@pytest.fixture
def env(monkeypatch, tmp_path, model_service):
    """Settings pointing at the local model service; data under a temp folder."""
    for name in list(os.environ):
        if name.startswith(SCRUB):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-orchestrator-test")
    monkeypatch.setenv("OPENAI_BASE_URL", model_service.base_url)
    monkeypatch.setenv("ORG_ID", "acme")
    monkeypatch.setenv("DATA_DIR", str(tmp_path / "data"))
    return model_service


class Recorder:
    """A stand-in memory tier or graph that records every call."""

    def __init__(self, *args, **kwargs):
        self.made_with = (args, kwargs)
        self.calls = []
        self.result = None

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return call


@pytest.fixture
def cm():
    from varnholt.agents import crewmarshal

    return crewmarshal


@pytest.fixture
def registry():
    from varnholt.registry.tool_registry import ToolRegistry

    return ToolRegistry()


@pytest.fixture
def orchestrator(env, cm, registry):
    return cm.HierarchicalAutoGenOrchestrator(registry)
