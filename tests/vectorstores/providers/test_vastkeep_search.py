"""Search over a store's hits and the in-process filter language."""
import logging

import pytest
from langchain_core.documents import Document

MD = {"user_id": "u1", "org_id": "acme", "role_level": 3, "lvl_text": " 3 ", "tags": ["a", "b"], "flag": True,
      "score": 2.5, "none": None, "big": 10**30}


@pytest.mark.parametrize(
    "filt, expected",
    [
        ({}, True),
        ({"user_id": "u1"}, True),
        ({"user_id": "u2"}, False),
        ({"role_level": "3"}, True),          # compared by text form
        ({"score": "2.50"}, False),
        ({"flag": "True"}, True),
        ({"missing": None}, True),            # a missing key reads as None
        ({"none": "None"}, True),
        ({"user_id": {"$eq": "u1"}}, True),
        ({"user_id": {"$ne": "u1"}}, False),
        ({"user_id": {"$in": ["u0", "u1"]}}, True),
        ({"user_id": {"$in": []}}, False),
        ({"role_level": {"$in": [3]}}, True),
        ({"org_id": {"$in": "acme"}}, False),  # a text operand is a set of characters
        ({"user_id": {"$in": "u1"}}, False),
        ({"tags": {"$contains": "a"}}, True),
        ({"tags": {"$contains": "c"}}, False),
        ({"missing": {"$contains": "None"}}, True),
        ({"user_id": {}}, True),
        ({"user_id": {"$regex": ".*"}}, False),  # unknown operators match nothing
        ({"user_id": {"$eq": "u1", "$ne": "u2"}}, True),
        # numeric comparisons: numbers and numeric text, failing closed
        ({"role_level": {"$lte": 3}}, True),
        ({"role_level": {"$lt": 3}}, False),
        ({"role_level": {"$gte": "2"}}, True),
        ({"role_level": {"$gt": 2.99}}, True),
        ({"lvl_text": {"$lte": 3}}, True),
        ({"score": {"$lt": 3}}, True),
        ({"big": {"$gt": 10**30 - 1}}, True),
        ({"user_id": {"$lte": 3}}, False),
        ({"missing": {"$lte": 3}}, False),
        ({"flag": {"$gte": 0}}, False),
        ({"tags": {"$gte": 0}}, False),
        ({"role_level": {"$lte": "high"}}, False),
        ({"role_level": {"$lte": None}}, False),
        ({"role_level": {"$gte": 1, "$lte": 5}}, True),
        ({"role_level": {"$gte": 1, "$lte": 2}}, False),
        # logical forms
        ({"$and": []}, True),
        ({"$and": [{"user_id": "u1"}, {"org_id": "acme"}]}, True),
        ({"$and": [{"user_id": "u1"}, {"org_id": "other"}]}, False),
        ({"$and": [None, {}, {"user_id": "u1"}]}, True),
        ({"$or": []}, False),
        ({"$or": [None, {}]}, False),
        ({"$or": [{"user_id": "u2"}, {"org_id": "acme"}]}, True),
        ({"$not": {}}, False),
        ({"$not": {"user_id": "u2"}}, True),
        ({"$and": [{"user_id": "u1"}, {"role_level": {"$lte": 5}}]}, True),
        ({"$and": [{"$or": [{"user_id": "x"}, {"$not": {"org_id": "y"}}]}, {"tags": {"$contains": "b"}}]}, True),
        # a condition beside a logical key is evaluated too, never dropped
        ({"$and": [{"user_id": "u1"}], "org_id": "other"}, False),
        ({"$or": [{"user_id": "u1"}], "$not": {"org_id": "acme"}}, False),
    ],
)
def test_filter_language(make_provider, filt, expected):
    assert make_provider()._filter_matches(MD, filt) is expected


@pytest.mark.parametrize(
    "filt, error",
    [({"$and": [["user_id"]]}, TypeError), ({"$not": None}, TypeError), ({"$and": 3}, TypeError),
     ({"user_id": {"$in": 3}}, TypeError)],
)
def test_malformed_filters_raise(make_provider, filt, error):
    with pytest.raises(error):
        make_provider()._filter_matches(MD, filt)


def test_filter_argument_types_and_depth(make_provider, vastkeep):
    p = make_provider()
    with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
        p._filter_matches(None, {})
    with pytest.raises(TypeError, match="Argument 'condition' has incorrect type"):
        vastkeep.MilvusVectorStoreProvider._match_operator(1, [("$eq", 1)])
    deep = {}
    for _ in range(100_000):
        deep = {"$not": deep}
    with pytest.raises(RecursionError):
        p._filter_matches(MD, deep)


def test_merge_filters(make_provider):
    p = make_provider()
    given = {"user_id": "u1", "ids": ("a", "b"), 1: "x"}
    merged = p._merge_filters(given, {"user_id": "u2", "org_id": "o"})
    assert merged == {"user_id": "u2", "ids": ["a", "b"], "1": "x", "org_id": "o"}
    assert given["user_id"] == "u1"  # the caller's filter is not changed
    assert p._merge_filters("text", {}) is None and p._merge_filters(None, {}) is None
    logical = {"$or": [{"user_id": "u1"}]}
    assert p._merge_filters(logical, {"org_id": "o"}) == {"$and": [logical, {"org_id": "o"}]}
    with pytest.raises(TypeError):
        p._merge_filters({"x": object()}, {})


class FakeStore:
    def __init__(self, docs=None, fail=False):
        self.docs = docs or []
        self.fail = fail
        self.calls = []

    def similarity_search(self, query, k=4, **kwargs):
        self.calls.append((query, k, kwargs))
        if self.fail:
            raise ConnectionError("server gone")
        return self.docs[:k]


def docs(n, **meta):
    return [Document(page_content=f"d{i}", metadata={"user_id": f"u{i % 2}", "role_level": i % 4, **meta})
            for i in range(n)]


@pytest.fixture
def searched(make_provider):
    p = make_provider()
    store = FakeStore(docs(20) + [Document(page_content="bare", metadata={})])
    p._milvus_stores["global"] = store
    p._milvus_stores["acme"] = FakeStore(docs(3, org_id="acme"))
    return p, store


def test_search_without_filter_returns_the_first_k(searched):
    p, store = searched
    out = p.similarity_search("q", 3, caller_role_level=9)
    assert [d.page_content for d in out] == ["d0", "d1", "d2"]
    assert store.calls == [("q", 12, {})]
    assert out[0] is store.docs[0]


def test_search_keywords_filter_in_process(searched):
    p, store = searched
    kwargs = {"user_id": "u1", "filter": {"role_level": {"$lte": 2}}}
    out = p.similarity_search("q", k=2.9, **kwargs)
    assert [d.page_content for d in out] == ["d1", "d5"]
    assert store.calls[-1] == ("q", 8, {})  # nothing but the query and fetch_k reaches the store
    assert kwargs == {"user_id": "u1", "filter": {"role_level": {"$lte": 2}}}


def test_search_where_and_keyword_precedence(searched):
    p, _ = searched
    assert [d.page_content for d in p.similarity_search("q", 2, filter={}, where={"user_id": "u0"})] == ["d0", "d2"]
    assert [d.page_content for d in p.similarity_search("q", 2, filter={"user_id": "u1"}, user_id="u0")] == ["d0", "d2"]
    # where beside a non-empty filter is an extra condition on the key "where"
    assert p.similarity_search("q", 2, filter={"user_id": "u1"}, where={"user_id": "u0"}) == []
    # a tenant's scope given as a keyword stays beside a logical filter
    out = p.similarity_search("q", 4, filter={"$or": [{"role_level": 1}, {"role_level": 2}]}, user_id="u1")
    assert [d.page_content for d in out] == ["d1", "d5", "d9", "d13"]


def test_search_by_organisation_and_short_results(searched):
    p, _ = searched
    assert [d.metadata["org_id"] for d in p.similarity_search("q", 5, org_id="acme")] == ["acme"] * 3
    # 4 x k raw hits are filtered: fewer than k may pass
    assert [d.page_content for d in p.similarity_search("q", 2, role_level=3)] == ["d3", "d7"]
    assert [d.page_content for d in p.similarity_search("q", 3, role_level=3, user_id="u0")] == []
    assert [d.page_content for d in p.similarity_search("q", 30, missing=None)][-1] == "bare"


def test_search_failure_gives_an_empty_list(make_provider, logs):
    p = make_provider()
    p._milvus_stores["global"] = FakeStore(fail=True)
    assert p.similarity_search("q") == []
    (rec,) = [r for r in logs.records if r.levelno == logging.WARNING and "search failed" in r.getMessage()]
    assert rec.getMessage() == "Milvus provider: similarity search failed" and rec.exc_info


def test_search_argument_errors(searched):
    p, store = searched
    for bad_query in (None, 3):
        with pytest.raises(TypeError, match="Argument 'query' has incorrect type"):
            p.similarity_search(bad_query)
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        p.similarity_search("q", "4")
    with pytest.raises(TypeError):
        p.similarity_search("q", 4, "extra")
    with pytest.raises(TypeError):
        p.similarity_search("q", filter={"$and": [["bad"]]})
    assert p.similarity_search("q", 0) == [] and p.similarity_search("q", -2) == []


def test_search_debug_line(searched, logs):
    p, _ = searched
    p._collection_names["global"] = "varnholt_global_hash"
    p.similarity_search("query", 2, user_id="u1")
    assert any(r.getMessage().startswith(
        "Milvus similarity_search org=global collection=varnholt_global_hash query_len=5 k=2 fetch_k=8 raw_results=8 "
        "duration=") and r.getMessage().endswith("filter={'user_id': 'u1'}") for r in logs.records)
