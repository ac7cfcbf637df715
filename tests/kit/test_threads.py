"""A threading.Thread subclass whose run loop is C++."""
import os
import subprocess
import sys
import threading
import time

from varnholt import _interop_probe as probe


def test_native_thread_runs_shows_by_name_and_stops():
    t = probe.Ticker("VHTickTest", 0.01)
    t.start()
    try:
        deadline = time.monotonic() + 5
        while t.ticks < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert t.ticks >= 3
        assert "VHTickTest" in [x.name for x in threading.enumerate()]
        assert t.daemon
    finally:
        t.stop()
        t.join(5)
    assert not t.is_alive()


# Daemon threads still busy when the interpreter exits: tickers waiting on a
# native signal, tickers running Python that calls kit functions with *args and
# **kwargs or under a Python lock held by the kit, threads in native work
# without the GIL, and an event loop driving a C++ coroutine that calls Python
# in its own frame. CPython 3.11 and 3.13 end such threads with a forced unwind
# through the C++ frames; nothing on the way may swallow it, be noexcept, or
# touch Python.
_BUSY_AT_EXIT = """
import asyncio, threading, time
from varnholt import _interop_probe as p

def busy():
    return sum(p.call(divmod, i, 3, **{})[0] + p.call(len, "x" * (i % 5)) for i in range(1000))

def native():
    while True:
        p.native_work(0.0001)

def holding():
    lock = threading.Lock()
    while True:
        p.call_holding(lock, busy)

def loop():
    pump = p.Pump()
    async def forever():
        while True:
            await pump.call_soon(busy)
    asyncio.run(forever())

ts = [p.Ticker(f"W{i}", 0.001) for i in range(3)] + [p.Ticker(f"B{i}", 0.0, busy) for i in range(2)]
ts += [threading.Thread(target=loop, daemon=True) for _ in range(2)]
ts += [threading.Thread(target=f, daemon=True) for f in (native, native, holding, holding)]
[t.start() for t in ts]
time.sleep(0.05)
print("bye")
"""


def test_busy_daemon_threads_never_break_interpreter_exit(tmp_path):
    script = tmp_path / "busy.py"
    script.write_text(_BUSY_AT_EXIT)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    for _ in range(5):  # 40 exits, 8 at a time
        procs = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env, cwd=tmp_path) for _ in range(8)]
        for proc in procs:
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err
            assert out == "bye\n"
            # The only thing on stderr may be the probe's note that a ticker was unwound.
            assert set(err.splitlines()) <= {"ticker unwound"}, err


def test_a_waiting_thread_parks_once_finalisation_began(run_python):
    # The ticker wakes while the interpreter is finalising (the last object
    # takes half a second to go, waiting on a native signal itself): it stays
    # off the interpreter instead of being unwound, and the finalising thread's
    # own wait is not parked.
    code = (
        "from varnholt import _interop_probe as p\n"
        "class SlowToGo:\n"
        "    def __del__(self, pause=p.pause):\n"
        "        pause(0.5)\n"
        "        print('gone', flush=True)\n"
        "keep = SlowToGo()\n"
        "t = p.Ticker('W', 0.3)\n"
        "t.start()\n"
        "p.pause(0.1)\n"
        "print('bye', flush=True)\n"
    )
    r = run_python(code, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "bye\ngone\n", "")


def test_a_thread_parked_at_exit_holds_no_kit_mutex(run_python):
    # One thread holds the kit's mutex in native work, a second waits for it;
    # the holder lets go only once finalisation began, so the waiter gets it
    # then and is stopped taking the GIL back. The finalising thread must
    # still get the mutex afterwards.
    code = (
        "import threading\n"
        "from varnholt import _interop_probe as p\n"
        "class SlowToGo:\n"
        "    def __del__(self, pause=p.pause, locked_noop=p.locked_noop):\n"
        "        pause(0.6)\n"
        "        locked_noop()\n"
        "        print('gone', flush=True)\n"
        "keep = SlowToGo()\n"
        "threading.Thread(target=p.hold, args=(0.4,), daemon=True).start()\n"
        "p.pause(0.05)\n"
        "threading.Thread(target=p.locked_noop, daemon=True).start()\n"
        "p.pause(0.05)\n"
        "print('bye', flush=True)\n"
    )
    r = run_python(code, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "bye\ngone\n", "")
