"""FAISS folders that other programs changed, and pairs a load cannot pair whole: a file another program rewrote
(a metadata migration with pickle, faiss.write_index, bytes cut from or added to its end) loads every record, paired
as LangChain's load_local pairs them, while files of two saves of this package still pair nothing by a guess; an
in-place save killed between its two renames where no hard link can be made loads whole; and the files a load had
to cut down are kept, as found, where the warning says, before any save replaces them."""
import logging
import os
import pickle
import re
import shutil
import signal
import stat

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

from tests.vectorstores.test_faiss_folders import pair_texts

EMB = DeterministicFakeEmbedding(size=8)
TEXTS = [f"record {i} about {topic}" for i, topic in enumerate(["cats", "dogs", "owls", "rain", "tea", "jazz", "oak"])]
IDS = [f"r{i}" for i in range(len(TEXTS))]
LOGGER = "varnholt._interop_probe"


def store_of(texts, ids):
    return FAISS.from_texts(list(texts), EMB, metadatas=[{"n": i} for i in range(len(texts))], ids=list(ids))


def saved(folder, texts=TEXTS, ids=IDS):
    from varnholt._interop_probe import faiss_save

    faiss_save(store_of(texts, ids), str(folder))
    return folder


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


# ---------------------------------------------------------------------------
# A file another program rewrote
# ---------------------------------------------------------------------------

def migrate_metadata(folder):
    path = folder / "index.pkl"
    with open(path, "rb") as f:
        docstore, mapping = pickle.load(f)
    for doc in docstore._dict.values():
        doc.metadata["schema"] = 2
    with open(path, "wb") as f:
        pickle.dump((docstore, mapping), f)


def rewrite_vectors(folder):
    import faiss

    path = str(folder / "index.faiss")
    faiss.write_index(faiss.read_index(path), path)


def cut(name, n):
    def change(folder):
        with open(folder / name, "r+b") as f:
            f.truncate(os.fstat(f.fileno()).st_size - n)
    return change


def append(name, n):
    def change(folder):
        with open(folder / name, "ab") as f:
            f.write(b"\n" * n)
    return change


def vectors_of_another_save(folder):
    # Both files carry this package's tokens, of two saves of the same size: the same ids, other texts.
    other = saved(folder.parent / "other", [t.upper() for t in TEXTS], IDS)
    shutil.copyfile(other / "index.faiss", folder / "index.faiss")


REWRITES = [("metadata migrated with pickle", migrate_metadata), ("index.faiss rewritten by faiss", rewrite_vectors)]
REWRITES += [(f"{n} bytes {how} {name}", change(name, n)) for name in ("index.faiss", "index.pkl") for n in (1, 32)
             for how, change in (("cut from", cut), ("appended to", append))]


@pytest.mark.parametrize("change", [c for _, c in REWRITES], ids=[i for i, _ in REWRITES])
def test_a_file_another_program_rewrote_loads_every_record_as_langchain_pairs_them(tmp_path, caplog, change):
    from varnholt._interop_probe import faiss_load

    folder = saved(tmp_path / "idx")
    change(folder)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    loaded = faiss_load(FAISS, str(folder), EMB)
    theirs = FAISS.load_local(str(folder), EMB, allow_dangerous_deserialization=True)
    assert warnings_of(caplog) == []
    assert loaded.index.ntotal == theirs.index.ntotal == len(TEXTS)
    assert loaded.index_to_docstore_id == theirs.index_to_docstore_id
    assert loaded.docstore._dict == theirs.docstore._dict
    for text in TEXTS:  # each record found by its own vector
        assert [d.page_content for d in loaded.similarity_search(text, k=1)] == [text]
    if change is migrate_metadata:
        assert {d.metadata["schema"] for d in loaded.docstore._dict.values()} == {2}


def test_files_of_two_saves_of_this_package_pair_nothing_by_a_guess(tmp_path, caplog):
    from varnholt._interop_probe import faiss_load

    folder = saved(tmp_path / "idx")
    vectors_of_another_save(folder)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    loaded = faiss_load(FAISS, str(folder), EMB)
    assert any("recovered the 0 records both hold" in w for w in warnings_of(caplog)), warnings_of(caplog)
    assert loaded.index.ntotal == 0 and not loaded.docstore._dict


# ---------------------------------------------------------------------------
# An in-place save killed between its renames, where no hard link can be made
# ---------------------------------------------------------------------------

# The folder holds another file, so it is saved in place; os.link fails as on a file system without hard links
# (FAT, some network and FUSE file systems); the save is killed right before its second rename.
KILLED_BETWEEN_RENAMES = r"""
import errno, os, signal
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import faiss_save
emb = DeterministicFakeEmbedding(size=8)
folder = os.environ["FOLDER"]
store = FAISS.from_texts(["old 0", "old 1", "old 2"], emb, ids=["o0", "o1", "o2"])
if os.environ["OLD_BY"] == "langchain":
    store.save_local(folder)
else:
    faiss_save(store, folder)
open(os.path.join(folder, "notes.txt"), "w").close()
def no_link(*a, **k):
    raise OSError(errno.EPERM, "Operation not permitted")
os.link = no_link
moves = []
for name in ("replace", "rename"):
    def moving(src, dst, *a, _real=getattr(os, name), **k):
        moves.append(dst)
        if len(moves) == 2:
            os.kill(os.getpid(), signal.SIGKILL)
        return _real(src, dst, *a, **k)
    setattr(os, name, moving)
store.delete(["o1"])
store.add_texts(["new 3", "new 4"], ids=["n3", "n4"])
faiss_save(store, folder)
"""
NEW = ["old 0", "old 2", "new 3", "new 4"]


@pytest.mark.parametrize("old_by", ["varnholt", "langchain"])
def test_an_in_place_save_killed_between_its_renames_without_hard_links_loads_whole(run_python, tmp_path, caplog,
                                                                                     old_by):
    from varnholt._interop_probe import faiss_load, faiss_save

    folder = tmp_path / "idx"
    killed = run_python(KILLED_BETWEEN_RENAMES, env={"FOLDER": str(folder), "OLD_BY": old_by})
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    assert [n for n in os.listdir(folder) if n.startswith(".faiss-save-")]  # the killed save's temporary
    caplog.set_level(logging.WARNING, logger=LOGGER)
    loaded = faiss_load(FAISS, str(folder), EMB)
    assert any("was left mid-save" in w for w in warnings_of(caplog)), warnings_of(caplog)
    assert not any("disagrees" in w for w in warnings_of(caplog)), warnings_of(caplog)
    assert sorted(d.page_content for d in loaded.docstore._dict.values()) == sorted(NEW)
    for text in NEW:
        assert [d.page_content for d in loaded.similarity_search(text, k=1)] == [text]
    # The next save writes the whole pair and clears the temporary; the folder's other file stays.
    faiss_save(loaded, str(folder))
    assert pair_texts(folder) == sorted(NEW)
    assert sorted(os.listdir(folder)) == ["index.faiss", "index.pkl", "notes.txt"]


# ---------------------------------------------------------------------------
# What a load dropped is kept aside
# ---------------------------------------------------------------------------

def test_the_files_a_load_cut_down_are_kept_as_found_before_a_save_replaces_them(tmp_path, caplog):
    from varnholt._interop_probe import faiss_load, faiss_save

    # A hot copy that mixed two saves: the vectors of one, the documents of an earlier one.
    folder = saved(tmp_path / "idx", TEXTS[:4], IDS[:4])
    later = saved(tmp_path / "later")
    shutil.copyfile(later / "index.faiss", folder / "index.faiss")
    os.chmod(folder / "index.pkl", 0o600)
    found = {name: (folder / name).read_bytes() for name in ("index.faiss", "index.pkl")}
    caplog.set_level(logging.WARNING, logger=LOGGER)
    named = []
    for _ in range(2):  # loaded twice (a restart), each load dropping the same records
        caplog.clear()
        loaded = faiss_load(FAISS, str(folder), EMB)
        warned = [w for w in warnings_of(caplog) if "recovered the 0 records both hold" in w]
        assert len(warned) == 1, warnings_of(caplog)
        named += re.findall(r"the files as found are kept in '([^']+)'", warned[0])
    assert len(named) == 2 and named[0] == named[1], named
    kept = named[0]
    assert os.path.dirname(kept) == str(tmp_path) and os.path.basename(kept).startswith("idx.")
    beside = sorted(n for n in os.listdir(tmp_path) if not n.endswith(".faiss-lock"))  # the writers' lock files
    assert beside == sorted(["idx", "later", os.path.basename(kept)])  # one copy, nothing left half-made
    # The next acknowledged write saves over the folder; the files as found stay where the warning said.
    loaded.add_texts(["written after"], ids=["w"])
    faiss_save(loaded, str(folder))
    assert pair_texts(folder) == ["written after"]
    assert {name: open(os.path.join(kept, name), "rb").read() for name in found} == found
    assert stat.S_IMODE(os.stat(os.path.join(kept, "index.pkl")).st_mode) == 0o600
    theirs = FAISS.load_local(kept, EMB, allow_dangerous_deserialization=True)
    assert theirs.index.ntotal == len(TEXTS) and sorted(theirs.docstore._dict) == IDS[:4]
    # The copy is never taken for the store: the folder loads as saved.
    caplog.clear()
    assert faiss_load(FAISS, str(folder), EMB).index.ntotal == 1 and warnings_of(caplog) == []


def mixed(tmp_path):
    # A hot copy that mixed two saves: the vectors of one, the documents of an earlier one.
    folder = saved(tmp_path / "idx", TEXTS[:4], IDS[:4])
    later = saved(tmp_path / "later")
    shutil.copyfile(later / "index.faiss", folder / "index.faiss")
    shutil.rmtree(later)
    return folder


def kept_named(caplog):
    named = [n for w in warnings_of(caplog) for n in re.findall(r"the files as found are kept in '([^']+)'", w)]
    assert len(named) == 1, warnings_of(caplog)
    return named[0]


def files_of(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in ("index.faiss", "index.pkl")}


def other_bytes(kept):
    for name in ("index.faiss", "index.pkl"):
        path = os.path.join(kept, name)
        with open(path, "r+b") as f:
            f.write(b"\0" * os.path.getsize(path))


def another_users(kept):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    for path in (kept, *(os.path.join(kept, n) for n in os.listdir(kept))):
        os.chown(path, 4242, 4242)


@pytest.mark.parametrize("planted", [other_bytes, another_users])
def test_a_folder_of_the_copys_name_that_is_not_the_files_as_found_is_never_named_for_them(tmp_path, caplog, planted):
    from varnholt._interop_probe import faiss_load

    folder = mixed(tmp_path)
    found = files_of(folder)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    faiss_load(FAISS, str(folder), EMB)
    planted(kept_named(caplog))  # the name a load keeps them under, taken by something else meanwhile
    caplog.clear()
    faiss_load(FAISS, str(folder), EMB)
    kept = kept_named(caplog)
    assert files_of(kept) == found
    assert {os.stat(os.path.join(kept, n)).st_uid for n in ["", *found]} == {os.geteuid()}


def test_a_copy_whose_temporary_another_load_cleared_is_made_beside_the_folder_all_the_same(tmp_path, caplog,
                                                                                              monkeypatch):
    import tempfile

    from varnholt._interop_probe import faiss_load

    folder = mixed(tmp_path)
    found = files_of(folder)
    real, cleared = tempfile.mkdtemp, []

    def cleared_at_once(*args, **kwargs):
        # Another load, meeting the new temporary before it is locked, takes it for a killed load's leftover.
        made = real(*args, **kwargs)
        if not cleared:
            shutil.rmtree(made)
            cleared.append(made)
        return made

    monkeypatch.setattr(tempfile, "mkdtemp", cleared_at_once)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    faiss_load(FAISS, str(folder), EMB)
    kept = kept_named(caplog)
    assert cleared and os.path.dirname(kept) == str(tmp_path) and files_of(kept) == found
    assert sorted(os.listdir(folder)) == ["index.faiss", "index.pkl"]  # no second copy inside the folder
