"""FAISS index folders (index.faiss beside index.pkl) as every writer saves them and every reader loads them:
a save never leaves one file old and the other new, works where the folder cannot be moved (a mount point, a
parent this process may not write), keeps the files' permissions, and fails loudly with the old pair in place;
a load reads one save, and a pair left disagreeing loads what both files hold."""
import itertools
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

from tests.agents.memory.conftest import make_provider, memenv, openai_env  # noqa: F401  (fixtures)

EMB = DeterministicFakeEmbedding(size=8)
OLD = ["old 0", "old 1", "old 2"]
# Another user and a group of which it may or may not be a member (numbers only: no account is needed).
USER, GROUP = 4242, 4343

# Put first in a child: a tmpfs mounted at $VOLUME (and bound at $ALSO, the same volume under another parent)
# in a mount namespace of the child's own, which its own children share and which ends with them.
VOLUME = r"""
import ctypes, os
if os.environ.get("VOLUME"):
    _libc = ctypes.CDLL(None, use_errno=True)
    def _check(result, what):
        if result != 0:
            raise OSError(ctypes.get_errno(), what)
    _check(_libc.unshare(0x00020000), "unshare(CLONE_NEWNS)")
    _check(_libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None), "make / private")
    for _path in filter(None, [os.environ["VOLUME"], os.environ.get("ALSO")]):
        os.makedirs(_path, exist_ok=True)
    _check(_libc.mount(b"tmpfs", os.fsencode(os.environ["VOLUME"]), b"tmpfs", 0, b"mode=0755"), "mount tmpfs")
    if os.environ.get("ALSO"):
        _check(_libc.mount(os.fsencode(os.environ["VOLUME"]), os.fsencode(os.environ["ALSO"]), None, 4096, None),
               "bind")
"""

# Run as another user from here on ($AS_USER "uid:gid[:group...]"): the interpreter's own files are not
# readable by that user, so everything the rest of the child needs is imported before.
BECOME = r"""
import json, pickle, shutil, stat, tempfile
def become():
    if os.environ.get("AS_USER"):
        uid, gid, *groups = [int(x) for x in os.environ["AS_USER"].split(":")]
        os.setgroups(groups)
        os.setgid(gid)
        os.setuid(uid)
"""

# The child saves the folder once (OLD), arms a hook that kills it mid-save, then
# writes "new 0" through one of the writers. `write_index`: killed right after
# the vector file is written; `second_move`: killed before a second rename.
# Before that write: $LEFTOVER plants what a killed save leaves in the folder,
# $AS_USER switches to another user. With $REPORT the child prints the folder's
# state last (a tmpfs of the child's own is gone once it ends).
CHILD = VOLUME + BECOME + r"""
import signal, sys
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
    if os.environ.get("LEFTOVER"):
        left = os.path.join(folder, ".faiss-save-k1ll3d00")
        os.makedirs(left)
        with open(os.path.join(left, "index.faiss"), "wb") as f:
            f.write(b"partial")
    become()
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
    folder = str(t._index_path)
    for text in OLD:
        t.add(text)
    t.persist_index()
    print(folder, flush=True)
    t.add("new 0")
    arm()
    t.persist_index()
else:
    folder = os.environ["FAISS_INDEX_PATH"]
    P.store = FAISS.from_texts(OLD, EMB, metadatas=[dict(META) for _ in OLD], ids=[f"old{i}" for i in range(3)])
    if not os.environ.get("SEEDED"):
        P.store.save_local(folder)
    print(folder, flush=True)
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
if os.environ.get("REPORT"):
    emb = c._SimpleEmbeddings(8) if mode == "thread" else EMB
    s = FAISS.load_local(folder, emb, allow_dangerous_deserialization=True)
    ids = list(s.index_to_docstore_id.values())
    whole = s.index.ntotal == len(ids) and set(ids) == set(s.docstore._dict)
    print(json.dumps({"texts": sorted(s.docstore.search(i).page_content for i in ids) if whole else None,
                      "entries": sorted(os.listdir(folder)), "mount": os.path.ismount(folder)}))
"""


def pair_texts(folder, embeddings=EMB):
    """The texts of a saved folder whose two files agree (the test fails otherwise)."""
    store = FAISS.load_local(str(folder), embeddings, allow_dangerous_deserialization=True)
    ids = list(store.index_to_docstore_id.values())
    assert store.index.ntotal == len(ids) and set(ids) == set(store.docstore._dict), "index.faiss and index.pkl disagree"
    return sorted(store.docstore.search(i).page_content for i in ids)


def child_env(tmp, mode, hook="none", **more):
    (tmp / "empty.toml").write_text("")
    env = {"MODE": mode, "HOOK": hook, "DATA_DIR": str(tmp / "data"), "VARNHOLT_CONFIG": str(tmp / "empty.toml"),
           "FAISS_INDEX_PATH": str(tmp / "faiss_index"), "VECTORSTORE_PROVIDER": "hashfaiss",
           "ANONYMIZED_TELEMETRY": "False"}
    env.update({k: str(v) for k, v in more.items()})
    return env


@pytest.fixture
def open_tmp():
    """A folder every user may enter (pytest's own is private to root), for children run as another user."""
    folder = tempfile.mkdtemp(prefix="vh-faiss-")
    os.chmod(folder, 0o755)
    yield Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("hook", ["write_index", "second_move"])
@pytest.mark.parametrize("mode", ["thread", "cache", "user"])
def test_a_save_killed_midway_leaves_the_old_or_the_new_pair(run_python, tmp_path, mode, hook):
    done = run_python(CHILD, env=child_env(tmp_path, mode, hook), timeout=120)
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
    done = run_python(CHILD, env=child_env(tmp_path, "cache", FAISS_INDEX_PATH=folder, SEEDED=1))
    assert done.returncode == 0, done.stderr[-3000:]
    assert (folder / "notes.txt").read_text() == "mine"
    assert pair_texts(folder) == sorted(OLD + ["new 0"])


def thread_folder(data):
    return os.path.join(data, "memory_cache", "threads", "org_o1", "u1", "t1", "faiss.idx")


@pytest.mark.parametrize("mode", ["thread", "cache", "user"])
def test_a_mount_point_is_saved_in_place_and_a_killed_saves_leftover_is_cleared(run_python, tmp_path, mode):
    # The index folder is a volume of its own (a tmpfs), which no rename can move; a killed save left a
    # temporary in it.
    env = child_env(tmp_path, mode, LEFTOVER=1, REPORT=1)
    env["VOLUME"] = thread_folder(env["DATA_DIR"]) if mode == "thread" else env["FAISS_INDEX_PATH"]
    done = run_python(CHILD, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    state = json.loads(done.stdout.splitlines()[-1])
    assert state == {"texts": sorted(OLD + ["new 0"]), "entries": ["index.faiss", "index.pkl"], "mount": True}


@pytest.mark.parametrize("mode", ["cache", "user"])
def test_a_folder_whose_parent_this_user_may_not_write_is_saved_in_place(run_python, open_tmp, mode):
    # The folder belongs to the writing user, its parent (and the rest of the data folder) does not.
    env = child_env(open_tmp, mode, AS_USER=f"{USER}:{USER}", FAISS_INDEX_PATH=open_tmp / "parent" / "idx")
    parent = open_tmp / "parent"
    parent.mkdir()
    folder = parent / "idx"
    FAISS.from_texts(OLD, EMB, metadatas=[{"user_id": "u1", "org_id": "o1", "role_level": 0}] * 3,
                     ids=[f"old{i}" for i in range(3)]).save_local(str(folder))
    for path in [folder, *folder.iterdir()]:
        os.chown(path, USER, USER)
    done = run_python(CHILD, env={**env, "SEEDED": "1"}, timeout=120, cwd=open_tmp)
    assert done.returncode == 0, done.stderr[-3000:]
    assert pair_texts(folder) == sorted(OLD + ["new 0"])
    assert sorted(os.listdir(folder)) == ["index.faiss", "index.pkl"] and sorted(os.listdir(parent)) == ["idx"]


def test_a_leftover_of_a_killed_save_does_not_keep_a_folder_from_being_switched(run_python, tmp_path):
    folder = tmp_path / "faiss_index"
    store_of(OLD).save_local(str(folder))
    before = os.stat(folder).st_ino
    done = run_python(CHILD, env=child_env(tmp_path, "cache", LEFTOVER=1, SEEDED=1), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert pair_texts(folder) == sorted(OLD + ["new 0"]) and sorted(os.listdir(folder)) == ["index.faiss", "index.pkl"]
    assert os.stat(folder).st_ino != before  # switched in one step, not file by file


def owned(path, mode, uid=USER, gid=GROUP):
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def looks(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


@pytest.mark.parametrize("layout", ["own folder", "shared folder"])
@pytest.mark.parametrize("writer, folder_mode, file_mode, expect_gid, expect_mode", [
    ("root", 0o2750, 0o600, GROUP, 0o600),  # root keeps the owner too
    (f"{USER}:{USER}:{GROUP}", 0o2750, 0o640, GROUP, 0o640),  # the owner, a member of the folder's group
    (f"{USER}:{USER}", 0o2750, 0o640, GROUP, 0o640),  # not a member: files made in the folder take its group
    (f"{USER}:{USER}", 0o750, 0o640, USER, 0o600),  # ... unless they don't: then no group bits for its own group
])
def test_a_save_keeps_the_files_owner_group_and_mode(run_python, open_tmp, layout, writer, folder_mode, file_mode,
                                                     expect_gid, expect_mode):
    folder = open_tmp / "idx"
    FAISS.from_texts(OLD, EMB, metadatas=[{"user_id": "u1", "org_id": "o1", "role_level": 0}] * 3,
                     ids=[f"old{i}" for i in range(3)]).save_local(str(folder))
    if layout == "shared folder":  # saved in place
        (folder / "notes.txt").write_text("mine")
    owned(open_tmp, 0o777)  # the writer may switch the folder
    owned(folder, folder_mode)
    for name in ("index.faiss", "index.pkl"):
        owned(folder / name, file_mode)
    env = child_env(open_tmp, "cache", FAISS_INDEX_PATH=folder, SEEDED=1)
    if writer != "root":
        env["AS_USER"] = writer
    done = run_python(CHILD, env=env, timeout=120, cwd=open_tmp)
    assert done.returncode == 0, done.stderr[-3000:]
    assert pair_texts(folder) == sorted(OLD + ["new 0"])
    for name in ("index.faiss", "index.pkl"):
        assert looks(folder / name) == (USER, expect_gid, expect_mode), name
    assert looks(folder) == (USER, GROUP, folder_mode)


# ---------------------------------------------------------------------------
# The kit itself, through the probe module
# ---------------------------------------------------------------------------

def store_of(texts, **meta):
    return FAISS.from_texts(texts, EMB, metadatas=[dict(meta) for _ in texts], ids=list(texts))


def temporaries(folder):
    folder = str(folder)
    beside = [n for n in os.listdir(os.path.dirname(folder)) if n.startswith(".faiss-")]
    inside = [n for n in os.listdir(folder) if n.startswith(".faiss-")] if os.path.isdir(folder) else []
    return beside + inside


def unpicklable_store():
    store = store_of(["new 0"])
    store.docstore.search("new 0").metadata["handler"] = lambda: None
    return store


@pytest.mark.parametrize("layout", ["own folder", "shared folder"])
def test_a_failed_save_raises_naming_the_folder_and_keeps_the_old_pair(tmp_path, layout):
    from varnholt._interop_probe import faiss_save

    folder = tmp_path / "idx"
    store_of(OLD).save_local(str(folder))
    if layout == "shared folder":
        (folder / "notes.txt").write_text("mine")
    with pytest.raises(RuntimeError, match=f"^Cannot save the FAISS index at '{folder}': ") as failed:
        faiss_save(unpicklable_store(), str(folder))
    assert failed.value.__cause__ is not None
    assert pair_texts(folder) == OLD and not temporaries(folder)


def test_a_save_the_system_refuses_is_an_oserror_naming_the_folder(run_python, open_tmp):
    # Neither the folder nor its parent may be written by the user that saves.
    folder = open_tmp / "idx"
    store_of(OLD).save_local(str(folder))
    code = VOLUME + BECOME + r"""
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_save
store = FAISS.from_texts(["new 0"], DeterministicFakeEmbedding(size=8))
become()
try:
    faiss_save(store, os.environ["FOLDER"])
except OSError as e:
    print(type(e).__name__, e.errno, e.strerror)
"""
    done = run_python(code, env={"AS_USER": f"{USER}:{USER}", "FOLDER": str(folder)}, timeout=60, cwd=open_tmp)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith(f"PermissionError 13 Cannot save the FAISS index at '{folder}': Permission denied")
    assert pair_texts(folder) == OLD and not temporaries(folder)


def test_an_in_place_save_whose_second_rename_fails_puts_the_first_file_back(tmp_path, monkeypatch):
    from varnholt._interop_probe import faiss_save

    folder = tmp_path / "idx"
    store_of(OLD).save_local(str(folder))
    (folder / "notes.txt").write_text("mine")  # saved in place
    real, moves = os.replace, []

    def replace(src, dst, *a, **k):
        moves.append(dst)
        if len(moves) == 2:
            raise OSError(28, "No space left on device", dst)
        return real(src, dst, *a, **k)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError, match="Cannot save the FAISS index at") as failed:
        faiss_save(store_of(OLD + ["new 0"]), str(folder))
    monkeypatch.undo()
    assert failed.value.errno == 28
    assert pair_texts(folder) == OLD and not temporaries(folder)


@pytest.mark.parametrize("layout", ["own folder", "shared folder"])
def test_a_folder_reached_through_a_link_stays_a_link(tmp_path, layout):
    from varnholt._interop_probe import faiss_load, faiss_save

    target, link = tmp_path / "disk" / "idx", tmp_path / "idx"
    store_of(OLD).save_local(str(target))
    if layout == "shared folder":
        (target / "notes.txt").write_text("mine")
    link.symlink_to(target)
    faiss_save(store_of(OLD + ["new 0"]), str(link))
    assert link.is_symlink() and pair_texts(target) == sorted(OLD + ["new 0"])
    assert faiss_load(FAISS, str(link), EMB).index.ntotal == 4


def test_a_new_folder_gets_what_the_process_gives_new_folders(tmp_path):
    from varnholt._interop_probe import faiss_save

    folder = tmp_path / "made" / "idx"
    old = os.umask(0o027)
    try:
        faiss_save(store_of(OLD), str(folder))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o750
    assert [stat.S_IMODE(os.stat(folder / n).st_mode) for n in ("index.faiss", "index.pkl")] == [0o640, 0o640]
    assert pair_texts(folder) == OLD


def test_a_store_is_built_by_the_given_class_with_keyword_arguments(tmp_path):
    from varnholt._interop_probe import faiss_load, faiss_save

    class Mine(FAISS):
        pass

    faiss_save(store_of(OLD, user_id="u1"), str(tmp_path / "idx"), several_writers=True)
    store = faiss_load(Mine, str(tmp_path / "idx"), EMB, normalize_L2=True)
    assert type(store) is Mine and store._normalize_L2 is True
    assert sorted(d.page_content for d in store.similarity_search("old", k=5)) == OLD


# A writer saving two stores in turn, as fast as it can, until told to stop; wide vectors make each file
# take a while to read.
SAVER = r"""
import os, sys
import numpy as np
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_save

rng = np.random.default_rng(7)
def store(n, tag):
    texts = [f"{tag} {i}" for i in range(n)]
    vectors = rng.random((n, 1536), dtype=np.float32)
    return FAISS.from_embeddings(list(zip(texts, vectors.tolist())), DeterministicFakeEmbedding(size=1536),
                                 ids=texts)
stores = [store(1500, "a"), store(1499, "b")]
path, stop = os.environ["FOLDER"], os.environ["STOP"]
faiss_save(stores[0], path)
print("ready", flush=True)
i = 0
while not os.path.exists(stop):
    i += 1
    faiss_save(stores[i % 2], path)
print(i, flush=True)
"""


def test_a_load_reads_both_files_of_one_save(run_python, tmp_path, caplog):
    from varnholt._interop_probe import faiss_load

    folder, stop = tmp_path / "idx", tmp_path / "stop"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    env.update(FOLDER=str(folder), STOP=str(stop))
    saver = subprocess.Popen([sys.executable, "-c", SAVER], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=tmp_path)
    try:
        assert saver.stdout.readline().strip() == "ready", saver.stderr.read()[-3000:]
        caplog.set_level("WARNING", logger="varnholt._interop_probe")
        sizes = []
        for _ in range(40):
            store = faiss_load(FAISS, str(folder), DeterministicFakeEmbedding(size=1536))
            sizes.append(store.index.ntotal)
    finally:
        stop.touch()
        out, err = saver.communicate(timeout=60)
    assert saver.returncode == 0, err[-3000:]
    assert int(out.split()[-1]) > 0  # the saver kept saving while the loads ran
    assert [r.getMessage() for r in caplog.records if "disagrees" in r.getMessage()] == []
    assert set(sizes) <= {1500, 1499}


def test_a_pair_left_by_an_in_place_save_killed_between_its_renames_loads_and_is_made_whole(run_python, tmp_path):
    # On a volume: killed between the two renames, then a new process loads (the last whole save, with a
    # warning) and saves a whole pair, clearing the killed save's temporary.
    env = child_env(tmp_path, "cache", "second_move", VOLUME=tmp_path / "faiss_index")
    code = VOLUME + r"""
import json, subprocess, sys
killed = subprocess.run([sys.executable, "-c", os.environ["CHILD"]], capture_output=True, text=True,
                        env=dict(os.environ, VOLUME=""))
after = r'''
import json, logging, os
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_load, faiss_save
logging.basicConfig(level=logging.WARNING)
folder = os.environ["FAISS_INDEX_PATH"]
left = sorted(os.listdir(folder))
store = faiss_load(FAISS, folder, DeterministicFakeEmbedding(size=8))
faiss_save(store, folder)
s = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
print(json.dumps({"left": left, "loaded": store.index.ntotal, "saved": sorted(d.page_content for d in s.docstore._dict.values()),
                  "entries": sorted(os.listdir(folder)), "vectors": s.index.ntotal}))
'''
env = dict(os.environ, VOLUME="")
later = subprocess.run([sys.executable, "-c", after], capture_output=True, text=True, env=env)
print(json.dumps({"killed": killed.returncode, "later": later.returncode, "out": later.stdout, "err": later.stderr}))
"""
    done = run_python(code, env={**env, "CHILD": CHILD}, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["killed"] == -signal.SIGKILL and result["later"] == 0, result["err"][-3000:]
    state = json.loads(result["out"].splitlines()[-1])
    assert [n for n in state["left"] if n.startswith(".faiss-save-")], state  # the killed save's temporary
    # The two files are of two saves: the old pair is read whole, its vectors from the killed save's second
    # name for them.
    assert "was left mid-save (its two files are of two saves); loaded the previous save" in result["err"]
    assert "disagrees with its document map" not in result["err"]
    assert state["loaded"] == 3 and state["saved"] == OLD and state["vectors"] == 3
    assert state["entries"] == ["index.faiss", "index.pkl"]


# A process that tries to claim the folder $FOLDER for writing.
CLAIM = """
import os
from varnholt._interop_probe import faiss_claim
faiss_claim(os.environ["FOLDER"])
print("claimed")
"""

# Folders named by a number, each used by one test only: the process knows a relative path by the folder it
# first led to.
FOLDER_NUMBERS = itertools.count(7)


def name_the_index(how, env, tmp_path, seeded):
    """Set FAISS.INDEX_PATH as `how` spells it for the seeded index folder; returns the folder the provider loads
    and the one the writers must save and claim (None: they save nothing)."""
    if how == "white space alone":  # unset for the writers; the provider takes DATA_DIR/faiss_index
        data = Path(os.environ["DATA_DIR"]) / "faiss_index"
        shutil.copytree(seeded, data)
        env.setenv("FAISS_INDEX_PATH", " \t\n")
        return data, None
    if how == "TOML integer":  # a folder of the working folder named by a number: read by its text
        number = next(FOLDER_NUMBERS)
        shutil.copytree(seeded, tmp_path / str(number))
        env.delenv("FAISS_INDEX_PATH")
        Path(os.environ["VARNHOLT_CONFIG"]).write_text(f"[FAISS]\nindex_path = {number}\n")
        return tmp_path / str(number), tmp_path / str(number)
    env.setenv("FAISS_INDEX_PATH", {"trailing space": "{} ", "leading newline and tab": "\n\t{}"}[how].format(seeded))
    return seeded, seeded


def write_through(writer, env, tmp_path, request):
    """One record written through `writer` (saved as it saves, if at all); its id in the index."""
    if writer == "caching layer":
        from langchain_core.documents import Document

        from varnholt.cache.stashfront import CachingVectorProvider
        from varnholt.vectorstores.factory import VectorStoreFactory

        cached = CachingVectorProvider(VectorStoreFactory.get_provider())
        cached.add_documents([Document(page_content="a cached note", metadata={"org_id": "o1"})], ids=["cached"],
                             org_id="o1")
        return "cached"
    if writer == "user tier":
        from varnholt.agents.memory.personrecall import Personrecall

        return Personrecall("u1", "o1").add_semantic_item("a note of the user")
    from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

    env.setattr(DuckSqliteGraph, "_instance", None)
    graph = DuckSqliteGraph(str(tmp_path / "kg"))
    request.addfinalizer(graph.conn.close)
    fact = graph.upsert_fact("alice", "likes", "tea", {"user_id": "u1", "org_id": "o1"})
    graph._save_mirror()  # as the caching layer's flush does after each batch
    return fact


@pytest.mark.parametrize("how", ["trailing space", "leading newline and tab", "TOML integer", "white space alone"])
@pytest.mark.parametrize("writer", ["caching layer", "user tier", "graph mirror"])
def test_every_writer_saves_and_claims_the_folder_the_provider_loads(openai_env, memenv, tmp_path, request,
                                                                     run_python, writer, how):
    from varnholt.vectorstores.factory import VectorStoreFactory
    from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

    make_provider("faiss", memenv, tmp_path, request.addfinalizer)
    loaded, saved = name_the_index(how, memenv, tmp_path, tmp_path / "faiss_index")

    def ids_in(folder):
        return set(FAISS.load_local(str(folder), EMB, allow_dangerous_deserialization=True).index_to_docstore_id.values())

    def wait(cond, timeout=30.0):
        end = time.monotonic() + timeout
        while not cond() and time.monotonic() < end:
            time.sleep(0.02)
        return cond()

    memenv.setattr(FAISSVectorStoreProvider, "_instance", None)
    store = VectorStoreFactory.get_provider().get_store()
    assert ids_in(loaded) == set(store.index_to_docstore_id.values()) == {"seed"}
    written = write_through(writer, memenv, tmp_path, request)
    # The caching layer delivers (and saves) from its flush thread.
    assert wait(lambda: written in store.index_to_docstore_id.values())
    if saved is not None:
        assert wait(lambda: written in ids_in(saved))
    # A fresh provider (as the next run builds it) loads what was saved, from the folder the writers wrote.
    memenv.setattr(FAISSVectorStoreProvider, "_instance", None)
    fresh = VectorStoreFactory.get_provider().get_store()
    assert set(fresh.index_to_docstore_id.values()) == ({"seed", written} if saved else {"seed"})
    # No folder (nor lock file) named with the white space: the paths as read left nothing beside the index.
    assert [name for name in os.listdir(tmp_path) if name != name.strip()] == []
    # This process writes the folder: another one is refused it; where nothing is saved, nothing is claimed.
    claim = run_python(CLAIM, env={"FOLDER": str(loaded)})
    if saved is not None:
        assert claim.returncode != 0 and "another process writes it" in claim.stderr, claim.stderr[-2000:]
    else:
        assert claim.returncode == 0 and claim.stdout.split() == ["claimed"], claim.stderr[-2000:]
