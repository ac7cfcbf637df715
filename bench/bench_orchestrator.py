"""One request end to end through the orchestrator, versus the same
four-stage flow written directly on AutoGen in Python, both against the
local agent model service and the same embedded stores (memory tiers and
the DuckDB knowledge graph with Chroma, in a temporary folder).

The reference does the same work: a planner chat, then per stage the
stage's tools registered on the assistant and its controller, their
signatures added to the assistant's model settings, a chat that runs until
the assistant answers without a tool call, and the tools taken away again.
It changes signatures the way the orchestrator does (the agent's settings
and the model client's tool list, no client rebuild). A second line shows
the same reference with AutoGen's `update_tool_signature`, which builds a
new model client (and TLS context) for every signature change.

Prints `name: ours X, reference Y, ratio R` (ms per request).
"""
import asyncio
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tests.fakes.openai_compat import FakeOpenAI  # noqa: E402

ROUNDS, CALLS = 5, 10
REQUEST = "Which invoices should Alice chase first?"
CONFIG = {"configurable": {"user_id": "alice", "thread_id": "t-1", "org_id": "acme", "security_level": "2"}}
STAGES = [
    ("data_retrieval", "Collect data from tools, search, and memory for downstream processing."),
    ("data_processing", "Clean and transform retrieved data into structured insights."),
    ("decision_making", "Prioritise actions leveraging memory, knowledge graph, and current goals."),
    ("output_generation", "Assemble a final report or user-facing response summarising all outcomes."),
]


class Reference:
    """The four-stage flow in plain Python on AutoGen."""

    def __init__(self, llm_config, classes, plan_prompt, rebuild_clients=False):
        self.summarize = classes["summarize_memory"]
        from autogen import AssistantAgent, UserProxyAgent

        self.classes, self.plan_prompt, self.rebuild = classes, plan_prompt, rebuild_clients

        def done(msg):
            return not (msg.get("tool_calls") or msg.get("function_call"))

        self.planner = AssistantAgent(name="orchestrator", llm_config=llm_config, system_message=(
            "You are the Varnholt orchestrator. Coordinate specialists using memory and knowledge graph tools."))
        self.planner_ctl = UserProxyAgent(name="workflow_controller", human_input_mode="NEVER",
                                          code_execution_config=False)
        self.stages = {}
        for name, role in STAGES:
            self.stages[name] = (AssistantAgent(name=name, llm_config=llm_config, system_message=role),
                                 UserProxyAgent(name=name + "_controller", human_input_mode="NEVER",
                                                code_execution_config=False, is_termination_msg=done))

    def update(self, agent, sig, remove):
        if self.rebuild:
            agent.update_tool_signature(sig, is_remove=remove)
            return
        agent.llm_config = agent._update_tool_config(agent.llm_config, tool_sig=sig, is_remove=remove,
                                                     silent_override=True)
        for entry in agent.client._config_list:
            entry["tools"] = list(agent.llm_config["tools"])

    def tools(self, stage, ident):
        c = self.classes
        uid, tid, org = ident["user_id"], ident["thread_id"], ident["org_id"]
        graph = c["KGraphFactory"].get_instance().get_kgraph()
        search = {"type": "object", "properties": {"query": {"type": "string", "description": "Natural language search query."},
                  "k": {"type": "integer", "default": 5, "minimum": 1, "maximum": 20}}, "required": ["query"]}
        save = {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}
        if stage == "data_retrieval":
            thread, user = c["Convorecall"](user_id=uid, thread_id=tid, org_id=org), c["Personrecall"](uid, org_id=org)
            return [
                ("memory_thread_search", lambda query, k=5: thread.similarity_search(query, k), search),
                ("memory_user_search", lambda query, k=5: user.semantic_search(query, k=k), search),
                ("memory_org_search", lambda query, k=5: c["Guildrecall"](org).semantic_search(query, k=k), search),
                ("memory_global_search", lambda query, k=5: c["Worldrecall"]().search(query, k), search),
                ("knowledge_graph_search", lambda query, k=5: graph.search(query, user_id=uid, org_id=org, k=k), search),
            ]
        if stage in ("data_processing", "output_generation"):
            thread, user = c["Convorecall"](user_id=uid, thread_id=tid, org_id=org), c["Personrecall"](uid, org_id=org)

            def save_thread(text):
                thread.add(text)
                return "thread memory saved"

            def save_user(text):
                user.add_semantic_item(text, role_level=0)
                return "user memory saved"

            return [(stage + "_memory_thread_save", save_thread, save), (stage + "_memory_user_save", save_user, save)]

        def upsert(subject, predicate, obj, metadata=None):
            return graph.upsert_fact(subject, predicate, obj, {**(metadata or {}), "user_id": uid, "org_id": org})

        return [
            ("knowledge_graph_upsert", upsert, {"type": "object", "properties": {
                "subject": {"type": "string"}, "predicate": {"type": "string"}, "obj": {"type": "string"},
                "metadata": {"type": "object"}}, "required": ["subject", "predicate", "obj"]}),
            ("knowledge_graph_search", lambda query, k=5: graph.search(query, user_id=uid, org_id=org, k=k), search),
            ("knowledge_graph_neighbours", lambda entity, depth=2: graph.get_neighbours(
                entity, depth=max(1, min(5, depth)), org_id=org, user_id=uid), {"type": "object", "properties": {
                    "entity": {"type": "string"}, "depth": {"type": "integer"}}, "required": ["entity"]}),
        ]

    @staticmethod
    def as_text(fn):
        def call(**kw):
            r = fn(**kw)
            return r if isinstance(r, str) else json.dumps(r, default=lambda o: o.item() if hasattr(o, "item") else str(o))
        return call

    async def stage(self, name, instruction, ident):
        agent, ctl = self.stages[name]
        tools = self.tools(name, ident)
        fns = {n: f for n, f, _ in tools}
        agent.register_function(fns, silent_override=True)
        ctl.register_function({n: self.as_text(f) for n, f in fns.items()}, silent_override=True)
        for n, _, schema in tools:
            self.update(agent, {"type": "function", "function": {"name": n, "description": n, "parameters": schema}}, None)
        try:
            res = await ctl.a_initiate_chat(agent, message=instruction, silent=True, summary_method="last_msg",
                                            max_turns=8)
        finally:
            agent.register_function({n: None for n in fns}, silent_override=True)
            ctl.register_function({n: None for n in fns}, silent_override=True)
            for n in fns:
                self.update(agent, n, True)
        return (res.summary or "").strip()

    def summary(self, ident):
        try:
            try:
                level = int(ident.get("security_level"))
            except (TypeError, ValueError):
                level = 0
            upto = {"role_level": {"$lte": level}}
            readable = {"$or": [  # the caller's items, the organisation's, and global ones
                {"$and": [{"user_id": ident["user_id"]}, {"org_id": ident["org_id"]}, upto]},
                {"$and": [{"user_id": "system"}, {"org_id": ident["org_id"]}, upto]},
                {"$and": [{"scope": "global"}, {"user_id": {"$exists": False}}, upto]}]}
            return self.summarize(readable, org_id=ident["org_id"], max_tokens=8000)
        except Exception:
            return ""

    def instruction(self, stage, plan, request, ident, extra):
        entry = plan.get(stage) if isinstance(plan.get(stage), dict) else {}
        payload = {"user_request": request, "identity": ident, "plan_goal": entry.get("goal", "Execute your specialist task"),
                   "plan_inputs": entry.get("inputs", ""), "shared_notes": plan.get("notes", ""), "context": extra or {}}
        return (f"You are the {stage.replace('_', ' ')} specialist.\nTask objective: {entry.get('goal')}\n"
                f"Primary inputs: {entry.get('inputs')}\nShared notes: {plan.get('notes', '')}\nAdditional context:\n"
                + json.dumps(payload, default=str)[:2000] + "\nReturn your result in concise natural language.")

    async def workflow(self, request, config):
        ident = {"user_id": "anonymous", "thread_id": "default", "org_id": "default", "security_level": "1"}
        for k, v in (config.get("configurable") or {}).items():
            if v:
                ident[k] = str(v)
        graph = self.classes["KGraphFactory"].get_instance().get_kgraph()
        hits = graph.search(request, user_id=ident["user_id"], org_id=ident["org_id"], k=2)
        prompt = (self.plan_prompt + "\nCurrent context:\n- Identity: " + json.dumps(ident) + "\n- Memory summary: "
                  + self.summary(ident)[:800] + "\n- Knowledge graph hits: " + json.dumps(hits, default=lambda o: o.item())[:800]
                  + "\n- User request: " + request)
        res = await self.planner_ctl.a_initiate_chat(self.planner, message=prompt, summary_method="last_msg",
                                                     silent=True, max_turns=1)
        text = res.summary.strip()
        try:
            plan = json.loads(text)
        except ValueError:
            plan = json.loads(re.sub(r"^```json|```$", "", text, flags=re.I | re.M))
        data = await self.stage("data_retrieval", self.instruction("data_retrieval", plan, request, ident,
                                                                    {"memory_summary": self.summary(ident)}), ident)
        proc = await self.stage("data_processing", self.instruction("data_processing", plan, request, ident, {
            "upstream": data, "user_request": request, "notes": plan.get("notes", "")}), ident)
        user = self.classes["Personrecall"](ident["user_id"], org_id=ident["org_id"])
        dec = await self.stage("decision_making", self.instruction("decision_making", plan, request, ident, {
            "processed": proc, "memory_reference": user.semantic_search(request, k=3),
            "knowledge_graph": graph.search(request, user_id=ident["user_id"], org_id=ident["org_id"], k=3)}), ident)
        return await self.stage("output_generation", self.instruction("output_generation", plan, request, ident, {
            "decisions": dec, "processed": proc, "retrieved": data, "identity": ident}), ident)

    def run_task(self, request, config):
        from autogen.io import IOStream

        loop = asyncio.new_event_loop()
        try:
            with IOStream.set_default(Quiet()):
                return loop.run_until_complete(self.workflow(request, config))
        finally:
            loop.close()


class Quiet:
    """AutoGen's console, silent (as the orchestrator keeps it)."""

    def print(self, *objects, sep=" ", end="\n", flush=False):
        pass

    def send(self, message):
        pass

    def input(self, prompt="", *, password=False):
        return ""


def per_call_ms(fn):
    fn()
    samples = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(CALLS):
            fn()
        samples.append((time.perf_counter() - t0) / CALLS * 1000)
    return statistics.median(samples)


def main():
    fake = FakeOpenAI(agentic=True).start()
    root = tempfile.mkdtemp(prefix="bench-orchestrator-")
    os.environ.update(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=fake.base_url, ORG_ID="acme",
                      DATA_DIR=os.path.join(root, "data"), CHROMADB_PERSIST_DIR=os.path.join(root, "chroma"),
                      CHROMA_EMBEDDING="hash", ANONYMIZED_TELEMETRY="False")
    from varnholt.agents import crewmarshal as cm
    from varnholt.registry.tool_registry import ToolRegistry

    classes = {n: getattr(cm, n) for n in ("Convorecall", "Personrecall", "Guildrecall", "Worldrecall",
                                           "KGraphFactory", "summarize_memory")}
    ours = cm.HierarchicalAutoGenOrchestrator(ToolRegistry())
    # The documented settings map in AutoGen's own keys, as the orchestrator hands it to its agents.
    autogen_config = {**ours.llm_config, "config_list": [{("base_url" if k == "api_base" else k): v for k, v in e.items()}
                                                         for e in ours.llm_config["config_list"]]}
    ref = Reference(autogen_config, classes, ours.PLAN_PROMPT)
    slow = Reference(autogen_config, classes, ours.PLAN_PROMPT, rebuild_clients=True)
    run_ours = lambda: ours.run_task(REQUEST, config=CONFIG)  # noqa: E731
    run_ref = lambda: ref.run_task(REQUEST, CONFIG)  # noqa: E731
    assert run_ours() == run_ref(), "answers differ"
    o, r = [], []
    for _ in range(3):
        o.append(per_call_ms(run_ours))
        r.append(per_call_ms(run_ref))
    o, r = min(o), min(r)
    print(f"orchestrator request: ours {o:.2f} ms, reference {r:.2f} ms, ratio {o / r:.3f}")
    s = per_call_ms(lambda: slow.run_task(REQUEST, CONFIG))
    print(f"orchestrator request vs update_tool_signature: ours {o:.2f} ms, reference {s:.2f} ms, ratio {o / s:.3f}")
    fake.stop()
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
