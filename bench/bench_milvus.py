"""Milvus provider search with a metadata filter over 10,000 documents,
versus the bare LangChain Milvus store's search followed by the same filter
written in Python, on milvus-lite and on a Milvus server on loopback.

The difference is the provider's own cost (keyword handling, filter copy,
in-process evaluation, logging); it must stay under 10% of the store's search.
Prints `name: ours X, reference Y, ratio R` (X and Y in ms per search).
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from langchain_core.documents import Document  # noqa: E402

from tests.vectorstores.providers.milvus_server import MilvusTestServer  # noqa: E402

DOCS, DIM, K, ROUNDS, CALLS = 10_000, 64, 10, 3, 4
ORG = "bench"
FILTER = {"$and": [{"role_level": {"$lte": 3}}, {"$or": [{"user_id": "u3"}, {"user_id": "u4"}]}]}
QUERIES = [f"note {i} about topic {i % 7}" for i in range(0, 400, 37)]


def text(v):
    return str(v)


def match_op(actual, cond):
    for op, value in cond.items():
        if op == "$in":
            if not any(text(v) == text(actual) for v in value):
                return False
        elif op == "$eq":
            if text(actual) != text(value):
                return False
        elif op == "$ne":
            if text(actual) == text(value):
                return False
        elif op == "$contains":
            if text(value) not in text(actual):
                return False
        elif op in ("$lt", "$lte", "$gt", "$gte"):
            a, b = number(actual), number(value)
            if a is None or b is None:
                return False
            ok = {"$lt": a < b, "$lte": a <= b, "$gt": a > b, "$gte": a >= b}[op]
            if not ok:
                return False
        else:
            return False
    return True


def number(v):
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)):
        return v
    if isinstance(v, str):
        for kind in (int, float):
            try:
                return kind(v.strip())
            except ValueError:
                pass
    return None


def matches(md, filt):
    for key, expected in filt.items():
        if key == "$and":
            if not all(matches(md, c) for c in expected if c):
                return False
        elif key == "$or":
            if not any(matches(md, c) for c in expected if c):
                return False
        elif key == "$not":
            if matches(md, expected):
                return False
        elif isinstance(expected, dict):
            if not match_op(md.get(key), expected):
                return False
        elif text(md.get(key)) != text(expected):
            return False
    return True


class Settings:
    def __init__(self, values):
        self.values = values

    def get(self, key, default=None):
        return self.values.get(key, default)


def provider_on(settings):
    from varnholt.vectorstores.providers import vastkeep

    vastkeep.Config = lambda: Settings(settings)
    vastkeep.MilvusVectorStoreProvider._instance = None
    return vastkeep.MilvusVectorStoreProvider()


def fill(provider):
    store = provider.get_store(ORG)
    docs = [Document(page_content=f"note {i} about topic {i % 7}",
                     metadata={"user_id": f"u{i % 10}", "org_id": ORG, "role_level": i % 5, "n": i})
            for i in range(DOCS)]
    ids = [f"d{i}" for i in range(DOCS)]
    for at in range(0, DOCS, 2000):
        store.add_documents(docs[at:at + 2000], ids=ids[at:at + 2000])
    return store


def per_search_ms(fn):
    fn(QUERIES[0])
    samples = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for q in QUERIES[:CALLS]:
            fn(q)
        samples.append((time.perf_counter() - t0) / CALLS * 1000)
    return statistics.median(samples)


def compare(name, provider, store):
    def ours(q):
        return provider.similarity_search(q, K, org_id=ORG, filter=FILTER)

    def reference(q):
        hits = store.similarity_search(q, k=4 * K)
        return [d for d in hits if matches(d.metadata or {}, FILTER)][:K]

    for q in QUERIES:
        got, want = ours(q), reference(q)
        assert [d.page_content for d in got] == [d.page_content for d in want], (name, q)
    assert any(ours(q) for q in QUERIES), name
    o, r = [], []
    for _ in range(3):
        o.append(per_search_ms(ours))
        r.append(per_search_ms(reference))
    o, r = min(o), min(r)
    print("# goal: ratio < 1.10 (the provider's own work under 10% of the store's search)")
    print(f"{name}: ours {o:.3f} ms, reference {r:.3f} ms, ratio {o / r:.3f}")
    return o / r


def main():
    os.environ.pop("OPENAI_API_KEY", None)
    ratios = []
    with tempfile.TemporaryDirectory(prefix="bench-milvus-") as tmp:
        p = provider_on({"MILVUS.URI": os.path.join(tmp, "bench.db"), "MILVUS.FALLBACK_DIM": DIM})
        ratios.append(compare("milvus_search_filter_lite", p, fill(p)))
        server = MilvusTestServer(os.path.join(tmp, "server")).start()
        try:
            p = provider_on({"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": server.port, "MILVUS.FALLBACK_DIM": DIM})
            ratios.append(compare("milvus_search_filter_server", p, fill(p)))
        finally:
            server.stop()
    worst = max(ratios)
    print(f"milvus: worst ratio {worst:.3f} (goal < 1.10)")


if __name__ == "__main__":
    import logging

    logging.disable(logging.WARNING)
    main()
