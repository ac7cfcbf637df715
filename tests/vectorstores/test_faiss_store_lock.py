"""What the store's lock covers on a LangChain FAISS store: the work on the index, never the embedding service
nor the file writing of a save; a save whose files the disk cuts short is a failed save, the old pair kept; and
what a save writes is what LangChain's own save writes, however it was made."""
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import pytest
from langchain_community.docstore.in_memory import InMemoryDocstore
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings

from varnholt._interop_probe import faiss_save, store_lock


def lock_is_free(store, shared=False):
    """Whether another thread could take the store's lock right now: alone (as a write), or `shared` beside
    other readers (as a search)."""
    got = []

    def probe():
        lock = store_lock(store)
        ok = (lock.acquire_shared if shared else lock.acquire)(blocking=False)
        if ok:
            (lock.release_shared if shared else lock.release)()
        got.append(ok)

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return got[0]


class WatchingEmbeddings(Embeddings):
    """Records, at every embedding call, whether the store's lock was free."""

    def __init__(self):
        self.inner, self.store, self.seen = DeterministicFakeEmbedding(size=8), None, []

    def _watch(self):
        if self.store is not None:
            self.seen.append(lock_is_free(self.store))

    def embed_query(self, text):
        self._watch()
        return self.inner.embed_query(text)

    def embed_documents(self, texts):
        self._watch()
        return self.inner.embed_documents(texts)


@pytest.fixture
def watched():
    from varnholt.vectorstores.base import VectorStore
    from varnholt.vectorstores.factory import ProviderDocumentStore

    emb = WatchingEmbeddings()
    store = FAISS.from_texts(["seed text"], emb, metadatas=[{"org_id": "o1"}], ids=["seed"])
    emb.store = store

    class OneStore(VectorStore):
        def get_store(self, org_id=None, **kwargs):
            return store

    provider = OneStore()
    return emb, store, provider, ProviderDocumentStore(provider, store)


WRITES_AND_SEARCHES = {
    "provider add_documents": lambda p, d: p.add_documents([Document(page_content="a note", metadata={"org_id": "o1"})],
                                                           ids=["n1"]),
    "provider add_documents, own ids": lambda p, d: p.add_documents(
        [Document(page_content="a note", metadata={"org_id": "o1"}, id="n1")]),
    "provider replace": lambda p, d: p.add_documents([Document(page_content="new seed")], ids=["seed"],
                                                     allow_update=True),
    "provider search": lambda p, d: p.similarity_search("seed", k=2),
    "provider filtered search": lambda p, d: p.similarity_search("seed", k=2, filter={"org_id": "o1"}),
    "document store add_texts": lambda p, d: d.add_texts(["a fact"], metadatas=[{"org_id": "o1"}], ids=["f1"]),
    "document store search": lambda p, d: d.similarity_search_with_score("seed", k=2, filter={"org_id": "o1"}),
}


@pytest.mark.parametrize("call", WRITES_AND_SEARCHES.values(), ids=WRITES_AND_SEARCHES.keys())
def test_the_embedding_runs_while_the_store_lock_is_free(watched, call):
    emb, store, provider, docs = watched
    result = call(provider, docs)
    assert emb.seen and all(emb.seen), "the embedding service was called under the store's lock"
    assert result  # each call gives what the store's own call gives (checked below)


def test_results_are_those_of_the_store_own_calls(watched):
    emb, store, provider, docs = watched
    emb.store = None
    assert provider.add_documents([Document(page_content="tea with milk", metadata={"org_id": "o2"})],
                                  ids=["t1"]) == ["t1"]
    assert docs.add_texts(["coffee", "water"], metadatas=[{"org_id": "o1"}, {"org_id": "o2"}],
                          ids=["c1", "w1"]) == ["c1", "w1"]
    plain = FAISS.from_texts(["seed text", "tea with milk", "coffee", "water"], DeterministicFakeEmbedding(size=8),
                             metadatas=[{"org_id": o} for o in ["o1", "o2", "o1", "o2"]],
                             ids=["seed", "t1", "c1", "w1"])
    for query in ["tea", "coffee please"]:
        assert [d.id for d in provider.similarity_search(query, k=3)] == \
               [d.id for d in plain.similarity_search(query, k=3)]
        ours = docs.similarity_search_with_score(query, k=4, filter={"org_id": "o2"})
        theirs = plain.similarity_search_with_score(query, k=4, filter={"org_id": "o2"}, fetch_k=4)
        assert [(d.id, round(float(s), 5)) for d, s in ours] == [(d.id, round(float(s), 5)) for d, s in theirs]
    # An id already stored is refused before anything is embedded or written.
    seen = len(emb.seen)
    emb.store = store
    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents([Document(page_content="again")], ids=["t1"])
    with pytest.raises(ValueError, match="already exist"):
        docs.add_texts(["again"], ids=["c1"])
    assert len(emb.seen) == seen and store.index.ntotal == 4


def test_a_save_writes_its_files_while_searches_may_take_the_store_lock(tmp_path, monkeypatch):
    store = FAISS.from_texts([f"text {i}" for i in range(50)], DeterministicFakeEmbedding(size=8),
                             ids=[f"t{i}" for i in range(50)])
    synced, real_fsync = [], os.fsync

    def fsync(fd):
        synced.append((lock_is_free(store, shared=True), lock_is_free(store)))
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    faiss_save(store, str(tmp_path / "idx"))
    monkeypatch.undo()
    # Both files and the folders are synced, searches let in all along; a write waits until the files
    # are written (so that the two agree).
    assert len(synced) >= 3 and all(search for search, _ in synced) and not any(write for _, write in synced[:2])
    loaded = FAISS.load_local(str(tmp_path / "idx"), DeterministicFakeEmbedding(size=8),
                              allow_dangerous_deserialization=True)
    assert sorted(loaded.docstore._dict) == sorted(f"t{i}" for i in range(50)) and loaded.index.ntotal == 50


# The child saves a small pair, then a larger one under a file-size limit that only the last few
# bytes of one file pass: the save must fail with the old pair in place. (FAISS's own file writer
# reports a failed close, the last buffered block refused, only on stderr.)
CUT_SHORT = textwrap.dedent("""
    import os, resource, sys
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings
    from varnholt._interop_probe import faiss_save

    emb = DeterministicFakeEmbedding(size=256)
    folder, which = sys.argv[1], sys.argv[2]
    store = FAISS.from_texts(["old"], emb, ids=["old"])
    faiss_save(store, folder, several_writers=True)
    if which == "index.faiss":
        store.add_texts([f"t{i}" for i in range(200)], ids=[f"t{i}" for i in range(200)])   # 200 KB of vectors
    else:
        store.add_texts(["x" * 200_000], ids=["big"])   # a 200 KB document
    store.save_local(folder + ".sizes")
    limit = os.path.getsize(os.path.join(folder + ".sizes", which)) - 10
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        faiss_save(store, folder, several_writers=True)
        print("saved")
    except OSError as e:
        print("refused", type(e).__name__, folder in str(e))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    back = FAISS.load_local(folder, emb, allow_dangerous_deserialization=True)
    print("loaded", sorted(back.docstore._dict), back.index.ntotal)
    print("left", sorted(n for n in os.listdir(os.path.dirname(folder)) if n.startswith(".faiss-")))
""")


@pytest.mark.parametrize("which", ["index.faiss", "index.pkl"])
def test_a_file_the_disk_cuts_short_is_never_installed(tmp_path, which):
    folder = str(tmp_path / "idx")
    done = subprocess.run([sys.executable, "-c", CUT_SHORT, folder, which], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("refused") and lines[0].endswith("True"), done.stdout + done.stderr
    assert lines[1] == "loaded ['old'] 1"
    assert lines[2] == "left []"


def test_a_child_forked_while_a_parent_thread_saves_can_save(tmp_path, monkeypatch):
    store = FAISS.from_texts(["parent"], DeterministicFakeEmbedding(size=8), ids=["parent"])
    folder = str(tmp_path / "idx")
    inside, go_on, real_fsync = threading.Event(), threading.Event(), os.fsync

    def fsync(fd):
        if threading.current_thread() is not threading.main_thread():
            inside.set()
            go_on.wait(30)
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    saver = threading.Thread(target=faiss_save, args=(store, folder), kwargs={"several_writers": True})
    saver.start()
    assert inside.wait(30)
    pid = os.fork()
    if pid == 0:  # the child: the parent's save is stuck for good here
        code = 1
        try:
            child = FAISS.from_texts(["child"], DeterministicFakeEmbedding(size=8), ids=["child"])
            faiss_save(child, folder, several_writers=True)
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    go_on.set()
    saver.join(30)
    assert os.waitstatus_to_exitcode(status) == 0


def pair_of(folder):
    with open(os.path.join(folder, "index.pkl"), "rb") as fh:
        docstore, mapping = pickle.load(fh)
    return type(docstore), vars(docstore), mapping


class TaggedDocstore(InMemoryDocstore):
    """A document store with an attribute of its own: pickled whole."""

    def __init__(self, d=None):
        super().__init__(d)
        self.tag = "mine"


@pytest.mark.parametrize("docstore", [InMemoryDocstore, TaggedDocstore])
def test_saves_write_what_langchain_writes_through_adds_replacements_and_deletes(tmp_path, docstore):
    shared = ["one list", {"in": "two documents"}]
    metas = [{"org_id": "o1", "n": i, "tags": {"a", "b"}, "shared": shared, "nested": {"x": [None, 1.5]}}
             for i in range(40)]
    store = FAISS.from_texts([f"text {i}" for i in range(40)], DeterministicFakeEmbedding(size=8), metadatas=metas,
                             ids=[f"t{i}" for i in range(40)])
    store.docstore = docstore(dict(store.docstore._dict))
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    steps = [
        lambda: None,
        lambda: store.add_texts(["late text"], metadatas=[{"n": "late"}], ids=["late"]),
        # the first document (the one every later save opens with) gone, another replaced under its id
        lambda: (store.delete(["t0"]), store.delete(["t7"]),
                 store.add_texts(["text 7, again"], metadatas=[{"n": 7.5}], ids=["t7"])),
        lambda: store.add_documents([Document(page_content="no id given")]),
    ]
    for step in steps:
        step()
        faiss_save(store, folder, several_writers=True)
        store.save_local(reference)
        assert pair_of(folder) == pair_of(reference)
        loaded = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
        assert [d.page_content for d, _ in loaded.similarity_search_with_score("text 7, again", k=1)] == \
               [d.page_content for d, _ in store.similarity_search_with_score("text 7, again", k=1)]
    assert pair_of(folder)[1]["_dict"]["t7"].page_content == "text 7, again"


def files_of(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in ("index.faiss", "index.pkl")}


def test_a_new_document_sharing_an_object_of_an_earlier_one_is_saved_as_it_now_is(tmp_path):
    """A caller's list held by the first document, grown, then handed to a second one: the second is saved
    with the list as it stands, as LangChain's own save writes it."""
    tags = ["red"]
    store = FAISS.from_texts(["first"], DeterministicFakeEmbedding(size=8), metadatas=[{"tags": tags}], ids=["a"])
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    faiss_save(store, folder, several_writers=True)
    tags.append("blue")
    store.add_texts(["second"], metadatas=[{"tags": tags}], ids=["b"])
    faiss_save(store, folder, several_writers=True)
    store.save_local(reference)
    assert pair_of(folder)[1]["_dict"]["b"] == pair_of(reference)[1]["_dict"]["b"]
    assert pair_of(folder)[1]["_dict"]["b"].metadata["tags"] == ["red", "blue"]


@pytest.mark.parametrize("how", ["delete", "replace"])
def test_a_deleted_document_leaves_the_next_save(tmp_path, how):
    secret = "the first note, since deleted"
    store = FAISS.from_texts([secret, "kept"], DeterministicFakeEmbedding(size=8),
                             metadatas=[{"code": "first-secret-code"}, {}], ids=["first", "kept"])
    folder = str(tmp_path / "idx")
    faiss_save(store, folder, several_writers=True)
    store.delete(["first"])
    if how == "replace":
        store.add_texts(["its replacement"], ids=["first"])
    faiss_save(store, folder, several_writers=True)
    pkl = files_of(folder)["index.pkl"]
    assert secret.encode() not in pkl and b"first-secret-code" not in pkl
    store.save_local(str(tmp_path / "ref"))
    assert pair_of(folder) == pair_of(str(tmp_path / "ref"))


def test_what_every_document_refers_to_holds_nothing_of_the_first_one(tmp_path):
    """A first document holding many objects, then documents added in a later save: what each new document
    is pickled against (the names the file defines once for the documents to share, each a value, its slot
    and a POP) is a few classes and field names, never the first document's own objects, so its size never
    weighs on the pickling of the others."""
    import pickletools

    store = FAISS.from_texts(["big"], DeterministicFakeEmbedding(size=8),
                             metadatas=[{"words": [f"w{i}" for i in range(50_000)]}], ids=["big"])
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    faiss_save(store, folder, several_writers=True)
    store.add_texts([f"note {i}" for i in range(2_000)], metadatas=[{"n": i} for i in range(2_000)],
                    ids=[f"n{i}" for i in range(2_000)])
    faiss_save(store, folder, several_writers=True)
    store.save_local(reference)
    assert pair_of(folder) == pair_of(reference)
    shared = [op.name for op, _, _ in pickletools.genops(files_of(folder)["index.pkl"]) if op.name == "POP"]
    assert 0 < len(shared) < 50, len(shared)


def test_a_save_streams_the_vectors_into_the_file(tmp_path):
    """The copy of the vectors taken under the lock is written as FAISS serialises it: no serialised copy
    of the index (nor of the pickled pair) is made in memory on top of it."""
    import tracemalloc

    import faiss
    import numpy as np

    dims, n = 256, 20_000
    store = FAISS(DeterministicFakeEmbedding(size=dims), faiss.IndexFlatL2(dims), InMemoryDocstore(), {})
    vectors = np.random.default_rng(1).standard_normal((n, dims), dtype=np.float32)
    store.add_embeddings(zip([f"t{i}" for i in range(n)], vectors.tolist()), ids=[f"t{i}" for i in range(n)])
    del vectors
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    faiss_save(store, folder, several_writers=True)  # the first saves: imports and tables made
    store.save_local(reference)

    def traced_peak(save):
        tracemalloc.start()
        try:
            save()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    ours = traced_peak(lambda: faiss_save(store, folder, several_writers=True))
    theirs = traced_peak(lambda: store.save_local(reference))
    vector_bytes = n * dims * 4
    assert os.path.getsize(os.path.join(folder, "index.faiss")) > vector_bytes
    # What the pickler needs, as save_local's does, and the copied maps; a serialised copy of the
    # vectors would add 20 MB.
    assert ours < 1.5 * theirs + vector_bytes // 8, f"{ours:,} bytes traced, save_local {theirs:,}"


class ByProtocol:
    """A value whose pickled form depends on the protocol it is written in (as some libraries' are)."""

    def __init__(self, tag, written_with=None):
        self.tag, self.written_with = tag, written_with

    def __reduce_ex__(self, protocol):
        return ByProtocol, (self.tag, protocol)

    def __eq__(self, other):
        return isinstance(other, ByProtocol) and vars(self) == vars(other)


def test_values_come_back_as_the_protocol_langchain_writes_makes_them(tmp_path):
    """The repeated hour of a daylight-saving change keeps its `fold` (protocol 3 drops it), and a value
    reduced by protocol is written in the protocol `save_local` writes on this interpreter."""
    from datetime import datetime, time
    from zoneinfo import ZoneInfo

    late = datetime(2021, 11, 7, 1, 30, fold=1, tzinfo=ZoneInfo("America/New_York"))
    meta = {"when": late, "at": time(1, 30, fold=1), "by": ByProtocol("x")}
    store = FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=8), ids=["seed"])
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    faiss_save(store, folder, several_writers=True)  # the later document is pickled against this save's table
    store.add_texts(["the second 1:30"], metadatas=[meta], ids=["late"])
    for _ in range(2):  # pickled at this save, then copied from the file the first one wrote
        faiss_save(store, folder, several_writers=True)
        store.save_local(reference)
        assert pair_of(folder) == pair_of(reference)
        loaded = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
        for back in (pair_of(folder)[1]["_dict"]["late"].metadata, loaded.docstore.search("late").metadata):
            assert back["when"].fold == 1 and back["when"].utcoffset().total_seconds() == -5 * 3600
            assert back["at"].fold == 1
            assert back["by"].written_with == pickle.DEFAULT_PROTOCOL


# A module of the test's own, importable only where the test puts it on the path.
PLUGIN = """
class Marker:
    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return type(other) is Marker and other.n == self.n
"""

LOAD_ELSEWHERE = textwrap.dedent("""
    import pickle, sys
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding
    for folder in sys.argv[1:]:
        with open(folder + "/index.pkl", "rb") as fh:
            docstore, mapping = pickle.load(fh)
        store = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
        print(sorted(docstore._dict), sorted(store.docstore._dict))
""")


@pytest.mark.parametrize("when", ["in the first save", "in a later save"])
def test_a_deleted_documents_classes_leave_the_file(tmp_path, monkeypatch, when):
    """Once the only document holding a plugin's value is deleted, a program without the plugin loads the
    folder, as it loads `save_local`'s."""
    import importlib.util

    (tmp_path / "plugins").mkdir()
    (tmp_path / "plugins" / "vh_test_plugin_marker.py").write_text(PLUGIN)
    spec = importlib.util.spec_from_file_location("vh_test_plugin_marker",
                                                  tmp_path / "plugins" / "vh_test_plugin_marker.py")
    plugin = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "vh_test_plugin_marker", plugin)
    spec.loader.exec_module(plugin)
    Marker = plugin.Marker

    emb = DeterministicFakeEmbedding(size=8)
    plugin_doc = (["with a plugin value"], [{"m": Marker(1)}], ["plugin"])
    if when == "in the first save":
        store = FAISS.from_texts(plugin_doc[0] + ["plain"], emb, metadatas=plugin_doc[1] + [{"n": 1}],
                                 ids=plugin_doc[2] + ["plain"])
    else:
        store = FAISS.from_texts(["plain"], emb, metadatas=[{"n": 1}], ids=["plain"])
    folder, reference = str(tmp_path / "idx"), str(tmp_path / "ref")
    faiss_save(store, folder, several_writers=True)
    if when == "in a later save":
        store.add_texts(plugin_doc[0], metadatas=plugin_doc[1], ids=plugin_doc[2])
        faiss_save(store, folder, several_writers=True)
        # A document pickled once the plugin's class was known, and kept.
        store.add_texts(["after it"], metadatas=[{"n": 2}], ids=["after"])
        faiss_save(store, folder, several_writers=True)
    assert pair_of(folder)[1]["_dict"]["plugin"].metadata["m"] == Marker(1)
    store.delete(["plugin"])
    faiss_save(store, folder, several_writers=True)
    store.save_local(reference)
    # A program that never saw the plugin's folder.
    done = subprocess.run([sys.executable, "-c", LOAD_ELSEWHERE, reference, folder], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert len(set(done.stdout.splitlines())) == 1, done.stdout
    assert b"vh_test_plugin_marker" not in files_of(folder)["index.pkl"]


# One large document: what a save adds to the process's memory at its peak, against save_local's, and what
# the process keeps once its saves are done.
BIG_DOCUMENT = textwrap.dedent("""
    import gc, json, sys
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding
    from varnholt._interop_probe import faiss_save

    def rss(field="VmRSS"):
        with open("/proc/self/status") as fh:
            return next(int(l.split()[1]) * 1024 for l in fh if l.startswith(field + ":"))

    def peak(save):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # VmHWM back to VmRSS
        before = rss()
        save()
        return rss("VmHWM") - before

    folder, reference = sys.argv[1], sys.argv[2]
    emb = DeterministicFakeEmbedding(size=8)
    warm = FAISS.from_texts(["warm"], emb, ids=["warm"])   # the first save of the process: imports, tables
    faiss_save(warm, folder + ".warm", several_writers=True)
    warm.save_local(reference + ".warm")
    store = FAISS.from_texts(["small"], emb, ids=["small"])
    store.add_embeddings([("x" * (48 << 20), [0.5] * 8)], metadatas=[{"n": 1}], ids=["big"])
    gc.collect()
    start = rss()
    got = {"first": peak(lambda: faiss_save(store, folder, several_writers=True)),
           "save_local": peak(lambda: store.save_local(reference))}
    store.add_texts(["later"], ids=["later"])
    got["later"] = peak(lambda: faiss_save(store, folder, several_writers=True))
    gc.collect()
    got["kept"] = rss() - start
    print(json.dumps(got))
""")


def test_a_large_document_costs_a_save_what_it_costs_save_local(tmp_path):
    done = subprocess.run([sys.executable, "-c", BIG_DOCUMENT, str(tmp_path / "idx"), str(tmp_path / "ref")],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    got = {k: v / 2**20 for k, v in json.loads(done.stdout.splitlines()[-1]).items()}  # MiB
    for save in ("first", "later"):
        assert got[save] <= 1.5 * got["save_local"] + 16, got
    assert got["kept"] < 8, got  # nothing of the 48 MiB document stays beside the store
    back = FAISS.load_local(str(tmp_path / "idx"), DeterministicFakeEmbedding(size=8),
                            allow_dangerous_deserialization=True)
    assert len(back.docstore.search("big").page_content) == 48 << 20


def test_searches_go_on_while_a_save_reads_the_index_and_writes_wait_for_it(tmp_path, monkeypatch, watched):
    """A save reads the index as a search does: a search started while the save copies or writes the
    vectors ends before the save does, even while an add waits; the add waits for the save, which writes
    the pair it began with."""
    import faiss

    emb, store, provider, docs = watched
    emb.store = None
    folder = str(tmp_path / "idx")
    seen = {}

    def beside_the_save(real):
        def call(*args, **kwargs):
            if threading.current_thread() is threading.main_thread() and not seen:
                found, added = [], threading.Event()
                adder = threading.Thread(target=lambda: (docs.add_texts(["during the save"], ids=["late"]),
                                                         added.set()))
                adder.start()
                added.wait(0.3)  # the add waits for the store's lock by now
                searcher = threading.Thread(target=lambda: found.append(provider.similarity_search("seed", k=1)))
                searcher.start()
                searcher.join(10)
                seen.update(found=list(found), added_during=added.is_set(), adder=adder)
            return real(*args, **kwargs)
        return call

    for name in ("clone_index", "write_index"):
        monkeypatch.setattr(faiss, name, beside_the_save(getattr(faiss, name)))
    faiss_save(store, folder)
    monkeypatch.undo()
    seen["adder"].join(30)
    assert [[d.page_content for d in hits] for hits in seen["found"]] == [["seed text"]]
    assert not seen["added_during"]
    assert sorted(pair_of(folder)[1]["_dict"]) == ["seed"] and store.index.ntotal == 2
    faiss_save(store, folder)
    assert sorted(pair_of(folder)[1]["_dict"]) == ["late", "seed"]


def test_a_waiting_write_goes_before_searches_that_come_after_it(watched):
    """Searches hold the store's lock side by side and a write waits for them; searches that come while it
    waits wait for it in turn (or a write could wait for good beside searches that never stop), except one
    that a searching thread makes inside its own search (a filter that searches again)."""
    import time

    emb, store, provider, docs = watched
    emb.store = None
    lock = store_lock(store)
    written = threading.Event()
    writer = threading.Thread(target=lambda: (docs.add_texts(["written"], ids=["w"]), written.set()))
    assert lock.acquire_shared()
    try:
        assert lock_is_free(store, shared=True) and not lock_is_free(store)
        writer.start()
        for _ in range(200):
            if not lock_is_free(store, shared=True):
                break
            time.sleep(0.05)
        assert not lock_is_free(store, shared=True)
        assert [d.page_content for d in provider.similarity_search("seed", k=1)] == ["seed text"]
        assert not written.is_set()
    finally:
        lock.release_shared()
    writer.join(30)
    assert written.is_set() and lock_is_free(store)


def test_a_waiting_write_takes_the_lock_as_it_is_let_go_though_the_holder_keeps_the_gil(watched):
    """The thread waiting for the store's lock takes it the moment the holder lets go, as the runtime's own
    locks are taken: the holder, which keeps the GIL meanwhile, cannot take it again first (a search or a
    write waiting beside a thread that keeps the store busy would otherwise wait for as long as it goes on)."""
    import time

    emb, store, provider, docs = watched
    emb.store = None
    lock = store_lock(store)
    writer = threading.Thread(target=docs.add_texts, args=(["written"],), kwargs={"ids": ["w"]})
    assert lock.acquire_shared()
    writer.start()
    for _ in range(200):
        if not lock_is_free(store, shared=True):  # the write waits: searches wait behind it
            break
        time.sleep(0.05)
    assert not lock_is_free(store, shared=True)
    switch = sys.getswitchinterval()
    sys.setswitchinterval(60)  # this thread keeps the GIL from here on, until it waits
    try:
        lock.release_shared()
        end = time.monotonic() + 10
        while time.monotonic() < end and lock.acquire(blocking=False):
            lock.release()
        lock.acquire()
    finally:
        sys.setswitchinterval(switch)
    try:
        landed = store.docstore.search("w")
    finally:
        lock.release()
    writer.join(30)
    assert isinstance(landed, Document) and landed.page_content == "written"
