"""Argument rules: the runtime's own messages for every call shape."""
import pytest

from varnholt import _interop_probe as probe

StrChild = type("StrChild", (str,), {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.exact(1), "Argument 'text' has incorrect type (expected str, got int)"),
        (lambda: probe.exact(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (lambda: probe.exact("a", (1,)), "Argument 'items' has incorrect type (expected list, got tuple)"),
        (lambda: probe.exact("a", None, True), "exact() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: probe.exact(), "exact() missing 1 required positional argument: 'text'"),
        (lambda: probe.exact("a", bogus=2), "exact() got an unexpected keyword argument 'bogus'"),
        (lambda: probe.exact("a", text="b"), "exact() got multiple values for argument 'text'"),
        (lambda: probe.Sample().describe(), "Sample.describe() missing 1 required positional argument: 'prefix'"),
        (lambda: probe.Sample().describe("a", True),
         "Sample.describe() takes 2 positional arguments but 3 were given"),
        (lambda: probe.text_result(3), "Expected str, got int"),
    ],
)
def test_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_str_subclass_refused_with_note():
    with pytest.raises(TypeError) as info:
        probe.exact(StrChild("a"))
    assert str(info.value) == "Argument 'text' has incorrect type (expected str, got StrChild)"
    assert "Subclasses of built-in types are rejected" in info.value.__notes__[0]


def test_binding_of_every_parameter_kind():
    assert probe.exact("a") == ("a", None, False)
    assert probe.exact("a", [1], flag=True) == ("a", [1], True)
    assert probe.variadic(1, 2, 3, 4, c=5, d=6) == (1, 2, (3, 4), 5, {"d": 6})
    assert probe.variadic(1, c=0) == (1, 2, (), 0, {})
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'c'"):
        probe.variadic(1)


def test_text_without_utf8_form_gives_the_runtimes_own_error():
    from varnholt.llm.modelmint import Modelmint

    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        Modelmint.get_llm_model(provider="\udc80x")
