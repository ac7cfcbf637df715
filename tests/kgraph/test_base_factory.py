import abc
import inspect

import pytest

from varnholt.kgraph.base import KGraphBase
from varnholt.kgraph.factory import KGraphFactory


def test_base_is_abstract_with_the_graph_operations():
    assert isinstance(KGraphBase, abc.ABCMeta)
    assert KGraphBase.__abstractmethods__ == {"upsert_fact", "search", "get_neighbours", "purge_expired"}
    with pytest.raises(TypeError):
        KGraphBase()
    assert list(inspect.signature(KGraphBase.search).parameters) == ["self", "query", "user_id", "org_id", "k"]

    class Partial(KGraphBase):
        def upsert_fact(self, subject, predicate, obj, metadata):
            return super().upsert_fact(subject, predicate, obj, metadata)

    with pytest.raises(TypeError):
        Partial()

    class Whole(Partial):
        search = get_neighbours = purge_expired = lambda self, *a, **k: None

    with pytest.raises(NotImplementedError):
        Whole().upsert_fact("a", "b", "c", {})


def test_factory_is_one_object_per_process():
    f = KGraphFactory.get_instance()
    assert f is KGraphFactory.get_instance()
    assert list(inspect.signature(f.get_kgraph).parameters) == ["config"]


def test_factory_refuses_a_config_that_is_not_a_mapping():
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        KGraphFactory.get_instance().get_kgraph(["DATA_DIR"])


def test_get_kgraph_opens_the_graph_in_the_configured_data_folder(fresh_graph, chroma_local, tmp_path):
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    chroma_local.setattr(KGraphFactory, "_instance", None)
    chroma_local.setenv("DATA_DIR", str(tmp_path / "data"))
    factory = KGraphFactory.get_instance()
    # A memory tier asks first, naming its own folder: the graph is in the data folder all the same.
    g = factory.get_kgraph({"DATA_DIR": str(tmp_path / "data" / "personrecall" / "u1")})
    try:
        assert isinstance(g, DuckSqliteGraph) and g.db_path == str(tmp_path / "data" / "kgraph.duckdb")
        assert factory.get_kgraph({"DATA_DIR": str(tmp_path / "data")}) is g
        assert factory.get_kgraph() is g and KGraphFactory.get_instance().get_kgraph() is g
        with pytest.raises(TypeError, match="DATA_DIR must be a str, got int"):
            factory.get_kgraph({"DATA_DIR": 5})
    finally:
        for cur in g._cursors:
            cur.close()
        g.conn.close()


# A child process on the graph of DATA_DIR, its facts mirrored into a store in memory.
PRELUDE = """
import logging, os, shutil, sys
from langchain_core.embeddings import DeterministicFakeEmbedding
from langchain_core.vectorstores import InMemoryVectorStore
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class Mem(VectorStore):
    store = InMemoryVectorStore(DeterministicFakeEmbedding(size=8))
    def get_store(self, org_id=None, **kwargs):
        return Mem.store

VectorStoreFactory.register_provider("mem")(Mem)
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
data = os.environ["DATA_DIR"]

def facts(graph):
    rows = graph.conn.cursor().execute("SELECT subject, metadata->>'v' FROM facts ORDER BY subject").fetchall()
    return " ".join(f"{s}={v}" for s, v in rows)
"""

# FIRST asks first: "tier" names a user tier's folder, as the memory tiers do; "tools" names none, as the
# orchestrator's graph tools do. Then WRITE (a subject) is written.
ASK = PRELUDE + """
from varnholt.kgraph.factory import KGraphFactory
factory = KGraphFactory.get_instance()
graph = (factory.get_kgraph({"DATA_DIR": os.path.join(data, "personrecall", "u1")}) if os.environ["FIRST"] == "tier"
         else factory.get_kgraph())
assert factory.get_kgraph() is graph and factory.get_kgraph({"DATA_DIR": os.path.join(data, "guildrecall", "o1")}) is graph
if os.environ.get("WRITE"):
    graph.upsert_fact(os.environ["WRITE"], "likes", "tea", {"user_id": "u1", "org_id": "o1", "v": "1"})
print(os.path.relpath(graph.db_path, data), facts(graph), flush=True)
"""


def kg_env(tmp_path, **extra):
    (tmp_path / "empty.toml").write_text("")
    return {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
            "VECTORSTORE_PROVIDER": "mem", **extra}


def test_a_fact_written_in_one_process_is_found_in_the_next_whoever_asks_first(run_python, tmp_path):
    env = kg_env(tmp_path)
    seen = []
    for first, write in (("tier", "alice"), ("tools", "bob"), ("tier", "")):
        done = run_python(ASK, env={**env, "FIRST": first, "WRITE": write})
        assert done.returncode == 0, done.stderr[-3000:]
        seen.append(done.stdout.split())
    assert seen == [["kgraph.duckdb", "alice=1"], ["kgraph.duckdb", "alice=1", "bob=1"],
                    ["kgraph.duckdb", "alice=1", "bob=1"]]
    assert sorted(p.name for p in (tmp_path / "data").rglob("*.duckdb")) == ["kgraph.duckdb"]


# Graph files the earlier layout left in the tiers' folders, each made by the graph itself (folder, then
# subject=version pairs, in the order written). "carol" is written twice, the later write in u1's file. The
# last process is killed: its facts are in the file's write-ahead log only.
EARLIER = PRELUDE + """
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph
for folder, written in [("guildrecall/o1", ["carol=older"]), ("personrecall/u1", ["alice=1", "carol=newer"]),
                        ("personrecall/u2", ["dave=1"]), ("../elsewhere/personrecall/u3", ["frank=1"]),
                        ("worldrecall", ["erin=1"])]:
    graph = DuckSqliteGraph(os.path.join(data, folder))
    for pair in written:
        subject, v = pair.split("=")
        graph.upsert_fact(subject, "likes", "tea", {"user_id": "u1", "org_id": "o1", "v": v})
    if folder == "worldrecall":
        os._exit(0)
    graph.conn.close()
    DuckSqliteGraph._instance = None
"""

# The process's graph opens (the tools ask first), then a tier of another data folder names its folder.
OPEN = PRELUDE + """
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
print(facts(graph), flush=True)
KGraphFactory.get_instance().get_kgraph({"DATA_DIR": os.path.join(data, "..", "elsewhere", "personrecall", "u3")})
print(facts(graph), flush=True)
"""

HOLDER = """
import duckdb, sys
conn = duckdb.connect(sys.argv[1])
print("held", flush=True)
sys.stdin.readline()
"""


def test_facts_of_the_earlier_layout_are_merged_once_and_kept_aside(run_python, tmp_path):
    import shutil
    import subprocess
    import sys

    env = kg_env(tmp_path)
    done = run_python(EARLIER, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    data = tmp_path / "data"
    assert (data / "worldrecall" / "kgraph.duckdb.wal").exists()
    u2 = data / "personrecall" / "u2" / "kgraph.duckdb"
    # u2's file is open in another process (a program of the earlier layout still running).
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(u2)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().split() == ["held"]
        first = run_python(OPEN, env=env)
    finally:
        holder.communicate("\n", timeout=30)
    assert first.returncode == 0, first.stderr[-3000:]
    # The later write of carol wins, whichever file is merged first.
    assert first.stdout.splitlines() == ["alice=1 carol=newer erin=1", "alice=1 carol=newer erin=1 frank=1"]
    assert f"the facts of {u2} are not merged" in first.stderr and "Conflicting lock" in first.stderr
    kept = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("kgraph.duckdb*") if p.name != "kgraph.duckdb.wal"}
    assert kept == {"data/kgraph.duckdb", "data/personrecall/u1/kgraph.duckdb.merged",
                    "data/guildrecall/o1/kgraph.duckdb.merged", "data/worldrecall/kgraph.duckdb.merged",
                    "data/worldrecall/kgraph.duckdb.merged.wal",
                    "data/personrecall/u2/kgraph.duckdb", "elsewhere/personrecall/u3/kgraph.duckdb.merged"}

    # A file merged already (a process killed between the merge and the rename leaves it in place) changes
    # nothing when merged again; it is kept beside the first, under a name of its own.
    u1 = data / "personrecall" / "u1"
    shutil.copyfile(u1 / "kgraph.duckdb.merged", u1 / "kgraph.duckdb")
    second = run_python(OPEN, env=env)
    assert second.returncode == 0, second.stderr[-3000:]
    assert second.stdout.splitlines()[0] == "alice=1 carol=newer dave=1 erin=1 frank=1"
    assert f"merged 0 facts of {u1 / 'kgraph.duckdb'}" in second.stderr
    assert sorted(p.name for p in u1.iterdir()) == ["kgraph.duckdb.merged", "kgraph.duckdb.merged.2"]
    assert not (data / "personrecall" / "u2" / "kgraph.duckdb").exists()
