"""The FAISS paths under load: threads, a growing index, a trickle of writes.

1. Eight threads, an embedding service that takes 50 ms per call, one FAISS
   store; wall time of 8 threads x M calls through our path against LangChain's
   FAISS called directly from the same 8 threads (no lock; a write embeds
   outside any lock and adds the vectors under a threading.Lock). Paths: the
   provider's similarity_search and add_documents, the caching wrapper's search
   (distinct queries: misses), the user tier's search and add_semantic_item,
   the graph's search and upsert_fact. Goals: <= 1.3x for the provider and the
   graph, <= 2.2x for the caching wrapper and the user tier (they embed a missed
   query or an item twice: once for the shadow index, once for the store).
2. 5,000 facts into the graph (fast embedding), the index saved after every
   128 facts as the caching layer's flush saves it, with FAISS.INDEX_PATH set
   against the same facts without it; and, with it, the last 1,000 facts
   against the first 1,000. Goals: <= 1.3x and <= 1.5x.
3. Search p99 through the caching wrapper on a 30,000-record index (384 dims)
   while one thread writes a document every 100 ms through the wrapper (each
   flush that delivered saves the folder), against the same searches without
   the writer, at the default flush interval (goal: <= 2x); then with flushes
   every 50 ms, so that saves follow each other without pause (no goal: the
   README says what a save costs and which setting spaces them).
4. What one save costs against LangChain's `save_local` of the same store:
   the time to save 2,000 documents added after a first save whose first
   document holds 50,000 strings (goal: <= 2x); the peak memory one save adds
   to a 200,000 x 384 index (VmHWM, reset before each save; goal: within one
   copy of the vectors plus 1.5x what `save_local` adds); and the memory a
   100,000-document store keeps after its saves (no goal: the README says it).
5. The peak memory a save adds to a store holding one 200 MB document, at its
   first save and at a later one (a small document added between), against
   what `save_local` adds to the same store, each side in a child process of
   its own (VmHWM, reset before the save; goal: within 1.5x save_local's plus
   64 MB).

Each scene runs in a child process of its own (the provider, the graph and the
settings are one per process). VH_BENCH_FAISS_SCALE (default 1) scales the
number of calls, facts, records and seconds, e.g. 0.2 for a quick look.
Prints `name: ours X, reference Y, ratio R` (R = ours / reference).
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SCALE = float(os.environ.get("VH_BENCH_FAISS_SCALE", "1") or "1")
THREADS = 8
ORG, USER = "o1", "u1"

UPSERT_SQL = "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)"
SCHEMA_SQL = [
    "CREATE TABLE IF NOT EXISTS facts (id TEXT PRIMARY KEY, subject TEXT, predicate TEXT, obj TEXT, user_id TEXT, "
    "org_id TEXT, created_at TIMESTAMP DEFAULT current_timestamp, metadata JSON)",
    "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)",
    "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)",
]


def scaled(n, least=1):
    return max(least, int(round(n * SCALE)))


def report(name, ours, ref, unit, goal):
    print(f"# goal: {goal}")
    print(f"{name}: ours {ours:.3f} {unit}, reference {ref:.3f} {unit}, ratio {ours / ref:.2f}", flush=True)


# ---------------------------------------------------------------- child side


def child_setup(dims):
    """Hash embeddings (deterministic, `dims` values) in place of OpenAIEmbeddings,
    wherever the package makes its embeddings (the provider reads
    langchain_openai.embeddings.OpenAIEmbeddings, the caching wrapper
    langchain_openai.OpenAIEmbeddings, when they are made)."""
    import numpy as np
    import langchain_openai
    import langchain_openai.embeddings
    from langchain_core.embeddings import Embeddings

    def vector(text):
        seed = int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "little")
        return np.random.default_rng(seed).standard_normal(dims, dtype=np.float32).tolist()

    class HashEmbeddings(Embeddings):
        """An embedding service: DELAY seconds per call, then hash vectors."""

        DELAY = 0.0

        def __init__(self, *args, **kwargs):
            pass

        def embed_query(self, text):
            if self.DELAY:
                time.sleep(self.DELAY)
            return vector(text)

        def embed_documents(self, texts):
            if self.DELAY:
                time.sleep(self.DELAY)
            return [vector(t) for t in texts]

    langchain_openai.OpenAIEmbeddings = HashEmbeddings
    langchain_openai.embeddings.OpenAIEmbeddings = HashEmbeddings
    return HashEmbeddings, vector


def build_folder(folder, emb, texts, metadatas, ids, vectors):
    """A LangChain FAISS folder: the vectors added in bulk, saved once."""
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_community.vectorstores import FAISS

    store = FAISS(emb, faiss.IndexFlatL2(len(vectors[0])), InMemoryDocstore(), {})
    store.add_embeddings(list(zip(texts, vectors)), metadatas=metadatas, ids=ids)
    store.save_local(folder)
    return store


def load_folder(folder, emb):
    from langchain_community.vectorstores import FAISS

    return FAISS.load_local(folder, emb, allow_dangerous_deserialization=True)


def in_threads(fn, per_thread):
    """Wall time of THREADS threads each calling fn(t, i) for i < per_thread,
    started together; the results by thread."""
    barrier = threading.Barrier(THREADS + 1)
    results = [[None] * per_thread for _ in range(THREADS)]
    errors = []

    def work(t):
        barrier.wait()
        try:
            for i in range(per_thread):
                results[t][i] = fn(t, i)
        except BaseException as e:  # noqa: BLE001 - raised again on the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    barrier.wait()
    t0 = time.perf_counter()
    for th in threads:
        th.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return elapsed, results


def fact_id(subject, predicate, obj, user_id, org_id):
    return hashlib.sha256(f"{subject}|{predicate}|{obj}{user_id}{org_id}".encode("utf-8")).hexdigest()


def scene_threads():
    """Scene 1. The index lives in DATA_DIR/faiss_index and FAISS.INDEX_PATH is
    not set, so no path saves the folder: what is measured is the embedding
    service's wait and the store's lock."""
    import duckdb
    from langchain_core.documents import Document

    Emb, vector = child_setup(64)
    data = os.environ["DATA_DIR"]
    folder = os.path.join(data, "faiss_index")
    seed = 2000
    texts = [f"s{i}|knows|o{i % 97}" for i in range(seed)]
    metas = [{"user_id": USER, "org_id": ORG, "role_level": 0} for _ in range(seed)]
    build_folder(folder, Emb(), texts, metas, [f"seed{i}" for i in range(seed)], [vector(t) for t in texts])
    ref = load_folder(folder, Emb())  # the reference's own copy of the same records
    ref_lock = threading.Lock()

    from varnholt.agents.memory.personrecall import Personrecall
    from varnholt.cache.stashfront import CachingVectorProvider
    from varnholt.kgraph.factory import KGraphFactory
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider = VectorStoreFactory.get_provider()
    store = provider.get_store()
    assert type(store.embedding_function) is Emb
    wrapper = CachingVectorProvider(provider)
    graph = KGraphFactory.get_instance().get_kgraph()
    tiers = [Personrecall(f"w{t}", ORG) for t in range(THREADS)]
    reader = Personrecall(USER, ORG)
    assert reader.vs_provider is wrapper

    m = scaled(6, 2)
    Emb.DELAY = 0.05
    texts_of = lambda docs: [d.page_content for d in docs]  # noqa: E731

    def ref_add(text, meta, doc_id):
        vecs = Emb().embed_documents([text])  # outside any lock
        with ref_lock:
            assert doc_id not in ref.docstore._dict
            ref.add_embeddings([(text, vecs[0])], metadatas=[meta], ids=[doc_id])
        return doc_id

    def compare(name, ours_fn, ref_fn, goal, check=None):
        t_ours, a = in_threads(ours_fn, m)
        t_ref, b = in_threads(ref_fn, m)
        if check is None:
            assert a == b, (name, a[0][:2], b[0][:2])
        else:
            check(a, b)
        report(f"{name}, {THREADS} threads x {m}, 50 ms embeddings", t_ours, t_ref, "s", goal)

    q = lambda tag, t, i: f"{tag} question {t}-{i}"  # noqa: E731 - distinct queries
    scope = {"org_id": ORG, "user_id": USER, "caller_role_level": 0}
    tier_filter = {"user_id": USER, "role_level": {"$lte": 0}}

    compare("provider similarity_search",
            lambda t, i: texts_of(provider.similarity_search(q("p", t, i), k=4)),
            lambda t, i: texts_of(ref.similarity_search(q("p", t, i), k=4)),
            "ratio <= 1.3")
    compare("caching wrapper similarity_search (misses)",
            lambda t, i: texts_of(wrapper.similarity_search(q("c", t, i), k=4, **scope)),
            lambda t, i: texts_of(ref.similarity_search(q("c", t, i), k=4)),
            "ratio <= 2.2 (a missed query is embedded twice)")
    compare("user tier search",
            lambda t, i: reader.search(q("u", t, i), k=4),
            lambda t, i: texts_of(ref.similarity_search(q("u", t, i), k=4, filter=tier_filter,
                                                        fetch_k=ref.index.ntotal)),
            "ratio <= 2.2 (a missed query is embedded twice)")
    compare("graph search",
            lambda t, i: [(h["subject"], h["predicate"], h["object"])
                          for h in graph.search(q("g", t, i), user_id=USER, org_id=ORG, k=4)],
            lambda t, i: [tuple(d.page_content.split("|")) for d, _ in ref.similarity_search_with_score(
                q("g", t, i), k=4, filter={"user_id": USER, "org_id": ORG}, fetch_k=ref.index.ntotal)],
            "ratio <= 1.3")

    def same_records(a, b):
        ids = [x for row in a for x in row]
        assert ids == [x for row in b for x in row] and len(set(ids)) == len(ids)
        for doc_id in ids:
            mine, theirs = store.docstore.search(doc_id), ref.docstore.search(doc_id)
            assert mine.page_content == theirs.page_content, doc_id

    def provider_add(t, i):
        doc_id, meta = f"pa{t}-{i}", {"user_id": USER, "org_id": ORG, "role_level": 0}
        provider.add_documents([Document(page_content=f"added note {t}-{i}", metadata=meta)], ids=[doc_id],
                               org_id=ORG)
        return doc_id

    compare("provider add_documents", provider_add,
            lambda t, i: ref_add(f"added note {t}-{i}", {"user_id": USER, "org_id": ORG, "role_level": 0},
                                 f"pa{t}-{i}"),
            "ratio <= 1.3", same_records)

    def tier_ref_add(t, i):
        tier = tiers[t]
        meta = {"user_id": tier.user_id, "org_id": ORG, "role_level": 0, "created_at": "-"}
        return ref_add(f"item {t}-{i} to keep", meta, tier._det_id(f"item {t}-{i} to keep"))

    compare("user tier add_semantic_item", lambda t, i: tiers[t].add_semantic_item(f"item {t}-{i} to keep"),
            tier_ref_add, "ratio <= 2.2 (an item is embedded twice)", same_records)
    assert all(not tier.unsynced_ids for tier in tiers)

    # The reference does the graph's work: the same row into a DuckDB table of
    # the same shape, one writer at a time, then the mirror record.
    conn = duckdb.connect(os.path.join(data, "reference.duckdb"))
    for sql in SCHEMA_SQL:
        conn.execute(sql)
    sql_lock = threading.Lock()

    def ref_upsert(t, i):
        s, p, o, meta = f"ws{t}", "wrote", f"wo{i}", {"user_id": f"w{t}", "org_id": ORG}
        fid = fact_id(s, p, o, meta["user_id"], ORG)
        with sql_lock:
            cur = conn.cursor()
            cur.execute(UPSERT_SQL, [fid, s, p, o, meta["user_id"], ORG, json.dumps(meta, separators=(",", ":"))])
            cur.close()
        return ref_add(f"{s}|{p}|{o}", meta, fid)

    compare("graph upsert_fact",
            lambda t, i: graph.upsert_fact(f"ws{t}", "wrote", f"wo{i}", {"user_id": f"w{t}", "org_id": ORG}),
            ref_upsert, "ratio <= 1.3", same_records)


def scene_growth():
    """Scene 2 (one side): 5,000 facts into the graph; prints the seconds of each
    1,000 as JSON. FAISS_INDEX_PATH is set (or not) by the parent."""
    Emb, vector = child_setup(64)
    folder = os.path.join(os.environ["DATA_DIR"], "faiss_index")
    build_folder(folder, Emb(), ["seed|is|here"], [{"user_id": "seed", "org_id": ORG}], ["seed"],
                 [vector("seed|is|here")])

    from varnholt.kgraph.factory import KGraphFactory

    graph = KGraphFactory.get_instance().get_kgraph()
    n, batch = scaled(5000, 500), scaled(1000, 100)
    n -= n % batch
    # The mirror is saved as the caching layer's flush saves it: once per batch of facts it
    # delivers (VH_CACHE_BATCH, 128 facts by default); without the path a save is nothing.
    per_save = 128
    spans, ids = [], []
    for start in range(0, n, batch):
        t0 = time.perf_counter()
        for i in range(start, start + batch):
            ids.append(graph.upsert_fact(f"e{i % 701}", "links", f"e{i}", {"user_id": f"u{i % 5}", "org_id": ORG}))
            if (i + 1) % per_save == 0 or i + 1 == n:
                graph._save_mirror()
        spans.append(time.perf_counter() - t0)
    # Both sides hold the same facts, in the table and in the index.
    rows = graph.conn.cursor().execute("SELECT id FROM facts ORDER BY id").fetchall()
    assert sorted(ids) == [r[0] for r in rows] and len(set(ids)) == n
    store = graph.vector_store.store
    assert store.index.ntotal == n + 1 and all(store.docstore.search(i) for i in ids[::97])
    if os.environ.get("FAISS_INDEX_PATH"):
        assert load_folder(folder, Emb()).index.ntotal == n + 1  # saved with the last batch
    print(json.dumps({"spans": spans, "batch": batch, "digest": hashlib.sha256("".join(ids).encode()).hexdigest()}))


def scene_trickle():
    """Scene 3: p99 of searches through the caching wrapper with and without a
    writer adding one document every 100 ms through the wrapper."""
    import numpy as np
    from langchain_core.documents import Document

    Emb, vector = child_setup(384)
    folder = os.environ["FAISS_INDEX_PATH"]
    n = scaled(30000, 1000)
    texts = [f"record {i} about subject {i % 613}" for i in range(n)]
    t0 = time.perf_counter()
    build_folder(folder, Emb(), texts, [{"user_id": USER, "org_id": ORG, "role_level": 0}] * n,
                 [f"r{i}" for i in range(n)], [vector(t) for t in texts])
    built = time.perf_counter() - t0

    from varnholt.cache.stashfront import CachingVectorProvider
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider = VectorStoreFactory.get_provider()
    wrapper = CachingVectorProvider(provider)
    store = provider.get_store()
    assert store.index.ntotal == n
    seconds = 10.0 * SCALE
    scope = {"org_id": ORG, "user_id": USER, "caller_role_level": 0}

    def search_for(duration):
        latencies, answers, j = [], [], 0
        end = time.perf_counter() + duration
        while time.perf_counter() < end:
            t = time.perf_counter()
            hits = wrapper.similarity_search(f"probe {j}", k=4, **scope)
            latencies.append(time.perf_counter() - t)
            answers.append([d.page_content for d in hits])
            j += 1
        return latencies, answers

    for j in range(50):  # warm up
        wrapper.similarity_search(f"warm {j}", k=4, **scope)
    ref_lat, ref_answers = search_for(seconds)

    stop = threading.Event()
    written = []

    def writer():
        while not stop.is_set():
            i = len(written)
            # Another organisation: the searched scope never sees these records.
            wrapper.add_documents([Document(page_content=f"trickle note {i}",
                                            metadata={"user_id": "w", "org_id": "w", "role_level": 0})],
                                  ids=[f"trickle{i}"], org_id="w")
            written.append(f"trickle{i}")
            stop.wait(0.1)

    th = threading.Thread(target=writer)
    th.start()
    ours_lat, ours_answers = search_for(seconds)
    stop.set()
    th.join()

    # The same queries answered alike (a record written meanwhile may only push
    # out the last hits: it is outside the scope), and every write delivered and saved.
    for mine, theirs in zip(ours_answers, ref_answers):
        assert mine == theirs[:len(mine)] and len(mine) >= 2, (mine, theirs)
    deadline = time.time() + 120
    while time.time() < deadline:
        if store.index.ntotal == n + len(written) and load_folder(folder, Emb()).index.ntotal == n + len(written):
            break
        time.sleep(0.5)
    else:
        raise AssertionError(f"{len(written)} writes not saved: {store.index.ntotal} records")
    p99 = lambda xs: float(np.percentile(np.array(xs), 99)) * 1e3  # noqa: E731
    print(f"# {n:,} records x 384 dims built and saved in {built:.1f} s; {len(written)} writes, "
          f"{len(ours_lat)} searches beside them, {len(ref_lat)} without")
    flush = os.environ["VH_CACHE_FLUSH_S"]
    if os.environ.get("VH_BENCH_BACK_TO_BACK"):
        report(f"search p99 beside saves back to back (VH_CACHE_FLUSH_S={flush}, a write every 100 ms, {n:,} "
               f"records)", p99(ours_lat), p99(ref_lat), "ms",
               "none: each save starts as the last ends (README: a flush interval below a save's time)")
    else:
        report(f"search p99 beside a write every 100 ms ({n:,} records, caching wrapper saving the folder, "
               f"VH_CACHE_FLUSH_S={flush})", p99(ours_lat), p99(ref_lat), "ms",
               "ratio <= 2 (p99 beside the writes vs without them)")


def rss_mb(field="VmRSS"):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(field + " not in /proc/self/status")


def peak_added_mb(fn):
    """Peak memory `fn` adds to the process: VmHWM (reset first) less VmRSS before."""
    import gc

    gc.collect()
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    before = rss_mb()
    fn()
    return rss_mb("VmHWM") - before


def plain_store(dims, n, first_meta=None, start=0):
    """A LangChain FAISS store of n records, built directly (random vectors)."""
    import faiss
    import numpy as np
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_community.vectorstores import FAISS
    from langchain_core.documents import Document

    index = faiss.IndexFlatL2(dims)
    rng = np.random.default_rng(7)
    for at in range(0, n, 50_000):
        index.add(rng.standard_normal((min(50_000, n - at), dims), dtype=np.float32))
    ids = [f"r{i}" for i in range(start, start + n)]
    docs = {d: Document(page_content=f"record {d} about subject {i % 613}",
                        metadata={"user_id": USER, "org_id": ORG, "role_level": 0, "n": i}, id=d)
            for i, d in enumerate(ids)}
    if first_meta is not None and ids:
        docs[ids[0]] = Document(page_content="the first record", metadata=first_meta, id=ids[0])
    Emb, _ = child_setup(dims)
    return FAISS(Emb(), index, InMemoryDocstore(docs), dict(enumerate(ids)))


def scene_save():
    """Scene 4: one save against save_local of the same store (time, peak memory, memory kept)."""
    import gc

    from varnholt._interop_probe import faiss_save

    tmp = os.environ["DATA_DIR"]
    ours_dir, ref_dir = os.path.join(tmp, "ours"), os.path.join(tmp, "ref")

    # Time: a first document holding 50,000 strings, then 2,000 new documents.
    strings, new = scaled(50_000, 1000), scaled(2_000, 100)
    store = plain_store(64, 1, first_meta={"words": [f"word {i}" for i in range(strings)]})
    faiss_save(store, ours_dir)
    store.save_local(ref_dir)
    import numpy as np

    rng = np.random.default_rng(3)
    ours, ref = [], []
    for r in range(3):
        # Each round saves 2,000 documents no save has written yet.
        store.add_embeddings(zip([f"note {r} {i}" for i in range(new)], rng.standard_normal((new, 64)).tolist()),
                             metadatas=[{"n": i} for i in range(new)], ids=[f"n{r}-{i}" for i in range(new)])
        t = time.perf_counter()
        faiss_save(store, ours_dir)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        store.save_local(ref_dir)
        ref.append(time.perf_counter() - t)
    report(f"save of {new:,} new documents, the first holding {strings:,} strings (best of 3 rounds)", min(ours),
           min(ref), "s", "ratio <= 2 (vs save_local of the same store)")
    del store
    gc.collect()

    # Peak memory of one save: 200,000 x 384 vectors.
    n, dims = scaled(200_000, 5_000), 384
    store = plain_store(dims, n)
    faiss_save(store, ours_dir)  # the first save of this folder: imports, tables
    store.save_local(ref_dir)
    ours = min(peak_added_mb(lambda: faiss_save(store, ours_dir)) for _ in range(2))
    ref = min(peak_added_mb(lambda: store.save_local(ref_dir)) for _ in range(2))
    vectors = n * dims * 4 / 2**20
    print(f"# {n:,} x {dims} vectors: {vectors:.0f} MB; peak added by save_local {ref:.0f} MB, by ours {ours:.0f} MB")
    report(f"peak memory one save adds ({n:,} x {dims}) vs one copy of the vectors + 1.5 x save_local's",
           ours, vectors + 1.5 * ref, "MB", "ratio <= 1")
    del store
    gc.collect()

    # Memory kept after saves: 100,000 documents, saved twice with a write between.
    n = scaled(100_000, 5_000)
    kept = {}
    for side in ("ref", "ours"):
        store = plain_store(dims, n)
        gc.collect()
        before = rss_mb()
        for i in range(2):
            if side == "ours":
                faiss_save(store, ours_dir)
            else:
                store.save_local(ref_dir)
            store.add_embeddings([(f"late {i}", [0.0] * dims)], ids=[f"late{i}"])
        gc.collect()
        kept[side] = rss_mb() - before
        del store
        gc.collect()
    print(f"# memory kept after two saves of {n:,} documents: ours {kept['ours']:+.0f} MB, "
          f"save_local {kept['ref']:+.0f} MB (no goal: the README says what a save keeps)")


def scene_bigdoc():
    """Scene 5 (one side, VH_BENCH_SIDE): the peak memory of saves of a store holding one large document;
    prints them as JSON (MB)."""
    import gc

    side, size = os.environ["VH_BENCH_SIDE"], scaled(200 << 20, 1 << 20)
    from varnholt._interop_probe import faiss_save

    folder = os.path.join(os.environ["DATA_DIR"], side)
    save = (lambda: faiss_save(store, folder)) if side == "ours" else (lambda: store.save_local(folder))
    warm = plain_store(8, 1)  # the first save of the process: imports, tables
    faiss_save(warm, folder + ".warm") if side == "ours" else warm.save_local(folder + ".warm")
    store = plain_store(8, 1)
    text = "".join(f"line {i} of a long document\n" for i in range(size // 27 + 1))[:size]
    store.add_embeddings([(text, [0.5] * 8)], metadatas=[{"n": 1}], ids=["big"])
    del text
    gc.collect()
    first = peak_added_mb(save)
    store.add_embeddings([("a small one", [0.25] * 8)], ids=["small"])
    later = peak_added_mb(save)
    back = load_folder(folder, store.embedding_function)
    assert back.docstore.search("big").page_content == store.docstore.search("big").page_content
    print(json.dumps({"first": first, "later": later, "mb": size / 2**20}))


# --------------------------------------------------------------- parent side


def run_child(scene, tmp, extra=None, capture=False):
    data = os.path.join(tmp, "data")
    os.makedirs(data, exist_ok=True)
    config = os.path.join(tmp, "empty.toml")  # no configuration file's keys: only the environment's
    open(config, "w").close()
    env = dict(os.environ)
    for name in ("FAISS_INDEX_PATH", "CHROMA_URL", "MILVUS_URI", "ORG_ID"):
        env.pop(name, None)
    env.update({
        "VARNHOLT_CONFIG": config, "VECTORSTORE_PROVIDER": "faiss", "DATA_DIR": data,
        "CACHE_DIR": os.path.join(tmp, "cache"), "TIKTOKEN_CACHE_DIR": os.path.join(tmp, "tiktoken"),
        "OPENAI_API_KEY": "sk-bench", "OPENAI_BASE_URL": "http://127.0.0.1:9/v1",
        "ANONYMIZED_TELEMETRY": "False", "VH_CACHE_EXIT_WAIT_S": "30",
        "PYTHONWARNINGS": "ignore::DeprecationWarning",  # langchain_community's notice at import
    })
    env.update(extra or {})
    done = subprocess.run([sys.executable, os.path.abspath(__file__), scene], env=env, cwd=tmp,
                          stdout=subprocess.PIPE if capture else None, text=True)
    if done.returncode != 0:
        raise SystemExit(f"bench_faiss_scale: scene {scene} failed (exit {done.returncode})")
    return done.stdout


def main():
    # VH_BENCH_FAISS_SCENES (e.g. "trickle,bigdoc") runs only those scenes, for repeated looks at one.
    wanted = set(filter(None, os.environ.get("VH_BENCH_FAISS_SCENES", "").split(",")))
    runs = lambda scene: not wanted or scene in wanted  # noqa: E731
    with tempfile.TemporaryDirectory(prefix="vh-bench-faiss-") as tmp:
        if runs("threads"):
            run_child("threads", os.path.join(tmp, "threads"))
        if runs("growth"):
            growth(tmp)
        if runs("trickle"):
            trickle(tmp)
        if runs("save"):
            run_child("save", os.path.join(tmp, "save"))
        if runs("bigdoc"):
            bigdoc(tmp)


def growth(tmp):
    sides = {}
    for side, extra in (("without", {}), ("with", None)):
        where = os.path.join(tmp, f"growth-{side}")
        if extra is None:
            extra = {"FAISS_INDEX_PATH": os.path.join(where, "data", "faiss_index")}
        out = run_child("growth", where, extra, capture=True)
        sides[side] = json.loads(out.strip().splitlines()[-1])
    assert sides["with"]["digest"] == sides["without"]["digest"]
    w, wo, batch = sides["with"]["spans"], sides["without"]["spans"], sides["with"]["batch"]
    n = batch * len(w)
    report(f"graph upsert_fact x {n:,} with FAISS.INDEX_PATH vs without", sum(w), sum(wo), "s",
           "ratio <= 1.3 (with the path vs without it)")
    report(f"graph upsert_fact, last {batch:,} vs first {batch:,} of {n:,} with FAISS.INDEX_PATH",
           w[-1], w[0], "s", "ratio <= 1.5")


def trickle(tmp):
    # The default flush interval (a save per flush that delivered), then flushes far more often
    # than a save of 30,000 records takes, so that each save starts as the last one ends.
    for flush, back_to_back in (("0.75", ""), ("0.05", "1")):
        where = os.path.join(tmp, f"trickle-{flush}")
        run_child("trickle", where, {"FAISS_INDEX_PATH": os.path.join(where, "data", "faiss_index"),
                                     "VH_CACHE_FLUSH_S": flush, "VH_BENCH_BACK_TO_BACK": back_to_back,
                                     # One cached answer: every probe misses, in both phases alike.
                                     "VH_CACHE_Q_CAP": "1"})


def bigdoc(tmp):
    peaks = {}
    for side in ("ref", "ours"):
        out = run_child("bigdoc", os.path.join(tmp, f"bigdoc-{side}"), {"VH_BENCH_SIDE": side}, capture=True)
        peaks[side] = json.loads(out.strip().splitlines()[-1])
    ref = peaks["ref"]
    print(f"# save_local adds {ref['first']:.0f} MB at the first save, {ref['later']:.0f} MB at a later one")
    for which in ("first", "later"):
        report(f"peak memory of the {which} save holding one {ref['mb']:.0f} MB document vs 1.5 x save_local's "
               f"+ 64 MB", peaks["ours"][which], 1.5 * ref[which] + 64, "MB", "ratio <= 1")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        {"threads": scene_threads, "growth": scene_growth, "trickle": scene_trickle,
         "save": scene_save, "bigdoc": scene_bigdoc}[sys.argv[1]]()
    else:
        main()
