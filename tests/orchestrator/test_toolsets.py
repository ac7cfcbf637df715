"""Memory and knowledge-graph toolsets, and the runtime tools lent to each stage."""
import json
import logging

import pytest

from .conftest import Recorder


@pytest.fixture
def tiers(cm, monkeypatch):
    """Stand-in tiers recording how they are made and called."""
    made = {}

    def tier(name):
        def make(*args, **kwargs):
            made.setdefault(name, []).append(Recorder(*args, **kwargs))
            made[name][-1].result = []
            return made[name][-1]
        return make

    for name in ("Convorecall", "Personrecall", "Guildrecall", "Worldrecall"):
        monkeypatch.setattr(cm, name, tier(name), raising=False)
    return made


@pytest.fixture
def graph(cm):
    g = Recorder()
    g.result = []

    class Factory:
        asked = 0

        def get_kgraph(self):
            Factory.asked += 1
            return g

    g.factory = Factory
    return g


def test_memory_tiers_are_made_once_on_first_use(cm, tiers):
    mt = cm.MemoryToolset("alice", "t-1", "acme", "2")
    assert repr(mt) == "MemoryToolset(user_id='alice', thread_id='t-1', org_id='acme', security_level='2')"
    assert not tiers
    assert mt.save_thread("hello") == "thread memory saved"
    assert mt.search_thread("hi", 3.9) == []
    assert mt.clear_thread() == "thread memory cleared"
    assert mt.save_user("fact") == "user memory saved"
    assert mt.search_user("q", k=True) == []
    assert mt.save_org("o") == "org memory saved" and mt.search_org("q") == []
    assert mt.save_global("g") == "global memory saved" and mt.search_global("q", 100) == []
    assert {k: len(v) for k, v in tiers.items()} == {n: 1 for n in tiers}
    assert tiers["Convorecall"][0].made_with == ((), {"user_id": "alice", "thread_id": "t-1", "org_id": "acme"})
    assert tiers["Personrecall"][0].made_with == (("alice",), {"org_id": "acme"})
    assert tiers["Guildrecall"][0].made_with == (("acme",), {})
    assert tiers["Convorecall"][0].calls == [("add", ("hello",), {}), ("similarity_search", ("hi", 3), {}),
                                            ("clear", (), {})]
    assert tiers["Personrecall"][0].calls == [("add_semantic_item", ("fact",), {"role_level": 0}),
                                             ("semantic_search", ("q",), {"k": 1})]
    assert tiers["Worldrecall"][0].calls[-1] == ("search", ("q", 100), {})


@pytest.mark.parametrize("call, message", [
    (lambda mt: mt.save_thread(type("S", (str,), {})("x")), "Argument 'text' has incorrect type (expected str, got S)"),
    (lambda mt: mt.save_thread(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda mt: mt.search_thread("q", "3"), "Argument 'k' has incorrect type (expected int, got str)"),
    (lambda mt: mt.save_user("x", 2), "takes 2 positional arguments but 3 were given"),
    (lambda mt: mt.search_user("q", limit=3), "unexpected keyword argument 'limit'"),
])
def test_memory_argument_checks_come_before_any_tier(cm, tiers, call, message):
    with pytest.raises(TypeError) as e:
        call(cm.MemoryToolset("alice", "t", "acme"))
    assert message in str(e.value)
    assert not tiers


def test_memory_search_result_must_be_a_list(cm, tiers, monkeypatch):
    mt = cm.MemoryToolset("alice", "t", "acme")
    mt._user().result = ("a",)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        mt.search_user("q")


def test_graph_toolset_files_facts_under_its_identity(cm, graph):
    kt = cm.KnowledgeGraphToolset("alice", "acme", factory=graph.factory())
    assert "factory" not in repr(kt)
    graph.result = "fid"
    given = {"user_id": "mallory", "org_id": "evil", "source": "chat"}
    assert kt.upsert_fact("a", "b", "c", given) == "fid"
    assert kt.upsert_fact("a", "b", "c") == "fid"
    (_, args1, _), (_, args2, _) = graph.calls
    assert args1[3] == {"user_id": "alice", "org_id": "acme", "source": "chat"}
    assert args2[3] == {"user_id": "alice", "org_id": "acme"}
    assert given["user_id"] == "mallory"  # the caller's map is not changed


@pytest.mark.parametrize("depth, sent", [(0, 1), (-4, 1), (9, 5), (2.7, 2), (True, 1), (3, 3)])
def test_neighbour_walk_is_bounded_and_scoped(cm, graph, depth, sent):
    kt = cm.KnowledgeGraphToolset("alice", "acme", factory=graph.factory())
    assert kt.neighbours("Alice", depth) == []
    assert graph.calls == [("get_neighbours", ("Alice",), {"depth": sent, "org_id": "acme", "user_id": "alice"})]


def test_graph_search_and_checks(cm, graph):
    kt = cm.KnowledgeGraphToolset("alice", "acme", factory=graph.factory())
    kt.search("q", 3.9)
    kt.search("q", k=0)
    assert [c[2] for c in graph.calls] == [{"user_id": "alice", "org_id": "acme", "k": 3},
                                           {"user_id": "alice", "org_id": "acme", "k": 0}]
    assert graph.factory.asked == 2
    graph.result = ("x",)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        kt.search("q")
    for call, name in [(lambda: kt.neighbours("e", "2"), "depth"), (lambda: kt.upsert_fact("a", "b", None), "obj"),
                       (lambda: kt.upsert_fact("a", "b", "c", []), "metadata")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()


# ---- runtime stage tools ------------------------------------------------------

RUNTIME = {
    "data_retrieval": ["memory_thread_search", "memory_user_search", "memory_org_search", "memory_global_search",
                       "knowledge_graph_search"],
    "data_processing": ["data_processing_memory_thread_save", "data_processing_memory_user_save"],
    "decision_making": ["knowledge_graph_upsert", "knowledge_graph_search", "knowledge_graph_neighbours"],
    "output_generation": ["output_generation_memory_thread_save", "output_generation_memory_user_save"],
}


@pytest.mark.parametrize("stage", list(RUNTIME))
def test_runtime_tools_come_and_go(orchestrator, cm, stage):
    spec = orchestrator.specialists[stage]
    mem, kg = Recorder(), Recorder()
    names = orchestrator._inject_runtime_tools(spec, stage, mem, kg)
    assert names == RUNTIME[stage]
    assert [t["function"]["name"] for t in spec.agent.llm_config["tools"]] == names
    assert all(n in spec.agent._function_map and n in spec.controller._function_map for n in names)
    # The model client keeps its connections and lists the same tools.
    assert spec.agent.client._config_list[0]["tools"] == spec.agent.llm_config["tools"]
    assert orchestrator._clear_runtime_tools(spec, names) is None
    assert not spec.agent.llm_config["tools"] and not spec.agent.client._config_list[0]["tools"]
    assert not spec.agent._function_map and not spec.controller._function_map


def test_runtime_tool_calls(orchestrator, cm):
    mem, kg = Recorder(), Recorder()
    spec = orchestrator.specialists["data_retrieval"]
    orchestrator._inject_runtime_tools(spec, "data_retrieval", mem, kg)
    fns = spec.agent._function_map
    mem.result = ["a"]
    assert fns["memory_user_search"](query="q", k=50) == ["a"]
    assert mem.calls[-1] == ("search_user", ("q",), {"k": 50})
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        fns["memory_thread_search"](query="q", k="3")
    with pytest.raises(TypeError, match="unexpected keyword argument 'user_id'"):
        fns["memory_thread_search"](query="q", user_id="mallory")
    assert len(mem.calls) == 1
    # What the controller runs hands AutoGen text, NumPy scores as numbers.
    import numpy as np
    kg.result = [{"subject": "a", "predicate": "b", "object": "c", "score": np.float32(0.25)}]
    out = spec.controller._function_map["knowledge_graph_search"](query="q")
    assert json.loads(out) == [{"subject": "a", "predicate": "b", "object": "c", "score": 0.25}]
    schema = spec.agent.llm_config["tools"][4]["function"]["parameters"]
    assert schema["properties"]["query"]["description"] == "Natural language search query."


def test_runtime_tools_without_model_settings_and_bad_names(orchestrator, cm, caplog):
    spec = orchestrator.specialists["decision_making"]
    assert orchestrator._inject_runtime_tools(spec, "planner", Recorder(), Recorder()) == []
    with pytest.raises(TypeError, match="Argument 'names' has incorrect type"):
        orchestrator._clear_runtime_tools(spec, ("a",))
    with pytest.raises(TypeError, match="Argument 'role' has incorrect type"):
        orchestrator._inject_runtime_tools(spec, type("S", (str,), {})("x"), None, None)
    bare = cm.SpecialistAgent("x", "r", type(spec.agent)(name="bare", llm_config=False), spec.controller)
    names = orchestrator._inject_runtime_tools(bare, "decision_making", Recorder(), Recorder())
    assert set(names) <= set(bare.agent._function_map)
    orchestrator._clear_runtime_tools(bare, names)
    assert not bare.agent._function_map
    with caplog.at_level(logging.DEBUG, "varnholt.agents.crewmarshal"):
        orchestrator._clear_runtime_tools(spec, ["never_added"])
    assert "Failed to remove tool signature for never_added" in caplog.text
