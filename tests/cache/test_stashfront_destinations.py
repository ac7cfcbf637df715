"""Ids and destinations: the caching wrapper keys every queued write by where the provider puts
it (the collection of the call's organisation on Chroma and Milvus, the one index on FAISS) and
its id. Explicit ids repeat across tenants (each tenant's own invoice or ticket numbers)."""
import logging
import threading
import time

import pytest
from langchain_core.documents import Document

from tests.cache.test_stashfront_providers import faiss_provider
from tests.vectorstores.providers.conftest import lite_provider, make_provider, vastkeep  # noqa: F401  (fixtures)
from varnholt.cache import stashfront as sf

# (organisation keyword, metadata): two organisations and the global tier, whose items live in
# a collection of their own.
WRITERS = [("o1", {"org_id": "o1", "user_id": "system"}), ("o2", {"org_id": "o2", "user_id": "system"}),
           (None, {"scope": "global"})]


def queued_wrapper(request, kind, monkeypatch, tmp_path):
    """A wrapper around a fresh provider of `kind` whose flush waits for `sf._exit_flush`, so
    that every write after its first is queued together."""
    if kind == "faiss":
        provider = faiss_provider(monkeypatch, tmp_path / "idx")
        delivered = lambda: isinstance(provider.get_store().docstore.search("warm"), Document)  # noqa: E731
    else:
        if kind == "chroma":
            request.getfixturevalue("chroma_local")
            from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

            provider = ChromaVectorStoreProvider()
        else:
            provider = request.getfixturevalue("lite_provider")
            monkeypatch.setenv("OPENAI_API_KEY", "sk-test")  # the wrapper's shadow index embeds
        delivered = lambda: stored(provider, "warm-up", "warm")  # noqa: E731
    monkeypatch.setenv("VH_CACHE_FLUSH_S", "30")
    w = sf.CachingVectorProvider(provider)
    warm_up(w, delivered)
    return w, provider


@pytest.fixture(params=["chroma", "milvus-lite"])
def per_org(request, cache_env, monkeypatch, tmp_path):
    """A queued wrapper around a provider that keeps each organisation in a collection of its own."""
    return queued_wrapper(request, request.param, monkeypatch, tmp_path)


@pytest.fixture(params=["chroma", "faiss", "milvus-lite"])
def queued(request, cache_env, monkeypatch, tmp_path):
    """A queued wrapper around each provider."""
    return queued_wrapper(request, request.param, monkeypatch, tmp_path)


def warm_up(w, delivered):
    """The flush thread sends the first write at once and later ones after its interval (30 s
    here): once this first write is delivered, every write that follows stays queued until
    `sf._exit_flush`."""
    w.add_documents([Document(page_content="warm-up")], ids=["warm"], org_id="warm-up")
    assert wait(delivered)


def stored(provider, org, id_="X"):
    """The texts the provider's store of `org` holds under `id_`."""
    store = provider.get_store(org_id=org) if org else provider.get_store()
    if hasattr(store, "get_pks"):  # LangChain's Milvus store, which has no get_by_ids
        if store.col is None:
            return []
        rows = store.client.query(store.collection_name, filter=f'{store._primary_field} in ["{id_}"]',
                                  output_fields=[store._text_field])
        return [r[store._text_field] for r in rows]
    return [d.page_content for d in store.get_by_ids([id_])]


def wait(cond, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and r.name.startswith("varnholt")]


def write(w, org, meta, text, **kw):
    extra = {"org_id": org} if org else {}
    return w.add_documents([Document(page_content=text, metadata=dict(meta))], ids=["X"], **kw, **extra)


@pytest.mark.parametrize("allow_update", [True, False])
def test_tenants_writing_one_id_each_reach_their_own_collection(per_org, caplog, allow_update):
    w, provider = per_org
    before = w._flusher._undelivered()
    for org, meta in WRITERS:
        assert write(w, org, meta, f"{org} invoice 17", allow_update=allow_update) == ["X"]
    sf._exit_flush(w._flusher, 5, "")
    assert [stored(provider, org) for org, _ in WRITERS] == [[f"{org} invoice 17"] for org, _ in WRITERS]
    assert warnings(caplog) == []
    assert w._flusher._undelivered() == before


def test_a_delete_meets_only_its_own_organisations_write(per_org):
    w, provider = per_org
    for org in ("o1", "o2"):
        write(w, org, {"org_id": org, "user_id": "u1"}, f"{org} ticket 5")

    def ask(org):
        return [d.page_content for d in w.similarity_search("ticket 5", k=5, org_id=org, user_id="u1")]

    assert [ask("o1"), ask("o2")] == [["o1 ticket 5"], ["o2 ticket 5"]]  # both answers cached now
    w.delete(["X"], org_id="o1")
    assert ask("o1") == []  # the deleting organisation's cached answer went with the document
    assert ("o2", "u1", "", "ticket 5", 5) in w._qcache._d  # the other's stays cached
    assert ask("o2") == ["o2 ticket 5"]
    sf._exit_flush(w._flusher, 5, "")
    assert [stored(provider, "o1"), stored(provider, "o2")] == [[], ["o2 ticket 5"]]


# A delete's ids as callers give them: each form is read as a list of those ids is.
DELETE_FORMS = [
    ("a tuple", lambda w, i: w.delete((i,), org_id="o1")),
    ("a tuple by keyword", lambda w, i: w.delete(ids=(i,), org_id="o1")),
    ("one text", lambda w, i: w.delete(i, org_id="o1")),
    ("one text by keyword", lambda w, i: w.delete(ids=i, org_id="o1")),
    ("a list", lambda w, i: w.delete([i], org_id="o1")),
]


def test_a_delete_supersedes_the_queued_writes_of_its_ids_however_they_are_given(queued):
    w, provider = queued
    ids = [f"X{n}" for n in range(len(DELETE_FORMS))] + ["kept"]
    meta = {"org_id": "o1", "user_id": "u1"}
    # Stored, then written again: the newer writes wait in the queue.
    provider.add_documents([Document(page_content=f"old {i}", metadata=meta) for i in ids], ids=ids, org_id="o1")
    w.add_documents([Document(page_content=f"new {i}", metadata=dict(meta)) for i in ids], ids=ids, org_id="o1")
    for (name, delete), i in zip(DELETE_FORMS, ids):
        delete(w, i)
        assert stored(provider, "o1", i) == [], name
    # What is not ids is refused before anything changes.
    for bad, shown in [([5], "Item 0 of 'ids' has incorrect type (expected str, got int)"),
                       ({"kept": 1}, "Argument 'ids' has incorrect type (expected a list of str, got dict)"),
                       (b"kept", "Argument 'ids' has incorrect type (expected a list of str, got bytes)")]:
        with pytest.raises(TypeError) as refused:
            w.delete(bad, org_id="o1")
        assert str(refused.value) == shown
    assert {d.id for d in w._local} & set(ids) == {"kept"}
    sf._exit_flush(w._flusher, 5, "")
    assert {i: stored(provider, "o1", i) for i in ids} == {**{i: [] for i in ids}, "kept": ["new kept"]}


def test_faiss_two_organisations_one_id_at_once_the_second_is_reported(cache_env, monkeypatch, tmp_path, caplog):
    """FAISS keeps every organisation in one index: a write of an id another organisation's write
    holds on its way, not allowed to replace it, is reported, also while that write is still
    being embedded."""
    w, provider = queued_wrapper(None, "faiss", monkeypatch, tmp_path)
    embedding, release = threading.Event(), threading.Event()
    real = w.emb

    class HeldEmbeddings:
        def embed_query(self, text):
            if text.startswith("o1"):
                embedding.set()
                release.wait(10)
            return real.embed_query(text)

    monkeypatch.setattr(w, "emb", HeldEmbeddings())
    before = w._flusher._undelivered()
    o1, o2 = ({"org_id": org, "user_id": "system"} for org in ("o1", "o2"))
    first = threading.Thread(target=write, args=(w, "o1", o1, "o1 invoice 17"), kwargs={"allow_update": False})
    first.start()
    try:
        assert embedding.wait(10)
        assert write(w, "o2", o2, "o2 invoice 17", allow_update=False) == ["X"]
    finally:
        release.set()
        first.join(10)
    sf._exit_flush(w._flusher, 5, "")
    assert provider.get_store().docstore.search("X").page_content == "o1 invoice 17"
    assert warnings(caplog) == [
        "add_documents: doc_id='X' is already on its way for org=o1 user=system, not for org=o2 user=system (ids "
        "hash a scope id and the text, and both scopes share this store); the document is not stored",
        "VSFlush: exit: 1 items could not be delivered"]
    assert w._flusher._undelivered() == before + 1
