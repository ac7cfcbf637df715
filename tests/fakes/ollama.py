"""Fake Ollama server: POST /api/chat, streamed (one JSON object a line) or whole.

Without a scripted reply it answers "echo: <last user text>".
"""
import json
from datetime import datetime, timezone

from .server import FakeService, Reply, last_user_text, pieces


class FakeOllama(FakeService):
    @property
    def base_url(self) -> str:
        return self.root

    def chat_requests(self):
        return [r for r in self.requests if r.path == "/api/chat"]

    def handle(self, request, reply, handler):
        if request.path == "/api/tags":
            self.send_json(handler, 200, {"models": []})
            return
        if request.path != "/api/chat" or request.method != "POST":
            self.send_json(handler, 404, {"error": f"no route {request.path}"})
            return
        body = request.body or {}
        model = body.get("model", "")
        reply = reply or Reply(content="echo: " + last_user_text(body.get("messages")))
        if reply.status != 200 or reply.error:
            self.send_json(handler, reply.status if reply.status != 200 else 500,
                           {"error": reply.error or f"model '{model}' not found"})
            return
        now = datetime.now(timezone.utc).isoformat().replace("+00:00", "Z")
        usage = reply.usage or {"prompt_eval_count": 7, "eval_count": 3}
        final = {"model": model, "created_at": now, "message": {"role": "assistant", "content": ""},
                 "done": True, "done_reason": "stop", "total_duration": 1000, "load_duration": 10,
                 "prompt_eval_duration": 100, "eval_duration": 200, **usage}
        if body.get("stream", True) is False:
            final["message"]["content"] = "".join(pieces(reply.content))
            self.send_json(handler, 200, final)
            return
        self.start_stream(handler, "application/x-ndjson")
        for piece in pieces(reply.content):
            line = {"model": model, "created_at": now, "message": {"role": "assistant", "content": piece}, "done": False}
            self.stream_chunk(handler, json.dumps(line).encode() + b"\n")
        self.stream_chunk(handler, json.dumps(final).encode() + b"\n")
        self.end_stream(handler)


if __name__ == "__main__":
    # `python -m tests.fakes.ollama [--url-file F] [--port N]`
    from .server import serve_until_stopped

    serve_until_stopped(__doc__.splitlines()[0], lambda args, port: FakeOllama(port=port))
