"""The memory base and the user, organisation and global tiers, on each
provider behind the factory, with the caching layer and the knowledge graph."""
import hashlib
import logging
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from langchain_core.documents import Document

from tests.agents.memory.conftest import settle
from varnholt.agents.memory.constants import SCOPE_GLOBAL, SYSTEM_USER_ID


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


# --- identity values ------------------------------------------------------------

BAD = ["", ".", "..", " .. ", "a/b", "a\\b", "/abs", "C:", "c:x", "nul\0x", "x" * 256, "é" * 128]

MAKERS = {
    "thread.user": lambda T, v: T.Convorecall(user_id=v, thread_id="t", org_id="o"),
    "thread.thread": lambda T, v: T.Convorecall(user_id="u", thread_id=v, org_id="o"),
    "thread.org": lambda T, v: T.Convorecall(user_id="u", thread_id="t", org_id=v),
    "user.user": lambda T, v: T.Personrecall(v, "o"),
    "user.org": lambda T, v: T.Personrecall("u", v),
    "org.org": lambda T, v: T.Guildrecall(v),
}


@pytest.mark.parametrize("maker", MAKERS)
@pytest.mark.parametrize("value", BAD + ["good-id", "org.acme"])
def test_identity_values_name_one_folder(tiers, request, tmp_path, maker, value):
    data = tmp_path / "data"
    if value in BAD:  # refused before any folder, connection or wrapper is made
        with pytest.raises(ValueError):
            MAKERS[maker](tiers, value)
        assert not data.exists() and not (tmp_path / "a").exists()
        return
    request.getfixturevalue("chroma")
    MAKERS[maker](tiers, value)
    assert data.is_dir()


@pytest.mark.parametrize("maker", ["thread.user", "user.user"])
def test_the_system_user_is_not_a_caller(tiers, chroma, tmp_path, maker):
    """The organisation's items are kept under the system user's id: no caller may use it."""
    with pytest.raises(ValueError, match=r"^user_id 'system' is the system user's id \(SYSTEM_USER_ID\)"):
        MAKERS[maker](tiers, SYSTEM_USER_ID)
    assert not (tmp_path / "data").exists()


# An organisation id that cannot name a Chroma collection; Milvus and FAISS store under any.
UNNAMEABLE = ["-x", "a b", "a..b", "\u00e9t\u00e9"]


@pytest.mark.parametrize("org", UNNAMEABLE)
@pytest.mark.parametrize("call", [
    lambda T, w, org: T.Guildrecall(org),
    lambda T, w, org: T.Personrecall("u1", org_id=org),
    lambda T, w, org: w.add_documents([Document(page_content="t")], org_id=org),
], ids=["org tier", "user tier", "caching wrapper"])
def test_organisation_ids_the_store_cannot_hold_are_refused_at_the_call(tiers, chroma, tmp_path, org, call):
    """The provider's own refusal, before anything is made or staged: not a write acknowledged
    now that fails in the background."""
    from varnholt.cache.stashfront import CachingVectorProvider

    wrapper = CachingVectorProvider(chroma)
    staged = len(wrapper._local)
    with pytest.raises(ValueError) as store_says:
        chroma.get_store(org)
    with pytest.raises(ValueError) as e:
        call(tiers, wrapper, org)
    assert str(e.value) == str(store_says.value)
    assert not any((tmp_path / "data" / tier).exists() for tier in ("guildrecall", "personrecall"))
    assert len(wrapper._local) == staged


def test_which_organisation_ids_a_provider_refuses(provider):
    for org in UNNAMEABLE:
        if provider.kind == "chroma":
            with pytest.raises(ValueError, match="cannot name a Chroma collection"):
                provider.check_org_id(org)
        else:  # one index, or collection names made safe: every id is stored
            assert provider.check_org_id(org) is None
    for org in (None, "", "acme", "org-1.b_2"):
        assert provider.check_org_id(org) is None


# --- documents the store cannot hold -------------------------------------------------

# Caller metadata and what each store says of it (absent: held). The tiers ask the
# provider before anything is written or staged, as the caching layer would
# otherwise acknowledge a write that its flush can never deliver.
REFUSED = [
    ("nested mapping", {"nested": {"a": 1}}, {"chroma": TypeError}),
    ("Decimal", {"amount": Decimal("2.5")}, {"chroma": TypeError, "milvus": TypeError}),
    ("NaN", {"score": float("nan")}, {"chroma": ValueError, "milvus": ValueError}),
    ("int beyond 64 bits", {"big": 2**64}, {"chroma": ValueError, "milvus": ValueError}),
    ("role_level NaN", {"role_level": float("nan")}, {"chroma": ValueError, "faiss": ValueError, "milvus": ValueError}),
    ("role_level Fraction", {"role_level": Fraction(7, 2)}, {"chroma": TypeError, "faiss": TypeError,
                                                             "milvus": TypeError}),
]
WRITERS = {
    "org tier": lambda T, text, meta: T.Guildrecall("acme").add_semantic_item(text, meta),
    "global tier": lambda T, text, meta: T.Worldrecall().add_document(text, meta),
    "user tier": lambda T, text, meta: T.Personrecall("u1", "acme").add_semantic_item(text, metadata=meta),
}


@pytest.mark.parametrize("name, meta, refused_by", REFUSED, ids=[r[0] for r in REFUSED])
def test_metadata_the_store_cannot_hold_is_refused_at_the_call(tiers, provider, name, meta, refused_by):
    from varnholt.cache.stashfront import CachingVectorProvider

    key, value = next(iter(meta.items()))
    wrapper = CachingVectorProvider(provider)
    for writer, write in WRITERS.items():
        staged = len(wrapper._local)
        text = f"note with {key} for {writer}"
        # The user tier sets the role level itself.
        error = None if writer == "user tier" and key == "role_level" else refused_by.get(provider.kind)
        if error is None:
            assert write(tiers, text, meta) and len(wrapper._local) == staged + 1
            continue
        with pytest.raises(error, match=rf"metadata key '{key}' holds a value of type ([a-z_.]+\.)?{type(value).__name__}\b"):
            write(tiers, text, meta)  # not taken for a duplicate, not kept in the local cache only
        assert len(wrapper._local) == staged
    settle()
    held = [d.page_content for org in ("acme", None) for d in provider.similarity_search("*", k=100, org_id=org)]
    for writer in WRITERS:
        assert (f"note with {key} for {writer}" in held) == (not refused_by.get(provider.kind) or
                                                             (writer == "user tier" and key == "role_level"))
    assert tiers.Personrecall("u1", "acme").unsynced_ids == set()


def test_numpy_values_reach_the_store_as_python_numbers(tiers, provider):
    from varnholt.cache.stashfront import CachingVectorProvider

    meta = {"count": np.int64(3), "share": np.float32(0.5), "flag": np.bool_(True), "role_level": np.int64(1)}
    given = dict(meta)
    doc_id = tiers.Guildrecall("acme").add_semantic_item("numbers from a data frame", meta)
    user = tiers.Personrecall("u1", "acme")
    user.add_semantic_item("user numbers from a data frame", metadata={"count": np.int64(4)})
    assert meta == given and type(meta["count"]) is np.int64
    assert user.unsynced_ids == set()
    local = {d.id: d.doc.metadata for d in CachingVectorProvider(provider)._local}[doc_id]
    settle()
    stored = {d.page_content: d.metadata for d in provider.similarity_search("*", k=100, org_id="acme")}
    for got in (local, stored["numbers from a data frame"]):
        assert (got["count"], got["share"], got["flag"], got["role_level"]) == (3, 0.5, True, 1)
        assert [type(got[k]) for k in ("count", "share", "flag", "role_level")] == [int, float, bool, int]
    assert type(stored["user numbers from a data frame"]["count"]) is int


def test_a_text_longer_than_milvus_holds_is_refused_at_the_call(tiers, provider):
    text = "long " * 13108  # 65,540 characters: beyond Milvus's text field, nothing to the others
    writers = (lambda: tiers.Personrecall("u1", "acme").add_semantic_item(text),
               lambda: tiers.Guildrecall("acme").add_semantic_item(text))
    for write in writers:
        if provider.kind != "milvus":
            assert write()
            continue
        with pytest.raises(ValueError, match="^text is 65540 characters long; Milvus \\(milvus-lite\\) holds at most 65535$"):
            write()
    assert tiers.Personrecall("u1", "acme").unsynced_ids == set()


# --- memory base ------------------------------------------------------------------

def test_base_ids_metadata_and_searches(tiers, chroma, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="varnholt.agents.memory.recallbase")
    base = tiers.Recallbase(tmp_path / "base", hash_prefix="")
    assert base._det_id("abc") == sha("abc") and (tmp_path / "base").is_dir()
    assert tiers.Recallbase(tmp_path / "b2", hash_prefix="p")._det_id("abc") == sha("p|abc")
    assert "Recallbase initialized at " + str(tmp_path / "b2") + " with prefix p" in caplog.text
    meta = {"created_at": "old", "x": 1}
    doc_id = base.add_semantic_item("hello world", meta)
    assert doc_id == sha("hello world") and meta == {"created_at": "old", "x": 1}
    assert base.add_semantic_item("hello world") == doc_id  # duplicate: same id, no error
    assert base.semantic_search("hello", k=3) == ["hello world"]
    assert "Recallbase search 'hello' hits=1" in caplog.text
    with pytest.raises(TypeError):
        base.add_semantic_item(5)
    with pytest.raises(TypeError):
        base.fact_search("x")  # the graph wrapper wants user_id and org_id
    with pytest.raises(TypeError):
        base._add_to_vectorstore([], [], ids=[])
    calls = []
    base.semantic_search = lambda q, k=10: calls.append(("docs", q, k)) or []
    base.fact_search = lambda q, k=10: calls.append(("facts", q, k)) or []
    assert base.summary() == {"docs": [], "facts": []} and base.summary(k=2.9) == {"docs": [], "facts": []}
    assert calls == [("docs", "*", 5), ("facts", "*", 5), ("docs", "*", 2), ("facts", "*", 2)]


# --- organisation tier --------------------------------------------------------------

def test_organisation_tier(tiers, provider, tmp_path, memenv):
    org = tiers.Guildrecall("acme")
    assert org._root == tmp_path / "data" / "guildrecall" / "acme" and org._root.is_dir()
    assert tiers.Guildrecall("acme", data_dir="").hash_prefix == "acme"
    with pytest.raises(TypeError):
        tiers.Guildrecall("acme", "elsewhere")
    doc_id = org.add_semantic_item("quarterly plan", {"org_id": "other", "user_id": "bob", "k": 1}, org_id="x")
    assert doc_id == sha("acme|quarterly plan")
    meta = org._get_base_metadata()
    assert list(meta) == ["created_at", "user_id", "org_id"] and meta["user_id"] == SYSTEM_USER_ID
    assert org.semantic_search("quarterly plan") == ["quarterly plan"]
    (doc, score), = org.search("quarterly plan", k=3, with_scores=True)
    assert doc.metadata["org_id"] == "acme" and doc.metadata["user_id"] == SYSTEM_USER_ID
    assert doc.metadata["k"] == 1 and score == 1.0
    assert tiers.Guildrecall("other").semantic_search("quarterly plan") == []
    assert isinstance(org.fact_search("*"), list) and set(org.summary()) == {"docs", "facts"}


# --- global tier -----------------------------------------------------------------------

def test_global_tier_single_instance(tiers, provider, tmp_path):
    with pytest.raises(TypeError):
        tiers.Worldrecall("positional")
    world = tiers.Worldrecall()
    assert tiers.Worldrecall(data_dir=str(tmp_path / "elsewhere")) is world
    assert world._root == tmp_path / "data" / "worldrecall" and not (tmp_path / "elsewhere").exists()
    doc_id = world.add_document("shared fact sheet", {"scope": "mine", "keep": "yes"})
    assert doc_id == sha("shared fact sheet") == world.add_document("shared fact sheet")
    (doc, _), = world.search("shared fact sheet", with_scores=True)
    assert doc.metadata["scope"] == SCOPE_GLOBAL and doc.metadata["keep"] == "yes" and "created_at" in doc.metadata
    assert "user_id" not in doc.metadata and world.search("shared fact sheet") == ["shared fact sheet"]
    assert isinstance(world.fact_search("*"), list) and set(world.summary()) == {"docs", "facts"}


# --- user tier ---------------------------------------------------------------------------

def test_user_tier_items_and_roles(tiers, provider, tmp_path, memenv, loud):
    with pytest.raises(ValueError, match=r"requires org_id \(either parameter or config ORG_ID\)"):
        tiers.Personrecall("u1")
    memenv.setenv("ORG_ID", "acme")
    user = tiers.Personrecall("u1")
    assert user.org_id == "acme" and user._db_path == tmp_path / "data" / "personrecall" / "u1" / "profile.duckdb"
    with pytest.raises(ValueError, match="requires org_id"):
        tiers.Personrecall("u1", "")
    with pytest.raises(TypeError):
        tiers.Personrecall("u1", "acme", "dir")
    low = user.add_semantic_item("private diary entry", role_level=True, metadata={"user_id": "x", "tag": "t"})
    high = user.add_semantic_item("secret salary figure", role_level=3.9)
    assert low == sha("u1|private diary entry") and user.unsynced_ids == set() and user.last_write_error is None
    assert user.add_semantic_item("private diary entry", role_level=1) == low  # duplicate: still the id
    with pytest.raises(TypeError):
        user.add_semantic_item("x", role_level="2")
    assert user.semantic_search("secret salary figure", caller_role_level=2) != ["secret salary figure"]
    assert "secret salary figure" in user.semantic_search("secret salary figure", caller_role_level=3, k=5)
    pairs = user.search("private diary entry", k=5, with_scores=True, caller_role_level=1)
    assert [d.page_content for d, _ in pairs] == ["private diary entry"]
    assert pairs[0][0].metadata["role_level"] == 1 and pairs[0][0].metadata["tag"] == "t"
    assert pairs[0][0].metadata["created_at"].endswith("+00:00")
    # Only an item above the caller: the relaxed retry keeps the role condition.
    boss = tiers.Personrecall("boss", "acme")
    boss.add_semantic_item("merger plan", role_level=3)
    assert boss.semantic_search("merger plan", caller_role_level=2) == []
    assert boss.search("merger plan", caller_role_level=2, with_scores=True) == []
    assert boss.semantic_search("merger plan", caller_role_level=3) == ["merger plan"]
    assert not [t for t in loud() if "diary" in t or "salary" in t or "merger" in t]


def test_user_profile(tiers, chroma, loud):
    user = tiers.Personrecall("u1", "acme")
    assert user.profile_dict() == {} and user.get_profile_field("tz", "UTC") == "UTC"
    user.set_profile_field("tz", "Europe/Zürich")
    user.set_profile_field("tz", {"name": "CET"})
    user.set_profile_field("nothing", None)
    assert user.get_profile_field("nothing", "dflt") is None
    assert tiers.Personrecall("u1", "acme").profile_dict() == {"tz": {"name": "CET"}, "nothing": None}
    assert user._conn.execute("SELECT value FROM profile WHERE key='tz'").fetchall() == [('{"name": "CET"}',)]
    with pytest.raises(TypeError):
        user.set_profile_field("bad", object())
    assert user.summary()["profile"] == {"tz": {"name": "CET"}, "nothing": None}
    assert not [t for t in loud() if "CET" in t or "Zürich" in t]


def test_failed_write_through_is_reported(tiers, provider, memenv, caplog):
    user = tiers.Personrecall("u1", "acme")

    def refuse(*args, **kwargs):
        raise ConnectionError("store unreachable")

    memenv.setattr(user.vs_provider.remote, "add_documents", refuse)
    caplog.set_level(logging.INFO, logger="varnholt.agents.memory.personrecall")
    doc_id = user.add_semantic_item("kept only locally")
    assert doc_id in user.unsynced_ids and isinstance(user.last_write_error, ConnectionError)
    assert "personrecall: remote add failed for org=acme id=" + doc_id in caplog.text
    assert "Semantic item NOT stored" in caplog.text and "Semantic item added id=" + doc_id not in caplog.text
    memenv.undo()


# --- isolation ----------------------------------------------------------------------------

ORGS, USERS, LEVELS = ("o1", "o2"), ("u1", "u2", "u3"), (1, 3)


def test_isolation_across_orgs_users_and_levels(tiers, provider):
    for o in ORGS:
        tiers.Guildrecall(o).add_semantic_item(f"{o} shared note")
        for u in USERS:
            user = tiers.Personrecall(u, o)
            for lvl in LEVELS:
                user.add_semantic_item(f"{o} {u} level{lvl} note", role_level=lvl)
            tiers.Convorecall(user_id=u, thread_id="t", org_id=o).add(f"{o} {u} thread note")
    tiers.Worldrecall().add_document("world note")
    for o in ORGS:
        assert tiers.Guildrecall(o).semantic_search("note", k=50) == [f"{o} shared note"]
        assert [d.page_content for d, _ in tiers.Guildrecall(o).search("note", k=50, with_scores=True)] == [
            f"{o} shared note"]
        for u in USERS:
            user = tiers.Personrecall(u, o)
            for caller in LEVELS:
                want = {f"{o} {u} level{lvl} note" for lvl in LEVELS if lvl <= caller}
                assert set(user.semantic_search("note", caller_role_level=caller, k=50)) == want
                assert {d.page_content for d, _ in user.search("note", k=50, with_scores=True,
                                                                caller_role_level=caller)} == want
            thread = tiers.Convorecall(user_id=u, thread_id="t", org_id=o)
            assert thread.similarity_search("note", k=50) == [f"{o} {u} thread note"]
    assert tiers.Worldrecall().search("note", k=50) == ["world note"]


def test_same_user_and_text_in_two_organisations(tiers, provider, caplog):
    first = tiers.Personrecall("u1", "o1")
    doc_id = first.add_semantic_item("likes green tea")
    caplog.set_level(logging.WARNING, logger="varnholt.agents.memory.personrecall")
    second = tiers.Personrecall("u1", "o2")
    assert second.add_semantic_item("likes green tea") == doc_id
    assert first.unsynced_ids == set()
    if provider.kind == "faiss":
        # One index for every organisation: the record is o1's, and o2 is told so.
        assert second.unsynced_ids == {doc_id} and isinstance(second.last_write_error, ValueError)
        assert f"id={doc_id} is already stored for org=o1" in caplog.text
    else:
        assert second.unsynced_ids == set() and second.last_write_error is None
    assert first.semantic_search("likes green tea") == ["likes green tea"]


def test_a_user_whose_id_is_the_organisations_id_writes_the_same_text(tiers, provider, caplog):
    """Ids hash a scope id and the text: user "acme" of organisation "acme" and that
    organisation's own tier give one text one id, in a store both write. Whichever
    writes second is told that its item is not stored, never that it was its own
    duplicate; a duplicate of its own scope is still a duplicate, stored."""
    caplog.set_level(logging.WARNING)
    user, org = tiers.Personrecall("acme", "acme"), tiers.Guildrecall("acme")
    flusher = org.vs_provider._flusher
    before = flusher._undelivered()
    # The user's record first: the organisation's write of the text is not stored.
    plan = user.add_semantic_item("quarterly plan")
    assert org.add_semantic_item("quarterly plan") == plan
    settle()
    assert (f"doc_id={plan!r} is already stored for org=acme user=acme, not for org=acme user={SYSTEM_USER_ID}"
            in caplog.text)
    assert flusher._undelivered() == before + 1  # reported at exit among what could not be delivered
    # The organisation's record first: the user's write-through is not stored.
    memo = org.add_semantic_item("board memo")
    settle()
    assert user.add_semantic_item("board memo") == memo
    assert memo in user.unsynced_ids and plan not in user.unsynced_ids
    assert f"id={memo} is already stored for org=acme user={SYSTEM_USER_ID}, not for org=acme user=acme" in caplog.text
    # The same scope again: duplicates, stored.
    caplog.clear()
    assert user.add_semantic_item("quarterly plan", role_level=2) == plan and plan not in user.unsynced_ids
    assert org.add_semantic_item("board memo") == memo
    settle()
    assert "already stored for" not in caplog.text and flusher._undelivered() == before + 1
    assert user.semantic_search("quarterly plan", caller_role_level=3, k=1) == ["quarterly plan"]
    assert org.semantic_search("board memo", k=1) == ["board memo"]


def test_the_same_item_again_is_kept_quietly(tiers, provider, caplog):
    """A user's item stored a second time (a request repeated) is the stored
    record's duplicate: no warning, no traceback, nothing left unsynced."""
    user = tiers.Personrecall("u1", "acme")
    doc_id = user.add_semantic_item("prefers email")
    caplog.set_level(logging.INFO, logger="varnholt.agents.memory.personrecall")
    assert user.add_semantic_item("prefers email") == doc_id
    assert user.unsynced_ids == set() and user.last_write_error is None
    loud = [r for r in caplog.records if r.name == "varnholt.agents.memory.personrecall" and r.levelno >= logging.WARNING]
    assert loud == [] and "Traceback" not in caplog.text
    assert user.semantic_search("prefers email", k=1) == ["prefers email"]


def test_the_same_text_at_another_role_level_is_said(tiers, provider, caplog):
    """The stored record keeps its role level: a second add of its text at
    another level is not the same item again, and is not kept quietly."""
    user = tiers.Personrecall("u1", "acme")
    doc_id = user.add_semantic_item("salary band", role_level=0)
    caplog.set_level(logging.INFO, logger="varnholt.agents.memory.personrecall")
    assert user.add_semantic_item("salary band", role_level=5) == doc_id
    loud = [r.getMessage() for r in caplog.records
            if r.name == "varnholt.agents.memory.personrecall" and r.levelno >= logging.WARNING]
    assert any(doc_id in m for m in loud), loud


def test_user_tier_on_faiss_beside_a_record_without_role_level(tiers, openai_env, memenv, tmp_path, request, caplog):
    from langchain_core.documents import Document

    from tests.agents.memory.conftest import make_provider

    provider = make_provider("faiss", memenv, tmp_path, request.addfinalizer)
    # What earlier processes stored: the user's own fact (no role level, as the
    # knowledge graph mirrors it) and items at levels 3 and 0.
    scope = {"user_id": "u1", "org_id": "o1"}
    provider.get_store().add_documents(
        [Document(page_content="u1 likes tea", metadata=dict(scope)),
         Document(page_content="board salary plan", metadata={**scope, "role_level": 3}),
         Document(page_content="lunch preference", metadata={**scope, "role_level": 0})], ids=["fact", "hi", "lo"])
    caplog.set_level(logging.WARNING)
    user = tiers.Personrecall("u1", "o1")
    assert user.semantic_search("board salary plan", caller_role_level=1, k=1) == ["lunch preference"]
    assert user.semantic_search("board salary plan", caller_role_level=3, k=1) == ["board salary plan"]
    assert "remote provider failed" not in caplog.text


# A k far beyond what is stored, in a child whose address space could not hold
# the result arrays of such a k: every search is bounded by the stored records.
HUGE_K = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (16 << 30, 16 << 30))
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

class P(VectorStore):
    store = FAISS.from_texts(["seed"], DeterministicFakeEmbedding(size=16), ids=["seed"])
    def get_store(self, org_id=None, **kwargs):
        return P.store

VectorStoreFactory.register_provider("hashfaiss")(P)
from varnholt.agents.memory.personrecall import Personrecall
from varnholt.agents.memory.guildrecall import Guildrecall
user = Personrecall("u1", "o1")
for i in range(3):
    user.add_semantic_item(f"note {i}")
user.upsert_fact("u1", "likes", "tea")
org = Guildrecall("o1")
org.add_semantic_item("org note")
k = 10 ** 10
print(len(user.semantic_search("note", k=k)), len(user.search("note", k=k)), len(org.semantic_search("note", k=k)),
      isinstance(user.fact_search("tea", k=k), list))
"""


def test_a_huge_k_on_faiss_returns_what_is_stored(run_python, tmp_path):
    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
           "VECTORSTORE_PROVIDER": "hashfaiss", "ANONYMIZED_TELEMETRY": "False"}
    done = run_python(HUGE_K, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["3", "3", "1", "True"]


# Eight threads write, search and delete through the package on one FAISS
# store (user tier, knowledge graph, provider) while the tier and the graph
# save it after every write: no step of one may run into another's.
ONE_STORE = """
import logging, os, threading
from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding
from varnholt.vectorstores.base import VectorStore
from varnholt.vectorstores.factory import VectorStoreFactory

EMB = DeterministicFakeEmbedding(size=32)

class P(VectorStore):
    store = FAISS.from_texts(["seed"], EMB, ids=["seed"])
    def get_store(self, org_id=None, **kwargs):
        return P.store

VectorStoreFactory.register_provider("hashfaiss")(P)
P.store.save_local(os.environ["FAISS_INDEX_PATH"])
problems = []

class Seen(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING and "local embeddings unavailable" not in record.getMessage():
            problems.append(record.getMessage())

logging.getLogger("varnholt").addHandler(Seen())
from varnholt.agents.memory.personrecall import Personrecall
from varnholt.kgraph.providers.duckdb_sqlite.factweave import DuckSqliteGraph

graph = DuckSqliteGraph(os.path.join(os.environ["DATA_DIR"], "kg"))
provider = VectorStoreFactory.get_provider()

def work(t):
    user, scope = Personrecall(f"u{t}", "o1"), {"user_id": f"u{t}", "org_id": "o1"}
    last = None
    for i in range(100):
        try:
            if i % 10 == 8:
                graph.upsert_fact(f"s{t}", "has", f"o{i}", dict(scope))
            elif i % 10 == 9:
                graph.search(f"s{t}|has|o{i - 1}", k=3, **scope)
                provider.delete(ids=[last])
            elif i % 2:
                last = user.add_semantic_item(f"note {t} {i}")
            else:
                user.semantic_search(f"note {t} {i - 1}", k=3)
        except Exception as e:
            problems.append(repr(e))

threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
for th in threads:
    th.start()
for th in threads:
    th.join()
saved = FAISS.load_local(os.environ["FAISS_INDEX_PATH"], EMB, allow_dangerous_deserialization=True)
for store in (P.store, saved):
    ids = list(store.index_to_docstore_id.values())
    assert store.index.ntotal == len(ids) and set(ids) == set(store.docstore._dict), "index and map disagree"
print("stored", P.store.index.ntotal, "problems", len(problems))
for p in problems[:5]:
    print(p)
"""


def test_threads_writing_and_searching_one_faiss_store(run_python, tmp_path):
    (tmp_path / "empty.toml").write_text("")
    env = {"VARNHOLT_CONFIG": str(tmp_path / "empty.toml"), "DATA_DIR": str(tmp_path / "data"),
           "VECTORSTORE_PROVIDER": "hashfaiss", "FAISS_INDEX_PATH": str(tmp_path / "faiss_index"),
           "ANONYMIZED_TELEMETRY": "False"}
    done = run_python(ONE_STORE, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    # the seed, and from each thread 40 items added (10 of them deleted again) and 10 facts
    assert done.stdout.splitlines()[0] == f"stored {1 + 8 * (30 + 10)} problems 0", done.stdout[-3000:]


def test_a_failed_faiss_save_of_the_user_tier_is_reported(tiers, openai_env, memenv, tmp_path, request, caplog):
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings

    from tests.agents.memory.conftest import make_provider

    provider = make_provider("faiss", memenv, tmp_path, request.addfinalizer)
    store, folder = provider.get_store(), os.environ["FAISS_INDEX_PATH"]
    user = tiers.Personrecall("u1", "o1")

    def refuse(*args, **kwargs):
        raise OSError("read-only folder")

    store.save_local = refuse
    caplog.set_level(logging.DEBUG, logger="varnholt.agents.memory.personrecall")
    first = user.add_semantic_item("written, not saved")
    assert user.unsynced_ids == {first} and "read-only folder" in str(user.last_write_error)
    failed = [r for r in caplog.records if "saving the FAISS index to" in r.getMessage()]
    assert [r.levelname for r in failed] == ["ERROR"] and f"id={first}" in failed[0].getMessage()
    assert "Semantic item added id=" + first not in caplog.text
    # The next save writes the whole index: the first item is saved with the second.
    del store.save_local
    user.add_semantic_item("saved with the first")
    assert user.unsynced_ids == set() and user.last_write_error is None
    saved = FAISS.load_local(folder, OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    texts = {d.page_content for d in saved.docstore._dict.values()}
    assert {"written, not saved", "saved with the first"} <= texts


# The tiers' first searches of a fresh process, made by several threads at
# once: the provider, the Chroma client, the caching wrappers and the global
# tier are all made by these first calls.
_FIRST_SEARCHES_AT_ONCE = """
import threading
from varnholt.agents.memory.guildrecall import Guildrecall
from varnholt.agents.memory.personrecall import Personrecall
from varnholt.agents.memory.worldrecall import Worldrecall

searches = [lambda i: Personrecall(f"user-{i}", org_id=f"org-{i % 2}").semantic_search("anything"),
            lambda i: Guildrecall(f"org-{i % 2}").semantic_search("anything"),
            lambda i: Worldrecall().search("anything")]
barrier, failures = threading.Barrier(9), []

def first_search(i):
    barrier.wait()
    try:
        assert searches[i % 3](i) == []
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")

threads = [threading.Thread(target=first_search, args=(i,)) for i in range(9)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(failures)
"""


def test_first_searches_from_many_threads_of_a_fresh_process(run_python, tmp_path):
    (tmp_path / "none.toml").write_text("")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VARNHOLT_", "DATA_DIR", "ORG_ID", "FAISS_", "VECTORSTORE_", "CHROMA", "MILVUS_",
                                "VH_", "CACHE_DIR", "OPENAI_", "LLM_PROVIDER", "OLLAMA_"))}
    env.update(VARNHOLT_CONFIG=str(tmp_path / "none.toml"), DATA_DIR=str(tmp_path / "data"),
               CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"), CHROMA_EMBEDDING="hash", ANONYMIZED_TELEMETRY="False")
    r = subprocess.run([sys.executable, "-c", _FIRST_SEARCHES_AT_ONCE], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "[]", (r.stdout, r.stderr[-3000:])
