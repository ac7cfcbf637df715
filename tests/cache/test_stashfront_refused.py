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
import logging
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from langchain_core.documents import Document

from tests.agents.memory.conftest import make_provider, memenv, openai_env, settle  # noqa: F401  (fixtures)

STORES = ["chroma", "faiss", "milvus"]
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


@pytest.fixture(params=STORES)
def wrapped(request, openai_env, memenv, tmp_path):  # noqa: F811
    from varnholt.cache.stashfront import CachingVectorProvider

    provider = make_provider(request.param, memenv, tmp_path, request.addfinalizer)
    return provider, CachingVectorProvider(provider)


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
