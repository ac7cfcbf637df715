"""The FAISS provider over real index folders, with OpenAI embeddings from the local fake."""
import asyncio
import logging
import os
import pickle

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document

from varnholt._interop_probe import seed_tiktoken_cache
from varnholt.vectorstores.factory import VectorStoreFactory
from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

LOGGER = "varnholt.vectorstores.providers.densestore"
NOT_FOUND = "FAISS index not found at '{}'. Initialize the index with real data before use."


def meta(user, org="o1", **more):
    return {"user_id": user, "org_id": org, **more}


@pytest.fixture
def env(fake_openai, monkeypatch, tmp_path_factory, tmp_path):
    """Embeddings from the fake service, tiktoken offline, no configuration file,
    and a provider not constructed yet."""
    for name in ("VARNHOLT_CONFIG", "FAISS_INDEX_PATH", "DATA_DIR", "VECTORSTORE_PROVIDER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    monkeypatch.delenv("OPENAI_API_BASE", raising=False)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "tiktoken"))
    # A download of tiktoken's encoding file would go to a closed port and fail.
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    return monkeypatch


def build_index(path, texts, metadatas=None, ids=None):
    """An index folder as LangChain's `save_local` writes it, embedded like the provider embeds."""
    from langchain_openai.embeddings import OpenAIEmbeddings

    seed_tiktoken_cache()
    FAISS.from_texts(texts, OpenAIEmbeddings(), metadatas=metadatas, ids=ids).save_local(str(path))
    return path


def test_loads_once_and_serves_one_store(env, tmp_path, caplog):
    folder = build_index(tmp_path / "idx", ["alpha apples", "beta bananas"], [meta("u1"), meta("u2")], ["a", "b"])
    env.setenv("FAISS_INDEX_PATH", f"  {folder}\t")
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    provider = FAISSVectorStoreProvider(region="eu")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [f"Loading FAISS index from {folder}"]
    assert provider._initialized is True and provider._options == {"region": "eu"}
    store = provider.get_store()
    assert isinstance(store, FAISS) and store.index.ntotal == 2
    assert provider.get_store(org_id="other") is store and provider.get_store("x", y=1) is store
    assert "FAISSVectorStoreProvider.get_store called" in caplog.messages

    # Later constructions: the same object, no base constructor, no configuration, no log line.
    caplog.clear()
    env.setenv("FAISS_INDEX_PATH", str(tmp_path / "elsewhere"))
    assert FAISSVectorStoreProvider(region="us") is provider
    assert provider._options == {"region": "eu"} and caplog.records == []
    with pytest.raises(TypeError, match="positional"):
        FAISSVectorStoreProvider("positional")

    assert VectorStoreFactory.get_provider_cls("faiss") is FAISSVectorStoreProvider
    assert FAISSVectorStoreProvider.__doc__ == "Local persistent FAISS index wrapped as a LangChain VectorStore."
    hits = provider.similarity_search("beta bananas", k=1, org_id="o1", user_id="u2", caller_role_level=3)
    assert [d.page_content for d in hits] == ["beta bananas"]


@pytest.mark.parametrize(
    "index_path, data_dir, expected",
    [
        (None, "data", os.path.join("data", "faiss_index")),
        ("   ", "data", os.path.join("data", "faiss_index")),
        ("", "", "faiss_index"),
        (None, None, "./faiss_index"),
    ],
)
def test_index_folder_falls_back_to_data_dir(env, tmp_path, index_path, data_dir, expected):
    if index_path is not None:
        env.setenv("FAISS_INDEX_PATH", index_path)
    if data_dir is not None:
        env.setenv("DATA_DIR", data_dir)
    with pytest.raises(RuntimeError) as failed:
        FAISSVectorStoreProvider(attempt=1)
    assert str(failed.value) == NOT_FOUND.format(expected)
    provider = FAISSVectorStoreProvider._instance
    assert provider is not None and not hasattr(provider, "_initialized")

    # Once the folder holds an index, the next construction runs in full.
    build_index(tmp_path / expected, ["gamma"])
    assert FAISSVectorStoreProvider(attempt=2) is provider
    assert provider._options == {"attempt": 2} and provider.get_store().index.ntotal == 1


def test_embeddings_failure_comes_before_the_missing_folder(env, monkeypatch):
    import langchain_openai.embeddings

    class Broken:
        def __init__(self):
            raise LookupError("no embeddings here")

    monkeypatch.setattr(langchain_openai.embeddings, "OpenAIEmbeddings", Broken)
    with pytest.raises(LookupError, match="no embeddings here"):
        FAISSVectorStoreProvider()


def test_writes_searches_and_deletes_through_the_base(env, tmp_path):
    folder = build_index(tmp_path / "idx", ["seed text"], [meta("u0", role_level=0)], ["seed"])
    env.setenv("FAISS_INDEX_PATH", str(folder))
    provider = FAISSVectorStoreProvider()
    store = provider.get_store()
    docs = [Document(page_content=f"note {i} about cats", metadata=meta(f"u{i % 2}", role_level=i % 3)) for i in range(6)]
    provider.add_documents(docs, ids=[f"n{i}" for i in range(6)], allow_update=False, org_id="o1")
    assert store.index.ntotal == 7

    # Ids already held: refused before the index changes, and the index still searches.
    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents([Document(page_content="new"), Document(page_content="dup")], ids=["fresh", "n1"])
    assert store.index.ntotal == 7 and store.get_by_ids(["fresh"]) == []
    assert len(provider.similarity_search("cats", k=10)) == 7

    # allow_update replaces the stored record.
    provider.add_documents([Document(page_content="note 1 rewritten", metadata=meta("u1"))], ids=["n1"], allow_update=True)
    assert store.index.ntotal == 7 and store.get_by_ids(["n1"])[0].page_content == "note 1 rewritten"

    # The callers' filter shapes: a user with a role ceiling, and "*" with no condition on the text.
    scoped = {"$and": [{"user_id": "u0"}, {"role_level": {"$lte": 1}}]}
    hits = provider.similarity_search("cats", k=10, filter=scoped, org_id="o1", caller_role_level=1)
    assert sorted(d.id for d in hits) == ["n0", "n4", "seed"]
    either = {"$or": [{"user_id": "u1"}, {"org_id": "nobody"}]}
    assert sorted(d.id for d in provider.similarity_search("*", k=10, filter=either)) == ["n1", "n3", "n5"]
    assert len(provider.similarity_search("*", k=2)) == 2

    provider.delete(ids=["n0", "seed"])
    assert store.index.ntotal == 5 and "n0" not in store.index_to_docstore_id.values()
    assert len(provider.similarity_search("cats", k=10)) == 5


TEXTS = {"a": "alpha apples", "b": "beta bananas", "c": "gamma grapes"}


@pytest.fixture
def abc(env, tmp_path):
    """A loaded provider over an index of the three records of TEXTS."""
    folder = build_index(tmp_path / "idx", list(TEXTS.values()), ids=list(TEXTS))
    env.setenv("FAISS_INDEX_PATH", str(folder))
    env.setenv("VECTORSTORE_PROVIDER", "faiss")
    return FAISSVectorStoreProvider()


def held(store):
    """The ids of the store's rows in order, after checking that index, id map and docstore agree
    and that each row's vector is its own document's (its text finds it first)."""
    ids = [store.index_to_docstore_id[i] for i in range(store.index.ntotal)]
    assert len(store.index_to_docstore_id) == store.index.ntotal and sorted(store.docstore._dict) == sorted(ids)
    for i in ids:
        assert store.similarity_search(TEXTS[i], k=1)[0].id == i
    return ids


DELETES = {
    "one id twice": (["b", "b"], None, ["a", "c"]),
    "one id twice and one not stored": (["b", "b", "gone"], "Ids not found", ["a", "b", "c"]),
    "a stored id and one not stored": (["a", "gone"], "Ids not found", ["a", "b", "c"]),
}


@pytest.mark.parametrize("route", ["provider", "provider by keyword", "factory store", "factory store, async"])
@pytest.mark.parametrize("ids, error, left", DELETES.values(), ids=DELETES.keys())
def test_a_delete_is_whole_or_changes_nothing(abc, route, ids, error, left):
    delete = {"provider": lambda: abc.delete(ids),
              "provider by keyword": lambda: abc.delete(ids=ids, org_id="o1"),
              "factory store": lambda: VectorStoreFactory.get_store().delete(ids),
              "factory store, async": lambda: asyncio.run(VectorStoreFactory.get_store().adelete(ids))}[route]
    if error:
        with pytest.raises(ValueError, match=error):
            delete()
    else:
        assert delete() is True
    assert held(abc.get_store()) == left


def test_a_delete_naming_a_row_without_its_document_changes_nothing(abc):
    store = abc.get_store()
    lost = store.docstore._dict.pop("c")
    with pytest.raises(ValueError, match=r"'c'.*no document.*nothing was deleted"):
        abc.delete(["a", "c"])
    assert list(store.index_to_docstore_id.values()) == ["a", "b", "c"] and store.index.ntotal == 3
    store.docstore._dict["c"] = lost
    assert held(store) == ["a", "b", "c"]
    assert abc.delete([]) is True and held(store) == ["a", "b", "c"]


def test_factory_document_store_for_the_graph(env, tmp_path):
    """add_texts with the graph's fact ids, and a user's and organisation's facts
    found even when many other records lie nearer the query."""
    crowd = [f"cats and dogs {i}" for i in range(40)]
    folder = build_index(tmp_path / "idx", crowd, [meta("other", "o2")] * 40, [f"c{i}" for i in range(40)])
    env.setenv("FAISS_INDEX_PATH", str(folder))
    env.setenv("VECTORSTORE_PROVIDER", "faiss")

    store = VectorStoreFactory.get_store()
    assert store.store is FAISSVectorStoreProvider().get_store()
    store.add_texts(["alice|likes|cats"], metadatas=[meta("u1")], ids=["fact1"])
    with pytest.raises(ValueError, match="already exist"):
        store.add_texts(["alice|likes|cats"], metadatas=[meta("u1")], ids=["fact1"])
    assert store.index.ntotal == 41

    hits = store.similarity_search_with_score("cats and dogs", k=3, filter={"user_id": "u1", "org_id": "o1"})
    assert [(d.page_content, d.metadata["user_id"]) for d, _ in hits] == [("alice|likes|cats", "u1")]
    assert store.similarity_search_with_score("cats", k=1, filter={"user_id": "u1", "org_id": "o2"}) == []

    # What a caller saves with save_local loads again in the same layout.
    store.save_local(str(folder))
    env.setattr(FAISSVectorStoreProvider, "_instance", None)
    assert FAISSVectorStoreProvider().get_store().get_by_ids(["fact1"])[0].page_content == "alice|likes|cats"


class Payload:
    """Unpickling this runs a command: what a planted index.pkl could do."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


@pytest.mark.parametrize("untrusted", ["folder o+w", "index.pkl o+w", "index.faiss o+w", "index.pkl foreign owner"])
def test_untrusted_index_folder_is_refused_before_loading(env, tmp_path, untrusted):
    folder = build_index(tmp_path / "idx", ["text"])
    marker = tmp_path / "payload-ran"
    (folder / "index.pkl").write_bytes(pickle.dumps(Payload(str(marker))))
    target, change = untrusted.split(" ", 1)
    path = folder if target == "folder" else folder / target
    if change == "o+w":
        path.chmod(path.stat().st_mode | 0o002)
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(path, 4242, 4242)
    env.setenv("FAISS_INDEX_PATH", str(folder))

    reason = "writable by every user" if change == "o+w" else "owned by another user"
    with pytest.raises(RuntimeError, match=reason) as refused:
        FAISSVectorStoreProvider()
    assert str(path) in str(refused.value) and "pickle" in str(refused.value)
    assert not marker.exists() and not hasattr(FAISSVectorStoreProvider._instance, "_initialized")


@pytest.mark.parametrize("newer", ["index.faiss", "index.pkl"])
def test_a_disagreeing_pair_pairs_no_vector_by_a_guess(env, tmp_path, caplog, newer):
    # One file of each of two saves, as an interrupted save written by another program leaves them: the id map was
    # not made for these vectors, so no vector is paired with a document by its position; the warning says which
    # records were dropped, and the store takes new ones.
    texts = [f"note {i} about cats" for i in range(5)]
    metas = [meta("u1", role_level=i % 2) for i in range(5)]
    folder = build_index(tmp_path / "idx", texts[:3], metas[:3], [f"n{i}" for i in range(3)])
    later = build_index(tmp_path / "later", texts, metas, [f"n{i}" for i in range(5)])
    (folder / newer).write_bytes((later / newer).read_bytes())
    env.setenv("FAISS_INDEX_PATH", str(folder))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    provider = FAISSVectorStoreProvider()
    assert "disagrees with its document map" in caplog.text and "recovered the 0 records both hold" in caplog.text
    dropped = "'n0', 'n1', 'n2'" if newer == "index.faiss" else "'n0', 'n1', 'n2', 'n3', 'n4'"
    assert f"(ids {dropped})" in caplog.text
    assert provider.similarity_search("cats", k=10) == []
    provider.add_documents([Document(page_content="note 9", metadata=meta("u1"))], ids=["n9"])
    assert [d.id for d in provider.similarity_search("cats", k=10)] == ["n9"]
