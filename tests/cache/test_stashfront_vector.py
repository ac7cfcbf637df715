"""The caching vector provider: read path, write path, flush and delete."""
import logging
import random
import threading
import time

import pytest
from langchain_core.documents import Document

from varnholt.cache import stashfront as sf
from varnholt.vectorstores.base import VectorStore


class Recorder(VectorStore):
    """A provider keeping documents in order; `fail` scripts refusals."""

    def __init__(self, ignore_scope=False):
        super().__init__()
        self.docs = {}
        self.calls = []
        self.searches = 0
        self.fail = []  # exceptions raised by the next add_documents calls
        self.poison = set()  # ids refused whenever they are in a call
        self.refuse_text = set()  # texts refused whenever they are in a call
        self.refuse_orgs = set()  # organisations whose writes are refused
        self.ignore_scope = ignore_scope
        self.lock = threading.Lock()

    def get_store(self, org_id=None, **kwargs):
        return self

    def _destination(self, org_id=None):
        return "one store"  # every organisation's documents in one store, as on FAISS

    def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
        with self.lock:
            self.calls.append((list(ids), dict(kwargs)))
            if self.fail:
                raise self.fail.pop(0)
            if self.poison & set(ids):
                raise RuntimeError("poison " + ",".join(sorted(self.poison & set(ids))))
            if self.refuse_text & {d.page_content for d in documents}:
                raise ValueError("the store refuses this document")
            if kwargs.get("org_id") in self.refuse_orgs:
                raise ValueError("cannot store organisation " + kwargs["org_id"])
            dup = [i for i in ids if i in self.docs]
            if dup and not allow_update:
                raise ValueError(f"Ids already exist: {dup}")
            for i, d in zip(ids, documents):
                self.docs[i] = d
        return ids

    def get_by_ids(self, ids):
        with self.lock:
            return [Document(page_content=self.docs[i].page_content, metadata=dict(self.docs[i].metadata), id=i)
                    for i in ids if i in self.docs]

    def similarity_search(self, query, k=4, **kwargs):
        self.searches += 1
        org = kwargs.get("org_id")
        with self.lock:
            docs = list(self.docs.values())
        if not self.ignore_scope:
            docs = [d for d in docs if d.metadata.get("org_id") == org]
        return docs[:k]

    def delete(self, *args, **kwargs):
        with self.lock:
            for i in (args[0] if args and isinstance(args[0], list) else kwargs.get("ids") or []):
                self.docs.pop(i, None)
        return ("deleted", args, kwargs)


def wait(cond, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def doc(text, **meta):
    return Document(page_content=text, metadata=meta)


@pytest.fixture
def wrap(cache_env):
    def make(provider=None):
        provider = provider or Recorder()
        return sf.CachingVectorProvider(provider), provider

    return make


# -- construction ---------------------------------------------------------------


def test_one_wrapper_per_provider_and_once_only_start(wrap, tmp_path):
    p = Recorder()
    got = []
    barrier = threading.Barrier(4)

    def build():
        barrier.wait()
        got.append(sf.CachingVectorProvider(p))

    before = sum(t.name == "VSFlush" for t in threading.enumerate())
    ts = [threading.Thread(target=build) for _ in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert all(w is got[0] for w in got)
    assert sum(t.name == "VSFlush" for t in threading.enumerate()) == before + 1
    w = got[0]
    assert sf.CachingVectorProvider(p, cache_dir=str(tmp_path / "other")) is w
    assert w.cache_dir.endswith("vs") and w._local_cap == 1000
    assert w._qcache.cap == 256 and w._qcache.ttl == 30 and w._flusher.interval_s == 0.05
    other, _ = wrap()
    assert other is not w and other._flusher is not w._flusher
    with pytest.raises(TypeError):
        sf.CachingVectorProvider(p, 1)
    with pytest.raises(TypeError):
        sf.CachingVectorProvider(p, cache_dir=3)


@pytest.mark.parametrize(
    "name, value, error",
    [("VH_CACHE_Q_TTL", "1.5", ValueError), ("VH_CACHE_Q_CAP", "0", ValueError), ("VH_CACHE_VS_LOCAL_CAP", "-1", ValueError),
     ("VH_CACHE_FLUSH_S", "0", ValueError), ("VH_CACHE_FLUSH_S", "nan", ValueError), ("VH_CACHE_FLUSH_S", "inf", ValueError),
     ("VH_CACHE_BATCH", "", ValueError)],
)
def test_bad_settings_refused_then_a_later_construction_initialises(wrap, monkeypatch, name, value, error):
    p = Recorder()
    monkeypatch.setenv(name, value)
    named = name in ("VH_CACHE_Q_CAP", "VH_CACHE_FLUSH_S")  # the message names the setting
    with pytest.raises(error, match=f"^{name} must be " if named else None):
        sf.CachingVectorProvider(p)
    w = sf.CachingVectorProvider.__new__(sf.CachingVectorProvider, p)
    assert w._initialized is False
    monkeypatch.delenv(name)
    assert sf.CachingVectorProvider(p) is w and w._initialized


# -- read path ------------------------------------------------------------------


def test_cache_hit_is_the_stored_list_and_filter_is_part_of_the_key(wrap):
    w, p = wrap()
    p.docs["x"] = doc("pears", org_id="o1")
    scope = dict(org_id="o1", caller_role_level=1)
    first = w.similarity_search("pears", k=3, **scope)
    assert w.similarity_search("pears", k=3, **scope) is first and p.searches == 1
    w.similarity_search("pears", k=3, filter={"user_id": "u1"}, **scope)
    w.similarity_search("pears", k=3, filter={"user_id": "u2"}, **scope)
    assert p.searches == 3  # another filter is never answered from the unfiltered entry
    assert w.similarity_search("pears", k=3, filter={"user_id": "u1"}, **scope) is not first
    assert p.searches == 3


def test_local_hits_first_then_provider_unique_and_cut(wrap):
    w, p = wrap()
    p.docs["old"] = doc("red apples from the store", org_id="o1", user_id="u1", __doc_id__="old")
    ids = w.add_documents([doc("red apples", org_id="o1", user_id="u1", role_level=1)], ids=["new"])
    assert ids == ["new"]
    got = w.similarity_search("red apples", k=5, org_id="o1", user_id="u1", caller_role_level=1)
    assert [d.metadata["__doc_id__"] for d in got][:2] == ["new", "old"]
    assert wait(lambda: "new" in p.docs)
    got = w.similarity_search("red apples", k=1, org_id="o1", user_id="u1", caller_role_level=0)
    assert [d.metadata["__doc_id__"] for d in got] == ["old"]  # role 1 is above the caller's


def test_a_search_that_started_before_a_write_does_not_cache_its_stale_result(wrap):
    w, p = wrap()
    orig = p.similarity_search

    def search_during_a_write(query, k=4, **kw):
        result = orig(query, k=k, **kw)
        w.add_documents([doc("fresh plums", org_id="o1", user_id="u1")], ids=["fresh"])
        return result

    p.similarity_search = search_during_a_write
    first = w.similarity_search("plums", k=5, org_id="o1", user_id="u1", caller_role_level=0)
    assert "fresh" not in [d.metadata.get("__doc_id__") for d in first]
    p.similarity_search = orig
    again = w.similarity_search("plums", k=5, org_id="o1", user_id="u1", caller_role_level=0)
    assert "fresh" in [d.metadata["__doc_id__"] for d in again]


def test_provider_hits_pass_the_scope_check(wrap):
    w, p = wrap(Recorder(ignore_scope=True))
    p.docs.update({
        "mine": doc("budget plan", org_id="o1", user_id="u1", role_level=1),
        "other org": doc("budget plan", org_id="o2", user_id="u1"),
        "other user": doc("budget plan", org_id="o1", user_id="u2"),
        "higher role": doc("budget plan", org_id="o1", user_id="u1", role_level=5),
    })
    got = w.similarity_search("budget", k=10, org_id="o1", user_id="u1", caller_role_level=2)
    assert [d.metadata for d in got] == [p.docs["mine"].metadata]


# -- write path -------------------------------------------------------------------


def test_write_path_ids_metadata_and_local_only(wrap):
    w, p = wrap()
    mine = {"org_id": "o1"}
    a, b = doc("one", **mine), Document(page_content="two", id="own-id")
    ids = w.add_documents([a, b])
    assert ids == [sf.CachingVectorProvider._det_id("one", mine), "own-id"]
    # The given documents stay as they are; what is staged (and queued) is a copy carrying its id.
    assert mine == {"org_id": "o1"} and a.metadata == {"org_id": "o1"} and b.metadata == {}
    assert [x.doc.metadata for x in w._local] == [{"org_id": "o1", "__doc_id__": ids[0]}, {"__doc_id__": "own-id"}]
    assert w._doc_index[("one store", "own-id")] == ("", "", 0)
    c = doc("three", org_id="o1")
    w.add_documents([c], ids=["c"], local_only=True)
    assert [x.id for x in w._local] == [ids[0], "own-id", "c"]
    assert wait(lambda: len(p.docs) == 2)
    time.sleep(0.2)
    assert "c" not in p.docs and all("local_only" not in kw for _, kw in p.calls)


def test_documents_sharing_one_metadata_mapping_keep_their_own_ids(wrap):
    w, p = wrap()
    shared = {"org_id": "o1"}
    a, b = Document(page_content="alpha"), Document(page_content="beta")
    a.metadata = b.metadata = shared  # assignment keeps the caller's very mapping
    ids = w.add_documents([a, b])
    assert shared == {"org_id": "o1"} and a.metadata is shared and b.metadata is shared
    assert [x.doc.metadata["__doc_id__"] for x in w._local] == ids and ids[0] != ids[1]
    assert wait(lambda: len(p.docs) == 2)
    assert sorted(d.page_content for d in w.similarity_search("x", k=5, org_id="o1")) == ["alpha", "beta"]


def test_without_embeddings_each_document_is_written_at_once(wrap, caplog):
    w, p = wrap()
    w.emb = None
    p.fail = [RuntimeError("down")]
    assert w.add_documents([doc("a"), doc("b")], ids=["a", "b"], org_id="o1") == ["a", "b"]
    assert "add_documents: synchronous remote add failed" in caplog.messages
    assert w._local == []
    # The refused one is acknowledged all the same: the flush thread delivers it.
    assert wait(lambda: sorted(p.docs) == ["a", "b"])
    assert [c[0] for c in p.calls][:2] == [["a"], ["b"]]


def test_local_cap_trims_oldest(wrap, monkeypatch):
    monkeypatch.setenv("VH_CACHE_VS_LOCAL_CAP", "3")
    w, _ = wrap()
    w.add_documents([doc(f"text {i}") for i in range(5)], ids=[str(i) for i in range(5)], local_only=True)
    assert [x.id for x in w._local] == ["2", "3", "4"]


# -- flush ----------------------------------------------------------------------------


def test_flush_merges_keywords_by_group_and_deduplicates_ids(wrap):
    w, p = wrap()
    items = [("add", doc("v1"), "a", False, {"org_id": "o1"}), ("add", doc("b"), "b", True, {"org_id": "o2"}),
             ("add", doc("v2"), "a", False, {"org_id": "o1"}), ("other",), ()]
    w._flush_docs(items)
    assert p.calls == [(["b"], {"org_id": "o2"}), (["a"], {"org_id": "o1"})]
    assert p.docs["a"].page_content == "v2"
    with pytest.raises(TypeError):
        w._flush_docs(tuple(items))


def test_already_existing_ids_are_dropped_and_the_rest_delivered(wrap, caplog):
    caplog.set_level(logging.INFO, "varnholt.cache.stashfront")
    w, p = wrap()
    p.docs["a"] = doc("stored")
    w._flush_docs([("add", doc("a2"), "a", False, {}), ("add", doc("b"), "b", False, {})])
    assert p.docs["a"].page_content == "stored" and "b" in p.docs
    assert "_flush_docs: skipped 1 duplicate ids during remote add (existing ids)" in caplog.messages


# The record a store already holds under an id, and the document written under that id
# ("already exist"): ids hash a scope id and the text, so the record may be another scope's.
SCOPES = [
    ("same organisation and user", {"org_id": "acme", "user_id": "u1"}, {"org_id": "acme", "user_id": "u1"}, True),
    ("same scope, other role and keys", {"org_id": "acme", "user_id": "u1", "role_level": 3, "topic": "a"},
     {"org_id": "acme", "user_id": "u1", "role_level": 0}, True),
    ("the organisation's own, again", {"org_id": "acme", "user_id": "system"}, {"org_id": "acme", "user_id": "system"},
     True),
    ("a user whose id is the organisation's", {"org_id": "acme", "user_id": "acme"},
     {"org_id": "acme", "user_id": "system"}, False),
    ("another organisation", {"org_id": "o1", "user_id": "u1"}, {"org_id": "o2", "user_id": "u1"}, False),
    ("the global tier", {"scope": "global"}, {"org_id": "acme", "user_id": "system"}, False),
]


@pytest.mark.parametrize("path", ["flush", "synchronous"])
@pytest.mark.parametrize("held, meta, duplicate", [c[1:] for c in SCOPES], ids=[c[0] for c in SCOPES])
def test_an_id_already_stored_for_another_scope_is_reported_not_stored(wrap, caplog, path, held, meta, duplicate):
    caplog.set_level(logging.INFO, "varnholt.cache.stashfront")
    w, p = wrap()
    if path == "synchronous":
        w.emb = None
    p.docs["x"] = Document(page_content="stored", metadata={**held, "__doc_id__": "x"})
    before = w._flusher._undelivered()
    assert w.add_documents([doc("written", **meta)], ids=["x"], allow_update=False, org_id=meta.get("org_id")) == ["x"]
    assert wait(lambda: not w._flusher._q) and settle_calls(p)
    assert p.docs["x"].page_content == "stored"
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if duplicate:
        assert warned == [] and w._flusher._undelivered() == before
        assert len(p.calls) == 1  # not sent again
        return
    shown = " ".join(f"{k.split('_')[0]}={v}" for k, v in held.items() if k in ("org_id", "user_id", "scope"))
    want = " ".join(f"{k.split('_')[0]}={v}" for k, v in meta.items())
    where = "_flush_docs" if path == "flush" else "add_documents"
    assert warned == [f"{where}: doc_id='x' is already stored for {shown}, not for {want} (ids hash a scope id and "
                      "the text, and both scopes share this store); the document is not stored"]
    assert w._flusher._undelivered() == before + 1  # the exit report counts it
    assert len(p.calls) == 1  # not retried


def settle_calls(p, quiet=0.3):
    """True once the provider has had no call for `quiet` seconds (a retry would come sooner)."""
    seen = -1
    while seen != len(p.calls):
        seen = len(p.calls)
        time.sleep(quiet)
    return True


def test_a_write_on_its_way_for_another_scope_is_reported_at_the_call(wrap, caplog):
    """Two writes of one id in the same flush interval, the second not allowed to replace
    the first: when the first is another scope's, the second is reported, not dropped."""
    w, p = wrap()
    before = w._flusher._undelivered()
    with p.lock:  # the provider takes nothing meanwhile: the first write stays on its way
        w.add_documents([doc("acme|plan", scope="global")], ids=["x"], allow_update=False)
        w.add_documents([doc("plan", org_id="acme", user_id="system")], ids=["x"], allow_update=False, org_id="acme")
        assert ("add_documents: doc_id='x' is already on its way for scope=global, not for org=acme user=system"
                in caplog.text)
        assert w._flusher._undelivered() == before + 1
        w.add_documents([doc("acme|plan", scope="global")], ids=["x"], allow_update=False)  # its own: kept as it is
        assert w._flusher._undelivered() == before + 1
    assert wait(lambda: "x" in p.docs) and p.docs["x"].metadata["scope"] == "global"


def test_a_poison_document_does_not_block_the_others_and_is_never_dropped(wrap, caplog, monkeypatch):
    monkeypatch.setenv("VH_CACHE_MAX_TRIES", "3")
    monkeypatch.setenv("VH_CACHE_RETRY_MAX_S", "0.1")
    w, p = wrap()
    p.poison = {"bad"}
    w.add_documents([doc("x"), doc("bad"), doc("y")], ids=["x", "bad", "y"])
    assert wait(lambda: {"x", "y"} <= set(p.docs))
    w.add_documents([doc("z")], ids=["z"])
    assert wait(lambda: "z" in p.docs)
    # past the number of tries it stays queued, retried at the slow pace and reported at error level
    assert wait(lambda: any("doc_id='bad' still refused after 4 tries" in m for m in caplog.messages))
    assert all(r.levelno == logging.ERROR for r in caplog.records if "doc_id='bad'" in r.getMessage())
    assert "bad" not in p.docs
    p.poison = set()  # the provider takes it again
    assert wait(lambda: "bad" in p.docs)


@pytest.mark.parametrize("org, refused", [("-x", ["never"]), ("down", ["d1", "d2", "d3"])],
                         ids=["one-document", "whole-organisation"])
def test_a_refused_organisation_does_not_hold_back_the_others(wrap, monkeypatch, org, refused):
    monkeypatch.setenv("VH_CACHE_RETRY_MAX_S", "0.2")
    w, p = wrap()
    p.refuse_orgs = {org}
    w.add_documents([doc(i) for i in refused], ids=refused, org_id=org)
    others = [f"o{i}" for i in range(60)]
    for i in others:
        w.add_documents([doc(i)], ids=[i], org_id="o1")
    assert wait(lambda: set(others) <= set(p.docs), timeout=20)
    assert not set(refused) & set(p.docs)
    p.refuse_orgs = set()
    assert wait(lambda: set(refused) <= set(p.docs), timeout=20)


def test_at_exit_a_refused_document_holds_back_nothing_of_its_group(wrap, monkeypatch, caplog):
    monkeypatch.setenv("VH_CACHE_FLUSH_S", "30")  # the exit flush comes before a third cycle could
    w, p = wrap()
    p.poison = {"bad"}
    good = [f"g{i}" for i in range(5)]
    for i in ["bad"] + good:
        w.add_documents([doc(i, org_id="o1")], ids=[i], org_id="o1")
    sf._exit_flush(w._flusher, 5, "")
    assert sorted(p.docs) == good
    assert [m for m in caplog.messages if "VSFlush: exit" in m] == ["VSFlush: exit: 1 items could not be delivered"]


@pytest.mark.parametrize("failures", [1, 2, 4, 5])
def test_provider_failing_n_times_gets_each_document_once_in_order(wrap, failures):
    w, p = wrap()
    p.fail = [RuntimeError("unavailable") for _ in range(failures)]
    ids = [f"d{i}" for i in range(6)]
    w.add_documents([doc(i) for i in ids[:3]], ids=ids[:3])
    w.add_documents([doc(i) for i in ids[3:]], ids=ids[3:])
    assert wait(lambda: len(p.docs) == 6, timeout=20)
    assert list(p.docs) == ids
    delivered = [i for call, _ in p.calls for i in call]
    assert sorted(set(delivered)) == sorted(ids)


# -- newest write last ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "lifted, then, stored, undelivered",
    [(True, "write", "NEW", 0),  # the store takes the old text again: the newer write still wins
     (False, "write", "NEW", 0),  # the old text stays refused: the newer write replaces it, nothing is left over
     (True, "delete", None, 0)],  # a delete is never undone by the older write set aside
)
def test_an_older_write_set_aside_never_lands_after_what_came_later(wrap, monkeypatch, caplog, lifted, then, stored,
                                                                   undelivered):
    monkeypatch.setenv("VH_CACHE_RETRY_S", "30")  # set aside until the exit flush
    w, p = wrap()
    p.refuse_text = {"OLD"}
    w.add_documents([doc("OLD", org_id="o1"), doc("other", org_id="o1")], ids=["x", "y"], org_id="o1")
    assert wait(lambda: "y" in p.docs)  # x is refused and set aside, the rest of its group is delivered
    if lifted:
        p.refuse_text = set()
    if then == "write":
        w.add_documents([doc("NEW", org_id="o1")], ids=["x"], org_id="o1")
        assert wait(lambda: "x" in p.docs)
    else:
        w.delete(["x"])
    sf._exit_flush(w._flusher, 5, "")
    assert (p.docs["x"].page_content if "x" in p.docs else None) == stored
    reported = [m for m in caplog.messages if "VSFlush: exit" in m]
    assert reported == ([f"VSFlush: exit: {undelivered} items could not be delivered"] if undelivered else [])


def test_a_delete_is_not_undone_by_the_write_in_flight(wrap):
    w, p = wrap()
    entered, release, landed = threading.Event(), threading.Event(), threading.Event()
    add = p.add_documents

    def slow_add(documents, ids=None, **kwargs):
        if "x" in ids and not release.is_set():
            entered.set()
            release.wait(10)
            try:
                return add(documents, ids=ids, **kwargs)
            finally:
                landed.set()
        return add(documents, ids=ids, **kwargs)

    p.add_documents = slow_add
    w.add_documents([doc("v1", org_id="o1")], ids=["x"], org_id="o1")
    assert entered.wait(10)
    deleting = threading.Thread(target=w.delete, args=(["x"],))
    deleting.start()
    deleting.join(0.3)  # a delete that does not wait for the send in flight is done by now
    release.set()
    assert landed.wait(10)
    deleting.join(10)
    assert not deleting.is_alive() and "x" not in p.docs


def test_a_write_that_may_not_update_leaves_the_queued_one(wrap):
    w, p = wrap()
    p.poison = {"x"}
    w.add_documents([doc("first", org_id="o1")], ids=["x"], org_id="o1")
    assert w.add_documents([doc("second", org_id="o1")], ids=["x"], allow_update=False, org_id="o1") == ["x"]
    p.poison = set()
    assert wait(lambda: "x" in p.docs)
    sf._exit_flush(w._flusher, 5, "")
    assert p.docs["x"].page_content == "first"


# -- delete ------------------------------------------------------------------------------


def test_delete_prunes_the_shadow_index_and_cached_answers(wrap, caplog):
    caplog.set_level(logging.DEBUG, "varnholt.cache.stashfront")
    w, p = wrap()
    w.add_documents([doc("kiwi", org_id="o1", user_id="u1", role_level=2)], ids=["a"])
    w.add_documents([doc("kiwi", org_id="o1", user_id="u1", role_level=2)], ids=["a"], local_only=True)
    w.similarity_search("kiwi", k=5, org_id="o1", user_id="u1", caller_role_level=3)
    assert ("o1", "u1", "3", "kiwi", 5) in w._qcache._d
    assert w.delete(["a", "b"]) == ("deleted", (["a", "b"],), {})
    assert w._local == [] and ("one store", "a") not in w._doc_index and not w._qcache._d
    assert "delete: removed 2 docs from local shadow index" in caplog.messages
    assert w.delete()[0] == "deleted"
    assert "delete: no ids provided for local invalidation" in caplog.messages


def test_a_delete_by_condition_whose_queue_the_store_refuses_deletes_nothing(wrap, monkeypatch):
    monkeypatch.setenv("VH_CACHE_FLUSH_S", "600")
    w, p = wrap()
    # The thread's first flush goes out as soon as it sees a write; the writes after it wait the interval, queued
    # (whenever the thread runs).
    w.add_documents([doc("first note", org_id="o0")], ids=["w"], org_id="o0")
    assert wait(lambda: "w" in p.docs, timeout=600)
    w.add_documents([doc("queued note", org_id="o1")], ids=["q"], org_id="o1")
    deletes = []
    p.delete = lambda *args, **kwargs: deletes.append((args, kwargs))
    p.fail = [RuntimeError("store down")]
    with pytest.raises(RuntimeError, match="nothing was deleted, and the writes stay queued"):
        w.delete(where={"user_id": "u1"}, org_id="o1")
    assert deletes == [] and "q" not in p.docs
    assert [d.page_content for d in w.similarity_search("queued note", k=5, org_id="o1")] == ["queued note"]
    # The store is back: the queue goes first, then the store deletes by its own rules.
    w.delete(where={"user_id": "u1"}, org_id="o1")
    assert deletes == [((), {"where": {"user_id": "u1"}, "org_id": "o1"})] and "q" in p.docs
    sf._exit_flush(w._flusher, 5, "")
    assert [ids for ids, _ in p.calls] == [["w"], ["q"], ["q"]]  # the refused try and the delivery; never sent again


# -- concurrency and isolation -----------------------------------------------------------


def test_eight_threads_of_mixed_operations(wrap):
    w, p = wrap()
    errors, written, deleted = [], set(), set()
    stop = time.monotonic() + 2.0

    def work(n):
        rnd = random.Random(n)
        i = 0
        try:
            while time.monotonic() < stop:
                i += 1
                op = rnd.random()
                org = f"o{rnd.randint(1, 2)}"
                if op < 0.4:
                    did = f"t{n}-{i}"
                    w.add_documents([doc(f"note {did} about topic {i % 5}", org_id=org, user_id="u")], ids=[did])
                    written.add(did)
                elif op < 0.9:
                    w.similarity_search(f"topic {i % 5}", k=4, org_id=org, user_id="u", caller_role_level=1)
                else:
                    w.delete(ids=[f"t{n}-{i - 1}"])
                    deleted.add(f"t{n}-{i - 1}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    [t.start() for t in ts]
    [t.join(30) for t in ts]
    assert not any(t.is_alive() for t in ts) and not errors
    assert wait(lambda: written - deleted <= set(p.docs), timeout=20)
    sf._exit_flush(w._flusher, 5, "")
    assert not deleted & set(p.docs)  # a delete after a write wins, queued or in flight


def test_randomised_isolation(wrap):
    w, p = wrap(Recorder(ignore_scope=True))
    rnd = random.Random(7)
    orgs, users = ["o1", "o2", ""], ["u1", "u2", ""]
    docs = []
    for i in range(60):
        meta = {"org_id": rnd.choice(orgs), "user_id": rnd.choice(users), "role_level": rnd.randint(0, 3)}
        meta = {k: v for k, v in meta.items() if v != ""}
        docs.append(doc(f"shared words item {i}", **meta))
    w.add_documents(docs[:30], ids=[f"i{i}" for i in range(30)])
    assert wait(lambda: len(p.docs) == 30)
    w.add_documents(docs[30:], ids=[f"i{i}" for i in range(30, 60)])  # staged, maybe not flushed yet
    for _ in range(40):
        org, user, role = rnd.choice(orgs), rnd.choice(users), rnd.randint(0, 3)
        kw = {k: v for k, v in {"org_id": org, "user_id": user}.items() if v}
        kw["caller_role_level"] = role
        for d in w.similarity_search("shared words", k=20, **kw):
            m = d.metadata
            assert m.get("org_id", "") == org and m.get("user_id", "") == user
            assert m.get("role_level", 0) <= role


# -- shadow index --------------------------------------------------------------------------


class TableEmbeddings:
    def __init__(self, table):
        self.table = table

    def embed_query(self, text):
        return self.table[text]


def test_shadow_index_ranks_by_cosine_within_the_callers_scope(wrap):
    import numpy as np

    rng = np.random.default_rng(3)
    rows = rng.standard_normal((300, 48)).astype(np.float32)
    query = rng.standard_normal(48).astype(np.float32)
    orgs = [("o1", "u1") if i % 3 == 0 else ("o2", "u1") for i in range(300)]
    w, _ = wrap()
    w.emb = TableEmbeddings({**{f"t{i}": list(map(float, rows[i])) for i in range(300)}, "q": query})
    docs = [doc(f"t{i}", org_id=o, user_id=u, role_level=i % 4) for i, (o, u) in enumerate(orgs)]
    w.add_documents(docs, ids=[f"t{i}" for i in range(300)], local_only=True)
    sims = rows @ query / (np.linalg.norm(rows, axis=1) * np.linalg.norm(query) + 1e-9)
    for scope in [("o1", "u1", "2"), ("o2", "u1", ""), ("o3", "", "")]:
        allowed = [i for i in range(300) if orgs[i] == scope[:2] and (not scope[2] or i % 4 <= int(scope[2]))]
        expect = sorted(allowed, key=lambda i: -sims[i])[:7]
        got = [d.page_content for d in w._local_search("q", 7, scope)]
        assert got == [f"t{i}" for i in expect]
    # Out-of-scope rows never take the candidate places: the in-scope rows further down are found.
    assert len(w._local_search("q", 10, ("o1", "u1", "0"))) == 10
