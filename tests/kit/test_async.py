"""C++ coroutines and generators behave like Python's own under asyncio and iteration."""
import asyncio
import collections.abc
import gc
import inspect
import traceback
import types
import warnings

import pytest

from varnholt import _interop_probe as probe


@pytest.fixture
def pump():
    return probe.Pump()


@types.coroutine
def _tick():
    """Yields once to whoever drives the coroutine, then returns 'ticked'."""
    yield "tick"
    return "ticked"


async def _boom():
    await asyncio.sleep(0)
    raise KeyError("inner")


def test_coroutine_face_and_kind(pump):
    coro = pump.relay(_tick())
    try:
        assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert not isinstance(coro, collections.abc.Iterator)
        assert coro.__qualname__ == "Pump.relay" and coro.__name__ == "relay"
    finally:
        coro.close()
    assert inspect.iscoroutinefunction(probe.Pump.relay) and inspect.iscoroutinefunction(pump.relay)
    assert asyncio.iscoroutinefunction(pump.relay)
    assert str(inspect.signature(pump.relay)) == "(awaitable)"
    assert inspect.isgeneratorfunction(pump.count) and not inspect.iscoroutinefunction(pump.count)


def test_asyncio_run_gather_and_nesting(pump):
    async def main():
        one = await pump.relay(asyncio.sleep(0.01, result=5))
        many = await asyncio.gather(*(pump.relay(asyncio.sleep(0.001 * i, result=i)) for i in range(20)))
        nested = await pump.relay(pump.relay(asyncio.sleep(0, result="deep")))
        task = asyncio.create_task(pump.relay(asyncio.sleep(0, result=(1, 2))))
        return one, many, nested, await task

    assert asyncio.run(main()) == (5, list(range(20)), "deep", (1, 2))
    assert asyncio.run(pump.relay(asyncio.sleep(0, result=None))) is None


def test_python_error_reaches_cpp_and_caller_with_traceback(pump):
    with pytest.raises(KeyError, match="inner") as info:
        asyncio.run(pump.relay(_boom()))
    assert "_boom" in "".join(traceback.format_tb(info.value.__traceback__))
    # Caught inside the C++ frame, which carries on.
    assert asyncio.run(pump.relay_all(_boom(), asyncio.sleep(0, result=3))) == [("error", "KeyError"), 3]


def test_cpp_error_reaches_python_awaiter(pump):
    async def main():
        try:
            await pump.fail("broken")
        except ValueError as e:
            return str(e)

    assert asyncio.run(main()) == "broken"
    with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
        pump.fail(3)


def test_wait_for_timeout_cancels_what_the_frame_awaits(pump):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(pump.relay(fut), 0.05)
        return fut

    assert asyncio.run(main()).cancelled()


def test_task_cancel_propagates_both_ways(pump):
    async def main():
        inner_done = []

        async def inner():
            try:
                await asyncio.sleep(10)
            finally:
                inner_done.append(True)

        task = asyncio.create_task(pump.relay(inner()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert inner_done == [True]
        # A cancelled awaited task surfaces in the frame as CancelledError,
        # which the frame's `except Exception` does not swallow.
        victim = asyncio.create_task(asyncio.sleep(10))
        outer = asyncio.create_task(pump.relay_all(victim))
        await asyncio.sleep(0.01)
        victim.cancel()
        with pytest.raises(asyncio.CancelledError):
            await outer

    asyncio.run(main())


def test_send_throw_close_protocol(pump):
    coro = pump.relay(_tick())
    with pytest.raises(TypeError, match="non-None value to a just-started coroutine"):
        coro.send(1)
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "ticked"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    closed = []

    async def inner():
        try:
            await _tick()
            await _tick()
        finally:
            closed.append(True)

    coro = pump.relay(inner())
    coro.send(None)
    assert coro.cr_await is not None and coro.cr_suspended
    coro.close()
    assert closed == [True]
    coro.close()  # idempotent

    coro = pump.relay(_tick())
    coro.send(None)
    with pytest.raises(LookupError):
        coro.throw(LookupError("into the awaited iterator"))

    coro = pump.relay(_tick())
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError())  # before the start: raised at once, frame ended
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_never_awaited_warns_and_frames_are_freed(pump):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pump.relay(None)
        gc.collect()
    assert any("coroutine 'Pump.relay' was never awaited" in str(w.message) for w in caught)

    async def many():
        for _ in range(2000):
            await pump.relay(asyncio.sleep(0))

    gc.collect()
    before = len(gc.get_objects())
    asyncio.run(many())
    gc.collect()
    assert len(gc.get_objects()) - before < 500


def test_generator_is_lazy_and_takes_sent_values(pump):
    gen = pump.count(3)
    assert isinstance(gen, collections.abc.Generator)
    assert pump.received == [] and gen.__qualname__ == "Pump.count"
    assert next(gen) == 0
    assert gen.send("a") == 1
    assert list(gen) == [2]
    assert pump.received == ["a", None, None] and pump.finished
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_close_and_throw(pump):
    gen = pump.count(10)
    assert next(gen) == 0
    gen.close()
    assert pump.finished and list(gen) == []

    other = probe.Pump()
    gen = other.count(10)
    next(gen)
    with pytest.raises(ValueError, match="stop here"):
        gen.throw(ValueError("stop here"))
    assert other.finished
    with pytest.raises(StopIteration):
        next(gen)

    third = probe.Pump()
    gen = third.count(10)
    next(gen)
    del gen  # the last reference closes the frame
    assert third.finished


def test_stop_async_iteration_passes_so_a_coroutine_can_serve_as_anext(pump):
    async def exhausted():
        raise StopAsyncIteration

    class Countdown:
        def __init__(self):
            self.left = 2

        def __aiter__(self):
            return self

        def __anext__(self):
            self.left -= 1
            return pump.relay(asyncio.sleep(0, result=self.left) if self.left >= 0 else exhausted())

    async def main():
        return [n async for n in Countdown()]

    assert asyncio.run(main()) == [1, 0]

    class StopsAtAwait:
        def __await__(self):
            raise StopIteration

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        asyncio.run(pump.relay(StopsAtAwait()))
