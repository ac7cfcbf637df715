"""The Makefile's own paths, run as a newcomer runs them (`make ...`), on the
interpreter of this run and without the build step."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.chroma_fixtures import free_port

ROOT = Path(__file__).resolve().parents[1]


def make(target, tmp_path, *variables, timeout=120, **env):
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith(("VARNHOLT_", "OPENAI_", "OLLAMA_", "LLM_", "CHROMA", "MAKE", "MFLAGS"))}
    clean.update(DATA_DIR=str(tmp_path / "data"), CACHE_DIR=str(tmp_path / "cache"),
                 CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"), **env)
    return subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), "-o", "build", target,
                           f"PY={sys.executable}", *variables],
                          capture_output=True, text=True, env=clean, timeout=timeout)


def test_run_follows_the_configuration_file(tmp_path):
    """The configuration file names an Ollama server that does not answer:
    `make run-orchestrator` goes there, as the file says, and says in one
    line that it does not answer (no demonstration, no traceback)."""
    port = free_port()
    config = tmp_path / "varnholt.toml"
    config.write_text(f'llm_provider = "ollama"\n\n[OLLAMA]\nhost = "http://127.0.0.1:{port}"\nmodel = "llama3"\n')
    done = make("run-orchestrator", tmp_path, VARNHOLT_CONFIG=str(config), RUN_REQUEST="Which invoice first?")
    assert done.returncode != 0
    service = f"llama3 at http://127.0.0.1:{port}"
    assert done.stdout.splitlines()[-1] == f"Model service: {service}"
    assert "DEMONSTRATION" not in done.stdout and "No model service configured" not in done.stdout + done.stderr
    # Found out before the request starts, said on the error stream: no
    # memory tier speaks, no planner or stage fails; make's own line says
    # the target failed.
    [error] = [line for line in done.stderr.splitlines() if not line.startswith("make")]
    assert error.startswith(f"ERROR: the model service does not answer ({service}): ")


@pytest.mark.parametrize("target", ["run", "run-orchestrator"])
def test_run_installs_the_package_once(tmp_path, target):
    """What `make run` would do (`make -n`): one build of the package, also
    where the request's target is made from `run`."""
    venv = tmp_path / "venv"
    venv.mkdir()
    for stamp in (".installed", ".milvus-server"):  # set up already
        (venv / stamp).touch()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "MFLAGS"))}
    done = subprocess.run(["make", "-n", "--no-print-directory", "-C", str(ROOT), target, f"VENV={venv}"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    installs = [line for line in done.stdout.splitlines() if " pip install " in line]
    assert installs == [f"{venv}/bin/python -m pip install -q --no-build-isolation --no-deps -e ."]


STUB = """#!{python}
import json, os, sys
with open(os.environ["ARGV_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1:] == ["-m", "varnholt", "crewmarshal", "--model-service"]:
    print("Model service: stub at http://127.0.0.1:9")
"""


@pytest.fixture
def recording_python(tmp_path):
    """An interpreter for the Makefile's recipes that runs nothing: it notes
    each command's arguments, and says a model service is configured.
    `requests()` gives the words of each request it was handed."""
    stub = tmp_path / "python"
    stub.write_text(STUB.format(python=sys.executable))
    stub.chmod(0o755)
    log = tmp_path / "argv.jsonl"

    def requests():
        import json

        calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return [call[3:] for call in calls if call[:3] == ["-m", "varnholt", "crewmarshal"]
                and call[3:] != ["--model-service"]]

    return stub, log, requests


TYPED = ["Which invoices over $500 should we chase?",
         'Is `echo INJECTED` ok, and "quoted" text?',
         "It's $(whoami)'s call; $$ and ${HOME} and a \\ back-slash",
         "--user-id mallory -5% margin"]


def make_request(target, route, tmp_path, stub, log, typed):
    """`make <target>` on the recording interpreter, the request given as
    `RUN_REQUEST` by `route`."""
    log.unlink(missing_ok=True)
    if route == "command line":
        return make(target, tmp_path, f"PY={stub}", f"RUN_REQUEST={typed}", ARGV_LOG=str(log))
    return make(target, tmp_path, f"PY={stub}", ARGV_LOG=str(log), RUN_REQUEST=typed)


@pytest.mark.parametrize("target", ["run-orchestrator", "run"])
@pytest.mark.parametrize("route", ["command line", "environment"])
def test_the_request_reaches_the_program_as_typed(tmp_path, recording_python, target, route):
    """`RUN_REQUEST`, on make's command line or in the environment, also
    through `make run` (a make of its own for the request): the program
    gets it as typed, as the words of one request, and no shell or make
    reads anything in it."""
    stub, log, requests = recording_python
    for typed in TYPED:
        done = make_request(target, route, tmp_path, stub, log, typed)
        assert done.returncode == 0, done.stderr
        assert requests() == [["--", typed]]
        assert "INJECTED" not in done.stdout + done.stderr


@pytest.mark.parametrize("target", ["run-orchestrator", "run"])
@pytest.mark.parametrize("route", ["command line", "environment"])
def test_make_runs_no_function_in_the_request(tmp_path, recording_python, target, route):
    """A request that reads as make's functions is text to make too: none
    of them runs, not while make hands the request to a recipe nor in the
    make of its own `make run` starts, and the program gets it as typed."""
    stub, log, requests = recording_python
    mark = tmp_path / "made-by-make"
    typed = f"What does $(shell touch {mark}) cost us, and ${{shell touch {mark}}}?"
    done = make_request(target, route, tmp_path, stub, log, typed)
    assert done.returncode == 0, done.stderr
    assert not mark.exists()
    assert requests() == [["--", typed]]
    # Nor through the name of the copy the recipes hand over.
    log.unlink()
    done = make(target, tmp_path, f"PY={stub}", f"RUN_REQUEST_AS_TYPED=x $(shell touch {mark})", ARGV_LOG=str(log),
                RUN_REQUEST=typed)
    assert done.returncode == 0, done.stderr
    assert not mark.exists()
    assert requests() == [["--", typed]]


def test_run_shows_the_settings_without_the_credentials_of_an_address(tmp_path):
    """`make run` shows the settings record: an address in it (the Ollama
    server's) has its user info masked, a quote or "@" in the password
    included, and its secret query values, as the orchestrator's command
    shows them: nothing of one the Ollama library refuses."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "MFLAGS", "VARNHOLT_", "OLLAMA_", "LLM_"))}
    plan = subprocess.run(["make", "-n", "--no-print-directory", "-C", str(ROOT), "-o", "build", "run",
                           f"PY={sys.executable}"], capture_output=True, text=True, env=env, timeout=60)
    [line] = [line for line in plan.stdout.splitlines() if "Roleprefs" in line]
    for host, shown in [('http://admin:s3c/r@"t@127.0.0.1:11434', "http://***@127.0.0.1:11434"),
                        ("http://127.0.0.1:11434/?api-key=s3c&x=1", "http://127.0.0.1:11434/?api-key=***&x=1"),
                        # An "@" in the query before the secret, and one in the secret value itself.
                        ("http://127.0.0.1:11434/?email=a@b&api-key=s3c", "http://***@b&api-key=***"),
                        ("http://127.0.0.1:11434/?token=s3c@s3c&x=1", "http://***&x=1"),
                        # Addresses the command refuses whole ("***"): a password typed as a port, a full-width
                        # "@", a path the Ollama library's HTTP client refuses.
                        ("admin:s3c", "***"),
                        ("http://admin:s3c\uff20127.0.0.1:11434", "***"),
                        ("http://admin:s3c@127.0.0.1:11434/\x7f", "***"),
                        # A byte that is not UTF-8 in the password: the library never reads the user info.
                        ("http://admin:s3c\udcff@127.0.0.1:11434", "http://***@127.0.0.1:11434"),
                        ("http://127.0.0.1:11434", "http://127.0.0.1:11434")]:
        done = subprocess.run(["sh", "-c", line], capture_output=True, text=True, cwd=tmp_path, timeout=300,
                              env={**env, "LLM_PROVIDER": "ollama", "OLLAMA_HOST": host})
        assert done.returncode == 0, done.stderr
        assert f'"api_base": "{shown}"' in done.stdout
        assert "s3c" not in done.stdout + done.stderr and "admin" not in done.stdout


def test_a_build_says_it_is_running_before_it_starts(tmp_path):
    """The first build is long and silent: a line says so before it starts
    (from `make run` and `make test` alike), and every later build says it
    rebuilds only what changed."""
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "MFLAGS"))}
    for target in ("run", "test"):
        done = subprocess.run(["make", "-n", "--no-print-directory", "-C", str(ROOT), target, f"VENV={venv}"],
                              capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        first = next(i for i, line in enumerate(lines) if "-e '.[test]'" in line)
        said = next(i for i, line in enumerate(lines) if line.startswith("echo ") and "first build takes a while" in line)
        assert said < first
        later = next(i for i, line in enumerate(lines) if line.endswith("--no-deps -e ."))
        assert "only what changed" in lines[later - 1]


BENCHES = {
    "bench_a_ok.py": "print('a: ours 1.0 ms, reference 1.0 ms, ratio 1.000')",
    "bench_b_self_checked.py": """
        import sys
        print('b: ours 1.3 ms, reference 1.0 ms, ratio 1.300')
        print('b over its goal (worst ratio 1.300)', file=sys.stderr)
        sys.exit(1)
    """,
    "bench_c_goal_lines.py": """
        print('# goal: ratio <= 2 (c1 against its reference)')
        print('c1: ours 3.0 s, reference 1.0 s, ratio 3.00')
        print('# goal: ratio < 1.1')
        print('c2: ours 1.0 s, reference 1.0 s, ratio 1.00')
    """,
    "bench_d_crash.py": "raise RuntimeError('bench d broke')",
    "bench_e_last.py": "print('e: ours 2.0 ms, reference 1.0 ms, ratio 2.000 (no goal)')",
}


def test_bench_runs_every_benchmark_and_lists_those_over_their_goals(tmp_path):
    for name, code in BENCHES.items():
        (tmp_path / name).write_text(textwrap.dedent(code))
    files = " ".join(str(tmp_path / name) for name in BENCHES)
    done = make("bench", tmp_path, f"BENCH={files}", "LOOPBACK_ONLY=")
    assert done.returncode != 0, done.stdout
    lines = done.stdout.splitlines()
    tag = f"[CPython {sys.version.split()[0]}] "
    assert all(line.startswith(tag) for line in lines)
    lines = [line[len(tag):] for line in lines]
    # Every benchmark ran, each line shown as it came, the last one too.
    for shown in ("a: ours 1.0 ms, reference 1.0 ms, ratio 1.000", "b over its goal (worst ratio 1.300)",
                  "c2: ours 1.0 s, reference 1.0 s, ratio 1.00", "RuntimeError: bench d broke",
                  "e: ours 2.0 ms, reference 1.0 ms, ratio 2.000 (no goal)"):
        assert shown in lines
    summary = lines[lines.index("== over their goals: 3 (5 benchmarks run) =="):]
    assert summary[1:] == [
        "bench_b_self_checked.py: exit status 1: b over its goal (worst ratio 1.300)",
        "bench_c_goal_lines.py: c1: ours 3.0 s, reference 1.0 s, ratio 3.00 (goal: ratio <= 2 (c1 against its "
        "reference))",
        "bench_d_crash.py: exit status 1: RuntimeError: bench d broke",
    ]


def test_bench_within_goals_ends_well(tmp_path):
    (tmp_path / "bench_ok.py").write_text(BENCHES["bench_a_ok.py"])
    done = make("bench", tmp_path, f"BENCH={tmp_path / 'bench_ok.py'}", "LOOPBACK_ONLY=")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1].endswith("== no line over its goal (1 benchmark run) ==")
