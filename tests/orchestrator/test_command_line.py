"""`python -m varnholt crewmarshal`: the check of the model service made
before a request (one deadline, the request's own), what its lines show of
the service's address, and a configured organisation that is not text."""
import errno
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from tests.chroma_fixtures import free_port


@pytest.fixture
def command(monkeypatch, tmp_path):
    """The orchestrator's command line with a configuration file of the
    test's own (`configure(text)`), a vector store that opens and an
    orchestrator that answers at once; `asked` holds the requests made."""
    from varnholt.agents import crewmarshal
    from varnholt.vectorstores.factory import VectorStoreFactory

    for name in list(os.environ):
        if name.startswith(("OPENAI_", "LLM_", "OLLAMA_", "ORG_ID", "VARNHOLT_")):
            monkeypatch.delenv(name)
    config = tmp_path / "varnholt.toml"
    config.write_text("")
    monkeypatch.setenv("VARNHOLT_CONFIG", str(config))
    monkeypatch.setattr(VectorStoreFactory, "get_provider", lambda: None)
    asked = []

    class Answering:
        _current_identity = {}

        def __init__(self, registry):
            pass

        def chat(self, messages, config, additional):
            asked.append(messages[-1]["content"])
            return "answered", {"plan": {}, "stages": {}}

    monkeypatch.setattr(crewmarshal, "HierarchicalAutoGenOrchestrator", Answering)
    crewmarshal.configure = config.write_text
    crewmarshal.asked = asked
    yield crewmarshal
    del crewmarshal.configure, crewmarshal.asked


def slow_head(conn, said):
    """Answers, once it has thought for longer than a read is usually given."""
    time.sleep(12)
    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}")


def trickled_head(conn, said):
    """A head that never ends: a byte of a header every 0.1 s (for 30 s)."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Pad: ")
    for _ in range(300):
        conn.sendall(b"x")
        time.sleep(0.1)


def trickled_body(conn, said):
    """A whole head, then a long body a byte every 0.1 s (for 30 s); says
    whether the client left while it was still being sent."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    try:
        for _ in range(300):
            conn.sendall(b"x")
            time.sleep(0.1)
    except OSError:
        said.append("left")
        return
    said.append("held to the end")


@pytest.fixture
def peer():
    """A model service that serves one connection as `behaviour` says:
    `start(behaviour)` gives its URL and a function that waits for it to end
    and returns what it said."""
    listener = socket.create_server(("127.0.0.1", 0))
    said = []

    def serve(behaviour):
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            try:
                behaviour(conn, said)
            except OSError:
                pass

    def start(behaviour):
        server = threading.Thread(target=serve, args=(behaviour,), daemon=True)
        server.start()
        return f"http://127.0.0.1:{listener.getsockname()[1]}/v1", lambda: server.join(60) or said

    yield start
    listener.close()


@pytest.mark.parametrize("behaviour, timeout, status, said", [
    (slow_head, None, 0, []),
    (trickled_head, "2", 4, []),
    (trickled_body, "2", 0, ["left"]),
], ids=["slow to answer", "head trickled", "body trickled"])
def test_the_check_waits_as_long_as_the_request_would_and_no_longer(command, capsys, peer, monkeypatch,
                                                                   behaviour, timeout, status, said):
    """The check's one bound is the request's own (LLM_TIMEOUT, default 120
    s), for the whole check: a service slow to answer its first request is
    waited for, a head that never ends is cut at the deadline, and once the
    head has come the body is not read."""
    url, ended = peer(behaviour)
    command.configure(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    if timeout:
        monkeypatch.setenv("LLM_TIMEOUT", timeout)
    assert command._main(["Which", "invoices?"]) == status
    out, err = capsys.readouterr()
    assert out.splitlines()[0] == f"Model service: gpt-4o-mini at {url}"
    if status:
        assert err == (f"ERROR: the model service does not answer (gpt-4o-mini at {url}): TimeoutError: no answer "
                       f"within {timeout} s (LLM_TIMEOUT)\n")
        assert command.asked == []
    else:
        assert command.asked == ["Which invoices?"] and "Answer: answered" in out
    assert ended() == said


def free_loopback_address(kind, port):
    """A socket of `kind` bound to `port` at a random 127.x.y.z address (not
    127.0.0.1) that nothing else holds: runs side by side never collide."""
    for _ in range(100):
        address = f"127.{random.randrange(256)}.{random.randrange(256)}.{random.randrange(2, 255)}"
        sock = socket.socket(socket.AF_INET, kind)
        try:
            sock.bind((address, port))
        except OSError as e:
            sock.close()
            if e.errno == errno.EADDRINUSE:
                continue
            if e.errno == errno.EACCES:
                pytest.skip(f"no local nameserver may be run here: {e}")
            raise
        return sock
    raise AssertionError("no free loopback address found in 100 tries")


@pytest.fixture
def nameserver(tmp_path):
    """`start(answered)`: a local nameserver that answers the first
    `answered` queries (a name is 127.0.0.1, and has no IPv6 address), then
    never again; a resolver configuration naming it (waiting 30 s for an
    answer) and the list of queries it received."""
    started = []

    def start(answered):
        udp = free_loopback_address(socket.SOCK_DGRAM, 53)
        queries, stop = [], threading.Event()

        def listen():
            while not stop.is_set():
                try:
                    data, peer = udp.recvfrom(4096)
                except TimeoutError:
                    continue
                queries.append(data)
                if len(queries) > answered:
                    continue
                question = data[12:data.index(b"\0", 12) + 5]
                answers = b""
                if struct.unpack(">H", question[-4:-2])[0] == 1:  # A
                    answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
                udp.sendto(data[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, int(bool(answers)), 0, 0) + question +
                           answers, peer)

        udp.settimeout(0.2)
        listener = threading.Thread(target=listen, daemon=True)
        listener.start()
        started.append((udp, stop, listener))
        resolv = tmp_path / "resolv.conf"
        resolv.write_text(f"nameserver {udp.getsockname()[0]}\noptions timeout:30 attempts:1\n")
        return resolv, queries

    yield start
    for udp, stop, listener in started:
        stop.set()
        listener.join()
        udp.close()


def check_in_private_mounts(tmp_path, binds, url, timeout):
    """The command's check of the service at `url` run where each of `binds`
    ({system file: the test's own}) is mounted over the system's (a private
    mount namespace): the vector store refuses, so status 5 says the check
    passed and no request is made."""
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "LLM_", "OLLAMA_", "VARNHOLT_"))}
    env.update(OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=url, LLM_TIMEOUT=timeout, DATA_DIR=str(tmp_path / "data"),
               CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"))
    script = ("import sys; from varnholt.agents import crewmarshal as c; "
              "from varnholt.vectorstores.factory import VectorStoreFactory as F; "
              "F.get_provider = staticmethod(lambda: 1/0); sys.exit(c._main(['Which?']))")
    mounts = " && ".join(f'mount --bind "{mine}" "{system}"' for system, mine in binds.items())
    return subprocess.run([unshare, "--mount", "--", "sh", "-c", mounts + ' && exec "$@"', "sh", sys.executable,
                           "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)


def test_a_name_that_is_not_resolved_is_cut_at_the_deadline(tmp_path, nameserver):
    """The service's name is looked up within the same deadline: with a
    nameserver that never answers, the check ends at LLM_TIMEOUT with the
    line that says so."""
    resolv, queries = nameserver(0)
    url = "http://model.varnholt-test.example:9/v1"
    done = check_in_private_mounts(tmp_path, {"/etc/resolv.conf": resolv}, url, "2")
    assert queries, "the name was not looked up through the test's nameserver"
    assert done.returncode == 4, done.stderr
    assert done.stderr.splitlines()[-1] == (
        f"ERROR: the model service does not answer (gpt-4o-mini at {url}): "
        "TimeoutError: no answer within 2 s (LLM_TIMEOUT): the name model.varnholt-test.example was not resolved")


def test_a_name_resolved_in_time_is_not_looked_up_again(tmp_path, nameserver):
    """The check's lookup is the connection's: a nameserver that answers it
    and then falls silent (a lost packet, a resolver gone) changes nothing."""
    resolv, queries = nameserver(2)  # the name's A and AAAA queries
    service = socket.create_server(("127.0.0.1", 0))

    def answer():
        conn, _ = service.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    threading.Thread(target=answer, daemon=True).start()
    url = f"http://model.varnholt-test.example:{service.getsockname()[1]}/v1"
    try:
        done = check_in_private_mounts(tmp_path, {"/etc/resolv.conf": resolv}, url, "60")
    finally:
        service.close()
    assert queries, "the name was not looked up through the test's nameserver"
    assert done.returncode == 5, done.stderr
    assert "ERROR: the vector store cannot be opened" in done.stderr


@pytest.mark.parametrize("second", ["answers", "silent"])
def test_every_address_of_a_name_is_tried_within_the_deadline(tmp_path, second):
    """A name with several addresses, the first of which drops connections:
    the next is tried beside it, well before the deadline, and answers (the
    check passes); where every address is silent the check still ends at
    LLM_TIMEOUT with the line that says so."""
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
        pytest.skip("no private mount namespace here")
    for _ in range(20):
        first = free_loopback_address(socket.SOCK_STREAM, 0)
        port = first.getsockname()[1]
        other = free_loopback_address(socket.SOCK_STREAM, port)
        # The addresses as the system orders them must put the silent first.
        hosts = tmp_path / "hosts"
        hosts.write_text(f"127.0.0.1 localhost\n{first.getsockname()[0]} model.varnholt-test.example\n"
                         f"{other.getsockname()[0]} model.varnholt-test.example\n")
        order = subprocess.run(
            ["unshare", "--mount", "--", "sh", "-c", f'mount --bind "{hosts}" /etc/hosts && exec "$@"', "sh",
             sys.executable, "-c", "import socket; print(socket.getaddrinfo('model.varnholt-test.example', 80, "
             "type=socket.SOCK_STREAM)[0][4][0])"], capture_output=True, text=True, timeout=60).stdout.strip()
        addresses = first.getsockname()[0], other.getsockname()[0]
        first.close()
        other.close()
        if order == addresses[0]:
            break
    else:
        pytest.skip("no pair of loopback addresses the system orders as written")
    # A silent address: its queue of connections is full, so it drops new
    # ones unanswered (a broken path, an overloaded server).
    held, queued = [], []
    for address in addresses[:1] + (addresses[1:] if second == "silent" else ()):
        sock = socket.socket()
        sock.bind((address, port))
        sock.listen(0)
        held.append(sock)
        for _ in range(4):
            waiting = socket.socket()
            waiting.setblocking(False)
            waiting.connect_ex((address, port))
            queued.append(waiting)
    served = []
    if second == "answers":
        service = socket.create_server((addresses[1], port))
        held.append(service)

        def answer():
            conn, _ = service.accept()
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                served.append(True)

        threading.Thread(target=answer, daemon=True).start()
    url = f"http://model.varnholt-test.example:{port}/v1"
    try:
        done = check_in_private_mounts(tmp_path, {"/etc/hosts": hosts}, url, "30" if second == "answers" else "2")
    finally:
        for sock in (*held, *queued):
            sock.close()
    if second == "answers":
        # Status 5: the check passed, and the vector store (refused here) came next.
        assert done.returncode == 5 and served, done.stderr
    else:
        assert done.returncode == 4, done.stderr
        assert done.stderr.splitlines()[-1] == (
            f"ERROR: the model service does not answer (gpt-4o-mini at {url}): TimeoutError: no answer within 2 s "
            "(LLM_TIMEOUT)")


@pytest.mark.parametrize("url, shown", [
    ("http://alice:s3cr3t-pw@127.0.0.1:{port}/v1", "http://***@127.0.0.1:{port}/v1"),
    ("http://tok3n-only@127.0.0.1:{port}/v1", "http://***@127.0.0.1:{port}/v1"),
    ("http://127.0.0.1:{port}/v1?api-key=s3cr3t-key&deployment=gpt",
     "http://127.0.0.1:{port}/v1?api-key=***&deployment=gpt"),
    ("http://127.0.0.1:{port}/v1?api_version=1&access_token=s3cr3t-tok&sig=s3cr3t-sig#top",
     "http://127.0.0.1:{port}/v1?api_version=1&access_token=***&sig=***#top"),
    ("http://u:p%40ss@127.0.0.1:{port}/v1?apiKey=s3cr3t-k&X-Amz-Signature=s3cr3t-s",
     "http://***@127.0.0.1:{port}/v1?apiKey=***&X-Amz-Signature=***"),
], ids=["user and password", "user only", "api-key", "token and sig", "camel case"])
def test_credentials_in_the_service_address_are_never_shown(command, capsys, url, shown):
    """The address in the `Model service:` line and in the error line shows
    credentials (user info, secret-looking query values) masked; what names
    the service stays."""
    port = free_port()  # nothing listens
    url, shown = url.format(port=port), shown.format(port=port)
    command.configure(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    assert command._main(["--model-service"]) == 0
    assert capsys.readouterr().out == f"Model service: gpt-4o-mini at {shown}\n"
    assert command._main(["Which?"]) == 4
    out, err = capsys.readouterr()
    assert out == f"Model service: gpt-4o-mini at {shown}\n"
    assert err.startswith(f"ERROR: the model service does not answer (gpt-4o-mini at {shown}): ConnectError: ")
    for secret in ("alice", "s3cr3t", "tok3n", "p%40ss"):
        assert secret not in out + err


@pytest.mark.parametrize("url, shown", [
    ("http://127.0.0.1:9/v1#access_token=s3cr3t", "http://127.0.0.1:9/v1#access_token=***"),
    ("http://127.0.0.1:9/v1;key=s3cr3t", "http://127.0.0.1:9/v1;key=***"),
    ("http://127.0.0.1:9/v1?q=1?key=s3cr3t", "http://127.0.0.1:9/v1?q=1?key=***"),
    ("http://127.0.0.1:9/v1?jwt=s3cr3t", "http://127.0.0.1:9/v1?jwt=***"),
    # A ";" or "?" inside a secret value: a server reads the value to the next "&".
    ("http://127.0.0.1:9/v1?api-key=k;s3cr3t", "http://127.0.0.1:9/v1?api-key=***"),
    ("http://127.0.0.1:9/v1?api-key=k?s3cr3t&x=1", "http://127.0.0.1:9/v1?api-key=***&x=1"),
    ("http://127.0.0.1:9/v1?pw=s3cr3t&passphrase=s3cr3t", "http://127.0.0.1:9/v1?pw=***&passphrase=***"),
    ("http://127.0.0.1:9/v1?user_pass=s3cr3t&db_pw=s3cr3t", "http://127.0.0.1:9/v1?user_pass=***&db_pw=***"),
], ids=["fragment", "path parameter", "second question mark", "jwt",
        "semicolon in the value", "question mark in the value", "pw and passphrase", "pass or pw in a name"])
def test_credentials_in_an_odd_service_address_are_never_shown(command, capsys, url, shown):
    """Addresses that carry a secret outside the query are shown masked as
    well."""
    command.configure(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    assert command._main(["--model-service"]) == 0
    out = capsys.readouterr().out
    assert out == f"Model service: gpt-4o-mini at {shown}\n"
    assert "s3cr3t" not in out


@pytest.mark.parametrize("url, shown", [
    # An "@" in the query or fragment: what follows it is query text still.
    ("http://127.0.0.1:9/v1?email=a@b&api-key=s3cr3t", "http://***@b&api-key=***"),
    ("http://127.0.0.1:9/v1#x@y;token=s3cr3t", "http://***@y;token=***"),
    # A secret value that holds an "@": nothing of it after the "@" either.
    ("http://127.0.0.1:9/v1?token=s3c@r3t&x=1", "http://***&x=1"),
    ("http://127.0.0.1:9/v1#access_token=s3c@r3t", "http://***"),
    # A secret name written with escapes, as the server reads it.
    ("http://127.0.0.1:9/v1?p%61ssword=s3cr3t", "http://127.0.0.1:9/v1?p%61ssword=***"),
    # Passwords holding "?" or "#": the query after the host is masked too.
    ("http://u:p?w@127.0.0.1:9/v1?token=s3cr3t", "http://***@127.0.0.1:9/v1?token=***"),
    ("http://u:p#w@127.0.0.1:9;token=s3cr3t", "http://***@127.0.0.1:9;token=***"),
    # No scheme: the HTTP client reads "localhost" as one, and sends nothing there.
    ("localhost:s3cr3t", "the address *** (OPENAI_BASE_URL)"),
    ("admin:s3cr3t@127.0.0.1:9/v1?next=http://x", "the address *** (OPENAI_BASE_URL)"),
], ids=["at in the query", "at in the fragment", "at in the value", "at in a fragment value", "escaped name",
        "question mark in the password", "hash in the password", "password as a port, no scheme",
        "user info, no scheme"])
def test_a_secret_value_is_masked_whatever_stands_before_it(tmp_path, url, shown):
    """The address as the command shows it, refused or not: no secret value,
    nor a piece of one, whatever "@", escape or unencoded password stands
    before it."""
    done = run(["crewmarshal", "--model-service"], tmp_path, OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=url)
    assert shown in done.stdout + done.stderr
    for piece in ("s3c", "r3t"):
        assert piece not in done.stdout + done.stderr


PASSWORD = "Xk3jq9/aB+q"
ENCODE = ("it is not read as written: a '/', '?', '#', '@', '[' or ']' in its user name or password (or an '@' in "
          "its path or query) must be percent-encoded (%2F, %3F, %23, %40, %5B, %5D)")
REFUSED = ("its client library cannot read it: its scheme, host or port, or a character of its user name or password "
           "other than a letter or a digit (a full-width '/' or '@' too) that is not percent-encoded")
IN_ENVIRONMENT = "OLLAMA_HOST in the environment, read by the Ollama library as AutoGen loads"


@pytest.mark.parametrize("provider, source, password, where, why", [
    ("openai", "environment", PASSWORD, "OPENAI_BASE_URL", ENCODE),
    ("openai", "file", PASSWORD, "OPENAI_BASE_URL", ENCODE),
    ("ollama", "environment", PASSWORD, IN_ENVIRONMENT, ENCODE),
    ("ollama", "file", PASSWORD, "OLLAMA.HOST", ENCODE),
    ("openai", "file", "Xk3jq9?aB+q", "OPENAI_BASE_URL", ENCODE),
    ("openai", "file", "Xk3jq9#aB+q", "OPENAI_BASE_URL", ENCODE),
    ("openai", "file", "Xk3jq9@aB+q/x", "OPENAI_BASE_URL", ENCODE),
    ("ollama", "environment", "Xk3jq9[aB+q", IN_ENVIRONMENT, ENCODE),
    ("ollama", "environment", "Xk3jq9\uff0faB+q", IN_ENVIRONMENT, REFUSED),
    ("ollama", "file", "Xk3jq9\uff20aB+q", "OLLAMA.HOST", REFUSED),
    ("openai", "proxy", PASSWORD, "https_proxy in the environment, read by the HTTP clients, the Ollama library's "
     "as AutoGen loads", ENCODE),
], ids=["openai environment", "openai file", "ollama environment", "ollama file", "question mark", "hash",
        "at and slash", "bracket", "full-width solidus", "full-width at", "proxy"])
def test_an_address_the_clients_would_misread_is_refused_before_any_reads_it(tmp_path, provider, source, password,
                                                                             where, why):
    """A password holding an unencoded "/", "?" or "#" (or a character that
    reads as one once normalised): the client libraries would end the host
    there and quote the password's first piece in their error (the Ollama
    library as AutoGen loads it, for OLLAMA_HOST and the proxy variables in
    the environment). The command refuses the address first: one line on
    the error stream, the address masked, no traceback, and nothing of the
    password anywhere; the same for `--model-service`."""
    port = free_port()  # nothing listens: nothing may get that far
    url = f"http://admin:{password}@127.0.0.1:{port}/v1"
    setting = {"openai": ("OPENAI_BASE_URL", "openai_base_url"), "ollama": ("OLLAMA_HOST", "[OLLAMA]\nhost")}[provider]
    config = tmp_path / "varnholt.toml"
    env = {"VARNHOLT_CONFIG": str(config), "OPENAI_API_KEY": "sk-test"}
    config.write_text(f'llm_provider = "{provider}"\n')
    if source == "environment":
        env[setting[0]] = url
    elif source == "proxy":
        url = url.replace("/v1", "")
        env["HTTPS_PROXY"] = url
    else:
        config.write_text(f'llm_provider = "{provider}"\n{setting[1]} = "{url}"\n')
    shown = "***" if why == REFUSED else url.replace(f"admin:{password}", "***")
    for args in (["--org-id", "acme", "say hi"], ["--model-service"]):
        done = run(["crewmarshal", *args], tmp_path, **env)
        assert (done.returncode, done.stdout) == (4, ""), done.stderr
        what = "proxy address" if source == "proxy" else "address"
        assert done.stderr == f"ERROR: the model service cannot be used: the {what} {shown} ({where}): {why}\n"
        for piece in ("admin", "Xk3jq9", "aB+q"):
            assert piece not in done.stdout + done.stderr


@pytest.mark.parametrize("name, value, shown, where, why", [
    ("Https_Proxy", "http://admin:Xk3jq9/aB+q@127.0.0.1:9", "the proxy address http://***@127.0.0.1:9", "https_proxy",
     ENCODE),
    ("NO_PROXY", "localhost, http://admin:Xk3jq9/aB+q@127.0.0.1:9", "the address http://***@127.0.0.1:9", "no_proxy",
     ENCODE),
    ("http_proxy", " http://admin:Xk3jq9\uff0faB+q@127.0.0.1:9", "the proxy address ***@127.0.0.1:9", "http_proxy",
     ENCODE),
    ("OLLAMA_HOST", " http://admin:Xk3jq9\uff20aB+q", "the address ***", "OLLAMA_HOST", REFUSED),
    ("OLLAMA_HOST", "admin:Xk3jq9aB", "the address ***", "OLLAMA_HOST", REFUSED),
    ("HTTP_PROXY", "http://admin:Xk3jq9\udcffaB+q@127.0.0.1:9", "the proxy address ***", "http_proxy", REFUSED),
    # A path the Ollama library keeps in the base URL it hands its HTTP client, which refuses it.
    ("OLLAMA_HOST", "http://admin:Xk3jq9aB@127.0.0.1:9/v1\x7f", "the address ***", "OLLAMA_HOST", REFUSED),
    # A no_proxy entry without a scheme, read as the pattern httpx makes of it ("all://*" and the entry).
    ("no_proxy", "localhost,admin:Xk3jq9/aB+q@h", "the address ***@h", "no_proxy", ENCODE),
    ("no_proxy", "::1,[::1", "the address ***", "no_proxy", REFUSED),
], ids=["proxy in mixed case", "address in no_proxy", "proxy with a blank before it", "host with a blank before it",
        "password as a port", "bytes that are not UTF-8", "a path its HTTP client refuses",
        "no_proxy entry without a scheme", "no_proxy entry it cannot make a pattern of"])
def test_an_address_the_ollama_library_reads_as_it_loads_is_refused_however_spelt(tmp_path, name, value, shown, where,
                                                                                  why):
    """The proxies and OLLAMA_HOST as the Ollama library's HTTP client reads
    them while AutoGen loads (any letter case, no_proxy's addresses, blanks
    before the scheme): one masked line, status 4, no traceback."""
    done = run(["crewmarshal", "--model-service"], tmp_path, OPENAI_API_KEY="sk-test", **{name: value})
    assert (done.returncode, done.stdout) == (4, ""), done.stderr
    reader = "the Ollama library" if where == "OLLAMA_HOST" else "the HTTP clients, the Ollama library's"
    assert done.stderr == (f"ERROR: the model service cannot be used: {shown} ({where} in the environment, read by "
                           f"{reader} as AutoGen loads): {why}\n")
    for piece in ("admin", "Xk3jq9", "aB+q"):
        assert piece not in done.stdout + done.stderr


def test_a_program_importing_the_orchestrator_never_sees_a_piece_of_the_password(tmp_path):
    """The same OLLAMA_HOST under a program of its own: the module loads,
    and the first orchestrator made is refused in words that quote nothing
    of the address (the Ollama library's quote the password's first piece)."""
    script = ("from varnholt.agents import crewmarshal as c\n"
              "from varnholt.registry.tool_registry import ToolRegistry\n"
              "for make in (lambda: c.HierarchicalAutoGenOrchestrator(ToolRegistry()), lambda: c.AssistantAgent):\n"
              "    try:\n        make()\n"
              "    except ValueError as e:\n        print(type(e).__name__, e, e.__cause__, e.__context__)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "LLM_", "OLLAMA_", "VARNHOLT_"))}
    env.update(OLLAMA_HOST=f"http://admin:{PASSWORD}@127.0.0.1:9", OPENAI_API_KEY="sk-test")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("ValueError AutoGen cannot be loaded: the address http://***@127.0.0.1:9 "
                               "(OLLAMA_HOST in the environment, read by the Ollama library as AutoGen loads)")
    assert lines[0].endswith(" None None")
    for piece in ("admin", "Xk3jq9", "aB+q"):
        assert piece not in done.stdout + done.stderr


def test_an_error_quoting_a_piece_of_a_credential_is_masked(command, capsys, peer, monkeypatch):
    """An error text that quotes a credential of the address, whole, decoded
    or a piece of it, is never shown as it stands."""
    url, ended = peer(lambda conn, said: conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
    url = url.replace("http://", "http://admin:Xk3jq9%2FaB%2Bq@") + "?api-key=k3y-s3cr3t"

    class Unreachable:
        _current_identity = {}

        def __init__(self, registry):
            pass

        def chat(self, messages, config, additional):
            raise ConnectionError("no route: user admin, password Xk3jq9/aB+q (Xk3jq9%2FaB%2Bq), port 'Xk3jq9', "
                                  "key k3y-s3cr3t")

    monkeypatch.setattr(command, "HierarchicalAutoGenOrchestrator", Unreachable)
    command.configure(f'openai_api_key = "sk-test"\nopenai_base_url = "{url}"\n')
    assert command._main(["Which?"]) == 4
    ended()
    out, err = capsys.readouterr()
    assert err.startswith("ERROR: the model service does not answer (gpt-4o-mini at http://***@127.0.0.1:")
    assert err.endswith("ConnectionError: no route: user ***, password *** (***), port '***', key ***\n")
    for piece in ("admin", "Xk3jq9", "aB", "k3y-s3cr3t"):
        assert piece not in out + err


def run(args, tmp_path, **env):
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith(("VARNHOLT_", "OPENAI_", "OLLAMA_", "LLM_", "CHROMA", "DATA_DIR", "CACHE_DIR",
                                  "ORG_ID"))}
    clean.update(DATA_DIR=str(tmp_path / "data"), CACHE_DIR=str(tmp_path / "cache"), ANONYMIZED_TELEMETRY="False",
                 CHROMADB_PERSIST_DIR=str(tmp_path / "chroma"), CHROMA_EMBEDDING="hash", **env)
    return subprocess.run([sys.executable, "-m", "varnholt", *args], capture_output=True, text=True, env=clean,
                          cwd=tmp_path, timeout=120)


@pytest.mark.parametrize("value, why", [
    ("123", "it must be text, got int 123"), ("true", "it must be text, got bool True"),
    ("1.5", "it must be text, got float 1.5"), ('["acme"]', "it must be text, got list ['acme']"),
    ('""', "org_id must name exactly one folder, got ''"),
    ("[" + ", ".join(['"été"'] * 20000) + "]",  # shown cut short, never cut inside a character
     "it must be text, got list " + repr(["été"] * 20000)[:200] + "..."),
], ids=["integer", "boolean", "float", "list", "empty", "long list"])
def test_a_configured_organisation_that_is_not_text_is_a_usage_error(tmp_path, fake_openai, value, why):
    """`org_id = 123` (or an empty text) in the configuration file: one line
    on the error stream, status 2, and nothing is written (no store is
    opened)."""
    config = tmp_path / "conf" / "varnholt.toml"
    config.parent.mkdir()
    config.write_text(f'org_id = {value}\nopenai_api_key = "sk-test"\nopenai_base_url = "{fake_openai.base_url}"\n')
    done = run(["crewmarshal", "Which", "invoices?"], tmp_path, VARNHOLT_CONFIG=str(config))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"ERROR: the configured ORG_ID cannot be used (give --org-id): {why}\n"
    assert sorted(os.listdir(tmp_path)) == ["conf"] and os.listdir(config.parent) == ["varnholt.toml"]
