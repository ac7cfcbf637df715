"""Every `python -m varnholt <module>` command: `--help`, options it does not
take, and the orchestrator's command line, which must not reach memory
before its arguments are good."""
import argparse
import importlib
import os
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


TAKE_WORDS = {"crewmarshal", "sourcesift", "sourcejudge"}


@pytest.mark.parametrize("leaf, module", [c for c in COMMANDS if c[0] not in TAKE_WORDS],
                         ids=[c[0] for c in COMMANDS if c[0] not in TAKE_WORDS])
@pytest.mark.parametrize("argv", [["x"], ["x", "--bogus", "y"], ["--", "x"], ["-5% margin"]])
def test_a_command_without_words_shows_what_was_typed(leaf, module, argv, capsys):
    assert importlib.import_module(module)._main(argv) == 2
    assert capsys.readouterr().err == (f"python -m varnholt {leaf}: error: unrecognized arguments: {' '.join(argv)}"
                                       " (--help shows the usage)\n")


def test_a_command_without_words_takes_a_closing_double_dash(capsys, monkeypatch, tmp_path):
    """`--` ends the options wherever it stands, also where nothing follows
    it: the command runs as without it."""
    from varnholt.utils import config

    (tmp_path / "varnholt.toml").write_text('org_id = "acme"\n')
    monkeypatch.setenv("VARNHOLT_CONFIG", str(tmp_path / "varnholt.toml"))
    expected = config._main([])
    out = capsys.readouterr()
    assert config._main(["--"]) == expected and capsys.readouterr() == out and out.err == ""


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


@pytest.mark.parametrize("args, status, err", [
    (["--bogus", "Which", "invoices?"], 2, None),
    (["Which", "invoices?", "--org-id"], 2, None),
    (["--user-id", "alice"], 2, None),
    # Good arguments, options between the words or a request after "--":
    # read, and then the missing model service is said (on the error stream).
    (["Which", "--org-id", "acme", "invoices?"], 3, NO_SERVICE),
    (["--user-id", "alice", "--", "-5%", "margin?"], 3, NO_SERVICE),
])
def test_orchestrator_refuses_before_it_starts(crewmarshal, capsys, args, status, err):
    assert crewmarshal._main(args) == status
    out, said = capsys.readouterr()
    assert out == "" and (err is None or said == err)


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
    (["--user-id=--", "x", "--thread-id=--"], "x", {"user_id": "--", "thread_id": "--"}),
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
    (["--org-id", "a b", "Which?"], "argument --org-id: Organisation id 'a b' cannot name a Chroma collection: "
                                    "use 1 to 465 letters, digits, '.', '_' or '-', starting with a letter or digit"),
    (["--org-id", "-x", "Which?"], "argument --org-id: expected one argument"),
    (["--org-id", "a..b", "Which?"], "argument --org-id: Organisation id 'a..b' cannot name a Chroma collection"),
    (["--org-id=--", "Which?"], "argument --org-id: Organisation id '--' cannot name a Chroma collection"),
    (["--thread-id", "..", "Which?"], "argument --thread-id: thread_id must name exactly one folder, got '..'"),
    (["--user-id", "b\udcffob", "Which?"], "argument --user-id: 'b\\udcffob' holds bytes that are not UTF-8"),
    (["caf\udce9?"], "argument request: 'caf\\udce9?' holds bytes that are not UTF-8"),
], ids=["model prefix", "user prefix", "org prefix", "empty user", "system user", "user path", "org blank",
        "org dash", "org dots", "org double dash", "thread dots", "user bytes", "request bytes"])
def test_orchestrator_refuses_unusable_values(answering, crewmarshal, capsys, args, error):
    """Prefixes of options and identity values no store can use are usage
    errors: one line, status 2, and no request is made."""
    assert crewmarshal._main(args) == 2
    out, err = capsys.readouterr()
    assert out == "" and answering == []
    assert len(err.splitlines()) == 1 and err.startswith(f"python -m varnholt crewmarshal: error: {error}")
    assert err.endswith(" (--help shows the usage)\n")


@pytest.mark.parametrize("org", ["Acme Corp", "acme..eu"])
def test_a_configured_organisation_is_held_to_the_same_rules(answering, crewmarshal, capsys, org):
    with open(os.environ["VARNHOLT_CONFIG"], "a") as fh:
        fh.write(f'org_id = "{org}"\n')
    assert crewmarshal._main(["Which?"]) == 2
    assert capsys.readouterr() == ("", f"ERROR: the configured ORG_ID cannot be used (give --org-id): Organisation id "
                                       f"'{org}' cannot name a Chroma collection: use 1 to 465 letters, digits, '.', "
                                       "'_' or '-', starting with a letter or digit, without '..'\n")
    assert answering == []
    assert crewmarshal._main(["--org-id", "acme", "Which?"]) == 0 and answering[0][1]["org_id"] == "acme"


def plain_argparse(argv):
    """The orchestrator's options on a parser of argparse's own, read by it
    alone: (request, user id, organisation id, thread id), or its status."""
    parser = argparse.ArgumentParser(prog="plain", allow_abbrev=False)
    parser.add_argument("--user-id", default="demo-user")
    parser.add_argument("--org-id")
    parser.add_argument("--thread-id", default="demo-thread")
    parser.add_argument("--model-service", action="store_true")
    parser.add_argument("request", nargs="*")
    try:
        read = parser.parse_args(argv)
    except SystemExit as e:
        return e.code
    return " ".join(read.request), read.user_id, read.org_id, read.thread_id


@pytest.mark.parametrize("argv", [
    ["--user-id", "alice", "--org-id", "acme", "Compare", "-5% margin", "with", "last", "year"],
    ["Compare", "-5% margin"], ["-5% margin", "Compare"], ["-5% margin", "--user-id", "bob"],
    ["--user-id x y"], ["--user-id=x y", "z"], ["-x y", "z"], ["a", "-h y"],
    ["x", "-5", "y"], ["-5", "x"], ["-.5", "x"], ["x", "-1.5e3"], ["x", "-5%"],
    ["-", "a"], ["a b", "c"], ["--user-id", "-5% x", "a"], ["--user-id=-5", "a"],
    ["--org-id=acme", "a", "b"], ["--thread-id", "t", "--", "--user-id", "b"], ["a", "--", "-x", "--", "y"],
    ["--", "-"], ["--user-id", "--", "a"], ["--org-id", "-x", "a"], ["a", "--bogus"], ["a", "--user-id"],
], ids=repr)
def test_words_are_read_as_argparse_reads_them(answering, crewmarshal, capsys, argv):
    """Where argparse alone reads the arguments, the command reads them the
    same: the same words, in the order typed, and the same options, or the
    same refusal."""
    plain = plain_argparse(argv)
    capsys.readouterr()
    status = crewmarshal._main(argv)
    if isinstance(plain, int) or plain[0] == "":
        assert status == (plain if isinstance(plain, int) else 2) and answering == []
    else:
        assert status == 0
        [(request_, configurable)] = answering
        assert (request_, configurable["user_id"], configurable.get("org_id"), configurable["thread_id"]) == plain


@pytest.mark.parametrize("words", [[""], ["  "], ["", "\t"]], ids=repr)
def test_a_request_of_no_text_is_no_request(answering, crewmarshal, capsys, monkeypatch, words):
    """No words, or words of no text: a usage error on the error stream, with
    the program named as it was started and every option."""
    monkeypatch.setattr(sys, "argv", ["/some/bin/varnholt-crewmarshal"])
    monkeypatch.setenv("COLUMNS", "200")  # the usage on one line
    assert crewmarshal._main(["--user-id", "alice", *words]) == 2
    out, err = capsys.readouterr()
    assert out == "" and answering == []
    assert err.splitlines() == [
        "usage: varnholt-crewmarshal [-h] [--user-id U] [--org-id O] [--thread-id T] [--model-service] [request ...]",
        "varnholt-crewmarshal: error: no request: give the request's words (or --model-service) (--help shows the"
        " usage)"]


@pytest.mark.parametrize("argv", [["--", "-odd.py", "ignored.py"], ["-odd copy.py", "ignored.py"],
                                  ["-odd copy.py", "-other copy.py"]], ids=repr)
def test_the_file_named_first_is_read(tmp_path, monkeypatch, capsys, argv):
    from varnholt.code_gen import sourcesift

    (tmp_path / argv[-2]).write_text("import os\n")
    (tmp_path / argv[-1]).write_text("import sys\n")
    monkeypatch.chdir(tmp_path)
    assert sourcesift._main(argv) is None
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
    # A line that says why the command fails is on the error stream.
    assert capsys.readouterr() == (("", line + "\n") if line.startswith("ERROR") else (line + "\n", ""))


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
    assert out == f"Model service: {service}\n"
    assert err.startswith(f"ERROR: the model service does not answer ({service}): ConnectError: ")
    assert len(err.splitlines()) == 1


@pytest.fixture
def replying():
    """A service that answers one request with a 404 (the head, then its body
    a moment later): whole, or broken off. `ends()` waits for it and says,
    of a whole reply, whether the client "waited" for the body or was "gone"
    (the client may leave once the head has come: the body is not sent then)."""
    listener = socket.create_server(("127.0.0.1", 0))
    ends = []

    def serve(whole):
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n" % (2 if whole else 100000))
            time.sleep(0.05)
            if whole:
                # (No select(): a whole suite's process may hold descriptors past its limit.)
                try:
                    gone = conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
                except BlockingIOError:
                    gone = False
                except ConnectionResetError:
                    gone = True
                ends.append("gone" if gone else "waited")
            try:
                conn.sendall(b"{}" if whole else b"{")
                if whole:
                    while conn.recv(65536):
                        pass
            except OSError:
                pass

    def start(whole):
        server = threading.Thread(target=serve, args=(whole,), daemon=True)
        server.start()
        return f"http://127.0.0.1:{listener.getsockname()[1]}/v1", lambda: server.join(30) or ends

    yield start
    listener.close()


@pytest.mark.parametrize("whole", [True, False], ids=["whole body", "broken-off body"])
def test_any_reply_of_the_model_service_answers(answering, crewmarshal, capsys, replying, whole):
    """Any reply answers the check made before the request, whatever becomes
    of its body: the head is the answer."""
    url, ends = replying(whole)
    with open(os.environ["VARNHOLT_CONFIG"], "w") as fh:
        fh.write(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    assert crewmarshal._main(["Which", "invoices?"]) == 0, capsys.readouterr().out
    assert [asked for asked, _ in answering] == ["Which invoices?"]
    assert len(ends()) == (1 if whole else 0)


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
    assert len(out.splitlines()) == 1 and out.startswith("Model service: ")
    assert err.splitlines() == [f"ERROR: the vector store cannot be opened: RuntimeError: FAISS index not found at "
                                f"'{folder}'. Initialize the index with real data before use."]
    assert not folder.exists()


def test_goal_decomposer_without_a_key_says_so(tmp_path):
    done = run(["aimsplitter"], tmp_path)
    assert (done.returncode, done.stdout) == (3, "")
    assert done.stderr == "ERROR: the chat model cannot be made: OPENAI_API_KEY must be provided for OpenAI LLM.\n"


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


@pytest.mark.parametrize("args, env, err", [
    (["--org-id", "a..b"], {}, "python -m varnholt crewmarshal: error: argument --org-id: Organisation id 'a..b' "
                               "cannot name a Chroma collection"),
    ([], {"ORG_ID": "acme..eu"}, "ERROR: the configured ORG_ID cannot be used (give --org-id): Organisation id "
                                 "'acme..eu' cannot name a Chroma collection"),
], ids=["option", "configured"])
def test_an_organisation_no_collection_can_be_named_after_is_refused_first(tmp_path, args, env, err):
    """The organisation's Chroma collections are named after it: an id
    Chroma would refuse ends the command in one line (on the error stream)
    before anything runs."""
    done = run(["crewmarshal", *args, "Which", "invoices?"], tmp_path, OPENAI_API_KEY="sk-test",
               OPENAI_BASE_URL="http://127.0.0.1:9/v1", **env)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(err) and done.stderr.count("\n") == 1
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
