"""Writes straight through a provider (and the factory's document store) on real stores: ids
checked and written in one step, a replace that fails keeps the record it was to replace, a
batch where only some documents carry an id, and metadata the store cannot hold as given."""
import importlib.util
import sys
import threading
import uuid

import numpy as np
import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings

from tests.vectorstores.conftest import provider_of_kind


@pytest.fixture(scope="module", params=["chroma", "faiss", "milvus"])
def store(request, _openai_service, tmp_path_factory):
    """One provider of each kind for the module, as the factory hands it out (embedded
    Chroma, an index folder for FAISS, milvus-lite)."""
    with provider_of_kind(request.param, _openai_service, tmp_path_factory, "writes") as provider:
        yield provider


def new_org():
    return f"o{uuid.uuid4().hex[:10]}"


def stored(provider, org):
    """Every record of the organisation's store: {id: (text, metadata)}."""
    store = provider.get_store(org_id=org)
    if provider.kind == "milvus":
        if not store.client.has_collection(store.collection_name):
            return {}
        pk, text = store._primary_field, store._text_field
        rows = store.client.query(store.collection_name, filter=f'{pk} != ""', output_fields=["*"])
        keys = [r[pk] for r in rows]
        assert len(keys) == len(set(keys)), "one id stored twice"
        return {r[pk]: (r[text], r.get(store._metadata_field) or {}) for r in rows}
    if provider.kind == "faiss":
        ids = list(store.index_to_docstore_id.values())
        assert store.index.ntotal == len(ids) == len(store.docstore._dict), "index rows and map entries disagree"
        store.similarity_search("anything", k=max(1, len(ids)))  # every row maps to a record
    else:
        ids = store.get()["ids"]
    return {d.id: (d.page_content, d.metadata) for d in store.get_by_ids(ids)} if ids else {}


def doc(text, did=None, **meta):
    return Document(page_content=text, metadata={**meta, "__doc_id__": did} if did else meta, id=did)


@pytest.mark.parametrize("round_", range(3))
def test_one_id_from_eight_threads_is_stored_once_and_refused_seven_times(store, round_):
    org, did = new_org(), f"x{uuid.uuid4().hex[:8]}"
    start, outcomes = threading.Barrier(8), []

    def write(i):
        start.wait()
        try:
            store.add_documents([doc(f"writer {i}", did, writer=i)], ids=[did], allow_update=False, org_id=org)
            outcomes.append(("stored", i))
        except ValueError as e:
            assert "already exist" in str(e)
            outcomes.append(("refused", i))

    threads = [threading.Thread(target=write, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [i for kind, i in outcomes if kind == "stored"]
    assert len(winners) == 1 and len(outcomes) == 8, outcomes
    records = {k: v for k, v in stored(store, org).items() if k == did}
    assert [text for text, _ in records.values()] == [f"writer {winners[0]}"]


def test_a_batch_where_some_documents_carry_an_id_keeps_the_store_whole(store):
    org = new_org()
    before = stored(store, org)
    batch = [doc("first", "P1", n=1), Document(page_content="second", metadata={"n": 2}),
             Document(page_content="third", metadata={"n": 3}, id="")]
    got = store.add_documents(batch, org_id=org)
    assert batch[1].id is None and batch[2].id == ""  # the caller's documents are not changed
    records = stored(store, org)
    new = {k: v for k, v in records.items() if k not in before}
    assert sorted(t for t, _ in new.values()) == ["first", "second", "third"]
    assert "P1" in new and all(isinstance(k, str) and k for k in new)
    if got is not None and store.kind != "milvus":
        assert set(got) == set(new)
    # The same shape again: P1 is refused before anything changes; replaced when asked.
    with pytest.raises(ValueError, match="already exist"):
        store.add_documents(batch, org_id=org)
    assert stored(store, org) == records
    store.add_documents([doc("first again", "P1", n=1), Document(page_content="fourth", metadata={"n": 4})],
                        allow_update=True, org_id=org)
    records = stored(store, org)
    assert records["P1"][0] == "first again"
    assert sorted(t for k, (t, _) in records.items() if k not in before) == ["first again", "fourth", "second",
                                                                               "third"]


def test_numpy_scalars_written_straight_through_the_provider_are_stored_as_python_values(store):
    from varnholt.vectorstores.factory import VectorStoreFactory

    org, did = new_org(), f"n{uuid.uuid4().hex[:8]}"
    given = {"count": np.int64(7), "score": np.float32(0.5), "flag": np.bool_(True)}
    store.add_documents([doc("numbers", did, **given)], ids=[did], org_id=org)
    assert isinstance(given["count"], np.int64)  # the caller's mapping is not changed
    meta = stored(store, org)[did][1]
    assert (type(meta["count"]), meta["count"], type(meta["flag"]), meta["score"]) == (int, 7, bool, 0.5)
    # The factory's document store converts the same way (it writes to the default store).
    fid = f"f{uuid.uuid4().hex[:8]}"
    VectorStoreFactory.get_store().add_texts(["more numbers"], metadatas=[{"count": np.int64(8), "__doc_id__": fid}],
                                             ids=[fid])
    meta = stored(store, None)[fid][1]
    assert (type(meta["count"]), meta["count"]) == (int, 8)


class ShiftedEmbeddings(Embeddings):
    """A service that now answers with other vectors: another dimension, or uneven lengths."""

    def __init__(self, sizes):
        self.sizes = sizes

    def embed_documents(self, texts):
        return [[0.1] * self.sizes[i % len(self.sizes)] for i in range(len(texts))]

    def embed_query(self, text):
        return [0.1] * self.sizes[0]


@pytest.fixture
def one_faiss():
    from varnholt.vectorstores.base import VectorStore

    faiss_store = FAISS.from_documents([Document(page_content="old text", metadata={"v": 1}, id="seed")],
                                       DeterministicFakeEmbedding(size=8))

    class OneStore(VectorStore):
        def get_store(self, org_id=None, **kwargs):
            return faiss_store

    return OneStore(), faiss_store


@pytest.mark.parametrize("sizes, shown", [([12], "dimension 12"), ([8, 7], "dimension 7")])
def test_a_replace_that_fails_keeps_the_record_it_was_to_replace(one_faiss, sizes, shown):
    from varnholt.vectorstores.factory import ProviderDocumentStore

    provider, faiss_store = one_faiss
    faiss_store.embedding_function = ShiftedEmbeddings(sizes)
    batch = [Document(page_content="new text"), Document(page_content="another")]
    with pytest.raises(ValueError, match=f"{shown}, the FAISS index holds vectors of dimension 8"):
        provider.add_documents(batch, ids=["seed", "two"], allow_update=True)
    with pytest.raises(ValueError, match=f"{shown}, the FAISS index holds vectors of dimension 8"):
        ProviderDocumentStore(provider, faiss_store).add_texts(["a", "b"], ids=["t1", "t2"])
    assert faiss_store.index.ntotal == len(faiss_store.index_to_docstore_id) == 1
    assert faiss_store.get_by_ids(["seed"])[0].page_content == "old text"
    faiss_store.embedding_function = DeterministicFakeEmbedding(size=8)
    assert [d.id for d in provider.similarity_search("old text", k=4)] == ["seed"]


class Down(Embeddings):
    def embed_documents(self, texts):
        raise ConnectionError("embedding service down")

    def embed_query(self, text):
        raise ConnectionError("embedding service down")


@pytest.mark.parametrize("embedder, error", [(Down(), "embedding service down"),
                                             (ShiftedEmbeddings([20]), "dimension 20, the Milvus collection holds "
                                                                       "vectors of dimension 16")])
def test_a_milvus_replace_that_fails_keeps_the_old_record(store, monkeypatch, embedder, error):
    if store.kind != "milvus":
        pytest.skip("a Milvus replace of its own")
    org, did = new_org(), f"m{uuid.uuid4().hex[:8]}"
    store.add_documents([doc("old text", did)], ids=[did], org_id=org)
    monkeypatch.setattr(store.get_store(org_id=org), "embedding_func", embedder)
    with pytest.raises((ConnectionError, ValueError), match=error):
        store.add_documents([doc("new text", did)], ids=[did], allow_update=True, org_id=org)
    monkeypatch.undo()
    assert stored(store, org)[did][0] == "old text"


class Plugin:
    pass


def plugin_module(tmp_path, monkeypatch, name):
    """A plugin file loaded from outside the import path under the name of an installed module
    (in sys.modules for the test only)."""
    path = tmp_path / "plugin.py"
    path.write_text("class Thing:\n    pass\n")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, name, module)
    spec.loader.exec_module(module)
    return module


UNLOADABLE = {
    "a class of the main script": lambda tmp, mp: type("Local", (), {"__module__": "__main__"})(),
    "a lambda": lambda tmp, mp: (lambda: 1),
    "a plugin under an installed module's name": lambda tmp, mp: plugin_module(tmp, mp, "colorsys").Thing(),
}


@pytest.mark.parametrize("make", UNLOADABLE.values(), ids=UNLOADABLE.keys())
@pytest.mark.parametrize("via", ["provider", "factory store"])
def test_faiss_writes_refuse_values_another_program_cannot_load(store, make, via, tmp_path, monkeypatch):
    if store.kind != "faiss":
        pytest.skip("only a FAISS store is saved with pickle")
    from varnholt.vectorstores.factory import VectorStoreFactory

    value = make(tmp_path, monkeypatch)
    faiss_store = store.get_store()
    rows = faiss_store.index.ntotal
    did = f"u{uuid.uuid4().hex[:8]}"
    with pytest.raises(TypeError, match="metadata key 'v'"):
        if via == "provider":
            store.add_documents([Document(page_content="t", metadata={"v": value})], ids=[did])
        else:
            VectorStoreFactory.get_store().add_texts(["t"], metadatas=[{"v": value}], ids=[did])
    assert faiss_store.index.ntotal == rows and not faiss_store.get_by_ids([did])
    # A class from its own module is held.
    assert store.check_document("t", {"v": Plugin()}) is None


def test_the_write_step_is_one_per_collection_whatever_object_wraps_it(tmp_path):
    """A provider that makes a new LangChain store object for every call: the threads still
    meet at the collection."""
    import chromadb
    from langchain_chroma import Chroma

    from varnholt.vectorstores.base import VectorStore

    client = chromadb.PersistentClient(path=str(tmp_path / "chroma"))

    class NewEachTime(VectorStore):
        def get_store(self, org_id=None, **kwargs):
            return Chroma(client=client, collection_name="shared", embedding_function=DeterministicFakeEmbedding(size=8))

    provider, start, outcomes = NewEachTime(), threading.Barrier(8), []

    def write(i):
        start.wait()
        try:
            provider.add_documents([Document(page_content=f"writer {i}")], ids=["one"])
            outcomes.append("stored")
        except ValueError:
            outcomes.append("refused")

    threads = [threading.Thread(target=write, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["refused"] * 7 + ["stored"]


def test_documents_without_ids_get_fresh_ids_on_every_path(store):
    """A record written without an id gets a fresh one (a UUID) on every store, Milvus (keyed by
    text ids) too: through the provider, its store and the factory's document store; documents
    that carry an id keep it, and the store takes given ids afterwards."""
    from varnholt.vectorstores.factory import VectorStoreFactory

    org = new_org()
    before = stored(store, org)
    got = store.add_documents([Document(page_content="no id one", metadata={"n": 1})], org_id=org)
    raw = store.get_store(org_id=org)
    raw.add_texts(["no id two"], metadatas=[{"n": 2}])
    raw.add_documents([Document(page_content="own id", metadata={"n": 4}, id=f"own-{org}")])
    raw.add_documents([Document(page_content="no id four", metadata={"n": 5})])
    store.add_documents([doc("given id", f"g-{org}")], ids=[f"g-{org}"], org_id=org)
    new = {text: key for key, (text, _) in stored(store, org).items() if key not in before}
    assert sorted(new) == ["given id", "no id four", "no id one", "no id two", "own id"]
    assert (new["own id"], new["given id"]) == (f"own-{org}", f"g-{org}")
    assert all(uuid.UUID(new[t]) for t in new if t.startswith("no id"))
    assert list(got) == [new["no id one"]]
    # The factory's document store writes to the default store.
    default = stored(store, None)
    VectorStoreFactory.get_store().add_texts(["factory no id"], metadatas=[{"n": 6}])
    added = {k: t for k, (t, _) in stored(store, None).items() if k not in default}
    assert list(added.values()) == ["factory no id"] and uuid.UUID(next(iter(added)))


class HeldEmbedding:
    """A Chroma collection's embedding step (its `_embed`, what its writes call), held for
    texts holding `marker` until `release` is set (`entered` says one is held)."""

    def __init__(self, inner, marker):
        self.inner, self.marker = inner, marker
        self.entered, self.release = threading.Event(), threading.Event()

    def __call__(self, input, **kw):
        if any(self.marker in t for t in input):
            self.entered.set()
            assert self.release.wait(30), "never released"
        return self.inner(input=input, **kw)


def chroma_only(store):
    if store.kind != "chroma":
        pytest.skip("the writes of a Chroma collection")
    org = new_org()
    return org, store.get_store(org_id=org)._collection


def in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except Exception as e:  # noqa: BLE001 - the caller looks at it
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, out


def test_a_chroma_replace_does_not_wait_for_another_writers_embedding(store, monkeypatch):
    org, coll = chroma_only(store)
    held = HeldEmbedding(coll._embed, "slow")
    monkeypatch.setattr(coll, "_embed", held)
    adding, add = in_thread(lambda: store.add_documents([doc("slow add", "A1")], ids=["A1"], allow_update=False,
                                                       org_id=org))
    try:
        assert held.entered.wait(30)
        replacing, replace = in_thread(lambda: store.add_documents([doc("quick replace", "R1")], ids=["R1"],
                                                                   allow_update=True, org_id=org))
        replacing.join(30)  # a generous deadline: the add's embedding is held until later
        assert not replacing.is_alive() and "error" not in replace, replace
        assert adding.is_alive()
    finally:
        held.release.set()
        adding.join(30)
    assert "error" not in add, add
    assert {k: t for k, (t, _) in stored(store, org).items()} == {"A1": "slow add", "R1": "quick replace"}


def test_a_chroma_add_and_a_replace_of_one_id_end_as_one_after_the_other(store, monkeypatch):
    """The add has found the id free and is about to write when the replace comes: the replace
    lands after it (or the add is refused); the replace's text is kept either way."""
    org, coll = chroma_only(store)
    held = HeldEmbedding(coll._embed, "replace")
    held.release.set()
    monkeypatch.setattr(coll, "_embed", held)
    writing, replaced = threading.Event(), threading.Event()
    upsert = coll.upsert

    def slow_upsert(**kw):
        if "add text" in (kw.get("documents") or []):
            writing.set()
            assert held.entered.wait(30)
            replaced.wait(0.5)  # the replace, when nothing holds it, lands meanwhile
        return upsert(**kw)

    monkeypatch.setattr(coll, "upsert", slow_upsert)
    adding, add = in_thread(lambda: store.add_documents([doc("add text", "X")], ids=["X"], allow_update=False,
                                                       org_id=org))
    assert writing.wait(30)
    store.add_documents([doc("replace text", "X")], ids=["X"], allow_update=True, org_id=org)
    replaced.set()
    adding.join(30)
    assert not adding.is_alive()
    assert "error" not in add or "already exist" in str(add["error"]), add
    assert {k: t for k, (t, _) in stored(store, org).items()} == {"X": "replace text"}


def test_ids_of_any_text_pass_the_caching_layer_to_every_store(store):
    """Acknowledged by the caching layer with allow_update=False, then delivered (Milvus once
    refused every id outside ASCII in its check for ids already stored), and deleted."""
    import time

    from varnholt.cache.stashfront import CachingVectorProvider

    from tests.agents.memory.conftest import settle

    org, tag = new_org(), uuid.uuid4().hex[:6]
    ids = [tag + i for i in ("Straße-5", 'a "quoted" \\ id', "東京 😀", "tab\tand\nline")]
    cache = CachingVectorProvider(store)
    docs = [doc(f"{tag} note {n}", org_id=org, user_id="u1") for n in range(len(ids))]
    assert cache.add_documents(docs, ids=ids, allow_update=False, org_id=org) == ids
    end = time.monotonic() + 20
    while not set(ids) <= set(stored(store, org)) and time.monotonic() < end:
        settle()
        time.sleep(0.05)
    held = stored(store, org)
    assert [held.get(i, (None,))[0] for i in ids] == [f"{tag} note {n}" for n in range(len(ids))]
    cache.delete(ids, org_id=org)
    assert not set(ids) & set(stored(store, org))
