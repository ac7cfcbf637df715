import os

import pytest

# Settings a test starts without: no configuration file, no Chroma or vector
# store settings of the developer's shell.
_STORE_ENV = ("CHROMA_", "CHROMADB_", "VARNHOLT_", "VECTORSTORE_", "FAISS_", "MILVUS_", "DATA_DIR", "HF_TOKEN")


def store_env(tmp_path, **extra):
    """Environment of a child process on an embedded Chroma store in `tmp_path`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_STORE_ENV)}
    (tmp_path / "none.toml").write_text("")
    env.update(
        VARNHOLT_CONFIG=str(tmp_path / "none.toml"),
        ANONYMIZED_TELEMETRY="False",
        CHROMA_EMBEDDING="hash",
        CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"),
    )
    env.update(extra)
    return env


@pytest.fixture
def chroma_local(monkeypatch, tmp_path):
    """The shared Chroma client and the "chroma" provider, fresh, on an embedded
    store in a temporary folder with the local hash embedding."""
    from varnholt.vectorstores.providers.huelink import ChromaDBClient
    from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

    for name in list(os.environ):
        if name.startswith(_STORE_ENV):
            monkeypatch.delenv(name)
    for name, value in store_env(tmp_path).items():
        if os.environ.get(name) != value:
            monkeypatch.setenv(name, value)
    monkeypatch.setattr(ChromaDBClient, "_instance", None)
    monkeypatch.setattr(ChromaVectorStoreProvider, "_instance", None)
    ChromaDBClient.as_vectorstore.cache_clear()
    yield monkeypatch
    ChromaDBClient.as_vectorstore.cache_clear()
