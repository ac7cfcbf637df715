"""Every `python -m varnholt <module>` command: `--help`, options it does not
take, and the orchestrator's command line, which must not reach memory
before its arguments are good."""
import importlib
import os
import select
import socket
import subprocess
import sys
import threading
import time
from importlib.metadata import entry_points

import pytest

from tests.chroma_fixtures import free_port

COMMANDS = sorted((e.name[len("varnholt-"):], e.value.split(":")[0])
                  for e in entry_points(group="console_scripts") if e.name.startswith("varnholt-"))


def test_every_module_with_a_command_line_is_a_command():
    assert len(COMMANDS) >= 16 and ("crewmarshal", "varnholt.agents.crewmarshal") in COMMANDS


@pytest.mark.parametrize("leaf, module", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_help_and_unknown_options(leaf, module, capsys):
    main = importlib.import_module(module)._main
    assert main(["--help"]) == 0
    out, err = capsys.readouterr()
    assert out.startswith(f"usage: python -m varnholt {leaf} [-h]") and err == ""
    assert main(["-h"]) == 0 and capsys.readouterr().out == out
    # Refused before the command runs: one line on the error stream, status 2.
    assert main(["--no-such-option"]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.splitlines() == [f"python -m varnholt {leaf}: error: unrecognized arguments: --no-such-option"
                                " (--help shows the usage)"]
    # An option is read only as written: a prefix of --help is not --help.
    assert main(["--hel"]) == 2
    assert capsys.readouterr().err.startswith(f"python -m varnholt {leaf}: error: unrecognized arguments: --hel ")
    with pytest.raises(TypeError, match="arguments must be str, not int"):
        main(["--help", 1])


@pytest.fixture
def crewmarshal(monkeypatch, tmp_path):
    """The orchestrator's module with a configuration file of the test's own
    (empty until written) and no model settings in the environment; an
    orchestrator made here fails the test."""
    from varnholt.agents import crewmarshal

    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "LLM_PROVIDER", "OLLAMA_HOST", "OLLAMA_MODEL"):
        monkeypatch.delenv(name, raising=False)
    config = tmp_path / "varnholt.toml"
    config.write_text("")
    monkeypatch.setenv("VARNHOLT_CONFIG", str(config))

    def no_orchestrator(*args, **kwargs):
        raise AssertionError("an orchestrator was made")

    monkeypatch.setattr(crewmarshal, "HierarchicalAutoGenOrchestrator", no_orchestrator)
    return crewmarshal


NO_SERVICE = ("No model service configured: LLM_PROVIDER is openai and OPENAI_API_KEY is not set "
              "(in the configuration file or the environment).\n")


@pytest.mark.parametrize("args, status, out", [
    (["--bogus", "Which", "invoices?"], 2, ""),
    (["Which", "invoices?", "--org-id"], 2, ""),
    (["--user-id", "alice"], 2, "Usage: python -m varnholt crewmarshal [--user-id U] [--org-id O] [--thread-id T] "
                                "<request>\n"),
    # Good arguments, options between the words or a request after "--":
    # read, and then the missing model service is said.
    (["Which", "--org-id", "acme", "invoices?"], 3, NO_SERVICE),
    (["--user-id", "alice", "--", "-5%", "margin?"], 3, NO_SERVICE),
])
def test_orchestrator_refuses_before_it_starts(crewmarshal, capsys, args, status, out):
    assert crewmarshal._main(args) == status
    assert capsys.readouterr().out == out


@pytest.fixture
def answering(crewmarshal, monkeypatch, fake_openai):
    """A configured model service that answers and an orchestrator that
    records what it was asked and answers at once."""
    with open(os.environ["VARNHOLT_CONFIG"], "w") as fh:
        fh.write(f'openai_api_key = "sk-test"\nopenai_base_url = "{fake_openai.base_url}"\n')
    from varnholt.vectorstores.factory import VectorStoreFactory

    monkeypatch.setattr(VectorStoreFactory, "get_provider", lambda: None)  # a store that opens
    asked = []

    class Recording:
        llm_config = {"config_list": [{"model": "gpt-test", "api_key": "sk-test"}]}
        _current_identity = {}

        def __init__(self, registry):
            pass

        def chat(self, messages, config, additional):
            asked.append((messages[-1]["content"], config["configurable"]))
            return "answered", {"plan": {}, "stages": {}}

    monkeypatch.setattr(crewmarshal, "HierarchicalAutoGenOrchestrator", Recording)
    return asked


@pytest.mark.parametrize("args, request_, identity", [
    (["Which", "--org-id", "acme", "--", "-5%"], "Which -5%", {"org_id": "acme"}),
    (["--", "a", "--user-id", "b"], "a --user-id b", {"user_id": "demo-user"}),
    (["--user-id=bob", "x", "-5", "--thread-id", "t-1", "y"], "x -5 y", {"user_id": "bob", "thread_id": "t-1"}),
])
def test_options_between_words_and_double_dash(answering, crewmarshal, capsys, args, request_, identity):
    """Options before, between or after the words; `--` ends the options
    wherever it stands, and what follows it is words."""
    assert crewmarshal._main(args) == 0
    [(asked, configurable)] = answering
    assert asked == request_ and identity.items() <= configurable.items()
    assert "Answer: answered" in capsys.readouterr().out


@pytest.mark.parametrize("args, error", [
    (["--model", "gpt-4o", "Which?"], "unrecognized arguments: --model"),
    (["--user", "bob", "Which?"], "unrecognized arguments: --user"),
    (["--org", "acme", "Which?"], "unrecognized arguments: --org"),
    (["--user-id", "", "Which?"], "argument --user-id: user_id must name exactly one folder, got ''"),
    (["--user-id", "system", "Which?"], "argument --user-id: user_id 'system' is the system user's id"),
    (["--user-id", "a/b", "Which?"], "argument --user-id: user_id must name exactly one folder, got 'a/b'"),
    (["--org-id", "a b", "Which?"], "argument --org-id: org_id 'a b' must be letters, digits, '.', '_' or '-'"),
    (["--org-id", "-x", "Which?"], "argument --org-id: expected one argument"),
    (["--thread-id", "..", "Which?"], "argument --thread-id: thread_id must name exactly one folder, got '..'"),
    (["--user-id", "b\udcffob", "Which?"], "argument --user-id: 'b\\udcffob' holds bytes that are not UTF-8"),
    (["caf\udce9?"], "argument request: 'caf\\udce9?' holds bytes that are not UTF-8"),
], ids=["model prefix", "user prefix", "org prefix", "empty user", "system user", "user path", "org blank",
        "org dash", "thread dots", "user bytes", "request bytes"])
def test_orchestrator_refuses_unusable_values(answering, crewmarshal, capsys, args, error):
    """Prefixes of options and identity values no store can use are usage
    errors: one line, status 2, and no request is made."""
    assert crewmarshal._main(args) == 2
    out, err = capsys.readouterr()
    assert out == "" and answering == []
    assert len(err.splitlines()) == 1 and err.startswith(f"python -m varnholt crewmarshal: error: {error}")
    assert err.endswith(" (--help shows the usage)\n")


def test_a_configured_organisation_is_held_to_the_same_rules(answering, crewmarshal, capsys):
    with open(os.environ["VARNHOLT_CONFIG"], "a") as fh:
        fh.write('org_id = "Acme Corp"\n')
    assert crewmarshal._main(["Which?"]) == 2
    assert capsys.readouterr().out == ("ERROR: the configured ORG_ID cannot be used (give --org-id): org_id 'Acme Corp'"
                                       " must be letters, digits, '.', '_' or '-', starting with a letter or digit\n")
    assert answering == []
    assert crewmarshal._main(["--org-id", "acme", "Which?"]) == 0 and answering[0][1]["org_id"] == "acme"


def test_a_file_name_after_double_dash(tmp_path, monkeypatch, capsys):
    from varnholt.code_gen import sourcesift

    (tmp_path / "-odd.py").write_text("import os\n")
    monkeypatch.chdir(tmp_path)
    assert sourcesift._main(["--", "-odd.py", "ignored.py"]) is None
    assert '"imports": [\n        "os"\n    ]' in capsys.readouterr().out


@pytest.mark.parametrize("settings, line", [
    ('openai_api_key = "sk-file"\nopenai_model = "gpt-file"\n', "Model service: gpt-file at the provider's default endpoint"),
    ('llm_provider = "ollama"\n[OLLAMA]\nhost = "http://127.0.0.1:9"\nmodel = "llama3"\n',
     "Model service: llama3 at http://127.0.0.1:9"),
    ('llm_provider = "grok"\n',
     "ERROR: the model service cannot be used: Unsupported AutoGen provider 'grok'. Provide llm_config explicitly."),
], ids=["openai key in the file", "ollama in the file", "unsupported"])
def test_model_service_follows_the_configuration_file(crewmarshal, capsys, settings, line):
    """`--model-service` answers what a request would go to, as the
    orchestrator resolves it: the configuration file counts as much as the
    environment (3: none configured, 4: one the orchestrator refuses)."""
    with open(os.environ["VARNHOLT_CONFIG"], "w") as fh:
        fh.write(settings)
    assert crewmarshal._main(["--model-service"]) == (4 if line.startswith("ERROR") else 0)
    assert capsys.readouterr().out == line + "\n"


@pytest.mark.parametrize("settings, service", [
    ('openai_api_key = "sk-test"\nopenai_base_url = "http://127.0.0.1:{port}/v1"\n',
     "gpt-4o-mini at http://127.0.0.1:{port}/v1"),
    ('llm_provider = "ollama"\n[OLLAMA]\nhost = "http://127.0.0.1:{port}"\nmodel = "llama3"\n',
     "llama3 at http://127.0.0.1:{port}"),
], ids=["openai", "ollama"])
def test_a_model_service_that_does_not_answer_is_found_before_the_request(crewmarshal, capsys, settings, service):
    """Nothing listens at the configured address: the service's line and one
    error line, status 4, before an orchestrator (and memory) is made."""
    port = free_port()
    with open(os.environ["VARNHOLT_CONFIG"], "w") as fh:
        fh.write(settings.format(port=port))
    service = service.format(port=port)
    assert crewmarshal._main(["Which", "invoices?"]) == 4
    out, err = capsys.readouterr()
    assert out.splitlines()[0] == f"Model service: {service}" and err == ""
    assert out.splitlines()[1].startswith(f"ERROR: the model service does not answer ({service}): ConnectError: ")
    assert len(out.splitlines()) == 2


@pytest.fixture
def replying():
    """A service that answers one request with a 404 (the head, then its body
    a moment later): whole, or broken off. `ends()` waits for it and says,
    of a whole reply, whether the client "waited" for the body or was "gone"."""
    listener = socket.create_server(("127.0.0.1", 0))
    ends = []

    def serve(whole):
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n" % (2 if whole else 100000))
            time.sleep(0.05)
            if whole:
                gone = select.select([conn], [], [], 0)[0] and conn.recv(1, socket.MSG_PEEK) == b""
                ends.append("gone" if gone else "waited")
            conn.sendall(b"{}" if whole else b"{")
            if whole:
                while conn.recv(65536):
                    pass

    def start(whole):
        server = threading.Thread(target=serve, args=(whole,), daemon=True)
        server.start()
        return f"http://127.0.0.1:{listener.getsockname()[1]}/v1", lambda: server.join(30) or ends

    yield start
    listener.close()


@pytest.mark.parametrize("whole", [True, False], ids=["whole body", "broken-off body"])
def test_any_reply_of_the_model_service_answers(answering, crewmarshal, capsys, replying, whole):
    """Any reply answers the check made before the request; a short body is
    read to its end (a connection closed with it unread is reset)."""
    url, ends = replying(whole)
    with open(os.environ["VARNHOLT_CONFIG"], "w") as fh:
        fh.write(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    assert crewmarshal._main(["Which", "invoices?"]) == 0, capsys.readouterr().out
    assert [asked for asked, _ in answering] == ["Which invoices?"]
    assert ends() == (["waited"] if whole else [])


def test_a_vector_store_that_cannot_be_opened_is_found_before_the_request(crewmarshal, capsys, monkeypatch,
                                                                          fake_openai, tmp_path):
    """The FAISS provider's folder was never made: one line, status 5, before
    an orchestrator is made."""
    from varnholt.vectorstores.providers.densestore import FAISSVectorStoreProvider

    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")  # the FAISS provider's embeddings read the environment
    monkeypatch.setenv("OPENAI_BASE_URL", fake_openai.base_url)
    folder = tmp_path / "faiss_index"
    monkeypatch.setenv("VECTORSTORE_PROVIDER", "faiss")
    monkeypatch.setenv("FAISS_INDEX_PATH", str(folder))
    assert crewmarshal._main(["Which", "invoices?"]) == 5
    out, err = capsys.readouterr()
    assert out.splitlines()[1:] == [f"ERROR: the vector store cannot be opened: RuntimeError: FAISS index not found at "
                                    f"'{folder}'. Initialize the index with real data before use."]
    assert err == "" and not folder.exists()


def test_goal_decomposer_without_a_key_says_so(tmp_path):
    done = run(["aimsplitter"], tmp_path)
    assert (done.returncode, done.stderr) == (3, "")
    assert done.stdout == "ERROR: the chat model cannot be made: OPENAI_API_KEY must be provided for OpenAI LLM.\n"


def run(args, tmp_path, **env):
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith(("VARNHOLT_", "OPENAI_", "OLLAMA_", "LLM_", "CHROMA", "DATA_DIR", "CACHE_DIR"))}
    clean.update(DATA_DIR=str(tmp_path / "data"), CACHE_DIR=str(tmp_path / "cache"), ANONYMIZED_TELEMETRY="False",
                 CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"), CHROMA_EMBEDDING="hash", **env)
    return subprocess.run([sys.executable, "-m", "varnholt", *args], capture_output=True, text=True, env=clean,
                          cwd=tmp_path, timeout=120)


def test_orchestrator_help_touches_nothing(tmp_path):
    """`--help` answers with the options and makes nothing under the data,
    cache or Chroma folders: it is not a request."""
    done = run(["crewmarshal", "--help"], tmp_path, OPENAI_API_KEY="sk-test", OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    assert done.returncode == 0, done.stdout + done.stderr
    for option in ("--user-id U", "--org-id O", "--thread-id T", "--model-service", "request"):
        assert option in done.stdout
    assert os.listdir(tmp_path) == []


def test_bytes_that_are_not_utf8_are_refused_before_anything_is_written(tmp_path):
    """Arguments as the system hands them over: bytes that are not UTF-8 in
    an identity or the request end in one line, not a traceback."""
    env = dict(OPENAI_API_KEY="sk-test", OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    for args in (["crewmarshal", "--user-id", b"b\xffob", "Which?"], ["crewmarshal", b"caf\xe9?"]):
        done = run(args, tmp_path, **env)
        assert done.returncode == 2 and done.stdout == ""
        assert done.stderr.count("\n") == 1 and "holds bytes that are not UTF-8" in done.stderr
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("leaf", [c[0] for c in COMMANDS])
def test_a_usage_error_is_one_line_without_keys(leaf, tmp_path):
    """Without any key in the environment, a usage error is the one line:
    nothing a command imports for its work speaks first."""
    done = run([leaf, "--bogus"], tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [f"python -m varnholt {leaf}: error: unrecognized arguments: --bogus"
                                        " (--help shows the usage)"]


def test_orchestrator_help_without_a_key_is_the_usage_alone(tmp_path):
    """The memory tiers are imported when an orchestrator is made (or their
    names are read), not for `--help`: the thread tier's notice about its
    embeddings (no OPENAI_API_KEY) comes only when they load."""
    done = run(["crewmarshal", "--help"], tmp_path)
    assert done.returncode == 0 and done.stderr == "" and done.stdout.startswith("usage: ")
    probe = ("import sys, varnholt.agents.crewmarshal as c\n"
             "tiers = [m for m in sys.modules if m.startswith('varnholt.agents.memory.') and 'recall' in m]\n"
             "assert tiers == [], tiers\n"
             "from varnholt.agents.crewmarshal import Personrecall\n"
             "assert Personrecall.__module__ == 'varnholt.agents.memory.personrecall'\n"
             "assert 'varnholt.agents.memory.convorecall' not in sys.modules\n"
             "from varnholt.registry.tool_registry import ToolRegistry\n"
             "c.HierarchicalAutoGenOrchestrator(ToolRegistry(), llm_config={'config_list': [\n"
             "    {'model': 'gpt-4o-mini', 'api_key': 'sk-test', 'base_url': 'http://127.0.0.1:9/v1'}]})\n"
             "print(c.Convorecall is sys.modules['varnholt.agents.memory.convorecall'].Convorecall)\n")
    clean = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=clean, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0 and done.stdout == "True\n", done.stderr
    assert "falling back to simple hash embeddings for Convorecall" in done.stderr


def test_dispatcher_lists_the_commands(tmp_path):
    done = run(["--help"], tmp_path)
    assert done.returncode == 0 and done.stdout.startswith("usage: python -m varnholt <module>")
    assert "crewmarshal" in done.stdout and "sourcesift" in done.stdout
    done = run(["nosuchmodule"], tmp_path)
    assert done.returncode == 2 and len(done.stderr.splitlines()) == 1
