"""Caching layer: our paths against the store doing the same work, in one run.

- cached similarity_search hit vs the same search on an embedded Chroma store;
- shadow-index top-10 (1,000 and 10,000 rows x 1,536 dims) vs the same scan in NumPy;
- write acknowledgement vs a direct provider write; flush throughput vs one direct batched write;
- upsert_fact acknowledgement through the outbox vs a direct graph upsert.
"""
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tests.fakes.openai_compat import FakeOpenAI  # noqa: E402

FAKE = FakeOpenAI().start()
TMP = tempfile.mkdtemp(prefix="vh-bench-cache-")
os.environ.update({
    "OPENAI_API_KEY": "sk-bench", "OPENAI_BASE_URL": FAKE.base_url, "CACHE_DIR": os.path.join(TMP, "cache"),
    "VH_CACHE_FLUSH_S": "0.05", "VH_CACHE_VS_LOCAL_CAP": "20000", "VH_CACHE_EXIT_WAIT_S": "30",
    # The embedded Chroma provider with its local hash embedding (nothing downloaded).
    "VECTORSTORE_PROVIDER": "chroma", "CHROMADB_PERSIST_DIR": os.path.join(TMP, "chroma"),
    "CHROMA_EMBEDDING": "hash", "ANONYMIZED_TELEMETRY": "False",
})
for name in ("VARNHOLT_CONFIG", "CHROMA_URL", "FAISS_INDEX_PATH"):
    os.environ.pop(name, None)

from langchain_core.documents import Document  # noqa: E402

from varnholt.cache import stashfront as sf  # noqa: E402
from varnholt.vectorstores.base import VectorStore  # noqa: E402


def per_call(fn, n):
    fn()
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n


def report(name, ours, ref, unit="us"):
    scale = 1e6 if unit == "us" else 1e3
    print(f"{name}: ours {ours * scale:.2f} {unit}, reference {ref * scale:.2f} {unit}, ratio {ref / ours:.1f}")


class StoreProvider(VectorStore):
    def __init__(self, store):
        super().__init__()
        self.store = store

    def get_store(self, org_id=None, **kwargs):
        return self.store


def bench_cached_hit():
    from varnholt.vectorstores.factory import VectorStoreFactory

    p = VectorStoreFactory.get_provider()
    docs = [Document(page_content=f"note {i} about topic {i % 7}", metadata={"org_id": "hits"}) for i in range(500)]
    p.add_documents(docs, ids=[f"d{i}" for i in range(500)], org_id="hits")
    w = sf.CachingVectorProvider(p)
    scope = dict(org_id="hits", user_id="", caller_role_level=1)
    first = w.similarity_search("topic 3", k=5, **scope)
    direct = p.similarity_search("topic 3", k=5, org_id="hits")
    assert first and [d.page_content for d in first] == [d.page_content for d in direct]
    ours = per_call(lambda: w.similarity_search("topic 3", k=5, **scope), 20000)
    ref = per_call(lambda: p.similarity_search("topic 3", k=5, org_id="hits"), 200)
    report("cached similarity_search hit vs embedded Chroma provider search", ours, ref)
    return p, w


class FixedEmbeddings:
    def __init__(self, table):
        self.table = table

    def embed_query(self, text):
        return self.table[text]


def bench_shadow(rows, dims=1536):
    rng = np.random.default_rng(rows)
    mat = rng.standard_normal((rows, dims), dtype=np.float32)
    query = rng.standard_normal(dims, dtype=np.float32)
    table = {f"t{i}": mat[i] for i in range(rows)}
    table["q"] = query
    w = sf.CachingVectorProvider(StoreProvider(None))
    w.emb = FixedEmbeddings(table)
    docs = [Document(page_content=f"t{i}", metadata={"org_id": "o1"}) for i in range(rows)]
    w.add_documents(docs, ids=[f"t{i}" for i in range(rows)], local_only=True)
    scope = ("o1", "", "")
    ours_ids = [d.page_content for d in w._local_search("q", 10, scope)]

    local = [(f"t{i}", mat[i], docs[i]) for i in range(rows)]

    def numpy_scan():
        # The same scan: stack the rows, cosine against the query, ten best, scope test.
        m = np.stack([r[1] for r in local])
        qv = np.asarray(query, dtype=np.float32)
        sims = (m @ qv) / (np.linalg.norm(m, axis=1) * np.linalg.norm(qv) + 1e-9)
        idx = np.argpartition(-sims, 10)[:10]
        idx = idx[np.argsort(-sims[idx])]
        return [local[i][2].page_content for i in idx if local[i][2].metadata.get("org_id") == "o1"]

    assert numpy_scan() == ours_ids, (numpy_scan(), ours_ids)
    n = 200 if rows <= 1000 else 30
    ours = per_call(lambda: w._local_search("q", 10, scope), n)
    ref = per_call(numpy_scan, n)
    report(f"shadow-index top-10 over {rows}x{dims} vs NumPy", ours, ref)


def bench_writes(p, w):
    """Writes through the wrapper into one organisation of the Chroma provider, direct
    writes into another."""
    n = 100
    docs = [Document(page_content=f"fresh note {i}", metadata={"org_id": "w1"}) for i in range(n)]
    t = time.perf_counter()
    for i, d in enumerate(docs):
        w.add_documents([d], ids=[f"w{i}"], org_id="w1")
    ours = (time.perf_counter() - t) / n
    direct = [Document(page_content=f"fresh note {i}", metadata={"org_id": "w2"}) for i in range(n)]
    t = time.perf_counter()
    for i, d in enumerate(direct):
        p.add_documents([d], ids=[f"w{i}"], allow_update=False, org_id="w2")
    ref = (time.perf_counter() - t) / n
    report("write acknowledgement vs direct provider write", ours, ref)
    count = lambda org: p.get_store(org)._collection.count()  # noqa: E731
    deadline = time.time() + 60
    while time.time() < deadline and count("w1") < n:
        time.sleep(0.01)
    assert count("w1") == count("w2") == n

    # Flush throughput: documents queued at once, until the provider holds them all,
    # against one direct batched write of the same documents.
    m = 400
    batch = [Document(page_content=f"bulk note {i}", metadata={"org_id": "f1"}) for i in range(m)]
    for i, d in enumerate(batch):
        w._flusher.enqueue(("add", d, f"b{i}", False, {"org_id": "f1"}))
    t = time.perf_counter()
    while count("f1") < m and time.perf_counter() - t < 120:
        time.sleep(0.002)
    ours_rate = m / (time.perf_counter() - t)
    batch2 = [Document(page_content=f"bulk note {i}", metadata={"org_id": "f2"}) for i in range(m)]
    t = time.perf_counter()
    p.add_documents(batch2, ids=[f"b{i}" for i in range(m)], org_id="f2")
    ref_rate = m / (time.perf_counter() - t)
    assert count("f1") == count("f2") == m
    print(f"flush throughput vs direct batched write: ours {ours_rate:.0f} docs/s, reference {ref_rate:.0f} docs/s, "
          f"ratio {ours_rate / ref_rate:.2f}")


def bench_facts():
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    g = DuckSqliteGraph(os.path.join(TMP, "kg"))
    count = lambda: g.conn.cursor().execute("SELECT count(*) FROM facts").fetchone()[0]  # noqa: E731
    kg = sf.CachingKGraph(g)
    n = 100
    meta = {"user_id": "u1", "org_id": "o1"}
    t = time.perf_counter()
    for i in range(n):
        kg.upsert_fact(f"s{i}", "knows", f"o{i}", meta)
    ours = (time.perf_counter() - t) / n
    deadline = time.time() + 60
    while time.time() < deadline and count() < n:
        time.sleep(0.01)
    assert count() == n
    t = time.perf_counter()
    for i in range(n):
        g.upsert_fact(f"direct{i}", "knows", f"o{i}", meta)
    ref = (time.perf_counter() - t) / n
    assert count() == 2 * n
    report("upsert_fact acknowledgement via outbox vs direct graph upsert", ours, ref)


if __name__ == "__main__":
    provider, wrapper = bench_cached_hit()
    bench_shadow(1000)
    bench_shadow(10000)
    bench_writes(provider, wrapper)
    bench_facts()
    FAKE.stop()
