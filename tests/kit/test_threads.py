"""A threading.Thread subclass whose run loop is C++."""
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


def test_running_daemon_thread_does_not_hang_interpreter_exit(run_python):
    code = (
        "from varnholt import _interop_probe as p\n"
        "ts = [p.Ticker(f'T{i}', 0.001) for i in range(4)]\n"
        "[t.start() for t in ts]\n"
        "import time; time.sleep(0.05)\n"
        "print('bye')\n"
    )
    for _ in range(20):
        r = run_python(code, timeout=30)
        assert r.returncode == 0, r.stderr
        assert r.stdout == "bye\n"
