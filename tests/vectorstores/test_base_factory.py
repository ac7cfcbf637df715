"""The providers' base class and the factory, over real LangChain Chroma and FAISS stores."""
import uuid

import chromadb
import pytest
from langchain_chroma import Chroma
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding

from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import ProviderDocumentStore, VectorStoreFactory

EMB = DeterministicFakeEmbedding(size=16)


def make_store(kind, tmp_path):
    if kind == "chroma":
        client = chromadb.PersistentClient(path=str(tmp_path / "chroma"))
        return Chroma(client=client, collection_name="c" + uuid.uuid4().hex[:8], embedding_function=EMB)
    if kind == "milvus":
        from langchain_milvus import Milvus

        return Milvus(embedding_function=EMB, connection_args={"uri": str(tmp_path / "milvus.db")}, auto_id=False,
                      collection_name="c" + uuid.uuid4().hex[:8])
    return FAISS.from_texts(["seed"], EMB, metadatas=[{"user_id": "seed"}], ids=["seed"])


class OneStore(VectorStore):
    """A provider over one LangChain store, recording the organisations asked for."""

    def __init__(self, store=None, **kwargs):
        super().__init__(**kwargs)
        self.store, self.asked = store, []

    def get_store(self, org_id=None, **kwargs):
        self.asked.append(org_id)
        return self.store


@pytest.fixture(params=["chroma", "faiss"])
def provider(request, tmp_path):
    return OneStore(store=make_store(request.param, tmp_path))


def docs(*texts, user="u1"):
    return [Document(page_content=t, metadata={"user_id": user, "org_id": "o1"}) for t in texts]


def test_creation_and_keyword_only_initialiser():
    obj = VectorStore.__new__(OneStore)
    assert isinstance(obj, OneStore) and not hasattr(obj, "store")
    with pytest.raises(TypeError):
        VectorStore(1)
    assert VectorStore(a=1)._options == {"a": 1}
    with pytest.raises(NotImplementedError):
        VectorStore().get_store()


@pytest.mark.parametrize("kind", ["chroma", "faiss", "milvus"])
def test_add_refuses_stored_ids_before_any_change(kind, tmp_path):
    provider = OneStore(store=make_store(kind, tmp_path))
    provider.add_documents(docs("alpha", "beta"), ids=["a", "b"], org_id="o1")
    assert provider.asked == ["o1"]
    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents(docs("gamma", "beta again"), ids=["c", "b"])
    # Nothing of the refused batch was written, and the store still searches.
    found = provider.similarity_search("*", k=10, filter={"org_id": "o1"})
    assert sorted(d.page_content for d in found) == ["alpha", "beta"]
    assert len(provider.similarity_search("alpha", k=5, filter={"user_id": "u1"})) == 2
    # allow_update replaces the stored record.
    provider.add_documents(docs("beta new"), ids=["b"], allow_update=True)
    found = provider.similarity_search("*", k=10, where={"org_id": "o1"})
    assert sorted(d.page_content for d in found) == ["alpha", "beta new"]


@pytest.mark.parametrize(
    "ids, error, text",
    [
        (["x", "x"], ValueError, "twice"),
        (["x"], ValueError, r"^Fewer ids \(1\) than documents \(2\)"),
        ([1, 2], TypeError, r"^Item 0 of 'ids' has incorrect type \(expected str, got int\)$"),
        ("xy", TypeError, r"expected a list of str, got str"),
    ],
)
def test_add_refuses_bad_ids(provider, ids, error, text):
    with pytest.raises(error, match=text):
        provider.add_documents(docs("one", "two"), ids=ids)
    assert [d.page_content for d in provider.similarity_search("*", k=10, filter={"org_id": "o1"})] == []


def test_delete_and_search_reach_the_store(provider):
    provider.add_documents(docs("red apple", "green pear", user="u2"), ids=["r", "g"])
    provider.add_documents(docs("blue plum"), ids=["p"])
    both = {"$and": [{"user_id": "u2"}, {"org_id": "o1"}]}
    assert len(provider.similarity_search("apple", k=5, filter=both)) == 2
    assert provider.similarity_search("apple", k=0) == []
    assert len(provider.similarity_search(" * ", k=1, filter={"org_id": "o1"})) == 1
    provider.delete(["r"], org_id="o1")
    assert provider.asked[-1] == "o1"
    left = provider.similarity_search("*", k=10, filter={"org_id": "o1"})
    assert sorted(d.page_content for d in left) == ["blue plum", "green pear"]
    with pytest.raises(TypeError):
        provider.similarity_search("x", k="3")


@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(VectorStoreFactory, "_providers", dict(VectorStoreFactory._providers))
    return VectorStoreFactory._providers


def test_registration_and_configured_provider(registry, monkeypatch, tmp_path):
    store = make_store("faiss", tmp_path)

    class Fixed(OneStore):
        def __init__(self, **kwargs):
            super().__init__(store=store, **kwargs)

    assert VectorStoreFactory.register_provider("test-fixed")(Fixed) is Fixed
    assert VectorStoreFactory.get_provider_cls("test-fixed") is Fixed
    assert VectorStoreFactory.get_provider_cls("nothing") is None
    monkeypatch.setenv("VECTORSTORE_PROVIDER", " Test-Fixed ")
    assert isinstance(VectorStoreFactory.get_provider(), Fixed)
    doc_store = VectorStoreFactory.get_store()
    assert isinstance(doc_store, ProviderDocumentStore) and doc_store.index is store.index
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "nosuch")
    with pytest.raises(ValueError, match="VECTORSTORE.PROVIDER"):
        VectorStoreFactory.get_provider()


@pytest.mark.parametrize("kind", ["chroma", "faiss", "other"])
def test_document_store_filters_by_user_and_org(kind, tmp_path):
    store = make_store("chroma" if kind == "other" else kind, tmp_path)
    if kind == "other":
        # A store of no known kind: the filter is applied to its hits here.
        class Plain:
            def __init__(self, inner):
                self.inner = inner

            def add_texts(self, texts, metadatas=None, ids=None):
                return self.inner.add_texts(texts, metadatas=metadatas, ids=ids)

            def get_by_ids(self, ids):
                return self.inner.get_by_ids(ids)

            def similarity_search_with_score(self, query, k=4):
                return self.inner.similarity_search_with_score(query, k=k)

        store = Plain(store)
    ds = ProviderDocumentStore(None, store)
    metas = [{"user_id": u, "org_id": o} for u, o in [("u1", "o1"), ("u2", "o1"), ("u1", "o2"), ("u1", "o1")]]
    ds.add_texts(["a|b|c", "d|e|f", "g|h|i", "j|k|l"], metadatas=metas, ids=["1", "2", "3", "4"])
    hits = ds.similarity_search_with_score("a|b|c", k=5, filter={"user_id": "u1", "org_id": "o1"})
    assert sorted(d.page_content for d, _ in hits) == ["a|b|c", "j|k|l"]
    assert all(float(score) == score for _, score in hits)
    with pytest.raises(ValueError, match="already exist"):
        ds.add_texts(["new"], metadatas=[metas[0]], ids=["1"])
    hits = ds.similarity_search_with_score("x", k=10, filter={"user_id": "u1", "org_id": "o1"})
    assert sorted(d.page_content for d, _ in hits) == ["a|b|c", "j|k|l"]


# Records of one user: levels 0 and 3, one without the key (the user's own fact,
# as the knowledge graph mirrors it), one whose level cannot be compared.
RECORDS = {"low": {"user_id": "u1", "role_level": 0}, "high": {"user_id": "u1", "role_level": 3},
           "nokey": {"user_id": "u1"}, "text": {"user_id": "u1", "role_level": "2"}}

FILTERS = [
    ({"role_level": {"$lte": 1}}, {"low"}),
    ({"role_level": {"$lt": 3}}, {"low"}),
    ({"role_level": {"$gt": 1}}, {"high"}),
    ({"role_level": {"$gte": 0}}, {"low", "high"}),
    ({"role_level": {"$eq": 3}}, {"high"}),
    ({"role_level": {"$neq": 3}}, {"low", "text"}),
    ({"role_level": {"$ne": 3}}, {"low", "text"}),
    ({"role_level": {"$in": [0, 3]}}, {"low", "high"}),
    ({"role_level": {"$nin": [0]}}, {"high", "text"}),
    ({"role_level": [0, "2"]}, {"low", "text"}),
    ({"role_level": 0}, {"low"}),
    ({"user_id": "u1", "role_level": {"$gte": 1, "$lte": 3}}, {"high"}),
    ({"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 1}}]}, {"low"}),
    ({"$or": [{"role_level": {"$gt": 2}}, {"absent": {"$lt": 1}}]}, {"high"}),
    ({"$not": {"role_level": {"$lte": 1}}}, {"high", "nokey", "text"}),
    ({"absent": {"$gte": 0}}, set()),
]


@pytest.mark.parametrize("flt, expected", FILTERS, ids=[str(f) for f, _ in FILTERS])
def test_faiss_filters_never_raise_on_missing_or_odd_values(flt, expected):
    store = FAISS.from_texts(list(RECORDS), EMB, metadatas=list(RECORDS.values()), ids=list(RECORDS))
    provider = OneStore(store=store)
    for query in ("low", "*"):
        assert {d.id for d in provider.similarity_search(query, k=10, filter=flt)} == expected
    pairs = ProviderDocumentStore(provider, store).similarity_search_with_score("low", k=10, filter=flt)
    assert {d.id for d, _ in pairs} == expected


def test_faiss_filter_with_an_unknown_operator_is_refused():
    provider = OneStore(store=FAISS.from_texts(list(RECORDS), EMB, metadatas=list(RECORDS.values())))
    for query in ("low", "*"):
        with pytest.raises(ValueError, match=r"unsupported operator: \$like"):
            provider.similarity_search(query, k=3, filter={"role_level": {"$like": 1}})


# A k far beyond what is stored, in a child whose address space could not
# hold the result arrays of such a k: the work is bounded by the records.
HUGE_K = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import ProviderDocumentStore

class P(VectorStore):
    def get_store(self, org_id=None, **kwargs):
        return self.store

store = FAISS.from_texts([f"t{i}" for i in range(5)], DeterministicFakeEmbedding(size=16),
                         metadatas=[{"user_id": "u1", "role_level": i} for i in range(5)])
p = P(); p.store = store
k = 10 ** 9
print(len(p.similarity_search("t1", k=k)), len(p.similarity_search("t1", k=k, filter={"role_level": {"$lte": 2}})),
      len(p.similarity_search("*", k=k)), len(ProviderDocumentStore(p, store).similarity_search_with_score("t1", k=k)),
      len(ProviderDocumentStore(p, store).similarity_search_with_score("t1", k=k, filter={"user_id": "u1"})))
"""


def test_huge_k_is_bounded_by_the_stored_records(run_python):
    done = run_python(HUGE_K, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["5", "3", "5", "5", "5"]


# A process forked while another thread is adding to a FAISS store (and so
# holds the store's lock): the child, where that thread does not exist, still
# searches and writes the store.
FORK = """
import os, signal, threading
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore

entered, release = threading.Event(), threading.Event()

class Slow(DeterministicFakeEmbedding):
    def embed_documents(self, texts):
        entered.set()
        release.wait(30)
        return super().embed_documents(texts)

class P(VectorStore):
    def get_store(self, org_id=None, **kwargs):
        return store

store = FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=8), ids=["seed"])
store.embedding_function = Slow(size=8)
p = P()
adding = threading.Thread(target=p.add_documents, args=([Document(page_content="late")],), kwargs={"ids": ["late"]})
adding.start()
entered.wait(30)
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    try:
        release.set()
        hits = p.similarity_search("seed", k=5)
        p.add_documents([Document(page_content="child")], ids=["child"])
        print("child", len(hits), len(p.similarity_search("child", k=5)), flush=True)
    finally:
        os._exit(0)
os.waitpid(pid, 0)
release.set()
adding.join()
print("parent", len(p.similarity_search("late", k=5)), flush=True)
"""


def test_a_fork_while_a_thread_adds_to_a_faiss_store(run_python):
    done = run_python(FORK, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["child", "1", "2", "parent", "2"]
