"""The knowledge graph's upsert_fact (10,000 facts) and get_neighbours (on
100,000 facts) against the same SQL run through plain duckdb. The graph's
mirror store is a no-op here, so both sides do the same database work."""
import hashlib
import json
import shutil
import tempfile
import time
from pathlib import Path

import duckdb

from varnholt.kgraph.providers.duckdb_sqlite import factweave
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

SCHEMA = [
    "CREATE TABLE IF NOT EXISTS facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
    "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)",
    "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)",
    "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)",
]
UPSERT = "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)"
NEIGHBOURS = (
    "WITH RECURSIVE hop(n, s, p, o) AS (SELECT 1, subject, predicate, obj FROM facts WHERE subject = ? OR obj = ? "
    "UNION ALL SELECT n + 1, f.subject, f.predicate, f.obj FROM facts f JOIN hop h ON f.subject = h.o WHERE n < ?) "
    "SELECT s, p, o FROM hop;"
)
BULK = (
    "INSERT INTO facts SELECT md5(i::VARCHAR) || md5((i + 1)::VARCHAR), 'e' || (i % 50000), 'rel', "
    "'e' || ((i * 7919 + 13) % 50000), 'u', 'o', current_timestamp, '{}' FROM range(?, ?) t(i)"
)


class NullStore:
    def add_texts(self, texts, metadatas=None, ids=None):
        return ids


class NullFactory:
    @staticmethod
    def get_store():
        return NullStore()


class PlainGraph:
    """The same statements on a plain duckdb connection."""

    def __init__(self, folder):
        self.conn = duckdb.connect(str(Path(folder) / "kgraph.duckdb"))
        for sql in SCHEMA:
            self.conn.execute(sql)
        self.store = NullStore()

    def upsert_fact(self, subject, predicate, obj, metadata):
        user_id, org_id = metadata.get("user_id", ""), metadata.get("org_id", "")
        triple = f"{subject}|{predicate}|{obj}"
        fact_id = hashlib.sha256((triple + user_id + org_id).encode()).hexdigest()
        self.conn.execute(UPSERT, [fact_id, subject, predicate, obj, user_id, org_id,
                                   json.dumps(metadata, separators=(",", ":"))])
        try:
            self.store.add_texts([triple], metadatas=[metadata], ids=[fact_id])
        except ValueError:
            pass
        return fact_id

    def get_neighbours(self, entity, depth=2):
        rows = self.conn.execute(NEIGHBOURS, [entity, entity, depth]).fetchall()
        return [{"subject": s, "predicate": p, "object": o} for s, p, o in rows]


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    factweave.VectorStoreFactory = NullFactory
    root = Path(tempfile.mkdtemp(prefix="bench_kgraph_"))
    try:
        ours_graph = DuckSqliteGraph(str(root / "ours"))
        (root / "ref").mkdir()
        ref_graph = PlainGraph(root / "ref")

        facts = [(f"s{i % 3000}", "rel", f"o{i}", {"user_id": f"u{i % 7}", "org_id": "acme", "n": i})
                 for i in range(10_000)]
        ours_t = ref_t = 0.0
        for start in range(0, len(facts), 1000):  # interleaved, so drift hits both alike
            batch = facts[start:start + 1000]
            t, a = timed(lambda: [ours_graph.upsert_fact(*f) for f in batch])
            ours_t += t
            t, b = timed(lambda: [ref_graph.upsert_fact(*f) for f in batch])
            ref_t += t
            assert a == b
        q = "SELECT id, subject, predicate, obj, user_id, org_id, metadata FROM facts ORDER BY id"
        assert ours_graph.conn.execute(q).fetchall() == ref_graph.conn.execute(q).fetchall()
        print(f"upsert_fact x 10,000: ours {ours_t:.2f} s, reference {ref_t:.2f} s, "
              f"ratio {ours_t / ref_t:.3f} (overhead {100 * (ours_t / ref_t - 1):+.1f}%)")

        for g in (ours_graph.conn, ref_graph.conn):
            g.execute("DELETE FROM facts")
            g.execute(BULK, [0, 100_000])
        entities = [f"e{(i * 37) % 50000}" for i in range(200)]
        ours_t = ref_t = 0.0
        for entity in entities:
            t, a = timed(lambda: ours_graph.get_neighbours(entity, 3))
            ours_t += t
            t, b = timed(lambda: ref_graph.get_neighbours(entity, 3))
            ref_t += t
            key = lambda r: (r["subject"], r["predicate"], r["object"])  # noqa: E731
            assert sorted(a, key=key) == sorted(b, key=key)
        print(f"get_neighbours (depth 3, 100,000 facts) x {len(entities)}: ours {ours_t * 1e3:.0f} ms, "
              f"reference {ref_t * 1e3:.0f} ms, ratio {ours_t / ref_t:.3f} (overhead {100 * (ours_t / ref_t - 1):+.1f}%)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
