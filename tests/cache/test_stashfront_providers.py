"""The caching wrapper in front of the real FAISS and Chroma providers from the factory."""
import logging
import threading
import time

import pytest

from langchain_core.documents import Document

from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory


def wait(cond, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def break_saves(monkeypatch, store):
    """Every save of `store` fails as a full disk does while the returned event is set (it starts set)."""
    save, broken = store.save_local, threading.Event()
    broken.set()

    def failing_save(path, *args, **kwargs):
        if broken.is_set():
            raise OSError(28, "No space left on device")
        return save(path, *args, **kwargs)

    monkeypatch.setattr(store, "save_local", failing_save)
    return broken


def faiss_provider(monkeypatch, folder):
    """The FAISS provider from the factory, fresh, on a seeded index in `folder`."""
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache
    from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

    seed_tiktoken_cache()
    FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
    monkeypatch.setenv("FAISS_INDEX_PATH", str(folder))
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "faiss")
    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    provider = VectorStoreFactory.get_provider()
    assert isinstance(provider, FAISSVectorStoreProvider)
    return provider


def saved_ids(folder):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    store = FAISS.load_local(str(folder), OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    return set(store.index_to_docstore_id.values())


def test_faiss_provider_receives_the_flush_and_its_index_is_saved(cache_env, monkeypatch, tmp_path):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    folder = tmp_path / "idx"
    provider = faiss_provider(monkeypatch, folder)
    w = sf.CachingVectorProvider(provider)
    ids = [f"f{i}" for i in range(5)]
    w.add_documents([Document(page_content=f"faiss note {i}", metadata={"org_id": "o1"}) for i in range(5)], ids=ids,
                    org_id="o1")

    def saved():
        # Never a cut file, even while the flush thread is saving.
        store = FAISS.load_local(str(folder), OpenAIEmbeddings(), allow_dangerous_deserialization=True)
        return set(ids) <= set(store.index_to_docstore_id.values())

    assert wait(saved)
    # Saved through a scratch folder beside the index, then moved into place whole.
    assert wait(lambda: not [p for p in tmp_path.iterdir() if p.name.startswith(".faiss-save-")])
    hits = w.similarity_search("faiss note 3", k=3, org_id="o1")
    assert "faiss note 3" in [d.page_content for d in hits]


@pytest.mark.parametrize("queued", [True, False], ids=["queued", "synchronous"])
def test_a_failed_faiss_save_is_retried_until_the_documents_are_on_disk(cache_env, monkeypatch, tmp_path, caplog,
                                                                        queued):
    folder = tmp_path / "idx"
    provider = faiss_provider(monkeypatch, folder)
    broken = break_saves(monkeypatch, provider.get_store())
    w = sf.CachingVectorProvider(provider)
    if not queued:
        monkeypatch.setattr(w, "emb", None)
    ids = [f"f{i}" for i in range(5)]
    w.add_documents([Document(page_content=f"faiss note {i}") for i in range(5)], ids=ids)
    assert wait(lambda: any("saving the FAISS index to" in m and "failed" in m for m in caplog.messages))
    assert all(r.levelno == logging.ERROR for r in caplog.records if "saving the FAISS index" in r.getMessage())
    assert saved_ids(folder) == {"seed"}
    broken.clear()  # nothing is written after this: the documents kept queued are saved again on their own
    assert wait(lambda: saved_ids(folder) == {"seed", *ids})


def test_chroma_provider_receives_the_flush(cache_env, chroma_local, monkeypatch):
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "chroma")
    provider = VectorStoreFactory.get_provider()
    w = sf.CachingVectorProvider(provider)
    org = f"org{time.time_ns()}"
    w.add_documents([Document(page_content=f"chroma entry {i}", metadata={"org_id": org}) for i in range(4)],
                    ids=[f"{org}-{i}" for i in range(4)], org_id=org)
    assert wait(lambda: len(provider.similarity_search("chroma", k=10, org_id=org)) == 4)
    # A second write of a stored id is taken as already stored, not retried forever.
    w.add_documents([Document(page_content="chroma entry 0", metadata={"org_id": org})], ids=[f"{org}-0"],
                    allow_update=False, org_id=org)
    w.add_documents([Document(page_content="chroma entry 9", metadata={"org_id": org})], ids=[f"{org}-9"], org_id=org)
    assert wait(lambda: len(provider.similarity_search("chroma", k=10, org_id=org)) == 5)
    hits = w.similarity_search("chroma entry", k=10, org_id=org)
    assert {d.metadata["org_id"] for d in hits} == {org}


def test_duckdb_graph_receives_facts_through_the_outbox(cache_env, chroma_local, tmp_path):
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    chroma_local.setattr(DuckSqliteGraph, "_instance", None)
    g = DuckSqliteGraph(str(tmp_path / "kgdata"))
    try:
        kg = sf.CachingKGraph(g)
        meta = {"user_id": "u1", "org_id": "o1"}
        for i in range(5):
            kg.upsert_fact(f"alice{i}", "likes", "tea", meta)
        # What the graph refuses is refused at the call, with the graph's own error, and never staged.
        for bad, error in [(("bob", "likes", "coffee", None), TypeError),
                           (("bob", "likes", "coffee", {**meta, "note": "tea \ud800"}), ValueError),
                           (("bob", "likes", "coffee", {"\udc80": 1}), ValueError),
                           (("bob", "likes", "coffee", {"user_id": 5}), TypeError)]:
            with pytest.raises(error) as refused:
                kg.upsert_fact(*bad)
            with pytest.raises(error) as direct:
                g.upsert_fact(*bad)
            assert str(refused.value) == str(direct.value)
        left = lambda: kg._db.cursor().execute("SELECT subject, tries FROM outbox").fetchall()  # noqa: E731
        assert wait(lambda: left() == [])
        assert [r[0] for r in g.conn.cursor().execute("SELECT subject FROM facts").fetchall()] != [] and \
            g.conn.cursor().execute("SELECT count(*) FROM facts WHERE subject = 'bob'").fetchone()[0] == 0
        hits = kg.search("alice3 likes tea", user_id="u1", org_id="o1", k=10)
        assert {h["subject"] for h in hits} >= {f"alice{i}" for i in range(5)}
        assert kg.get_neighbours("alice1", depth=1)[0]["object"] == "tea"
    finally:
        for cur in getattr(g, "_cursors", []):
            cur.close()
