"""The caching knowledge graph and its outbox; exit and crash durability."""
import hashlib
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import duckdb
import pytest

from varnholt.cache import stashfront as sf


class Graph:
    def __init__(self, refuse=()):
        self.facts = []
        self.refuse = set(refuse)
        self.lock = threading.Lock()

    def upsert_fact(self, subject, predicate, obj, metadata):
        if subject in self.refuse:
            raise RuntimeError("refused " + subject)
        if not isinstance(metadata, dict):
            raise TypeError("metadata must be a dict")
        with self.lock:
            self.facts.append((subject, predicate, obj, metadata))
        return "id"

    def search(self, q, *, user_id, org_id, k=5):
        return [("search", q, user_id, org_id, k)]

    def get_neighbours(self, entity, depth=2):
        return [("n", entity, depth)]

    def purge_expired(self, days=90):
        return days


def wait(cond, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def rows(kg):
    return kg._db.cursor().execute("SELECT id, subject, tries FROM outbox ORDER BY id").fetchall()


def test_fact_goes_through_the_outbox_to_the_graph(cache_env, caplog):
    caplog.set_level(logging.DEBUG, "varnholt.cache.stashfront")
    g = Graph()
    kg = sf.CachingKGraph(g)
    assert sf.CachingKGraph(g, cache_dir="elsewhere") is kg and kg.cache_dir.endswith("kg")
    meta = {"user_id": "u1", "org_id": "o1"}
    fid = kg.upsert_fact("alice", "knows", "bob", meta)
    expect = hashlib.sha256(("alice|knows|bob|" + json.dumps(meta, sort_keys=True)).encode()).hexdigest()
    assert fid == expect == kg.upsert_fact("alice", "knows", "bob", {"org_id": "o1", "user_id": "u1"})
    assert wait(lambda: len(g.facts) == 2 and not rows(kg))
    assert g.facts[0] == ("alice", "knows", "bob", meta)
    assert kg.search("bob", user_id="u1", org_id="o1", k=2.9) == [("search", "bob", "u1", "o1", 2)]
    assert kg.get_neighbours("bob", depth=1) == [("n", "bob", 1)] and kg.purge_expired(days=3) == 3
    with pytest.raises(TypeError):
        kg.search("bob", user_id="u1")
    with pytest.raises(TypeError):
        kg.upsert_fact(None, "p", "o", {})
    with pytest.raises(TypeError):
        kg.upsert_fact("s", "p", "o", {"x": object()})
    with pytest.raises(TypeError):
        sf.CachingKGraph(g, "dir")
    kg._flush_ids([])
    assert "_flush_ids: nothing to flush" in caplog.messages


def test_refused_rows_stay_queued_past_the_tries_until_the_graph_takes_them(cache_env, monkeypatch, caplog):
    monkeypatch.setenv("VH_CACHE_MAX_TRIES", "3")
    monkeypatch.setenv("VH_CACHE_RETRY_MAX_S", "0.1")
    g = Graph(refuse={"bad"})
    kg = sf.CachingKGraph(g)
    kg.upsert_fact("good", "p", "o", {})
    kg.upsert_fact("bad", "p", "o", {})
    assert wait(lambda: len(g.facts) == 1 and all(t >= 4 for _, _, t in rows(kg)))
    assert [s for _, s, _ in rows(kg)] == ["bad"]
    stuck = [r for r in caplog.records if "still refused after" in r.getMessage()]
    assert stuck and all(r.levelno == logging.ERROR for r in stuck)
    g.refuse = set()
    assert wait(lambda: [f[0] for f in g.facts] == ["good", "bad"] and not rows(kg))


def test_rows_refused_often_by_an_earlier_process_are_replayed(cache_env, tmp_path):
    folder = tmp_path / "cache" / "kg"
    folder.mkdir(parents=True)
    db = duckdb.connect(str(folder / "outbox.duckdb"))
    db.execute("CREATE TABLE outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, object TEXT, meta TEXT, "
               "tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now())")
    db.execute("INSERT INTO outbox (id, subject, predicate, object, meta, tries) VALUES (1, 'old', 'p', 'o', '{}', 99)")
    db.close()
    g = Graph()
    kg = sf.CachingKGraph(g)
    assert wait(lambda: [f[0] for f in g.facts] == ["old"] and not rows(kg))


def test_row_ids_unique_within_one_microsecond_and_safe_across_threads(cache_env, monkeypatch):
    class Frozen:
        @staticmethod
        def time():
            return 1_900_000_000.0

    g = Graph()
    kg = sf.CachingKGraph(g)
    monkeypatch.setattr(sf, "time", Frozen)
    errors = []

    def writer(n):
        try:
            for i in range(25):
                kg.upsert_fact(f"s{n}-{i}", "p", "o", {"n": n})
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    monkeypatch.undo()
    assert not errors
    assert wait(lambda: len(g.facts) == 150, timeout=30)
    assert len({f[0] for f in g.facts}) == 150


def test_two_graphs_on_one_outbox_flush_their_own_rows(cache_env):
    g1, g2 = Graph(), Graph()
    k1, k2 = sf.CachingKGraph(g1), sf.CachingKGraph(g2)
    assert k1 is not k2 and k1.cache_dir == k2.cache_dir
    k1.upsert_fact("one", "p", "o", {})
    k2.upsert_fact("two", "p", "o", {})
    assert wait(lambda: g1.facts and g2.facts)
    assert [f[0] for f in g1.facts] == ["one"] and [f[0] for f in g2.facts] == ["two"]


# -- process exit and crashes ---------------------------------------------------------


CHILD = textwrap.dedent(
    """
    import json, logging, os, sys, threading, time
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from varnholt.cache import stashfront as sf
    mode = sys.argv[1]
    log = open(os.environ["FACT_LOG"], "a")

    class Graph:
        def upsert_fact(self, s, p, o, m):
            if mode == "block":
                threading.Event().wait()
            log.write(json.dumps([s, m]) + "\\n"); log.flush()

    kg = sf.CachingKGraph(Graph())
    if mode in ("block", "exit"):
        for i in range(int(sys.argv[2])):
            kg.upsert_fact("fact%d" % i, "p", "o", {"i": i})
    print("ready", flush=True)
    if mode == "block":
        time.sleep(60)
    if mode == "replay":
        deadline = time.time() + 20
        while time.time() < deadline and kg._db.cursor().execute("select count(*) from outbox").fetchone()[0]:
            time.sleep(0.05)
    """
)


def run_child(tmp_path, env, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def child_env(cache_env, tmp_path):
    env = dict(os.environ)
    env["FACT_LOG"] = str(tmp_path / "facts.log")
    return env


def delivered(tmp_path):
    path = tmp_path / "facts.log"
    return [json.loads(line)[0] for line in path.read_text().splitlines()] if path.exists() else []


def test_facts_queued_at_sigkill_reach_the_graph_exactly_once_after_restart(child_env, tmp_path):
    child = subprocess.Popen([sys.executable, "-c", CHILD, "block", "20"], env=child_env, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    child.send_signal(signal.SIGKILL)
    child.wait(30)
    assert delivered(tmp_path) == []
    r = run_child(tmp_path, child_env, "replay")
    assert r.returncode == 0, r.stderr
    got = delivered(tmp_path)
    assert sorted(got) == sorted(f"fact{i}" for i in range(20)) and len(got) == 20
    r = run_child(tmp_path, child_env, "replay")  # nothing left to replay
    assert r.returncode == 0 and len(delivered(tmp_path)) == 20


def test_normal_exit_delivers_every_queued_fact(child_env, tmp_path):
    child_env["VH_CACHE_FLUSH_S"] = "30"  # only the exit hook flushes what follows the first fact
    r = run_child(tmp_path, child_env, "exit", "30")
    assert r.returncode == 0, r.stderr
    assert sorted(delivered(tmp_path)) == sorted(f"fact{i}" for i in range(30))


VS_CHILD = textwrap.dedent(
    """
    import logging, os, sys, threading, time
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_community.vectorstores import FAISS
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.base import VectorStore

    class FaissProvider(VectorStore):
        def __init__(self):
            super().__init__()
            self.store = None
        def get_store(self, org_id=None, **kwargs):
            return self.store
        def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
            if sys.argv[1] == "hang":
                threading.Event().wait()
            time.sleep(0.2)  # a slow store: later writes queue up behind this one
            if self.store is None:
                self.store = FAISS.from_documents(documents, sf.CachingVectorProvider._emb, ids=ids)
            else:
                self.store.add_documents(documents, ids=ids)
            self.store.save_local(os.environ["INDEX_DIR"])

    w = sf.CachingVectorProvider(FaissProvider())
    for i in range(int(sys.argv[2])):
        w.add_documents([Document(page_content="note %d" % i, metadata={"org_id": "o1"})], ids=["d%d" % i])
    print("queued", flush=True)
    """
)


def test_normal_exit_puts_every_queued_document_in_the_provider_index(cache_env, tmp_path):
    env = dict(os.environ, INDEX_DIR=str(tmp_path / "faiss"))
    r = subprocess.run([sys.executable, "-c", VS_CHILD, "slow", "25"], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    from langchain_community.vectorstores import FAISS

    store = FAISS.load_local(str(tmp_path / "faiss"), sf.CachingVectorProvider._emb or _embeddings(),
                             allow_dangerous_deserialization=True)
    assert sorted(store.index_to_docstore_id.values()) == sorted(f"d{i}" for i in range(25))


def _embeddings():
    from langchain_openai import OpenAIEmbeddings

    return OpenAIEmbeddings()


def test_exit_wait_is_bounded_and_reports_what_was_not_delivered(cache_env, tmp_path):
    env = dict(os.environ, INDEX_DIR=str(tmp_path / "faiss"), VH_CACHE_EXIT_WAIT_S="0.5")
    r = subprocess.run([sys.executable, "-c", VS_CHILD, "hang", "3"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "VSFlush: exit: final flush still running after 0.5s; not waiting longer" in r.stderr
