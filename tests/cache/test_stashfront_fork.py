"""A wrapper made before os.fork() (a pre-forking server, multiprocessing's fork start method):
the child's writes are delivered by a flush thread of its own, or refused at the call where the
provider's client cannot cross a fork."""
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
