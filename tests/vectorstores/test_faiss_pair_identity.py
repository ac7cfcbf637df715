"""A FAISS folder's files are known by what they hold: each save's pair carries a token of its own, so a copy
loaded before another process saved is refused, a save copies pieces only from the file this store's last save
wrote, and only while those bytes are still the ones written, on a file system whose times count whole seconds
(set back here by hand, as such a file system would report them) as on any other. A pair whose id map and
document map disagree loads only what can be paired with certainty."""
import json
import logging
import os
import pickle

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding

from tests.vectorstores.test_faiss_folders import VOLUME, pair_texts

EMB = DeterministicFakeEmbedding(size=8)


def store_of(texts, ids):
    return FAISS.from_texts(list(texts), EMB, metadatas=[{"n": i} for i in range(len(texts))], ids=list(ids))


# Put first in a child: an ext4 file system made with 128-byte inodes (whose times count whole seconds, as on FAT,
# HFS+ and several NFS and SMB servers) mounted at $DISK, its image kept on a tmpfs at $VOLUME, both in the mount
# namespace of the child's own (see VOLUME), which its own children share and which ends with them.
WHOLE_SECONDS = VOLUME + r"""
import shutil, subprocess
_image = os.path.join(os.environ["VOLUME"], "disk.img")
with open(_image, "wb") as _f:
    _f.truncate(64 << 20)
_path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
subprocess.run([shutil.which("mkfs.ext4", path=_path), "-q", "-F", "-I", "128", _image], check=True,
               capture_output=True)
os.makedirs(os.environ["DISK"], exist_ok=True)
subprocess.run([shutil.which("mount", path=_path), "-o", "loop", _image, os.environ["DISK"]], check=True,
               capture_output=True)
"""


def whole_seconds(tmp_path, **more):
    """The environment of a WHOLE_SECONDS child; one hash seed for it and its children, so that the same documents
    give files of one size in every process (the order of a set then is the same)."""
    return {"VOLUME": str(tmp_path / "volume"), "DISK": str(tmp_path / "disk"), "PYTHONHASHSEED": "0", **more}


# Process "a" writes document "doc" as each text of $SAVES (same length each time), saving after each, then ends;
# a file system of whole seconds shows each save with the time of the folder's first one (set back by hand: the
# processes take longer than one second to start).
WRITER = r"""
import os
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_load, faiss_save
folder, second = os.environ["FOLDER"], int(os.environ["SECOND"])
for version in os.environ["SAVES"].split(","):
    store = faiss_load(FAISS, folder, DeterministicFakeEmbedding(size=8))  # each save pickles all: one layout
    store.delete(["doc"])
    store.add_texts([version], metadatas=[{"n": 0}], ids=["doc"])
    faiss_save(store, folder)
    for name in ("index.faiss", "index.pkl"):
        os.utime(os.path.join(folder, name), ns=(second, second))
"""

# Process "b" loads the folder, then (once told) would write it.
READER = r"""
import os, sys
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_claim, faiss_load
folder = os.environ["FOLDER"]
store = faiss_load(FAISS, folder, DeterministicFakeEmbedding(size=8))
print("loaded", flush=True)
sys.stdin.readline()
try:
    faiss_claim(folder)
    print("claimed", flush=True)
except RuntimeError as e:
    print("refused", e, flush=True)
"""

# "a" saves twice and ends, "b" loads, "a" saves twice more and ends (the file system handing out the inode
# numbers of the pair "b" loaded again), "b" would write.
STALE = WHOLE_SECONDS + r"""
import json, sys
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
folder = os.path.join(os.environ["DISK"], "idx")
env = dict(os.environ, FOLDER=folder)
FAISS.from_texts(["text v0", "other"], DeterministicFakeEmbedding(size=8), metadatas=[{"n": 0}, {"n": 1}],
                 ids=["doc", "other"]).save_local(folder)
env["SECOND"] = str(os.stat(os.path.join(folder, "index.pkl")).st_mtime_ns)
run = lambda code, saves: subprocess.run([sys.executable, "-c", code], env=dict(env, SAVES=saves), check=True)
run(os.environ["WRITER"], "text v1,text v2")
reader = subprocess.Popen([sys.executable, "-c", os.environ["READER"]], env=env, text=True, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
assert reader.stdout.readline().strip() == "loaded"
run(os.environ["WRITER"], "text v3,text v4")
answer, _ = reader.communicate("go\n")
s = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
print(json.dumps({"answer": answer.strip(), "texts": sorted(d.page_content for d in s.docstore._dict.values())}))
"""


def test_a_copy_loaded_before_another_process_saved_within_the_same_second_is_refused(run_python, tmp_path):
    done = run_python(STALE, env=whole_seconds(tmp_path, WRITER=WRITER, READER=READER), timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["answer"].startswith("refused "), result
    assert ("its files changed since this process last loaded or saved them: index.faiss and index.pkl carry "
            "another save's token") in result["answer"]
    assert result["texts"] == ["other", "text v4"]


# Two objects of one folder (as two requests of one conversation hold two stores of its thread folder) save it in
# turn within one second: each save is the other's "file now in place", the saves reuse inode numbers, the sizes
# and the times agree.
IN_TURN = WHOLE_SECONDS + r"""
import json, time
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_save
emb = DeterministicFakeEmbedding(size=8)
folder = os.path.join(os.environ["DISK"], "idx")
def store(texts, ids):
    return FAISS.from_texts(texts, emb, metadatas=[{"n": i} for i in range(len(texts))], ids=ids)
first = store(["alpha", "bravo", "charlie"], ["id-1", "id-2", "id-3"])
other = store(["delta", "hotel", "juliett"], ["id-4", "id-5", "id-6"])
for _ in range(3):  # other saves before: the file system hands out inode numbers in their steady turn
    faiss_save(other, folder, several_writers=True)
time.sleep(1.02 - time.time() % 1)  # the saves below start at the beginning of a second
faiss_save(first, folder, several_writers=True)
faiss_save(other, folder, several_writers=True)
faiss_save(other, folder, several_writers=True)
first.add_texts(["golf"], metadatas=[{"n": 3}], ids=["id-7"])
faiss_save(first, folder, several_writers=True)
s = FAISS.load_local(folder, emb, allow_dangerous_deserialization=True)
ids = list(s.index_to_docstore_id.values())
print(json.dumps({"agree": s.index.ntotal == len(ids) and set(ids) == set(s.docstore._dict),
                  "texts": sorted(d.page_content for d in s.docstore._dict.values()),
                  "hit": [d.page_content for d in s.similarity_search("bravo", k=1)] if set(ids) <= set(s.docstore._dict) else None}))
"""


def test_stores_saving_one_folder_in_turn_within_one_second_copy_only_their_own_pieces(run_python, tmp_path):
    done = run_python(IN_TURN, env=whole_seconds(tmp_path), timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {"agree": True, "texts": ["alpha", "bravo", "charlie", "golf"],
                                                        "hit": ["bravo"]}


@pytest.mark.parametrize("edit", [b"grape", b"\xff\xff\xff\xff\xff"], ids=["another text", "bytes pickle refuses"])
def test_a_file_changed_in_place_that_keeps_its_stamp_is_not_copied(tmp_path, edit):
    from varnholt._interop_probe import faiss_save

    folder = str(tmp_path / "idx")
    store = store_of(["apple", "berry"], ["id-1", "id-2"])
    faiss_save(store, folder)
    path = os.path.join(folder, "index.pkl")
    before = os.stat(path)
    data = open(path, "rb").read()
    with open(path, "r+b") as f:  # a restore tool, a sync client, a bad disk: same length, same file, same time
        f.seek(data.index(b"apple"))
        f.write(edit)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)
    store.add_texts(["cherry"], metadatas=[{"n": 2}], ids=["id-3"])
    faiss_save(store, folder)
    assert pair_texts(folder) == ["apple", "berry", "cherry"]


def test_the_files_stay_what_langchain_and_pickle_read(tmp_path):
    # The token follows each file's own end: LangChain's load_local and a plain pickle.load read the pair as
    # save_local writes it, whether the save pickled the documents or copied them.
    from varnholt._interop_probe import faiss_save

    folder = str(tmp_path / "idx")
    store = store_of(["apple", "berry"], ["id-1", "id-2"])
    faiss_save(store, folder)
    store.add_texts(["cherry"], metadatas=[{"n": 2}], ids=["id-3"])
    faiss_save(store, folder)
    with open(os.path.join(folder, "index.pkl"), "rb") as f:
        docstore, mapping = pickle.load(f)
        assert f.read().startswith(b"VHPAIR01")
    assert mapping == {0: "id-1", 1: "id-2", 2: "id-3"}
    assert {k: v.page_content for k, v in docstore._dict.items()} == {"id-1": "apple", "id-2": "berry",
                                                                        "id-3": "cherry"}
    loaded = FAISS.load_local(folder, EMB, allow_dangerous_deserialization=True)
    assert [d.page_content for d in loaded.similarity_search("cherry", k=1)] == ["cherry"]


# ---------------------------------------------------------------------------
# A pair whose id map and document map disagree
# ---------------------------------------------------------------------------

TEXTS = ["invoice number 1", "invoice number 2", "invoice number 3", "extra record", "late note"]
IDS = ["a", "b", "c", "d", "e"]


def failed_delete(store):
    """A delete naming one id twice, which LangChain's store gives up half-way: the vector is gone, the id map
    still names every position."""
    with pytest.raises(KeyError):
        store.delete(["b", "b"])


def missing_document(store):
    del store.docstore._dict["c"]


def unnamed_document(store):
    store.docstore._dict["z"] = Document(page_content="orphan")


@pytest.mark.parametrize("damage, kept, dropped", [
    (failed_delete, [], "4 vectors and 4 documents (ids 'a', 'c', 'd', 'e')"),
    (missing_document, ["invoice number 1", "invoice number 2", "extra record", "late note"],
     "1 vectors (ids without a document 'c') and 0 documents"),
    (unnamed_document, TEXTS, "0 vectors and 1 documents (ids 'z')"),
], ids=["a failed delete", "a document missing", "a document no position names"])
def test_a_disagreeing_pair_pairs_no_vector_with_another_document(tmp_path, caplog, damage, kept, dropped):
    from varnholt._interop_probe import faiss_load

    folder = str(tmp_path / "idx")
    store = store_of(TEXTS, IDS)
    damage(store)
    store.save_local(folder)  # as a store in that state is saved
    caplog.set_level(logging.WARNING, logger="varnholt._interop_probe")
    loaded = faiss_load(FAISS, folder, EMB)
    warned = [r.getMessage() for r in caplog.records if "disagrees with its document map" in r.getMessage()]
    assert len(warned) == 1 and f"recovered the {len(kept)} records both hold" in warned[0], warned
    assert dropped in warned[0]
    for text in kept:  # each record kept is found by its own vector, never another document's
        assert [d.page_content for d in loaded.similarity_search(text, k=1)] == [text]
    if not kept:
        assert loaded.similarity_search(TEXTS[0], k=1) == []
    assert sorted(d.page_content for d in loaded.docstore._dict.values()) == sorted(kept)
    assert loaded.index.ntotal == len(loaded.index_to_docstore_id) == len(kept)
