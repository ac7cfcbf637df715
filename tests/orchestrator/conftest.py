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


class MemoryStores:
    """Memory tiers held in this process, filed by identity; the real knowledge graph (`real_graph`)."""

    def __init__(self, real_graph=False):
        self.real_graph = real_graph
        self.thread, self.user, self.org, self.glob, self.fact_rows = {}, {}, {}, [], []
        stores = self

        class Thread:
            def __init__(self, *, user_id, thread_id, org_id=None, data_dir=None):
                self.key = (org_id, user_id, thread_id)

            def add(self, text, metadata=None):
                stores.thread.setdefault(self.key, []).append(text)

            def similarity_search(self, query, k=5):
                return stores.thread.get(self.key, [])[:k]

            def clear(self):
                stores.thread.pop(self.key, None)

        class User:
            def __init__(self, user_id, org_id=None, data_dir=None):
                self.key = (org_id, user_id)

            def add_semantic_item(self, text, *, role_level=0, metadata=None):
                stores.user.setdefault(self.key, []).append(text)

            def semantic_search(self, query, *, caller_role_level=0, k=5):
                return stores.user.get(self.key, [])[:k]

        class Org:
            def __init__(self, org_id, *, data_dir=None):
                self.key = org_id

            def add_semantic_item(self, text, metadata=None):
                stores.org.setdefault(self.key, []).append(text)

            def semantic_search(self, query, k=8):
                return stores.org.get(self.key, [])[:k]

        class World:
            def search(self, query, k=10):
                return stores.glob[:k]

            def add_document(self, text, metadata=None):
                stores.glob.append(text)

        class Graph:
            def upsert_fact(self, s, p, o, metadata):
                stores.fact_rows.append((s, p, o, metadata))
                return "fact-id"

            def search(self, query, *, user_id, org_id, k=5):
                import numpy as np
                return [{"subject": s, "predicate": p, "object": o, "score": np.float32(0.5)}
                        for s, p, o, m in stores.fact_rows if (m["user_id"], m["org_id"]) == (user_id, org_id)][:k]

            def get_neighbours(self, entity, depth=2, *, org_id=None, user_id=None):
                return []

        graph = Graph()

        class Factory:
            @classmethod
            def get_instance(cls):
                return cls()

            def get_kgraph(self):
                return graph

        self.classes = {"Convorecall": Thread, "Personrecall": User, "Guildrecall": Org, "Worldrecall": World}
        if not real_graph:
            self.classes["KGraphFactory"] = Factory

    def thread_texts(self, user_id, thread_id, org_id="acme"):
        if "Convorecall" not in self.classes:
            from varnholt.agents.memory.convorecall import Convorecall
            return Convorecall(user_id=user_id, thread_id=thread_id, org_id=org_id).similarity_search("noted", 50)
        return self.thread.get((org_id, user_id, thread_id), [])

    def user_texts(self, user_id, org_id="acme"):
        if "Personrecall" not in self.classes:
            from varnholt.agents.memory.personrecall import Personrecall
            return Personrecall(user_id, org_id=org_id).semantic_search("noted", k=50)
        return self.user.get((org_id, user_id), [])

    def facts(self, user_id, org_id):
        if self.real_graph:
            from varnholt.agents.crewmarshal import KnowledgeGraphToolset
            hits = KnowledgeGraphToolset(user_id, org_id).search("facts", k=100)
            return sorted((h["subject"], h["predicate"], h["object"]) for h in hits)
        return [(s, p, o) for s, p, o, m in self.fact_rows if (m["user_id"], m["org_id"]) == (user_id, org_id)]


@pytest.fixture
def stores(cm, monkeypatch, env):
    """The stores a request reaches, and an identity of its own for each test."""
    s = MemoryStores(real_graph=True)
    # The real tiers where they are built; stand-ins for the others.
    import importlib
    for name in list(s.classes):
        try:
            importlib.import_module("varnholt.agents.memory." + name.lower())
        except ImportError:
            continue
        del s.classes[name]
    for name, cls in s.classes.items():
        monkeypatch.setattr(cm, name, cls, raising=False)
    import uuid
    s.org_id = "org-" + uuid.uuid4().hex[:8]
    s.config = {"configurable": {"user_id": "alice", "thread_id": "t-1", "org_id": s.org_id, "security_level": "2"}}
    return s
