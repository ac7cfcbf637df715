"""Deletes and ids through the caching wrapper on the real Chroma, FAISS and milvus-lite
providers: the last acknowledged write or delete is what the store ends with, on every
store alike."""
import time

import pytest
from langchain_core.documents import Document

from tests.agents.memory.conftest import make_provider, settle
from tests.cache.conftest import STORES
from varnholt.cache import stashfront as sf


def note(text, doc_id, user="u1"):
    return Document(page_content=text, metadata={"org_id": "acme", "user_id": user, "__doc_id__": doc_id})


def stored(provider):
    """The texts the store holds for acme, by document id (the FAISS seed record has none)."""
    hits = provider.similarity_search("*", k=100, org_id="acme")
    return {d.metadata["__doc_id__"]: d.page_content for d in hits if d.metadata.get("__doc_id__")}


def eventually(provider, cond, timeout=20.0):
    end = time.monotonic() + timeout
    while True:
        settle(timeout=5)
        got = stored(provider)
        if cond(got) or time.monotonic() > end:
            return got


@pytest.fixture(params=STORES)
def held_back(request, openai_env, memenv, tmp_path):
    """A provider of each kind and a caching wrapper whose writes stay queued until `deliver`."""
    provider = make_provider(request.param, memenv, tmp_path, request.addfinalizer)
    memenv.setenv("VH_CACHE_FLUSH_S", "600")
    return provider, sf.CachingVectorProvider(provider)


def deliver(wrapper):
    """The exit's final flush: everything queued is handed to the store."""
    sf._exit_flush(wrapper._flusher, 10, "")


def test_a_delete_naming_one_id_twice_reads_it_once(wrapped):
    provider, w = wrapped
    w.add_documents([note("invoice number 1", "a"), note("invoice number 2", "b")], ids=["a", "b"], org_id="acme")
    assert eventually(provider, lambda got: {"a", "b"} <= set(got)).keys() >= {"a", "b"}
    w.delete(["a", "a"], org_id="acme")
    provider.delete(("b", "b"), org_id="acme")  # the provider reads a delete's ids the same way
    # The store stays whole: later writes land, and searches find them.
    w.add_documents([note("extra record", "c")], ids=["c"], org_id="acme")
    assert eventually(provider, lambda got: "c" in got) == {"c": "extra record"}
    assert [d.page_content for d in provider.similarity_search("extra record", k=5, org_id="acme")
            if d.metadata.get("__doc_id__")] == ["extra record"]


def test_an_id_longer_than_a_store_holds_is_refused_at_the_call(wrapped):
    provider, w = wrapped
    longest, too_long = "é" * 32767, "é" * 32768  # 65,534 and 65,536 bytes of UTF-8
    staged, indexed = len(w._local), len(w._doc_index)
    for how in ("ids", "the document's own id"):
        with pytest.raises(ValueError, match=r"is 65536 bytes long \(UTF-8\); an id holds at most 65535$"):
            if how == "ids":
                w.add_documents([note("too long an id", "t")], ids=[too_long], org_id="acme")
            else:
                w.add_documents([Document(page_content="too long an id", id=too_long, metadata={"org_id": "acme"})],
                                org_id="acme")
        assert (len(w._local), len(w._doc_index)) == (staged, indexed), how  # nothing staged or queued
    assert w.add_documents([note("the longest id", longest)], ids=[longest], org_id="acme") == [longest]
    assert eventually(provider, lambda got: longest in got) == {longest: "the longest id"}


@pytest.mark.parametrize("held_back", ["chroma", "milvus"], indirect=True)
def test_a_delete_by_filter_covers_the_queued_writes_it_matches(held_back):
    provider, w = held_back
    provider.add_documents([note("stored note of u1", "s1"), note("stored note of u2", "s2", user="u2")],
                           ids=["s1", "s2"], org_id="acme")
    w.add_documents([note("queued note of u1", "q1"), note("queued note of u2", "q2", user="u2")],
                    ids=["q1", "q2"], org_id="acme")
    if provider.kind == "chroma":
        condition = {"where": {"user_id": "u1"}}
    else:
        field = provider.get_store(org_id="acme")._metadata_field
        condition = {"expr": f'{field}["user_id"] == "u1"' if field else 'user_id == "u1"'}
    w.delete(org_id="acme", **condition)
    hits = w.similarity_search("queued note of u1", k=10, org_id="acme", user_id="u1")
    assert [d.page_content for d in hits] == []  # nor from the caching layer's own index
    hits = w.similarity_search("queued note of u2", k=10, org_id="acme", user_id="u2")
    assert sorted(d.page_content for d in hits) == ["queued note of u2", "stored note of u2"]
    deliver(w)
    assert stored(provider) == {"s2": "stored note of u2", "q2": "queued note of u2"}


def refuse(*args, **kwargs):
    raise ConnectionError("the connection to the store was lost")


# How a store's delete fails: it raises, or it answers False (LangChain's Milvus store
# catches the client's error and says False).
FAILURES = {"raises": (refuse, pytest.raises(ConnectionError)), "answers False": (lambda *a, **k: False, None)}


@pytest.mark.parametrize("failure", FAILURES, ids=list(FAILURES))
def test_a_delete_that_fails_leaves_the_newest_queued_write(held_back, failure):
    provider, w = held_back
    provider.add_documents([note("version one", "X")], ids=["X"], org_id="acme")
    w.add_documents([note("version two", "X")], ids=["X"], org_id="acme")
    # The FAISS provider deletes through its own all-or-nothing path, not the store
    # object's `delete`: there the provider's delete is the store's.
    target = provider if provider.kind == "faiss" else provider.get_store(org_id="acme")
    failing, raised = FAILURES[failure]
    target.delete = failing
    try:
        if raised:
            with raised:
                w.delete(["X"], org_id="acme")
        else:
            assert w.delete(["X"], org_id="acme") is False
    finally:
        del target.delete
    hits = w.similarity_search("version two", k=5, org_id="acme", user_id="u1")
    assert "version two" in [d.page_content for d in hits]
    deliver(w)
    assert stored(provider) == {"X": "version two"}


def test_a_delete_of_stored_queued_and_unknown_ids_deletes_them_all(held_back):
    provider, w = held_back
    provider.add_documents([note("stored A", "A"), note("stored D", "D")], ids=["A", "D"], org_id="acme")
    w.add_documents([note("queued B", "B")], ids=["B"], org_id="acme")
    w.delete(["A", "B", "never written"], org_id="acme")
    deliver(w)
    assert stored(provider) == {"D": "stored D"}
    w.delete(["A", "B"], org_id="acme")  # again: nothing left to delete, on every store alike
    assert stored(provider) == {"D": "stored D"}


def test_add_documents_never_changes_the_given_document(wrapped):
    provider, w = wrapped
    given = Document(page_content="a note to keep", metadata={"org_id": "acme", "user_id": "u1"})
    meta = given.metadata
    w.add_documents([given], ids=["keep"], org_id="acme")
    assert given.metadata is meta and meta == {"org_id": "acme", "user_id": "u1"}
    assert eventually(provider, lambda got: "keep" in got) == {"keep": "a note to keep"}
    # A search hit written back (on FAISS the store's own object) stays as the store holds it.
    [hit] = [d for d in provider.similarity_search("*", k=50, org_id="acme") if d.metadata.get("__doc_id__") == "keep"]
    held, held_meta = hit.metadata, dict(hit.metadata)
    w.add_documents([hit], ids=["keep-again"], org_id="acme")
    assert hit.metadata is held and held == held_meta
