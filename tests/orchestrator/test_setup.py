"""Construction, model-service settings, agents and the allocation of registry tools."""
import logging

import pytest
from langchain_core.tools import tool

STAGES = ["data_retrieval", "data_processing", "decision_making", "output_generation"]


class Tools:
    """A registry stand-in offering plain objects with the members a LangChain tool has."""

    def __init__(self, *tools):
        self.tools = list(tools)

    def as_langchain_tools(self):
        return iter(self.tools)


class Named:
    def __init__(self, name, description="", args_schema=None):
        self.name, self.description, self.args_schema = name, description, args_schema

    def invoke(self, payload):
        return payload


def build(cm, registry, **kw):
    return cm.HierarchicalAutoGenOrchestrator(registry, **kw)


# ---- model-service settings -------------------------------------------------

@pytest.mark.parametrize("settings, provider, model, expected, for_autogen", [
    ({}, None, None, {"config_list": [{"model": "gpt-4o-mini", "api_key": "sk-orchestrator-test", "api_base": None}],
                      "timeout": 120}, {"base_url": None}),
    ({"OPENAI_MODEL": "gpt-x", "LLM_TIMEOUT": "30"}, None, "", {"config_list": [
        {"model": "gpt-x", "api_key": "sk-orchestrator-test", "api_base": None}], "timeout": 30}, {"base_url": None}),
    ({"LLM_TIMEOUT": "45"}, "openai", "m1", {"config_list": [
        {"model": "m1", "api_key": "sk-orchestrator-test", "api_base": None}], "timeout": 45}, {"base_url": None}),
    ({"LLM_PROVIDER": "Ollama", "OLLAMA_HOST": "http://127.0.0.1:9"}, "", None, {"config_list": [
        {"model": "gemma2:9b", "base_url": "http://127.0.0.1:9", "provider": "ollama"}]},
     {"base_url": "http://127.0.0.1:9", "client_host": "http://127.0.0.1:9", "api_type": "ollama"}),
])
def test_settings_from_configuration(env, cm, registry, monkeypatch, settings, provider, model, expected, for_autogen):
    """The documented map ("api_base", "provider") in `llm_config`; AutoGen's own keys on the agents."""
    for k, v in settings.items():
        monkeypatch.setenv(k, v)
    o = build(cm, registry)
    built = o._build_llm_config(provider=provider, model_name=model)
    entry = expected["config_list"][0]
    if entry.get("api_base", "") is None:
        entry["api_base"] = for_autogen["base_url"] = env.base_url
    assert built == expected
    assert list(built["config_list"][0]) == list(entry)
    if not provider and not model:  # what the constructor built too
        assert o.llm_config == built
        agent_entry = o.specialists["data_retrieval"].agent.llm_config["config_list"][0]
        assert {k: str(agent_entry[k]).rstrip("/") for k in for_autogen} == {k: v.rstrip("/") for k, v in for_autogen.items()}
        assert "api_base" not in agent_entry and "provider" not in agent_entry


@pytest.mark.parametrize("provider, message", [
    ("OpenAI", "Unsupported AutoGen provider 'OpenAI'. Provide llm_config explicitly."),
    ("mistral", "Unsupported AutoGen provider 'mistral'. Provide llm_config explicitly."),
])
def test_unknown_provider(orchestrator, provider, message):
    with pytest.raises(ValueError) as e:
        orchestrator._build_llm_config(provider=provider, model_name=None)
    assert str(e.value) == message


def test_openai_needs_a_key(env, cm, registry, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY")
    with pytest.raises(ValueError, match="^OPENAI_API_KEY is required for AutoGen OpenAI configuration.$"):
        build(cm, registry)


def test_given_settings_are_kept_and_translated_for_autogen(env, cm, registry):
    given = {"config_list": [{"model": "m", "api_key": "k", "api_base": env.base_url}], "timeout": 5}
    o = build(cm, registry, llm_config=given)
    assert o.llm_config is given
    assert o._resolve_llm_config(False, None, None) is False
    empty = {}
    assert o._resolve_llm_config(empty, None, None) is empty
    # AutoGen gets its own keys with the same values.
    entry = o.specialists["data_retrieval"].agent.llm_config["config_list"][0]
    assert str(entry["base_url"]) == env.base_url and "api_base" not in entry
    ollama = {"config_list": [{"model": "gemma2:9b", "base_url": "http://127.0.0.1:11434", "provider": "ollama"}]}
    o2 = build(cm, registry, llm_config=ollama)
    assert o2._orchestrator_agent.llm_config["config_list"][0]["api_type"] == "ollama"


@pytest.mark.parametrize("kw, fragment", [
    ({"llm_config": False}, "Argument 'llm_config' has incorrect type (expected dict, got bool)"),
    ({"llm_config": type("D", (dict,), {})()}, "Argument 'llm_config' has incorrect type (expected dict, got D)"),
    ({"provider": 3}, "Argument 'provider' has incorrect type (expected str, got int)"),
    ({"max_tools_per_agent": "3"}, "Argument 'max_tools_per_agent' has incorrect type (expected int, got str)"),
])
def test_constructor_argument_checks(env, cm, registry, kw, fragment):
    with pytest.raises(TypeError) as e:
        build(cm, registry, **kw)
    assert fragment in str(e.value)


@pytest.mark.parametrize("given, kept", [(0, 1), (-3, 1), (1, 1), (2.9, 2), (True, 1), (10, 10), (10**30, 10**30),
                                         (1e30, int(1e30)), (-10**30, 1)])
def test_tool_cap(env, cm, registry, given, kept):
    assert build(cm, registry, max_tools_per_agent=given).max_tools_per_agent == kept


@pytest.mark.parametrize("cap", [5, 10**30, 2**63])
def test_a_cap_above_the_tool_count_caps_nothing(env, cm, cap):
    tools = Tools(*[Named(f"web_fetch_{i}") for i in range(5)])
    o = build(cm, tools, max_tools_per_agent=cap)
    assert [b.tool.name for b in o._tool_bindings["data_retrieval"]] == [f"web_fetch_{i}" for i in range(5)]


def test_agents(orchestrator, cm, env):
    o = orchestrator
    assert o._orchestrator_agent.name == "orchestrator"
    assert o._orchestrator_controller.name == "workflow_controller"
    assert list(o.specialists) == STAGES
    for stage, spec in o.specialists.items():
        assert isinstance(spec, cm.SpecialistAgent)
        assert spec.agent.name == stage and spec.controller.name == stage + "_controller"
        assert spec.tool_signatures == []
        # Controllers never run code.
        assert spec.controller._code_execution_config is False
    assert o._orchestrator_controller._code_execution_config is False
    assert o._current_identity == {"user_id": "system", "thread_id": "shared", "org_id": "acme",
                                   "security_level": "system"}
    assert cm.__all__ == ["HierarchicalAutoGenOrchestrator"]
    assert cm.HierarchicalAutoGenOrchestrator.PLAN_PROMPT.splitlines()[0] == "You are the lead coordinator for Varnholt."


def test_install_hint_names_the_package_that_provides_autogen(run_python):
    r = run_python(
        "import sys; sys.modules['autogen'] = None\n"
        "try:\n    import varnholt.agents.crewmarshal\n"
        "except ImportError as e:\n    print(e); print(type(e.__cause__).__name__)\n")
    assert r.returncode == 0, r.stderr
    text, cause = r.stdout.strip().splitlines()
    assert text.startswith("AutoGen is required for the hierarchical orchestrator. Install `ag2")
    assert cause in ("ImportError", "ModuleNotFoundError")
    import importlib.metadata as md
    assert any("autogen/__init__.py" in str(f) for f in md.files("ag2"))


# ---- allocation ---------------------------------------------------------------

@pytest.mark.parametrize("cap, tools, expected", [
    (10, [("web_scraper", ""), ("Summarize_PDF", ""), ("kg_graph_tool", ""), ("notify_team", ""), ("misc", "")],
     ["data_retrieval", "data_processing", "decision_making", "output_generation", "data_retrieval"]),
    (10, [("thing", "Will Render a chart")], ["output_generation"]),
    (1, [("search_a", ""), ("search_b", "")], ["data_retrieval", "data_processing"]),
    (1, [(f"search_{i}", "") for i in range(5)],
     ["data_retrieval", "data_processing", "decision_making", "output_generation", "data_retrieval"]),
    (10, [(None, None)], ["data_retrieval"]),
    (10, [("webhook", ""), ("fetcher", ""), ("prioritizer", "")], ["data_retrieval", "data_retrieval",
                                                                 "decision_making"]),
])
def test_allocation_by_keyword_and_cap(env, cm, cap, tools, expected):
    items = [Named(n, d) for n, d in tools]
    o = build(cm, Tools(), max_tools_per_agent=cap)
    o.registry = Tools(*items)
    allocation = o._allocate_tools()
    placed = {id(b.tool): stage for stage, bs in allocation.items() for b in bs}
    assert [placed[id(t)] for t in items] == expected
    assert list(allocation) == STAGES
    assert all(b.config_factory() == o._tool_config_payload() for bs in allocation.values() for b in bs)


def test_registry_tools_reach_the_stage_agents_and_their_controllers(env, cm):
    first, second = Named("search_docs", "first"), Named("search_docs", "second")
    o = build(cm, Tools(first, second, Named("misc")))
    spec = o.specialists["data_retrieval"]
    assert [s["function"]["description"] for s in spec.tool_signatures] == ["first", "second"]
    assert spec.agent._function_map["search_docs"].__doc__ == "second"
    assert "search_docs" in spec.controller._function_map
    assert [t["function"]["name"] for t in spec.agent.llm_config["tools"]] == ["search_docs"]
    assert not o._orchestrator_agent._function_map and not o._orchestrator_controller._function_map


# ---- registry tools and identity --------------------------------------------

class AskSchema:
    """An argument schema listing the identity arguments a host's tool may take."""

    def schema(self):
        return {"type": "object", "properties": {"question": {"type": "string"}, "config": {"type": "object"},
                                                 "user_id": {"type": "string"}},
                "required": ["question", "config", "user_id"]}


class Recording(Named):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.payloads = []

    def invoke(self, payload):
        self.payloads.append(payload)
        return "ok"


def test_registry_tool_takes_identity_from_the_request_only(env, cm, caplog):
    t = Recording("ask_graph", "Ask", AskSchema())
    o = build(cm, Tools(t))
    binding = o._tool_bindings["decision_making"][0]
    sig = binding.signature()
    assert sig["function"]["parameters"]["properties"] == {"question": {"type": "string"}}
    assert sig["function"]["parameters"]["required"] == ["question"]
    assert "config" in AskSchema().schema()["properties"]  # the tool's own schema is kept
    o._current_identity = {"user_id": "alice", "thread_id": "t", "org_id": "acme", "security_level": "1"}
    fn = binding.as_callable()
    assert fn.__name__ == "ask_graph" and fn.__doc__ == "Ask"
    with caplog.at_level(logging.WARNING, "varnholt.agents.crewmarshal"):
        assert fn(question="q", config={"configurable": {"user_id": "mallory"}}, user_id="mallory") == "ok"
    assert t.payloads == [{"question": "q", "config": {"configurable": dict(o._current_identity)}, "user_id": "alice"}]
    assert "identity arguments from the model ignored" in caplog.text
    # A tool without a schema gets exactly the model's other arguments.
    plain = Recording("plain")
    assert cm.ToolBinding(plain, o._tool_config_payload).as_callable()(a=1, org_id="other") == "ok"
    assert plain.payloads == [{"a": 1}]
    a, b = o._tool_config_payload(), o._tool_config_payload()
    assert a == b and a is not b and a["configurable"] is not o._current_identity


def test_registry_tool_failure_is_logged_and_raised(env, cm, caplog):
    @tool
    def report_broken(x: int) -> int:
        """Always fails."""
        raise ValueError("broken tool")

    o = build(cm, Tools(report_broken))
    fn = o._tool_bindings["output_generation"][0].as_callable()
    with caplog.at_level(logging.WARNING, "varnholt.agents.crewmarshal"), pytest.raises(ValueError, match="broken tool"):
        fn(x=1)
    rec = [r for r in caplog.records if "invocation failed" in r.getMessage()]
    assert rec[0].getMessage() == "Tool 'report_broken' invocation failed: broken tool" and rec[0].exc_info


def test_signature_defaults(env, cm, caplog):
    class Broken:
        def schema(self):
            raise RuntimeError("no schema")

    o = build(cm, Tools(Named("plain", None), Named("broken", "", Broken())))
    plain, broken = (b.signature() for b in o._tool_bindings["data_retrieval"] + o._tool_bindings["data_processing"])
    empty = {"type": "object", "properties": {}, "required": []}
    assert plain == {"type": "function", "function": {"name": "plain", "description": "plain", "parameters": empty}}
    with caplog.at_level(logging.DEBUG, "varnholt.agents.crewmarshal"):
        assert broken["function"]["parameters"] == empty
        o._tool_bindings["data_processing"][0].signature()
    assert "Falling back to default schema for tool broken" in caplog.text


@pytest.mark.parametrize("args, name", [(("n", "d", []), "parameters"), ((None, "d", {}), "name")])
def test_tool_signature_checks(cm, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cm._tool_signature(*args)


def test_tool_registry(registry):
    from varnholt.registry.tool_registry import ToolRegistry

    @tool
    def web_search(q: str) -> str:
        """Search."""
        return q

    @tool
    def notify(q: str) -> str:
        """Notify."""
        return q

    registry.register(web_search)
    registry.register(notify)
    assert registry.as_langchain_tools() == [web_search, notify]
    assert registry.as_langchain_tools() is not registry.as_langchain_tools()
    with pytest.raises(ValueError, match="Tool already registered: notify"):
        registry.register(notify)
    with pytest.raises(TypeError, match="expected BaseTool"):
        registry.register(lambda: None)
    assert registry.get("notify") is notify and registry.get("x") is None
    assert registry.unregister("notify") and not registry.unregister("notify")
    assert len(registry) == 1 and "web_search" in registry
    assert ToolRegistry([notify]).names() == ["notify"]
