"""Thread tier and its hash embeddings: real DuckDB files and FAISS folders."""
import hashlib
import json
import os
import stat
import sys

import pytest


# --- hash embeddings ---------------------------------------------------------

def recipe(text, dim):
    d = hashlib.sha256(text.encode()).digest()
    return [d[i % 32] / 255.0 - 0.5 for i in range(dim)]


@pytest.mark.parametrize("text,dim", [("", 128), ("abc", 128), ("abc", 3), ("héllo wörld", 40), ("x", 0)])
def test_hash_vectors_follow_the_recipe(convo, text, dim):
    emb = convo._SimpleEmbeddings(dim)
    assert emb._vec(text) == emb.embed_query(text) == recipe(text, dim)
    assert emb.embed_documents([text, "b"]) == [recipe(text, dim), recipe("b", dim)]


def test_hash_vectors_known_values_and_call_forms(convo):
    emb = convo._SimpleEmbeddings()
    assert emb.dim == 128 and emb.embed_query("")[0] == 227 / 255 - 0.5
    abc = emb.embed_query("abc")
    assert abc[:4] == [186 / 255 - 0.5, 120 / 255 - 0.5, 22 / 255 - 0.5, 191 / 255 - 0.5] == abc[32:36]
    assert emb("abc") == abc and emb(["abc", ""]) == [abc, emb.embed_query("")]
    assert emb(["abc", 1]) == [emb.embed_query(str(["abc", 1]))] and emb(5) == [emb.embed_query("5")]
    assert emb.embed_documents([]) == []
    from langchain_core.embeddings import Embeddings
    assert isinstance(emb, Embeddings)


@pytest.mark.parametrize("call", [
    lambda e: e.embed_query(1), lambda e: e._vec(None), lambda e: e.embed_documents(("a",)),
    lambda e: e.embed_documents(["a", 2]),
])
def test_hash_vectors_refuse_non_text(convo, call):
    with pytest.raises(TypeError):
        call(convo._SimpleEmbeddings())


def test_negative_dim_fails_when_used(convo):
    emb = convo._SimpleEmbeddings(-1)
    with pytest.raises(ValueError):
        emb.embed_query("a")


# --- thread tier -------------------------------------------------------------

def rows(tier):
    return tier._conn.execute("SELECT id, text, meta FROM turns ORDER BY text").fetchall()


def test_folders_ids_duplicates_and_reload(convo, tmp_path, caplog):
    tier = convo.Convorecall(user_id="u1", thread_id="t1", org_id="o1")
    folder = tmp_path / "data" / "memory_cache" / "threads" / "org_o1" / "u1" / "t1"
    assert (folder / "context.duckdb").is_file() and not (folder / "faiss.idx").exists()
    assert tier.similarity_search("anything") == []

    caller_meta = {"role_level": 5, "user_id": "x", "topic": "greeting"}
    first = tier.add("hello there", caller_meta)
    assert caller_meta == {"role_level": 5, "user_id": "x", "topic": "greeting"}
    assert first == hashlib.sha256(b"u1|t1|hello there").hexdigest() == tier._det_id("hello there")
    assert (folder / "faiss.idx" / "index.faiss").is_file()
    caplog.set_level("DEBUG", logger="varnholt.agents.memory.convorecall")
    assert tier.add("hello there", {"other": 1}) == first
    assert "skip duplicate message id=" + first in caplog.text
    tier.add("second message")
    tier.add("third message")
    (_, text, meta), = [r for r in rows(tier) if r[0] == first]
    meta = json.loads(meta)
    assert list(meta) == ["role_level", "user_id", "topic", "thread_id", "org_id", "created_at"]
    assert meta["role_level"] == 0 and meta["user_id"] == "u1" and "+" not in meta["created_at"]
    assert len(rows(tier)) == 3 and tier.index.index.ntotal == 3
    assert tier.similarity_search("hello there", k=1) == ["hello there"]
    assert sorted(tier.similarity_search("x", k=10)) == ["hello there", "second message", "third message"]

    again = convo.Convorecall(user_id="u1", thread_id="t1", org_id="o1")
    assert again.similarity_search("second message", k=1) == ["second message"]
    other_thread = convo.Convorecall(user_id="u1", thread_id="t2", org_id="o1")
    assert other_thread.similarity_search("hello there") == [] and other_thread._det_id("hello there") != first
    other_org = convo.Convorecall(user_id="u1", thread_id="t1", org_id="o2")
    assert other_org.similarity_search("hello there") == []


def test_clear_empties_table_and_folder(convo):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    for text in ("a", "b"):
        tier.add(text)
    tier.clear()
    assert tier.similarity_search("a") == [] and rows(tier) == [] and not tier._index_path.exists()
    assert convo.Convorecall(user_id="u", thread_id="t", org_id="o").index is None
    tier.add("a")
    assert tier.similarity_search("a") == ["a"]


def test_index_lagging_the_table_is_caught_up_on_load(convo):
    # The folder is saved at 1, 2, 4, 8 ... messages; the table holds all.
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    texts = [f"message {i}" for i in range(7)]
    for t in texts:
        tier.add(t)
    saved = convo.FAISS.load_local(str(tier._index_path), convo.Convorecall._EMBEDDINGS,
                                   allow_dangerous_deserialization=True)
    assert saved.index.ntotal == 4
    fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert sorted(fresh.similarity_search("m", k=50)) == sorted(texts)
    # A row deleted behind the index's back is dropped from it on load.
    tier._conn.execute("DELETE FROM turns WHERE text = 'message 0'")
    assert "message 0" not in convo.Convorecall(user_id="u", thread_id="t", org_id="o").similarity_search("m", k=50)


def test_more_hits_than_the_default_fetch(convo):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    for i in range(30):
        tier.add(f"turn {i}")
    assert len(tier.similarity_search("turn", k=25)) == 25
    assert len(tier.similarity_search("turn", k=100)) == 30


def test_add_is_atomic(convo, memenv):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    tier.add("kept")

    class Broken:
        def embed_documents(self, texts):
            raise RuntimeError("embeddings down")

    memenv.setattr(convo.Convorecall, "_EMBEDDINGS", Broken())
    with pytest.raises(RuntimeError, match="embeddings down"):
        tier.add("lost")
    memenv.undo()
    memenv.setattr(convo.Convorecall, "_EMBEDDINGS", convo._SimpleEmbeddings(128))

    # The index refuses the entry after the row is written: the row is taken back.
    class RefusingIndex:
        def __init__(self, real):
            self.real = real

        def add_embeddings(self, *a, **k):
            raise ValueError("index full")

        def __getattr__(self, name):
            return getattr(self.real, name)

    real = tier.index
    tier.index = RefusingIndex(real)
    with pytest.raises(ValueError, match="index full"):
        tier.add("lost")
    tier.index = real
    # A JSON-refused metadata value fails before anything is written.
    with pytest.raises(TypeError):
        tier.add("lost", {"bad": object()})
    assert [r[1] for r in rows(tier)] == ["kept"] and tier.index.index.ntotal == 1
    # The failed text can be added later.
    tier.add("lost")
    assert sorted(tier.similarity_search("x", k=5)) == ["kept", "lost"]


def test_broken_or_untrusted_folder_is_rebuilt_from_the_table(convo, caplog):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    tier.add("one")
    tier.add("two")
    (tier._index_path / "index.pkl").write_bytes(b"not a pickle")
    caplog.set_level("WARNING")
    fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert "Failed to load FAISS index for u/t" in caplog.text and "recreating" in caplog.text
    assert sorted(fresh.similarity_search("x")) == ["one", "two"]
    if hasattr(os, "geteuid"):
        fresh.persist_index()
        os.chmod(fresh._index_path / "index.pkl", 0o666 | stat.S_IFREG)
        caplog.clear()
        convo.Convorecall(user_id="u", thread_id="t", org_id="o")
        assert "writable by every user" in caplog.text


def test_a_thread_written_by_a_main_script_loads_in_another_program(run_python, tmp_path):
    """The index holds each turn's metadata as the table does (its JSON form): a value of
    the writing script's own class (an IntEnum, which JSON writes as its number) is not
    pickled into the folder by the name of a class no other program can import."""
    (tmp_path / "none.toml").write_text("")
    head = ("import enum, logging; logging.basicConfig(level=logging.WARNING)\n"
            "from varnholt.agents.memory import convorecall as c\n"
            "t = c.Convorecall(user_id='u', thread_id='t', org_id='o', data_dir='d')\n")
    writer = run_python(head + "class Mood(enum.IntEnum):\n    CALM = 1\n"
                               "t.add('hello world', {'mood': Mood.CALM})\n",
                        env={"VARNHOLT_CONFIG": str(tmp_path / "none.toml")})
    assert writer.returncode == 0, writer.stderr
    reader = run_python(head + "[(d, _)] = t.search('hello', k=1, with_scores=True)\n"
                               "print(d.page_content, type(d.metadata['mood']).__name__, d.metadata['mood'])\n",
                        env={"VARNHOLT_CONFIG": str(tmp_path / "none.toml")})
    assert reader.returncode == 0, reader.stderr
    assert "Failed to load FAISS index" not in reader.stderr and "re-index" not in reader.stderr, reader.stderr
    assert reader.stdout.split() == ["hello", "world", "int", "1"]


def test_organisation_comes_from_argument_or_configuration(convo, memenv):
    with pytest.raises(ValueError, match=r"Convorecall requires org_id \(param or config ORG_ID\)"):
        convo.Convorecall(user_id="u", thread_id="t")
    memenv.setenv("ORG_ID", "cfg")
    assert convo.Convorecall(user_id="u", thread_id="t").org_id == "cfg"
    assert convo.Convorecall(user_id="u", thread_id="t", org_id="arg").org_id == "arg"
    with pytest.raises(ValueError, match="requires org_id"):
        convo.Convorecall(user_id="u", thread_id="t", org_id="")
    with pytest.raises(TypeError):
        convo.Convorecall("u", "t")


def test_scored_search(convo):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    for text in ("alpha", "beta", "gamma"):
        tier.add(text)
    pairs = tier.search("beta", k=2, with_scores=True)
    assert [d.page_content for d, _ in pairs][0] == "beta" and pairs[0][1] == pytest.approx(1.0)
    assert pairs[0][1] > pairs[1][1] > 0 and len(pairs) == 2
    assert tier.search("beta", k=1) == ["beta"]


def test_message_text_is_not_logged_at_info(convo, loud):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    tier.add("secret diagnosis", {"note": "private"})
    tier.similarity_search("secret diagnosis")
    tier.clear()
    assert loud() and not [t for t in loud() if "secret" in t or "private" in t]


def test_embeddings_chosen_at_load(run_python, _openai_service, tmp_path):
    code = ("import logging; logging.basicConfig(level=logging.WARNING)\n"
            "from varnholt.agents.memory import convorecall as c\n"
            "print(type(c.Convorecall._EMBEDDINGS).__name__)\n"
            "t = c.Convorecall(user_id='u', thread_id='t', org_id='o', data_dir='d')\n"
            "t.add('hello world'); t.add('other words'); print(t.similarity_search('hello', k=1))\n")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "none.toml")}
    (tmp_path / "none.toml").write_text("")
    offline = run_python(code, env=env)
    assert offline.returncode == 0, offline.stderr
    assert offline.stdout.splitlines()[0] == "_SimpleEmbeddings"
    assert "falling back to simple hash embeddings for Convorecall" in offline.stderr
    online = run_python(code, env={**env, "OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": _openai_service.base_url})
    assert online.returncode == 0, online.stderr
    assert online.stdout.splitlines() == ["OpenAIEmbeddings", "['hello world']"]
    assert "re-indexing from turns" in online.stderr  # the saved index was made by the other embedder


# --- saved folder, re-indexing on construction, bounded searches ---------------

class Counting:
    """Hash embeddings that count the texts embedded and can be taken down."""

    def __init__(self, convo):
        from langchain_core.embeddings import Embeddings

        inner, outer = convo._SimpleEmbeddings(128), self

        class Emb(Embeddings):
            def embed_documents(self, texts):
                outer.check()
                outer.embedded += len(texts)
                return inner.embed_documents(texts)

            def embed_query(self, text):
                outer.check()
                return inner.embed_query(text)

        self.embeddings, self.embedded, self.down = Emb(), 0, False

    def check(self):
        if self.down:
            raise ConnectionError("embedding service unreachable")


def test_a_new_object_finds_the_index_complete(convo, memenv, caplog):
    emb = Counting(convo)
    memenv.setattr(convo.Convorecall, "_EMBEDDINGS", emb.embeddings)
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    texts = [f"message {i}" for i in range(7)]
    for t in texts:
        tier.add(t)  # the folder holds 4 of them
    emb.embedded = 0
    convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert emb.embedded == 3
    emb.embedded = 0
    fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert emb.embedded == 0
    assert sorted(fresh.similarity_search("m", k=50)) == sorted(texts)

    # The embedding service down: the tier still opens on what its index holds;
    # a write fails loudly and stores nothing.
    fresh.add("message 7")  # not saved yet
    emb.down = True
    caplog.set_level("WARNING")
    degraded = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert "could not re-index u/t" in caplog.text and "embedding service unreachable" in caplog.text
    with pytest.raises(ConnectionError):
        degraded.add("message 8")
    emb.down = False
    assert sorted(degraded.similarity_search("m", k=50)) == sorted(texts)
    assert not degraded._doc_exists(degraded._det_id("message 8"))
    assert len(convo.Convorecall(user_id="u", thread_id="t", org_id="o").similarity_search("m", k=50)) == 8


@pytest.mark.parametrize("newer", ["index.faiss", "index.pkl"])
def test_a_saved_pair_of_two_saves_pairs_no_vector_by_a_guess(convo, caplog, newer):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    for i in range(2):
        tier.add(f"message {i}")
    old = {name: (tier._index_path / name).read_bytes() for name in ("index.faiss", "index.pkl")}
    tier.add("message 2")
    tier.add("message 3")  # saved: 4 messages
    other = "index.pkl" if newer == "index.faiss" else "index.faiss"
    (tier._index_path / other).write_bytes(old[other])
    caplog.set_level("WARNING")
    loaded = tier._load_index()
    # Files of two saves: no vector is paired with a message by a guess; the thread's table brings them back.
    assert "disagrees with its document map" in caplog.text and "recovered the 0 records both hold" in caplog.text
    assert loaded.index.ntotal == 0 and not loaded.docstore._dict
    # The next object adds back what the table holds and saves a whole pair.
    fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert sorted(fresh.similarity_search("m", k=10)) == [f"message {i}" for i in range(4)]
    caplog.clear()
    assert tier._load_index().index.ntotal == 4 and "disagrees" not in caplog.text


@pytest.mark.parametrize("stage", ["ready", "old"])
def test_a_folder_left_beside_its_place_is_put_back(convo, caplog, stage):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    tier.add("kept")
    beside = tier._index_path.parent / f".faiss-{stage}-faiss.idx-abcd1234"
    tier._index_path.rename(beside)
    caplog.set_level("WARNING")
    fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    assert "was left mid-save" in caplog.text
    assert tier._index_path.is_dir() and not beside.exists()
    assert fresh.similarity_search("kept") == ["kept"]


HUGE_K = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from varnholt.agents.memory import convorecall as c
c.Convorecall._EMBEDDINGS = c._SimpleEmbeddings(16)
t = c.Convorecall(user_id="u", thread_id="t", org_id="o", data_dir="d")
for i in range(5):
    t.add(f"turn {i}")
print(len(t.similarity_search("turn", k=10 ** 9)), len(t.search("turn", k=10 ** 9, with_scores=True)))
"""


def test_a_huge_k_returns_what_is_stored(run_python, tmp_path):
    (tmp_path / "empty.toml").write_text("")
    done = run_python(HUGE_K, env={"VARNHOLT_CONFIG": str(tmp_path / "empty.toml")}, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["5", "5"]


def test_a_failed_save_is_an_error_and_is_retried_at_the_next_add(convo, caplog):
    tier = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    for i in range(4):
        tier.add(f"message {i}")  # saved at 1, 2 and 4 messages
    convo.Convorecall(user_id="u", thread_id="t", org_id="o").add("message 4")  # not saved yet

    def refuse(*args, **kwargs):
        raise OSError("read-only folder")

    caplog.set_level("INFO", logger="varnholt.agents.memory.convorecall")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(convo.FAISS, "save_local", refuse)
        # Opening catches the index up with the table, then saves it: refused.
        fresh = convo.Convorecall(user_id="u", thread_id="t", org_id="o")
    failed = [r for r in caplog.records if "Failed to save FAISS index for u/t" in r.getMessage()]
    assert failed and all(r.levelname == "ERROR" for r in failed) and "read-only folder" in failed[0].getMessage()
    saved = lambda: convo.FAISS.load_local(str(tier._index_path), convo.Convorecall._EMBEDDINGS,  # noqa: E731
                                           allow_dangerous_deserialization=True).index.ntotal
    assert saved() == 4
    # Never counted as saved: the next add saves again, although the unsaved ones are fewer than the saved.
    fresh.add("message 5")
    assert saved() == 6
