"""No caller can crash the interpreter through a varnholt module.

Every installed extension module of the package is found by walking the
package (a module is covered the day it lands) and handed to the crash driver
(tests/crash/driver.py) in a child process of its own, with a scratch folder
as working directory and home, and only local services reachable. A signal,
a hang, or an error text that shows C++ or binding internals fails the
module's test, naming the call that did it.
"""
import concurrent.futures
import importlib.machinery
import importlib.util
import os
import pkgutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import varnholt

ROOT = Path(__file__).resolve().parents[1]
MODULE_TIMEOUT = 900
# The caller's own settings must not steer the children.
SCRUBBED = ("VARNHOLT_", "OPENAI_", "GOOGLE_", "GEMINI_", "VH_", "OLLAMA_", "XAI_", "MILVUS_", "CHROMA_")


def native_modules():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = set()
    for info in pkgutil.walk_packages(varnholt.__path__, "varnholt."):
        spec = importlib.util.find_spec(info.name)
        if spec is not None and spec.origin and spec.origin.endswith(suffixes):
            names.add(info.name)
    return sorted(names)


MODULES = native_modules()


def run_driver(name, scratch, **extra_env):
    scratch.mkdir(parents=True, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(SCRUBBED)}
    env.update({
        "PYTHONPATH": str(ROOT), "PYTHONDONTWRITEBYTECODE": "1", "HOME": str(scratch), "DATA_DIR": str(scratch),
        "TMPDIR": str(scratch), "XDG_CACHE_HOME": str(scratch / "cache"), "XDG_CONFIG_HOME": str(scratch / "config"),
        "XDG_DATA_HOME": str(scratch / "data"),
        **extra_env,
    })
    try:
        done = subprocess.run([sys.executable, "-m", "tests.crash.driver", name], cwd=scratch, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=MODULE_TIMEOUT)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as t:
        out = t.stdout.decode(errors="replace") if isinstance(t.stdout, bytes) else (t.stdout or "")
        err = t.stderr.decode(errors="replace") if isinstance(t.stderr, bytes) else (t.stderr or "")
        return "timeout", out, err


@pytest.fixture(scope="session")
def crash_runs(tmp_path_factory):
    """All modules at once, a few children at a time; each test waits for its own."""
    root = tmp_path_factory.mktemp("crash")
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(4, os.cpu_count() or 1)))
    futures = {name: pool.submit(run_driver, name, root / name) for name in MODULES}
    yield futures
    pool.shutdown(wait=True, cancel_futures=True)


def test_modules_are_found():
    assert "varnholt.utils.config" in MODULES and "varnholt._interop_probe" in MODULES


def test_the_driver_reports_what_it_must(tmp_path):
    """The probe's deliberately faulty functions, judged like any other: each
    shows up, and nothing else of the probe does."""
    code, out, err = run_driver("varnholt._interop_probe", tmp_path, VH_CRASH_NO_EXEMPT="1")
    assert code == 0, err[-3000:]
    failing = {line.split()[1] for line in out.splitlines() if line.startswith("FAIL ")}
    assert failing == {"varnholt._interop_probe:unchecked_head", "varnholt._interop_probe:cpp_failure"}


@pytest.mark.timeout(MODULE_TIMEOUT * 3)
@pytest.mark.parametrize("name", MODULES)
def test_no_crash_no_hang_no_cpp_text(crash_runs, name):
    code, out, err = crash_runs[name].result()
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
