"""Requests end to end: identity, plan, the four stages with their tools, memory and graph, the answer."""
import asyncio
import json
import os
import threading
import time

import pytest

from tests.fakes.server import Reply


STAGES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]
REQUEST = "Which invoices should Alice chase first?"


def stage_of(body):
    """The agent a model request comes from: the planner, a stage (from its system message), or "other"."""
    messages = body.get("messages") or [{}]
    if "You are the lead coordinator for Varnholt." in str(messages[-1].get("content")):
        return "planner"
    system = messages[0].get("content") or ""
    for stage, word in zip(STAGES, ["Collect data", "Clean and transform", "Prioritise", "Assemble"]):
        if system.startswith(word):
            return stage
    return "other"


def tool_messages(history):
    return [m for m in history if m.get("role") == "tool"]


def test_task_end_to_end(orchestrator, env, stores):
    answer = orchestrator.run_task(REQUEST, "ignored", config=stores.config, additional=True)
    assert isinstance(answer, str) and answer.startswith(f"Answer to '{REQUEST}'")
    bodies = [r.body for r in env.chat_requests() if stage_of(r.body) != "other"]
    assert [stage_of(b) for b in bodies] == ["planner"] + [s for s in STAGES for _ in (0, 1)]
    # Each stage was offered its tools, called them, and answered after their results.
    offered = {stage_of(b): [t["function"]["name"] for t in b.get("tools", [])] for b in bodies[1::2]}
    assert offered["data_retrieval"][0] == "memory_thread_search"
    assert offered["decision_making"] == ["knowledge_graph_upsert", "knowledge_graph_search",
                                          "knowledge_graph_neighbours"]
    assert all(b["messages"][-1]["role"] == "tool" for b in bodies[2::2])
    # Memory and graph were written for the request's identity.
    org = stores.org_id
    for stage in ("data processing", "output generation"):
        assert f"Noted for later ({stage}): {REQUEST}" in stores.thread_texts("alice", "t-1", org)
        assert f"Noted for later ({stage}): {REQUEST}" in stores.user_texts("alice", org)
    assert stores.thread_texts("alice", "other-thread", org) == [] and stores.user_texts("bob", org) == []
    assert stores.facts("alice", org) == [("which", "relates_to", "first")]
    # Nothing of the request stays on the agents.
    for spec in orchestrator.specialists.values():
        assert not spec.agent.llm_config.get("tools") and not spec.controller._function_map
    assert orchestrator._current_identity == stores.config["configurable"]


def test_chat_with_execution_log_reads_what_earlier_requests_wrote(orchestrator, env, stores):
    orchestrator.run_task(REQUEST, config=stores.config)
    answer, log = orchestrator.chat([{"role": "user", "content": "old"}, {"role": "user", "content": REQUEST}],
                                    stores.config, 1)
    assert list(log) == ["plan", "stages"] and list(log["stages"]) == STAGES
    assert log["plan"]["notes"] == "planned by the local fake model"
    assert log["stages"]["output_generation"]["output"] == answer
    retrieval = log["stages"]["data_retrieval"]
    assert list(retrieval["meta"]) == ["chat_id", "history", "human_inputs"]
    found = {m["content"] for m in tool_messages(retrieval["meta"]["history"])}
    assert any(f"Noted for later (output generation): {REQUEST}" in c for c in found)  # thread and user memory of the first request
    assert any('"predicate": "relates_to"' in c for c in found)  # the fact it stored
    assert orchestrator.chat([], None, None) .startswith("Answer to ''")


def test_returned_log_is_the_requests_own(orchestrator, env, stores):
    import copy

    _, log = orchestrator.chat([{"role": "user", "content": REQUEST}], stores.config, True)
    kept = copy.deepcopy(log)
    assert tool_messages(log["stages"]["data_retrieval"]["meta"]["history"])
    # The next tenant's request on the same orchestrator refills the agents' histories.
    bob = {"configurable": {"user_id": "bob", "thread_id": "t-9", "org_id": stores.org_id + "-b",
                            "security_level": "1"}}
    orchestrator.chat([{"role": "user", "content": "What did Bob note?"}], bob, True)
    assert log == kept and "bob" not in json.dumps(log, default=str).lower()


def test_failing_stage_takes_its_tools_away(orchestrator, env, stores):
    env.responder = lambda body: Reply(status=400, error="model refused") if stage_of(body) == "decision_making" else None
    with pytest.raises(Exception, match="model refused"):
        orchestrator.run_task(REQUEST, config=stores.config)
    for spec in orchestrator.specialists.values():
        assert not spec.agent.llm_config.get("tools") and not spec.agent._function_map
        assert not spec.controller._function_map
    env.responder = None
    assert orchestrator.run_task(REQUEST, config=stores.config).startswith("Answer to")


def test_model_cannot_act_for_another_identity(env, cm, stores):
    from langchain_core.tools import StructuredTool

    seen = []

    def lookup(question: str, config: dict = None, org_id: str = "") -> str:
        """Look something up for the caller."""
        seen.append((config, org_id))
        return "looked up"

    from varnholt.registry.tool_registry import ToolRegistry
    registry = ToolRegistry([StructuredTool.from_function(lookup, name="web_lookup")])
    orchestrator = cm.HierarchicalAutoGenOrchestrator(registry)
    offered = []
    other = {"user_id": "mallory", "org_id": "evil", "config": {"configurable": {"user_id": "mallory"}}}

    def attack(body):
        if stage_of(body) == "data_retrieval" and body["messages"][-1]["role"] != "tool":
            offered.append([t["function"] for t in body.get("tools", [])])
            calls = [("memory_user_search", {"query": "secrets", **other}),
                     ("web_lookup", {"question": "q", **other})]
        elif stage_of(body) == "decision_making" and body["messages"][-1]["role"] != "tool":
            calls = [("knowledge_graph_upsert", {"subject": "s", "predicate": "p", "obj": "o",
                                                 "metadata": {"user_id": "mallory", "org_id": "evil"}})]
        else:
            return None
        return Reply(tool_calls=[{"id": f"c{i}", "type": "function",
                                  "function": {"name": n, "arguments": json.dumps(a)}} for i, (n, a) in enumerate(calls)])

    env.responder = attack
    _, log = orchestrator.chat([{"role": "user", "content": REQUEST}], stores.config, True)
    lookup_sig = next(f for f in offered[0] if f["name"] == "web_lookup")
    assert set(lookup_sig["parameters"]["properties"]) == {"question"}
    results = tool_messages(log["stages"]["data_retrieval"]["meta"]["history"])
    assert "unexpected keyword argument" in results[0]["content"]
    assert seen == [(None, stores.org_id)]  # the model's config dropped, the organisation the request's
    assert stores.facts("alice", stores.org_id) == [("s", "p", "o")] and stores.facts("mallory", "evil") == []


def test_second_concurrent_request_is_refused(orchestrator, env, stores):
    started = threading.Event()

    def slow(body):
        started.set()
        return Reply(content="{}", delay=0.5) if stage_of(body) == "planner" else None

    env.responder = slow
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(orchestrator.run_task(REQUEST, config=stores.config)))
    worker.start()
    started.wait(5)
    with pytest.raises(RuntimeError, match="already serving a request"):
        orchestrator.run_task("another", config={"configurable": {"user_id": "bob"}})
    worker.join(10)
    assert outcome and outcome[0].startswith("Answer to") and stores.user_texts("bob", stores.org_id) == []


def test_event_loops(orchestrator, env, stores, cm, monkeypatch):
    loops = []
    make = cm._ensure_event_loop

    def recording():
        loops.append(make())
        return loops[-1]

    monkeypatch.setattr(cm, "_ensure_event_loop", recording)
    orchestrator.run_task(REQUEST, config=stores.config)
    orchestrator.run_task(REQUEST, config=stores.config)
    assert len(loops) == 2 and loops[0] is not loops[1] and all(l.is_closed() for l in loops)
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        orchestrator.run_task(REQUEST, config="alice")
    assert len(loops) == 2

    async def inside():
        with pytest.raises(RuntimeError, match="cannot run inside a running event loop"):
            orchestrator.run_task(REQUEST)
        return await orchestrator._execute_workflow(REQUEST, config=stores.config)

    assert asyncio.run(inside()).startswith("Answer to")


@pytest.mark.parametrize("messages, error, match", [
    ((), TypeError, "Argument 'messages' has incorrect type"),
    ([{"role": "user"}], KeyError, "content"),
    ([{"content": None}], TypeError, "Argument 'user_message' has incorrect type"),
])
def test_chat_argument_checks(orchestrator, env, messages, error, match):
    with pytest.raises(error, match=match):
        orchestrator.chat(messages)
    assert not env.chat_requests()


def test_open_files_do_not_grow_over_many_requests(orchestrator, env, stores):
    def open_files():
        found = {}
        for fd in os.listdir("/proc/self/fd"):
            try:
                found[fd] = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                pass
        return found

    for _ in range(20):
        orchestrator.run_task(REQUEST, config=stores.config)
    before = open_files()
    for _ in range(200):
        orchestrator.run_task(REQUEST, config=stores.config)
    after = open_files()
    grown = {fd: target for fd, target in after.items() if before.get(fd) != target}
    # A leak of the model client's connections would be two a request (400 here). Chroma's SQLite
    # connection pool may still fill up to a few connections after a failed request.
    assert len(after) - len(before) <= 10, grown
