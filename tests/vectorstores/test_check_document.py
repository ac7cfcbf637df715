"""What each store holds: every provider's `check_document` against its real store.

A document the caching layer acknowledges must never be refused later by the
store. Each row gives, per store, what `check_document` says of a document,
and checks it on the store itself: what the check accepts (or converts) is
written and read back as the store keeps it; what it refuses is, written
anyway, refused or altered by the store (rows of the system's own role-level
rule aside: there the caching layer's scope test is what cannot read them).
"""
import datetime
import math
import uuid
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from langchain_core.documents import Document

from tests.vectorstores.conftest import provider_of_kind

NAN, INF = float("nan"), float("inf")


class Held:
    """Accepted as given (check_document returns None); read back as `back`."""

    def __init__(self, back=None, given=True):
        self.back, self.given = back, given


class Conv:
    """Accepted as the new metadata `meta`, which the store keeps as it is."""

    def __init__(self, meta):
        self.meta = meta


HELD = Held()
T, V = TypeError, ValueError


class Ours:
    """Refused by the system's own role-level rule, which every provider applies."""

    def __init__(self, error):
        self.error = error


# name, metadata, then what Chroma, FAISS and Milvus (milvus-lite) make of it.
ROWS = [
    ("plain values", {"s": "x", "i": 3, "f": 1.5, "b": True, "l": ["a", "b"], "n": None},
     Held({"s": "x", "i": 3, "f": 1.5, "b": True, "l": ["a", "b"]}), HELD, HELD),
    ("nested mapping", {"nested": {"a": 1}}, T, HELD, HELD),
    ("NaN", {"v": NAN}, V, HELD, V),
    ("infinity", {"v": -INF}, V, HELD, V),
    ("NaN in a list", {"v": [1.0, NAN]}, V, HELD, V),
    ("int of 2**63", {"v": 2**63}, V, HELD, HELD),
    ("int of 2**64", {"v": 2**64}, V, HELD, V),
    ("int below -2**63", {"v": -2**63 - 1}, V, HELD, V),
    ("Decimal", {"v": Decimal("2.5")}, T, HELD, T),
    ("Fraction", {"v": Fraction(7, 2)}, T, HELD, T),
    ("bytes", {"v": b"x"}, T, HELD, T),
    ("set", {"v": {1}}, T, HELD, T),
    ("tuple", {"v": (1, 2)}, T, HELD, Held({"v": [1, 2]})),
    ("datetime", {"v": datetime.datetime(2024, 1, 2)}, T, HELD, Held({"v": "2024-01-02T00:00:00"})),
    ("pandas Timestamp", {"v": pd.Timestamp("2024-01-02")}, T, HELD, T),
    ("empty list", {"v": []}, V, HELD, HELD),
    ("mixed list", {"v": [1, "a"]}, T, HELD, HELD),
    ("list of 5462 items", {"v": list(range(5462))}, V, HELD, HELD),
    ("lists of 5462 items in all", {"v": list(range(2731)), "w": list(range(2731))}, V, HELD, HELD),
    ("lone surrogate", {"v": "a\ud800"}, V, HELD, V),
    ("key '$x'", {"$x": 1}, V, HELD, HELD),
    ("key 'chroma:x'", {"chroma:x": 1}, V, HELD, HELD),
    ("int key", {7: "x"}, T, HELD, T),
    ("numpy int64", {"v": np.int64(2)}, Conv({"v": 2}), Conv({"v": 2}), Conv({"v": 2})),
    ("numpy float32", {"v": np.float32(1.5)}, Conv({"v": 1.5}), Conv({"v": 1.5}), Conv({"v": 1.5})),
    ("numpy bool", {"v": np.bool_(True)}, Conv({"v": True}), Conv({"v": True}), Conv({"v": True})),
    ("numpy NaN", {"v": np.float64("nan")}, V, Conv({"v": NAN}), V),
    ("numpy ints in a list", {"v": [np.int64(1), np.int64(2)]}, Conv({"v": [1, 2]}), Conv({"v": [1, 2]}),
     Conv({"v": [1, 2]})),
    ("numpy in a nested mapping", {"v": {"a": [np.int32(1)]}}, T, Conv({"v": {"a": [1]}}), Conv({"v": {"a": [1]}})),
    ("numpy str in a list", {"v": [np.str_("a"), np.str_("b")]}, Conv({"v": ["a", "b"]}), Conv({"v": ["a", "b"]}),
     Conv({"v": ["a", "b"]})),
    ("numpy uint64 beyond 2**63", {"v": np.uint64(2**64 - 1)}, V, Conv({"v": 2**64 - 1}), Conv({"v": 2**64 - 1})),
    ("role_level text of a whole number", {"role_level": "2"}, HELD, HELD, HELD),
    ("role_level 2.5", {"role_level": 2.5}, HELD, HELD, HELD),
    ("role_level numpy int64", {"role_level": np.int64(3)}, Conv({"role_level": 3}), Conv({"role_level": 3}),
     Conv({"role_level": 3})),
    ("role_level NaN", {"role_level": NAN}, V, Ours(V), V),
    ("role_level numpy NaN", {"role_level": np.float64("nan")}, V, Ours(V), V),
    ("role_level Decimal", {"role_level": Decimal("2.5")}, T, Ours(T), T),
    ("role_level Fraction", {"role_level": Fraction(7, 2)}, T, Ours(T), T),
    ("role_level text 2.5", {"role_level": "2.5"}, Ours(V), Ours(V), Ours(V)),
    ("role_level None", {"role_level": None}, Ours(T), Ours(T), Ours(T)),
]

# name, text, then what Chroma, FAISS and milvus-lite make of it.
TEXTS = [
    ("65,535 characters", "q" * 65535, HELD, HELD, HELD),
    ("65,536 characters", "q" * 65536, HELD, HELD, V),
    ("a lone surrogate", "a\ud800b", V, HELD, V),
]

STORES = ["chroma", "faiss", "milvus"]


def same(a, b):
    """Equality that counts NaN equal to NaN and keeps bool apart from int."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if type(a) is bool or type(b) is bool:
        return type(a) is type(b) and a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.fixture(scope="module", params=STORES)
def store(request, _openai_service, tmp_path_factory):
    """One provider of each kind for the module, as the factory hands it out, in the
    environment of the memory tests (`memenv` and `openai_env`)."""
    with provider_of_kind(request.param, _openai_service, tmp_path_factory, "store") as provider:
        yield provider


def write_and_read(provider, text, meta):
    """Write one document straight to the provider; its metadata as the store gives it back,
    or the store's refusal. Chroma gets an organisation of its own each time: some refused
    values break the collection for every later write."""
    org = f"o{uuid.uuid4().hex[:10]}" if provider.kind == "chroma" else "o1"
    did = uuid.uuid4().hex
    try:
        provider.add_documents([Document(page_content=text, metadata={**meta, "__doc_id__": did})], ids=[did],
                               org_id=org)
    except Exception as e:  # noqa: BLE001 - the store's refusal is the answer
        return e
    if provider.kind == "milvus":
        found = [d for d in provider.similarity_search("*", k=500, org_id=org) if d.metadata.get("__doc_id__") == did]
    else:
        found = provider.get_store(org_id=org).get_by_ids([did])
    assert len(found) == 1, "written without an error, but not found"
    back = dict(found[0].metadata)
    back.pop("__doc_id__", None)
    return back, found[0].page_content


def judge(provider, text, meta, expected, names_key=True):
    if isinstance(expected, (Ours, type)):
        error = expected.error if isinstance(expected, Ours) else expected
        with pytest.raises(error) as refused:
            provider.check_document(text, meta)
        message = str(refused.value)
        if names_key:
            key = next(iter(meta))
            assert f"metadata key {key!r}" in message or "metadata holds" in message, message
            value = meta[key]
            if not isinstance(value, (list, dict)) and f"metadata key {key!r} holds" in message:
                assert type(value).__name__ in message, message
        if isinstance(expected, type):
            # The store itself refuses it, or keeps something else.
            got = write_and_read(provider, text, meta)
            assert isinstance(got, Exception) or not (same(got[0], meta) and got[1] == text), got
        return
    given = dict(meta)
    out = provider.check_document(text, meta)
    assert meta == given or any(isinstance(v, float) and math.isnan(v) for v in meta.values())  # never written to
    if isinstance(expected, Held):
        assert out is None
        stored = meta
        back = expected.back if expected.back is not None else meta
    else:
        assert isinstance(out, dict) and out is not meta and same(out, expected.meta), out
        stored = back = expected.meta
    got = write_and_read(provider, text, stored)
    assert not isinstance(got, Exception), got
    assert same(got[0], back), got[0]
    assert got[1] == text


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_what_the_store_holds(store, row):
    name, meta, *by_store = row
    judge(store, "a document", meta, by_store[STORES.index(store.kind)])


@pytest.mark.parametrize("row", TEXTS, ids=[r[0] for r in TEXTS])
def test_which_texts_the_store_holds(store, row):
    name, text, *by_store = row
    judge(store, text, {"k": 1}, by_store[STORES.index(store.kind)], names_key=False)


def test_the_given_mapping_and_its_containers_are_never_changed(store):
    inner = [np.int64(1)]
    meta = {"v": inner, "role_level": np.int64(2), "keep": "x"}
    out = store.check_document("t", meta)
    assert out == {"v": [1], "role_level": 2, "keep": "x"} and list(out) == list(meta)
    assert type(meta["role_level"]) is np.int64 and inner == [np.int64(1)] and type(inner[0]) is np.int64
    assert out["v"] is not inner
    assert store.check_document("t", out) is None  # a converted mapping needs nothing more
    assert store.check_document("t", None) is None and store.check_document("t", {}) is None


@pytest.mark.parametrize("args, error", [
    (("t", ["role_level"]), "metadata must be a mapping or None, got list"),
    ((b"t", {}), "text must be str, got bytes"),
])
def test_malformed_arguments_are_type_errors(store, args, error):
    with pytest.raises(TypeError, match=error):
        store.check_document(*args)


def test_chroma_keeps_at_most_5460_scalars_and_5461_list_items(store):
    """Past that, Chroma's write fails and so does every later one in the collection.
    The caching layer asks with "__doc_id__" among the keys; it counts too."""
    meta = {f"k{i}": i for i in range(5459)}
    lists = {"v": list(range(2730)), "w": list(range(2731))}
    if store.kind != "chroma":
        assert store.check_document("t", {**meta, "__doc_id__": "x", "one more": 1}) is None
        return
    with pytest.raises(ValueError, match="metadata holds 5461 keys with a value other than None or a list; "
                                         "Chroma holds at most 5460$"):
        store.check_document("t", {**meta, "__doc_id__": "x", "one more": 1})
    assert isinstance(write_and_read(store, "t", {**meta, "one more": 1}), Exception)
    assert store.check_document("t", {**meta, "__doc_id__": "x", "none": None, **lists}) is None
    assert not isinstance(write_and_read(store, "t", {**meta, **lists}), Exception)
    with pytest.raises(ValueError, match=r"metadata holds 5462 list items in all \(the longest list, 2731 items of type "
                                         r"list, is at metadata key 'v'\); Chroma holds at most 5461 in all"):
        store.check_document("t", {**lists, "v": list(range(2731))})


def test_faiss_refuses_what_pickle_cannot_save(store, tmp_path):
    """The index is saved with pickle: such a value would make every later save fail."""
    import threading

    meta = {"lock": threading.Lock()}
    if store.kind != "faiss":
        with pytest.raises(TypeError, match="metadata key 'lock' holds a value of type _thread.lock"):
            store.check_document("t", meta)
        return
    with pytest.raises(TypeError, match="metadata key 'lock' holds a value of type _thread.lock, which FAISS cannot save"):
        store.check_document("t", meta)
    # The provider's own write refuses it too, before anything changes.
    assert isinstance(write_and_read(store, "t", meta), TypeError)
    store.get_store().save_local(str(tmp_path / "saved"))
    # The flaw the check keeps out: written past it, held in memory, but the index can no
    # longer be saved.
    store.get_store().add_texts(["t"], metadatas=[meta], ids=[uuid.uuid4().hex])
    with pytest.raises(TypeError):
        store.get_store().save_local(str(tmp_path / "again"))
