"""What milvus-lite and a Milvus server hold: `check_document` against both.

The server (2.3) counts the text field's 65,535 in UTF-8 bytes and holds at
most 65,536 bytes of metadata JSON; milvus-lite counts characters and bounds
no JSON. Whatever the check accepts is written and read back; whatever it
refuses, written anyway, the back end refuses or keeps altered.
"""
import importlib
import uuid
from decimal import Decimal

import numpy as np
import pytest
from langchain_core.documents import Document

from tests.vectorstores.providers.conftest import VASTKEEP, FakeConfig

# name, text, metadata, then what milvus-lite and the server make of it
# (None: accepted as given; an error class: refused).
ROWS = [
    ("65,535 ASCII characters", "q" * 65535, {}, None, None),
    ("40,000 two-byte characters", "\u00e9" * 40000, {}, None, ValueError),
    ("metadata of 70,000 bytes as JSON", "t", {"v": "x" * 70000}, None, ValueError),
    ("numpy scalars", "t", {"v": np.int64(2), "w": [np.float32(0.5)]}, {"v": 2, "w": [0.5]}, {"v": 2, "w": [0.5]}),
    ("Decimal", "t", {"v": Decimal("1")}, TypeError, TypeError),
    ("int of 2**64", "t", {"v": 2**64}, ValueError, ValueError),
    ("NaN", "t", {"v": float("nan")}, ValueError, ValueError),
]


@pytest.fixture(scope="module", params=["lite", "server"])
def backend(request, tmp_path_factory):
    """One provider on milvus-lite and one on the server, for the module (hash embeddings)."""
    vastkeep = importlib.import_module(VASTKEEP)
    if request.param == "lite":
        settings = {"MILVUS.URI": str(tmp_path_factory.mktemp("lite") / "lite.db")}
    else:
        server = request.getfixturevalue("milvus_server")
        settings = {"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": str(server.port), "MILVUS.TIMEOUT": "20",
                    "MILVUS.COLLECTION_PREFIX": f"t{uuid.uuid4().hex[:8]}"}
    cfg = FakeConfig({**settings, "MILVUS.FALLBACK_DIM": 16})
    with pytest.MonkeyPatch.context() as env:
        env.delenv("OPENAI_API_KEY", raising=False)
        env.setattr(vastkeep, "Config", lambda: cfg)
        env.setattr(vastkeep.MilvusVectorStoreProvider, "_instance", None)
        provider = vastkeep.MilvusVectorStoreProvider()
        provider.kind = request.param
        yield provider


def write(p, text, meta):
    """The metadata the back end keeps for one document written straight to it, or its refusal."""
    did = uuid.uuid4().hex
    try:
        p.add_documents([Document(page_content=text, metadata={**meta, "__doc_id__": did})], ids=[did], org_id="o1")
    except Exception as e:  # noqa: BLE001 - the back end's refusal is the answer
        return e
    found = [d for d in p.similarity_search("*", k=100, org_id="o1") if d.metadata.get("__doc_id__") == did]
    assert len(found) == 1 and found[0].page_content == text
    back = dict(found[0].metadata)
    del back["__doc_id__"]
    return back


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_what_milvus_holds(backend, row):
    name, text, meta, *outcomes = row
    expected = outcomes[0 if backend.kind == "lite" else 1]
    if isinstance(expected, type):
        with pytest.raises(expected) as refused:
            backend.check_document(text, meta)
        assert ("metadata key 'v'" if meta else "text is") in str(refused.value)
        got = write(backend, text, meta)
        assert isinstance(got, Exception) or got != meta
        return
    out = backend.check_document(text, meta)
    assert out == expected
    stored = meta if out is None else out
    assert write(backend, text, stored) == stored


def test_the_server_names_the_largest_entry(backend):
    meta = {"small": "s", "big": "x" * 70000}
    if backend.kind == "lite":
        assert backend.check_document("t", meta) is None
        return
    with pytest.raises(ValueError, match=r"^metadata takes 70022 bytes as JSON; a Milvus server holds at most 65536 "
                                         r"\(the largest entry is metadata key 'big', of type str\)$"):
        backend.check_document("t", meta)
    with pytest.raises(ValueError, match=r"^text is 80000 bytes \(UTF-8\) long; Milvus \(server\) holds at most 65535$"):
        backend.check_document("\u00e9" * 40000, None)
