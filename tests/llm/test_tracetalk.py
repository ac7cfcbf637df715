"""The logging xAI chat model: pass-through calls, log lines and their switches."""
import asyncio
import inspect
import logging
import re

import pytest
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage
from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import ChatPromptTemplate, PromptTemplate
from langchain_xai import ChatXAI

from tests.fakes.server import Reply
from tests.llm.conftest import XAI_KEY
from varnholt.llm import tracetalk
from varnholt.llm.tracetalk import LoggingChatXAI, _summarize_input, _truncate

GROK = "varnholt.llm.grok"


@pytest.fixture
def model(xai_env):
    return LoggingChatXAI(model="grok-test", api_key=XAI_KEY, max_retries=0)


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class BadText:
    def __str__(self):
        raise ValueError("no text")


# -- preview helpers ----------------------------------------------------------------


@pytest.mark.parametrize(
    "s, limit, expected",
    [
        ("abcdef", 3, "abc…"),
        ("abcdef", 6, "abcdef"),
        ("abcdef", 0, "abcdef"),
        ("abcdef", -5, "abcdef"),
        ("", 3, ""),
        ("abcdef", 3.9, "abc…"),
        ("äöü€𝄞x", 5, "äöü€𝄞…"),
        ("abc", 10**30, "abc"),
    ],
)
def test_truncate(s, limit, expected):
    assert _truncate(s, limit) == expected


@pytest.mark.parametrize(
    "s, limit, name",
    [(type("S", (str,), {})("abc"), 2, "s"), (None, 2, "s"), (b"abc", 2, "s"), ("abc", "2", "limit"), ("abc", None, "limit")],
)
def test_truncate_refuses_wrong_types(s, limit, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected (str|int), got "):
        _truncate(s, limit)


@pytest.mark.parametrize(
    "request_, expected",
    [
        ("x" * 500, (1, 500, "x" * 200 + "…")),
        ("short", (1, 5, "short")),
        ([], (0, 0, "")),
        ([HumanMessage("hi"), AIMessage("yo")], (2, 4, "human:hi | ai:yo")),
        ([HumanMessage(str(i)) for i in range(5)], (5, 5, "human:0 | human:1 | human:2")),
        # Every form LangChain takes a message in: a dict (its role), a
        # (role, text) pair, a bare text (a human message).
        ([{"role": "user", "content": "abc"}, {"role": "user"}, {"content": "x"}], (3, 4, "user:abc | user: | msg:x")),
        ([{"type": "system", "content": "ab"}], (1, 2, "system:ab")),
        ([("system", "be brief"), ("user", "text")], (2, 12, "system:be brief | user:text")),
        ([["human", "hello world"], ["ai", "ok"]], (2, 13, "human:hello world | ai:ok")),
        (["hi", HumanMessage("yo")], (2, 4, "human:hi | human:yo")),
        # A prompt value, as `prompt | model` hands it over: its messages.
        (ChatPromptTemplate.from_messages([("system", "be brief"), ("user", "say {x}")]).invoke({"x": "one"}),
         (2, 15, "system:be brief | human:say one")),
        (PromptTemplate.from_template("say {x}").invoke({"x": "one"}), (1, 7, "human:say one")),
        ([HumanMessage("")], (1, 0, "human:")),
        ([Obj(role="system", content="y" * 100)], (1, 100, "system:" + "y" * 80 + "…")),
        ([HumanMessage("a\ud800")], (1, 2, "human:a\ud800")),  # text with no UTF-8 form
        ({"content": "abc"}, (1, 3, "abc")),
        ({"other": 1}, (1, 0, "")),
        (42, (1, 2, "42")),
    ],
)
def test_summarize_input(request_, expected):
    assert _summarize_input(request_) == expected


@pytest.mark.parametrize("request_", [[["human", "hello world"]], [("system", "be brief"), ["ai", "a" * 100]],
                                      [["human", ["a", "b"]]]], ids=repr)
def test_summarize_input_reads_a_pair_as_langchain_does(request_):
    """A (role, text) pair, as a tuple or a list, is the message LangChain
    makes of it."""
    from langchain_core.messages import convert_to_messages

    assert _summarize_input(request_) == _summarize_input(convert_to_messages(request_))


def test_summarize_input_falls_back_to_the_whole_text_form():
    request_ = [Obj(content=BadText())]
    count, chars, preview = _summarize_input(request_)
    assert count == 1 and preview.startswith("[<") and chars == len(str(request_))
    with pytest.raises(ValueError, match="no text"):
        _summarize_input(BadText())


# -- calls against the fake service ----------------------------------------------------


def test_invoke_passes_through_and_logs_start_and_answer(model, xai_env, lines):
    xai_env.queue(Reply(content="the answer"))
    result = model.invoke([HumanMessage("question?")], stop=["END"])
    assert isinstance(result, AIMessage) and result.content == "the answer"
    body = xai_env.chat_requests()[0].body
    assert body["model"] == "grok-test" and body["stop"] == ["END"]
    start, ok = lines(GROK)[-2:]
    assert start == "invoke:start model=grok-test msgs=1 req_chars=9 preview=human:question?"
    assert re.fullmatch(
        r"invoke:ok model=grok-test time_ms=\d+ resp_chars=10 tool_calls=0 finish=stop "
        r"usage\(p=7 c=3 t=10\) id=chatcmpl-fake resp_preview=the answer",
        ok,
    )


def test_construction_line_and_level_from_environment(xai_env, monkeypatch, lines):
    LoggingChatXAI(model="grok-a", api_key=XAI_KEY)
    assert lines(GROK)[-1] == "Grok client ready model=grok-a base_url=None timeout=None"
    assert logging.getLogger(GROK).level == logging.INFO
    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "debug")
    first = LoggingChatXAI(model="grok-a", api_key=XAI_KEY)
    assert logging.getLogger(GROK).level == logging.DEBUG
    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "verbose")
    LoggingChatXAI(model="grok-a", api_key=XAI_KEY)
    assert first._logger is logging.getLogger(GROK) and first._logger.level == logging.INFO
    with pytest.raises(TypeError):
        LoggingChatXAI("grok-a")


@pytest.mark.parametrize(
    "content, truncate, cut",
    [("0", None, True), ("1", "not a number", False), ("true", None, False), ("True", None, False),
     ("TRUE", None, True), ("yes", None, True), (" 1", None, True), ("\udcff", None, True), ("0", "0", False),
     ("0", "-3", False)],
)
def test_content_and_truncate_switches(model, xai_env, monkeypatch, lines, content, truncate, cut):
    monkeypatch.setenv("VH_GROK_LOG_CONTENT", content)
    if truncate is not None:
        monkeypatch.setenv("VH_GROK_LOG_TRUNCATE", truncate)
    long = "w" * 300
    xai_env.queue(Reply(content=long))
    model.invoke([HumanMessage("a" * 100)] * 4)
    start, ok = lines(GROK)[-2:]
    preview = " | ".join(["human:" + "a" * 80 + "…"] * 3)
    assert start.endswith("preview=" + (preview[:240] + "…" if cut else preview))
    assert ok.endswith("resp_preview=" + (long[:240] + "…" if cut else long))


def test_truncate_value_that_is_no_number_fails_before_the_call(model, xai_env, monkeypatch, lines):
    monkeypatch.setenv("VH_GROK_LOG_TRUNCATE", "abc")
    before = len(lines(GROK))
    with pytest.raises(ValueError, match="invalid literal for int"):
        model.invoke("hi")
    assert xai_env.chat_requests() == [] and len(lines(GROK)) == before


def test_json_switch_writes_raw_metadata(xai_env, monkeypatch, lines):
    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("VH_GROK_LOG_JSON", "1")
    model = LoggingChatXAI(model="grok-test", api_key=XAI_KEY, max_retries=0)
    model.invoke("hi")
    asyncio.run(model.ainvoke("hi"))
    raws = [line for line in lines(GROK) if "raw_meta" in line]
    assert raws == ['invoke:raw_meta {"refusal": null}', 'ainvoke:raw_meta {"refusal": null}']


@pytest.fixture
def canned(monkeypatch):
    """Make the base client's invoke answer with a given object (no service call)."""

    def use(answer):
        monkeypatch.setattr(ChatXAI, "invoke", lambda self, input, config=None, **kw: answer)

    return use


@pytest.mark.parametrize(
    "answer, expected",
    [
        (Obj(content="x", additional_kwargs={"usage": {"prompt_tokens": 0, "input_tokens": 5}}), "usage(p=5 c=None t=None)"),
        (Obj(content="x", additional_kwargs={"usage": {"prompt_tokens": 0}}), "usage(p=None c=None t=None)"),
        (Obj(content="x"), "tool_calls=0 finish=None usage(p=None c=None t=None) id=None"),
        (Obj(content="x", additional_kwargs={"response_id": "r1"}), "id=r1"),
        (Obj(content="x", additional_kwargs={"choices": ({"finish_reason": "a"},)}), "finish=None"),
        (Obj(content="x", additional_kwargs={"choices": []}), "finish=None"),
        (Obj(content="x", additional_kwargs={"choices": ["text"]}), "finish=None"),
        (Obj(content="x", additional_kwargs={"choices": [{"finish_reason": "length"}]}), "finish=length"),
        (Obj(content="x", additional_kwargs={"tool_calls": [1, 2]}), "tool_calls=2"),
        (Obj(content="x", additional_kwargs={"tool_calls": {"a": 1}}), "tool_calls=1"),
        (Obj(content="", text="from text"), "resp_chars=9"),
    ],
)
def test_answer_fields_in_the_answer_line(canned, xai_env, lines, answer, expected):
    canned(answer)
    model = LoggingChatXAI(model="grok-test", api_key=XAI_KEY)
    assert model.invoke("q") is answer
    assert expected in lines(GROK)[-1]


def test_raw_metadata_that_is_not_json_is_skipped_and_long_metadata_cut(canned, xai_env, monkeypatch, lines):
    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("VH_GROK_LOG_JSON", "true")
    model = LoggingChatXAI(model="grok-test", api_key=XAI_KEY)
    canned(Obj(content="x", additional_kwargs={"odd": object()}))
    model.invoke("q")
    assert not any("raw_meta" in line for line in lines(GROK))
    canned(Obj(content="x", additional_kwargs={"big": "é" * 9000}))
    model.invoke("q")
    raw = lines(GROK)[-1]
    assert raw.startswith("invoke:raw_meta ") and len(raw) == len("invoke:raw_meta ") + 4000


def test_stream_yields_base_chunks_and_logs_each(xai_env, monkeypatch, lines):
    monkeypatch.setenv("VH_GROK_LOG_LEVEL", "DEBUG")
    model = LoggingChatXAI(model="grok-test", api_key=XAI_KEY, max_retries=0)
    xai_env.queue(Reply(content=["abc", "", "defgh"]))
    gen = model.stream("go")
    assert inspect.isgenerator(gen) or hasattr(gen, "send")
    assert not any(line.startswith("stream:start") for line in lines(GROK))  # lazy
    chunks = list(gen)
    assert all(isinstance(c, AIMessageChunk) for c in chunks)
    assert "".join(c.content for c in chunks) == "abcdefgh"
    logged = lines(GROK)
    assert logged[1] == "stream:start model=grok-test msgs=1 req_chars=2 preview=go"
    sizes = [int(m.group(1)) for m in (re.match(r"stream:chunk size=(\d+) ", x) for x in logged) if m]
    assert [s for s in sizes if s] == [3, 5] and len(sizes) == len(chunks)
    assert re.fullmatch(r"stream:done model=grok-test time_ms=\d+ total_chars=8", logged[-1])


def test_stream_stopped_early_writes_no_done_line(model, xai_env, lines):
    xai_env.queue(Reply(content="a b c d"))
    gen = model.stream("go")
    next(gen)
    gen.close()
    assert not any(line.startswith("stream:done") for line in lines(GROK))


def test_ainvoke_is_a_coroutine_and_logs(model, xai_env, lines):
    assert inspect.iscoroutinefunction(model.ainvoke)
    coro = model.ainvoke("hello")
    assert not any("ainvoke:start" in line for line in lines(GROK))  # runs when awaited
    result = asyncio.run(coro)
    assert result.content == "echo: hello"
    start, ok = lines(GROK)[-2:]
    assert start == "ainvoke:start model=grok-test msgs=1 req_chars=5 preview=hello"
    assert re.fullmatch(
        r"ainvoke:ok model=grok-test time_ms=\d+ resp_chars=11 usage\(p=7 c=3 t=10\) resp_preview=echo: hello", ok
    )


@pytest.mark.parametrize("path", ["invoke", "ainvoke", "stream"])
def test_service_errors_pass_through_leaving_only_the_start_line(model, xai_env, lines, path):
    xai_env.queue(Reply(status=400, error="bad request here"))
    with pytest.raises(Exception, match="bad request here") as info:
        if path == "invoke":
            model.invoke("q")
        elif path == "ainvoke":
            asyncio.run(model.ainvoke("q"))
        else:
            list(model.stream("q"))
    assert "openai" in type(info.value).__module__  # the client's own error, unchanged
    assert [line.split(" ")[0] for line in lines(GROK)] == [f"{path}:start"]


def test_runnable_interface_and_composition(model, xai_env, lines):
    chain = ChatPromptTemplate.from_messages([("user", "say {x}")]) | model | StrOutputParser()
    assert chain.invoke({"x": "one"}) == "echo: say one"
    assert "invoke:start model=grok-test msgs=1 req_chars=7 preview=human:say one" in lines(GROK)
    assert "".join(chain.stream({"x": "two"})) == "echo: say two"
    assert [m.content for m in model.batch(["a", "b"])] == ["echo: a", "echo: b"]

    async def run():
        return (
            await chain.ainvoke({"x": "three"}),
            "".join([c async for c in chain.astream({"x": "four"})]),
            [m.content for m in await model.abatch(["c", "d"])],
        )

    assert asyncio.run(run()) == ("echo: say three", "echo: say four", ["echo: c", "echo: d"])


def test_key_goes_only_to_the_configured_service(model, xai_env):
    model.invoke("hi")
    assert xai_env.chat_requests()[0].headers["authorization"] == f"Bearer {XAI_KEY}"
    assert tracetalk.ChatXAI is ChatXAI
