"""No caller can crash the interpreter through a varnholt module.

Every installed extension module of the package is found by walking the
package (a module is covered the day it lands) and handed to the crash driver
(tests/crash/driver.py) in a child process of its own, with a scratch folder
as working directory and home, and only local services reachable. A signal,
a hang, or an error text that shows C++ or binding internals fails the
module's test, naming the call that did it.
"""
import importlib.machinery
import importlib.util
import json
import os
import pkgutil
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import varnholt
from tests.crash.pool import MODULE_TIMEOUT, ROOT, run_driver


def native_modules():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = set()
    for info in pkgutil.walk_packages(varnholt.__path__, "varnholt."):
        spec = importlib.util.find_spec(info.name)
        if spec is not None and spec.origin and spec.origin.endswith(suffixes):
            names.add(info.name)
    return sorted(names)


MODULES = native_modules()


class CrashRuns:
    """The drivers of the selected modules, run by tests/crash/pool.py in a
    process of its own beside the rest of the suite (the suite's hook starts
    it as soon as the tests are collected, and puts these tests last)."""

    current = None

    def __init__(self, names):
        self.root = Path(tempfile.mkdtemp(prefix="varnholt-crash-"))
        for name in names:
            (self.root / name).mkdir()
        log = open(self.root / "pool.log", "wb")
        # Up to three drivers at once, never more than the CPUs this process
        # may run on (a runner's share of the machine, not the machine's).
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tests.crash.pool", str(self.root), str(max(1, min(3, len(os.sched_getaffinity(0))))),
             *names], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()

    @classmethod
    def start(cls, names):
        if cls.current is None:
            cls.current = cls(names)
        return cls.current

    def result(self, name):
        """(code, out, err) of the module's driver, once it has ended."""
        result = self.root / name / "result.json"
        while not result.exists():
            if self.process.poll() is not None and not result.exists():
                log = (self.root / "pool.log").read_text(errors="replace")
                pytest.fail(f"the crash pool ended (status {self.process.returncode}) before {name}:\n{log[-3000:]}")
            time.sleep(0.2)
        found = json.loads(result.read_text())
        return found["code"], found["out"], found["err"]

    @classmethod
    def stop(cls):
        """End what still runs (a session stopped early must not wait for the
        drivers) and remove the scratch folders."""
        runs, cls.current = cls.current, None
        if runs is None:
            return
        if runs.process.poll() is None:
            os.killpg(runs.process.pid, signal.SIGKILL)
        runs.process.wait()
        shutil.rmtree(runs.root, ignore_errors=True)


@pytest.fixture(scope="session")
def crash_runs():
    yield CrashRuns.start(MODULES)
    CrashRuns.stop()


def test_modules_are_found():
    assert "varnholt.utils.config" in MODULES and "varnholt._interop_probe" in MODULES


def test_the_driver_reports_what_it_must(tmp_path):
    """The probe's deliberately faulty functions, judged like any other: each
    shows up, and nothing else of the probe does."""
    code, out, err = run_driver("varnholt._interop_probe", tmp_path, VH_CRASH_NO_EXEMPT="1")
    assert code == 0, err[-3000:]
    failing = {line.split()[1] for line in out.splitlines() if line.startswith("FAIL ")}
    assert failing == {"varnholt._interop_probe:unchecked_head", "varnholt._interop_probe:cpp_failure"}


@pytest.mark.timeout(MODULE_TIMEOUT * 4)
@pytest.mark.parametrize("name", MODULES)
def test_no_crash_no_hang_no_cpp_text(crash_runs, name):
    code, out, err = crash_runs.result(name)
    lines = out.splitlines()
    cases = [line for line in lines if line.startswith("CASE ")]
    failures = [line for line in lines if line.startswith("FAIL ")]
    last = cases[-1][5:] if cases else "(importing the module)"
    if code == "timeout":
        pytest.fail(f"{name}: no answer within {MODULE_TIMEOUT} s; last call: {last}\n{err[-3000:]}")
    if code != 0:
        how = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        hung = "Timeout (" in err
        pytest.fail(f"{name}: {'a call hung' if hung else 'crashed'} ({how}); last call: {last}\n{err[-3000:]}")
    assert any(line.startswith("DONE ") for line in lines), f"{name}: driver did not finish\n{err[-3000:]}"
    assert not failures, f"{name}: {len(failures)} calls showed C++ or binding text:\n" + "\n".join(failures[:40])
