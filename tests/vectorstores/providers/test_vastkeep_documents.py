"""What milvus-lite and a Milvus server hold: `check_document` against both.

The server (2.3) counts the text field's 65,535 in UTF-8 bytes and holds at
most 65,536 bytes of metadata JSON; milvus-lite counts characters and bounds
no JSON. Whatever the check accepts is written and read back; whatever it
refuses, written anyway, the back end refuses or keeps altered. A replace that
either refuses changes nothing, and a record written without an id gets one.
"""
import asyncio
import importlib
import uuid
from decimal import Decimal

import numpy as np
import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding

from varnholt.vectorstores.base import VectorStore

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


def rows(p, tag, org="o1"):
    """(id, text) of every record of the organisation `org` whose text starts with `tag`, read
    with strong consistency (a server's session reads may not see a delete yet)."""
    s = p.get_store(org_id=org)
    got = s.client.query(s.collection_name, filter=f'text like "{tag}%"', output_fields=["id", "text"],
                         consistency_level="Strong")
    return sorted((r["id"], r["text"].removeprefix(tag)) for r in got)


class PlainProvider(VectorStore):
    """The provider's stores behind the base class alone: no check of what Milvus holds
    before the write, so Milvus itself refuses."""

    def __init__(self, provider):
        super().__init__()
        self.provider = provider

    def get_store(self, org_id=None, **kwargs):
        return self.provider.get_store(org_id=org_id)


FAILED_REPLACES = {
    "an id longer than the id field": ("provider", "Y" * 70000, "t",
                                       r"the id 'YYYYYYYYYYYYYYYYYYYY'\.\.\. is 70000 bytes long \(UTF-8\); the Milvus "
                                       r"collection's id field holds at most 65535; nothing was written"),
    "a text longer than the text field": ("provider", "Z", "q" * 70000, r"^text is 70000 "),
    "a text Milvus refuses itself": ("plain", "Z", "q" * 70000, r"exceeds max.length"),
}


@pytest.mark.parametrize("via, bad_id, bad_text, error", FAILED_REPLACES.values(), ids=FAILED_REPLACES.keys())
def test_a_replace_that_fails_changes_nothing(backend, via, bad_id, bad_text, error):
    tag = uuid.uuid4().hex[:8]
    p = backend if via == "provider" else PlainProvider(backend)

    def write(texts, ids):
        p.add_documents([Document(page_content=tag + t) for t in texts], ids=[tag + i for i in ids],
                        allow_update=True, org_id="o1")

    write(["old X"], ["X"])
    with pytest.raises(Exception, match=error):
        p.add_documents([Document(page_content=tag + "new X"), Document(page_content=bad_text)],
                        ids=[tag + "X", bad_id], allow_update=True, org_id="o1")
    assert rows(backend, tag) == [(tag + "X", "old X")]
    # Without the bad record the replace goes through: one record per id, old and new.
    write(["new X", "new W"], ["X", "W"])
    assert rows(backend, tag) == [(tag + "W", "new W"), (tag + "X", "new X")]


def test_records_without_ids_get_fresh_ids(backend, monkeypatch):
    tag = uuid.uuid4().hex[:8]
    backend.add_documents([Document(page_content=tag + "no id")], org_id="o1")
    store = backend.get_store(org_id="o1")
    store.add_texts([tag + "raw no id"])
    # The async add too (with an embedding that has async calls, as OpenAI's has).
    monkeypatch.setattr(store, "embedding_func", DeterministicFakeEmbedding(size=16))
    asyncio.run(store.aadd_documents([Document(page_content=tag + "async no id")]))
    monkeypatch.undo()
    backend.add_documents([Document(page_content=tag + "given")], ids=[tag + "G"], org_id="o1")
    got = dict((text, i) for i, text in rows(backend, tag))
    assert sorted(got) == ["async no id", "given", "no id", "raw no id"] and got["given"] == tag + "G"
    assert all(uuid.UUID(got[t]) for t in got if t != "given")


# Ids that Milvus's expression parser reads back exactly only when they are quoted its way:
# outside ASCII, quotes, backslashes (one looking like an escape), control characters.
ODD_IDS = ["café", "Zürich-7", "Straße-5", "東京-3", "😀", 'say "hi"', "it's", "both ' and \"", "back\\slash",
           "ends in \\", "\\u00e9 as written", "ctl\x01\x1f\x7f", "line\nbreak\r\n", "tab\there", "nul\x00"]


def test_any_text_id_is_checked_replaced_and_deleted(backend):
    tag = uuid.uuid4().hex[:8]
    ids = [tag + i for i in ODD_IDS]

    def write(word, allow_update):
        backend.add_documents([Document(page_content=f"{tag}{word} {n}") for n in range(len(ids))], ids=ids,
                              allow_update=allow_update, org_id="o1")

    write("old", False)
    assert rows(backend, tag) == sorted((i, f"old {n}") for n, i in enumerate(ids))
    # The check for ids already stored finds each of them.
    for i in ids:
        with pytest.raises(ValueError, match="already exist"):
            backend.add_documents([Document(page_content=tag + "again")], ids=[i], org_id="o1")
    write("new", True)
    assert rows(backend, tag) == sorted((i, f"new {n}") for n, i in enumerate(ids))
    # The provider's delete, then the store's own (one id named twice).
    backend.delete(ids[::2], org_id="o1")
    assert rows(backend, tag) == sorted((i, f"new {n}") for n, i in enumerate(ids) if n % 2)
    assert backend.get_store(org_id="o1").delete(ids[1::2] + ids[1:2]) is True
    assert rows(backend, tag) == []


def test_the_factory_store_takes_such_ids(backend, monkeypatch):
    factory = importlib.import_module("varnholt.vectorstores.factory")
    monkeypatch.setattr(factory, "Config", lambda: FakeConfig({"VECTORSTORE.PROVIDER": "milvus"}))
    store = factory.VectorStoreFactory.get_store()
    tag = uuid.uuid4().hex[:8]
    ids = [tag + "Zürich-7 😀", tag + 'a "quoted" \\ id\n']
    store.add_texts([tag + "ticket", tag + "note"], ids=ids)
    with pytest.raises(ValueError, match="already exist"):
        store.add_texts([tag + "again"], ids=ids[1:])
    assert rows(backend, tag, None) == sorted(zip(ids, ["ticket", "note"]))
    store.delete([ids[0], ids[0]])
    assert rows(backend, tag, None) == [(ids[1], "note")]


def test_async_forms_work_with_the_hash_fallback(backend):
    # A store of its own: pymilvus's async client serves the event loop it was first used in.
    tag = uuid.uuid4().hex[:8]
    store = backend.get_store(org_id="a" + tag)
    assert type(store.embedding_func).__name__ == "_HashEmbeddings"

    async def use():
        await store.aadd_texts([tag + "async text"], ids=[tag + "A1"])
        await store.aadd_documents([Document(page_content=tag + "async doc", id=tag + "A2")])
        return await store.asimilarity_search(tag + "async doc", k=100)

    hits = asyncio.run(use())
    assert tag + "async doc" in [d.page_content for d in hits]
    assert rows(backend, tag, "a" + tag) == [(tag + "A1", "async text"), (tag + "A2", "async doc")]
