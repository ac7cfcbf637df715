"""Run the crash driver over several modules, a few at a time, in a process
of its own: `python -m tests.crash.pool <root> <workers> <module>...`.

The suite starts this in the background as soon as its tests are collected,
so the drivers run beside the other tests without adding a pipe, a thread or
a child to the test process. Each module's outcome is written, once its
driver has ended, to `<root>/<module>/result.json` ({"code", "out", "err"};
"code" is the exit status, or "timeout"), renamed into place whole.
"""
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULE_TIMEOUT = 900
# The caller's own settings must not steer the children.
SCRUBBED = ("VARNHOLT_", "OPENAI_", "GOOGLE_", "GEMINI_", "VH_", "OLLAMA_", "XAI_", "MILVUS_", "CHROMA_")


def child_environment(scratch, **extra_env):
    env = {k: v for k, v in os.environ.items() if not k.startswith(SCRUBBED)}
    env.update({
        "PYTHONPATH": str(ROOT), "PYTHONDONTWRITEBYTECODE": "1", "HOME": str(scratch), "DATA_DIR": str(scratch),
        "TMPDIR": str(scratch), "XDG_CACHE_HOME": str(scratch / "cache"), "XDG_CONFIG_HOME": str(scratch / "config"),
        "XDG_DATA_HOME": str(scratch / "data"),
        **extra_env,
    })
    return env


def run_driver(name, scratch, **extra_env):
    scratch.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, "-m", "tests.crash.driver", name]
    try:
        done = subprocess.run(command, cwd=scratch, env=child_environment(scratch, **extra_env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=MODULE_TIMEOUT)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as t:
        out = t.stdout.decode(errors="replace") if isinstance(t.stdout, bytes) else (t.stdout or "")
        err = t.stderr.decode(errors="replace") if isinstance(t.stderr, bytes) else (t.stderr or "")
        return "timeout", out, err


def run_one(root, name):
    code, out, err = run_driver(name, root / name / "scratch")
    result = root / name / "result.json"
    partial = result.with_suffix(".part")
    partial.write_text(json.dumps({"code": code, "out": out, "err": err}))
    os.replace(partial, result)
    shutil.rmtree(root / name / "scratch", ignore_errors=True)


def end_with_parent(parent):
    """The pool and its drivers end when the test process is gone, however it
    ended (they share this process group)."""
    while os.getppid() == parent:
        time.sleep(1)
    os.killpg(0, signal.SIGKILL)


def main(argv):
    root, workers, names = Path(argv[0]), int(argv[1]), argv[2:]
    threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
    # Below the tests beside which the drivers run.
    try:
        os.nice(5)
    except OSError:
        pass
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for future in [pool.submit(run_one, root, name) for name in names]:
            future.result()


if __name__ == "__main__":
    main(sys.argv[1:])
