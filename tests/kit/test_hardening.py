"""The kit's last line: C++ and binding faults reach callers as plain Python errors."""
import asyncio

import pytest

from varnholt._interop_probe import Pump, Sample, cast_long, cpp_failure, unchecked_head

FOREIGN = ("Unable to cast", "std::", "pybind11", "C++", "basic_string", "internal function")


def _plain(exc):
    text = str(exc)
    assert not [m for m in FOREIGN if m in text], text
    return text


@pytest.mark.parametrize("value, kind, text", [
    (2**100, OverflowError, "Python int too large to convert to C integer"),
    (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("x", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_failed_casts_read_like_the_runtime(value, kind, text):
    with pytest.raises(kind) as info:
        cast_long(value)
    assert _plain(info.value) == text
    assert cast_long(7) == 7


def test_instance_state_of_the_wrong_type_is_a_type_error():
    s = Sample()
    s.__dict__["size"] = object()
    with pytest.raises(TypeError) as info:
        s.double
    _plain(info.value)


def test_a_system_error_from_the_runtime_becomes_a_type_error():
    assert unchecked_head((1, 2)) == 1
    with pytest.raises(TypeError) as info:
        unchecked_head([1, 2])
    assert _plain(info.value) == "bad argument type for a built-in operation"
    assert info.value.__suppress_context__


@pytest.mark.parametrize("kind, exc", [("range", IndexError), ("vector", IndexError), ("other", RuntimeError)])
def test_standard_exceptions_carry_no_cpp_text(kind, exc):
    with pytest.raises(exc) as info:
        cpp_failure(kind)
    _plain(info.value)


def test_a_deep_chain_of_awaits_is_a_recursion_error():
    coro = asyncio.sleep(0)
    for _ in range(10**5):
        coro = Pump().relay(coro)
    with pytest.raises(RecursionError):
        asyncio.run(coro)
    # The interpreter is healthy afterwards, and a shallow chain still works.
    coro = asyncio.sleep(0, "done")
    for _ in range(50):
        coro = Pump().relay(coro)
    assert asyncio.run(coro) == "done"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_unawaited_deep_chain_is_released_without_a_crash():
    coro = asyncio.sleep(0)
    for _ in range(10**5):
        coro = Pump().relay(coro)
    coro.close()
    del coro


def test_endless_reentry_through_a_kit_method_is_a_recursion_error():
    class Again(Sample):
        def __init__(self, **kwargs):
            type(self).make("again")

    with pytest.raises(RecursionError):
        Again.make("x")
