import os
import subprocess
import sys

import pytest

# Chroma server and client fixtures (chroma_server, chroma_env, local_client).
pytest_plugins = ["tests.chroma_fixtures"]


# How long a child process may run before a test takes it for hung: far
# above what any child here needs, on a small machine busy with other work
# too (where loading the package's dependencies alone can take a minute).
HUNG_CHILD = 300


@pytest.fixture
def run_python(tmp_path):
    """Run a Python snippet in a fresh interpreter; returns CompletedProcess."""

    def run(code, env=None, timeout=HUNG_CHILD, cwd=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=timeout,
            cwd=cwd or tmp_path,
        )

    return run


CRASH_TEST = "tests/test_no_crash.py::test_no_crash_no_hang_no_cpp_text"


def pytest_collection_modifyitems(session, config, items):
    """The crash drivers run in the background beside the rest of the suite:
    they start as soon as the tests are collected, and their tests come last."""
    crash = [item for item in items if item.nodeid.startswith(CRASH_TEST)]
    if not crash or config.option.collectonly:
        return
    items[:] = [item for item in items if not item.nodeid.startswith(CRASH_TEST)] + crash
    crash[0].module.CrashRuns.start([item.callspec.params["name"] for item in crash])


def pytest_sessionfinish(session):
    module = sys.modules.get("tests.test_no_crash")
    if module is not None:
        module.CrashRuns.stop()


def _started(kind):
    """One fake service of `kind` for the whole session."""
    from tests.fakes.gemini import FakeGemini
    from tests.fakes.ollama import FakeOllama
    from tests.fakes.openai_compat import FakeOpenAI

    service = {"openai": FakeOpenAI, "ollama": FakeOllama, "gemini": FakeGemini}[kind]().start()
    yield service
    service.stop()


@pytest.fixture(scope="session")
def _openai_service():
    yield from _started("openai")


@pytest.fixture(scope="session")
def _ollama_service():
    yield from _started("ollama")


@pytest.fixture(scope="session")
def _gemini_service():
    yield from _started("gemini")


@pytest.fixture
def fake_openai(_openai_service):
    """A local OpenAI-compatible chat-completions service, reset for each test."""
    _openai_service.reset()
    return _openai_service


@pytest.fixture
def fake_ollama(_ollama_service):
    """A local Ollama server, reset for each test."""
    _ollama_service.reset()
    return _ollama_service


@pytest.fixture
def fake_gemini(_gemini_service, monkeypatch):
    """A local Gemini API, reset for each test; the google-genai client is pointed at it."""
    _gemini_service.reset()
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", _gemini_service.base_url)
    return _gemini_service


@pytest.fixture(autouse=True)
def _no_fact_left_in_an_outbox():
    """A caching graph wrapper made by a test lives, with its flush thread, for
    the rest of the run: a fact the test leaves in its outbox (one the test's
    graph refuses, or one whose graph the test closed) would be retried for
    every later test and reported undelivered at exit. After each test, the
    rows left in the outboxes of the wrappers it made are removed, so that
    their flush threads find nothing more to deliver."""
    stashfront = sys.modules.get("varnholt.cache.stashfront")
    before = set(getattr(getattr(stashfront, "CachingKGraph", None), "_INSTANCES", {}))
    yield
    stashfront = sys.modules.get("varnholt.cache.stashfront")
    if stashfront is None:
        return
    import duckdb

    for key, wrapper in list(stashfront.CachingKGraph._INSTANCES.items()):
        db = getattr(wrapper, "_db", None)
        if key in before or db is None:
            continue
        for _ in range(3):  # the flush thread may be updating a row at the same moment
            try:
                cur = db.cursor()
            except duckdb.Error:
                break  # a connection the test closed
            try:
                cur.execute("DELETE FROM outbox")
                break
            except duckdb.Error:
                continue
            finally:
                cur.close()


@pytest.fixture(autouse=True)
def _no_document_left_queued():
    """The same for the caching vector wrappers a test made: a document the
    test's provider refused would be retried for the rest of the run and
    reported undelivered at exit. After each test those wrappers are retired:
    their flush threads stopped (a last flush of what they hold) and taken off
    the exit register, and the wrappers forgotten, so that a later test with
    the same provider gets a wrapper of its own."""
    stashfront = sys.modules.get("varnholt.cache.stashfront")
    before = set(getattr(getattr(stashfront, "CachingVectorProvider", None), "_INSTANCES", {}))
    yield
    stashfront = sys.modules.get("varnholt.cache.stashfront")
    if stashfront is None:
        return
    table = stashfront.CachingVectorProvider._INSTANCES
    for key in [k for k in list(table) if k not in before]:
        flusher = getattr(table.pop(key), "_flusher", None)
        if flusher is None:
            continue
        flusher.stop()
        if flusher.is_alive():
            flusher.join(5)
        stashfront._EXIT_FLUSHERS[:] = [e for e in stashfront._EXIT_FLUSHERS if e[0] is not flusher]
