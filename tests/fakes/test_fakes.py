"""The fakes speak the real protocols: the real LangChain clients talk to them."""
from langchain_ollama import ChatOllama
from langchain_openai import ChatOpenAI

from tests.fakes.server import Reply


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
