"""The caching wrapper in front of the real FAISS and Chroma providers from the factory."""
import time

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


def test_faiss_provider_receives_the_flush_and_its_index_is_saved(cache_env, monkeypatch, tmp_path):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache
    from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

    seed_tiktoken_cache()
    folder = tmp_path / "idx"
    FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
    monkeypatch.setenv("FAISS_INDEX_PATH", str(folder))
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "faiss")
    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    provider = VectorStoreFactory.get_provider()
    assert isinstance(provider, FAISSVectorStoreProvider)
    w = sf.CachingVectorProvider(provider)
    ids = [f"f{i}" for i in range(5)]
    w.add_documents([Document(page_content=f"faiss note {i}", metadata={"org_id": "o1"}) for i in range(5)], ids=ids,
                    org_id="o1")

    def saved():
        store = FAISS.load_local(str(folder), OpenAIEmbeddings(), allow_dangerous_deserialization=True)
        return set(ids) <= set(store.index_to_docstore_id.values())

    assert wait(saved)
    hits = w.similarity_search("faiss note 3", k=3, org_id="o1")
    assert "faiss note 3" in [d.page_content for d in hits]


def test_chroma_provider_receives_the_flush(cache_env, monkeypatch, tmp_path):
    from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

    monkeypatch.setenv("CHROMADB_PERSIST_DIR", str(tmp_path / "chroma"))
    monkeypatch.setenv("CHROMA_EMBEDDING", "hash")
    monkeypatch.setenv("ANONYMIZED_TELEMETRY", "False")
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "chroma")
    monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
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
