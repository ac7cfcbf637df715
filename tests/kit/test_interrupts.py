"""Ctrl-C reaches a main thread waiting in any of the kit's native waits (a FAISS store's lock, a once-only
construction, a native wake-up signal): KeyboardInterrupt comes promptly, far before the holder lets go, and the
lock is left as if the waiter had never come, for every other thread and for the waiter itself."""
import pytest

# Each case runs in a process of its own, which a timer thread sends SIGINT while the main thread waits.
# `interrupted(wait)` says whether KeyboardInterrupt came while `wait()` waited, before the holders let go: they
# hold until the case releases them after the wait, or, should Ctrl-C not end it, for HOLD seconds from its start.
PRELUDE = """
import os, signal, threading, time

# Ctrl-C raises KeyboardInterrupt here even when this process was started with SIGINT ignored (a shell's
# background job, as CI runs the suites).
signal.signal(signal.SIGINT, signal.default_int_handler)

def later(seconds, fn, *args):
    timer = threading.Timer(seconds, fn, args)
    timer.daemon = True
    timer.start()

HOLD = 120

def interrupted(wait):
    later(0.5, os.kill, os.getpid(), signal.SIGINT)
    later(HOLD, release.set)
    try:
        wait()
        return "not interrupted"
    except KeyboardInterrupt:
        return "interrupted only when the holder let go" if release.is_set() else "interrupted"

def settle(cond):  # until the other threads stand where the case needs them
    while not cond():
        time.sleep(0.01)

release = threading.Event()
"""

FAISS = PRELUDE + """
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt._interop_probe import store_lock
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import ProviderDocumentStore

store = FAISS.from_texts(["seed text"], DeterministicFakeEmbedding(size=8), ids=["seed"])
class OneStore(VectorStore):
    def get_store(self, org_id=None, **kwargs):
        return store
provider = OneStore()
docs = ProviderDocumentStore(provider, store)
lock = store_lock(store)

def free(shared=False):  # whether another thread could take the lock now
    got = []
    def probe():
        ok = (lock.acquire_shared if shared else lock.acquire)(blocking=False)
        if ok:
            (lock.release_shared if shared else lock.release)()
        got.append(ok)
    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return got[0]

def long_search():  # holds the store for reading until released
    lock.acquire_shared()
    release.wait()
    lock.release_shared()

reader = threading.Thread(target=long_search)
reader.start()
settle(lambda: not free())

def search():
    return [d.page_content for d in provider.similarity_search("seed text", k=1)]
"""

CASES = {
    # A write waits behind a long search; once it gives up, other threads' searches go in beside the long
    # search again (no waiting write holds them back), and the store takes writes and searches afterwards.
    "a write behind a long search": FAISS + """
print(interrupted(lambda: docs.add_texts(["gave up"], ids=["g"])))
print("searches go in beside the long search:", free(shared=True))
release.set()
reader.join()
docs.add_texts(["written"], ids=["w"])
print("afterwards:", free(), search(), sorted(store.docstore._dict))
""",
    # A search waits behind a write that waits behind a long search; the write then goes in.
    "a search behind a waiting write": FAISS + """
written = threading.Event()
writer = threading.Thread(target=lambda: (docs.add_texts(["written"], ids=["w"]), written.set()))
writer.start()
settle(lambda: not free(shared=True))
print(interrupted(search))
release.set()
reader.join()
writer.join()
print("afterwards:", written.is_set() and free(), search(), sorted(store.docstore._dict))
""",
    # A thread that reads and then asks to write (behind another reader) keeps its own read when it gives up.
    "a reader asking to write": FAISS + """
lock.acquire_shared()
print(interrupted(lock.acquire))
print("searches go in beside the long search:", free(shared=True))
lock.release_shared()
release.set()
reader.join()
docs.add_texts(["written"], ids=["w"])
print("afterwards:", free(), search(), sorted(store.docstore._dict))
""",
    # A caller of the model factory waits for a construction of the same client that hangs.
    "a client under construction": PRELUDE + """
import varnholt.llm.skyoracle as skyoracle
from varnholt.llm.modelmint import Modelmint
made = []
class Hanging:
    def __init__(self, model, api_key):
        made.append(self)
        release.wait()
skyoracle.Skyoracle = Hanging
first = []
maker = threading.Thread(target=lambda: first.append(Modelmint.get_llm_model("gemini", "m")))
maker.start()
settle(lambda: made)
print(interrupted(lambda: Modelmint.get_llm_model("gemini", "m")))
release.set()
maker.join()
print("afterwards:", Modelmint.get_llm_model("gemini", "m") is first[0], len(made))
""",
    # The kit's wake-up signal, waited for by a caller's thread.
    "a native wake-up signal": PRELUDE + """
from varnholt import _interop_probe as probe
# A pause far longer than the holders hold: one that Ctrl-C did not end ends after they let go.
print(interrupted(lambda: probe.pause(2 * HOLD)))
print("afterwards:", probe.pause(0.01) is None)
""",
}

AFTERWARDS = {
    "a write behind a long search": "afterwards: True ['seed text'] ['seed', 'w']",
    "a search behind a waiting write": "afterwards: True ['seed text'] ['seed', 'w']",
    "a reader asking to write": "afterwards: True ['seed text'] ['seed', 'w']",
    "a client under construction": "afterwards: True 1",
    "a native wake-up signal": "afterwards: True",
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_ctrl_c_ends_a_wait_and_leaves_the_lock_as_it_was(run_python, tmp_path, case):
    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "GEMINI_API_KEY": "gm-test-key"}
    done = run_python(CASES[case], env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout.splitlines()
    assert out[0] == "interrupted"
    if "searches go in beside the long search:" in done.stdout:
        assert out[1] == "searches go in beside the long search: True"
    assert out[-1] == AFTERWARDS[case]
