"""The fakes speak the real protocols: the real LangChain clients talk to them."""
import json
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
from langchain_ollama import ChatOllama
from langchain_openai import ChatOpenAI

from tests.fakes.server import Reply

ROOT = Path(__file__).resolve().parents[2]


def test_openai_client_plain_stream_usage_and_error(fake_openai):
    client = ChatOpenAI(model="gpt-x", api_key="sk-test", base_url=fake_openai.base_url, max_retries=0)
    assert client.invoke("hi").content == "echo: hi"
    fake_openai.queue(Reply(content="one two three"))
    chunks = list(client.stream("x", stream_usage=True))
    assert "".join(c.content for c in chunks) == "one two three"
    assert sum((c.usage_metadata or {}).get("total_tokens", 0) for c in chunks) == 10
    assert fake_openai.chat_requests()[0].headers["authorization"] == "Bearer sk-test"
    fake_openai.queue(Reply(status=429, error="slow down"))
    try:
        client.invoke("again")
    except Exception as e:  # the client's own rate-limit error
        assert "slow down" in str(e)
    else:
        raise AssertionError("expected an error")


def test_ollama_client_stream_and_whole(fake_ollama):
    client = ChatOllama(model="gemma3:27b", base_url=fake_ollama.base_url)
    fake_ollama.queue(Reply(content="a b c"))
    assert client.invoke("hi").content == "a b c"
    assert "".join(c.content for c in client.stream("hello")) == "echo: hello"
    assert fake_ollama.chat_requests()[0].body["model"] == "gemma3:27b"


@pytest.mark.parametrize("fake, path, body", [
    ("openai_compat", "/v1/chat/completions", {"model": "m", "messages": [{"role": "user", "content": "hi"}]}),
    ("ollama", "/api/chat", {"model": "m", "stream": False, "messages": [{"role": "user", "content": "hi"}]}),
    ("gemini", "/v1beta/models/m:generateContent", {"contents": [{"role": "user", "parts": [{"text": "hi"}]}]}),
])
def test_each_fake_serves_from_its_command_line(fake, path, body, tmp_path):
    """`python -m tests.fakes.<fake> --url-file F` serves until SIGTERM (status
    0); F holds the whole base URL once it exists, and the fake answers there."""
    url_file = tmp_path / "url"
    proc = subprocess.Popen([sys.executable, "-m", f"tests.fakes.{fake}", "--url-file", str(url_file)],
                            stdout=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        for _ in range(300):
            if url_file.exists() or proc.poll() is not None:
                break
            time.sleep(0.1)
        base = url_file.read_text()
        assert proc.stdout.readline().strip() == base and base.startswith("http://127.0.0.1:")
        root = base.removesuffix("/v1")
        request = urllib.request.Request(root + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            assert "echo: hi" in answer.read().decode()
    finally:
        proc.terminate()
    assert proc.wait(timeout=30) == 0
