"""Fake OpenAI-compatible chat-completions service (OpenAI, xAI and alike).

POST {root}/v1/chat/completions, plain or streamed (server-sent events, with a
usage chunk when `stream_options.include_usage` is set), scripted errors and
tool calls. Without a scripted reply it answers "echo: <last user text>".

With `agentic` set it plays an agent's model instead (see `agent_reply`):
a planning request gets a JSON plan, a request that offers tools gets one
call of each offered tool, and anything else a plain answer. `responder`
(body -> Reply or None) may script replies per request.

POST {root}/v1/embeddings: deterministic embeddings (see `fake_embedding`) of
text or of token-id arrays, as float lists or base64 as the client asks.
`refuse_embedding` (item -> bool) plays a service with a smaller input limit:
a request holding an item it picks is answered 400. `embedding_length`
(item -> int or None) plays a service that answers an item it picks with a
vector of that many values.
"""
import array
import base64
import hashlib
import json
import math
import re
import time

from .server import FakeService, Reply, last_user_text, pieces

DEFAULT_USAGE = {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}
EMBEDDING_DIM = 64


def fake_embedding(item, dim: int = EMBEDDING_DIM) -> list:
    """A unit vector from hashed features: the lower-case words of a text, or
    the ids of a token array. Inputs sharing features lie close together."""
    if isinstance(item, str):
        features = re.findall(r"\w+", item.lower()) or [item]
    else:
        features = [str(t) for t in item] or [""]
    vec = [0.0] * dim
    for f in features:
        h = hashlib.sha256(f.encode("utf-8", "surrogatepass")).digest()
        vec[int.from_bytes(h[:4], "little") % dim] += 1.0 if h[4] & 1 else -1.0
    norm = math.sqrt(sum(v * v for v in vec)) or 1.0
    return [v / norm for v in vec]


PLANNER_MARK = "You are the lead coordinator for Varnholt."
STAGES = ("data_retrieval", "data_processing", "decision_making", "output_generation")


def _request_text(messages) -> str:
    """The user's request inside an agent instruction (its JSON context), else the last user text."""
    text = last_user_text(messages)
    m = re.search(r'"user_request": "((?:[^"\\]|\\.)*)"', text)
    if m:
        try:
            return json.loads('"' + m.group(1) + '"')
        except ValueError:
            return m.group(1)
    m = re.search(r"- User request: (.*)$", text, re.S)
    return m.group(1).strip() if m else text


def _argument(name: str, spec: dict, request: str, tool: str = ""):
    words = re.findall(r"\w+", request) or ["request"]
    if spec.get("type") == "integer":
        return spec.get("default", 3)
    if spec.get("type") == "object":
        return {}
    stage = tool.split("_memory_")[0].replace("_", " ") if "_memory_" in tool else ""
    return {
        "query": request, "text": f"Noted for later ({stage}): {request}" if stage else f"Noted for later: {request}",
        "subject": words[0].lower(),
        "predicate": "relates_to", "obj": words[-1].lower(), "entity": words[0].lower(),
    }.get(name, request)


def agent_reply(body) -> Reply:
    """The answer of a deterministic agent model to one chat-completions request."""
    messages = body.get("messages") or []
    request = _request_text(messages)
    tools = body.get("tools") or []
    if any(PLANNER_MARK in str(m.get("content") or "") for m in messages) and not tools:
        plan = {s: {"goal": f"{s.replace('_', ' ')} for: {request}", "inputs": request} for s in STAGES}
        plan["notes"] = "planned by the local fake model"
        return Reply(content=json.dumps(plan))
    last = messages[-1] if messages else {}
    if tools and last.get("role") != "tool":
        calls = []
        for i, tool in enumerate(tools):
            fn = tool.get("function") or {}
            params = fn.get("parameters") or {}
            props = params.get("properties") or {}
            args = {n: _argument(n, props.get(n, {}), request, fn.get("name") or "") for n in params.get("required") or []}
            calls.append({"id": f"call_{i}_{fn.get('name')}", "type": "function",
                          "function": {"name": fn.get("name"), "arguments": json.dumps(args)}})
        return Reply(content=None, tool_calls=calls)
    if last.get("role") == "tool":
        results = []
        for m in reversed(messages):
            if m.get("role") != "tool":
                break
            results.append(str(m.get("content") or "")[:160])
        return Reply(content=f"Answer to '{request}', from {len(results)} tool results: " + " | ".join(reversed(results)))
    return Reply(content=f"Answer to '{request}'.")


class FakeOpenAI(FakeService):
    def __init__(self, agentic: bool = False, port: int = 0):
        super().__init__(port)
        self.agentic = agentic
        self.responder = None
        self.refuse_embedding = None
        self.embedding_length = None

    def reset(self):
        super().reset()
        self.responder = None
        self.refuse_embedding = None
        self.embedding_length = None

    @property
    def base_url(self) -> str:
        return self.root + "/v1"

    def chat_requests(self):
        return [r for r in self.requests if r.path.endswith("/chat/completions")]

    def embedding_requests(self):
        return [r for r in self.requests if r.path.endswith("/embeddings")]

    def handle(self, request, reply, handler):
        if request.path.endswith("/embeddings") and request.method == "POST":
            self.handle_embeddings(request, reply, handler)
            return
        if not request.path.endswith("/chat/completions") or request.method != "POST":
            self.send_json(handler, 404, {"error": {"message": f"no route {request.path}", "type": "invalid_request_error"}})
            return
        body = request.body or {}
        if reply is None and self.responder is not None:
            reply = self.responder(body)
        if reply is None and self.agentic:
            reply = agent_reply(body)
        reply = reply or Reply(content="echo: " + last_user_text(body.get("messages")))
        if reply.status != 200 or reply.error:
            status = reply.status if reply.status != 200 else 500
            self.send_json(handler, status, {"error": {"message": reply.error or "fake failure", "type": "server_error", "param": None, "code": str(status)}})
            return
        model = body.get("model", "fake-model")
        usage = reply.usage or DEFAULT_USAGE
        created = int(time.time())
        if not body.get("stream"):
            message = {"role": "assistant", "content": reply.content}
            if reply.tool_calls:
                message["tool_calls"] = reply.tool_calls
            self.send_json(handler, 200, {
                "id": "chatcmpl-fake", "object": "chat.completion", "created": created, "model": model,
                "choices": [{"index": 0, "message": message, "logprobs": None,
                             "finish_reason": "tool_calls" if reply.tool_calls else "stop"}],
                "usage": usage, **reply.extra,
            })
            return
        self.start_stream(handler, "text/event-stream")

        def event(payload):
            self.stream_chunk(handler, b"data: " + json.dumps(payload).encode() + b"\n\n")

        base = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": created, "model": model}
        event({**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]})
        for piece in pieces(reply.content):
            event({**base, "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]})
        event({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        if (body.get("stream_options") or {}).get("include_usage"):
            event({**base, "choices": [], "usage": usage})
        self.stream_chunk(handler, b"data: [DONE]\n\n")
        self.end_stream(handler)

    def handle_embeddings(self, request, reply, handler):
        if reply is not None and (reply.status != 200 or reply.error):
            status = reply.status if reply.status != 200 else 500
            self.send_json(handler, status, {"error": {"message": reply.error or "fake failure", "type": "server_error", "param": None, "code": str(status)}})
            return
        body = request.body or {}
        items = body.get("input")
        # One text, one token array, or a list of either.
        if isinstance(items, str) or (isinstance(items, list) and items and isinstance(items[0], int)):
            items = [items]
        refuse = self.refuse_embedding
        if refuse is not None and any(refuse(item) for item in items or []):
            self.send_json(handler, 400, {"error": {"message": "input too long for this model",
                                                    "type": "invalid_request_error", "param": "input", "code": None}})
            return
        data = []
        length = self.embedding_length
        for i, item in enumerate(items or []):
            vec = fake_embedding(item, (length(item) if length is not None else None) or EMBEDDING_DIM)
            if body.get("encoding_format") == "base64":
                vec = base64.b64encode(array.array("f", vec).tobytes()).decode()
            data.append({"object": "embedding", "index": i, "embedding": vec})
        tokens = sum(len(x) if isinstance(x, list) else len(x.split()) for x in items or [])
        self.send_json(handler, 200, {
            "object": "list", "data": data, "model": body.get("model", "fake-embedding"),
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens},
        })


if __name__ == "__main__":
    # `python -m tests.fakes.openai_compat [--agentic] [--url-file F] [--port N]`
    from .server import serve_until_stopped

    serve_until_stopped(__doc__.splitlines()[0], lambda args, port: FakeOpenAI(agentic=args.agentic, port=port),
                        lambda parser: parser.add_argument("--agentic", action="store_true",
                                                           help="play a tool-using agent model"))
