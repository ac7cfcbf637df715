"""A wrapper made before os.fork() (a pre-forking server, multiprocessing's fork start method):
the child's writes are delivered by a flush thread of its own, or refused at the call where the
provider's client cannot cross a fork."""
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize(
    "kind, fork_with, facts",
    [("faiss", "os", True), ("faiss", "multiprocessing", False), ("chroma", "os", False),
     ("milvus-lite", "os", False)],
)
def test_a_forked_child_delivers_its_own_writes_or_refuses_them(lifecycle, tmp_path, kind, fork_with, facts):
    env = lifecycle.env(kind, FORK_WITH=fork_with, **({"KG_DIR": str(tmp_path / "kg")} if facts else {}))
    r = lifecycle.run(env, "fork", n=5)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert "child exit 0" in lines, r.stderr[-3000:]  # it ends normally
    docs = [line[4:] for line in lines if line.startswith("doc ")]
    held = next(line for line in lines if line.startswith("holds")).split()[1:]
    written = [f"child{i}" for i in range(5)]
    if kind == "faiss":
        # the index is the parent's copy; the child saves the folder (the parent never wrote it)
        assert docs == ["ok"] * 5 and set(written) <= set(held)
    else:
        # the client belongs to the parent: each write says so, and nothing is stored
        assert len(docs) == 5 and all(d.startswith("refused RuntimeError") and "forked" in d and "after the fork" in d
                                      for d in docs), docs
        assert not set(written) & set(held)
    if facts:
        # the outbox (DuckDB, its file lock) is the parent's
        fact_lines = [line[5:] for line in lines if line.startswith("fact ")]
        assert len(fact_lines) == 5 and all("CachingKGraph's fact outbox" in f and "after the fork" in f
                                            for f in fact_lines), fact_lines


HELD_AT_FORK_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.base import VectorStore

    parent = os.getpid()
    in_store, release = threading.Event(), threading.Event()

    class Provider(VectorStore):
        def get_store(self, org_id=None, **kwargs):
            return self
        def add_documents(self, documents, ids=None, allow_update=False, **kwargs):
            if os.getpid() == parent and "p0" in ids:
                in_store.set()
                release.wait()
            with open(os.environ["DOC_LOG"], "a") as fh:
                fh.write("".join(i + "\\n" for i in ids))
        def similarity_search(self, query, k=4, **kwargs):
            return []

    def doc(i):
        return [Document(page_content="note " + i, metadata={"org_id": "o1"})]

    w = sf.CachingVectorProvider(Provider())
    w.add_documents(doc("p0"), ids=["p0"], org_id="o1")
    in_store.wait()  # the parent's flush thread is inside the store with p0 ...
    w.add_documents(doc("p1"), ids=["p1"], org_id="o1")  # ... and p1 waits in its queue
    w.similarity_search("note", k=3, org_id="o1")  # an answer in the query cache
    inside = threading.Event()
    def hold(key):
        inside.set()
        release.wait()
        return False
    threading.Thread(target=w._qcache.invalidate_if, args=(hold,), daemon=True).start()
    inside.wait()  # another thread of the parent holds the query cache's lock
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        w.add_documents(doc("c0"), ids=["c0"], org_id="o1")
        print("child sees", [d.page_content for d in w.similarity_search("note c0", k=3, org_id="o1")], flush=True)
        sys.exit(0)
    release.set()
    print("child exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    """
)


def test_a_forked_child_has_state_of_its_own_and_delivers_only_its_own_writes(cache_env, tmp_path):
    # At the fork, the parent's flush thread is inside the store and another of its threads
    # holds the query cache's lock: neither exists in the child.
    env = dict(os.environ, DOC_LOG=str(tmp_path / "docs.log"))
    r = subprocess.run([sys.executable, "-c", HELD_AT_FORK_CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "child exit 0" in r.stdout.splitlines(), (r.stdout, r.stderr[-3000:])
    # its own write first, then what the parent had staged before the fork
    assert "child sees ['note c0', 'note p0', 'note p1']" in r.stdout.splitlines()
    # the parent's writes are delivered once, by the parent; the child's by the child
    assert sorted((tmp_path / "docs.log").read_text().split()) == ["c0", "p0", "p1"]
