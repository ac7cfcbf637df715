"""The knowledge graph's FAISS mirror (FAISS.INDEX_PATH set) on an index of
20,000 records x 1,536 dims, against the same work done by hand in the same
run: plain duckdb rows, the LangChain FAISS store's add_texts, and one save of
the folder with the kit's one-step save.

- upsert_fact x 1,000, then the one save a batch (or the exit) makes;
- opening the graph and its first search when the index holds every fact
  (the search compares the ids first);
- the first search after opening when the index lacks 1,000 facts (a
  process killed before its save): the search compares the ids, embeds the
  lacking facts from the facts table, adds them and saves once (this process
  writes the folder) first.
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TMP = Path(tempfile.mkdtemp(prefix="vh-bench-kgmirror-"))
(TMP / "empty.toml").write_text("")
os.environ.update({"VARNHOLT_CONFIG": str(TMP / "empty.toml"), "VECTORSTORE_PROVIDER": "benchfaiss",
                   "FAISS_INDEX_PATH": str(TMP / "faiss_ours")})

from langchain_community.vectorstores import FAISS  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

from varnholt._interop_probe import faiss_save  # noqa: E402
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph  # noqa: E402
from varnholt.vectorstores.base import VectorStore  # noqa: E402
from varnholt.vectorstores.factory import VectorStoreFactory  # noqa: E402

DIM, RECORDS, FACTS = 1536, 20_000, 1_000


class HashEmbeddings(Embeddings):
    """A cheap deterministic embedding: the same cost on both sides."""

    def _one(self, text):
        seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
        return np.random.default_rng(seed).standard_normal(DIM, dtype=np.float32).tolist()

    def embed_documents(self, texts):
        return [self._one(t) for t in texts]

    def embed_query(self, text):
        return self._one(text)


EMB = HashEmbeddings()
BASE = np.random.default_rng(7).standard_normal((RECORDS, DIM), dtype=np.float32)


def base_store():
    pairs = [(f"doc {i}", BASE[i].tolist()) for i in range(RECORDS)]
    return FAISS.from_embeddings(pairs, EMB, metadatas=[{"org_id": "o"}] * RECORDS,
                                 ids=[f"d{i}" for i in range(RECORDS)])


@VectorStoreFactory.register_provider("benchfaiss")
class BenchProvider(VectorStore):
    store = None

    def get_store(self, org_id=None, **kwargs):
        return BenchProvider.store


SCHEMA = [
    "CREATE TABLE IF NOT EXISTS facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
    "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)",
    "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)",
    "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)",
]
FACT_ROWS = [(f"s{i}", "rel", f"o{i}", {"user_id": "u", "org_id": "o", "n": i}) for i in range(FACTS)]


def fact_id(s, p, o, m):
    return hashlib.sha256(f"{s}|{p}|{o}{m['user_id']}{m['org_id']}".encode()).hexdigest()


def open_graph(folder):
    DuckSqliteGraph._instance = None
    return DuckSqliteGraph(str(folder))


def close(graph):
    for cur in getattr(graph, "_cursors", []):
        cur.close()
    graph.conn.close()


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def report(name, ours, ref):
    print(f"{name}: ours {ours * 1e3:.0f} ms, reference {ref * 1e3:.0f} ms, ratio {ours / ref:.2f}")


def reference_writes(store, conn, folder):
    for s, p, o, m in FACT_ROWS:
        fid = fact_id(s, p, o, m)
        conn.execute("INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)",
                     [fid, s, p, o, m["user_id"], m["org_id"], json.dumps(m, separators=(",", ":"))])
        store.add_texts([f"{s}|{p}|{o}"], metadatas=[m], ids=[fid])
    faiss_save(store, str(folder), several_writers=True)


def main():
    try:
        BenchProvider.store = base_store()
        faiss_save(BenchProvider.store, os.environ["FAISS_INDEX_PATH"])
        graph = open_graph(TMP / "ours")

        def ours_writes():
            for f in FACT_ROWS:
                graph.upsert_fact(*f)
            assert graph._save_mirror()

        ref_store = base_store()
        ref_conn = duckdb.connect(str(TMP / "ref.duckdb"))
        for sql in SCHEMA:
            ref_conn.execute(sql)
        ours = timed(ours_writes)
        ref = timed(lambda: reference_writes(ref_store, ref_conn, TMP / "faiss_ref"))
        report(f"upsert_fact x {FACTS:,} + one save ({RECORDS:,}-record index)", ours, ref)

        # Opening with every fact in the index: the first search reads the ids and compares.
        close(graph)
        all_ids = [fact_id(*f) for f in FACT_ROWS]
        ref_conn.close()
        scope = {"user_id": "u", "org_id": "o"}

        def ours_open():
            g = open_graph(TMP / "ours")
            assert len(g.search("s1 rel o1", k=5, **scope)) == 5

        def ref_search():
            hits = VectorStoreFactory.get_store().similarity_search_with_score("s1 rel o1", k=5, filter=scope)
            assert len(hits) == 5

        def ref_open():
            conn = duckdb.connect(str(TMP / "ref.duckdb"))
            for sql in SCHEMA:
                conn.execute(sql)
            held = set(BenchProvider.store.index_to_docstore_id.values())
            missing = [r[0] for r in conn.execute("SELECT id FROM facts").fetchall() if r[0] not in held]
            assert not missing
            ref_search()
            conn.close()

        ours = ref = 0.0
        for _ in range(5):
            ours += timed(ours_open)
            close(DuckSqliteGraph._instance)
            ref += timed(ref_open)
        report(f"open + first search, index holding all {FACTS:,} facts ({RECORDS + FACTS:,} records), per open",
               ours / 5, ref / 5)

        # Opening after a kill: the index lacks the facts (the base index again).
        # Three rounds, the order alternating: the first run of a pair pays
        # more of the machine's warm-up.
        def ours_restore():
            BenchProvider.store = base_store()
            close_after = open_graph(TMP / "ours")
            t = time.perf_counter()
            assert len(close_after.search("s1 rel o1", k=5, **scope)) == 5
            spent = time.perf_counter() - t
            assert len(BenchProvider.store.index_to_docstore_id) == RECORDS + FACTS
            close(close_after)
            return spent

        def ref_restore():
            ref_store = base_store()
            t = time.perf_counter()
            conn = duckdb.connect(str(TMP / "ref.duckdb"))
            held = set(ref_store.index_to_docstore_id.values())
            missing = [r[0] for r in conn.execute("SELECT id FROM facts").fetchall() if r[0] not in held]
            assert len(missing) == FACTS
            texts = [f"{s}|{p}|{o}" for s, p, o, _ in FACT_ROWS]
            metas = [m for _, _, _, m in FACT_ROWS]
            for at in range(0, FACTS, 256):
                ref_store.add_texts(texts[at:at + 256], metadatas=metas[at:at + 256], ids=all_ids[at:at + 256])
            faiss_save(ref_store, str(TMP / "faiss_ref"), several_writers=True)
            served = VectorStoreFactory.get_store()  # the same search call, on this store
            hits = type(served)(served.provider, ref_store).similarity_search_with_score("s1 rel o1", k=5, filter=scope)
            spent = time.perf_counter() - t
            conn.close()
            assert len(hits) == 5
            return spent

        ours = ref = 0.0
        for i in range(3):
            if i % 2:
                ref += ref_restore()
                ours += ours_restore()
            else:
                ours += ours_restore()
                ref += ref_restore()
        report(f"first search after opening, index lacking {FACTS:,} facts (embedded, added, one save), per open",
               ours / 3, ref / 3)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
