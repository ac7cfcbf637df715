"""The OpenAI adapter, through the real ChatOpenAI client against the local fake."""
import asyncio
import logging

import pydantic
import pytest
from langchain_core.messages import AIMessage
from langchain_core.outputs import Generation, LLMResult
from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import PromptTemplate
from langchain_openai import ChatOpenAI

import varnholt.llm.chatgate as gate
from tests.fakes.server import Reply
from tests.llm.conftest import assert_key_hidden
from varnholt.llm.chatgate import Chatgate

KEY = "sk-test-0123456789-secret"
LOGGER = "varnholt.llm.chatgate"


@pytest.fixture
def model(fake_openai):
    return Chatgate(api_key=KEY, base_url=fake_openai.base_url, max_retries=0)


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_defaults_and_client(lines, model, fake_openai):
    assert model.model == "o3-mini" and model.chat_model.model_name == "o3-mini"
    assert model._llm_type == "openai"
    built = Chatgate(api_key=KEY, model="gpt-x", base_url=fake_openai.base_url)
    assert built.chat_model.model_name == "gpt-x"
    assert lines() == ["Chatgate initialized."]  # the one built in this test
    with pytest.raises(pydantic.ValidationError, match="api_key"):
        Chatgate(model="m")
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Chatgate(KEY)


def test_client_gets_only_what_it_takes(fake_openai):
    own = logging.getLogger("tests.own")
    m = Chatgate(api_key=KEY, model="gpt-x", base_url=fake_openai.base_url, max_retries=0, temperature=0.25,
                 logger=own, chat_model=None, tags=["adapter"], verbose=False)
    client = m.chat_model
    assert isinstance(client, ChatOpenAI) and client.temperature == 0.25 and client.max_retries == 0
    assert client.openai_api_key.get_secret_value() == KEY
    assert client.model_kwargs == {} and client.tags is None
    assert m.logger is own and m.tags == ["adapter"]
    m._call("hi")
    body = fake_openai.chat_requests()[-1].body
    assert body["model"] == "gpt-x" and body["temperature"] == 0.25
    assert not {"logger", "chat_model", "tags", "api_key"} & set(body)


def test_call_sends_one_user_message_and_strips(lines, model, fake_openai):
    fake_openai.queue(Reply(content="  Augustus \n"))
    assert model._call("Who?", ["x"]) == "Augustus"
    request = fake_openai.chat_requests()[-1]
    assert request.body["messages"] == [{"role": "user", "content": "Who?"}]
    assert "stop" not in request.body  # stop sequences are not sent
    assert request.headers["authorization"] == "Bearer " + KEY
    assert lines()[-1] == "Calling Chatgate API with prompt: Who?"


def test_service_failure_becomes_runtime_error(lines, model, fake_openai):
    fake_openai.queue(Reply(status=400, error="bad model"))
    with pytest.raises(RuntimeError) as info:
        model._call("x")
    assert str(info.value).startswith("Error calling Chatgate API: Error code: 400 - ")
    assert "bad model" in str(info.value) and info.value.__cause__ is not None
    assert lines()[-1] == "Calling Chatgate API with prompt: x"  # nothing logged for the failure


class Scripted:
    def __init__(self, outcome):
        self.outcome = outcome

    def invoke(self, messages):
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


@pytest.mark.parametrize("outcome, message", [
    (ValueError(), "Error calling Chatgate API: "),
    (ValueError("bad \udcff reply"), "Error calling Chatgate API: bad \udcff reply"),
    (AIMessage(content=[{"type": "text", "text": "x"}]), "Error calling Chatgate API: 'list' object has no attribute 'strip'"),
])
def test_client_failures_and_unreadable_replies(monkeypatch, outcome, message):
    monkeypatch.setattr(gate, "ChatOpenAI", lambda **kw: Scripted(outcome))
    with pytest.raises(RuntimeError) as info:
        Chatgate(api_key=KEY)._call("x")
    assert str(info.value) == message


class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda m: m._call(Text("x")), "Argument 'prompt' has incorrect type (expected str, got Text)"),
    (lambda m: m._call("x", ("a",)), "Argument 'stop' has incorrect type (expected list, got tuple)"),
    (lambda m: m._call("x", None, None), "takes from 2 to 3 positional arguments but 4 were given"),
    (lambda m: m.generate(["a", "b"]), "Argument 'prompt' has incorrect type (expected str, got list)"),
    (lambda m: m.generate("a", "b"), "takes 2 positional arguments but 3 were given"),
])
def test_bad_arguments_send_nothing(model, fake_openai, call, message):
    with pytest.raises(TypeError) as info:
        call(model)
    assert message in str(info.value) and fake_openai.chat_requests() == []


def test_generate_single_prompt(lines, model, fake_openai):
    result = model.generate("Who was the most famous Roman emperor?", stop=["x"])
    assert isinstance(result, LLMResult)
    assert result.generations == [[Generation(text="echo: Who was the most famous Roman emperor?")]]
    generate_lines = lines()
    assert generate_lines[:3] == ["Generating text with Chatgate model: o3-mini",
                                  "Calling Chatgate API with prompt: Who was the most famous Roman emperor?",
                                  "Text generated: echo: Who was the most famous Roman emperor?"]
    assert generate_lines[3].startswith("Generation completed in ") and generate_lines[3].endswith(" seconds.")
    float(generate_lines[3].split()[3])
    with pytest.raises(TypeError, match="Argument 'stop'"):
        model.generate("x", stop=("a",))
    assert lines()[-1] == "Generating text with Chatgate model: o3-mini"


def test_langchain_entry_points(model):
    assert model.invoke("hi") == "echo: hi"
    assert model.batch(["a", "b"]) == ["echo: a", "echo: b"]
    assert model.batch(["c", "d"], config={"max_concurrency": 1}) == ["echo: c", "echo: d"]
    assert list(model.stream("s")) == ["echo: s"]
    chain = PromptTemplate.from_template("say {x}") | model | StrOutputParser()
    assert chain.invoke({"x": "yes"}) == "echo: say yes"


def test_langchain_async_entry_points(model):
    async def run():
        return (await model.ainvoke("a"), [c async for c in model.astream("b")], await model.abatch(["c"]))

    assert asyncio.run(run()) == ("echo: a", ["echo: b"], ["echo: c"])


def test_key_stays_out_of_repr_dumps_and_logs(model, fake_openai, caplog):
    caplog.set_level(logging.DEBUG)
    model.generate("hi")
    fake_openai.queue(Reply(status=401, error="Incorrect API key provided"))
    with pytest.raises(RuntimeError):
        model.invoke("again")
    assert_key_hidden(model, KEY, caplog)


def test_command_line_block_needs_a_key(run_cli):
    proc = run_cli("chatgate")
    assert proc.returncode != 0
    assert "ValueError: Please set the OPENAI_API_KEY environment variable." in proc.stderr


@pytest.mark.parametrize("setting", ["file", "env"])
def test_command_line_block_against_the_fake(run_cli, config_file, fake_openai, setting):
    env = {"OPENAI_BASE_URL": fake_openai.base_url}
    if setting == "file":
        env["VARNHOLT_CONFIG"] = config_file(f'OPENAI_API_KEY = "{KEY}"\nOPENAI_MODEL = "gpt-cli"\n')
    else:
        env.update(OPENAI_API_KEY=KEY, OPENAI_MODEL="gpt-cli")
    proc = run_cli("chatgate", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("Generated output: generations=[[Generation(text='echo: Who was the most famous Roman emperor?'")
    request = fake_openai.chat_requests()[-1]
    assert request.body["model"] == "gpt-cli" and request.headers["authorization"] == "Bearer " + KEY
    assert KEY not in proc.stdout + proc.stderr
