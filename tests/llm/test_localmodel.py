"""The Ollama chat model, against the local fake Ollama server."""
import asyncio

import pytest
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import ChatPromptTemplate
from langchain_ollama import ChatOllama
from ollama import ResponseError

from tests.fakes.server import Reply
from varnholt.llm.localmodel import Localmodel
from varnholt.llm.modelport import Modelport


@pytest.fixture
def model(fake_ollama):
    return Localmodel(model="gemma3:27b", base_url=fake_ollama.base_url)


def sent_messages(fake):
    return [[(m["role"], m.get("content", "")) for m in r.body["messages"]] for r in fake.chat_requests()]


class Tool:
    def __init__(self, name):
        self.name = name


def test_fields_are_exactly_chat_ollamas(model):
    assert set(Localmodel.model_fields) == set(ChatOllama.model_fields)
    assert not {"bind_tools", "generate", "chat", "invoke"} & set(Localmodel.model_fields)
    assert list(Localmodel.__annotations__) == ["bind_tools", "generate", "chat", "invoke"]
    assert isinstance(model, Modelport) and isinstance(model, ChatOllama)
    assert Localmodel.__mro__[1:3] == (ChatOllama,) + ChatOllama.__mro__[1:2]


def test_generate_and_chat_return_reply_text(model, fake_ollama):
    assert model.generate("") == "echo: "
    fake_ollama.queue(Reply(content="a reply"))
    assert model.chat([{"role": "system", "content": "be brief"}, ("human", "hi")]) == "a reply"
    assert sent_messages(fake_ollama) == [
        [("user", "")],
        [("system", "be brief"), ("user", "hi")],
    ]


def test_keyword_arguments_go_to_invoke(model, fake_ollama):
    model.generate("x", stop=["END"])
    assert fake_ollama.chat_requests()[-1].body["options"]["stop"] == ["END"]


class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda m: m.generate(None), "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.generate(Text("x")), "Argument 'prompt' has incorrect type (expected str, got Text)"),
    (lambda m: m.chat(("human", "x")), "Argument 'messages' has incorrect type (expected list, got tuple)"),
    (lambda m: m.generate("a", "b"), "takes 2 positional arguments but 3 were given"),
    (lambda m: m.chat(), "missing 1 required positional argument: 'messages'"),
])
def test_bad_arguments_fail_before_any_request(model, fake_ollama, call, message):
    with pytest.raises(TypeError) as info:
        call(model)
    assert message in str(info.value)
    assert fake_ollama.requests == []


@pytest.mark.parametrize("result, expected", [
    (AIMessage(content="plain"), "plain"),
    ("bare text", "bare text"),
    (42, "42"),
])
def test_reply_extraction(model, monkeypatch, result, expected):
    monkeypatch.setattr(ChatOllama, "invoke", lambda self, *a, **k: result)
    assert model.generate("x") == expected


def test_reply_content_none_and_non_text(model, monkeypatch):
    class Reply_:
        content = None

    monkeypatch.setattr(ChatOllama, "invoke", lambda self, *a, **k: Reply_())
    assert model.chat([]) is None
    monkeypatch.setattr(ChatOllama, "invoke", lambda self, *a, **k: AIMessage(content=[{"type": "text", "text": "x"}]))
    with pytest.raises(TypeError, match="^Expected str, got list$"):
        model.generate("x")


def test_subclass_invoke_is_bypassed(fake_ollama):
    class Loud(Localmodel):
        def invoke(self, *args, **kwargs):
            raise AssertionError("not used")

    assert Loud(model="m", base_url=fake_ollama.base_url).generate("q") == "echo: q"


def test_server_errors_propagate_unchanged(model, fake_ollama):
    fake_ollama.queue(Reply(status=404, error="model 'gemma3:27b' not found"))
    with pytest.raises(ResponseError, match="not found"):
        model.generate("x")


def test_langchain_entry_points(model, fake_ollama):
    assert model.invoke("hi").content == "echo: hi"
    assert [m.content for m in model.batch(["a", "b"])] == ["echo: a", "echo: b"]
    fake_ollama.queue(Reply(content="one two"))
    assert "".join(c.content for c in model.stream("s")) == "one two"
    chain = ChatPromptTemplate.from_template("say {x}") | model | StrOutputParser()
    assert chain.invoke({"x": "yes"}) == "echo: say yes"
    # the base class's batch generate stays reachable by its class
    result = ChatOllama.generate(model, [[HumanMessage("direct")]])
    assert result.generations[0][0].text == "echo: direct"


def test_langchain_async_entry_points(model):
    async def run():
        first = (await model.ainvoke("a")).content
        streamed = "".join([c.content async for c in model.astream("b c")])
        return first, streamed

    assert asyncio.run(run()) == ("echo: a", "echo: b c")


def test_bind_tools_records_and_returns_same_instance(model, fake_ollama):
    assert model.bind_tools([]) is model and model._tool_map == {}
    first, second, other = Tool("t"), Tool("t"), Tool("u")
    assert model.bind_tools([first, second], "extra", tool_choice="any") is model
    assert model._tool_map == {"t": second}
    model.bind_tools(iter([other]))
    assert model._tool_map == {"u": other}
    with pytest.raises(AttributeError):
        model.bind_tools([Tool("v"), object()])
    assert model._tool_map == {"u": other}
    model.generate("x")
    assert not fake_ollama.chat_requests()[-1].body.get("tools")
    assert "_tool_map" not in model.model_dump()


def test_no_tool_map_before_bind_tools(model):
    assert not hasattr(model, "_tool_map")


def test_command_line_block(run_cli, fake_ollama):
    proc = run_cli("localmodel", env={"OLLAMA_HOST": fake_ollama.base_url})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("Output:\n echo: Write a short poem about the stars.\n")
    assert " - DEBUG - " in proc.stdout  # root logger at DEBUG, written to standard output
    assert fake_ollama.chat_requests()[0].body["model"] == "gemma3:27b"


def test_command_line_block_fails_with_the_uncaught_error(run_cli, fake_ollama):
    fake_ollama.queue(Reply(status=500, error="boom"))
    proc = run_cli("localmodel", env={"OLLAMA_HOST": fake_ollama.base_url})
    assert proc.returncode != 0 and "ResponseError: boom" in proc.stderr
