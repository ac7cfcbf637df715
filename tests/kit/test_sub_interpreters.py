"""Sub-interpreters (some WSGI servers run each application in one): importing
a varnholt module there raises ImportError saying it needs the main
interpreter, at once, and leaves the process's own modules as they were."""
import json
import os
import subprocess
import sys

from tests.test_no_crash import native_modules


# Every module imported in a fresh sub-interpreter of each kind the runtime
# makes (3.11: the one kind, sharing the GIL; 3.12 on: "legacy" as 3.11's,
# and "isolated"), each outcome a JSON line; then, in the main interpreter, a
# module imported before and one imported only now.
CHILD = """
import json, sys
import varnholt.utils.config as config
try:
    import _interpreters as interpreters
    kinds = ["legacy", "isolated"]
except ImportError:
    import _xxsubinterpreters as interpreters
    kinds = [None]
TRY = '''
import json
try:
    import {name}
    outcome = ["imported", ""]
except BaseException as e:
    outcome = [type(e).__name__, str(e)]
print(json.dumps([{kind!r}, {name!r}] + outcome), flush=True)
'''
for kind in kinds:
    for name in sys.argv[1:]:
        print(json.dumps([kind, name, "trying"]), flush=True)
        interp = interpreters.create(kind) if kind else interpreters.create()
        interpreters.run_string(interp, TRY.format(kind=kind, name=name))
        interpreters.destroy(interp)
import varnholt.agents.memory.constants
print(json.dumps(["main", type(config.load_config()) is config.Config,
                  varnholt.agents.memory.constants.__name__]), flush=True)
"""


def test_every_module_refuses_a_sub_interpreter_at_once(tmp_path):
    names = native_modules()
    (tmp_path / "none.toml").write_text("")
    env = dict(os.environ, VARNHOLT_CONFIG=str(tmp_path / "none.toml"))
    try:
        done = subprocess.run([sys.executable, "-W", "ignore", "-c", CHILD, *names], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
        raise AssertionError(f"an import in a sub-interpreter hung: {out.splitlines()[-1:]}") from None
    assert done.returncode == 0, done.stderr[-3000:]
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines[-1] == ["main", True, "varnholt.agents.memory.constants"]
    outcomes = {(kind, name): rest for kind, name, *rest in lines[:-1] if rest != ["trying"]}
    kinds = ["legacy", "isolated"] if sys.version_info >= (3, 12) else [None]
    assert set(outcomes) == {(kind, name) for kind in kinds for name in names}
    for (kind, name), (error, message) in outcomes.items():
        if kind == "isolated":
            # refused by the runtime itself: the module declares no support for sub-interpreters
            assert error == "ImportError" and name in message, (kind, name, error, message)
        else:
            assert [error, message] == [
                "ImportError", f"{name} needs the main interpreter and cannot be imported in a sub-interpreter"], \
                (kind, name)
