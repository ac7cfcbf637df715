"""Fake OpenAI-compatible chat-completions service (OpenAI, xAI and alike).

POST {root}/v1/chat/completions, plain or streamed (server-sent events, with a
usage chunk when `stream_options.include_usage` is set), scripted errors and
tool calls. Without a scripted reply it answers "echo: <last user text>".
"""
import json
import time

from .server import FakeService, Reply, last_user_text, pieces

DEFAULT_USAGE = {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}


class FakeOpenAI(FakeService):
    @property
    def base_url(self) -> str:
        return self.root + "/v1"

    def chat_requests(self):
        return [r for r in self.requests if r.path.endswith("/chat/completions")]

    def handle(self, request, reply, handler):
        if not request.path.endswith("/chat/completions") or request.method != "POST":
            self.send_json(handler, 404, {"error": {"message": f"no route {request.path}", "type": "invalid_request_error"}})
            return
        body = request.body or {}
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
