import json
import logging
import os
import subprocess
import sys

import pytest

from tests.fakes.server import Reply
from varnholt import aimsplitter
from varnholt.aimsplitter import GoalDecomposer

PROMPT = ("You are a planning assistant. Given the following input, extract a high-level goal and break it down "
          "into clear objectives. \nInput: {}\n\nReturn a JSON object with keys 'goal' and 'objectives' (a list).")
DEMO = "I want to improve my health by exercising more and eating better."


@pytest.fixture
def openai_decomposer(mint, fake_openai):
    return GoalDecomposer(mint("openai", fake_openai))


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger="varnholt.aimsplitter")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "varnholt.aimsplitter"]


def test_construction(mint, fake_ollama, lines):
    llm = mint("ollama", fake_ollama)
    d = GoalDecomposer(llm)
    assert GoalDecomposer.__doc__ is None and GoalDecomposer.__bases__ == (object,)
    assert list(vars(d)) == ["logger", "llm", "template", "chain"]
    assert d.logger is logging.getLogger("varnholt.aimsplitter") and d.llm is llm
    assert d.template.input_variables == ["input_statement"] and d.template.template == PROMPT.replace("{}", "{input_statement}")
    assert len(d.template.template) == 215
    assert d.chain.llm is llm and d.chain.prompt is d.template
    assert lines() == [("INFO", "Initializing GoalDecomposer")]


@pytest.mark.parametrize("provider", ["openai", "ollama"])
def test_json_reply_is_returned_unchanged(mint, fake_openai, fake_ollama, lines, provider):
    service = {"openai": fake_openai, "ollama": fake_ollama}[provider]
    record = {"aim": "fitness", "steps": ["run"], "n": 1}
    service.queue(Reply(content=json.dumps(record)))
    d = GoalDecomposer(mint(provider, service))
    assert d.decompose(DEMO) == record
    assert service.chat_requests()[-1].body["messages"][-1]["content"] == PROMPT.format(DEMO)
    assert lines()[1:] == [("INFO", "Decomposing goal from statement: " + DEMO),
                           ("DEBUG", "Raw decomposition response: " + json.dumps(record)),
                           ("INFO", f"Decomposition result: {record}")]


def test_reply_that_is_not_json_falls_back(openai_decomposer, fake_openai, lines):
    fenced = '```json\n{"goal": "g", "objectives": []}\n```'
    fake_openai.queue(Reply(content=fenced), Reply(content="just prose"))
    first = openai_decomposer.decompose("")
    second = openai_decomposer.decompose("x")
    assert first == {"goal": fenced, "objectives": []} and list(first) == ["goal", "objectives"]
    assert second == {"goal": "just prose", "objectives": []}
    assert first["objectives"] is not second["objectives"]
    assert fake_openai.chat_requests()[0].body["messages"][-1]["content"] == PROMPT.format("")
    warnings = [m for level, m in lines() if level == "WARNING"]
    assert len(warnings) == 2 and warnings[0].startswith("Failed to parse decomposition JSON: Expecting value")


@pytest.mark.parametrize("reply, error", [("null", None), ("[1, 2]", "list"), ("3", "int"), ("true", "bool"),
                                          ('"text"', "str")])
def test_json_that_is_not_an_object(openai_decomposer, fake_openai, lines, reply, error):
    fake_openai.queue(Reply(content=reply))
    if error is None:
        assert openai_decomposer.decompose("s") is None
    else:
        with pytest.raises(TypeError, match=rf"^Expected dict, got {error}$"):
            openai_decomposer.decompose("s")
    assert lines()[-1] == ("INFO", f"Decomposition result: {json.loads(reply)}")


@pytest.mark.parametrize("bad", [None, b"x", 3])
def test_statement_must_be_text(openai_decomposer, fake_openai, lines, bad):
    before = lines()
    with pytest.raises(TypeError, match=r"^Argument 'input_statement' has incorrect type \(expected str, got"):
        openai_decomposer.decompose(bad)
    assert lines() == before and fake_openai.chat_requests() == []


def test_model_error_reaches_the_caller(openai_decomposer, fake_openai, lines):
    import openai

    fake_openai.queue(*[Reply(status=401, error="bad key")] * 3)
    with pytest.raises(openai.AuthenticationError):
        openai_decomposer.decompose("s")
    assert lines()[-1] == ("INFO", "Decomposing goal from statement: s")


def _run(command, env, cwd):
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("VARNHOLT_", "OPENAI_", "LLM_", "OLLAMA_", "XAI_", "GEMINI_", "GOOGLE_"))}
    return subprocess.run(command, capture_output=True, text=True, env={**base, **env}, cwd=cwd, timeout=120)


def test_demonstration(fake_openai, tmp_path):
    fake_openai.queue(Reply(content=json.dumps({"goal": "Better health", "objectives": ["Exercise", "Eat well"]})))
    env = {"OPENAI_API_KEY": "sk-demo-0123456789", "OPENAI_BASE_URL": fake_openai.base_url}
    ran = _run([sys.executable, "-m", "varnholt", "aimsplitter"], env, tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "Decomposed Goal: Better health\nObjectives: ['Exercise', 'Eat well']\n"
    assert fake_openai.chat_requests()[-1].body["messages"][-1]["content"] == PROMPT.format(DEMO)

    fake_openai.queue(Reply(content="[]"))
    ran = _run([os.path.join(os.path.dirname(sys.executable), "varnholt-aimsplitter")], env, tmp_path)
    assert ran.returncode != 0 and ran.stdout == ""
    assert "TypeError: Expected dict, got list" in ran.stderr


def test_demonstration_without_a_key(tmp_path):
    ran = _run([sys.executable, "-m", "varnholt", "aimsplitter"], {}, tmp_path)
    # The factory's refusal is the one line, on the error stream, no traceback.
    assert (ran.returncode, ran.stdout) == (3, "")
    assert ran.stderr == "ERROR: the chat model cannot be made: OPENAI_API_KEY must be provided for OpenAI LLM.\n"


def test_chain_classes_are_read_at_construction(monkeypatch):
    built = []
    monkeypatch.setattr(aimsplitter, "PromptTemplate", lambda **kw: built.append(("template", kw)) or "T")
    monkeypatch.setattr(aimsplitter, "LLMChain", lambda **kw: built.append(("chain", kw)) or "C")
    d = GoalDecomposer("model")
    assert (d.template, d.chain) == ("T", "C")
    assert built == [("template", {"input_variables": ["input_statement"], "template": PROMPT.replace("{}", "{input_statement}")}),
                     ("chain", {"llm": "model", "prompt": "T"})]
