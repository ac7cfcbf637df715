"""The memory summary a request's planner and data-retrieval stage see: only what the caller may read."""
import time
import uuid

import pytest

from tests.agents.memory.conftest import settle

SUMMARISE = "Summarize the following document concisely:"


@pytest.fixture(params=["chroma", "faiss"])
def provider_kind(request, env, monkeypatch, tmp_path):
    """The store every tier, the graph and the summary use: embedded Chroma, or a FAISS index
    (made here, embedded through the local model service)."""
    request.addfinalizer(settle)
    if request.param == "faiss":
        from langchain_community.vectorstores import FAISS
        from langchain_core.documents import Document
        from langchain_openai import OpenAIEmbeddings
        from varnholt._interop_probe import seed_tiktoken_cache
        from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

        seed_tiktoken_cache()
        folder = tmp_path / "faiss_index"
        FAISS.from_documents([Document(page_content="seed", metadata={"kind": "seed"}, id="seed")],
                             OpenAIEmbeddings()).save_local(str(folder))
        monkeypatch.setenv("VECTORSTORE_PROVIDER", "faiss")
        monkeypatch.setenv("FAISS_INDEX_PATH", str(folder))
        monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    # The graph and the global tier take their store when first made: make them again.
    from varnholt.agents.memory.worldrecall import Worldrecall
    from varnholt.kgraph.factory import KGraphFactory
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    monkeypatch.setattr(Worldrecall, "_instance", None)
    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    monkeypatch.setattr(KGraphFactory, "_instance", None)
    return request.param


def wait_stored(texts_by_org, timeout=20.0):
    """Until the provider itself holds the texts (the tiers write behind)."""
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider = VectorStoreFactory.get_provider()
    end = time.monotonic() + timeout
    for org, text in texts_by_org:
        while text not in [d.page_content for d in provider.similarity_search("*", k=1000, org_id=org)]:
            assert time.monotonic() < end, f"{text!r} never reached the store"
            time.sleep(0.05)


def summarised_texts(service):
    return " ".join(r.body["messages"][0]["content"] for r in service.chat_requests()
                    if SUMMARISE in str(r.body["messages"][0]["content"]))


def test_summary_holds_only_what_the_caller_may_read(provider_kind, env, cm, registry):
    from varnholt.agents.memory.guildrecall import Guildrecall
    from varnholt.agents.memory.personrecall import Personrecall
    from varnholt.agents.memory.worldrecall import Worldrecall

    orga, orgb = "orga-" + uuid.uuid4().hex[:8], "orgb-" + uuid.uuid4().hex[:8]
    # The same user id in another organisation files a fact; the graph mirrors it into the store.
    cm.KnowledgeGraphToolset("u1", orgb).upsert_fact("u1", "holds", "orgb ledger")
    cm.KnowledgeGraphToolset("u1", orga).upsert_fact("u1", "holds", "orga notebook")
    Personrecall("u1", org_id=orga).add_semantic_item("u1 level one note", role_level=1)
    Personrecall("u1", org_id=orga).add_semantic_item("u1 level five note", role_level=5)
    Personrecall("u2", org_id=orga).add_semantic_item("u2 private note", role_level=0)
    Guildrecall(orga).add_semantic_item("orga handbook")
    Worldrecall().add_document("everyone's almanac")
    wait_stored([(orga, "orga handbook"), (None, "everyone's almanac")])

    env.reset()
    orchestrator = cm.HierarchicalAutoGenOrchestrator(registry)
    orchestrator.run_task("What should u1 read?", config={"configurable": {
        "user_id": "u1", "thread_id": "t", "org_id": orga, "security_level": "1"}})
    sent = summarised_texts(env)
    for readable in ("u1 level one note", "orga handbook", "everyone's almanac", "orga notebook"):
        assert readable in sent
    for hidden in ("orgb ledger", "u1 level five note", "u2 private note"):
        assert hidden not in sent


@pytest.mark.parametrize("level, seen", [(None, False), ("x", False), ("2", False), (" 3 ", True), ("7", True)])
def test_security_level_of_the_request(env, cm, registry, monkeypatch, level, seen):
    """A whole number; missing or not a number is level 0."""
    org = "org-" + uuid.uuid4().hex[:8]
    from varnholt.agents.memory.personrecall import Personrecall
    Personrecall("u1", org_id=org).add_semantic_item("a level three note", role_level=3)
    identity = {"user_id": "u1", "thread_id": "t", "org_id": org}
    if level is not None:
        identity["security_level"] = level
    env.reset()
    cm.HierarchicalAutoGenOrchestrator(registry)._memory_summary(identity)
    assert ("a level three note" in summarised_texts(env)) is seen
