"""The context builder: tier calls, scoring, de-duplication, ranking and the token budget."""
import dataclasses
import inspect
import logging
from datetime import datetime, timedelta, timezone

import pytest
from langchain_core.documents import Document

from varnholt.context import briefbuilder as bb
from varnholt.context.briefbuilder import Briefbuilder, MemoryChunk

TIERS = ("Convorecall", "Personrecall", "Guildrecall", "Worldrecall")
IDS = dict(thread_id="t1", user_id="u1", org_id="acme", user_role_level=2)


def iso(hours_ago=0.0):
    return (datetime.now(timezone.utc) - timedelta(hours=hours_ago)).isoformat()


def doc(text, hours_ago=0.0):
    return Document(page_content=text, metadata={"created_at": iso(hours_ago)})


@pytest.fixture
def tiers(monkeypatch):
    """tiers(thread=[...], user=[...], org=[...], glob=[...]): fake tier classes answering those
    (Document, similarity) pairs; returns the log of constructions and searches."""

    def install(thread=(), user=(), org=(), glob=()):
        calls = []
        for name, hits in zip(TIERS, (thread, user, org, glob)):
            class Fake:
                def __init__(self, *args, _name=name, **kwargs):
                    self.name = _name
                    calls.append((_name, args, kwargs))

                def search(self, query, _hits=list(hits), **kwargs):
                    calls.append((self.name + ".search", (query,), kwargs))
                    return list(_hits)

            monkeypatch.setattr(bb, name, Fake, raising=False)
        return calls

    # Token counts the tests can read off the text: one per word.
    monkeypatch.setattr(bb, "count_tokens", lambda text: len(text.split()))
    return install


def words(tag, n):
    return " ".join([tag] * n)


def build(limit=10_000, overhead=0, **kw):
    return Briefbuilder(limit, overhead).build_context("what now", **{**IDS, **kw})


def test_tiers_are_built_and_searched_with_the_callers_identity_and_role_level(tiers):
    calls = tiers()
    assert Briefbuilder(8192).build_context("q", thread_id="t1", user_id="u1", org_id="acme",
                                           user_role_level=2.7) == []
    search = dict(k=20, with_scores=True, caller_role_level=2)
    assert calls == [
        ("Convorecall", (), dict(user_id="u1", thread_id="t1", org_id="acme")),
        ("Convorecall.search", ("q",), search),
        ("Personrecall", ("u1", "acme"), {}),
        ("Personrecall.search", ("q",), search),
        ("Guildrecall", ("acme",), {}),
        ("Guildrecall.search", ("q",), search),
        ("Worldrecall", (), {}),
        ("Worldrecall.search", ("q",), search),
    ]
    assert all(type(c[2].get("k", 0)) is int for c in calls)


@pytest.mark.parametrize("hits, limit, expected", [
    # No hits anywhere.
    (dict(), 100, []),
    # Thread 0.5 x 3.0 = 1.5 loses its text to the user's 0.9 x 2.0 = 1.8, which then ranks
    # before the organisation's 1.4 x 1.2 = 1.68.
    (dict(thread=[(doc("same"), 0.5)], user=[(doc("same"), 0.9)], org=[(doc("org"), 1.4)]), 100, ["same", "org"]),
    (dict(thread=[(doc("same"), 0.5)], org=[(doc("org"), 1.4)]), 100, ["org", "same"]),
    # Equal scores keep tier order, then hit order: 1.2 everywhere.
    (dict(glob=[(doc("g"), 1.2)], org=[(doc("o"), 1.0)], thread=[(doc("t1"), 0.4), (doc("t2"), 0.4)]), 100,
     ["t1", "t2", "o", "g"]),
    # Budget 100 and ranked chunks of 80, 30 and 20 tokens: the 30 is skipped, packing goes on.
    (dict(thread=[(doc(words("a", 80)), 0.9), (doc(words("b", 30)), 0.8), (doc(words("c", 20)), 0.7)]),
     100, [words("a", 80), words("c", 20)]),
    # A chunk that exactly fills what is left is taken.
    (dict(thread=[(doc(words("a", 60)), 0.9)], glob=[(doc(words("b", 40)), 0.1)]), 100,
     [words("a", 60), words("b", 40)]),
    # Budget 0: only empty chunks; a negative budget: nothing.
    (dict(thread=[(doc("x"), 0.9), (doc(""), 0.1)]), 0, [""]),
    (dict(thread=[(doc(""), 0.9)]), -1, []),
    # One text repeated by every tier and within a tier is packed once.
    (dict(thread=[(doc("r"), 0.1)] * 20, user=[(doc("r"), 0.1)] * 20, glob=[(doc("r"), 0.1)] * 20), 100, ["r"]),
    # Recency of the user tier: 1.0 x 2.0 x 0.25 (24 hours old) = 0.5 ranks after the global 0.6.
    (dict(user=[(doc("old", hours_ago=24), 1.0)], glob=[(doc("g"), 0.6)]), 100, ["g", "old"]),
    (dict(user=[(doc("new", hours_ago=0), 1.0)], thread=[(doc("t"), 0.6)]), 100, ["new", "t"]),
])
def test_ranking_dedup_and_budget(tiers, caplog, hits, limit, expected):
    tiers(**hits)
    with caplog.at_level(logging.DEBUG, logger="varnholt.context.briefbuilder"):
        got = build(limit=limit)
    assert got == expected
    used = sum(len(t.split()) for t in expected)
    assert [r.getMessage() for r in caplog.records] == [
        f"Token budget for memories: {limit} tokens",
        f"Briefbuilder selected {len(expected)} chunks ({used} tokens)",
    ]


def test_real_token_counter_and_default_budget(monkeypatch):
    from varnholt.context.token_utils import count_tokens

    monkeypatch.setattr(bb, "count_tokens", count_tokens)
    for name in TIERS:
        monkeypatch.setattr(bb, name, type(name, (), {
            "__init__": lambda self, *a, **k: None,
            "search": lambda self, q, **k: [(doc(f"{type(self).__name__} remembers {q}"), 0.5)]}), raising=False)
    b = Briefbuilder(8192)
    assert (b.model_limit, b.overhead) == (8192, 800)
    assert b.build_context("tea", **IDS) == ["Convorecall remembers tea", "Personrecall remembers tea",
                                             "Guildrecall remembers tea", "Worldrecall remembers tea"]
    # Four texts of 4 tokens each: a budget of 11 holds two.
    assert Briefbuilder(811).build_context("tea", **IDS) == ["Convorecall remembers tea", "Personrecall remembers tea"]


def test_fetch_steps_return_scored_chunks(tiers):
    calls = tiers(user=[(doc("now"), 1.0), (doc("half", hours_ago=12), 1.0), (doc("quarter", hours_ago=24), 1.0)],
                  org=[(doc("o"), 0.5)])
    b = Briefbuilder(100)
    chunks = b._fetch_user("q", "u1", "acme", 3.9, 7)
    assert [(c.text, c.tokens, c.tier) for c in chunks] == [("now", 1, "user"), ("half", 1, "user"),
                                                           ("quarter", 1, "user")]
    assert [c.score for c in chunks] == pytest.approx([2.0, 1.0, 0.5], rel=1e-4)
    assert calls[-1] == ("Personrecall.search", ("q",), dict(k=7, with_scores=True, caller_role_level=3))
    assert b._fetch_org("q", "acme", 3) == [MemoryChunk(text="o", score=0.6, tokens=1, tier="org")]
    assert b._fetch_thread("q", "t1", 3, user_id="u1") == []
    assert calls[-2][2] == dict(user_id="u1", thread_id="t1", org_id=None)
    assert b._fetch_global("q", 3, role_level=5) == []


def test_scoring_helpers():
    b = Briefbuilder(100)
    assert b._combine_score(0.5, 1, "thread") == 1.5
    assert b._combine_score(1, 0.5, "user") == 1.0
    assert b._combine_score(0.5, 1.0, "org") == pytest.approx(0.6)
    with pytest.raises(KeyError):
        b._combine_score(0.5, 1.0, "team")
    now = datetime.now(timezone.utc)
    assert b._decay_by_recency(now - timedelta(hours=12)) == pytest.approx(0.5, rel=1e-4)
    assert b._decay_by_recency(now + timedelta(hours=12)) == pytest.approx(2.0, rel=1e-4)
    assert type(Briefbuilder.RECENCY_HALFLIFE_HOURS) is int
    assert list(Briefbuilder.TIER_WEIGHTS.items()) == [("thread", 3.0), ("user", 2.0), ("org", 1.2), ("global", 1.0)]
    assert len(Briefbuilder.MODEL_TOKEN_LIMITS) == 18
    assert Briefbuilder.MODEL_TOKEN_LIMITS["gpt-4o mini"] == 128000 and "gpt-4o-mini" not in Briefbuilder.MODEL_TOKEN_LIMITS
    assert [f.name for f in dataclasses.fields(MemoryChunk)] == ["text", "score", "tokens", "tier"]


@pytest.mark.parametrize("kw, exc, message", [
    (dict(thread_id=None), TypeError, "Argument 'thread_id' has incorrect type (expected str, got NoneType)"),
    (dict(org_id=b"acme"), TypeError, "Argument 'org_id' has incorrect type (expected str, got bytes)"),
    # The integers are converted before any text is tested.
    (dict(user_role_level="2", thread_id=None), TypeError,
     "Argument 'user_role_level' has incorrect type (expected int, got str)"),
    (dict(k_per_tier=None), TypeError, "Argument 'k_per_tier' has incorrect type (expected int, got NoneType)"),
    (dict(thread_id=...), TypeError, "build_context() needs keyword-only argument thread_id"),
    (dict(user_id=..., user_role_level=...), TypeError, "build_context() needs keyword-only argument user_id"),
    (dict(user_role_level=...), TypeError, "build_context() needs keyword-only argument user_role_level"),
    (dict(colour="red"), TypeError, "got an unexpected keyword argument 'colour'"),
])
def test_argument_errors_come_before_any_tier_is_asked(tiers, caplog, kw, exc, message):
    calls = tiers()
    args = {k: v for k, v in {**IDS, **kw}.items() if v is not ...}
    with caplog.at_level(logging.DEBUG, logger="varnholt.context.briefbuilder"):
        with pytest.raises(exc) as err:
            Briefbuilder(100).build_context("q", **args)
    assert message in str(err.value)
    assert calls == [] and caplog.records == []


def test_constructor_and_signature():
    with pytest.raises(TypeError, match=r"Argument 'model_token_limit' has incorrect type \(expected int, got str\)"):
        Briefbuilder("8192")
    b = Briefbuilder(True, prompt_overhead_tokens=2.9)
    assert (b.model_limit, b.overhead) == (1, 2) and type(b.overhead) is int
    params = inspect.signature(Briefbuilder.build_context).parameters
    assert [(n, p.kind.name, p.default) for n, p in params.items()][1:] == [
        ("query", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("thread_id", "KEYWORD_ONLY", inspect.Parameter.empty),
        ("user_id", "KEYWORD_ONLY", inspect.Parameter.empty),
        ("org_id", "KEYWORD_ONLY", inspect.Parameter.empty),
        ("user_role_level", "KEYWORD_ONLY", inspect.Parameter.empty),
        ("k_per_tier", "KEYWORD_ONLY", 20),
    ]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'query'"):
        Briefbuilder(100).build_context(**IDS)


@pytest.mark.parametrize("hits, exc, message", [
    (dict(thread=[(doc("a"), 0.5, "extra")]), ValueError, "too many values to unpack (expected 2)"),
    (dict(org=[(doc("a"),)]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (dict(glob=[7]), TypeError, "cannot unpack non-iterable int object"),
    (dict(user=[(Document(page_content="a"), 0.5)]), KeyError, "created_at"),
    (dict(glob=[(doc("a"), "high")]), TypeError, "must be real number, not str"),
])
def test_bad_hits_end_the_call(tiers, caplog, hits, exc, message):
    tiers(**hits)
    with caplog.at_level(logging.DEBUG, logger="varnholt.context.briefbuilder"):
        with pytest.raises(exc) as err:
            build()
    assert message in str(err.value)
    assert [r.getMessage() for r in caplog.records] == ["Token budget for memories: 10000 tokens"]


def test_a_tier_that_fails_ends_the_call(tiers, monkeypatch):
    tiers()

    class Broken:
        def __init__(self, *a, **k):
            raise ValueError("Convorecall requires org_id (param or config ORG_ID)")

    monkeypatch.setattr(bb, "Convorecall", Broken)
    with pytest.raises(ValueError, match="requires org_id"):
        build()


def test_replaced_steps_are_called(tiers):
    tiers(thread=[(doc("t"), 0.5)], user=[(doc("u"), 0.5, )], glob=[(doc("g"), 0.5)])
    seen = []

    class Mine(Briefbuilder):
        def _combine_score(self, sim, recency_factor, tier):
            seen.append(tier)
            return {"thread": 1.0, "user": 3.0, "global": 2.0}[tier]

        def _fetch_org(self, query, org_id, k, *, role_level=0):
            return [MemoryChunk(text="mine", score=2.5, tokens=1, tier="org")]

    assert Mine(100, 0).build_context("q", **IDS) == ["u", "mine", "g", "t"]
    assert seen == ["thread", "user", "global"]


@pytest.mark.parametrize("form", [
    lambda t: t.isoformat(),
    lambda t: t.isoformat().replace("+00:00", "Z"),
    lambda t: t.astimezone(timezone(timedelta(hours=5, minutes=30))).isoformat(sep=" ", timespec="milliseconds"),
    lambda t: t.astimezone(timezone(timedelta(hours=-9))).isoformat(timespec="seconds"),
    lambda t: t.astimezone(timezone(timedelta(hours=1, seconds=30))).isoformat(),  # an offset with seconds
    lambda t: t,  # already an aware time
])
def test_user_hits_are_aged_from_their_creation_time(tiers, form):
    created_at = form(datetime.now(timezone.utc) - timedelta(hours=5, minutes=7, seconds=3, microseconds=250_000))
    tiers(user=[(Document(page_content="x", metadata={"created_at": created_at}), 1.0)])
    b = Briefbuilder(100)
    when = datetime.fromisoformat(created_at) if isinstance(created_at, str) else created_at
    # The age is read from the clock during the call: bracket it between a reading taken before and one after.
    older = 2.0 * b._decay_by_recency(when)
    [chunk] = b._fetch_user("q", "u1", "acme", 0, 5)
    newer = 2.0 * b._decay_by_recency(when)
    assert newer * (1 - 1e-12) <= chunk.score <= older * (1 + 1e-12)
    assert chunk.score == pytest.approx(2.0 * 0.5 ** (5.1175 / 12), rel=1e-4)


@pytest.mark.parametrize("created_at, exc", [
    ("2026-05-01T10:00:00", TypeError),  # no offset: not an aware time
    ("2026-02-30T10:00:00+00:00", ValueError),
    ("yesterday", ValueError),
])
def test_user_hits_with_unreadable_creation_times_end_the_call(tiers, created_at, exc):
    tiers(user=[(Document(page_content="x", metadata={"created_at": created_at}), 1.0)])
    with pytest.raises(exc):
        build()


class Documented(Briefbuilder):
    """Steps replaced with the documented signatures, which take no identity or role keywords."""

    def _fetch_thread(self, query, thread_id, k):
        return [MemoryChunk(text="thread " + thread_id, score=3.0, tokens=1, tier="thread")]

    def _fetch_org(self, query, org_id, k):
        return [MemoryChunk(text="org " + org_id, score=2.0, tokens=1, tier="org")]

    def _fetch_global(self, query, k):
        return [MemoryChunk(text="global", score=1.0, tokens=1, tier="global")]


class Catchall(Briefbuilder):
    seen = []

    def _fetch_thread(self, query, thread_id, k, **kwargs):
        self.seen.append(("thread", kwargs))
        return []

    def _fetch_org(self, query, org_id, k, *, role_level):
        self.seen.append(("org", {"role_level": role_level}))
        return []

    def _fetch_global(self, query, k, *args, user_id=None):
        self.seen.append(("global", {"user_id": user_id}))
        return []


def test_replaced_steps_get_only_the_keywords_they_accept(tiers):
    tiers()
    assert Documented(100, 0).build_context("q", **IDS) == ["thread t1", "org acme", "global"]
    Catchall.seen.clear()
    Catchall(100, 0).build_context("q", **IDS)
    assert Catchall.seen == [("thread", {"user_id": "u1", "org_id": "acme", "role_level": 2}),
                             ("org", {"role_level": 2}), ("global", {"user_id": None})]
