"""The shared Chroma client: local and remote modes, names, ids, purge, the local
embedding, and the smoke-test command line."""
import hashlib
import logging
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import chromadb
import pytest

from tests.chroma_fixtures import clean_env, free_port
from varnholt.vectorstores.providers import huelink
from varnholt.vectorstores.providers.huelink import ChromaDBClient, HashEmbeddingFunction

TAG = "sentence-transformers_all-MiniLM-L6-v2"


def b(x):
    return x / 255.0 - 0.5


def test_hash_embedding_recipe():
    ef = HashEmbeddingFunction()
    empty, abc = ef(["", "abc"])
    assert len(empty) == 128 and empty[0] == pytest.approx(b(227), abs=1e-7)
    assert list(abc[:4]) == pytest.approx([b(186), b(120), b(22), b(191)], abs=1e-7)
    assert list(abc[32:36]) == list(abc[:4])
    digest = hashlib.sha256("grün".encode()).digest()
    assert list(HashEmbeddingFunction(40)(["grün"])[0]) == pytest.approx([b(digest[i % 32]) for i in range(40)], abs=1e-7)
    assert HashEmbeddingFunction.name() == "varnholt_hash"
    assert HashEmbeddingFunction.build_from_config(ef.get_config()).dim == 128
    with pytest.raises(ValueError):
        HashEmbeddingFunction(0)
    with pytest.raises(TypeError):
        ef([1])


def test_local_names_memo_and_reopened_collection(local_client, tmp_path, chroma_env, run_python):
    c = local_client
    assert c.model_tag == TAG and ChromaDBClient() is c
    assert [col.name for col in c.client.list_collections()] == [f"worldrecall__{TAG}"]
    acme = c.as_vectorstore(org_id="acme")
    assert acme._collection.name == f"acme_memory__{TAG}"
    assert c.as_vectorstore(org_id="acme") is acme
    assert c.as_vectorstore() is not c.as_vectorstore(org_id=None)
    assert c.as_vectorstore(org_id="")._collection.name == f"worldrecall__{TAG}"
    assert c.as_vectorstore(collection="named", org_id="acme")._collection.name == "named"
    chroma_env.setenv("CHROMA_COLLECTION_NAME", "other")
    assert c.as_vectorstore(collection=None)._collection.name == f"other__{TAG}"
    acme.add_texts(["hello world"], metadatas=[{"k": 1}], ids=["h"])
    # Another process opens the collection by name alone and gets the same embedding.
    code = (
        "import chromadb\n"
        "from varnholt.vectorstores.providers import huelink\n"
        f"c = chromadb.PersistentClient(path={str(tmp_path / 'chroma')!r},"
        " settings=chromadb.config.Settings(anonymized_telemetry=False))\n"
        f"col = c.get_collection('acme_memory__{TAG}')\n"
        "print(type(col.configuration['embedding_function']).__name__,"
        " col.query(query_texts=['hello world'], n_results=1)['ids'])\n"
    )
    out = run_python(code, env=clean_env())
    assert out.stdout.strip() == "HashEmbeddingFunction [['h']]", out.stderr


@pytest.mark.parametrize("org", ["a b", "-acme", "acme/../x", "ü", "x" * 480, "a..b"])
def test_organisation_that_cannot_name_a_collection(local_client, org):
    with pytest.raises(ValueError, match="Organisation id") as info:
        local_client.as_vectorstore(org_id=org)
    assert repr(org)[:40] in str(info.value)


def test_construction_rules(chroma_env, tmp_path, caplog):
    with pytest.raises(TypeError):
        ChromaDBClient(str(tmp_path))
    with pytest.raises(ValueError, match="CHROMADB_PERSIST_DIR"):
        ChromaDBClient()
    chroma_env.setenv("CHROMA_COLLECTION_NAME", "  ")
    first = ChromaDBClient(persist_directory=f"  {tmp_path / 'one'} ")
    assert ChromaDBClient(persist_directory=str(tmp_path / "two")) is first
    assert not (tmp_path / "two").exists()
    # A base of only spaces names "__<tag>", which Chroma refuses: logged, construction goes on.
    assert first.client.list_collections() == []
    assert f"get_or_create_collection failed: Validation error" in caplog.text and f"__{TAG}" in caplog.text
    with pytest.raises(TypeError, match="persist_directory"):
        ChromaDBClient(persist_directory=3)
    with pytest.raises(TypeError):
        first.as_vectorstore("acme")


@pytest.mark.parametrize(
    "url, host, port, ssl",
    [
        ("chroma.example:8443", "chroma.example", 8443, True),
        ("http://Chroma.Example", "chroma.example", 80, False),
        ("https://chroma.example/path?q=1", "chroma.example", 443, True),
        ("http://chroma.example:0", "chroma.example", 80, False),
        ("ftp://chroma.example:21", "chroma.example", 21, False),
        ("http://", "localhost", 80, False),
    ],
)
def test_remote_url_table(chroma_env, url, host, port, ssl, caplog):
    seen = {}

    class Recorder:
        def __init__(self, **kw):
            seen.update(kw)

        def get_or_create_collection(self, name, **kw):
            seen["collection"] = name

    chroma_env.setattr(huelink, "HttpClient", Recorder)
    chroma_env.setenv("CHROMA_URL", f"  {url} ")
    chroma_env.setenv("CHROMA_HEADERS", "not a mapping")
    caplog.set_level(logging.INFO, logger="varnholt.vectorstores.providers.huelink")
    ChromaDBClient()
    assert (seen["host"], seen["port"], seen["ssl"]) == (host, port, ssl)
    assert seen["headers"] == {"User-Agent": "curl/8.5.0"}
    assert seen["collection"] == f"worldrecall__{TAG}"
    assert f"Chroma: remote {host}:{port} ssl={ssl}" in caplog.text


def test_headers_merge_and_stay_out_of_the_log(chroma_env, tmp_path, caplog):
    seen = {}

    class Recorder:
        def __init__(self, **kw):
            seen.clear()
            seen.update(kw)

        def get_or_create_collection(self, name, **kw):
            pass

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    (tmp_path / "c.toml").write_text(
        '[CHROMA]\nurl = "http://h:1"\nheaders = { Authorization = "Bearer s3cret", "X-N" = 7, "User-Agent" = "me" }\n')
    chroma_env.setenv("VARNHOLT_CONFIG", str(tmp_path / "c.toml"))
    chroma_env.setattr(huelink, "HttpClient", Recorder)
    caplog.set_level(logging.DEBUG)
    ChromaDBClient()
    assert seen["headers"] == {"User-Agent": "me", "Authorization": "Bearer s3cret", "X-N": "7"}
    # A value that cannot be turned into text: all or nothing, logged without values.
    from varnholt.utils.config import Config

    chroma_env.setattr(ChromaDBClient, "_instance", None)
    chroma_env.setattr(Config, "get", lambda self, k, d=None: {"CHROMA.URL": "http://h:1", "CHROMA.HEADERS": {
        "Authorization": "Bearer s3cret", "X": Unprintable()}}.get(k, d))
    ChromaDBClient()
    assert seen["headers"] == {"User-Agent": "curl/8.5.0"}
    assert "Chroma: failed to read configured headers" in caplog.text
    assert "s3cret" not in caplog.text


@pytest.mark.parametrize(
    "args, expected",
    [
        (("hi", None, None), hashlib.sha256(b"hi").hexdigest()),
        (("hi", "", ""), hashlib.sha256(b"hi").hexdigest()),
        (("ab", "c", "o"), ChromaDBClient.get_deterministic_id("a", "bc", "o")),
        (("é", "u", "o"), hashlib.sha256("éuo".encode()).hexdigest()),
    ],
)
def test_deterministic_id(args, expected):
    assert ChromaDBClient.get_deterministic_id(*args) == expected


@pytest.mark.parametrize("args", [(None, "u", "o"), ("t", "u"), ("t", 1, "o")])
def test_deterministic_id_refuses(args):
    with pytest.raises(TypeError):
        ChromaDBClient.get_deterministic_id(*args)


def test_purge_expired_removes_old_records(local_client):
    now = datetime.now(timezone.utc)
    old, new = (now - timedelta(days=10)).isoformat(), (now - timedelta(days=2)).isoformat()
    a = local_client.as_vectorstore(org_id="a")._collection
    b = local_client.as_vectorstore(org_id="b")._collection
    a.add(ids=["old", "new", "none", "odd", "num", "z"], documents=list("abcdef"), metadatas=[
        {"created_at": old}, {"created_at": new}, {"k": 1}, {"created_at": "yesterday"},
        {"created_at": (now - timedelta(days=30)).timestamp()}, {"created_at": old[:19]}])
    b.add(ids=[f"b{i}" for i in range(1203)], documents=["x"] * 1203, metadatas=[{"created_at": old}] * 1202
          + [{"created_at": new[:26] + "+00:00Z"}])
    with pytest.raises(TypeError, match="retention_days"):
        local_client.purge_expired("5")
    local_client.purge_expired(7.9)
    assert sorted(a.get()["ids"]) == ["new", "none", "odd"]
    assert b.get()["ids"] == ["b1202"]
    local_client.purge_expired(retention_days=0)
    assert sorted(a.get()["ids"]) == ["none", "odd"] and b.count() == 0


def test_default_model_that_cannot_be_fetched_names_the_key(chroma_env, tmp_path):
    from chromadb.utils.embedding_functions.onnx_mini_lm_l6_v2 import ONNXMiniLM_L6_V2

    # Nothing may be downloaded: the model address is a closed local port.
    chroma_env.setattr(ONNXMiniLM_L6_V2, "MODEL_DOWNLOAD_URL", f"http://127.0.0.1:{free_port()}/onnx.tar.gz")
    chroma_env.setattr(ONNXMiniLM_L6_V2, "DOWNLOAD_PATH", str(tmp_path / "model"))
    chroma_env.setenv("CHROMA_EMBEDDING", "default")
    chroma_env.setenv("CHROMADB_PERSIST_DIR", str(tmp_path / "db"))
    client = ChromaDBClient()
    assert client._server_embedding_function is None
    store = client.as_vectorstore(org_id="acme")
    with pytest.raises(RuntimeError, match="could not be fetched.*CHROMA.EMBEDDING"):
        store.add_texts(["x"], ids=["1"])
    # Switching to the local embedding does not change a collection made with the default.
    chroma_env.setattr(ChromaDBClient, "_instance", None)
    ChromaDBClient.as_vectorstore.cache_clear()
    chroma_env.setenv("CHROMA_EMBEDDING", "hash")
    with pytest.raises(RuntimeError, match="keeps it"):
        ChromaDBClient().as_vectorstore(org_id="acme").add_texts(["y"], ids=["2"])
    chroma_env.setattr(ChromaDBClient, "_instance", None)
    chroma_env.setenv("CHROMA_EMBEDDING", "sentence")
    with pytest.raises(ValueError, match="CHROMA.EMBEDDING"):
        ChromaDBClient()


def test_remote_mode_against_a_server(chroma_env, chroma_server):
    chroma_env.setenv("CHROMA_URL", chroma_server.url)
    client = ChromaDBClient()
    store = client.as_vectorstore(org_id="remote")
    store.add_texts(["over the wire"], metadatas=[{"n": 1}], ids=["w"])
    assert client.client.get_collection(f"remote_memory__{TAG}").get()["documents"] == ["over the wire"]


def smoke(env_extra, *, console=False):
    cmd = [os.path.join(os.path.dirname(sys.executable), "varnholt-huelink")] if console else [
        sys.executable, "-m", "varnholt", "huelink"]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=clean_env(**env_extra))


def test_smoke_test_against_running_and_stopped_server(chroma_server):
    env = {"CHROMA_HOST": f" {chroma_server.host} ", "CHROMA_PORT": str(chroma_server.port),
           "CHROMA_SSL": " off ", "CHROMA_TEST_COLLECTION": " smoke "}
    run = smoke(env)
    lines = run.stdout.splitlines()
    assert run.returncode == 0, run.stdout + run.stderr
    assert lines[0] == f"Connecting to Chroma at {chroma_server.host}:{chroma_server.port} ssl=False ..."
    assert lines[1].startswith("List collections OK (")
    assert lines[2].startswith("Created test collection: smoke_")
    assert lines[3].startswith("Added document id=doc_")
    assert lines[4] == "Query OK; hits=1; keys=" + lines[4].split("keys=")[1] and "'ids'" in lines[4]
    assert lines[5] == "Smoke test complete: success."
    # The server was reached over loopback only and reported no failure.
    log = chroma_server.log()
    assert f"listening on address, addr: 127.0.0.1:{chroma_server.port}" in log
    assert "ERROR" not in log and "panic" not in log


@pytest.mark.parametrize("where", ["default port", "closed port", "not a port"])
def test_smoke_test_on_a_bad_address_ends_with_a_line(where):
    """No Chroma server at the address (the default 443 with TLS, a closed
    port) or no port at all: an ERROR line and the listing step's status 2,
    not the runtime's report of an error."""
    env = {"default port": {},
           "closed port": {"CHROMA_PORT": str(free_port()), "CHROMA_SSL": "false"},
           "not a port": {"CHROMA_PORT": "eighty"}}
    run = smoke({"CHROMA_HOST": "127.0.0.1", **env[where]}, console=where == "closed port")
    assert run.returncode == 2, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    *_, last = run.stdout.splitlines()
    if where == "not a port":
        assert run.stdout == "ERROR: CHROMA_PORT is not a port number: 'eighty'\n"
    else:
        port = env[where].get("CHROMA_PORT", "443")
        assert run.stdout.splitlines()[0].startswith(f"Connecting to Chroma at 127.0.0.1:{port} ssl=")
        assert last.startswith(f"ERROR: connecting to Chroma at 127.0.0.1:{port} failed: Could not connect")
