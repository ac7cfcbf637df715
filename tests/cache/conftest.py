import os
import subprocess
import sys
from pathlib import Path

import pytest


@pytest.fixture
def cache_env(_openai_service, tmp_path, monkeypatch):
    """Embeddings from the local fake service, a fresh cache folder and a fast flush."""
    _openai_service.reset()
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", _openai_service.base_url)
    monkeypatch.setenv("CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("VH_CACHE_FLUSH_S", "0.05")
    monkeypatch.setenv("VH_CACHE_RETRY_S", "0.05")
    for name in ("VH_CACHE_Q_CAP", "VH_CACHE_Q_TTL", "VH_CACHE_BATCH", "VH_CACHE_VS_LOCAL_CAP", "VH_CACHE_MAX_TRIES",
                 "FAISS_INDEX_PATH", "VARNHOLT_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    return _openai_service


from tests.agents.memory.conftest import make_provider, memenv, openai_env  # noqa: E402,F401  (fixtures)
from tests.chroma.conftest import chroma_local  # noqa: E402,F401  (fixture)
from tests.vectorstores.providers.conftest import milvus_server  # noqa: E402,F401  (fixture)


STORES = ["chroma", "faiss", "milvus"]


@pytest.fixture(params=STORES)
def wrapped(request, openai_env, memenv, tmp_path):  # noqa: F811
    """A real provider of each kind, as the factory hands it out, and its caching wrapper."""
    from varnholt.cache.stashfront import CachingVectorProvider

    provider = make_provider(request.param, memenv, tmp_path, request.addfinalizer)
    return provider, CachingVectorProvider(provider)


class Lifecycle:
    """Runs tests/cache/lifecycle_child.py in a child process on a real provider."""

    ROOT = str(Path(__file__).resolve().parents[2])
    STORE_ENV = ("CHROMA_", "CHROMADB_", "VARNHOLT_", "VECTORSTORE_", "FAISS_", "MILVUS_", "DATA_DIR", "KG_DIR")

    def __init__(self, tmp_path):
        self.tmp = tmp_path

    def env(self, kind, **extra):
        """The environment of a child on `kind` ("chroma", "faiss" or "milvus-lite"), made fresh in tmp_path."""
        env = {k: v for k, v in os.environ.items() if not k.startswith(self.STORE_ENV)}
        (self.tmp / "none.toml").write_text("")
        env.update(VARNHOLT_CONFIG=str(self.tmp / "none.toml"), PYTHONPATH=self.ROOT)
        if kind == "chroma":
            env.update(VECTORSTORE_PROVIDER="chroma", CHROMA_EMBEDDING="hash", ANONYMIZED_TELEMETRY="False",
                       CHROMADB_PERSIST_DIR=str(self.tmp / "chroma"))
        elif kind == "faiss":
            from langchain_community.vectorstores import FAISS
            from langchain_openai import OpenAIEmbeddings

            from varnholt._interop_probe import seed_tiktoken_cache

            seed_tiktoken_cache()
            folder = self.tmp / "faiss"
            if not folder.exists():
                FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
            env.update(VECTORSTORE_PROVIDER="faiss", FAISS_INDEX_PATH=str(folder))
        else:
            env.update(VECTORSTORE_PROVIDER="milvus", MILVUS_URI=str(self.tmp / "lite.db"), MILVUS_FALLBACK_DIM="16")
        env.update(extra)
        return env

    def run(self, env, mode, org="o1", n=0, timeout=180):
        return subprocess.run([sys.executable, "-m", "tests.cache.lifecycle_child", mode, org, str(n)], env=env,
                              cwd=self.ROOT, capture_output=True, text=True, timeout=timeout)

    def ids(self, env, org="o1"):
        r = self.run(env, "ids", org)
        assert r.returncode == 0, r.stderr[-3000:]
        return r.stdout.split()


@pytest.fixture
def lifecycle(cache_env, tmp_path):
    return Lifecycle(tmp_path)
