"""A call lane runs one call at a time. A caller that finds it busy with a call given up on waits within its own
bound: for that call's answer when it asks for the same work (made once, its answer or its error used), for the
lane when it asks for other work (made after)."""
import threading

import pytest

from varnholt._interop_probe import call_lane, call_within


def work(calls, go):
    def run(text):
        calls.append(text)
        go.wait(30)
        if text == "bad":
            raise ValueError(f"cannot serve {text}")
        return text.upper()

    return run


CASES = {
    # the second caller's texts, what it gets, the calls made
    "the same work": ("a", "A", ["a"]),
    "the same work, which fails": ("bad", ValueError("cannot serve bad"), ["bad"]),
    "other work": ("b", "B", ["a", "b"]),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_caller_behind_a_call_given_up_on(case):
    text, expected, made = CASES[case]
    first = "bad" if text == "bad" else "a"
    calls, go = [], threading.Event()
    run = work(calls, go)
    lane = call_lane("VHTestLane")
    with pytest.raises(TimeoutError, match="no answer within 0.2 s"):
        call_within(lane, run, (first,), 0.2)
    timer = threading.Timer(0.3, go.set)
    timer.start()
    try:
        if isinstance(expected, Exception):
            with pytest.raises(type(expected), match=str(expected)):
                call_within(lane, run, (text,), 20)
        else:
            assert call_within(lane, run, (text,), 20) == expected
    finally:
        timer.join()
    assert calls == made
    assert call_within(lane, str.upper, ("c",), 20) == "C"  # the lane is free again


def test_a_caller_whose_bound_passes_behind_the_lane_makes_no_call():
    calls, go = [], threading.Event()
    run = work(calls, go)
    lane = call_lane("VHTestLane")
    with pytest.raises(TimeoutError, match="no answer within 0.2 s"):
        call_within(lane, run, ("a",), 0.2)
    with pytest.raises(TimeoutError, match="has not returned within 0.2 s"):
        call_within(lane, run, ("b",), 0.2)
    go.set()
    assert call_within(lane, str.upper, ("c",), 20) == "C"
    assert calls == ["a"]
