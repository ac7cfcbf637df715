"""Memory tiers: the hash embeddings and the thread tier's add and search.

1. Hash embeddings of 10,000 texts: the native kernel behind `_SimpleEmbeddings`
   versus the same recipe in pure Python (hashlib). Goal: ratio <= 0.1.
2. Thread tier: 1,000 turns added, then one search, versus the same through
   LangChain's FAISS directly, each turn made durable as the tier makes it
   (the reference saves the index folder after every turn, the tier commits a
   DuckDB row and saves the folder at doubling sizes). Goal: ratio < 1.2.
3. The cost of one add must not grow with the thread: mean add time over the
   last 100 turns versus the first 100 (ratio near 1).
Prints `name: ours X, reference Y, ratio R` (R = ours / reference).
"""
import hashlib
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
os.environ.pop("OPENAI_API_KEY", None)  # the thread tier then embeds with hash embeddings
os.environ["VARNHOLT_CONFIG"] = os.devnull

from langchain_community.vectorstores import FAISS  # noqa: E402
from langchain_core.documents import Document  # noqa: E402

from varnholt.agents.memory.convorecall import Convorecall, _SimpleEmbeddings  # noqa: E402


def py_embed(texts, dim=128):
    out = []
    for t in texts:
        d = hashlib.sha256(t.encode("utf-8")).digest()
        out.append([d[i % 32] / 255.0 - 0.5 for i in range(dim)])
    return out


def best(fn, rounds=5):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1000


def bench_embeddings():
    texts = [f"message number {i} about topic {i % 97}" for i in range(10_000)]
    emb = _SimpleEmbeddings(128)
    assert emb.embed_documents(texts) == py_embed(texts)
    ours, ref = best(lambda: emb.embed_documents(texts)), best(lambda: py_embed(texts))
    print("# goal: ratio <= 0.1")
    print(f"hash_embeddings_10k: ours {ours:.2f} ms, reference {ref:.2f} ms, ratio {ours / ref:.3f}")


TURNS = 1000


def bench_thread():
    texts = [f"turn {i}: the user said something about item {i % 50}" for i in range(TURNS)]
    emb = _SimpleEmbeddings(128)
    Convorecall._EMBEDDINGS = emb

    def ours(root):
        tier = Convorecall(user_id="u", thread_id="t", org_id="o", data_dir=root)
        adds = []
        for t in texts:
            t0 = time.perf_counter()
            tier.add(t)
            adds.append(time.perf_counter() - t0)
        return tier.similarity_search(texts[7], k=5), adds

    def reference(root):
        path, store = os.path.join(root, "faiss.idx"), None
        for i, t in enumerate(texts):
            doc = Document(page_content=t, metadata={"user_id": "u", "thread_id": "t", "org_id": "o",
                                                     "role_level": 0}, id=str(i))
            if store is None:
                store = FAISS.from_documents([doc], emb)
            else:
                store.add_documents([doc], ids=[str(i)])
            store.save_local(path)
        hits = store.similarity_search(texts[7], k=5, filter={"user_id": "u", "thread_id": "t"})
        return [d.page_content for d in hits]

    runs_o, runs_r, adds = [], [], None
    for _ in range(3):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            t0 = time.perf_counter()
            hits_o, adds = ours(a)
            runs_o.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            hits_r = reference(b)
            runs_r.append(time.perf_counter() - t0)
            assert hits_o == hits_r, (hits_o, hits_r)
    o, r = min(runs_o) * 1000, min(runs_r) * 1000
    print("# goal: ratio < 1.2")
    print(f"thread_tier_add_1000_then_search: ours {o:.1f} ms, reference {r:.1f} ms, ratio {o / r:.3f}")
    first = sum(adds[:100]) / 100 * 1000
    last = sum(adds[-100:]) / 100 * 1000
    print(f"thread_tier_add_cost_last100_vs_first100: ours {last:.3f} ms, reference {first:.3f} ms, "
          f"ratio {last / first:.3f}")


if __name__ == "__main__":
    bench_embeddings()
    bench_thread()
