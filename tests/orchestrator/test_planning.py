"""Planning: the planner prompt, its reply, and the fallback plan."""
import asyncio
import json
import logging

import numpy as np
import pytest

from tests.fakes.server import Reply

from .conftest import Recorder

IDENTITY = {"user_id": "alice", "thread_id": "t", "org_id": "acme", "security_level": "1"}
STAGES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]


@pytest.fixture(autouse=True)
def no_summary(cm, monkeypatch):
    """Planning alone: memory summarisation (its own model call) answers nothing."""
    monkeypatch.setattr(cm, "summarize_memory", lambda *a, **kw: "", raising=False)


@pytest.fixture
def kg():
    g = Recorder()
    g.result = [{"subject": "alice", "predicate": "owns", "object": "Zoë's invoices", "score": np.float32(0.5)}]
    return g


def plan(orchestrator, message="Plan my week", kg=None):
    kg = kg if kg is not None else Recorder()
    if kg.result is None:
        kg.result = []
    return asyncio.run(orchestrator._plan_workflow(message, dict(IDENTITY), kg))


@pytest.mark.parametrize("candidate, expected", [
    ('{"a": 1}', {"a": 1}),
    ('  [1, 2] ', [1, 2]),
    ('```json\n{"data_retrieval": {"goal": "g"}}\n```', {"data_retrieval": {"goal": "g"}}),
    ('```JSON\n{"a": 1}\n```', {"a": 1}),
    ('```python\n{"a": 1}\n```', None),
    ('Here you go:\n```json\n{"a": 1}\n```', None),
    ("null", None),
    ("not json", None),
])
def test_safe_json_loads(cm, candidate, expected):
    assert cm._safe_json_loads(candidate) == expected


@pytest.mark.parametrize("reply, planned", [
    ('```json\n{"data_retrieval": {"goal": "g", "inputs": "i"}}\n```', {"data_retrieval": {"goal": "g", "inputs": "i"}}),
    ("{}", {}),
    ("[1]", None),
    ("null", None),
    ("I would start with the data.", None),
    ('{"data_retrieval": "just fetch it"}', None),
])
def test_planner_reply_or_fallback(orchestrator, model_service, caplog, reply, planned):
    model_service.queue(Reply(content=reply))
    with caplog.at_level(logging.WARNING, "varnholt.agents.crewmarshal"):
        got = plan(orchestrator)
    if planned is not None:
        assert got == planned and not caplog.records
        return
    assert list(got) == STAGES + ["notes"]
    assert got["data_retrieval"] == {"goal": "Collect raw data relevant to the user request.", "inputs": "Plan my week"}
    assert got["notes"] == "Fallback plan due to planner failure."
    assert "falling back to template. Output: " + reply.strip() in caplog.text


def test_planner_failure_gives_the_fallback_plan(orchestrator, model_service, caplog):
    model_service.queue(Reply(status=400, error="bad request"))
    with caplog.at_level(logging.WARNING, "varnholt.agents.crewmarshal"):
        got = plan(orchestrator)
    assert got["notes"] == "Fallback plan due to planner failure."
    assert "Planner failed; using fallback plan. Error: " in caplog.text


READABLE = {"$or": [  # what alice of acme may read at security level 1
    {"$and": [{"user_id": "alice"}, {"org_id": "acme"}, {"role_level": {"$lte": 1}}]},
    {"$and": [{"user_id": "system"}, {"org_id": "acme"}, {"role_level": {"$lte": 1}}]},
    {"$and": [{"scope": "global"}, {"user_id": {"$exists": False}}, {"role_level": {"$lte": 1}}]},
]}


def test_planner_prompt(orchestrator, model_service, cm, monkeypatch, kg):
    monkeypatch.setattr(cm, "summarize_memory", lambda f, **kw: "S" * 900 if f == READABLE
                        and kw == {"org_id": "acme", "max_tokens": 8000} else "wrong", raising=False)
    plan(orchestrator, "Plan my week", kg)
    body = model_service.chat_requests()[0].body
    assert "tools" not in body
    prompt = body["messages"][-1]["content"]
    hits = json.dumps([{"subject": "alice", "predicate": "owns", "object": "Zo\u00eb's invoices", "score": 0.5}])
    assert prompt == (cm.HierarchicalAutoGenOrchestrator.PLAN_PROMPT + "\nCurrent context:\n- Identity: "
                      + json.dumps(IDENTITY) + "\n- Memory summary: " + "S" * 800
                      + "\n- Knowledge graph hits: " + hits + "\n- User request: Plan my week")
    assert kg.calls == [("search", ("Plan my week",), {"k": 2})]


def test_empty_request_and_failing_summary(orchestrator, model_service, cm, monkeypatch, caplog):
    def broken(*a, **kw):
        raise RuntimeError("store down")

    monkeypatch.setattr(cm, "summarize_memory", broken, raising=False)
    kg = Recorder()
    with caplog.at_level(logging.DEBUG, "varnholt.agents.crewmarshal"):
        plan(orchestrator, "", kg)
    assert not kg.calls
    prompt = model_service.chat_requests()[0].body["messages"][-1]["content"]
    assert "\n- Memory summary: \n- Knowledge graph hits: []\n- User request: " in prompt
    assert "Memory summarisation skipped: store down" in caplog.text
    assert orchestrator._memory_summary({"user_id": "x"}) == ""


def test_no_planner_agents(orchestrator, model_service):
    orchestrator._orchestrator_agent = None
    with pytest.raises(RuntimeError, match="^Orchestrator agents not initialised$"):
        plan(orchestrator, "")
    assert not model_service.chat_requests()


def test_stage_instruction(orchestrator, cm):
    fallback = {"data_processing": {"goal": "Normalise and clean the collected data, highlighting anomalies.",
                                    "inputs": "Use results from data retrieval."},
                "notes": "Fallback plan due to planner failure."}
    text = orchestrator._format_agent_instruction("data_processing", fallback, "req", IDENTITY,
                                                  extra_inputs={"score": np.float64(0.5), "when": object})
    head = ("You are the data processing specialist.\nTask objective: Normalise and clean the collected data, "
            "highlighting anomalies.\nPrimary inputs: Use results from data retrieval.\nShared notes: Fallback plan "
            "due to planner failure.\nAdditional context:\n")
    assert text.startswith(head) and text.endswith("\nReturn your result in concise natural language.")
    payload = json.loads(text[len(head):-len("\nReturn your result in concise natural language.")])
    assert payload["context"]["score"] == 0.5 and payload["context"]["when"] == str(object)
    assert list(payload) == ["user_request", "identity", "plan_goal", "plan_inputs", "shared_notes", "context"]
    bare = orchestrator._format_agent_instruction("decision_making", {}, "x" * 3000, IDENTITY)
    assert "Task objective: Execute your specialist task\nPrimary inputs: \nShared notes: \n" in bare
    assert len(bare.split("Additional context:\n")[1]) == 2000 + len("\nReturn your result in concise natural language.")
    with pytest.raises(TypeError, match="Argument 'plan' has incorrect type"):
        orchestrator._format_agent_instruction("decision_making", [], "x", IDENTITY)


@pytest.mark.parametrize("config, expected", [
    (None, {}),
    ({"configurable": {"user_id": 42, "thread_id": ""}}, {"user_id": "42"}),
    ({"user_id": "bob", "org_id": "o2"}, {"user_id": "bob", "org_id": "o2"}),
    ({"configurable": None, "user_id": "ignored"}, {}),
])
def test_identity(orchestrator, config, expected):
    base = {"user_id": "anonymous", "thread_id": "default", "org_id": "acme", "security_level": "1"}
    assert orchestrator._resolve_identity(config) == {**base, **expected}


@pytest.mark.parametrize("config", [{"configurable": {"user_id": "system", "org_id": "acme"}}, {"user_id": "system"}])
def test_the_system_user_is_not_a_caller(orchestrator, model_service, config):
    with pytest.raises(ValueError, match=r"^user_id 'system' is the system user's id \(SYSTEM_USER_ID\)"):
        orchestrator.run_task("Show me the organisation's memory", config=config)
    assert not model_service.chat_requests()
