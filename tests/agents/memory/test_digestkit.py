"""Memory summarisation: documents from the configured provider, model calls
to the local fake chat service, and the bounded summary cache."""
import logging

import pytest
from langchain_core.documents import Document

from tests.fakes.server import Reply

FILTER = {"kind": "t"}


@pytest.fixture
def digest(memenv):
    from varnholt.agents.memory import digestkit

    memenv.setattr(digestkit, "_SUMMARY_CACHE", {})
    return digestkit


def store(provider, texts, org_id=None, kind="t"):
    docs = [Document(page_content=t, metadata={"kind": kind, "n": i}) for i, t in enumerate(texts)]
    kw = {"org_id": org_id} if org_id else {}
    provider.add_documents(docs, ids=[f"{org_id}-{kind}-{i}" for i in range(len(texts))], **kw)


@pytest.mark.parametrize("sizes,calls,chain", [
    ((8000, 7995), 1, "stuff"),                 # estimate 3999: one call
    ((8000, 7996), 3, "map_reduce"),            # estimate 4000: two maps, one reduce
    ((2300,) * 7, 10, "map_reduce"),            # 7 maps; reduce 5+2, then 2: three reduces
])
def test_single_call_and_map_reduce(digest, provider, openai_env, caplog, sizes, calls, chain):
    store(provider, [chr(97 + i) * n for i, n in enumerate(sizes)])
    caplog.set_level(logging.INFO, logger="varnholt.agents.memory.digestkit")
    summary = digest.summarize_memory(FILTER)
    assert len(openai_env.chat_requests()) == calls
    assert summary.startswith("echo") and f"summary_chain: type={chain}" in caplog.text
    first = openai_env.chat_requests()[0].body["messages"][0]
    prefix = "Summarize the following document concisely:\n\n"
    assert first["role"] in ("system", "developer") and first["content"].startswith(prefix)
    sent = [r.body["messages"][0]["content"] for r in openai_env.chat_requests()]
    assert any("a" * sizes[0] in text for text in sent)  # documents come in the store's order
    if chain == "map_reduce":
        last = openai_env.chat_requests()[-1].body["messages"][0]["content"]
        assert last.startswith("Combine these summaries into a single, concise summary:\n\n")


def test_organisation_then_global_scope(digest, provider, openai_env):
    store(provider, ["org text"], org_id="acme")
    store(provider, ["global text"])
    digest.summarize_memory(FILTER, org_id="acme")
    sent = openai_env.chat_requests()[0].body["messages"][0]["content"]
    if provider.kind != "faiss":  # a store per organisation
        assert sent.endswith("\n\norg text\n\nglobal text")
    else:  # one FAISS index serves every scope: both searches return both texts
        assert sorted(sent.split("\n\n")[1:]) == ["global text", "global text", "org text", "org text"]


def test_cache_hits_ttl_and_bounds(digest, provider, openai_env, memenv):
    store(provider, ["alpha beta"])
    first = digest.summarize_memory(FILTER, max_tokens=100)
    assert digest.summarize_memory(dict(FILTER), max_tokens=1) == first  # cached, max_tokens not in the key
    assert len(openai_env.chat_requests()) == 1
    assert digest._cache_key(None, None) == digest._cache_key({}, "") == "org=|flt={}"
    assert digest._cache_key({"b": 1, "a": "é"}, "o") == 'org=o|flt={"a":"\\u00e9","b":1}'
    memenv.setenv("VH_SUMMARY_TTL_SECONDS", "0")
    digest.summarize_memory(FILTER)
    assert len(openai_env.chat_requests()) == 2
    memenv.setenv("VH_SUMMARY_TTL_SECONDS", " x ")
    with pytest.raises(ValueError):
        digest.summarize_memory(FILTER)
    # Bounded: at most VH_SUMMARY_CACHE_MAX entries, oldest out first; entries past the TTL go.
    memenv.setenv("VH_SUMMARY_TTL_SECONDS", "60")
    memenv.setenv("VH_SUMMARY_CACHE_MAX", "2")
    clock = [1000.0]
    memenv.setattr(digest, "time", type("Clock", (), {"monotonic": staticmethod(lambda: clock[0])}))
    for n in range(3):
        digest.summarize_memory({"kind": "none", "n": n})
    assert list(digest._SUMMARY_CACHE) == ['org=|flt={"kind":"none","n":1}', 'org=|flt={"kind":"none","n":2}']
    digest.summarize_memory({"kind": "none", "n": 9})
    clock[0] += 61
    digest.summarize_memory({"kind": "none", "n": 10})
    assert list(digest._SUMMARY_CACHE) == ['org=|flt={"kind":"none","n":10}']


def test_cut_to_max_tokens(digest, provider, openai_env, memenv):
    memenv.setenv("VH_SUMMARY_TTL_SECONDS", "0")
    store(provider, ["some text"])  # (the fake's scripted replies also answer embeddings)
    openai_env.queue(Reply(content="x" * 41))
    assert digest.summarize_memory(FILTER, max_tokens=10) == "x" * 40
    openai_env.queue(Reply(content="y" * 40))
    assert digest.summarize_memory(FILTER, max_tokens=10) == "y" * 40
    openai_env.queue(Reply(content="z"))
    assert digest.summarize_memory(FILTER, max_tokens=0) == ""


def test_failures(digest, provider, openai_env, memenv, caplog):
    caplog.set_level(logging.WARNING, logger="varnholt.agents.memory.digestkit")
    store(provider, ["first text", "second text"])
    # The single call fails: the texts joined with line feeds.
    openai_env.queue(Reply(status=400, error="bad request"))
    assert digest.summarize_memory(FILTER) in ("first text\nsecond text", "second text\nfirst text")
    assert "Summarization chain failed: " in caplog.text
    # One map call of the map-and-reduce path fails: that document contributes nothing.
    memenv.setenv("VH_SUMMARY_TTL_SECONDS", "0")
    big = ["p" * 9000, "q" * 9000]
    store(provider, big, kind="big")
    openai_env.reset()
    openai_env.queue(Reply(status=400, error="no"), Reply(content="only"))
    assert digest.summarize_memory({"kind": "big"}) == "only"
    assert len(openai_env.chat_requests()) == 2
    assert "summary_map: skipping doc due to error" in caplog.text
    # No model: the factory's error leaves the call.
    memenv.delenv("OPENAI_API_KEY")
    from varnholt.llm.modelmint import Modelmint
    memenv.setattr(Modelmint, "_CACHE", {})
    with pytest.raises(ValueError, match="OPENAI_API_KEY must be provided"):
        digest.summarize_memory(FILTER)
    assert "Summarization chain unavailable: OPENAI_API_KEY" in caplog.text


def test_provider_results_that_are_not_documents(digest, openai_env, memenv):
    class Plain:
        def similarity_search(self, query, k, filter, org_id):
            return ["plain one", 2] if org_id else ["global text"]

    memenv.setattr(digest, "VectorStoreFactory", type("F", (), {"get_provider": staticmethod(Plain)}))
    digest.summarize_memory(org_id="o")
    sent = openai_env.chat_requests()[0].body["messages"][0]["content"]
    assert sent.endswith("plain one\n\n2\n\nglobal text")


@pytest.mark.parametrize("call", [
    lambda d: d.summarize_memory({}, "o"), lambda d: d.summarize_memory([]),
    lambda d: d.summarize_memory(org_id=1), lambda d: d.summarize_memory(max_tokens="5"),
])
def test_arguments_checked_first(digest, call):
    with pytest.raises(TypeError):
        call(digest)


# What user u1 of orga may read at security level 1, as the orchestrator asks for it.
READABLE = {"$or": [
    {"$and": [{"user_id": "u1"}, {"org_id": "orga"}, {"role_level": {"$lte": 1}}]},
    {"$and": [{"user_id": "system"}, {"org_id": "orga"}, {"role_level": {"$lte": 1}}]},
    {"$and": [{"scope": "global"}, {"user_id": {"$exists": False}}, {"role_level": {"$lte": 1}}]},
]}


@pytest.mark.parametrize("store_org, metadata, kept", [
    ("orga", {"user_id": "u1", "org_id": "orga", "role_level": 1}, True),
    ("orga", {"user_id": "u1", "org_id": "orga", "role_level": 5}, False),     # above the caller's level
    ("orga", {"user_id": "u2", "org_id": "orga", "role_level": 0}, False),     # another user's item
    ("orga", {"user_id": "system", "org_id": "orga"}, True),                  # no level: level 0
    ("orga", {"user_id": "system", "org_id": "orga", "role_level": "3"}, False),
    (None, {"scope": "global"}, True),
    ("orga", {"scope": "global", "user_id": "u2", "org_id": "orga", "role_level": 0}, False),  # posing as global
    (None, {"user_id": "u1", "org_id": "orgb"}, False),                        # a fact of another organisation
    (None, {"user_id": "u1", "org_id": "orga"}, True),                         # the caller's own fact
])
def test_summary_holds_only_what_the_filter_allows(digest, provider, openai_env, store_org, metadata, kept):
    kw = {"org_id": store_org} if store_org else {}
    provider.add_documents([Document(page_content="the probe text", metadata=metadata)], ids=["probe"], **kw)
    digest.summarize_memory(READABLE, org_id="orga")
    sent = " ".join(r.body["messages"][0]["content"] for r in openai_env.chat_requests())
    assert ("the probe text" in sent) is kept


@pytest.mark.parametrize("org_id, sent_texts", [
    ("orga", ["orga fact", "shared"]),
    (None, ["shared"]),   # a call without organisation: every organisation is another one
])
def test_no_document_of_another_organisation(digest, provider, openai_env, org_id, sent_texts):
    # Facts mirrored into the store without organisation scope, as the knowledge graph files them.
    docs = [Document(page_content=t, metadata=m) for t, m in [
        ("orga fact", {"user_id": "u1", "org_id": "orga"}), ("orgb fact", {"user_id": "u1", "org_id": "orgb"}),
        ("shared", {"user_id": "u1"})]]
    provider.add_documents(docs, ids=["fa", "fb", "fs"])
    digest.summarize_memory({"user_id": "u1"}, org_id=org_id)
    sent = openai_env.chat_requests()[0].body["messages"][0]["content"]
    assert sorted(set(sent.split("\n\n")[1:])) == sent_texts


@pytest.mark.parametrize("failing", ["factory", "org scope", "global scope"])
def test_a_summary_made_despite_a_failed_retrieval_is_not_kept(digest, openai_env, memenv, failing):
    calls = []

    class Flaky:
        def __init__(self):
            if failing == "factory" and not calls:
                calls.append("factory")
                raise RuntimeError("Could not connect to tenant default_tenant")

        def similarity_search(self, query, k, filter, org_id):
            scope = "org scope" if org_id else "global scope"
            if failing == scope and scope not in calls:
                calls.append(scope)
                raise RuntimeError("store not ready")
            return [f"{scope} text"]

    memenv.setattr(digest, "VectorStoreFactory", type("F", (), {"get_provider": staticmethod(Flaky)}))

    def sent():
        return [r.body["messages"][0]["content"] for r in openai_env.chat_requests()]

    everything = "org scope text\n\nglobal scope text"
    digest.summarize_memory(org_id="o")
    assert calls == [failing] and not any(text.endswith(everything) for text in sent())
    # The next call reads the store again, and keeps its summary of everything.
    again = digest.summarize_memory(org_id="o")
    assert sent()[-1].endswith(everything)
    asked = len(sent())
    assert digest.summarize_memory(org_id="o") == again and len(sent()) == asked
