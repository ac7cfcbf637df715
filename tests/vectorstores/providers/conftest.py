import logging

import pytest

from tests.vectorstores.providers.milvus_server import MilvusTestServer

VASTKEEP = "varnholt.vectorstores.providers.vastkeep"


class FakeConfig:
    """The configuration object, holding exactly the given settings."""

    def __init__(self, settings):
        self.settings = dict(settings)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return self.settings.get(key, default)


@pytest.fixture
def vastkeep():
    import importlib

    return importlib.import_module(VASTKEEP)


@pytest.fixture
def make_provider(vastkeep, monkeypatch):
    """A fresh provider built from `settings` (the process's one instance is
    put back afterwards). No OpenAI key: embeddings fall back to hash."""
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.setattr(vastkeep.MilvusVectorStoreProvider, "_instance", None)

    def make(settings=None, **kwargs):
        cfg = FakeConfig(settings or {})
        monkeypatch.setattr(vastkeep, "Config", lambda: cfg)
        monkeypatch.setattr(vastkeep.MilvusVectorStoreProvider, "_instance", None)
        return vastkeep.MilvusVectorStoreProvider(**kwargs)

    return make


@pytest.fixture
def lite_provider(make_provider, tmp_path):
    """A provider on a fresh milvus-lite file, with small hash vectors."""
    return make_provider({"MILVUS.URI": str(tmp_path / "lite.db"), "MILVUS.FALLBACK_DIM": 16})


@pytest.fixture(scope="session")
def milvus_server(tmp_path_factory):
    """A real Milvus standalone server on loopback, for the whole session."""
    server = MilvusTestServer(tmp_path_factory.mktemp("milvus-server")).start()
    yield server
    server.stop()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=VASTKEEP)
    return caplog
