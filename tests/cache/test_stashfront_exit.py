"""Normal process exit with writes still queued: what reaches the stores, what is reported, and a clean end."""
import os
import subprocess
import sys
import textwrap
import uuid

import duckdb
import pytest

REFUSING_CHILD = textwrap.dedent(
    """
    import logging, os, sys
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.base import VectorStore

    class Provider(VectorStore):
        # an organisation id that can never name a collection
        def get_store(self, org_id=None, **kwargs):
            return self
        def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
            if kwargs.get("org_id") == "-x":
                raise ValueError("Collection name '-x' is not valid")
            with open(os.environ["DOC_LOG"], "a") as fh:
                fh.write("".join(i + "\\n" for i in ids))

    w = sf.CachingVectorProvider(Provider())
    w.add_documents([Document(page_content="never stored", metadata={"org_id": "-x"})], ids=["never"], org_id="-x")
    for i in range(60):
        w.add_documents([Document(page_content="note %d" % i, metadata={"org_id": "o1"})], ids=["d%d" % i], org_id="o1")
    """
)


def test_a_write_that_cannot_be_stored_is_reported_and_holds_back_nothing(cache_env, tmp_path):
    env = dict(os.environ, DOC_LOG=str(tmp_path / "docs.log"), VH_CACHE_FLUSH_S="0.75")
    r = subprocess.run([sys.executable, "-c", REFUSING_CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    delivered = (tmp_path / "docs.log").read_text().split()
    assert sorted(delivered) == sorted(f"d{i}" for i in range(60))
    assert "VSFlush: exit: 1 items could not be delivered" in r.stderr


REFUSED_HEAD_CHILD = textwrap.dedent(
    """
    import logging
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

    class Provider(ChromaVectorStoreProvider):
        # the store refuses one document, for a reason no check at the call can see
        def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
            if "refused" in ids:
                raise RuntimeError("the store refused document 'refused'")
            return super().add_documents(documents, ids=ids, allow_update=allow_update, **kwargs)

    w = sf.CachingVectorProvider(Provider())
    for i in ["refused"] + ["good%d" % n for n in range(5)]:
        w.add_documents([Document(page_content="note " + i, metadata={"org_id": "o1"})], ids=[i], org_id="o1")
    """
)


def test_a_refused_document_holds_back_nothing_of_its_organisation_at_exit(cache_env, chroma_local, tmp_path):
    from tests.chroma.conftest import store_env
    from varnholt.vectorstores.providers.huestore import ChromaVectorStoreProvider

    env = store_env(tmp_path, VH_CACHE_FLUSH_S="0.75")
    r = subprocess.run([sys.executable, "-c", REFUSED_HEAD_CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "VSFlush: exit: 1 items could not be delivered" in r.stderr, r.stderr[-3000:]
    stored = ChromaVectorStoreProvider().get_store("o1")._collection.get()["ids"]
    assert sorted(stored) == [f"good{n}" for n in range(5)]


FAISS_SAVE_CHILD = textwrap.dedent(
    """
    import logging, sys, threading
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider = VectorStoreFactory.get_provider()
    store = provider.get_store()
    save, failed = store.save_local, threading.Event()
    broken = True

    def save_local(path, *args, **kwargs):
        # the folder cannot be written for a while
        if broken:
            failed.set()
            raise PermissionError(13, "Permission denied", path)
        return save(path, *args, **kwargs)

    store.save_local = save_local
    w = sf.CachingVectorProvider(provider)
    w.add_documents([Document(page_content="faiss note %d" % i) for i in range(5)], ids=["f%d" % i for i in range(5)])
    assert failed.wait(60)
    broken = sys.argv[1] == "stays-broken"
    """
)


@pytest.mark.parametrize("mode, on_disk, report", [
    ("writable-again", {"seed", "f0", "f1", "f2", "f3", "f4"}, None),
    ("stays-broken", {"seed"}, "VSFlush: exit: 5 items could not be delivered"),
])
def test_documents_whose_faiss_save_failed_are_saved_at_exit_or_reported(cache_env, tmp_path, mode, on_disk, report):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    folder = tmp_path / "idx"
    FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
    # no retry of the save before the exit: only the exit can write the documents
    env = dict(os.environ, FAISS_INDEX_PATH=str(folder), VECTORSTORE_PROVIDER="faiss", VH_CACHE_RETRY_S="600")
    r = subprocess.run([sys.executable, "-c", FAISS_SAVE_CHILD, mode], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "saving the FAISS index to" in r.stderr
    assert [line for line in r.stderr.splitlines() if "VSFlush: exit" in line] == (
        [f"varnholt.cache.stashfront|{report}"] if report else [])
    store = FAISS.load_local(str(folder), OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    assert set(store.index_to_docstore_id.values()) == on_disk


FAISS_WRITER_CHILD = textwrap.dedent(
    """
    import sys
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.factory import VectorStoreFactory

    w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())
    name = sys.argv[1]
    try:
        ids = w.add_documents([Document(page_content="note of " + name)], ids=[name])
    except RuntimeError as e:
        print("refused:", e, "staged:", len(w._local), "queued:", len(w._flusher._q), flush=True)
        sys.exit(0)
    print("acknowledged:", ids, flush=True)
    sys.stdin.readline()  # holds the folder until the parent lets go
    """
)


def test_a_second_process_writing_the_same_faiss_folder_is_refused_at_the_call(cache_env, tmp_path):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    folder = tmp_path / "idx"
    FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
    env = dict(os.environ, FAISS_INDEX_PATH=str(folder), VECTORSTORE_PROVIDER="faiss")
    first = subprocess.Popen([sys.executable, "-c", FAISS_WRITER_CHILD, "first"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline().startswith("acknowledged: ['first']")
        second = subprocess.run([sys.executable, "-c", FAISS_WRITER_CHILD, "second"], env=env, capture_output=True,
                                stdin=subprocess.DEVNULL, text=True, timeout=120)
        assert second.returncode == 0, second.stderr[-3000:]
        assert second.stdout.startswith("refused:") and second.stdout.rstrip().endswith("staged: 0 queued: 0")
    finally:
        out, err = first.communicate("\n", timeout=120)
    assert first.returncode == 0, err[-3000:]
    store = FAISS.load_local(str(folder), OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    assert set(store.index_to_docstore_id.values()) == {"seed", "first"}


MILVUS_CHILD = textwrap.dedent(
    """
    import logging, sys
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.providers.vastkeep import MilvusVectorStoreProvider

    mode, org, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    p = MilvusVectorStoreProvider()
    if mode == "count":
        store = p.get_store(org)
        print(store.client.query(p._collection_names[org], filter="", output_fields=["count(*)"])[0]["count(*)"])
        sys.exit(0)
    w = sf.CachingVectorProvider(p)
    if mode == "docs+facts":
        from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph
        kg = sf.CachingKGraph(DuckSqliteGraph(sys.argv[4]))
    for i in range(n):
        w.add_documents([Document(page_content="%s note %d" % (org, i), metadata={"org_id": org, "user_id": "u1"})],
                        ids=["%s-%d" % (org, i)], org_id=org)
        if mode == "docs+facts" and i % 4 == 0:
            kg.upsert_fact("item%d" % i, "belongs_to", org, {"org_id": org, "user_id": "u1"})
    """
)


def milvus_env(settings, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "MILVUS_"))}
    env.update(settings, MILVUS_FALLBACK_DIM="16", CACHE_DIR=str(tmp_path / "cache"))
    return env


def run_milvus_child(env, *args, timeout=180):
    return subprocess.run([sys.executable, "-c", MILVUS_CHILD, *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("run", range(2))
def test_milvus_lite_gets_every_queued_document_at_exit(cache_env, tmp_path, run):
    # milvus-lite registers its own shutdown when the first store opens, after the wrapper was made
    env = milvus_env({"MILVUS_URI": str(tmp_path / "lite.db")}, tmp_path)
    r = run_milvus_child(env, "docs", "o1", 250)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "could not be delivered" not in r.stderr and "still running" not in r.stderr
    count = run_milvus_child(env, "count", "o1", 0)
    assert count.returncode == 0, count.stderr[-3000:]
    assert count.stdout.split() == ["250"]


def test_milvus_server_exit_is_clean_and_loses_nothing(cache_env, milvus_server, tmp_path):
    for run in range(3):
        org = f"exit_{uuid.uuid4().hex[:8]}"
        env = milvus_env({"MILVUS_HOST": "127.0.0.1", "MILVUS_PORT": str(milvus_server.port),
                          "VECTORSTORE_PROVIDER": "milvus"}, tmp_path)
        env["CACHE_DIR"] = str(tmp_path / f"cache{run}")
        r = run_milvus_child(env, "docs+facts", org, 200, tmp_path / f"kg{run}")
        assert r.returncode == 0, (run, r.returncode, r.stderr[-3000:])
        assert "still running" not in r.stderr and "VSFlush: exit" not in r.stderr, r.stderr[-3000:]
        count = run_milvus_child(env, "count", org, 0)
        assert count.stdout.split() == ["200"], count.stderr[-3000:]
        # every fact is in the graph, or still in the outbox for the next start
        graph = duckdb.connect(str(tmp_path / f"kg{run}" / "kgraph.duckdb"), read_only=True)
        outbox = duckdb.connect(str(tmp_path / f"cache{run}" / "kg" / "outbox.duckdb"), read_only=True)
        try:
            stored = {s for (s,) in graph.execute("SELECT subject FROM facts").fetchall()}
            waiting = {s for (s,) in outbox.execute("SELECT subject FROM outbox").fetchall()}
        finally:
            graph.close()
            outbox.close()
        assert stored | waiting == {f"item{i}" for i in range(0, 200, 4)}


def outcomes(r, kind):
    return [line.split(" ", 1)[1] for line in r.stdout.splitlines() if line.startswith(kind + " ")]


@pytest.mark.parametrize("kind", ["chroma", "faiss", "milvus-lite"])
def test_writes_from_the_programs_own_exit_handler_are_stored_or_refused(lifecycle, tmp_path, kind):
    # "Save on exit": the program's atexit handler, registered after the wrapper was made,
    # runs after the final flush.
    env = lifecycle.env(kind, KG_DIR=str(tmp_path / "kg")) if kind == "chroma" else lifecycle.env(kind)
    r = lifecycle.run(env, "atexit", n=20)
    assert r.returncode == 0, r.stderr[-3000:]
    docs = outcomes(r, "doc")
    assert len(docs) == 20 and "could not be delivered" not in r.stderr
    expected = {f"exit{i}" for i in range(20)}
    stored = set(lifecycle.ids(env)) & expected
    if kind == "milvus-lite" and docs[0] != "ok":
        # milvus-lite cannot be served once exit has begun: every call says so, at once
        assert all(d.startswith("refused RuntimeError: milvus-lite cannot be reached") for d in docs), docs
        assert stored == set()
    else:
        assert docs == ["ok"] * 20 and stored == expected
    if kind == "chroma":
        assert outcomes(r, "fact") == ["ok"] * 20
        graph = duckdb.connect(str(tmp_path / "kg" / "kgraph.duckdb"), read_only=True)
        outbox = duckdb.connect(str(tmp_path / "cache" / "kg" / "outbox.duckdb"), read_only=True)
        try:
            assert {s for (s,) in graph.execute("SELECT subject FROM facts").fetchall()} == expected
            assert outbox.execute("SELECT count(*) FROM outbox").fetchall() == [(0,)]
        finally:
            graph.close()
            outbox.close()


@pytest.mark.parametrize("kind", ["milvus-lite", "chroma"])
def test_what_the_programs_threads_write_after_the_main_code_is_stored(lifecycle, kind):
    # A non-daemon thread writes from 1 s after the main code has returned, while milvus-lite's
    # in-process server still serves (its thread pool shuts down once the threads have ended). The exit
    # waits for the thread and the flush far longer than they take, on a busy machine too: it ends with them.
    env = lifecycle.env(kind, VH_CACHE_EXIT_WAIT_S="30", VH_CACHE_FLUSH_S="0.2")
    r = lifecycle.run(env, "thread", n=5)
    assert r.returncode == 0, r.stderr[-3000:]
    assert outcomes(r, "doc") == ["ok"] * 5
    assert "still running" not in r.stderr and "could not be delivered" not in r.stderr, r.stderr[-3000:]
    assert lifecycle.ids(env) == [f"late{i}" for i in range(5)]


SIGTERM_CHILD = textwrap.dedent(
    """
    import atexit, signal, sys, time
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.factory import VectorStoreFactory

    if sys.argv[1] == "handler":
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())
    atexit.register(print, "exit handlers ran", flush=True)
    w.add_documents([Document(page_content="note %d" % i) for i in range(30)], ids=["d%d" % i for i in range(30)])
    print("acknowledged", flush=True)
    time.sleep(120)
    """
)


@pytest.mark.parametrize("handler", ["handler", "default"])
def test_sigterm_delivers_the_queue_only_through_a_handler_that_exits(lifecycle, handler):
    # What the README promises of SIGTERM: Python's default action runs no exit handler (the queue is
    # lost); a handler that calls sys.exit gives the normal exit and its delivery.
    import signal

    env = lifecycle.env("faiss", VH_CACHE_FLUSH_S="600")  # nothing is flushed before the signal
    child = subprocess.Popen([sys.executable, "-c", SIGTERM_CHILD, handler], env=env, cwd=lifecycle.ROOT,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "acknowledged"
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == (128 + signal.SIGTERM if handler == "handler" else -signal.SIGTERM), err[-3000:]
    stored = [i for i in lifecycle.ids(env) if i.startswith("d")]
    if handler == "handler":
        assert out.split() == ["exit", "handlers", "ran"] and sorted(stored) == sorted(f"d{i}" for i in range(30))
    else:
        # No exit handler runs and nothing is said: what is stored is what a flush had taken before the
        # signal (how much, the flush thread's scheduling decides).
        assert out == "" and "VSFlush" not in err, err[-3000:]
        assert set(stored) <= {f"d{i}" for i in range(30)}


# On FAISS every organisation shares one index, and item ids hash a scope id and the text:
# user "acme" of organisation "acme" and that organisation's tier give one text one id.
SCOPES_CHILD = textwrap.dedent(
    """
    import logging, time
    logging.basicConfig(level=logging.WARNING, format="%(name)s|%(message)s")
    from varnholt.agents.memory.guildrecall import Guildrecall
    from varnholt.agents.memory.personrecall import Personrecall

    user, org = Personrecall("acme", "acme"), Guildrecall("acme")
    plan = user.add_semantic_item("quarterly plan")  # the user's private item, written through
    assert org.add_semantic_item("quarterly plan") == plan  # the organisation's: the id is taken
    memo = org.add_semantic_item("board memo")
    store = org.vs_provider.remote.get_store()
    while isinstance(store.docstore.search(memo), str):  # until the flush has stored it
        time.sleep(0.05)
    assert org.add_semantic_item("board memo") == memo  # the organisation's own duplicate
    print(plan, memo)
    """
)


def test_an_organisations_item_whose_id_a_users_record_holds_is_reported_at_exit(lifecycle, tmp_path):
    env = lifecycle.env("faiss", DATA_DIR=str(tmp_path / "data"))
    r = subprocess.run([sys.executable, "-c", SCOPES_CHILD], env=env, cwd=lifecycle.ROOT, capture_output=True,
                       text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    plan, memo = r.stdout.split()
    assert (f"doc_id={plan!r} is already stored for org=acme user=acme, not for org=acme user=system (ids hash a "
            "scope id and the text, and both scopes share this store); the document is not stored") in r.stderr
    assert f"doc_id={memo!r} is already" not in r.stderr  # its own duplicate: stored
    assert "VSFlush: exit: 1 items could not be delivered" in r.stderr


HELD_STORE_CHILD = textwrap.dedent(
    """
    import atexit, logging, threading
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider = VectorStoreFactory.get_provider()
    searching, adding = threading.Event(), threading.Event()

    def held(metadata):
        # a search whose filter never ends holds the store for good
        searching.set()
        threading.Event().wait()

    threading.Thread(target=lambda: provider.similarity_search("seed", k=1, filter=held), daemon=True).start()
    assert searching.wait(60)
    add = provider.add_documents

    def add_documents(*args, **kwargs):
        adding.set()
        return add(*args, **kwargs)  # waits for the store behind the search

    provider.add_documents = add_documents
    w = sf.CachingVectorProvider(provider)
    w.add_documents([Document(page_content="first")], ids=["a0"])
    assert adding.wait(60)  # the flush thread is in the store call with this one
    w.add_documents([Document(page_content="then %d" % i) for i in range(7)], ids=["b%d" % i for i in range(7)])

    def late():
        # after the final flush was given up: refused, never queued where nothing delivers it
        try:
            w.add_documents([Document(page_content="late")], ids=["late"])
            print("late ok", flush=True)
        except RuntimeError as e:
            print("late refused:", e, flush=True)

    atexit.register(late)
    """
)


def test_a_final_flush_given_up_says_how_many_items_it_leaves(lifecycle):
    # The one in the store call may still land as the process ends; the seven queued behind it cannot,
    # and a write made after that is refused at the call.
    env = lifecycle.env("faiss", VH_CACHE_EXIT_WAIT_S="0.2")
    r = subprocess.run([sys.executable, "-c", HELD_STORE_CHILD], env=env, cwd=lifecycle.ROOT, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert [line for line in r.stderr.splitlines() if "VSFlush: exit" in line] == [
        "varnholt.cache.stashfront|VSFlush: exit: final flush still running after 0.2s; not waiting longer; "
        "at least 7 and up to 8 items could not be delivered (1 of them in the store call still running)"]
    assert r.stdout.startswith("late refused: CachingVectorProvider: the final flush is still running at exit"), r.stdout
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    store = FAISS.load_local(env["FAISS_INDEX_PATH"], OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    assert set(store.index_to_docstore_id.values()) == {"seed"}


HUNG_LAST_CHILD = textwrap.dedent(
    """
    import logging, sys, threading
    logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.base import VectorStore

    class Graph:
        # takes every fact but the last, whose call never returns
        def upsert_fact(self, s, p, o, meta):
            if s == "s49":
                threading.Event().wait()
            return "id"
        def search(self, q, *, user_id, org_id, k=5): return []
        def get_neighbours(self, e, depth=2): return []
        def purge_expired(self, days=90): return 0

    class Provider(VectorStore):
        # takes the first organisation's documents; the second one's call never returns
        def get_store(self, org_id=None, **kwargs):
            return self
        def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
            if kwargs.get("org_id") == "o2":
                threading.Event().wait()

    if sys.argv[1] == "graph":
        kg = sf.CachingKGraph(Graph())
        for i in range(50):
            kg.upsert_fact("s%d" % i, "p", "o", {"user_id": "u", "org_id": "o"})
    else:
        w = sf.CachingVectorProvider(Provider())
        for org in ("o1", "o2"):
            for i in range(20):
                w.add_documents([Document(page_content="note %s %d" % (org, i), metadata={"org_id": org})],
                                ids=["%s-%d" % (org, i)], org_id=org)
    """
)


@pytest.mark.parametrize("kind, flusher, held", [("graph", "KGFlush", 1), ("vector", "VSFlush", 20)])
def test_a_given_up_final_flush_counts_only_what_the_running_store_call_holds(cache_env, kind, flusher, held):
    # What earlier store calls of the same batch delivered (49 facts one call each; the first organisation's
    # 20 documents) is not counted: only the items of the call still running may be lost. The last call never
    # returns; the exit waits for the final flush far longer than the calls before it take, on a busy machine too.
    env = dict(os.environ, VH_CACHE_FLUSH_S="60", VH_CACHE_BATCH="100000", VH_CACHE_EXIT_WAIT_S="10")
    r = subprocess.run([sys.executable, "-c", HUNG_LAST_CHILD, kind], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    (line,) = [line for line in r.stderr.splitlines() if f"{flusher}: exit" in line]
    assert f"; up to {held} items could not be delivered (those of the store call still running)" in line, line
