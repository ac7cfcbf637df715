"""The Chroma provider: one store per organisation, the factory's default
provider, writes through the base class, and the text-only keyword search."""
import logging
import threading
import uuid

import pytest
from langchain_core.documents import Document

from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import ProviderDocumentStore, VectorStoreFactory
from varnholt.vectorstores.providers.huelink import ChromaDBClient
from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

TAG = "sentence-transformers_all-MiniLM-L6-v2"
LOGGER = "varnholt.vectorstores.providers.huestore"


@pytest.fixture
def provider(request, chroma_env, tmp_path):
    """The provider on an embedded store, or on the Chroma server when asked for "remote"."""
    if getattr(request, "param", "local") == "remote":
        chroma_env.setenv("CHROMA_URL", request.getfixturevalue("chroma_server").url)
    else:
        chroma_env.setenv("CHROMADB_PERSIST_DIR", str(tmp_path / "chroma"))
    chroma_env.setattr(ChromaVectorStoreProvider, "_instance", None)
    return ChromaVectorStoreProvider(flavour="first")


def test_single_instance_and_factory(provider, caplog, chroma_env):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert ChromaVectorStoreProvider(flavour="other") is provider and provider._options == {"flavour": "first"}
    assert "ChromaVectorStoreProvider already initialized." in caplog.text
    with pytest.raises(TypeError):
        ChromaVectorStoreProvider(1)
    assert VectorStoreFactory.get_provider_cls("chroma") is ChromaVectorStoreProvider
    assert VectorStoreFactory.get_provider() is provider and provider.client is ChromaDBClient()
    # The knowledge graph's document store: two filter keys become one "$and".
    store = VectorStoreFactory.get_store()
    store.add_texts(["a|likes|tea", "b|likes|tea"], metadatas=[{"user_id": "u1", "org_id": "o"},
                                                               {"user_id": "u2", "org_id": "o"}], ids=["f1", "f2"])
    with pytest.raises(ValueError, match="already exist"):
        store.add_texts(["a|likes|tea"], metadatas=[{"user_id": "u1", "org_id": "o"}], ids=["f1"])
    hits = store.similarity_search_with_score("a|likes|tea", k=3, filter={"user_id": "u1", "org_id": "o"})
    assert [d.page_content for d, _ in hits] == ["a|likes|tea"]
    assert store._collection.name == f"global_memory__{TAG}"


def test_store_per_organisation(provider, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    glob = provider.get_store()
    assert provider.get_store(None) is glob and provider.get_store("") is glob
    assert provider.get_store(org_id="global", user_id="ignored") is glob
    acme = provider.get_store("acme")
    assert provider.get_store(org_id="acme") is acme and acme._collection.name == f"acme_memory__{TAG}"
    created = [r.getMessage() for r in caplog.records if "created store" in r.getMessage()]
    assert created == [f"ChromaVectorStoreProvider: created store for org=global collection=global_memory__{TAG}",
                       f"ChromaVectorStoreProvider: created store for org=acme collection=acme_memory__{TAG}"]
    assert "ChromaVectorStoreProvider.get_store called org_id: None" in caplog.text
    for bad in (3, b"acme"):
        with pytest.raises(TypeError):
            provider.get_store(bad)
    with pytest.raises(TypeError):
        provider.get_store("a", "b")
    with pytest.raises(ValueError, match="'bad org'"):
        provider.get_store("bad org")


def test_concurrent_get_store_makes_one_store(provider, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    barrier, got = threading.Barrier(12), []

    def worker():
        barrier.wait()
        got.append(provider.get_store(org_id="busy"))

    threads = [threading.Thread(target=worker) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(s) for s in got}) == 1
    assert sum("org=busy" in r.getMessage() for r in caplog.records) == 1


def test_ids_and_purge(provider, chroma_env):
    assert ChromaVectorStoreProvider.deterministic_id("t", None, "o") == ChromaDBClient.get_deterministic_id("t", "", "o")
    with pytest.raises(TypeError):
        ChromaVectorStoreProvider.deterministic_id("t", None)
    asked = []
    chroma_env.setattr(provider.client, "purge_expired", lambda retention_days: asked.append(retention_days))
    provider.purge_expired(7.9)
    provider.purge_expired()
    assert asked == [7, 90]
    with pytest.raises(TypeError, match="retention_days"):
        provider.purge_expired("7")


RECORDS = [
    ("e1", "Alice has green eyes", {"user_id": "u1", "role_level": 1}),
    ("e2", "Bob's eye colour is hazel", {"user_id": "u2", "role_level": 3}),
    ("e3", "The sky is grey today", {"user_id": "u1", "role_level": 2, "__doc_id__": "stale"}),
    ("e4", "node.js 2024 release", {"user_id": "u1", "role_level": 1}),
    ("e5", "café au lait", {"user_id": "u2", "role_level": 1}),
]


@pytest.fixture
def filled(provider):
    org = "o" + uuid.uuid4().hex[:10]
    docs = [Document(page_content=t, metadata=m) for _, t, m in RECORDS]
    provider.add_documents(docs, ids=[i for i, _, _ in RECORDS], allow_update=False, org_id=org)
    return provider, org


@pytest.mark.parametrize("provider", ["local", "remote"], indirect=True)
@pytest.mark.parametrize(
    "query, k, kw, expected",
    [
        ("Eyes and COLOR", 4, {}, ["e1", "e2"]),
        ("grey gray", 4, {}, ["e3"]),
        ("eye eye", 4, {}, ["e1", "e2"]),
        ("node.js 2024", 4, {}, ["e4"]),
        ("café", 4, {}, ["e5"]),
        ("  *  ", 2, {}, ["e1", "e2"]),
        ("a b", 2, {}, ["e1", "e2"]),
        ("eye", 4, {"filter": {"user_id": "u1"}, "caller_role_level": 0}, ["e1"]),
        ("*", 9, {"filter": {}, "where": {"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 1}}]}}, ["e1", "e4"]),
        ("eyes hazel", 1, {}, ["e1"]),
        ("eyes", 0, {}, []),
        ("eyes", 2.9, {"user_id": "nobody"}, ["e1"]),
        ("eyes", 4, {"filter": {"user_id": {"$bogus": 1}}}, []),
    ],
)
def test_keyword_search(filled, query, k, kw, expected):
    provider, org = filled
    found = provider.similarity_search(query, k, org_id=org, **kw)
    assert [d.metadata["__doc_id__"] for d in found] == expected
    for d in found:
        text = next(t for i, t, _ in RECORDS if i == d.metadata["__doc_id__"])
        assert d.page_content == text and d.id is None


@pytest.mark.parametrize("provider", ["local", "remote"], indirect=True)
@pytest.mark.parametrize("k", [2 ** 32, 10 ** 10, 2 ** 63 - 1])
def test_a_huge_k_returns_what_is_stored(filled, k):
    provider, org = filled
    assert len(provider.similarity_search("*", k=k, org_id=org)) == len(RECORDS)
    assert [d.metadata["__doc_id__"] for d in provider.similarity_search("Eyes and COLOR", k=k, org_id=org)] == ["e1", "e2"]
    # The base class's search and the knowledge graph's document store ask the same collection.
    assert len(VectorStore.similarity_search(provider, "*", k=k, org_id=org)) == len(RECORDS)
    assert len(VectorStore.similarity_search(provider, "eyes", k=k, org_id=org)) == len(RECORDS)
    store = ProviderDocumentStore(provider, provider.get_store(org))
    assert len(store.similarity_search_with_score("eyes", k=k, filter={"user_id": "u1"})) == 3
    empty = "o" + uuid.uuid4().hex[:10]
    assert provider.similarity_search("*", k=k, org_id=empty) == []
    assert ProviderDocumentStore(provider, provider.get_store(empty)).similarity_search_with_score("x", k=k) == []


def test_keyword_search_edge_records(provider, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    coll = provider.get_store("bare").__dict__["_chroma_collection"]
    # Records without text or metadata, one of them first in the collection.
    coll.add(ids=["n1", "n2"], embeddings=[[0.0] * 128, [0.1] * 128])
    coll.add(ids=["n3"], documents=["words here"], metadatas=[{"a": 1}])
    found = provider.similarity_search("*", k=5, org_id="bare")
    assert [(d.page_content, d.metadata) for d in found] == [
        ("", {"__doc_id__": "n1"}), ("", {"__doc_id__": "n2"}), ("words here", {"a": 1, "__doc_id__": "n3"})]
    assert [d.metadata["__doc_id__"] for d in provider.similarity_search("words", org_id="bare")] == ["n3"]

    class OnlyRaw:
        _chroma_collection = coll

    provider._stores["raw"] = OnlyRaw()
    assert len(provider.similarity_search("*", k=5, org_id="raw")) == 3
    provider._stores["none"] = object()
    assert provider.similarity_search("x", org_id="none") == []
    assert "no underlying collection; returning empty result" in caplog.text
    provider.similarity_search("words", org_id="bare", filter={"a": {"$nope": 1}})
    assert "similarity_search (text-only): collection.get failed" in caplog.text
    with pytest.raises(TypeError):
        provider.similarity_search(None)
    with pytest.raises(TypeError):
        provider.similarity_search("x", k="3")


def test_writes_through_the_base_class(filled):
    provider, org = filled
    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents([Document(page_content="new"), Document(page_content="dup")], ids=["e9", "e1"],
                               org_id=org)
    assert provider.get_store(org)._collection.count() == len(RECORDS)
    provider.add_documents([Document(page_content="Alice has blue eyes", metadata={"user_id": "u1"})],
                           ids=["e1"], allow_update=True, org_id=org)
    provider.delete(ids=["e2"], org_id=org)
    found = provider.similarity_search("eyes eye", k=5, org_id=org)
    assert [(d.metadata["__doc_id__"], d.page_content) for d in found] == [("e1", "Alice has blue eyes")]


# The first store calls of a fresh process, made by several threads at once
# (the first requests a server takes): each round makes the client and the
# provider anew on a new folder.
_FIRST_CALLS_AT_ONCE = """
import os, sys, threading
from varnholt.vectorstores.factory import VectorStoreFactory
from varnholt.vectorstores.providers.huelink import ChromaDBClient
from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

failures = []
for round in range(int(sys.argv[1])):
    os.environ["CHROMADB_PERSIST_DIR"] = os.path.join(sys.argv[2], f"chroma-{round}")
    ChromaDBClient._instance = ChromaVectorStoreProvider._instance = None
    barrier = threading.Barrier(8)

    def first_call(i):
        barrier.wait()
        try:
            provider = VectorStoreFactory.get_provider()
            provider.similarity_search("anything", k=2, org_id=f"org-{i % 3}")
            provider.get_store()
        except Exception as e:
            failures.append(f"round {round}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=first_call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert VectorStoreFactory.get_provider().client is ChromaDBClient()
print(failures)
"""


def test_first_calls_from_many_threads_of_a_fresh_process(run_python, tmp_path):
    from tests.chroma_fixtures import clean_env

    (tmp_path / "none.toml").write_text("")
    code = "import sys; sys.argv[1:] = ['3', %r]\n" % str(tmp_path) + _FIRST_CALLS_AT_ONCE
    r = run_python(code, env=clean_env(VARNHOLT_CONFIG=str(tmp_path / "none.toml")), timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "[]", (r.stdout, r.stderr[-3000:])
