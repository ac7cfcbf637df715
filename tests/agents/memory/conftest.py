"""Fixtures of the memory-tier tests: a clean configuration in a temporary
data folder, and the offline hash embeddings for the thread tier."""
import logging
import os

import pytest

# Settings the tiers and the providers read from the environment.
_SCRUBBED = ("VARNHOLT_", "DATA_DIR", "ORG_ID", "FAISS_", "VECTORSTORE_", "CHROMA", "MILVUS_", "VH_", "CACHE_DIR",
             "OPENAI_", "LLM_PROVIDER", "OLLAMA_")


@pytest.fixture
def memenv(monkeypatch, tmp_path):
    """Configuration from the environment only, with DATA_DIR in a temporary folder."""
    for name in list(os.environ):
        if name.startswith(_SCRUBBED):
            monkeypatch.delenv(name)
    cfg = tmp_path / "varnholt.toml"
    cfg.write_text("")
    monkeypatch.setenv("VARNHOLT_CONFIG", str(cfg))
    monkeypatch.setenv("DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("ANONYMIZED_TELEMETRY", "False")
    monkeypatch.setenv("CHROMA_EMBEDDING", "hash")
    monkeypatch.chdir(tmp_path)
    return monkeypatch


@pytest.fixture
def convo(memenv):
    """The thread-tier class on hash embeddings (whatever the import-time choice was)."""
    from varnholt.agents.memory import convorecall

    memenv.setattr(convorecall.Convorecall, "_EMBEDDINGS", convorecall._SimpleEmbeddings(128))
    return convorecall


@pytest.fixture
def loud(caplog):
    """Every record at info or above, as text, for checks that no content leaks."""
    caplog.set_level(logging.DEBUG, logger="varnholt")

    def texts():
        return [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]

    return texts


@pytest.fixture
def openai_env(memenv, fake_openai, tmp_path_factory):
    """Chat and embeddings clients of the OpenAI kind talk to the local fake."""
    memenv.setenv("OPENAI_API_KEY", "sk-test-memory")
    memenv.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    memenv.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "tiktoken"))
    memenv.setenv("HTTPS_PROXY", "http://127.0.0.1:9")  # nothing reaches the internet
    from varnholt.llm.modelmint import Modelmint

    memenv.setattr(Modelmint, "_CACHE", {})
    return fake_openai


PROVIDERS = ["chroma", "faiss", "milvus"]


def settle(timeout=15.0):
    """Wait until the caching layer's flush threads hold no queued work, so
    that no test's writes reach the shared fake services during the next test."""
    import time

    try:
        from varnholt.cache.stashfront import CachingKGraph, CachingVectorProvider
    except ImportError:  # no caching layer in this build: nothing to wait for
        return
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        busy = [w for cls in (CachingVectorProvider, CachingKGraph) for w in list(getattr(cls, "_INSTANCES", {}).values())
                if getattr(w, "_flusher", None) is not None and w._flusher._q]
        if not busy:
            break
        time.sleep(0.02)
    time.sleep(0.15)


def make_provider(kind, memenv, tmp_path, cleanup):
    """A fresh provider of `kind`, as the factory hands it out.

    Chroma: an embedded store in a temporary folder, local hash embedding.
    FAISS: an index folder made by LangChain (one seed record), embedded
    through the fake OpenAI embeddings service. Milvus: milvus-lite in a file."""
    from varnholt.vectorstores.factory import VectorStoreFactory

    memenv.setenv("VECTORSTORE_PROVIDER", kind)
    memenv.setenv("VH_CACHE_FLUSH_S", "0.05")
    cleanup(settle)
    if kind == "chroma":
        from varnholt.vectorstores.providers.huelink import ChromaDBClient
        from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

        memenv.setenv("CHROMADB_PERSIST_DIR", str(tmp_path / "chroma"))
        memenv.setattr(ChromaDBClient, "_instance", None)
        ChromaDBClient.as_vectorstore.cache_clear()
        cleanup(ChromaDBClient.as_vectorstore.cache_clear)
        memenv.setattr(ChromaVectorStoreProvider, "_instance", None)
    elif kind == "faiss":
        from langchain_community.vectorstores import FAISS
        from langchain_core.documents import Document
        from langchain_openai import OpenAIEmbeddings
        from varnholt._interop_probe import seed_tiktoken_cache
        from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

        seed_tiktoken_cache()
        folder = tmp_path / "faiss_index"
        FAISS.from_documents([Document(page_content="seed", metadata={"kind": "seed"}, id="seed")],
                             OpenAIEmbeddings()).save_local(str(folder))
        memenv.setenv("FAISS_INDEX_PATH", str(folder))
        memenv.setattr(FAISSVectorStoreProvider, "_instance", None)
    elif kind == "milvus":
        from varnholt.vectorstores.providers.vastkeep import MilvusVectorStoreProvider

        # milvus-lite in a file; small hash vectors (pymilvus itself reads MILVUS_URI, so the
        # file is named in the configuration file, not the environment)
        cfg = tmp_path / "milvus.toml"
        cfg.write_text(f'[MILVUS]\nURI = "{tmp_path / "lite.db"}"\nFALLBACK_DIM = 16\n')
        memenv.setenv("VARNHOLT_CONFIG", str(cfg))
        memenv.setattr(MilvusVectorStoreProvider, "_instance", None)
        # built without a key, so that it embeds with its hash fallback
        key = os.environ.pop("OPENAI_API_KEY", None)
        try:
            got = VectorStoreFactory.get_provider()
        finally:
            if key is not None:
                os.environ["OPENAI_API_KEY"] = key
        got.kind = kind
        return got
    got = VectorStoreFactory.get_provider()
    got.kind = kind
    return got


@pytest.fixture(params=PROVIDERS)
def provider(request, openai_env, memenv, tmp_path):
    return make_provider(request.param, memenv, tmp_path, request.addfinalizer)


@pytest.fixture
def chroma(request, openai_env, memenv, tmp_path):
    return make_provider("chroma", memenv, tmp_path, request.addfinalizer)


@pytest.fixture
def tiers(memenv):
    """The tier modules, with no global tier made yet."""
    from varnholt.agents.memory import convorecall, guildrecall, personrecall, recallbase, worldrecall

    memenv.setattr(worldrecall.Worldrecall, "_instance", None)
    memenv.setattr(convorecall.Convorecall, "_EMBEDDINGS", convorecall._SimpleEmbeddings(128))

    class T:
        Recallbase = recallbase.Recallbase
        Personrecall = personrecall.Personrecall
        Guildrecall = guildrecall.Guildrecall
        Worldrecall = worldrecall.Worldrecall
        Convorecall = convorecall.Convorecall

    return T
