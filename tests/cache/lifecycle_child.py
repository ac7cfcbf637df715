"""A program that writes through the caching layer at the edges of its life, run as a child
process by the exit and fork tests: `python -m tests.cache.lifecycle_child MODE ORG N`.

The provider is the configured one (VECTORSTORE_PROVIDER and its settings); with KG_DIR set,
facts go through a CachingKGraph of the DuckDB graph in that folder as well.

- ids: print the ids the provider holds for ORG, sorted, on one line.
- atexit: an exit handler of the program, registered after the wrapper was made, writes N
  documents (and N facts); one line per call: "doc ok", "fact ok" or "doc refused <error>"...
- thread: a non-daemon thread writes N documents from 1 s after the main code has returned.
- fork: the store is opened and the wrapper made, then the process forks (FORK_WITH=os or
  multiprocessing); the child writes N documents (and facts), one line per call, and ends
  normally; the parent prints "child exit <code>" and "holds <ids>": what the store (on FAISS,
  the index folder) then holds.
"""
import atexit
import logging
import os
import sys
import threading
import time

from langchain_core.documents import Document

from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory

logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
mode, org, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
provider = VectorStoreFactory.get_provider()


def stored_ids():
    hits = provider.similarity_search("*", k=1000, org_id=org)
    return sorted(d.metadata.get("__doc_id__") or d.id for d in hits)


if mode == "ids":
    print(" ".join(stored_ids()))
    sys.exit(0)

provider.get_store(org)  # the client exists before anything else happens
wrapper = sf.CachingVectorProvider(provider)
graph = None
if os.environ.get("KG_DIR"):
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    graph = sf.CachingKGraph(DuckSqliteGraph(os.environ["KG_DIR"]))


def outcome(kind, call):
    try:
        call()
        print(kind, "ok", flush=True)
    except Exception as e:  # noqa: BLE001  (the outcome is the output)
        print(kind, f"refused {type(e).__name__}: {e}", flush=True)


def write(prefix, pause=0.0):
    for i in range(n):
        outcome("doc", lambda: wrapper.add_documents(
            [Document(page_content=f"{prefix} note {i}", metadata={"org_id": org})], ids=[f"{prefix}{i}"], org_id=org))
        if graph is not None:
            outcome("fact", lambda: graph.upsert_fact(f"{prefix}{i}", "noted_by", org, {"org_id": org, "user_id": "u1"}))
        time.sleep(pause)


if mode == "atexit":
    atexit.register(write, "exit")
elif mode == "thread":
    threading.Thread(target=lambda: (time.sleep(1.0), write("late", 0.2))).start()
elif mode == "fork":
    def child():
        write("child")
        sys.exit(0)

    if os.environ.get("FORK_WITH") == "multiprocessing":
        import multiprocessing

        proc = multiprocessing.get_context("fork").Process(target=child)
        proc.start()
        proc.join()
        code = proc.exitcode
    else:
        pid = os.fork()
        if pid == 0:
            child()
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(f"child exit {code}", flush=True)
    if os.environ.get("FAISS_INDEX_PATH"):  # the child's writes are in the folder, not in this index
        from langchain_community.vectorstores import FAISS

        saved = FAISS.load_local(os.environ["FAISS_INDEX_PATH"], provider.get_store().embeddings,
                                 allow_dangerous_deserialization=True)
        print("holds", " ".join(sorted(saved.index_to_docstore_id.values())), flush=True)
    else:
        print("holds", " ".join(stored_ids()), flush=True)
