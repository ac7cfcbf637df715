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


from tests.chroma.conftest import chroma_local  # noqa: E402,F401  (fixture)
from tests.vectorstores.providers.conftest import milvus_server  # noqa: E402,F401  (fixture)
