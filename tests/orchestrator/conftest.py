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


@pytest.fixture(scope="session")
def data_root(tmp_path_factory):
    """One data folder for the session: the graph and the Chroma client are one per process."""
    return tmp_path_factory.mktemp("orchestrator-data")


@pytest.fixture
def env(monkeypatch, tmp_path, model_service, data_root):
    """Settings pointing at the local model service; stores embedded under the session's data folder."""
    for name in list(os.environ):
        if name.startswith(SCRUB) or name.startswith("CHROMA"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-orchestrator-test")
    monkeypatch.setenv("OPENAI_BASE_URL", model_service.base_url)
    monkeypatch.setenv("ORG_ID", "acme")
    monkeypatch.setenv("DATA_DIR", str(data_root / "data"))
    monkeypatch.setenv("CHROMADB_PERSIST_DIR", str(data_root / "chroma"))
    monkeypatch.setenv("CHROMA_EMBEDDING", "hash")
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


class Stores:
    """What a request left in the embedded stores: the memory tiers and the knowledge graph."""

    def __init__(self):
        import uuid

        self.org_id = "org-" + uuid.uuid4().hex[:8]
        self.config = {"configurable": {"user_id": "alice", "thread_id": "t-1", "org_id": self.org_id,
                                        "security_level": "2"}}

    @staticmethod
    def thread_texts(user_id, thread_id, org_id):
        from varnholt.agents.memory.convorecall import Convorecall
        return Convorecall(user_id=user_id, thread_id=thread_id, org_id=org_id).similarity_search("noted", 50)

    @staticmethod
    def user_texts(user_id, org_id):
        from varnholt.agents.memory.personrecall import Personrecall
        return Personrecall(user_id, org_id=org_id).semantic_search("noted", k=50)

    @staticmethod
    def facts(user_id, org_id):
        from varnholt.agents.crewmarshal import KnowledgeGraphToolset
        hits = KnowledgeGraphToolset(user_id, org_id).search("facts", k=100)
        return sorted((h["subject"], h["predicate"], h["object"]) for h in hits)


@pytest.fixture
def stores(env):
    """The real stores, and an organisation of its own for each test."""
    return Stores()
