"""What the caching layer writes into a FAISS folder: a delete that removed records is saved like a write (at the
flush's pace, kept pending while saves fail, at exit at the latest), and a folder that something else replaced
behind the writing process (another program, a backup restored over it, another folder renamed into its place) is
never saved over: the next write is refused, naming what was found, and the folder keeps what it holds."""
import logging
import os
import subprocess
import sys

import pytest
from langchain_core.documents import Document

from tests.cache.test_stashfront_providers import break_saves, faiss_provider, saved_ids, wait
from varnholt.cache import stashfront as sf

# Plain LangChain in a process of its own: loads the folder, adds two records, deletes "K1" and saves.
LANGCHAIN = r"""
import sys
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
folder = sys.argv[1]
store = FAISS.load_local(folder, DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
d = store.index.d
store.add_embeddings([("from LangChain 1", [0.1] * d), ("from LangChain 2", [0.2] * d)], ids=["L1", "L2"])
store.delete(["K1"])
store.save_local(folder)
"""

# The writing process: K0 saved, a backup of the folder taken, K1 saved, X acknowledged (its save is due at exit:
# the flush interval is long); then the folder is replaced as argv[1] says, and the process writes Y.
WRITER = r"""
import logging, os, subprocess, sys
logging.basicConfig(level=logging.ERROR, format="%(name)s|%(message)s")
from langchain_core.documents import Document
from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory

folder, how = os.environ["FAISS_INDEX_PATH"], sys.argv[1]
w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())

def write(doc_id):
    w.add_documents([Document(page_content="note " + doc_id, metadata={"org_id": "o1"})], ids=[doc_id], org_id="o1")

write("K0")
sf._exit_drain_all()  # delivered and saved now
subprocess.run(["cp", "-a", folder, folder + ".backup"], check=True)
write("K1")
sf._exit_drain_all()
write("X")
if how == "LangChain saved it":
    subprocess.run([sys.executable, "-c", os.environ["LANGCHAIN"], folder], check=True)
elif how == "a backup restored over it":
    subprocess.run(["cp", "-a", folder + ".backup/.", folder], check=True)
else:
    subprocess.run(["cp", "-a", folder + ".backup", folder + ".new"], check=True)
    subprocess.run(["mv", folder, folder + ".old"], check=True)
    subprocess.run(["mv", folder + ".new", folder], check=True)
try:
    write("Y")
    print("acknowledged", flush=True)
except RuntimeError as e:
    print("refused", e, flush=True)
"""

REPLACED = {
    "LangChain saved it": ({"seed", "K0", "L1", "L2"}, "index.faiss and index.pkl carry no save token"),
    "a backup restored over it": ({"seed", "K0"}, "index.faiss and index.pkl carry another save's token"),
    "another folder renamed into its place": ({"seed", "K0"}, "the folder at that path is another folder"),
}


def seeded(tmp_path):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    folder = tmp_path / "idx"
    FAISS.from_texts(["seed text"], OpenAIEmbeddings(), ids=["seed"]).save_local(str(folder))
    return folder


@pytest.mark.parametrize("how", REPLACED, ids=list(REPLACED))
def test_a_folder_replaced_behind_the_writer_is_not_saved_over(cache_env, tmp_path, how):
    folder = seeded(tmp_path)
    env = dict(os.environ, FAISS_INDEX_PATH=str(folder), VECTORSTORE_PROVIDER="faiss", VH_CACHE_FLUSH_S="600",
               VH_CACHE_RETRY_S="600", LANGCHAIN=LANGCHAIN)
    r = subprocess.run([sys.executable, "-c", WRITER, how], env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    on_disk, seen = REPLACED[how]
    head = (f"Cannot write the FAISS index at '{os.path.realpath(folder)}': its files changed since this process "
            "last loaded or saved them")
    # The next write is refused at the call, naming what was found ...
    answer = r.stdout.strip()
    assert answer.startswith("refused " + head) and seen in answer, answer
    assert "Load the index again (restart this process) before writing" in answer
    # ... and so is the exit's save of the write acknowledged before: the folder keeps what was put there.
    assert any("saving the FAISS index to" in line and head in line for line in r.stderr.splitlines()), r.stderr[-3000:]
    assert "VSFlush: exit: 1 items could not be delivered" in r.stderr
    assert saved_ids(folder) == on_disk


@pytest.mark.parametrize("queued", [True, False], ids=["queued", "synchronous"])
def test_a_delete_is_saved_like_a_write_and_kept_until_a_save_succeeds(cache_env, monkeypatch, tmp_path, caplog,
                                                                       queued):
    folder = tmp_path / "idx"
    provider = faiss_provider(monkeypatch, folder)
    w = sf.CachingVectorProvider(provider)
    if not queued:
        monkeypatch.setattr(w, "emb", None)
    w.add_documents([Document(page_content="kept note"), Document(page_content="deleted note")], ids=["K", "D"])
    assert wait(lambda: saved_ids(folder) == {"seed", "K", "D"})
    store = provider.get_store()
    broken = break_saves(monkeypatch, store)
    caplog.set_level(logging.ERROR, logger="varnholt.cache.stashfront")
    assert w.delete(["D"]) is True
    assert "D" not in store.docstore._dict
    assert wait(lambda: any("saving the FAISS index to" in m and "failed" in m for m in caplog.messages))
    assert saved_ids(folder) == {"seed", "K", "D"}
    broken.clear()  # nothing is written or deleted after this: the delete's save is retried on its own
    assert wait(lambda: saved_ids(folder) == {"seed", "K"})


EXIT_DELETE = r"""
from langchain_core.documents import Document
from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory

w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())
w.add_documents([Document(page_content="kept note"), Document(page_content="deleted note")], ids=["K", "D"])
sf._exit_drain_all()  # saved now; the next flush is due in VH_CACHE_FLUSH_S (600 s), after the exit
print(w.delete(["D"]), flush=True)
"""


def test_a_delete_is_saved_at_exit_at_the_latest(cache_env, tmp_path):
    folder = seeded(tmp_path)
    env = dict(os.environ, FAISS_INDEX_PATH=str(folder), VECTORSTORE_PROVIDER="faiss", VH_CACHE_FLUSH_S="600")
    r = subprocess.run([sys.executable, "-c", EXIT_DELETE], env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "True"
    assert saved_ids(folder) == {"seed", "K"}
    # A new process of the system serves what the folder holds.
    lines = subprocess.run([sys.executable, "-c", "from langchain_core.documents import Document\n"
                            "from varnholt.vectorstores.factory import VectorStoreFactory\n"
                            "p = VectorStoreFactory.get_provider()\n"
                            "print(sorted(d.page_content for d in p.similarity_search('note', k=10)))"],
                           env=env, capture_output=True, text=True, timeout=180)
    assert lines.returncode == 0, lines.stderr[-3000:]
    assert lines.stdout.strip() == "['kept note', 'seed text']"


DELETER = r"""
from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory

w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())
try:
    print(w.delete(["K"]))
except RuntimeError as e:
    print("refused:", e, "| holds K:", "K" in w.remote.get_store().docstore._dict)
"""


def test_a_delete_in_a_process_that_does_not_write_the_folder_is_refused_at_the_call(cache_env, monkeypatch,
                                                                                    tmp_path):
    folder = tmp_path / "idx"
    provider = faiss_provider(monkeypatch, folder)
    w = sf.CachingVectorProvider(provider)
    w.add_documents([Document(page_content="kept note")], ids=["K"])
    assert wait(lambda: saved_ids(folder) == {"seed", "K"})  # this process writes the folder now
    r = subprocess.run([sys.executable, "-c", DELETER], env=dict(os.environ), capture_output=True, text=True,
                       timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    answer = r.stdout.strip()
    assert answer.startswith(f"refused: Cannot write the FAISS index at '{os.path.realpath(folder)}': another "
                             "process writes it") and answer.endswith("| holds K: True"), answer
    assert saved_ids(folder) == {"seed", "K"}


# The writing process on a folder whose pair its load cuts down, where no copy of the files as found can be made
# ($ROOM "none": every copy fails as on a full disk) until it writes for the second time.
NO_ROOM = r"""
import errno, os, tempfile
real = tempfile.mkdtemp
def mkdtemp(*args, **kwargs):
    if str(kwargs.get("prefix", "")).startswith(".faiss-keep-") and os.environ["ROOM"] == "none":
        raise OSError(errno.ENOSPC, "No space left on device")
    return real(*args, **kwargs)
tempfile.mkdtemp = mkdtemp
from langchain_core.documents import Document
from varnholt.cache import stashfront as sf
from varnholt.vectorstores.factory import VectorStoreFactory

w = sf.CachingVectorProvider(VectorStoreFactory.get_provider())

def write(doc_id):
    w.add_documents([Document(page_content="note " + doc_id, metadata={"org_id": "o1"})], ids=[doc_id], org_id="o1")
    sf._exit_drain_all()

try:
    write("Y")
    print("acknowledged", flush=True)
except RuntimeError as e:
    print("refused", e, flush=True)
os.environ["ROOM"] = "made"
write("Z")
print("acknowledged", flush=True)
"""


def test_files_a_load_cut_down_are_not_saved_over_while_no_copy_of_them_exists(cache_env, tmp_path):
    import re

    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from varnholt._interop_probe import faiss_save

    folder = seeded(tmp_path)
    # A hot copy that mixed two saves: the vectors of one (1,002 records), the documents of an earlier one (1,000),
    # which LangChain loads whole and this package cannot pair.
    texts = [f"record {i}" for i in range(1002)]
    vectors = OpenAIEmbeddings().embed_documents(texts)
    for n, where in ((1000, folder), (1002, tmp_path / "later")):
        store = FAISS.from_embeddings(list(zip(texts[:n], vectors[:n])), OpenAIEmbeddings(), ids=texts[:n])
        faiss_save(store, str(where), several_writers=True)  # files with save tokens; this process claims nothing
    (tmp_path / "later" / "index.faiss").replace(folder / "index.faiss")
    found = {n: (folder / n).read_bytes() for n in ("index.faiss", "index.pkl")}
    assert len(saved_ids(folder)) == 1000
    env = dict(os.environ, FAISS_INDEX_PATH=str(folder), VECTORSTORE_PROVIDER="faiss", VH_CACHE_FLUSH_S="600",
               VH_CACHE_RETRY_S="600", ROOM="none")
    r = subprocess.run([sys.executable, "-c", NO_ROOM], env=env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    refused, acknowledged = r.stdout.strip().splitlines()
    # The write is refused at the call while no copy exists, saying how to make one ...
    assert refused.startswith(f"refused Cannot write the FAISS index at '{os.path.realpath(folder)}': a load "
                              "dropped records from its files"), refused
    assert "No space left on device" in refused and "copy the folder yourself to" in refused
    # ... and goes ahead once a copy could be made: the files as found are where the load's warning says.
    assert acknowledged == "acknowledged"
    kept = re.search(r"cp -a '[^']+' '([^']+)'", refused).group(1)
    assert {n: open(os.path.join(kept, n), "rb").read() for n in found} == found
    assert len(saved_ids(kept)) == 1000
    assert saved_ids(folder) == {"Z"}
