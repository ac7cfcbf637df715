"""FAISS index folders (index.faiss beside index.pkl) as every writer saves them and every reader loads them:
a save never leaves one file old and the other new, and a pair left disagreeing loads what both files hold."""
import os

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

EMB = DeterministicFakeEmbedding(size=8)
OLD = ["old 0", "old 1", "old 2"]

# The child saves the folder once (OLD), arms a hook that kills it mid-save, then
# writes "new 0" through one of the writers. `write_index`: killed right after
# the vector file is written; `second_move`: killed before a second rename.
CHILD = r"""
import os, signal, sys
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore

EMB = DeterministicFakeEmbedding(size=8)
mode, hook, data = os.environ["MODE"], os.environ["HOOK"], os.environ["DATA_DIR"]
OLD = ["old 0", "old 1", "old 2"]
META = {"user_id": "u1", "org_id": "o1", "role_level": 0}


def arm():
    import faiss
    if hook == "none":
        return
    if hook == "write_index":
        real = faiss.write_index
        def write_then_die(*a):
            real(*a)
            os.kill(os.getpid(), signal.SIGKILL)
        faiss.write_index = write_then_die
        return
    moves = []
    for name in ("replace", "rename"):
        def moving(src, dst, *a, _real=getattr(os, name), **k):
            moves.append(dst)
            if len(moves) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
            return _real(src, dst, *a, **k)
        setattr(os, name, moving)


class P(VectorStore):
    store = None
    def get_store(self, org_id=None, **kwargs):
        return P.store


if mode == "thread":
    from varnholt.agents.memory import convorecall as c
    c.Convorecall._EMBEDDINGS = c._SimpleEmbeddings(8)
    t = c.Convorecall(user_id="u1", thread_id="t1", org_id="o1")
    for text in OLD:
        t.add(text)
    t.persist_index()
    print(t._index_path, flush=True)
    t.add("new 0")
    arm()
    t.persist_index()
else:
    P.store = FAISS.from_texts(OLD, EMB, metadatas=[dict(META) for _ in OLD], ids=[f"old{i}" for i in range(3)])
    P.store.save_local(os.environ["FAISS_INDEX_PATH"])
    print(os.environ["FAISS_INDEX_PATH"], flush=True)
    if mode == "cache":
        from varnholt.cache.stashfront import CachingVectorProvider
        w = CachingVectorProvider(P())
        arm()
        w._flush_docs([("add", Document(page_content="new 0", metadata=dict(META)), "new0", False, {})])
    else:
        from varnholt.vectorstores.factory import VectorStoreFactory
        VectorStoreFactory.register_provider("hashfaiss")(P)
        from varnholt.agents.memory.personrecall import Personrecall
        u = Personrecall("u1", "o1")
        arm()
        u.add_semantic_item("new 0")
print("saved", flush=True)
"""


def pair_texts(folder, embeddings=EMB):
    """The texts of a saved folder whose two files agree (the test fails otherwise)."""
    store = FAISS.load_local(str(folder), embeddings, allow_dangerous_deserialization=True)
    ids = list(store.index_to_docstore_id.values())
    assert store.index.ntotal == len(ids) and set(ids) == set(store.docstore._dict), "index.faiss and index.pkl disagree"
    return sorted(store.docstore.search(i).page_content for i in ids)


@pytest.mark.parametrize("hook", ["write_index", "second_move"])
@pytest.mark.parametrize("mode", ["thread", "cache", "user"])
def test_a_save_killed_midway_leaves_the_old_or_the_new_pair(run_python, tmp_path, mode, hook):
    (tmp_path / "empty.toml").write_text("")
    env = {"MODE": mode, "HOOK": hook, "DATA_DIR": str(tmp_path / "data"), "VARNHOLT_CONFIG": str(tmp_path / "empty.toml"),
           "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"), "VECTORSTORE_PROVIDER": "hashfaiss",
           "ANONYMIZED_TELEMETRY": "False"}
    done = run_python(CHILD, env=env, timeout=120)
    assert done.returncode in (0, -9), done.stderr[-3000:]
    folder = done.stdout.splitlines()[0]
    if mode == "thread":
        from varnholt.agents.memory.convorecall import _SimpleEmbeddings
        texts = pair_texts(folder, _SimpleEmbeddings(8))
    else:
        texts = pair_texts(folder)
    assert texts in (OLD, sorted(OLD + ["new 0"]))
    assert not [p for p in os.listdir(os.path.dirname(folder)) if p.startswith(".faiss-") and "ready" in p]


def test_a_folder_holding_other_files_keeps_them(run_python, tmp_path):
    # The save of the caching layer into a folder that is not the index's alone.
    folder = tmp_path / "shared"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")
    (tmp_path / "empty.toml").write_text("")
    code = CHILD.replace("P.store.save_local(os.environ[\"FAISS_INDEX_PATH\"])", "pass")
    done = run_python(code, env={"MODE": "cache", "HOOK": "none", "DATA_DIR": str(tmp_path / "data"),
                                 "VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "FAISS_INDEX_PATH": str(folder)})
    assert done.returncode == 0, done.stderr[-3000:]
    assert (folder / "notes.txt").read_text() == "mine"
    assert pair_texts(folder) == sorted(OLD + ["new 0"])
