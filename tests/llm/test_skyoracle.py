"""The Gemini adapter: preview helpers, settings, calls through the real
Gemini client against the local fake Gemini API, and its command-line block."""
import asyncio
import logging

import pydantic
import pytest
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import PromptTemplate

import varnholt.llm.skyoracle as sky
from tests.fakes.server import Reply
from tests.llm.conftest import assert_key_hidden
from varnholt.llm.skyoracle import Skyoracle

KEY = "gk-test-0123456789-secret"
LOGGER = "varnholt.llm.gemini"


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    for name in ("VH_GEMINI_LOG_LEVEL", "VH_GEMINI_LOG_CONTENT", "VH_GEMINI_LOG_TRUNCATE", "GOOGLE_API_KEY", "GEMINI_API_KEY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def model(fake_gemini):
    return Skyoracle(api_key=KEY, model="gemini-test")


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def get():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    return get


# -- preview helpers -----------------------------------------------------------

class Text(str):
    pass


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize("text, limit, expected", [
    ("x" * 500, 0, "x" * 500),
    ("x" * 500, -3, "x" * 500),
    ("abc", 3, "abc"),
    ("abcdef", 3, "abc…"),
    ("abcdef", 3.9, "abc…"),
    ("äöüßxy", 2, "äö…"),
])
def test_truncate(text, limit, expected):
    assert sky._truncate(text, limit) == expected


@pytest.mark.parametrize("args, message", [
    ((Text("abc"), 1), "Argument 'text' has incorrect type (expected str, got Text)"),
    ((None, 1), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (("abc", "2"), "Argument 'limit' has incorrect type (expected int, got str)"),
])
def test_truncate_argument_types(args, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        sky._truncate(*args)


@pytest.mark.parametrize("payload, expected", [
    ([{"text": "a"}, "b"], "a\nb"),
    ([{"type": "text", "text": "x"}, {"type": "text", "text": "y"}], "x\ny"),
    ([{"content": "c"}], "c"),
    ([1, 2], "1 2"),
    ([], ""),
    (None, "None"),
    ({"text": "t"}, "{'text': 't'}"),
    (Obj(text="", content="inner"), "inner"),
    ([Obj(text="", content=5), "z"], "z"),
    ([Obj(text=lambda: "m", content="hidden")], "<lambda>"),
])
def test_coerce_text(payload, expected):
    result = sky._coerce_text(payload)
    if expected == "<lambda>":  # a true non-text `text` hides `content`: the fallback prints the item
        assert result.startswith("<") and "hidden" not in result
    else:
        assert result == expected and type(result) is str


def test_coerce_text_refuses_to_return_a_text_subclass():
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        sky._coerce_text(Text("x"))


@pytest.mark.parametrize("payload, expected", [
    ("y" * 500, (1, 500, "y" * 200 + "…")),
    ([], (0, 0, "")),
    ([HumanMessage("a" * 100)], (1, 100, "human:" + "a" * 80 + "…")),
    ([HumanMessage("m%d" % i) for i in range(5)], (5, 10, "human:m0 | human:m1 | human:m2")),
    ([{"role": "user", "content": "hi"}], (1, 2, "msg:hi")),
    ([("user", "text")], (1, 0, "msg:")),
    ([Obj(role="", content="c")], (1, 1, ":c")),
    ({"content": "abc"}, (1, 3, "abc")),
    ({"other": 1}, (1, 0, "")),
    (12345, (1, 5, "12345")),
])
def test_summarize_input(payload, expected):
    assert sky._summarize_input(payload) == expected


# -- construction and settings -------------------------------------------------

def test_api_key_is_required_even_without_the_client_library(monkeypatch):
    with pytest.raises(pydantic.ValidationError, match="api_key"):
        Skyoracle()
    monkeypatch.setattr(sky, "ChatGoogleGenerativeAI", None)
    with pytest.raises(pydantic.ValidationError, match="api_key"):
        Skyoracle(model="m")


def test_missing_client_library_gives_install_hint(monkeypatch):
    cause = ImportError("no module named langchain_google_genai")
    monkeypatch.setattr(sky, "ChatGoogleGenerativeAI", None)
    monkeypatch.setattr(sky, "_GENAI_IMPORT_ERROR", cause)
    with pytest.raises(ModuleNotFoundError) as info:
        Skyoracle(api_key=KEY)
    assert str(info.value) == ("langchain_google_genai is required for Skyoracle. "
                               "Install with `pip install langchain-google-genai`.")
    assert info.value.__cause__ is cause


class RecordingClient:
    """Stands in for ChatGoogleGenerativeAI: records its arguments, answers from a script."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.replies = []

    def invoke(self, messages):
        self.messages = messages
        reply = self.replies.pop(0)
        if isinstance(reply, Exception):
            raise reply
        return reply


@pytest.fixture
def scripted(monkeypatch):
    monkeypatch.setattr(sky, "ChatGoogleGenerativeAI", RecordingClient)

    def make(*replies, **fields):
        m = Skyoracle(api_key=KEY, **fields)
        m.chat_model.replies.extend(replies)
        return m

    return make


def test_client_arguments(scripted):
    m = scripted(model="gemini-a")
    assert m.chat_model.kwargs == {"model": "gemini-a", "google_api_key": KEY,
                                   "convert_system_message_to_human": True}
    assert scripted(timeout=30).chat_model.kwargs["timeout"] == 30.0
    assert Skyoracle.model_fields["model"].default == "gemini-3-pro-preview"
    given = Skyoracle(api_key=KEY, chat_model=None)
    assert isinstance(given.chat_model, RecordingClient)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        Skyoracle({"api_key": KEY})


@pytest.mark.parametrize("content, truncate, expected", [
    (None, None, 240),
    ("1", "abc", 0),
    ("true", None, 0),
    ("True", None, 0),
    ("TRUE", None, 240),
    ("yes", None, 240),
    (" 1", None, 240),
    (None, "abc", 240),
    (None, "", 240),
    (None, "0", 0),
    (None, "-5", -5),
    (None, " 50 ", 50),
    (None, "1_000", 1000),
    (None, "9" * 30, int("9" * 30)),  # kept as given; previews then pass whole
    ("\udcff", None, 240),  # an environment value that is not UTF-8 is no switch
])
def test_preview_limit_from_environment(scripted, monkeypatch, content, truncate, expected):
    if content is not None:
        monkeypatch.setenv("VH_GEMINI_LOG_CONTENT", content)
    if truncate is not None:
        monkeypatch.setenv("VH_GEMINI_LOG_TRUNCATE", truncate)
    assert scripted()._log_truncate == expected


@pytest.mark.parametrize("value, level", [
    (None, logging.INFO), ("debug", logging.DEBUG), ("Warning", logging.WARNING), ("verbose", logging.INFO),
    ("basic_format", logging.INFO), ("getlogger", logging.INFO), ("\udcff", logging.INFO),
])
def test_log_level_from_environment(scripted, monkeypatch, value, level):
    if value is not None:
        monkeypatch.setenv("VH_GEMINI_LOG_LEVEL", value)
    assert scripted().logger.level == level


def test_shared_logger_takes_the_latest_level_and_own_logger_is_kept(scripted, monkeypatch):
    monkeypatch.setenv("VH_GEMINI_LOG_LEVEL", "ERROR")
    first = scripted()
    monkeypatch.setenv("VH_GEMINI_LOG_LEVEL", "DEBUG")
    scripted()
    assert first.logger is logging.getLogger(LOGGER) and first.logger.level == logging.DEBUG
    own = logging.getLogger("tests.own")
    assert scripted(logger=own).logger is own and own.level == logging.DEBUG


# -- calls -------------------------------------------------------------------

@pytest.mark.parametrize("stop, expected", [
    (["lo"], "hel"),
    (["x", "l"], "he"),
    (["lo", "e"], "hel"),
    ([], "hello"),
    (None, "hello"),
    (["", "l"], ""),
])
def test_stop_sequences_cut_locally(scripted, stop, expected):
    m = scripted(AIMessage(content="  hello \n"))
    assert m._call("p", stop=stop) == expected


def test_reply_shapes_and_usage(scripted, lines):
    m = scripted("plain reply", AIMessage(content="x", additional_kwargs={"usage": {"prompt_tokens": 0, "input_tokens": 7}}),
                 AIMessage(content="y"), Obj(content="z", usage_metadata="n/a"))
    assert m._call("a") == "plain reply"
    assert m._call("b") == "x"
    assert m._call("c") == "y"
    assert m._call("d") == "z"  # a client's own usage record is read only when it is a map
    ok = [line for line in lines() if "invoke:ok" in line]
    assert "usage(input=7, output=None, total=None)" in ok[1]
    assert "usage(input=None, output=None, total=None)" in ok[2]
    assert "usage(input=None, output=None, total=None)" in ok[3]
    assert isinstance(m.chat_model.messages[0], HumanMessage) and m.chat_model.messages[0].content == "d"


def test_one_call_logs_start_and_answer_with_usage(model, fake_gemini, lines):
    fake_gemini.queue(Reply(content="  the answer  ", usage={"promptTokenCount": 11, "candidatesTokenCount": 4,
                                                             "totalTokenCount": 15}))
    assert model._call("what is it?") == "the answer"
    start, ok = lines()[-2:]
    assert start == "Gemini invoke:start model=gemini-test msgs=1 prompt_chars=11 preview=human:what is it?"
    assert ok.startswith("Gemini invoke:ok model=gemini-test latency_ms=")
    assert ok.endswith("resp_chars=10 usage(input=11, output=4, total=15) preview=the answer")
    request = fake_gemini.generate_requests()[-1]
    assert request.path.endswith("/models/gemini-test:generateContent")
    assert request.headers["x-goog-api-key"] == KEY
    assert request.body["contents"] == [{"role": "user", "parts": [{"text": "what is it?"}]}]
    assert "stopSequences" not in str(request.body)


def test_previews_follow_the_limit(scripted, monkeypatch, lines):
    monkeypatch.setenv("VH_GEMINI_LOG_TRUNCATE", "9" * 30)
    assert scripted(AIMessage(content="abc"))._call("p") == "abc"
    assert lines()[-1].endswith("preview=abc")
    skip = len(lines())
    monkeypatch.setenv("VH_GEMINI_LOG_TRUNCATE", "5")
    scripted(AIMessage(content="abcdefghij"))._call("0123456789")
    monkeypatch.setenv("VH_GEMINI_LOG_CONTENT", "1")
    scripted(AIMessage(content="A" * 400))._call("B" * 400)
    short_start, short_ok, long_start, long_ok = [l for l in lines()[skip:] if "invoke:" in l]
    assert short_start.endswith("preview=human…") and short_ok.endswith("preview=abcde…")
    assert long_start.endswith("preview=human:" + "B" * 80 + "…")  # the per-message cap stays
    assert long_ok.endswith("preview=" + "A" * 400)


def test_service_error_becomes_runtime_error(model, fake_gemini, lines, caplog):
    fake_gemini.queue(Reply(status=400, error="bad request"))
    with pytest.raises(RuntimeError) as info:
        model._call("x")
    assert str(info.value).startswith("Error calling Gemini API: ") and "bad request" in str(info.value)
    assert info.value.__cause__ is not None
    assert [l.split(" model=")[0] for l in lines()[-2:]] == ["Gemini invoke:start", "Gemini invoke:error"]
    error = [r for r in caplog.records if r.levelno == logging.ERROR][-1]
    assert error.exc_info and error.exc_info[1] is info.value.__cause__ and error.exc_info[2] is not None


def test_error_text_that_is_not_utf8_is_kept(scripted, lines):
    cause = ValueError("bad \udcff reply")
    with pytest.raises(RuntimeError) as info:
        scripted(cause)._call("p")
    assert str(info.value) == "Error calling Gemini API: bad \udcff reply" and info.value.__cause__ is cause
    assert lines()[-1] == "Gemini invoke:error model=gemini-3-pro-preview err=bad \udcff reply"


def test_bad_stop_entry_and_bad_arguments(scripted, lines):
    m = scripted(AIMessage(content="hello"))
    with pytest.raises(RuntimeError, match="^Error calling Gemini API: must be str, not int"):
        m._call("p", stop=[1])
    before = len(lines())
    with pytest.raises(TypeError, match="Argument 'stop' has incorrect type"):
        m._call("p", stop=("a",))
    with pytest.raises(TypeError, match="Argument 'prompt' has incorrect type"):
        m._call(Text("p"))
    with pytest.raises(TypeError, match="unexpected keyword argument 'run_manager'"):
        m._call("p", run_manager=None)
    assert len(lines()) == before


def test_generate_batches(scripted, lines):
    m = scripted()
    assert m._generate([]).generations == [] and lines() == ["Skyoracle initialized model=gemini-3-pro-preview"]
    m.chat_model.replies.extend([AIMessage(content="one"), AIMessage(content="two")])
    result = m._generate(["a", "b"])
    assert [[g.text for g in gens] for gens in result.generations] == [["one"], ["two"]]
    events = [l.split(" model=")[0].split()[-1] for l in lines()[1:]]
    assert events == ["generate:start", "invoke:start", "invoke:ok", "generate:done"] * 2
    assert lines()[-1].startswith("Gemini generate:done model=gemini-3-pro-preview duration=0:00:00")
    m.chat_model.replies.extend([AIMessage(content="x"), ValueError("down")])
    with pytest.raises(RuntimeError, match="down"):
        m._generate(["a", "b", "c"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'temperature'"):
        m._generate(["a"], temperature=0.1)
    with pytest.raises(TypeError, match="Argument 'prompts' has incorrect type"):
        m._generate(("a",))
    assert m._llm_type == "gemini"


def test_langchain_entry_points(model, fake_gemini):
    assert model.invoke("hi") == "echo: hi"
    assert model.invoke("hello there", stop=["there"]) == "echo: hello "  # stripped before the cut
    assert model.batch(["a", "b"]) == ["echo: a", "echo: b"]
    assert list(model.stream("s")) == ["echo: s"]
    chain = PromptTemplate.from_template("say {x}") | model | StrOutputParser()
    assert chain.invoke({"x": "yes"}) == "echo: say yes"
    assert model.generate(["p"]).generations[0][0].text == "echo: p"


def test_langchain_async_entry_points(model, lines):
    async def run():
        first = await model.ainvoke("a", stop=["a"])
        streamed = [c async for c in model.astream("b")]
        return first, streamed, await model.abatch(["c", "d"])

    assert asyncio.run(run()) == ("echo: ", ["echo: b"], ["echo: c", "echo: d"])
    assert sum("generate:done" in l for l in lines()) == 4


def test_key_stays_out_of_repr_dumps_and_logs(model, fake_gemini, caplog):
    caplog.set_level(logging.DEBUG)
    model.invoke("hi")
    fake_gemini.queue(Reply(status=401, error="API key not valid"))
    with pytest.raises(RuntimeError):
        model.invoke("again")
    assert_key_hidden(model, KEY, caplog)


# -- command-line block --------------------------------------------------------

def test_command_line_block_needs_a_key(run_cli):
    proc = run_cli("skyoracle")
    assert proc.returncode != 0
    assert "ValueError: Please set the GEMINI_API_KEY or GOOGLE_API_KEY environment variable." in proc.stderr


@pytest.mark.parametrize("setting", ["file", "env"])
def test_command_line_block_against_the_fake(run_cli, config_file, fake_gemini, setting):
    env = {"GOOGLE_GEMINI_BASE_URL": fake_gemini.base_url}
    if setting == "file":
        env["VARNHOLT_CONFIG"] = config_file(f'GEMINI_API_KEY = "{KEY}"\nGEMINI_MODEL = "gemini-cli"\n')
    else:
        env.update(GOOGLE_API_KEY=KEY, GEMINI_MODEL="gemini-cli")
    proc = run_cli("skyoracle", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "Gemini output: echo: Summarize why agent orchestration is useful in two sentences.\n"
    request = fake_gemini.generate_requests()[-1]
    assert request.path.endswith("/models/gemini-cli:generateContent") and request.headers["x-goog-api-key"] == KEY
    assert KEY not in proc.stdout + proc.stderr


@pytest.mark.parametrize("answer", [float("nan"), object(), None, 10**30, b"bytes"])
def test_an_overridden_call_answering_other_than_text_is_a_type_error(scripted, answer):
    class Odd(Skyoracle):
        def _call(self, *args, **kwargs):
            return answer

    Odd.model_rebuild()
    m = Odd(api_key=KEY)
    with pytest.raises(TypeError, match=r"^Expected str, got "):
        m._generate(["hi"])

