"""The DuckDB knowledge graph: its file, fact writes mirrored into the
configured vector store, searches, traversal and maintenance."""
import hashlib
import json
import logging
import threading
from datetime import datetime, timedelta, timezone

import duckdb
import pytest

from varnholt.kgraph.base import KGraphBase
from varnholt.kgraph.providers.duckdb_sqlite import factweave
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

LOGGER = "varnholt.kgraph.providers.duckdb_sqlite.factweave"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def rows(g, where="TRUE", params=()):
    return g.conn.execute(
        f"SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts WHERE {where} ORDER BY id",
        list(params),
    ).fetchall()


def stored(g, fact_id):
    got = g.vector_store._collection.get(ids=[fact_id])
    return list(zip(got["documents"], got["metadatas"]))


def test_one_graph_per_process_in_its_folder(fresh_graph, tmp_path, monkeypatch):
    g = fresh_graph(str(tmp_path / "deep" / "er" / "kg") + "//")
    assert isinstance(g, KGraphBase)
    assert g.db_path == str(tmp_path / "deep" / "er" / "kg" / "kgraph.duckdb")
    assert DuckSqliteGraph(str(tmp_path / "other")) is g
    assert not (tmp_path / "other").exists()
    for bad in ((), (None,), (b"x",)):
        with pytest.raises(TypeError):
            DuckSqliteGraph(*bad)
    cols = g.conn.execute("SELECT column_name, data_type FROM information_schema.columns "
                          "WHERE table_name = 'facts' ORDER BY ordinal_position").fetchall()
    assert [c for c, _ in cols] == ["id", "subject", "predicate", "obj", "user_id", "org_id", "created_at", "metadata"]
    indexes = {r[0] for r in g.conn.execute("SELECT index_name FROM duckdb_indexes() WHERE table_name = 'facts'").fetchall()}
    assert {"idx_user", "idx_org_created"} <= indexes
    fid = g.upsert_fact("a", "b", "c", {})

    # Reopening the file keeps its rows; an empty folder means the working directory.
    g.conn.close()
    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    again = fresh_graph(str(tmp_path / "deep" / "er" / "kg"))
    assert again is not g and [r[0] for r in rows(again)] == [fid]
    again.conn.close()
    monkeypatch.setattr(DuckSqliteGraph, "_instance", None)
    monkeypatch.chdir(tmp_path)
    here = fresh_graph("")
    assert here.db_path == "kgraph.duckdb" and (tmp_path / "kgraph.duckdb").exists()


def test_a_failed_construction_is_retried_in_full(fresh_graph, tmp_path, chroma_local):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        fresh_graph(str(tmp_path / "file"))
    chroma_local.setenv("VECTORSTORE_PROVIDER", "nosuch")
    with pytest.raises(ValueError, match="nosuch"):
        fresh_graph(str(tmp_path / "first"))
    assert not getattr(DuckSqliteGraph._instance, "_initialized", False)
    chroma_local.delenv("VECTORSTORE_PROVIDER")
    g = fresh_graph(str(tmp_path / "second"))
    assert g._initialized is True and g.db_path == str(tmp_path / "second" / "kgraph.duckdb")


def test_upsert_writes_the_row_and_mirrors_the_triple(graph):
    meta = {"user_id": "u", "org_id": "o", "note": "grün", "n": 1}
    fid = graph.upsert_fact("alice", "works_at", "acme", meta)
    assert fid == sha("alice|works_at|acmeuo") == DuckSqliteGraph._det_id("alice|works_at|acme", "u", "o")
    assert rows(graph) == [(fid, "alice", "works_at", "acme", "u", "o", '{"user_id":"u","org_id":"o","note":"gr\\u00fcn","n":1}')]
    assert stored(graph, fid) == [("alice|works_at|acme", meta)]

    # Without identity: empty columns, the id of the triple alone; {} stored as "{}".
    bare = graph.upsert_fact("x", "y", "z", {})
    assert bare == sha("x|y|z") and rows(graph, "id = ?", [bare])[0][4:] == ("", "", "{}")
    # Keys keep the caller's order in the text; the id does not depend on it.
    other_order = graph.upsert_fact("x", "y", "z", {"b": 1, "a": 2})
    assert other_order == bare and rows(graph, "id = ?", [bare])[0][6] == '{"b":1,"a":2}'


def test_a_replace_rewrites_user_organisation_metadata_and_time(graph):
    first = graph.upsert_fact("s", "p", "o", {"user_id": "ab", "org_id": ""})
    graph.conn.execute("UPDATE facts SET created_at = TIMESTAMP '2001-01-01 00:00:00'")
    # The ids join without a separator: user "a" of organisation "b" shares it.
    second = graph.upsert_fact("s", "p", "o", {"user_id": "a", "org_id": "b", "v": 2})
    assert first == second
    ((uid, oid, created, meta),) = graph.conn.execute("SELECT user_id, org_id, created_at, metadata FROM facts").fetchall()
    assert (uid, oid, json.loads(meta)) == ("a", "b", {"user_id": "a", "org_id": "b", "v": 2})
    assert abs(created - datetime.now(timezone.utc).replace(tzinfo=None)) < timedelta(minutes=5)
    # The store already held the id: its ValueError is dropped; "|" is not escaped.
    assert graph.upsert_fact("a|b", "c", "d", {}) == graph.upsert_fact("a", "b|c", "d", {})


CYCLIC = {}
CYCLIC["again"] = CYCLIC
DEEP = []
for _ in range(10**5):
    DEEP = [DEEP]


@pytest.mark.parametrize(
    "args, match",
    [
        (("s", "p", "o", None), "'metadata'"),
        (("s", "p", "o", []), "'metadata'"),
        (("s", None, "o", {}), "'predicate'"),
        (("s", "p", "o", {"user_id": None}), "'user_id'"),
        (("s", "p", "o", {"org_id": 5}), "'org_id'"),
        (("s", "p", "o", {"when": object()}), "JSON serializable"),
        # Metadata with no JSON form is one refusal, whatever keeps it from JSON.
        (("s", "p", "o", {"self": CYCLIC}), "'metadata' has no JSON form: Circular reference"),
        (("s", "p", "o", {"deep": DEEP}), "'metadata' has no JSON form: maximum recursion depth"),
    ],
)
def test_refused_writes_change_nothing(graph, args, match):
    for call in (graph.check_fact, graph.upsert_fact):
        with pytest.raises(TypeError, match=match):
            call(*args)
    assert rows(graph) == []


def test_search_reads_the_mirror_of_one_user_and_organisation(graph, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    graph.upsert_fact("alice", "likes", "tea|green", {"user_id": "u1", "org_id": "o1"})
    graph.upsert_fact("bob", "likes", "coffee", {"user_id": "u1", "org_id": "o1"})
    graph.upsert_fact("carol", "likes", "water", {"user_id": "u2", "org_id": "o1"})
    hits = graph.search("who likes tea", user_id="u1", org_id="o1", k=5)
    assert sorted((h["subject"], h["predicate"], h["object"]) for h in hits) == [
        ("alice", "likes", "tea|green"), ("bob", "likes", "coffee")]
    assert all(list(h) == ["subject", "predicate", "object", "score"] for h in hits)
    assert len(graph.search("likes", user_id="u1", org_id="o1", k=1.9)) == 1
    assert len(graph.search("likes", user_id="u1", org_id="o1", k=True)) == 1
    assert graph.search("likes", user_id="nobody", org_id="o1") == []
    assert "KG search returned 0 results" in caplog.messages
    assert "KG search query='likes' user=nobody org=o1 k=5" in caplog.messages
    with pytest.raises(TypeError, match=r"Argument 'k' has incorrect type \(expected int, got str\)"):
        graph.search("likes", user_id="u1", org_id="o1", k="3")
    with pytest.raises(TypeError):
        graph.search("likes", user_id="u1")


def test_a_hit_without_the_triple_form_is_skipped(graph, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    graph.upsert_fact("alice", "likes", "tea", {"user_id": "u", "org_id": "o"})
    graph.vector_store.add_texts(["a note, not a fact"], metadatas=[{"user_id": "u", "org_id": "o"}], ids=["note"])
    hits = graph.search("tea", user_id="u", org_id="o")
    assert [(h["subject"], h["object"]) for h in hits] == [("alice", "tea")]
    assert any(m.startswith("KG search skipped a hit that is not a fact triple") for m in caplog.messages)


FACTS = {
    "knows": [("A", "knows", "B"), ("C", "knows", "A")],
    "chain": [("A", "r", "B"), ("B", "r", "C"), ("C", "r", "D")],
    "cycle": [("A", "r", "B"), ("B", "r", "A")],
}


@pytest.mark.parametrize(
    "facts, depth, expected",
    [
        ("knows", 2, ["A knows B", "C knows A", "A knows B"]),
        ("knows", 1, ["A knows B", "C knows A"]),
        ("knows", 0, ["A knows B", "C knows A"]),
        ("knows", -4, ["A knows B", "C knows A"]),
        ("knows", 2.9, ["A knows B", "C knows A", "A knows B"]),
        ("chain", 2, ["A r B", "B r C"]),
        ("chain", 3, ["A r B", "B r C", "C r D"]),
        ("cycle", 3, ["A r B", "B r A"] * 3),
        ("cycle", 4, ["A r B", "B r A"] * 4),
    ],
)
def test_get_neighbours(graph, facts, depth, expected):
    for s, p, o in FACTS[facts]:
        graph.upsert_fact(s, p, o, {"org_id": s})  # every organisation takes part
    got = graph.get_neighbours("A", depth)
    assert all(list(r) == ["subject", "predicate", "object"] for r in got)
    assert sorted(" ".join(r.values()) for r in got) == sorted(expected)
    assert graph.get_neighbours("Z") == []


def test_get_neighbours_in_one_scope(graph):
    graph.upsert_fact("A", "r", "B", {"user_id": "u", "org_id": "o"})
    graph.upsert_fact("B", "r", "C", {"user_id": "u", "org_id": "o"})
    graph.upsert_fact("B", "r", "X", {"user_id": "v", "org_id": "o"})
    graph.upsert_fact("A", "r", "Y", {"user_id": "u", "org_id": "p"})

    def walk(**scope):
        return sorted(r["object"] for r in graph.get_neighbours("A", depth=2, **scope))

    assert walk() == ["B", "C", "X", "Y"]
    assert walk(org_id="o") == ["B", "C", "X"]
    assert walk(org_id="o", user_id="u") == ["B", "C"]
    assert walk(user_id="u") == ["B", "C", "Y"]
    with pytest.raises(TypeError, match="positional"):
        graph.get_neighbours("A", 2, "o")
    with pytest.raises(TypeError, match="'user_id'"):
        graph.get_neighbours("A", user_id=1)


def age(graph, fact_id, delta):
    when = datetime.now(timezone.utc).replace(tzinfo=None) - delta
    graph.conn.execute("UPDATE facts SET created_at = ? WHERE id = ?", [when, fact_id])


def test_purge_compares_times_in_utc(graph, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    # A session time zone far from UTC must not shift what is stored or compared.
    graph.conn.execute("SET GLOBAL TimeZone = 'Pacific/Kiritimati'")
    fresh = graph.upsert_fact("new", "r", "x", {})
    (created,) = graph.conn.execute("SELECT created_at FROM facts WHERE id = ?", [fresh]).fetchone()
    assert abs(created - datetime.now(timezone.utc).replace(tzinfo=None)) < timedelta(minutes=5)
    old = graph.upsert_fact("old", "r", "x", {})
    age(graph, old, timedelta(days=91))
    graph.purge_expired()
    assert [r[1] for r in rows(graph)] == ["new"]
    assert "Purging facts older than 90 days" in caplog.messages
    age(graph, fresh, timedelta(hours=36))
    graph.purge_expired(1.9)  # one day
    assert rows(graph) == []
    graph.upsert_fact("n", "r", "x", {})
    graph.purge_expired(-1)  # a cutoff in the future
    assert rows(graph) == []
    with pytest.raises(TypeError, match="'days'"):
        graph.purge_expired("1")


def test_purge_of_a_file_whose_times_carry_a_zone(fresh_graph, tmp_path):
    folder = tmp_path / "zoned"
    folder.mkdir()
    con = duckdb.connect(str(folder / "kgraph.duckdb"))
    con.execute("CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
                "org_id TEXT, created_at TIMESTAMPTZ DEFAULT current_timestamp, metadata JSON)")
    now = datetime.now(timezone.utc)
    con.execute("INSERT INTO facts VALUES ('a', 'old', 'r', 'x', '', '', ?, '{}'), ('b', 'recent', 'r', 'x', '', '', ?, '{}')",
                [now - timedelta(hours=30), now - timedelta(hours=18)])
    con.close()
    g = fresh_graph(str(folder))
    g.purge_expired(1)
    assert [r[1] for r in rows(g)] == ["recent"]


def test_delete_context_and_fetch_by_metadata_compare_values_as_text(graph):
    graph.upsert_fact("a", "r", "1", {"org_id": "o", "graph_slice_id": "s1", "n": 5, "deep": {"k": "v"}})
    graph.upsert_fact("b", "r", "2", {"org_id": "o", "graph_slice_id": "s2", "n": "5"})
    graph.upsert_fact("c", "r", "3", {"org_id": "p", "graph_slice_id": "s1"})

    def fetch(**filters):
        return sorted(f["subject"] for f in graph.fetch_by_metadata(org_id="o", filters=filters))

    assert fetch() == ["a", "b"]
    assert fetch(graph_slice_id="s1") == ["a"]
    assert fetch(n=5) == fetch(n="5") == ["a", "b"]
    assert fetch(**{"deep.k": "v"}) == ["a"]
    assert fetch(graph_slice_id="s1", n="5") == ["a"]
    assert fetch(**{"x') OR TRUE --": "1"}) == []
    (hit,) = graph.fetch_by_metadata(org_id="p", filters={})
    assert hit == {"subject": "c", "predicate": "r", "object": "3", "metadata": {"org_id": "p", "graph_slice_id": "s1"}}

    assert graph.delete_context(org_id="o", graph_slice_id="nothing") == 0
    assert graph.delete_context(org_id="o", graph_slice_id="s1") == 1
    assert sorted(r[1] for r in rows(graph)) == ["b", "c"]
    with pytest.raises(TypeError, match="'filters'"):
        graph.fetch_by_metadata(org_id="o", filters=[("n", 5)])


def test_threads_share_the_graph(graph):
    """Callers' threads and a flush thread write and read at once: no call is
    refused as busy and upserts of one fact do not conflict."""
    errors = []
    keys = [("s%d" % i, "r", "o%d" % i) for i in range(5)]
    start = threading.Barrier(8)

    def writer(n):
        try:
            start.wait()
            for i in range(40):
                s, p, o = keys[(n + i) % len(keys)]
                graph.upsert_fact(s, p, o, {"user_id": "u", "org_id": "o", "round": i})
                if i % 10 == 0:
                    graph.purge_expired(90)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def reader(n):
        try:
            start.wait()
            for _ in range(40):
                graph.get_neighbours("s1", 2)
                graph.fetch_by_metadata(org_id="o", filters={"user_id": "u"})
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(5)]
    threads += [threading.Thread(target=reader, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(rows(graph)) == len(keys)


def test_the_graph_reads_its_module_attributes_at_call_time(fresh_graph, monkeypatch):
    made = []

    class Store:
        def add_texts(self, texts, metadatas=None, ids=None):
            made.append((texts, metadatas, ids))
            raise RuntimeError("store down")

    class Factory:
        @staticmethod
        def get_store():
            return Store()

    monkeypatch.setattr(factweave, "VectorStoreFactory", Factory)
    g = fresh_graph()
    # Another store error leaves the call after the row was written.
    with pytest.raises(RuntimeError, match="store down"):
        g.upsert_fact("s", "p", "o", {"user_id": "u"})
    assert len(rows(g)) == 1 and made == [(["s|p|o"], [{"user_id": "u"}], [sha("s|p|ou")])]


def test_a_filter_value_nested_past_the_recursion_limit_is_refused(graph):
    deep = []
    for _ in range(10**5):
        deep = [deep]
    cyclic = []
    cyclic.append(cyclic)
    for value in (deep, {"k": cyclic}):
        with pytest.raises(RecursionError):
            graph.fetch_by_metadata(org_id="o", filters={"k": value})
    assert graph.fetch_by_metadata(org_id="o", filters={"k": [[1], [2, 3]]}) == []  # shallow nesting passes


# Facts mirrored into the FAISS index that FAISS.INDEX_PATH names: written in
# one process (through the orchestrator's graph tools, or through a tier and
# the caching layer's outbox), found by the graph's search in the next.
MIRROR = """
import os
mode = os.environ["MODE"]
if mode == "write":  # the index folder the provider serves, made by LangChain
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings
    from varnholt._interop_probe import seed_tiktoken_cache
    seed_tiktoken_cache()
    FAISS.from_texts(["seed"], OpenAIEmbeddings(), ids=["seed"]).save_local(os.environ["FAISS_INDEX_PATH"])
from varnholt.kgraph.factory import KGraphFactory
if os.environ["VIA"] == "toolset":
    from varnholt.agents.crewmarshal import KnowledgeGraphToolset
    tools = KnowledgeGraphToolset("u1", "o1")
    write, find = tools.upsert_fact, lambda q: tools.search(q, k=10)
else:
    from varnholt.agents.memory.guildrecall import Guildrecall
    org = Guildrecall("o1")
    write, find = org.upsert_fact, lambda q: org.fact_search(q, k=10)
if mode == "write":
    for i in range(5):
        write(f"alice{i}", "likes", "tea")
found = sorted(h["subject"] for h in find("alice likes tea") if h["subject"].startswith("alice"))
rows = KGraphFactory.get_instance().get_kgraph().conn.execute("SELECT count(*) FROM facts").fetchone()[0]
print(mode, len(found), rows, flush=True)
"""


@pytest.mark.parametrize("via", ["toolset", "tier"])
def test_facts_mirrored_into_a_faiss_index_survive_a_restart(run_python, tmp_path, _openai_service, via):
    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
           "CACHE_DIR": str(tmp_path / "cache"), "VECTORSTORE_PROVIDER": "faiss",
           "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"), "OPENAI_API_KEY": "sk-test",
           "OPENAI_BASE_URL": _openai_service.base_url, "VH_CACHE_FLUSH_S": "0.05", "VIA": via,
           "ANONYMIZED_TELEMETRY": "False"}
    out = {}
    for mode in ("write", "read"):
        done = run_python(MIRROR, env={**env, "MODE": mode}, timeout=180)
        assert done.returncode == 0, done.stderr[-3000:]
        out[mode] = done.stdout.split()
    if via == "toolset":  # through the caching layer, a fact reaches the graph later (at the latest at exit)
        assert out["write"] == ["write", "5", "5"]
    assert out["read"] == ["read", "5", "5"]


# The facts' index kept by a FAISS store in memory, seeded or loaded from
# FAISS_INDEX_PATH, its embeddings computed locally.
HASHFAISS = """
import logging, os, sys, threading, time
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class P(VectorStore):
    store = None
    def get_store(self, org_id=None, **kwargs):
        if P.store is None:
            path, emb = os.environ["FAISS_INDEX_PATH"], DeterministicFakeEmbedding(size=16)
            P.store = (FAISS.load_local(path, emb, allow_dangerous_deserialization=True) if os.path.exists(path)
                       else FAISS.from_texts(["seed"], emb, ids=["seed"]))
        return P.store

VectorStoreFactory.register_provider("hashfaiss")(P)
logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(name)s %(message)s")
for name in ("varnholt.kgraph.providers.duckdb_sqlite.factweave", "varnholt.cache.stashfront"):
    logging.getLogger(name).setLevel(logging.DEBUG)
from varnholt.cache import stashfront as sf
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

graph, path = DuckSqliteGraph(os.environ["DATA_DIR"]), os.environ["FAISS_INDEX_PATH"]

def wait(cond, timeout=30):
    end = time.monotonic() + timeout
    while not cond() and time.monotonic() < end:
        time.sleep(0.01)
    return cond()

def outbox_empty(kg):
    return kg._db.cursor().execute("SELECT count(*) FROM outbox").fetchone()[0] == 0
"""


def hashfaiss_env(tmp_path, **extra):
    (tmp_path / "empty.toml").write_text("")
    return {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
            "CACHE_DIR": str(tmp_path / "cache"), "VECTORSTORE_PROVIDER": "hashfaiss",
            "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"), "VH_CACHE_FLUSH_S": "0.05", **extra}


def saved_ids(folder):
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    store = FAISS.load_local(str(folder), DeterministicFakeEmbedding(size=16), allow_dangerous_deserialization=True)
    return sorted(store.index_to_docstore_id.values())


# A mirror save that fails after a batch: an error line, the fact delivered all
# the same (its row is the record), and the index saved again by the next
# batch, or at exit.
FAILED_SAVE = HASHFAISS + """
failed = threading.Event()
class Seen(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.ERROR and "saving the FAISS index" in record.getMessage():
            failed.set()
logging.getLogger("varnholt.kgraph.providers.duckdb_sqlite.factweave").addHandler(Seen())
kg, scope = sf.CachingKGraph(graph), {"user_id": "u1"}
open(path, "w").close()  # a file where the index folder goes: a save fails
kg.upsert_fact("alice", "likes", "tea", scope)
print("delivered", failed.wait(30) and wait(lambda: outbox_empty(kg)),
      graph.conn.cursor().execute("SELECT count(*) FROM facts").fetchone()[0], os.path.isdir(path), flush=True)
os.remove(path)
if os.environ["MODE"] == "next":
    kg.upsert_fact("alice", "likes", "tea", scope)  # its mirror is there already; the index is saved with the batch
    print("saved", wait(lambda: os.path.exists(path)), flush=True)
"""


@pytest.mark.parametrize("mode", ["next", "exit"])
def test_a_failed_mirror_save_is_reported_and_saved_again(run_python, tmp_path, mode):
    done = run_python(FAILED_SAVE, env=hashfaiss_env(tmp_path, MODE=mode), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[:4] == ["delivered", "True", "1", "False"]
    assert done.stdout.split()[4:] == (["saved", "True"] if mode == "next" else [])
    assert f"ERROR {LOGGER} DuckSqliteGraph: saving the FAISS index to {tmp_path / 'faiss_index'} failed" in done.stderr
    assert "_flush_ids: failure" not in done.stderr
    assert saved_ids(tmp_path / "faiss_index") == sorted(["seed", sha("alice|likes|teau1")])


# A fact's mirror write does not save the whole index: the index is saved once
# per batch the caching layer delivers, and once at exit for the graph's
# direct users (the index.faiss file stays the same while the facts arrive).
COUNTED = HASHFAISS + """
def stamp():
    st = os.stat(os.path.join(path, "index.faiss"))
    return st.st_ino, st.st_mtime_ns

before = stamp()
write = graph.upsert_fact if os.environ["VIA"] == "graph" else sf.CachingKGraph(graph).upsert_fact
for i in range(40):
    write(f"s{i}", "p", "o", {"user_id": "u1"})
print("unchanged", stamp() == before, flush=True)
"""


@pytest.mark.parametrize("via", ["graph", "caching"])
def test_the_mirror_is_saved_once_per_batch_not_per_fact(run_python, tmp_path, via):
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=16), ids=["seed"]).save_local(str(tmp_path / "faiss_index"))
    done = run_python(COUNTED, env=hashfaiss_env(tmp_path, VIA=via), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    saves = done.stderr.count("DuckSqliteGraph: saved the FAISS index to")
    batches = done.stderr.count("KGFlush: flushing batch size=")
    if via == "graph":
        assert done.stdout.split() == ["unchanged", "True"]
        assert saves == 1  # at exit
    else:
        assert saves == batches >= 1  # how the facts fall into batches, the flush thread's timing decides
    assert saved_ids(tmp_path / "faiss_index") == sorted(["seed"] + [sha(f"s{i}|p|ou1") for i in range(40)])


# Facts acknowledged by the graph and then lost with the process (killed
# before any save) are found by the next process's search: the graph embeds
# what the index lacks from its table when it opens, in batches, and saves once.
KILLED = """
import logging, os, time
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
mode = os.environ["MODE"]
if mode == "write":  # the index folder the provider serves, made by LangChain
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings
    from varnholt._interop_probe import seed_tiktoken_cache
    seed_tiktoken_cache()
    FAISS.from_texts(["seed"], OpenAIEmbeddings(), ids=["seed"]).save_local(os.environ["FAISS_INDEX_PATH"])
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
if mode == "write":
    for i in range(300):
        graph.upsert_fact(f"alice{i}", "likes", "tea", {"user_id": "u1", "org_id": "o1"})
    print("written", flush=True)
    time.sleep(600)
if mode == "write again":  # a writer: it holds the folder, and saves what it makes whole
    graph.upsert_fact("bob", "likes", "tea", {"user_id": "u1", "org_id": "o1"})
hits = graph.search("alice likes tea", user_id="u1", org_id="o1", k=1000)
print("found", len({h["subject"] for h in hits}), flush=True)
"""


def test_facts_of_a_killed_process_are_found_by_the_next(run_python, tmp_path, _openai_service):
    import os
    import signal
    import subprocess
    import sys

    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
           "VECTORSTORE_PROVIDER": "faiss", "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"),
           "OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": _openai_service.base_url}
    full = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    with open(tmp_path / "write.log", "w") as log:
        child = subprocess.Popen([sys.executable, "-c", KILLED], env={**full, **env, "MODE": "write"}, cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            assert child.stdout.readline().split() == ["written"], (tmp_path / "write.log").read_text()[-3000:]
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
    assert saved_ids(tmp_path / "faiss_index") == ["seed"]  # nothing saved per fact
    ids = sorted(["seed", sha("bob|likes|teau1o1")] + [sha(f"alice{i}|likes|teau1o1") for i in range(300)])
    # A reader makes the index whole in its memory only; a writer saves it whole.
    for mode, found, restored, saved in (("read", 300, "lacked 300 of 300 facts; embedded 300", ["seed"]),
                                         ("write again", 301, "lacked 300 of 301 facts; embedded 300", ids)):
        done = run_python(KILLED, env={**env, "MODE": mode}, timeout=180)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.split() == ["found", str(found)], mode
        assert restored in done.stderr, mode
        assert saved_ids(tmp_path / "faiss_index") == saved, mode


# One process writes a FAISS folder: while another holds it, a fact bound for
# it is refused at the call, before the outbox or the facts table take it.
HOLDER = """
import os, time
from varnholt._interop_probe import faiss_claim
faiss_claim(os.environ["FAISS_INDEX_PATH"])
print("held", flush=True)
time.sleep(600)
"""

CLAIMED = HASHFAISS + """
kg = sf.CachingKGraph(graph)
calls = {"check_usable": graph.check_usable, "caching": lambda: kg.upsert_fact("a", "b", "c", {"user_id": "u1"}),
         "graph": lambda: graph.upsert_fact("a", "b", "c", {"user_id": "u1"})}
for name, call in calls.items():
    try:
        call()
        print(name, "accepted", flush=True)
    except RuntimeError as e:
        print(name, "refused" if "another process writes it" in str(e) else str(e), flush=True)
print("outbox", kg._db.cursor().execute("SELECT count(*) FROM outbox").fetchone()[0],
      "facts", graph.conn.cursor().execute("SELECT count(*) FROM facts").fetchone()[0], flush=True)
"""


def test_a_fact_for_a_folder_another_process_writes_is_refused_at_the_call(run_python, tmp_path):
    import os
    import subprocess
    import sys

    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=16), ids=["seed"]).save_local(str(tmp_path / "faiss_index"))
    env = hashfaiss_env(tmp_path, VH_CACHE_FLUSH_S="600")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], env={**os.environ, **env}, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().split() == ["held"]
        done = run_python(CLAIMED, env=env, timeout=120)
    finally:
        holder.kill()
        holder.wait(30)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["check_usable", "refused", "caching", "refused", "graph", "refused",
                                   "outbox", "0", "facts", "0"]
    done = run_python(CLAIMED, env=env, timeout=120)  # once it has ended, this process writes the folder
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout.split()
    assert out[:6] + out[-2:] == ["check_usable", "accepted", "caching", "accepted", "graph", "accepted", "facts", "1"]


# A fact whose metadata holds a value of the writing script's own class (its JSON form is text or a number)
# leaves a folder that any other program loads: the mirror holds the JSON form, as the table does.
MAIN_CLASS = HASHFAISS + """
import enum
class Mood(enum.IntEnum):
    GOOD = 1
graph.upsert_fact("alice", "feels", "fine", {"user_id": "u1", "mood": Mood.GOOD})
"""


def test_a_fact_with_a_value_of_the_scripts_own_class_leaves_a_folder_others_load(run_python, tmp_path):
    done = run_python(MAIN_CLASS, env=hashfaiss_env(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    store = FAISS.load_local(str(tmp_path / "faiss_index"), DeterministicFakeEmbedding(size=16),
                             allow_dangerous_deserialization=True)
    assert store.docstore.search(sha("alice|feels|fineu1")).metadata == {"user_id": "u1", "mood": 1}


# Facts a writer acknowledged and the index folder lacks (the writer was
# killed before it saved): the table holds them, the folder only "seed".
def lacking_facts(tmp_path, n, dim):
    from langchain_community.vectorstores import FAISS
    from langchain_core.embeddings import DeterministicFakeEmbedding

    FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=dim), ids=["seed"]).save_local(str(tmp_path / "faiss_index"))
    (tmp_path / "data").mkdir()
    con = duckdb.connect(str(tmp_path / "data" / "kgraph.duckdb"))
    con.execute("CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
                "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)")
    con.execute("INSERT INTO facts SELECT sha256('alice' || i || '|likes|teau1o1'), 'alice' || i, 'likes', 'tea', "
                "'u1', 'o1', current_timestamp, '{\"user_id\":\"u1\",\"org_id\":\"o1\"}' FROM range(?) t(i)", [n])
    con.close()
    return [sha(f"alice{i}|likes|teau1o1") for i in range(n)]


# The provider's own store and embeddings (an OpenAI-compatible service).
REBUILD = """
import logging, os, sys, threading
import httpx
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
gave_up, lines, mirrored, asked = threading.Event(), [], [], []
sent = httpx.Client.send
def send(client, request, *args, **kwargs):  # every request of the embedding clients
    asked.append(request.url.path)
    return sent(client, request, *args, **kwargs)
httpx.Client.send = send
class Seen(logging.Handler):
    def emit(self, record):
        if "the FAISS index" in record.getMessage():  # a step of making the index whole, or its end
            mirrored.append(record.getMessage())
        if "making the FAISS index whole from the facts table stopped" in record.getMessage():
            lines.append(record.getMessage())
            gave_up.set()
logging.getLogger("varnholt.kgraph.providers.duckdb_sqlite.factweave").addHandler(Seen())
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
# Opening asks the embedding service nothing: the index is made whole before the first search.
print("opened", mirrored == [] and asked == [], len(graph.get_neighbours("alice2", depth=1)),
      len(graph.fetch_by_metadata(org_id="o1", filters={})), flush=True)
def find():
    hits = graph.search("alice likes tea", user_id="u1", org_id="o1", k=1000)
    print("found", len({h["subject"] for h in hits}), flush=True)
if os.environ["MODE"] == "hung":  # the query's own embedding waits on the service: on a thread of its own
    threading.Thread(target=find, daemon=True).start()
    print("gave up", gave_up.wait(30), flush=True)
    print(*lines, file=sys.stderr, flush=True)
    os._exit(0)
find()
"""


def provider_env(tmp_path, base_url, **extra):
    (tmp_path / "empty.toml").write_text("")
    return {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
            "VECTORSTORE_PROVIDER": "faiss", "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"),
            "OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": base_url, **extra}


@pytest.mark.parametrize("answer", ["refused", "wrong length"])
def test_a_fact_the_embedding_service_cannot_serve_keeps_no_other_out_of_search(run_python, tmp_path, fake_openai,
                                                                                answer):
    from tests.fakes.openai_compat import EMBEDDING_DIM
    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    import tiktoken

    bad = "alice2|likes|tea"
    picked = {bad, tuple(tiktoken.get_encoding("cl100k_base").encode(bad))}

    def pick(item):
        return (tuple(item) if isinstance(item, list) else item) in picked

    if answer == "refused":
        fake_openai.refuse_embedding = pick
        why = "input too long"
    else:  # one text answered with a vector of one value too many
        fake_openai.embedding_length = lambda item: EMBEDDING_DIM + 1 if pick(item) else None
        why = f"the embedding gave {EMBEDDING_DIM + 1} values, the FAISS index holds vectors of {EMBEDDING_DIM} values"
    ids = lacking_facts(tmp_path, 600, EMBEDDING_DIM)
    done = run_python(REBUILD, env=provider_env(tmp_path, fake_openai.base_url, MODE="read"), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["opened", "True", "1", "600", "found", "599"]
    (warning,) = [line for line in done.stderr.splitlines() if "refused" in line]
    assert warning.startswith(f"WARNING {LOGGER} DuckSqliteGraph: the embedding service refused 1 facts")
    assert f"{ids[2]} ({bad}): " in warning and why in warning
    assert "stopped" not in done.stderr
    # Asked again in halves: a few requests more than the three batches, not one per fact.
    assert 3 < len(fake_openai.embedding_requests()) < 40


@pytest.fixture
def hung_service():
    """A server on 127.0.0.1 that accepts connections and never answers."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/v1"
    stop.set()
    listener.close()
    for conn in held:
        conn.close()


# The provider's client, or one that tries 51 times, pausing up to 8 s between tries.
RETRYING = """
import os
from langchain_community.vectorstores import FAISS
from langchain_openai import OpenAIEmbeddings
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class P(VectorStore):
    store = None
    def get_store(self, org_id=None, **kwargs):
        if P.store is None:
            emb = OpenAIEmbeddings(max_retries=50, check_embedding_ctx_length=False)
            P.store = FAISS.load_local(os.environ["FAISS_INDEX_PATH"], emb, allow_dangerous_deserialization=True)
        return P.store

VectorStoreFactory.register_provider("retrying")(P)
"""


@pytest.mark.parametrize("provider", ["faiss", "retrying"])
def test_opening_waits_on_no_embedding_service_and_a_search_gives_up_in_bounds(run_python, tmp_path, hung_service,
                                                                              provider):
    lacking_facts(tmp_path, 300, 64)
    env = provider_env(tmp_path, hung_service, MODE="hung", VH_KG_EMBED_TIMEOUT_S="0.3", VECTORSTORE_PROVIDER=provider)
    done = run_python(RETRYING + REBUILD, env=env, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["opened", "True", "1", "300", "gave", "up", "True"]
    assert "stopped after 0 of 300 facts (each embedding call bounded to 0.3 s, VH_KG_EMBED_TIMEOUT_S)" in done.stderr


# An application's own embedding model, run in process: it answers, fails,
# blocks until released, or hangs for good, as the script says.
LOCAL = """
import logging, os, re, threading, time
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class Local(Embeddings):
    mode, calls, release, stall_after = "answers", 0, threading.Event(), int(os.environ.get("STALL_AFTER", 10**6))
    def embed_documents(self, texts):
        Local.calls += 1
        if Local.calls > Local.stall_after:
            print("stalled", flush=True)
            time.sleep(600)
        if Local.mode == "fails":
            raise ConnectionError("the model server is down")
        if Local.mode == "blocks once":
            Local.mode = "answers"
            Local.release.wait()
        elif Local.mode == "answers once, then hangs":
            Local.mode = "hangs"
        elif Local.mode == "hangs":
            time.sleep(600)
        return DeterministicFakeEmbedding(size=16).embed_documents(texts)
    def embed_query(self, text):
        return DeterministicFakeEmbedding(size=16).embed_query(text)

class P(VectorStore):
    store = None
    def get_store(self, org_id=None, **kwargs):
        if P.store is None:
            P.store = FAISS.load_local(os.environ["FAISS_INDEX_PATH"], Local(), allow_dangerous_deserialization=True)
        return P.store

VectorStoreFactory.register_provider("local")(P)
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s %(message)s")
stops = []
class Seen(logging.Handler):
    def emit(self, record):
        if "making the FAISS index whole from the facts table stopped" in record.getMessage():
            stops.append(record.getMessage())
logging.getLogger("varnholt.kgraph.providers.duckdb_sqlite.factweave").addHandler(Seen())
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph
graph = DuckSqliteGraph(os.environ["DATA_DIR"])

def find():
    return len({h["subject"] for h in graph.search("alice likes tea", user_id="u1", org_id="o1", k=5000)})

def threads():
    return sum(t.name == "KGEmbed" for t in threading.enumerate())
"""

SETTINGS = LOCAL + """
import json
Local.mode = "fails"
for value in json.loads(os.environ["VALUES"]):
    if value is None:
        os.environ.pop("VH_KG_EMBED_TIMEOUT_S", None)
    else:
        os.environ["VH_KG_EMBED_TIMEOUT_S"] = value
    calls, stops[:] = Local.calls, []
    try:
        find()
        print(json.dumps([value, re.search(r"stopped after 0 of 5 facts \\(([^)]*)\\)", stops[0]).group(1)]), flush=True)
    except ValueError as e:
        print(json.dumps([value, str(e), Local.calls - calls]), flush=True)
"""

SETTING_CASES = {
    # Not a number of 0 or more: refused at the search, before any embedding.
    "-1": ["VH_KG_EMBED_TIMEOUT_S must be a number of 0 or more (seconds; 0 or inf: no bound), got '-1'", 0],
    "abc": ["VH_KG_EMBED_TIMEOUT_S must be a number of 0 or more (seconds; 0 or inf: no bound), got 'abc'", 0],
    "nan": ["VH_KG_EMBED_TIMEOUT_S must be a number of 0 or more (seconds; 0 or inf: no bound), got 'nan'", 0],
    "": ["VH_KG_EMBED_TIMEOUT_S must be a number of 0 or more (seconds; 0 or inf: no bound), got ''", 0],
    # Read as float() reads it.
    "2 ": "each embedding call bounded to 2.0 s, VH_KG_EMBED_TIMEOUT_S",
    "1e9": "each embedding call bounded to 1000000000.0 s, VH_KG_EMBED_TIMEOUT_S",
    "inf": "embedding calls not bounded: VH_KG_EMBED_TIMEOUT_S is 0 or inf",
    "0": "embedding calls not bounded: VH_KG_EMBED_TIMEOUT_S is 0 or inf",
    None: "each embedding call bounded to 60.0 s, VH_KG_EMBED_TIMEOUT_S",
}


def test_the_embedding_bound_is_read_as_every_setting_is(run_python, tmp_path):
    import json

    lacking_facts(tmp_path, 5, 16)
    env = hashfaiss_env(tmp_path, VECTORSTORE_PROVIDER="local", VALUES=json.dumps(list(SETTING_CASES)))
    done = run_python(SETTINGS, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    got = {value: rest[0] if len(rest) == 1 else rest for value, *rest in map(json.loads, done.stdout.splitlines())}
    assert got == SETTING_CASES


# The wait for an embedding call is bounded whatever the client: the search
# goes on at the bound; the call given up on runs on in the background (one
# thread, however often searches come meanwhile), its answer dropped; the
# next search takes up the rest; the process ends with a call still hung.
BOUNDED = LOCAL + """
os.environ["VH_KG_EMBED_TIMEOUT_S"] = "0.3"
Local.mode = "blocks once"
print("found", find(), find(), "threads", threads(), flush=True)
Local.release.set()
end = time.monotonic() + 30
while threads() and time.monotonic() < end:
    time.sleep(0.01)
Local.mode = "answers once, then hangs"
print("found", find(), "threads", threads(), "calls", Local.calls, flush=True)
print(*stops, sep="\\n", flush=True)
"""


def test_a_local_embedding_that_does_not_answer_holds_no_search_past_the_bound(run_python, tmp_path):
    lacking_facts(tmp_path, 300, 16)
    done = run_python(BOUNDED, env=hashfaiss_env(tmp_path, VECTORSTORE_PROVIDER="local"), timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout.splitlines()
    assert out[:2] == ["found 0 0 threads 1", "found 256 threads 1 calls 3"]
    stopped = "stopped after {} of {} facts (each embedding call bounded to 0.3 s, VH_KG_EMBED_TIMEOUT_S): {}"
    assert stopped.format(0, 300, "no answer within 0.3 s") in out[2]
    # The second search asks for the same texts: it waits for the call in flight rather than make it again.
    assert stopped.format(0, 300, "no answer within 0.3 s from the same call, made earlier on this lane") in out[3]
    assert stopped.format(256, 300, "no answer within 0.3 s") in out[4]


# Eight searches at once while the embedding hangs: each waits at most the bound from its own start (for the
# rebuild another search runs, then for its embedding call), not one bound after another; one call is made.
CONCURRENT = LOCAL + """
os.environ["VH_KG_EMBED_TIMEOUT_S"] = "1"
Local.mode = "hangs"
start, ends = time.monotonic(), []
def timed():
    found = find()
    ends.append((time.monotonic() - start, found))
searches = [threading.Thread(target=timed) for _ in range(8)]
for t in searches:
    t.start()
for t in searches:
    t.join(60)
print("searches", len(ends), "found", sorted({n for _, n in ends}), "threads", threads(), "calls", Local.calls,
      flush=True)
# One bound after another would end the last search 8 bounds after the start.
print("none waited behind the others:", max(t for t, _ in ends) < 8, flush=True)
"""


def test_concurrent_searches_each_wait_at_most_one_bound_for_a_hung_embedding(run_python, tmp_path):
    lacking_facts(tmp_path, 300, 16)
    done = run_python(CONCURRENT, env=hashfaiss_env(tmp_path, VECTORSTORE_PROVIDER="local"), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["searches 8 found [0] threads 1 calls 1", "none waited behind the others: True"]


# A local embedding that hangs for good after a number of calls, where a
# writer (it holds the folder's claim: it wrote a fact) makes the index whole.
STEPS = LOCAL + """
logging.getLogger().setLevel(logging.INFO)
graph.upsert_fact("bob", "likes", "tea", {"user_id": "u1", "org_id": "o1"})
print("found", find(), flush=True)
"""


def test_a_writer_killed_while_it_makes_the_index_whole_keeps_what_it_embedded(run_python, tmp_path):
    import os
    import subprocess
    import sys

    ids = lacking_facts(tmp_path, 2600, 16)
    env = hashfaiss_env(tmp_path, VECTORSTORE_PROVIDER="local")
    full = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    with open(tmp_path / "first.log", "w") as log:
        # One call for bob's fact, then ten batches of 256; the eleventh stalls.
        child = subprocess.Popen([sys.executable, "-c", STEPS], env={**full, **env, "STALL_AFTER": "11"},
                                 cwd=tmp_path, stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            assert child.stdout.readline().split() == ["stalled"], (tmp_path / "first.log").read_text()[-3000:]
        finally:
            child.kill()
            child.wait(30)
    first = (tmp_path / "first.log").read_text()
    assert "making the FAISS index whole: 2048 of 2600 facts done" in first
    kept = set(saved_ids(tmp_path / "faiss_index"))
    assert {"seed", sha("bob|likes|teau1o1")} <= kept and 2048 <= len(kept & set(ids)) < 2600
    done = run_python(STEPS, env={**env, "STALL_AFTER": "100"}, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["found", "2601"]
    assert f"the FAISS index lacked {2602 - len(kept)} of 2601 facts" in done.stderr
    assert len(saved_ids(tmp_path / "faiss_index")) == 2602


# A process that only searches makes the index whole in its memory: it
# neither claims the folder nor saves it, so another process may write it.
READER = HASHFAISS + """
hits = graph.search("alice likes tea", user_id="u1", org_id="o1", k=100)
print("found", len({h["subject"] for h in hits}), flush=True)
sys.stdin.readline()
"""


def test_a_reader_that_makes_the_index_whole_claims_nothing(tmp_path):
    import os
    import subprocess
    import sys

    lacking_facts(tmp_path, 5, 16)
    env = {**os.environ, **hashfaiss_env(tmp_path)}
    env = {k: v for k, v in env.items() if not k.startswith("OPENAI_")}
    reader = subprocess.Popen([sys.executable, "-c", READER], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline().split() == ["found", "5"]
        # While the reader lives, another process takes the folder.
        other = subprocess.run([sys.executable, "-c", HOLDER.replace("time.sleep(600)", "")], env=env,
                               capture_output=True, text=True, timeout=60)
        assert other.stdout.split() == ["held"], other.stderr[-3000:]
        reader.stdin.write("\n")
        reader.stdin.flush()
        assert reader.wait(60) == 0
    finally:
        reader.kill()
        reader.wait(30)
    assert "kept in memory for this process's searches" in reader.stderr.read()
    assert saved_ids(tmp_path / "faiss_index") == ["seed"]
