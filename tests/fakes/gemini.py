"""Fake Gemini API (Google AI generateContent REST protocol).

POST {root}/{version}/models/{model}:generateContent (whole reply) and
:streamGenerateContent?alt=sse (server-sent events). The key arrives in the
`x-goog-api-key` header. Without a scripted reply it answers
"echo: <last user text>". Point the google-genai client here with the
environment variable GOOGLE_GEMINI_BASE_URL.
"""
import json
import re

from .server import FakeService, Reply, pieces

DEFAULT_USAGE = {"promptTokenCount": 7, "candidatesTokenCount": 3, "totalTokenCount": 10}
_ROUTE = re.compile(r"^/(?P<version>[^/]+)/models/(?P<model>[^:/]+):(?P<method>generateContent|streamGenerateContent)(\?.*)?$")

_STATUS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
           429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE"}


def last_user_text(contents) -> str:
    for c in reversed(contents or []):
        if c.get("role", "user") == "user":
            return "".join(p.get("text", "") for p in c.get("parts") or [] if isinstance(p, dict))
    return ""


class FakeGemini(FakeService):
    @property
    def base_url(self) -> str:
        return self.root

    def generate_requests(self):
        return [r for r in self.requests if _ROUTE.match(r.path)]

    def handle(self, request, reply, handler):
        route = _ROUTE.match(request.path)
        if not route or request.method != "POST":
            self._error(handler, 404, f"no route {request.path}")
            return
        body = request.body or {}
        reply = reply or Reply(content="echo: " + last_user_text(body.get("contents")))
        if reply.status != 200 or reply.error:
            self._error(handler, reply.status if reply.status != 200 else 500, reply.error or "fake failure")
            return
        usage = reply.usage or DEFAULT_USAGE
        model = route.group("model")

        def chunk(text, final):
            candidate = {"content": {"parts": [{"text": text}], "role": "model"}, "index": 0}
            if final:
                candidate["finishReason"] = "STOP"
            out = {"candidates": [candidate], "modelVersion": model, "responseId": "fake-response"}
            if final:
                out["usageMetadata"] = usage
            out.update(reply.extra)
            return out

        if route.group("method") == "generateContent":
            self.send_json(handler, 200, chunk("".join(pieces(reply.content)), True))
            return
        self.start_stream(handler, "text/event-stream")
        parts = pieces(reply.content)
        for i, piece in enumerate(parts):
            data = json.dumps(chunk(piece, i == len(parts) - 1)).encode()
            self.stream_chunk(handler, b"data: " + data + b"\r\n\r\n")
        self.end_stream(handler)

    def _error(self, handler, status, message):
        self.send_json(handler, status, {"error": {"code": status, "message": message,
                                                   "status": _STATUS.get(status, "UNKNOWN")}})


if __name__ == "__main__":
    # `python -m tests.fakes.gemini [--url-file F] [--port N]`
    from .server import serve_until_stopped

    serve_until_stopped(__doc__.splitlines()[0], lambda args, port: FakeGemini(port=port))
