"""Programs that end while daemon threads are inside store calls exit cleanly.

CPython 3.11 to 3.13 end a daemon thread that wants the GIL back once the
interpreter finalises by unwinding its stack; the frames of our modules on
that stack (a search whose `filter` sleeps, writes waiting for the store's
lock, graph upserts and searches) must never touch Python on the way. Each
program runs in fresh interpreters, several at once, since where each thread
stands at the end is a matter of chance.
"""
import os
import subprocess
import sys

import pytest

STORE = """
import sys, threading, time
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class P(VectorStore):
    store = FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=32), ids=["seed"])
    def get_store(self, org_id=None, **kwargs):
        return P.store

VectorStoreFactory.register_provider("exitfaiss")(P)

def slow(metadata):
    time.sleep(0.5)
    return True

def start(fn, *args):
    threading.Thread(target=fn, args=args, daemon=True).start()
"""

# Six writers through the factory's provider, one search with a slow filter.
PROVIDER = STORE + """
provider = VectorStoreFactory.get_provider()

def write(t):
    for i in range(10 ** 9):
        provider.add_documents([Document(page_content=f"w{t} n{i}", metadata={"t": t})], ids=[f"{t}-{i}"])

def search():
    while True:
        provider.similarity_search("w1 n1", k=3, filter=slow)

for t in range(6):
    start(write, t)
start(search)
time.sleep(2)
print("bye", flush=True)
"""

# The factory's knowledge graph: six threads upsert facts, four search, one
# searches its document store with a slow filter.
GRAPH = STORE + """
from varnholt.kgraph.factory import KGraphFactory
graph = KGraphFactory.get_instance().get_kgraph()

def upsert(t):
    for i in range(10 ** 9):
        graph.upsert_fact(f"s{t}", "has", f"o{i}", {"user_id": "u1", "org_id": "o1"})

def find():
    while True:
        graph.search("s1 has o1", user_id="u1", org_id="o1", k=3)

def slow_find():
    while True:
        graph.vector_store.similarity_search_with_score("s1 has o1", k=3, filter=slow)

for t in range(6):
    start(upsert, t)
for _ in range(4):
    start(find)
start(slow_find)
time.sleep(2)
print("bye", flush=True)
"""

RUNS = 10


@pytest.mark.parametrize("program", [PROVIDER, GRAPH], ids=["provider", "graph"])
def test_a_program_ends_cleanly_while_daemon_threads_are_inside_store_calls(tmp_path, program):
    script = tmp_path / "program.py"
    script.write_text(program)
    (tmp_path / "empty.toml").write_text("")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    env.update({"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "VECTORSTORE_PROVIDER": "exitfaiss",
                "PYTHONWARNINGS": "ignore::DeprecationWarning"})
    procs = []
    for i in range(RUNS):
        (tmp_path / str(i)).mkdir()
        procs.append(subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, cwd=tmp_path / str(i),
                                      env={**env, "DATA_DIR": str(tmp_path / str(i) / "data")}))
    ended = [(proc.returncode, out, err[-2000:]) for proc in procs for out, err in [proc.communicate(timeout=120)]]
    assert [e for e in ended if e[:2] != (0, "bye\n")] == []


# A daemon thread is inside a once-only construction (a process-wide class's
# first `__init__`) when the program ends; code run while the interpreter
# finalises (a `__del__`) makes the same class.
ONCE = """
import os, sys, threading, time
from varnholt import _interop_probe as probe

inside = threading.Event()

def hook(self):
    inside.set()
    time.sleep(3)

class Late:
    def __init__(self):
        self.probe, self.os = probe, os
    def __del__(self):
        self.probe.OnceSample()
        self.os.write(1, b"made at exit\\n")

module = type(sys)("late_holder")
sys.modules["late_holder"] = module
module.late = Late()
del module
threading.Thread(target=probe.OnceSample, args=(hook,), daemon=True).start()
inside.wait()
print("bye", flush=True)
"""


def test_a_construction_cut_short_at_exit_is_left_to_the_next_one(tmp_path):
    """The daemon thread is stopped for good inside the construction; the
    finalising thread makes the class in its place rather than wait for it."""
    script = tmp_path / "program.py"
    script.write_text(ONCE)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "bye\nmade at exit\n"), done.stderr[-2000:]
