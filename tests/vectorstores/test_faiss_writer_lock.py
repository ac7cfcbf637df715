"""One process writes a FAISS folder: the first process that writes it holds it for its life; another process
that would write it is refused before it acknowledges anything, reads it as before, and may write once the first
has ended. A forked child is not the writer, and a copy loaded before another process saved is not written."""
import json
import os
import subprocess
import sys

import pytest
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

from tests.vectorstores.test_faiss_folders import VOLUME, pair_texts

EMB = DeterministicFakeEmbedding(size=8)
OLD = ["old 0", "old 1", "old 2"]
BUSY = "another process writes it"
STALE = "its files changed since this process last loaded or saved them: "

# A process of the system on the FAISS folder $FAISS_INDEX_PATH: it loads the folder through the package and
# serves the user tier of user $WHO; each line on its input is an item to add ("read" adds nothing), "exit" ends
# it.
MEMBER = r"""
import json, os, sys
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory
from varnholt._interop_probe import faiss_load

class P(VectorStore):
    store = None
    def get_store(self, org_id=None, **kwargs):
        return P.store

P.store = faiss_load(FAISS, os.environ["FAISS_INDEX_PATH"], DeterministicFakeEmbedding(size=8))
VectorStoreFactory.register_provider("hashfaiss")(P)
from varnholt.agents.memory.personrecall import Personrecall
user = Personrecall(os.environ["WHO"], "o1")

def say(*parts):
    print(*parts, flush=True)

say("read", json.dumps(sorted(d.page_content for d in P.store.docstore._dict.values())))
for line in sys.stdin:
    text = line.strip()
    if text == "exit":
        break
    if text == "read":
        say("ok")
        continue
    try:
        user.add_semantic_item(text)
        say("ok")
    except Exception as e:
        say("refused", json.dumps(f"{type(e).__name__}: {e}"))
"""

# Saves OLD into the folder, then runs the scenario in $STEPS ([[who, line], ...]) with one MEMBER process per
# name, each on its own path to the folder ($PATH_<who>); prints what each one answered, with the folder's file
# stamps after each step.
SCENE = VOLUME + r"""
import json, subprocess, sys
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
OLD = ["old 0", "old 1", "old 2"]
FAISS.from_texts(OLD, DeterministicFakeEmbedding(size=8), ids=OLD).save_local(os.environ["PATH_a"])
steps = json.loads(os.environ["STEPS"])
members, log = {}, []

def stamps(path):
    return [[os.stat(os.path.join(path, n)).st_ino, os.stat(os.path.join(path, n)).st_mtime_ns]
            for n in ("index.faiss", "index.pkl")]

for who, line in steps:
    if who not in members:
        env = dict(os.environ, VOLUME="", WHO=who, FAISS_INDEX_PATH=os.environ["PATH_" + who],
                   DATA_DIR=os.path.join(os.environ["WORK"], who), CACHE_DIR=os.path.join(os.environ["WORK"], who, "cache"))
        members[who] = subprocess.Popen([sys.executable, "-c", os.environ["MEMBER"]], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = members[who].stdout.readline()
        if not first:
            print(json.dumps({"failed": who, "err": members[who].stderr.read()[-3000:]}))
            sys.exit(0)
        log.append([who, "start", first.split(" ", 1)[1] if " " in first else first])
    p = members[who]
    p.stdin.write(line + "\n")
    p.stdin.flush()
    if line == "exit":
        p.stdin.close()
        p.wait()
        log.append([who, "exit", p.returncode])
        del members[who]
        continue
    answer = p.stdout.readline().strip()
    log.append([who, line, answer, stamps(os.environ["PATH_" + who])])
for p in members.values():
    p.stdin.close()
    p.wait()
s = FAISS.load_local(os.environ["PATH_a"], DeterministicFakeEmbedding(size=8), allow_dangerous_deserialization=True)
print(json.dumps({"log": log, "texts": sorted(d.page_content for d in s.docstore._dict.values())}))
"""


def scene(run_python, tmp_path, steps, volume=False):
    """Run `steps` with processes "a" and "b"; with `volume`, the folder is one tmpfs that "a" reaches under one
    parent folder and "b" under another (as two containers mount one volume)."""
    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "VECTORSTORE_PROVIDER": "hashfaiss",
           "ANONYMIZED_TELEMETRY": "False", "WORK": str(tmp_path), "MEMBER": MEMBER, "STEPS": json.dumps(steps),
           "PATH_a": str(tmp_path / "one" / "idx"), "PATH_b": str(tmp_path / ("two" if volume else "one") / "idx")}
    if volume:
        env.update(VOLUME=env["PATH_a"], ALSO=env["PATH_b"])
    done = run_python(SCENE, env=env, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert "failed" not in result, result
    return result["log"], result["texts"]


@pytest.mark.parametrize("volume", [False, True], ids=["one folder", "one volume under two parents"])
def test_one_process_writes_a_folder_and_another_waits_for_its_end(run_python, tmp_path, volume):
    log, texts = scene(run_python, tmp_path, [["a", "from a"], ["b", "from b"], ["a", "exit"], ["b", "from b"],
                                              ["b", "exit"]], volume)
    (a_start, a_write, b_start, b_refused, a_exit, b_write, b_exit) = log
    assert a_write[2] == "ok"
    # The second process reads what the first wrote, and is refused before it acknowledges anything.
    assert json.loads(b_start[2]) == sorted(OLD + ["from a"])
    kind, message = b_refused[2].split(" ", 1)
    message = json.loads(message)
    folder = os.path.realpath(tmp_path / ("two" if volume else "one") / "idx")
    assert kind == "refused" and message.startswith(f"RuntimeError: Cannot write the FAISS index at '{folder}': {BUSY}")
    assert "Chroma or Milvus server" in message
    assert b_refused[3] == a_write[3]  # nothing changed on disk
    # Once the first has ended, the second writes (and keeps what the first wrote).
    assert a_exit[2] == 0 and b_write[2] == "ok"
    assert texts == sorted(OLD + ["from a", "from b"])


def test_a_copy_loaded_before_another_process_saved_is_not_written(run_python, tmp_path):
    # "b" loads the folder, "a" then writes it and ends: what "b" holds lacks "a"'s item, so saving it would drop it.
    log, texts = scene(run_python, tmp_path, [["b", "read"], ["a", "from a"], ["a", "exit"], ["b", "from b"]])
    b_start, b_read, a_start, a_write, a_exit, b_refused = log
    assert json.loads(b_start[2]) == OLD and a_write[2] == "ok"
    kind, message = b_refused[2].split(" ", 1)
    # "a"'s save put another folder there, whose files carry a token where those "b" loaded carried none.
    assert kind == "refused" and STALE in json.loads(message)
    assert "index.faiss and index.pkl carry a save token" in json.loads(message)
    assert b_refused[3] == a_write[3]
    assert texts == sorted(OLD + ["from a"])


FORK = r"""
import json, os
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory
from varnholt._interop_probe import faiss_load

class P(VectorStore):
    store = faiss_load(FAISS, os.environ["FAISS_INDEX_PATH"], DeterministicFakeEmbedding(size=8))
    def get_store(self, org_id=None, **kwargs):
        return P.store

VectorStoreFactory.register_provider("hashfaiss")(P)
from varnholt.agents.memory.personrecall import Personrecall
user = Personrecall("u1", "o1")
user.add_semantic_item("before the fork")
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        user.add_semantic_item("from the child")
        answer = "ok"
    except RuntimeError as e:
        answer = str(e)
    os.write(w, answer.encode())
    os._exit(0)
os.close(w)
answer = os.read(r, 65536).decode()
os.waitpid(pid, 0)
user.add_semantic_item("after the fork")
print(json.dumps(answer))
"""


def test_a_forked_child_is_not_the_writer(run_python, tmp_path):
    folder = tmp_path / "idx"
    FAISS.from_texts(OLD, EMB, ids=OLD).save_local(str(folder))
    (tmp_path / "empty.toml").write_text("")
    done = run_python(FORK, env={"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "VECTORSTORE_PROVIDER": "hashfaiss",
                                 "DATA_DIR": str(tmp_path / "data"), "FAISS_INDEX_PATH": str(folder),
                                 "ANONYMIZED_TELEMETRY": "False"}, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert BUSY in json.loads(done.stdout.splitlines()[-1])
    assert pair_texts(folder) == sorted(OLD + ["before the fork", "after the fork"])



@pytest.mark.parametrize("event", ["fails", "meets another program's pair"])
@pytest.mark.parametrize("layout", ["own folder", "shared folder"])
def test_what_a_save_remembers_is_the_pair_it_put_in_place(tmp_path, monkeypatch, layout, event):
    """The last step of a save, the sync of the folder that names its new files, fails once, or another program
    puts its own pair at the path right then: the next save goes ahead over this process's own pair, and is
    refused over the other program's."""
    from varnholt._interop_probe import faiss_claim, faiss_load, faiss_save

    folder = tmp_path / "idx"
    FAISS.from_texts(OLD, EMB, ids=OLD).save_local(str(folder))
    other = tmp_path / "other"
    FAISS.from_texts(["theirs"], EMB, ids=["theirs"]).save_local(str(other))
    for made in (folder, other):
        if layout == "shared folder":
            (made / "notes.txt").write_text("mine")  # saved in place
    store = faiss_load(FAISS, str(folder), EMB)
    faiss_claim(str(folder))
    synced_last = os.stat(folder if layout == "shared folder" else tmp_path)
    real, hit = os.fsync, []

    def fsync(fd):
        if not hit and os.path.samestat(os.fstat(fd), synced_last):
            hit.append(fd)
            if event == "fails":
                raise OSError(5, "Input/output error")
            if layout == "shared folder":  # LangChain's own save, into the files in place
                FAISS.load_local(str(other), EMB, allow_dangerous_deserialization=True).save_local(str(folder))
            else:
                os.rename(folder, tmp_path / "aside")
                os.rename(other, folder)
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    store.add_texts(["new 0"], ids=["new 0"])
    if event == "fails":
        with pytest.raises(OSError, match="Cannot save the FAISS index at"):
            faiss_save(store, str(folder))
    else:
        faiss_save(store, str(folder))
    monkeypatch.undo()
    assert hit
    store.add_texts(["new 1"], ids=["new 1"])
    if event == "fails":
        faiss_claim(str(folder))
        faiss_save(store, str(folder))
        assert pair_texts(folder) == sorted(OLD + ["new 0", "new 1"])
    else:
        for call in (lambda: faiss_claim(str(folder)), lambda: faiss_save(store, str(folder))):
            with pytest.raises(RuntimeError, match=STALE + ".*carry no save token"):
                call()
        assert pair_texts(folder) == ["theirs"]


@pytest.mark.parametrize("ns, shown", [(1_000_000_000_000_000_001, "2001-09-09 01:46:40.000000001 UTC"),
                                       (-1_500_000_000, "1969-12-31 23:59:58.500000000 UTC")],
                         ids=["after 1970", "before 1970"])
def test_a_refusal_names_when_a_file_without_a_token_was_modified(tmp_path, ns, shown):
    from varnholt._interop_probe import faiss_claim, faiss_load

    folder = tmp_path / "idx"
    FAISS.from_texts(OLD, EMB, ids=OLD).save_local(str(folder))  # no save token: known by its stamps
    faiss_load(FAISS, str(folder), EMB)
    os.utime(folder / "index.pkl", ns=(ns, ns))  # a backup restored with its times
    with pytest.raises(RuntimeError, match=STALE) as refused:
        faiss_claim(str(folder))
    size = os.path.getsize(folder / "index.pkl")
    assert f"index.pkl was rewritten in place ({size} bytes, modified {shown};" in str(refused.value)
