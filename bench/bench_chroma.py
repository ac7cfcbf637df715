"""The Chroma provider against the same work done directly on chromadb, both on
one embedded store with the local hash embedding:

- keyword search over 10,000 records (one filtered `get` per search term);
- `add_documents` of 1,000 documents against `collection.add` of the same.

Our overhead (term handling, Document records, the check for ids already
stored, LangChain's store) must stay under 10%.
Prints `name: ours X, reference Y, ratio R` (X and Y in ms per call).
"""
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

WORDS = ("alpha beta gamma delta green blue brown hazel eyes colour color grey gray river stone "
         "cloud paper glass metal ocean forest amber silver quiet rapid northern southern").split()


def median_ms(fn, rounds):
    samples = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t0) * 1000)
    return statistics.median(samples)


def report(name, o, r):
    print("# goal: ratio < 1.10 (our overhead under 10%)")
    print(f"{name}: ours {o:.3f} ms, reference {r:.3f} ms, ratio {o / r:.3f}")
    return o / r


def main():
    folder = tempfile.mkdtemp(prefix="bench-chroma-")
    for key in [k for k in os.environ if k.startswith(("CHROMA_", "CHROMADB_", "VARNHOLT_"))]:
        del os.environ[key]
    os.environ.update(CHROMADB_PERSIST_DIR=folder, CHROMA_EMBEDDING="hash", ANONYMIZED_TELEMETRY="False",
                      VARNHOLT_CONFIG=os.path.join(folder, "none.toml"))
    open(os.environ["VARNHOLT_CONFIG"], "w").close()
    from langchain_core.documents import Document

    from varnholt.vectorstores.providers.huelink import HashEmbeddingFunction
    from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

    provider = ChromaVectorStoreProvider()
    client = provider.client.client
    rng = random.Random(7)

    def text():
        return " ".join(rng.choice(WORDS) for _ in range(12)) + f" n{rng.randrange(10**6)}"

    # Keyword search over 10,000 records.
    store = provider.get_store("bench")
    coll = store._collection
    n = 10_000
    for at in range(0, n, 2000):
        ids = [f"r{i}" for i in range(at, at + 2000)]
        coll.add(ids=ids, documents=[text() for _ in ids],
                 metadatas=[{"user_id": f"u{i % 50}", "role_level": i % 4} for i in range(at, at + 2000)])
    query, k, where = "Hazel eyes of northern colour", 5, {"$and": [{"user_id": "u7"}, {"role_level": {"$lte": 3}}]}
    terms = ["hazel", "eyes", "northern", "colour"]

    def ours_search():
        return [d.metadata["__doc_id__"] for d in provider.similarity_search(query, k, org_id="bench", filter=where)]

    def reference_search():
        seen, out = set(), []
        for term in terms:
            res = coll.get(where=where, where_document={"$contains": term}, limit=k,
                           include=["documents", "metadatas"])
            for i, doc, meta in zip(res["ids"], res["documents"], res["metadatas"]):
                if len(out) >= k:
                    break
                if i and i not in seen:
                    seen.add(i)
                    out.append((i, doc, dict(meta, __doc_id__=i)))
            if len(out) >= k:
                break
        return [i for i, _, _ in out]

    assert ours_search() == reference_search() and len(ours_search()) == k
    o, r = [], []
    for _ in range(5):
        o.append(median_ms(ours_search, 15))
        r.append(median_ms(reference_search, 15))
    ratios = [report("chroma keyword search (10,000 records)", min(o), min(r))]

    # add_documents of 1,000 documents, each round into a fresh collection.
    batch = [(f"d{i}", text(), {"user_id": f"u{i % 9}", "org_id": "bench"}) for i in range(1000)]
    docs = [Document(page_content=t, metadata=m) for _, t, m in batch]
    ids = [i for i, _, _ in batch]
    def ours_add(round_):
        org = f"add{round_}"
        provider.get_store(org)
        t0 = time.perf_counter()
        provider.add_documents(docs, ids=ids, allow_update=False, org_id=org)
        return (time.perf_counter() - t0) * 1000

    def reference_add(round_):
        ref = client.get_or_create_collection(f"ref{round_}", embedding_function=HashEmbeddingFunction())
        t0 = time.perf_counter()
        ref.add(ids=ids, documents=[t for _, t, _ in batch], metadatas=[m for _, _, m in batch])
        return (time.perf_counter() - t0) * 1000

    o, r = [], []
    for round_ in range(10):
        # Alternate which side goes first: the store's own warm-up hits both alike.
        if round_ % 2:
            r.append(reference_add(round_))
            o.append(ours_add(round_))
        else:
            o.append(ours_add(round_))
            r.append(reference_add(round_))
        mine = provider.get_store(f"add{round_}")._collection.get(ids=ids[:50], include=["documents", "embeddings"])
        theirs = client.get_collection(f"ref{round_}").get(ids=ids[:50], include=["documents", "embeddings"])
        assert mine["documents"] == theirs["documents"] and (mine["embeddings"] == theirs["embeddings"]).all()
    ratios.append(report("chroma add_documents (1,000 documents)", statistics.median(o), statistics.median(r)))
    return ratios


if __name__ == "__main__":
    main()
