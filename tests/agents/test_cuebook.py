import uuid

import pytest
from langchain_core.messages import HumanMessage, SystemMessage

from varnholt.agents import cuebook
from varnholt.agents.cuebook import Cuebook
from varnholt.agents.orchestrator import single_agent_prompt


@pytest.fixture
def user():
    """A user id no other test has stored under (the table lives for the process)."""
    return "u-" + uuid.uuid4().hex


def base_text():
    probe = "p-" + uuid.uuid4().hex
    Cuebook().update_prompt(probe, "", "", "")
    return Cuebook().get_prompt(probe, "", "")


def test_one_store_per_process(user):
    first, second = Cuebook(), Cuebook()
    assert first is second
    first.update_prompt(user, "acme", "gpt-4o", "Be brief.")
    assert second.get_prompt(user, "acme", "gpt-4o") == base_text() + "Be brief."


def test_base_text():
    base = base_text()
    lines = base.split("\n")
    assert len(lines) == 7 and lines[-1] == "" and all(lines[:-1])
    assert "You are a master agent with access to multiple tools." in lines[0]
    assert "For each task, think first, which tool? what args?" in lines[0]
    for line, tool in [(2, "awscli_executor"), (3, "pdf_redactor"), (5, "python_file_writer")]:
        assert tool in lines[line]
    assert "{" not in base


def test_default_prompt_for_unknown_keys(user):
    assert isinstance(single_agent_prompt, str) and "tool" in single_agent_prompt and "memory" in single_agent_prompt
    assert Cuebook().get_prompt(user, "acme", "gpt-4o") is single_agent_prompt


def test_keys_are_exact(user):
    book = Cuebook()
    book.update_prompt(user, "acme", "gpt-4o", "A")
    assert book.get_prompt(user, "acme", "gpt-4o-mini") is single_agent_prompt
    assert book.get_prompt(user, "ACME", "gpt-4o") is single_agent_prompt
    assert book.get_prompt(user.upper(), "acme", "gpt-4o") is single_agent_prompt
    book.update_prompt(user, "acme", "gpt-4o", "B")
    stored = book.get_prompt(user, "acme", "gpt-4o")
    assert stored == base_text() + "B" and stored.count(base_text()) == 1


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (7, "int")])
def test_key_parts_and_prompt_must_be_text(user, position, bad, got):
    names = ["user_id", "org_id", "llm_type", "prompt"]
    args = [user, "acme", "gpt-4o", "P"]
    args[position] = bad
    with pytest.raises(TypeError, match=rf"^Argument '{names[position]}' has incorrect type \(expected str, got {got}\)$"):
        Cuebook().update_prompt(*args)
    assert Cuebook().get_prompt(user, "acme", "gpt-4o") is single_agent_prompt
    if position < 3:
        with pytest.raises(TypeError, match=names[position]):
            Cuebook().get_prompt(*args[:3])


def test_construction_refuses_arguments():
    book = Cuebook()
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        Cuebook("x")
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'size'$"):
        Cuebook(size=3)
    assert Cuebook() is book


def test_default_that_is_not_text_is_refused(user, monkeypatch):
    monkeypatch.setattr(cuebook, "single_agent_prompt", 42)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        Cuebook().get_prompt(user, "acme", "m")


def test_first_construction_with_arguments_leaves_no_table(run_python):
    code = (
        "from varnholt.agents.cuebook import Cuebook\n"
        "try:\n    Cuebook(1)\nexcept TypeError as e:\n    print(e)\n"
        "print(hasattr(Cuebook._instance, '_prompts'))\n"
        "book = Cuebook()\n"
        "book.update_prompt('u', 'o', 'm', '')\n"
        "print(book is Cuebook._instance, repr(book.get_prompt('u', 'o', 'm')[-1]))\n"
    )
    ran = run_python(code)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "__init__() takes exactly 1 positional argument (2 given)\nFalse\nTrue '\\n'\n"


def test_stored_prompt_reaches_the_model_as_system_message(user, mint, fake_openai):
    # A host hands the stored prompt to its chat model as the system message.
    Cuebook().update_prompt(user, "acme", "o4-mini", "Answer in French.")
    llm = mint("openai", fake_openai)
    llm.invoke([SystemMessage(Cuebook().get_prompt(user, "acme", "o4-mini")), HumanMessage("Hello")])
    sent = fake_openai.chat_requests()[-1].body["messages"]
    assert sent[0]["content"] == base_text() + "Answer in French."
