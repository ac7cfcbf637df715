import abc
import inspect
import os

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
    assert f"{u1 / 'kgraph.duckdb'} was merged into {data / 'kgraph.duckdb'} before and is not read again" in second.stderr
    assert sorted(p.name for p in u1.iterdir()) == ["kgraph.duckdb.merged", "kgraph.duckdb.merged.2"]
    assert not (data / "personrecall" / "u2" / "kgraph.duckdb").exists()


# Earlier-layout files made by the graph itself: FILES is "folder:subject=version,...;..." under DATA_DIR.
# A subject "name@slice" gets the metadata "graph_slice_id" slice. With CHECKPOINT the facts written so far
# go into the file itself; the process is killed at the end, so later writes are in the write-ahead log only.
MAKE = PRELUDE + """
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph
for part in os.environ["FILES"].split(";"):
    folder, written = part.split(":")
    graph = DuckSqliteGraph(os.path.join(data, folder))
    for pair in written.split(","):
        if pair == "CHECKPOINT":
            graph.conn.execute("CHECKPOINT")
            continue
        subject, v = pair.split("=")
        subject, _, piece = subject.partition("@")
        meta = {"user_id": "u1", "org_id": "o1", "v": v, **({"graph_slice_id": piece} if piece else {})}
        graph.upsert_fact(subject, "likes", "tea", meta)
    if os.environ.get("KILL"):
        os._exit(0)
    graph.conn.close()
    DuckSqliteGraph._instance = None
"""

# The service's start: the graph opens (merging what the data folder holds), its facts are printed; then
# the slice DELETE (if set) is deleted and the facts printed again. READ_ONLY names a folder this process
# cannot write: a read-only mount of its own (as root, who may write any folder whatever its mode), or
# the folder's mode 555 alone.
START = PRELUDE + """
if os.environ.get("READ_ONLY") and os.geteuid() == 0:
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18
    folder = os.environ["READ_ONLY"].encode()
    assert libc.unshare(0x00020000) == 0, os.strerror(ctypes.get_errno())
    assert libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0, os.strerror(ctypes.get_errno())
    assert libc.mount(folder, folder, None, MS_BIND, None) == 0, os.strerror(ctypes.get_errno())
    assert libc.mount(None, folder, None, MS_REMOUNT | MS_BIND | MS_RDONLY, None) == 0, os.strerror(ctypes.get_errno())
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
print(facts(graph), flush=True)
if os.environ.get("DELETE"):
    graph.delete_context(org_id="o1", graph_slice_id=os.environ["DELETE"])
    print(facts(graph), flush=True)
"""


def listing(folder):
    return sorted(p.name for p in folder.iterdir())


def test_a_merged_file_that_cannot_be_renamed_is_not_merged_again(run_python, tmp_path):
    env = kg_env(tmp_path)
    done = run_python(MAKE, env={**env, "FILES": "personrecall/u1:alice@s1=1,bob=1"})
    assert done.returncode == 0, done.stderr[-3000:]
    u1 = tmp_path / "data" / "personrecall" / "u1"
    old = u1 / "kgraph.duckdb"
    u1.chmod(0o555)
    try:
        first = run_python(START, env={**env, "READ_ONLY": str(u1), "DELETE": "s1"})
        assert first.returncode == 0, first.stderr[-3000:]
        assert first.stdout.splitlines() == ["alice=1 bob=1", "bob=1"]
        # Later starts know the file by its content: the fact deleted meanwhile stays deleted.
        for _ in range(2):
            later = run_python(START, env={**env, "READ_ONLY": str(u1)})
            assert later.returncode == 0, later.stderr[-3000:]
            assert later.stdout.splitlines() == ["bob=1"]
            assert "WARNING" not in later.stderr and "merged 2 facts" not in later.stderr
        assert listing(u1) == ["kgraph.duckdb"]
        assert (f"merged 2 facts of {old} into {tmp_path / 'data' / 'kgraph.duckdb'}; that file could not be renamed "
                in first.stderr) and "it stays where it is and will not be merged again" in first.stderr
    finally:
        u1.chmod(0o755)
    # Once the folder can be written, the next start tidies the file away, still without merging it.
    tidy = run_python(START, env=env)
    assert tidy.returncode == 0, tidy.stderr[-3000:]
    assert tidy.stdout.splitlines() == ["bob=1"]
    assert f"{old} was merged into" in tidy.stderr and listing(u1) == ["kgraph.duckdb.merged"]


def test_a_file_stopped_between_the_renames_of_its_log_and_itself_is_not_merged_again(run_python, tmp_path):
    env = kg_env(tmp_path)
    # The file holds alice=1 and carol=1; its write-ahead log alice=2 and bob=1.
    done = run_python(MAKE, env={**env, "FILES": "personrecall/u1:alice=1,carol@s1=1,CHECKPOINT,alice=2,bob=1",
                                 "KILL": "1"})
    assert done.returncode == 0, done.stderr[-3000:]
    u1 = tmp_path / "data" / "personrecall" / "u1"
    assert listing(u1) == ["kgraph.duckdb", "kgraph.duckdb.wal"]
    first = run_python(START, env={**env, "DELETE": "s1"})
    assert first.returncode == 0, first.stderr[-3000:]
    assert first.stdout.splitlines() == ["alice=2 bob=1 carol=1", "alice=2 bob=1"]
    assert listing(u1) == ["kgraph.duckdb.merged", "kgraph.duckdb.merged.wal"]
    # A process stopped after the log's rename and before the file's leaves the file without its log.
    (u1 / "kgraph.duckdb.merged").rename(u1 / "kgraph.duckdb")
    second = run_python(START, env=env)
    assert second.returncode == 0, second.stderr[-3000:]
    assert second.stdout.splitlines() == ["alice=2 bob=1"]
    # The file goes back beside its log: the copy kept is whole.
    assert listing(u1) == ["kgraph.duckdb.merged", "kgraph.duckdb.merged.wal"]
    import duckdb

    with duckdb.connect(str(u1 / "kgraph.duckdb.merged"), read_only=True) as kept:
        assert kept.execute("SELECT subject, metadata->>'v' FROM facts ORDER BY 1").fetchall() == [
            ("alice", "2"), ("bob", "1"), ("carol", "1")]


def _sqlite_file(path):
    import sqlite3

    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT)")
    db.close()


def _duckdb_file(path, cut=None, sql="CREATE TABLE things (a INTEGER)"):
    import duckdb

    with duckdb.connect(str(path)) as db:
        db.execute(sql)
        db.execute("INSERT INTO things SELECT range FROM range(5000)" if "things" in sql else "SELECT 1")
    if cut:
        path.write_bytes(path.read_bytes()[:cut])


# What an earlier-layout place may hold instead of a graph file, and the reason given for leaving it alone.
ODD_FILES = {
    "sqlite": (_sqlite_file, "not a valid DuckDB database file"),
    "empty": (lambda p: p.write_bytes(b""), "not a valid DuckDB database file"),
    "random": (lambda p: p.write_bytes(os.urandom(50_000)), "not a valid DuckDB database file"),
    "truncated": (lambda p: _duckdb_file(p, cut=5000), "Could not read enough bytes"),
    "other_schema": (_duckdb_file, "it holds no table facts with the graph's columns"),
    "old_columns": (lambda p: _duckdb_file(p, sql="CREATE TABLE facts (id TEXT, subject TEXT)"),
                    "it holds no table facts with the graph's columns"),
}
IRREGULAR = {
    "fifo": (os.mkfifo, "it is not a regular file (a FIFO)"),
    "folder": (os.mkdir, "it is not a regular file (a directory)"),
    "fifo_log": (lambda p: (_duckdb_file(p), os.mkfifo(str(p) + ".wal")),
                 "its write-ahead log is not a regular file (a FIFO)"),
}


@pytest.mark.parametrize("odd", [ODD_FILES, IRREGULAR], ids=["no_graph_file", "not_regular"])
def test_what_is_no_graph_file_is_left_alone_and_said_so_truly(run_python, tmp_path, odd):
    env = kg_env(tmp_path)
    done = run_python(MAKE, env={**env, "FILES": "personrecall/good:alice=1"})
    assert done.returncode == 0, done.stderr[-3000:]
    data = tmp_path / "data"
    for name, (make, _) in odd.items():
        (data / "personrecall" / name).mkdir()
        make(data / "personrecall" / name / "kgraph.duckdb")
    before = {p: p.read_bytes() for p in data.rglob("kgraph.duckdb*") if p.is_file() and "good" not in str(p)}
    for start in ("first", "second"):
        ran = run_python(START, env=env)
        assert ran.returncode == 0, ran.stderr[-3000:]
        assert ran.stdout.splitlines() == ["alice=1"]
        # No extension is fetched for any of them.
        assert "extension" not in ran.stderr.lower()
        # What is not a regular file is never opened, and said so at each start; a file DuckDB cannot read
        # as a graph's is said so once (the graph records it by its content).
        warnings = [line for line in ran.stderr.splitlines() if line.startswith("WARNING")]
        expected = odd if odd is IRREGULAR or start == "first" else {}
        assert len(warnings) == len(expected), warnings
        for name, (_, why) in expected.items():
            (line,) = [w for w in warnings if f"/personrecall/{name}/kgraph.duckdb is left alone" in w]
            assert why in line and "later start" not in line, line
            assert ("not tried again while its content stays the same" in line) == (odd is ODD_FILES), line
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(p.name for p in (data / "personrecall").glob("*/kgraph.duckdb*")) == sorted(
        ["kgraph.duckdb.merged"] + ["kgraph.duckdb"] * len(odd) + ["kgraph.duckdb.wal"] * ("fifo_log" in odd))


# The graph opens in project A (DATA_DIR relative), the process moves to project B and asks again, as the
# tools do and as a tier of B does (naming its folder relative to the working folder).
MOVE = PRELUDE + """
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
os.chdir(os.environ["OTHER"])
assert KGraphFactory.get_instance().get_kgraph() is graph
assert KGraphFactory.get_instance().get_kgraph({"DATA_DIR": os.path.join("data", "personrecall", "u1")}) is graph
print(graph.db_path, facts(graph), flush=True)
"""


def test_the_data_folder_is_resolved_once_when_the_graph_opens(run_python, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    for project, subject in ((a, "alice"), (b, "bob")):
        project.mkdir()
        env = {**kg_env(tmp_path), "DATA_DIR": "data"}
        done = run_python(MAKE, env={**env, "FILES": f"personrecall/u1:{subject}=1"}, cwd=project)
        assert done.returncode == 0, done.stderr[-3000:]
    moved = run_python(MOVE, env={**env, "OTHER": str(b)}, cwd=a)
    assert moved.returncode == 0, moved.stderr[-3000:]
    assert moved.stdout.split() == [str(a / "data" / "kgraph.duckdb"), "alice=1"]
    assert f"KGraphFactory: knowledge graph for {a / 'data'}" in moved.stderr
    assert f"merged 1 facts of {a / 'data' / 'personrecall' / 'u1' / 'kgraph.duckdb'}" in moved.stderr
    assert listing(b / "data" / "personrecall" / "u1") == ["kgraph.duckdb"]
    assert not (b / "data" / "kgraph.duckdb").exists()


# A program of the earlier layout, still running, writes one fact into its file with DuckDB: it prints
# "acknowledged" once the write is done, else why it was refused.
OLDER_WRITER = """
import duckdb, json, sys
try:
    with duckdb.connect(sys.argv[1]) as db:
        db.execute("INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, metadata) "
                   "VALUES ('late', 'zed', 'likes', 'tea', 'u1', 'o1', ?)", [json.dumps({"v": "late"})])
    print("acknowledged")
except duckdb.Error as e:
    print("refused:", e)
"""

# The service's start while that program writes: it writes as the merged file is renamed aside (its facts
# and its record committed, the file not yet let go).
WRITE_WHILE_MERGED = PRELUDE + """
import subprocess
real_rename = os.rename
said = []
def rename(*args, **kwargs):
    if not said:
        said.append(subprocess.run([sys.executable, "-c", os.environ["WRITER"], os.environ["OLD"]],
                                   capture_output=True, text=True).stdout.strip())
    return real_rename(*args, **kwargs)
os.rename = rename
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()
print(said[0], flush=True)
print(facts(graph), flush=True)
"""


def test_an_earlier_program_cannot_write_into_its_file_while_it_is_merged(run_python, tmp_path):
    env = kg_env(tmp_path)
    done = run_python(MAKE, env={**env, "FILES": "personrecall/u1:alice=1,bob=1"})
    assert done.returncode == 0, done.stderr[-3000:]
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    ran = run_python(WRITE_WHILE_MERGED, env={**env, "WRITER": OLDER_WRITER, "OLD": str(old)})
    assert ran.returncode == 0, ran.stderr[-3000:]
    written, held = ran.stdout.splitlines()
    # A write the earlier program is told is done is never lost: here the merge still holds the file.
    assert written != "acknowledged" or "zed=late" in held, (written, held)
    assert written.startswith("refused:") and "Conflicting lock" in written, written
    assert held == "alice=1 bob=1"
    assert listing(old.parent) == ["kgraph.duckdb.merged"]


def test_a_linked_file_is_known_with_the_log_beside_the_file_it_leads_to(run_python, tmp_path):
    env = kg_env(tmp_path)
    # The earlier program's file lies elsewhere; its last fact is in its write-ahead log (it was killed).
    done = run_python(MAKE, env={**env, "FILES": "../elsewhere:alice=1,CHECKPOINT,bob=1", "KILL": "1"})
    assert done.returncode == 0, done.stderr[-3000:]
    target = tmp_path / "elsewhere" / "kgraph.duckdb"
    assert listing(target.parent) == ["kgraph.duckdb", "kgraph.duckdb.wal"]
    data = tmp_path / "data"
    for user in ("u1", "u2"):
        (data / "personrecall" / user).mkdir(parents=True)
    (data / "personrecall" / "u1" / "kgraph.duckdb").symlink_to(target)
    first = run_python(START, env=env)
    assert first.returncode == 0, first.stderr[-3000:]
    assert first.stdout.splitlines() == ["alice=1 bob=1"]
    # The earlier program writes again (into its log only); a second link leads to the file.
    again = run_python(MAKE, env={**env, "FILES": "../elsewhere:carol=1", "KILL": "1"})
    assert again.returncode == 0, again.stderr[-3000:]
    (data / "personrecall" / "u2" / "kgraph.duckdb").symlink_to(target)
    second = run_python(START, env=env)
    assert second.returncode == 0, second.stderr[-3000:]
    assert second.stdout.splitlines() == ["alice=1 bob=1 carol=1"]
    # The file and its log stay where they are; the links are renamed aside.
    assert listing(target.parent) == ["kgraph.duckdb", "kgraph.duckdb.wal"]
    assert [listing(data / "personrecall" / user) for user in ("u1", "u2")] == [["kgraph.duckdb.merged"]] * 2


# DuckDB as the graph sees it in a child program: every statement of a file's
# connection passes the program's own `before(cursor, sql)` first.
SEEN_DUCKDB = """
class Cursor:
    def __init__(self, cur):
        self.cur = cur
    def execute(self, sql, *args):
        before(self.cur, sql)
        return self.cur.execute(sql, *args)
    def __getattr__(self, name):
        return getattr(self.cur, name)

class Connection(Cursor):
    def cursor(self):
        return Cursor(self.cur.cursor())

class DuckDB:
    def __getattr__(self, name):
        return getattr(duckdb, name)
    def connect(self, path, **kwargs):
        conn = duckdb.connect(path, **kwargs)
        return conn if path == ":memory:" else Connection(conn)
"""


# The service's start, Ctrl-C pressed while it merges: WHEN "merging" within the transaction that merges the
# facts (before the merge statement, DuckDB runs statements until Ctrl-C ends one); "renaming" as the merged
# file is renamed aside (its facts and its record committed).
INTERRUPTED = PRELUDE + """
import duckdb, signal, threading
# Ctrl-C raises KeyboardInterrupt even where this process was started with SIGINT ignored (a background job).
signal.signal(signal.SIGINT, signal.default_int_handler)

def ctrl_c():
    os.kill(os.getpid(), signal.SIGINT)

def before(cur, sql):
    if sql.startswith("INSERT INTO facts (id"):
        threading.Timer(0.2, ctrl_c).start()
        while True:  # DuckDB's statements until Ctrl-C ends one
            cur.execute("SELECT count(*) FROM range(1000000) t(x) WHERE x % 7 = 3").fetchone()
""" + SEEN_DUCKDB + """
if os.environ["WHEN"] == "merging":
    from varnholt.kgraph.providers.duckdb_sqlite import factweave
    factweave.duckdb = DuckDB()
else:
    real_rename = os.rename
    def rename(*args, **kwargs):
        ctrl_c()
        return real_rename(*args, **kwargs)
    os.rename = rename
from varnholt.kgraph.factory import KGraphFactory
try:
    KGraphFactory.get_instance().get_kgraph()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def _many_facts(path, n):
    import duckdb

    path.parent.mkdir(parents=True)
    with duckdb.connect(str(path)) as db:
        db.execute("CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
                   "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)")
        db.execute("INSERT INTO facts SELECT sha256(range::VARCHAR), 's' || range, 'likes', 'tea', 'u1', 'o1', "
                   "current_timestamp, '{}' FROM range(?)", [n])


def _graph_state(graph_file):
    """(facts in the graph, whether a file is recorded merged)."""
    import duckdb

    with duckdb.connect(str(graph_file), read_only=True) as db:
        n = db.execute("SELECT count(*) FROM facts").fetchone()[0]
        known = db.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'merged_graph_files'").fetchone()[0]
        merged = known and db.execute("SELECT count(*) FROM merged_graph_files WHERE outcome = 'merged'").fetchone()[0]
    return n, bool(merged)


@pytest.mark.parametrize("when", ["merging", "renaming"])
def test_ctrl_c_during_a_merge_interrupts_and_says_what_was_merged(run_python, tmp_path, when):
    env = kg_env(tmp_path)
    n = 30_000
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    _many_facts(old, n)
    ran = run_python(INTERRUPTED, env={**env, "OLD": str(old), "WHEN": when})
    assert ran.returncode == 0, ran.stderr[-3000:]
    assert ran.stdout.split() == ["interrupted"], ran.stderr[-3000:]
    held, recorded = _graph_state(tmp_path / "data" / "kgraph.duckdb")
    said = [line for line in ran.stderr.splitlines() if str(old) in line]
    if recorded:
        assert held == n and any(f"merged {n} facts of {old}" in line for line in said), said
        assert not any("not merged" in line for line in said), said
    else:
        assert held == 0 and any(f"the facts of {old} are not merged into" in line and "(interrupted)" in line
                                 for line in said), said
    if when == "merging":
        assert not recorded
    else:
        assert recorded and any("before the interruption; that file is not renamed yet" in line for line in said), said
    # The next start finishes what was left: every fact merged once, the file renamed aside.
    later = run_python(START, env=env)
    assert later.returncode == 0, later.stderr[-3000:]
    assert _graph_state(tmp_path / "data" / "kgraph.duckdb") == (n, True)
    assert listing(old.parent) == ["kgraph.duckdb.merged"]


# Ctrl-C pressed while the merged file is let go (AT "DETACH"), or while the merge's facts are copied and again
# while the merge is undone (AT "ROLLBACK"): the caller gets KeyboardInterrupt and goes on with the graph.
INTERRUPTED_TWICE = PRELUDE + """
import duckdb, signal, threading
signal.signal(signal.SIGINT, signal.default_int_handler)

def until_ctrl_c(cur):
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    while True:  # DuckDB's statements until Ctrl-C ends one
        cur.execute("SELECT count(*) FROM range(1000000) t(x) WHERE x % 7 = 3").fetchone()

def before(cur, sql):
    if sql.startswith(os.environ["AT"]) and not undone:
        undone.append(sql)
        until_ctrl_c(cur)
    if os.environ["AT"] == "ROLLBACK" and sql.startswith("INSERT INTO facts (id") and not copied:
        copied.append(sql)
        until_ctrl_c(cur)
""" + SEEN_DUCKDB + """
undone, copied = [], []
from varnholt.kgraph.providers.duckdb_sqlite import factweave
factweave.duckdb = DuckDB()
from varnholt.kgraph.factory import KGraphFactory
try:
    KGraphFactory.get_instance().get_kgraph()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
graph = KGraphFactory.get_instance().get_kgraph()
graph.upsert_fact("zed", "likes", "tea", {"user_id": "u1", "org_id": "o1", "v": "after"})
cur = graph.conn.cursor()
print(cur.execute("SELECT count(*) FROM facts WHERE subject = 'zed'").fetchone()[0],
      cur.execute("SELECT count(*) FROM duckdb_databases() WHERE NOT internal").fetchone()[0], flush=True)
print(graph._merge_graph_file(os.environ["OTHER"])["outcome"], flush=True)
"""


@pytest.mark.parametrize("at", ["ROLLBACK", "DETACH"])
def test_ctrl_c_while_a_merge_is_undone_or_let_go_leaves_the_graph_usable(run_python, tmp_path, at):
    env = kg_env(tmp_path)
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    _many_facts(old, 1000)
    other = tmp_path / "other" / "kgraph.duckdb"
    _many_facts(other, 10)
    ran = run_python(INTERRUPTED_TWICE, env={**env, "OLD": str(old), "AT": at, "OTHER": str(other)})
    assert ran.returncode == 0, ran.stderr[-3000:]
    # The fact written after is committed, no other file is left attached, and another file is merged.
    assert ran.stdout.splitlines() == ["interrupted", "1 1", "merged"], ran.stderr[-3000:]
    later = run_python(START, env=env)
    assert later.returncode == 0, later.stderr[-3000:]
    assert _graph_state(tmp_path / "data" / "kgraph.duckdb") == (1001, True)


# Ctrl-C that ends a statement after DuckDB did it: DuckDB reports such a statement as "Query interrupted" (the
# handler's KeyboardInterrupt dropped), a BEGIN then having opened its transaction. LANDED(sql) runs the statement
# and reports it so; the cursor goes back to the pool and serves the writes that follow.
LANDED_PRELUDE = PRELUDE + """
import duckdb, signal
signal.signal(signal.SIGINT, signal.default_int_handler)
old_file = os.path.realpath(os.environ.get("OLD", "-"))

def landed(cur, sql):
    cur.execute(sql, [old_file] if sql.startswith("ATTACH") else [])
    raise RuntimeError("Query interrupted")
""" + SEEN_DUCKDB + """
from varnholt.kgraph.providers.duckdb_sqlite import factweave
factweave.duckdb = DuckDB()
from varnholt.kgraph.factory import KGraphFactory
"""

LANDED_AFTER = LANDED_PRELUDE.replace("def landed(", """def before(cur, sql):
    if sql.startswith(os.environ["AT"]) and not seen:
        seen.append(sql)
        landed(cur, sql)

seen = []

def landed(""") + """
try:
    KGraphFactory.get_instance().get_kgraph()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
graph = KGraphFactory.get_instance().get_kgraph()
for n in range(3):
    graph.upsert_fact(f"zed{n}", "likes", "tea", {"user_id": "u1", "org_id": "o1", "v": "after"})
cur = graph.conn.cursor()
print(cur.execute("SELECT count(*) FROM facts WHERE subject LIKE 'zed%'").fetchone()[0],
      cur.execute("SELECT count(*) FROM duckdb_databases() WHERE NOT internal").fetchone()[0], flush=True)
print(graph._merge_graph_file(os.environ["OTHER"])["outcome"], flush=True)
"""


@pytest.mark.parametrize("at", ["BEGIN TRANSACTION", "ATTACH"])
def test_a_statement_ctrl_c_ends_after_it_was_done_leaves_no_transaction_or_file_behind(run_python, tmp_path, at):
    env = kg_env(tmp_path)
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    _many_facts(old, 1000)
    other = tmp_path / "other" / "kgraph.duckdb"
    _many_facts(other, 10)
    ran = run_python(LANDED_AFTER, env={**env, "OLD": str(old), "AT": at, "OTHER": str(other)})
    assert ran.returncode == 0, ran.stderr[-3000:]
    # The writes after are committed (seen from another cursor), no file is left attached, another file merges.
    assert ran.stdout.splitlines() == ["interrupted", "3 1", "merged"], ran.stderr[-3000:]
    assert any(f"the facts of {old} are not merged into" in line and "(interrupted)" in line
               for line in ran.stderr.splitlines()), ran.stderr[-3000:]
    later = run_python(START, env=env)
    assert later.returncode == 0, later.stderr[-3000:]
    assert _graph_state(tmp_path / "data" / "kgraph.duckdb") == (1003, True)
    assert listing(old.parent) == ["kgraph.duckdb.merged"]


# Ctrl-C at a controlled point of a merge, and the warning that follows. CASE:
# "committed": the COMMIT done and reported interrupted; "not committed": Ctrl-C ends the COMMIT before it is done
# (in both, Ctrl-C again while the graph's record of the file is read);
# "renaming": Ctrl-C as the merged file is renamed aside, and again while the file is let go;
# "detached": the DETACH done, reported interrupted.
LANDED_MERGE = LANDED_PRELUDE.replace("def landed(", """def before(cur, sql):
    case = os.environ["CASE"]
    if sql == "COMMIT" and case in ("committed", "not committed"):
        seen.append(sql)
        if case == "committed":
            landed(cur, sql)
        raise RuntimeError("Query interrupted")
    if sql.startswith("SELECT outcome") and seen == ["COMMIT"]:
        seen.append(sql)
        raise KeyboardInterrupt
    if sql.startswith("DETACH") and case in ("renaming", "detached") and not seen:
        seen.append(sql)
        if case == "detached":
            landed(cur, sql)
        raise KeyboardInterrupt

seen = []
if os.environ["CASE"] == "renaming":
    real_rename = os.rename
    def rename(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        return real_rename(*args, **kwargs)
    os.rename = rename

def landed(""") + """
try:
    KGraphFactory.get_instance().get_kgraph()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("case, merged, said", [
    ("committed", True, "before the interruption; that file is not renamed yet"),
    ("not committed", False, "(interrupted); they stay in that file"),
    ("renaming", True, "before the interruption; that file is not renamed yet"),
    ("detached", True, "before the interruption; that file is kept as"),
])
def test_the_warning_after_ctrl_c_in_a_merge_says_what_the_graph_recorded(run_python, tmp_path, case, merged, said):
    env = kg_env(tmp_path)
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    _many_facts(old, 1000)
    ran = run_python(LANDED_MERGE, env={**env, "OLD": str(old), "CASE": case})
    assert ran.returncode == 0, ran.stderr[-3000:]
    assert ran.stdout.split() == ["interrupted"], ran.stderr[-3000:]
    assert _graph_state(tmp_path / "data" / "kgraph.duckdb") == ((1000, True) if merged else (0, False))
    warned = [line for line in ran.stderr.splitlines() if line.startswith("WARNING") and str(old) in line]
    assert len(warned) == 1 and said in warned[0], ran.stderr[-3000:]
    assert "Exception ignored" not in ran.stderr, ran.stderr[-3000:]
    later = run_python(START, env=env)
    assert later.returncode == 0, later.stderr[-3000:]
    assert _graph_state(tmp_path / "data" / "kgraph.duckdb") == (1000, True)
    assert listing(old.parent) == ["kgraph.duckdb.merged"]


# Ctrl-C pressed while the factory says what came of a merge: a handler of the factory's logger presses it in its
# `emit`, ahead of the handler that writes the line. CASE: "merged" (the merge done), "committed" and "not committed"
# (Ctrl-C ended the COMMIT after or before it was done), "failed" (the COMMIT failed). The application's own Ctrl-C
# handler counts what it sees.
SAID_WHOLE = LANDED_PRELUDE.replace("def landed(", """def before(cur, sql):
    case = os.environ["CASE"]
    if sql == "COMMIT" and case != "merged" and not seen:
        seen.append(sql)
        if case == "committed":
            landed(cur, sql)
        raise RuntimeError("disk I/O error" if case == "failed" else "Query interrupted")

seen = []

def landed(""") + """
class CtrlCWhileSaid(logging.Handler):
    pressed = False
    def emit(self, record):
        if not CtrlCWhileSaid.pressed and os.environ["OLD"] in record.getMessage():
            CtrlCWhileSaid.pressed = True
            signal.raise_signal(signal.SIGINT)

logging.getLogger("varnholt.kgraph.factory").addHandler(CtrlCWhileSaid())
seen_by_handler = []
def on_ctrl_c(signum, frame):
    seen_by_handler.append(signum)
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_ctrl_c)
try:
    KGraphFactory.get_instance().get_kgraph()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
for n in range(100_000):  # a Ctrl-C posted again would come here
    pass
print(len(seen_by_handler), CtrlCWhileSaid.pressed, flush=True)
try:  # the process's handler is Python's again
    signal.raise_signal(signal.SIGINT)
except KeyboardInterrupt:
    print(len(seen_by_handler), flush=True)
"""


@pytest.mark.parametrize("case, line, handled", [
    ("merged", "INFO {log} KGraphFactory: merged 1000 facts of {old} into {graph}; that file is kept as {old}.merged", 1),
    ("committed", "WARNING {log} KGraphFactory: merged 1000 facts of {old} into {graph} before the interruption; "
                  "that file is not renamed yet (the next start renames it) and will not be merged again", 0),
    ("not committed", "WARNING {log} KGraphFactory: the facts of {old} are not merged into {graph} yet (interrupted); "
                      "they stay in that file and are tried again at the next start", 0),
    ("failed", "WARNING {log} KGraphFactory: the facts of {old} are not merged into {graph} yet (disk I/O error); "
               "they stay in that file and are tried again at the next start", 1),
], ids=["merged", "committed", "not committed", "failed"])
def test_ctrl_c_while_a_merge_is_said_leaves_the_line_whole_and_interrupts_once(run_python, tmp_path, case, line,
                                                                               handled):
    env = kg_env(tmp_path)
    old = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    _many_facts(old, 1000)
    ran = run_python(SAID_WHOLE, env={**env, "OLD": str(old), "CASE": case})
    assert ran.returncode == 0, ran.stderr[-3000:]
    # KeyboardInterrupt reaches the caller once: after the line where the merge had ended otherwise, through the
    # application's handler; as the interruption on its way where Ctrl-C had ended the merge.
    assert ran.stdout.split() == ["interrupted", str(handled), "True", str(handled + 1)], ran.stderr[-3000:]
    said = [s for s in ran.stderr.splitlines() if str(old) in s]
    graph = tmp_path / "data" / "kgraph.duckdb"
    assert said == [line.format(log="varnholt.kgraph.factory", old=old, graph=graph)], ran.stderr[-3000:]


# The service's start, the link to an earlier program's file pointed at another file right after it is
# resolved (the program moved to a new file meanwhile).
RELINKED = PRELUDE + """
real_realpath = os.path.realpath
def realpath(path, *args, **kwargs):
    resolved = real_realpath(path, *args, **kwargs)
    if path == os.environ["LINK"] and not os.path.lexists(path + ".new"):
        os.symlink(os.environ["NEW"], path + ".new")
        os.replace(path + ".new", path)
    return resolved
os.path.realpath = realpath
from varnholt.kgraph.factory import KGraphFactory
print(facts(KGraphFactory.get_instance().get_kgraph()), flush=True)
"""


def test_a_link_pointed_elsewhere_while_its_file_is_merged_is_not_renamed_aside(run_python, tmp_path):
    import duckdb

    env = kg_env(tmp_path)
    for name in ("before", "after"):
        (tmp_path / name).mkdir()
        with duckdb.connect(str(tmp_path / name / "kgraph.duckdb")) as db:
            db.execute("CREATE TABLE facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
                       "org_id TEXT, created_at TIMESTAMP, metadata JSON)")
            db.execute("INSERT INTO facts VALUES (?, ?, 'likes', 'tea', 'u1', 'o1', current_timestamp, ?)",
                       [name, name, '{"v": "1"}'])
    link = tmp_path / "data" / "personrecall" / "u1" / "kgraph.duckdb"
    link.parent.mkdir(parents=True)
    link.symlink_to(tmp_path / "before" / "kgraph.duckdb")
    first = run_python(RELINKED, env={**env, "LINK": str(link), "NEW": str(tmp_path / "after" / "kgraph.duckdb")})
    assert first.returncode == 0, first.stderr[-3000:]
    assert first.stdout.splitlines() == ["before=1"]
    # The link now leads to the new file: it stays, and the next start merges that file.
    assert listing(link.parent) == ["kgraph.duckdb"]
    later = run_python(START, env=env)
    assert later.returncode == 0, later.stderr[-3000:]
    assert later.stdout.splitlines() == ["after=1 before=1"]
    assert listing(link.parent) == ["kgraph.duckdb.merged"]
