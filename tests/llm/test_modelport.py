"""The abstract chat-model interface."""
import inspect

import pytest

from tests.runtime import abstract_message
from varnholt.llm.modelport import Modelport


class Both(Modelport):
    def generate(self, prompt, **kwargs):
        return super().generate(prompt, **kwargs)

    def chat(self, messages, **kwargs):
        return super().chat(messages, **kwargs)


def test_abstract_until_both_operations_exist():
    with pytest.raises(TypeError) as info:
        Modelport()
    assert str(info.value) == abstract_message("Modelport", "chat", "generate")

    class OnlyGenerate(Modelport):
        def generate(self, prompt, **kwargs):
            return prompt

    with pytest.raises(TypeError) as info:
        OnlyGenerate()
    assert str(info.value) == abstract_message("OnlyGenerate", "chat")
    assert isinstance(Both(), Modelport)
    assert inspect.isabstract(Modelport) and Modelport.__abstractmethods__ == frozenset({"generate", "chat"})


def test_declared_signatures_annotations_and_docs():
    assert str(inspect.signature(Modelport.generate)) == "(self, prompt: 'str', **kwargs) -> 'str'"
    assert Modelport.generate.__annotations__ == {"prompt": "str", "return": "str"}
    assert Modelport.chat.__annotations__ == {"messages": "list", "return": "str"}
    assert Modelport.__doc__.startswith("Abstract base class for LLM services.")
    assert Modelport.generate.__doc__.startswith("Generate text given a prompt.")
    assert "The input prompt for the LLM." in Modelport.generate.__doc__
    assert Modelport.chat.__doc__.startswith("Engage in a chat-like conversation with the LLM.")


class Text(str):
    pass


@pytest.mark.parametrize("call, error", [
    (lambda m: m.generate("p", temperature=0.2, anything=1), None),
    (lambda m: m.chat([], n=1), None),
    (lambda m: Modelport.generate(m, prompt="p"), None),
    (lambda m: m.generate(Text("p")), "Argument 'prompt' has incorrect type (expected str, got Text)"),
    (lambda m: m.generate(None), "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.chat(("a", "b")), "Argument 'messages' has incorrect type (expected list, got tuple)"),
    (lambda m: Modelport.chat(m), "missing 1 required positional argument: 'messages'"),
    (lambda m: Modelport.generate(m, "a", "b"), "takes 2 positional arguments but 3 were given"),
])
def test_base_operations_check_their_argument_and_give_none(call, error):
    if error is None:
        assert call(Both()) is None
    else:
        with pytest.raises(TypeError) as info:
            call(Both())
        assert error in str(info.value)
