"""Query cache, flush thread and the scope and id helpers of the caching layer."""
import hashlib
import json
import logging
import threading
import time

import pytest

from varnholt.cache import stashfront as sf

CVP = sf.CachingVectorProvider


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(sf, "time", c)
    return c


# -- query cache ---------------------------------------------------------------


def test_lru_recency_eviction_and_strict_lifetime(clock, caplog):
    caplog.set_level(logging.DEBUG, "varnholt.cache.stashfront")
    c = sf._LRU(cap=2, ttl_s=30)
    value = ["v"]
    c.set("a", value)
    c.set("b", 2)
    assert c.get("a") is value  # not a copy; "a" becomes most recent
    c.set("c", 3)
    assert c.get("b") is None and c._order == ["a", "c"]
    c.set("a", 9)  # a store of a present key evicts nothing
    assert c._order == ["c", "a"] and len(c._d) == 2
    clock.now += 30
    assert c.get("a") == 9  # exactly the lifetime: still a hit
    clock.now += 0.5
    assert c.get("a") is None and "a" not in c._d
    assert "_LRU.set: capacity reached; evicted oldest key='b'" in caplog.messages
    assert "_LRU.get: expired entry; deleting and returning miss" in caplog.messages


def test_lru_invalidations():
    c = sf._LRU(cap=10, ttl_s=30)
    for k in [("o", "u", 1), ("o", "u", 2), ("o", "v", 1), ("o",), "plain"]:
        c.set(k, 1)
    c.invalidate_prefix(("o", "u"))
    assert set(c._d) == {("o", "v", 1), ("o",), "plain"}

    def pred(k):
        if k == ("o",):
            raise RuntimeError("boom")
        return isinstance(k, str)

    assert c.invalidate_if(pred) == 1
    assert set(c._d) == {("o", "v", 1), ("o",)}
    with pytest.raises(TypeError, match="expected tuple, got list"):
        c.invalidate_prefix(["o"])


@pytest.mark.parametrize(
    "kwargs, error", [({"cap": 0}, ValueError), ({"cap": -3}, ValueError), ({"cap": "1"}, TypeError),
                      ({"ttl_s": None}, TypeError)],
)
def test_lru_refuses_bad_construction(kwargs, error):
    with pytest.raises(error):
        sf._LRU(**kwargs)
    assert sf._LRU(cap=2.9, ttl_s=1.5).cap == 2


def test_lru_predicate_may_use_the_cache_from_other_threads():
    # The predicate runs under the cache's lock; another thread using the cache
    # meanwhile must wait without holding up the predicate (no deadlock).
    c = sf._LRU(cap=100, ttl_s=30)
    for i in range(50):
        c.set(("k", i), i)
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            c.get(("k", 1))
            c.set(("x", 1), 1)

    t = threading.Thread(target=reader)
    t.start()

    def slow(k):
        time.sleep(0.001)
        return k[0] == "k" and k[1] % 2 == 0

    try:
        assert c.invalidate_if(slow) == 25
    finally:
        stop.set()
        t.join(5)
    assert not t.is_alive()


# -- flush thread -------------------------------------------------------------


def _wait(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


def test_flush_thread_batches_retries_and_stops(caplog):
    caplog.set_level(logging.DEBUG, "varnholt.cache.stashfront")
    calls = []
    fail = [1]

    def fn(batch):
        calls.append(list(batch))
        if fail[0]:
            fail[0] -= 1
            raise RuntimeError("store down")

    t = sf._FlushThread(name="TFlush", fn_flush_batch=fn, interval_s=0.05, batch_size=64)
    assert isinstance(t, threading.Thread) and t.daemon and t.name == "TFlush"
    assert t.interval_s == 0.05 and t.batch_size == 64
    t.start()
    t.enqueue("a")
    assert _wait(lambda: len(calls) >= 1)
    t.enqueue(2)
    assert _wait(lambda: len(calls) >= 2)
    assert calls[0] == ["a"] and calls[1][0] == "a" and 2 in calls[1]  # the same items again, first
    assert "TFlush: flush error: store down" in caplog.messages
    t.enqueue("last")
    t.stop()
    t.join(5)
    assert not t.is_alive() and calls[-1][-1] == "last"
    t.enqueue("after")  # accepted, never flushed
    assert t._q == ["after"]
    assert "TFlush: initialized flusher with interval_s=0.05, batch_size=64" in caplog.messages
    assert "TFlush: stop requested" in caplog.messages


def test_flush_thread_retry_lane_does_not_hold_up_newer_items():
    seen = []
    t = sf._FlushThread("TLater", seen.extend, 0.02, 8)
    t.start()
    t._enqueue_later("slow", 0.3)
    t.enqueue("fast")
    assert _wait(lambda: "fast" in seen)
    assert "slow" not in seen
    assert _wait(lambda: "slow" in seen)
    t.stop()
    t.join(5)


@pytest.mark.parametrize(
    "interval, batch, error",
    [(0, 1, ValueError), (-1.0, 1, ValueError), (float("nan"), 1, ValueError), (float("inf"), 1, ValueError),
     ("0.5", 1, TypeError), (0.5, "8", TypeError), (0.5, None, TypeError)],
)
def test_flush_thread_refuses_bad_settings(interval, batch, error):
    with pytest.raises(error):
        sf._FlushThread("TBad", print, interval, batch)


def test_stop_while_the_callback_keeps_failing_drops_after_one_final_try(caplog):
    caplog.set_level(logging.DEBUG, "varnholt.cache.stashfront")

    def fn(batch):
        raise RuntimeError("never")

    t = sf._FlushThread("TDrop", fn, 0.01, 64)
    t.enqueue(1)
    t.enqueue(2)
    t.stop()
    t.start()
    t.join(5)
    assert not t.is_alive()
    assert "TDrop: stopping with 2 pending items (dropping)" in caplog.messages
    assert t._undelivered() == 2


# -- scope keys and ids -------------------------------------------------------


def test_det_id_recipe():
    assert CVP._det_id("abc", None) == hashlib.sha256(b"abc").hexdigest() == CVP._det_id("abc", {})
    meta = {"b": 1, "a": "é"}
    expect = hashlib.sha256(("abc" + json.dumps(meta, sort_keys=True)).encode()).hexdigest()
    assert CVP._det_id("abc", meta) == expect == CVP._det_id("abc", {"a": "é", "b": 1})
    odd = {"x": {1, 2}}  # JSON cannot hold it: its text form is hashed
    assert CVP._det_id("t", odd) == hashlib.sha256(("t" + str(odd)).encode()).hexdigest()
    with pytest.raises(TypeError):
        CVP._det_id(None, None)


@pytest.mark.parametrize(
    "meta, scope, expected",
    [({}, ("", "", ""), True), ({"role_level": 9}, ("", "", ""), True), ({"org_id": "o1"}, ("", "", ""), False),
     ({"org_id": "o1", "user_id": "u1"}, ("o1", "", ""), False), ({"org_id": "o2"}, ("o1", "", ""), False),
     ({"role_level": 2}, ("", "", "2"), True), ({"role_level": 1}, ("", "", "2"), True), ({}, ("", "", "2"), True),
     ({"role_level": 3}, ("", "", "2"), False), ({"role_level": None}, ("", "", "2"), False),
     ({"role_level": "high"}, ("", "", "2"), False), ({"role_level": " 2 "}, ("", "", "2"), True),
     ({"role_level": 2.9}, ("", "", "2"), True), ({"org_id": None}, ("None", "", ""), True)],
)
def test_in_scope(meta, scope, expected):
    assert CVP._in_scope(meta, scope) is expected


def test_scope_triples_and_refusals():
    assert CVP._scope_from_kwargs({}) == ("", "", "")
    assert CVP._scope_from_kwargs({"org_id": None, "caller_role_level": 3}) == ("None", "", "3")
    m = {"org_id": "o", "user_id": "u", "role_level": 1, "caller_role_level": 5}
    assert CVP._scope_key(m) == ("o", "u", "1") and CVP._scope_from_kwargs(m) == ("o", "u", "5")
    with pytest.raises(TypeError):
        CVP._in_scope({}, ["", "", ""])
    with pytest.raises(ValueError, match="expected 3"):
        CVP._in_scope({}, ("", ""))
