"""Documents the store can never hold are refused by the caching wrapper at the call.

EXPECTS THE WRAPPER CHANGE: `CachingVectorProvider.add_documents` asking the
wrapped provider's `check_document(text, metadata)` for each document, after it
copies the metadata and before anything is staged, and staging the mapping it
returns (when it returns one) in place of the copy. Until that call is added
these tests fail: the wrapper acknowledges such a document and its flush
thread is refused by the store in the background, forever.

Each case runs on the real Chroma, FAISS and milvus-lite providers, as the
factory hands them out.
"""
import json
import logging
import os
import subprocess
import sys
import textwrap
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from langchain_core.documents import Document

from tests.agents.memory.conftest import settle
from tests.cache.conftest import STORES

NAN = float("nan")

# name, text, metadata, the stores that cannot hold it (the others store it).
CASES = [
    ("nested mapping", "a note", {"nested": {"a": 1}}, {"chroma"}),
    ("Decimal", "a note", {"amount": Decimal("2.5")}, {"chroma", "milvus"}),
    ("NaN", "a note", {"score": NAN}, {"chroma", "milvus"}),
    ("numpy NaN", "a note", {"score": np.float64("nan")}, {"chroma", "milvus"}),
    ("int beyond 64 bits", "a note", {"count": 2**64}, {"chroma", "milvus"}),
    ("NaN in a list", "a note", {"scores": [0.5, NAN]}, {"chroma", "milvus"}),
    ("role_level NaN", "a note", {"role_level": NAN}, set(STORES)),
    ("role_level Decimal", "a note", {"role_level": Decimal("2.5")}, set(STORES)),
    ("role_level Fraction", "a note", {"role_level": Fraction(7, 2)}, set(STORES)),
    ("role_level numpy NaN", "a note", {"role_level": np.float64("nan")}, set(STORES)),
    ("text longer than Milvus holds", "x" * 65536, {}, {"milvus"}),
]


def scoped(meta, n):
    return {"org_id": "acme", "user_id": "u1", **meta, "case": n}


def stored(provider, case=None, timeout=20.0):
    """The stored documents' metadata by case, once the flush threads are idle (and,
    given `case`, once that one is stored: its flush may still be on its way)."""
    end = time.monotonic() + timeout
    while True:
        settle()
        found = {d.metadata.get("case"): d.metadata for d in provider.similarity_search("*", k=200, org_id="acme")}
        if case is None or case in found or time.monotonic() > end:
            return found


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_what_the_store_cannot_hold_is_refused_at_the_call(wrapped, case, caplog):
    provider, wrapper = wrapped
    name, text, meta, refused_by = case
    meta = scoped(meta, name)
    caplog.set_level(logging.ERROR, logger="varnholt.cache.stashfront")
    staged, indexed = len(wrapper._local), len(wrapper._doc_index)
    doc_id = f"id-{provider.kind}-{name}"
    if provider.kind not in refused_by:
        wrapper.add_documents([Document(page_content=text, metadata=meta)], ids=[doc_id], org_id="acme")
        assert len(wrapper._local) == staged + 1 and name in stored(provider, name)
        assert doc_id not in caplog.text  # delivered at the first try
        return
    # The provider's own answer, for the document as the wrapper would stage it.
    with pytest.raises((TypeError, ValueError)) as says:
        provider.check_document(text, {**meta, "__doc_id__": doc_id})
    with pytest.raises(type(says.value)) as refused:
        wrapper.add_documents([Document(page_content=text, metadata=meta)], ids=[doc_id], org_id="acme")
    assert str(refused.value) == str(says.value)
    assert (len(wrapper._local), len(wrapper._doc_index)) == (staged, indexed)  # nothing staged
    assert name not in stored(provider)
    assert doc_id not in caplog.text  # nothing was queued either


def test_numpy_values_are_staged_and_stored_as_python_numbers(wrapped):
    provider, wrapper = wrapped
    meta = scoped({"role_level": np.int64(2), "share": np.float32(0.5), "flag": np.bool_(True),
                   "counts": [np.int64(1), np.int64(2)]}, "numpy")
    given = dict(meta)
    doc = Document(page_content="numbers from a data frame", metadata=meta)
    [doc_id] = wrapper.add_documents([doc], org_id="acme")
    assert meta == given and type(meta["role_level"]) is np.int64  # the caller's mapping is untouched
    want = {"role_level": 2, "share": 0.5, "flag": True, "counts": [1, 2]}
    local = {d.id: d.doc.metadata for d in wrapper._local}[doc_id]
    for got in (local, stored(provider, "numpy")["numpy"]):
        assert {k: got[k] for k in want} == want
        assert [type(got[k]) for k in want] == [int, float, bool, list] and type(got["counts"][0]) is int
    # The role level reads as one: the document is in the scope of a caller of level 2.
    hits = wrapper.similarity_search("numbers from a data frame", k=5, org_id="acme", user_id="u1", caller_role_level=2)
    assert "numbers from a data frame" in [d.page_content for d in hits]


# A program whose main script defines the values it writes (an enum, a dataclass, the
# class itself), or takes them from a module made at run time: pickle can save them into
# the FAISS folder, but only by the name of a class no other program can import, so one
# such document would make the whole folder unreadable for every other program. Values of
# a module any program imports by name are kept.
PORTABLE_KINDS = textwrap.dedent(
    """
    import dataclasses, enum

    class Kind(enum.Enum):
        NOTE = "note"

    @dataclasses.dataclass
    class Point:
        x: int
    """
)

MAIN_SCRIPT_CHILD = textwrap.dedent(
    """
    import dataclasses, datetime, enum, http, json, sys, types
    from langchain_core.documents import Document
    from varnholt.cache import stashfront as sf
    from varnholt.vectorstores.factory import VectorStoreFactory
    import portable_kinds

    class Kind(enum.Enum):
        NOTE = "note"

    @dataclasses.dataclass
    class Point:
        x: int

    made = types.ModuleType("made_at_run_time")
    exec("class Tag:\\n    pass", made.__dict__)
    sys.modules["made_at_run_time"] = made

    provider = VectorStoreFactory.get_provider()
    wrapper = sf.CachingVectorProvider(provider)
    answers = {}
    for name, value in [("enum", Kind.NOTE), ("dataclass", Point(1)), ("class", Kind),
                        ("inside a list", [{"at": Point(2)}]), ("run-time module", made.Tag())]:
        meta = {"org_id": "o1", "v": value}
        for via, call in [
                ("check_document", lambda: provider.check_document("t", meta)),
                ("add_documents", lambda: wrapper.add_documents([Document(page_content=name, metadata=meta)],
                                                                ids=[name], org_id="o1"))]:
            try:
                call()
                answers[name + " / " + via] = None
            except TypeError as e:
                answers[name + " / " + via] = str(e)
    kept = {"org_id": "o1", "status": http.HTTPStatus.OK, "kind": portable_kinds.Kind.NOTE,
            "at": [portable_kinds.Point(3)], "day": datetime.date(2024, 1, 2)}
    wrapper.add_documents([Document(page_content="portable", metadata=kept)], ids=["portable"], org_id="o1")
    print(json.dumps({"refused": answers, "staged": sorted(d.id for d in wrapper._local)}))
    """
)

# Another program: loads the folder the first one saved at its exit.
LOADER = textwrap.dedent(
    """
    import sys
    from langchain_community.vectorstores import FAISS
    from langchain_openai import OpenAIEmbeddings
    from varnholt._interop_probe import seed_tiktoken_cache

    seed_tiktoken_cache()
    store = FAISS.load_local(sys.argv[1], OpenAIEmbeddings(), allow_dangerous_deserialization=True)
    print(" ".join(sorted(store.index_to_docstore_id.values())))
    meta = store.docstore.search("portable").metadata
    print(meta["status"].name, meta["kind"].value, meta["at"][0].x, meta["day"].isoformat())
    """
)


def test_values_another_program_cannot_load_are_refused_on_faiss(lifecycle, tmp_path):
    (tmp_path / "portable_kinds.py").write_text(PORTABLE_KINDS)
    env = lifecycle.env("faiss")
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"], str(tmp_path)])
    r = subprocess.run([sys.executable, "-c", MAIN_SCRIPT_CHILD], env=env, cwd=lifecycle.ROOT, capture_output=True,
                       text=True, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    shown = {"enum": "Kind", "dataclass": "Point", "class": "EnumType", "inside a list": "list",
             "run-time module": "Tag"}
    for case, message in out["refused"].items():
        name = case.split(" / ")[0]
        assert message is not None, f"{case}: accepted"
        assert message.startswith(f"metadata key 'v' holds a value of type {shown[name]}, which FAISS cannot save "
                                  "for another program to load: pickle refers to the class "), message
    assert "__main__.Kind by name, and module '__main__' is the program's main script" in out["refused"]["enum / check_document"]
    assert "__main__.Point" in out["refused"]["inside a list / add_documents"]
    assert "module 'made_at_run_time' has no import spec" in out["refused"]["run-time module / add_documents"]
    assert out["staged"] == ["portable"]  # nothing of the refused documents was staged
    # Every other program still loads the whole folder, with the values of an importable module.
    load = subprocess.run([sys.executable, "-c", LOADER, env["FAISS_INDEX_PATH"]], env=env, cwd=lifecycle.ROOT,
                          capture_output=True, text=True, timeout=180)
    assert load.returncode == 0, load.stderr[-3000:]
    assert load.stdout.splitlines() == ["portable seed", "OK note 3 2024-01-02"]


# ids given for two documents, and what every write says of them: the caching wrapper, the
# provider and the factory's document store read them alike.
BAD_IDS = [
    ("an int", [5, "ok1"], TypeError, "Item 0 of 'ids' has incorrect type (expected str, got int)"),
    ("bytes", ["ok0", b"ok1"], TypeError, "Item 1 of 'ids' has incorrect type (expected str, got bytes)"),
    ("more ids", ["ok0", "ok1", "ok2"], ValueError,
     "More ids (3) than {what} (2): give one id per {one}, or none"),
    ("fewer ids", ["ok0"], ValueError, "Fewer ids (1) than {what} (2): give one id per {one}, or none"),
]


def test_ids_that_are_not_one_text_per_document_are_refused_at_the_call(wrapped, caplog):
    from varnholt.vectorstores.factory import VectorStoreFactory

    provider, wrapper = wrapped
    caplog.set_level(logging.ERROR, logger="varnholt.cache.stashfront")
    docs = [Document(page_content=f"{provider.kind} ids note {i}", metadata=scoped({}, f"ids-{i}")) for i in range(2)]
    staged, indexed = len(wrapper._local), len(wrapper._doc_index)
    for name, ids, kind, message in BAD_IDS:
        with pytest.raises(kind) as refused:
            wrapper.add_documents(docs, ids=ids, org_id="acme")
        assert str(refused.value) == message.format(what="documents", one="document"), name
        assert (len(wrapper._local), len(wrapper._doc_index)) == (staged, indexed), name  # nothing staged or queued
        assert [d.metadata for d in docs] == [scoped({}, f"ids-{i}") for i in range(2)], name  # nor changed
        with pytest.raises(kind) as direct:
            provider.add_documents(docs, ids=ids, org_id="acme")
        assert str(direct.value) == message.format(what="documents", one="document"), name
        with pytest.raises(kind) as texts:
            VectorStoreFactory.get_store().add_texts([d.page_content for d in docs], ids=ids)
        assert str(texts.value) == message.format(what="texts", one="text"), name
    # Nothing of it reached the store; one id text per document goes through at once.
    assert wrapper.add_documents(docs, ids=["ok0", "ok1"], org_id="acme") == ["ok0", "ok1"]
    assert {"ids-0", "ids-1"} <= set(stored(provider, "ids-1"))
    assert [r.getMessage() for r in caplog.records
            if r.name.startswith("varnholt") and r.levelno >= logging.ERROR] == []  # never refused later
