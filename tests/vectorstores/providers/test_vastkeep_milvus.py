"""Real Milvus back ends: milvus-lite files and a Milvus standalone server on loopback."""
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from langchain_core.documents import Document

from tests.vectorstores.providers.milvus_server import (free_port, listening_tcp, outward_interfaces,
                                                        socket_inodes)

BIN = Path(sys.executable).parent
# A process outside the tests' network namespace (`make test` names its shell).
OUTSIDE_PID = os.environ.get("VARNHOLT_TEST_OUTSIDE_PID")
needs_outside = pytest.mark.skipif(not OUTSIDE_PID, reason="VARNHOLT_TEST_OUTSIDE_PID not set (run through `make test`)")


def docs_of(org, *texts):
    return [Document(page_content=t, metadata={"org_id": org, "user_id": "u1", "role_level": i})
            for i, t in enumerate(texts)]


def round_trip(p, orgs):
    for org in orgs:
        texts = [f"{org} note {i}" for i in range(3)]
        ids = [p.deterministic_id(t, "u1", org) for t in texts]
        p.add_documents(docs_of(org, *texts), ids=ids, org_id=org)
    for org in orgs:
        found = p.similarity_search(f"{org} note 1", k=3, org_id=org)
        assert sorted(d.page_content for d in found) == [f"{org} note {i}" for i in range(3)]
        assert {d.metadata["org_id"] for d in found} == {org}
        scoped = p.similarity_search(f"{org} note 1", k=3, org_id=org, filter={"role_level": {"$lte": 1}})
        assert sorted(d.metadata["role_level"] for d in scoped) == [0, 1]
        # A k beyond the most one search may return still finds what is stored.
        assert len(p.similarity_search(f"{org} note 1", k=10**9, org_id=org)) == 3


def test_lite_round_trips_per_organisation(lite_provider, tmp_path):
    p = lite_provider
    orgs = ["acme corp", "acme.corp", "beta"]
    round_trip(p, orgs)
    assert len(set(p._collection_names.values())) == 3
    assert p.get_store() is p.get_store(None) is p.get_store("") is p.get_store(org_id="", extra=1)
    assert p._collection_names["global"] == "varnholt_global_hash"
    assert p.get_store("beta") is p._milvus_stores["beta"]
    assert (tmp_path / "lite.db").exists()
    with pytest.raises(TypeError, match="Argument 'org_id' has incorrect type"):
        p.get_store(5)
    # an id already stored is refused, as the memory tiers expect
    with pytest.raises(ValueError, match="already exist"):
        p.add_documents(docs_of("beta", "again"), ids=[p.deterministic_id("beta note 0", "u1", "beta")], org_id="beta")


def test_lite_keeps_data_across_providers(make_provider, tmp_path):
    settings = {"MILVUS.URI": str(tmp_path / "keep.db"), "MILVUS.FALLBACK_DIM": 16}
    p = make_provider(settings)
    p.add_documents(docs_of("o", "kept text"), ids=["k1"], org_id="o")
    p.get_store("o").client.close()
    again = make_provider(settings)
    assert [d.page_content for d in again.similarity_search("kept text", org_id="o")] == ["kept text"]


def test_no_milvus_package_is_a_clear_error(run_python, tmp_path):
    code = f"""
import sys
sys.modules["langchain_milvus"] = None
sys.modules["langchain_community.vectorstores"] = None
from varnholt.vectorstores.providers.vastkeep import MilvusVectorStoreProvider as P
p = P()
for _ in range(2):
    try:
        p.get_store("o")
    except RuntimeError as e:
        print(isinstance(e.__cause__, ImportError), e)
print(p._milvus_stores)
"""
    out = run_python(code, env={"MILVUS_URI": str(tmp_path / "x.db")})
    assert out.returncode == 0, out.stderr
    line = ("True MilvusVectorStoreProvider requires `langchain-milvus` or `langchain-community` "
            "with pymilvus installed.")
    assert out.stdout.splitlines() == [line, line, "{}"]


def test_milvus_uri_environment_variable_naming_a_file(run_python, tmp_path):
    # pymilvus reads MILVUS_URI itself and refuses a file there; the provider
    # reads the same variable as its MILVUS.URI and opens milvus-lite.
    db = tmp_path / "env.db"
    code = """
from langchain_core.documents import Document
from varnholt.vectorstores.providers.vastkeep import MilvusVectorStoreProvider as P
p = P()
print(p._connection_args)
p.add_documents([Document(page_content="from the environment", metadata={"user_id": "u"})], ids=["e1"], org_id="env")
print([d.page_content for d in p.similarity_search("from the environment", k=1, org_id="env", user_id="u")])
import pymilvus, os
print(os.environ["MILVUS_URI"] == %r)
""" % str(db)
    out = run_python(code, env={"MILVUS_URI": str(db), "MILVUS_FALLBACK_DIM": "8"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"{{'uri': '{db}'}}", "['from the environment']", "True"]
    assert db.exists()


SMOKE_LINES = [
    "=== Milvus Provider Smoketest ===",
    "Collection ready: {collection}",
    "Adding document id={doc_id}",
    "Querying Milvus for 'hello' ...",
    "Result 1: id={doc_id} score=N/A",
    "hello Milvus",
    "Done. Consider cleaning up the test document manually if needed.",
]


def smoke_env(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_", "MILVUS_"))}
    env.update(settings)
    return env


def expected_smoke(org, collection):
    import hashlib

    doc_id = hashlib.sha256(f"hello Milvus smoke_user{org}".replace(" smoke", "smoke").encode()).hexdigest()
    return [line.format(collection=collection, doc_id=doc_id) for line in SMOKE_LINES]


@pytest.mark.parametrize("command", [[str(BIN / "varnholt-vastkeep")], [sys.executable, "-m", "varnholt", "vastkeep"]])
def test_smoke_test_on_milvus_lite(tmp_path, command):
    env = smoke_env(MILVUS_URI=str(tmp_path / "smoke.db"), MILVUS_FALLBACK_DIM="32")
    out = subprocess.run(command, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected_smoke("smoke_org", "varnholt_smoke_org_hash")
    assert "MilvusVectorStoreProvider initialized" in out.stderr  # information-level logging
    # A run that succeeds logs no error: milvus-lite's server is never asked
    # for what it does not implement (a timestamp, while an index is made).
    assert "ERROR" not in out.stderr and "Traceback" not in out.stderr, out.stderr


def test_smoke_test_on_the_server(milvus_server, tmp_path):
    org = f"smoke_{uuid.uuid4().hex[:8]}"
    env = smoke_env(MILVUS_HOST="127.0.0.1", MILVUS_PORT=str(milvus_server.port), MILVUS_FALLBACK_DIM="32")
    out = subprocess.run([str(BIN / "varnholt-vastkeep"), "--org", org, "--verbose"], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=180)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected_smoke(org, f"varnholt_{org}_hash")
    assert "MilvusVectorStoreProvider connection args=" in out.stderr  # debug level


def test_server_by_host_and_port(make_provider, milvus_server):
    p = make_provider({"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": str(milvus_server.port), "MILVUS.TIMEOUT": "10",
                       "MILVUS.FALLBACK_DIM": 16, "MILVUS.COLLECTION_PREFIX": f"t{uuid.uuid4().hex[:8]}"})
    assert p._connection_args == {"host": "127.0.0.1", "port": milvus_server.port}
    round_trip(p, ["alpha", "beta gamma"])


def test_server_components_stay_on_loopback(milvus_server):
    assert milvus_server.outward_addresses() == []


@needs_outside
def test_server_listens_only_inside_the_tests_namespace(milvus_server):
    assert outward_interfaces() == []
    assert os.readlink(f"/proc/{OUTSIDE_PID}/ns/net") != os.readlink("/proc/self/ns/net")
    server = socket_inodes(milvus_server.pid)
    inside = {inode: port for inode, port in listening_tcp().items() if inode in server}
    assert milvus_server.port in inside.values()
    outside = listening_tcp(OUTSIDE_PID)
    assert {inode: port for inode, port in outside.items() if inode in server} == {}


@needs_outside
def test_server_refuses_to_start_where_it_would_be_reachable(tmp_path):
    code = ("from tests.vectorstores.providers.milvus_server import MilvusTestServer\n"
            f"MilvusTestServer({str(tmp_path / 'open')!r}).start()")
    out = subprocess.run(["nsenter", f"--net=/proc/{OUTSIDE_PID}/ns/net", sys.executable, "-c", code],
                         capture_output=True, text=True, cwd=Path(__file__).parents[3], timeout=120)
    if out.stderr.startswith("nsenter:"):
        pytest.skip(f"cannot enter the outside network namespace: {out.stderr.strip()}")
    assert out.returncode == 1
    assert "RuntimeError: Milvus test server not started: this process's network has interfaces beyond loopback" \
        in out.stderr
    assert not (tmp_path / "open" / "logs").exists()


def test_refused_port_is_a_clear_error(make_provider):
    port = free_port()
    p = make_provider({"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": port, "MILVUS.TIMEOUT": "1"})
    for _ in range(2):
        with pytest.raises(Exception, match=f"127.0.0.1:{port}") as info:
            p.get_store("o")
        assert type(info.value).__name__ == "MilvusException"
    assert p._milvus_stores == {} and p._collection_names == {}


class SmokeStore:
    def __init__(self, results):
        self.results = results
        self.added = []

    def add_documents(self, docs, ids=None):
        self.added.append((docs, ids))

    def similarity_search(self, query, k=4):
        assert k == 3
        return self.results


@pytest.mark.parametrize(
    "results, tail",
    [
        ([], ["No results returned."]),
        ([Document(page_content="x" * 500, metadata={})], ["Result 1: id=None score=N/A", "x" * 200]),
        ([Document(page_content="  a", metadata={"id": 1}), Document(page_content="  b", metadata={"id": 2})],
         ["Result 1: id=1 score=N/A", "  a", "Result 2: id=2 score=N/A", "  b"]),
    ],
)
def test_smoke_output(make_provider, vastkeep, capsys, results, tail):
    p = make_provider()
    store = SmokeStore(results)
    p._milvus_stores["o"] = store
    assert vastkeep._main(["--org", "o", "--text", "t", "--query", "q"]) == 0
    lines = capsys.readouterr().out.splitlines()
    doc_id = p.deterministic_id("t", "smoke_user", "o")
    assert lines[:4] == ["=== Milvus Provider Smoketest ===", "Collection ready: varnholt_o_hash",
                         f"Adding document id={doc_id}", "Querying Milvus for 'q' ..."]
    assert lines[4:] == tail + ["Done. Consider cleaning up the test document manually if needed."]
    (docs, ids), = store.added
    assert ids == [doc_id] and docs[0].metadata == {"org_id": "o", "user_id": "smoke_user", "id": doc_id}


def test_smoke_test_needs_langchain_core(run_python):
    out = run_python("import sys; sys.modules['langchain_core.documents'] = None\n"
                     "from varnholt.vectorstores.providers import vastkeep\n"
                     "try:\n    vastkeep._main(['--help'])\n"
                     "except RuntimeError as e:\n    print(e, type(e.__cause__).__name__)")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "langchain-core is required for Milvus smoketest ModuleNotFoundError\n"



@pytest.fixture
def server_provider(make_provider, milvus_server):
    """A provider on the test server, with collections of its own."""
    return make_provider({"MILVUS.HOST": "127.0.0.1", "MILVUS.PORT": str(milvus_server.port), "MILVUS.TIMEOUT": "30",
                          "MILVUS.FALLBACK_DIM": 16, "MILVUS.COLLECTION_PREFIX": f"r{uuid.uuid4().hex[:8]}"})


RACE_ORGS, RACERS = [f"race{n}" for n in range(6)], 8


def race(call):
    """`call(org, n)` from RACERS threads per new organisation, each group
    released together by a barrier; the failures, one line each."""
    import threading

    failures = []

    def run(org, n, barrier):
        try:
            barrier.wait()
            call(org, n)
        except Exception as e:  # noqa: BLE001 - reported by the test, with its organisation
            failures.append(f"{org}/{n}: {type(e).__name__}: {e}")

    threads = []
    for org in RACE_ORGS:
        barrier = threading.Barrier(RACERS)
        threads += [threading.Thread(target=run, args=(org, n, barrier)) for n in range(RACERS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return failures


def test_concurrent_first_writes_into_new_organisations(server_provider):
    p = server_provider

    def write(org, n):
        text = f"{org} item from writer {n}"
        p.add_documents(docs_of(org, text), ids=[p.deterministic_id(text, f"ru{n}", org)], org_id=org)
        assert text in [d.page_content for d in p.get_store(org).similarity_search(text, k=RACERS)]

    failures = race(write)
    assert not failures, "\n".join(failures)
    for org in RACE_ORGS:
        found = p.similarity_search(f"{org} item", k=2 * RACERS, org_id=org)
        assert sorted(d.page_content for d in found) == sorted(f"{org} item from writer {n}" for n in range(RACERS))


def test_every_store_handed_out_in_a_race_searches(server_provider):
    handed = []
    failures = race(lambda org, n: handed.append((org, server_provider.get_store(org))))
    for org, store in handed:
        try:
            store.similarity_search("anything", k=1)
        except Exception as e:  # noqa: BLE001
            failures.append(f"{org}: {type(e).__name__}: {e}")
    assert not failures, "\n".join(failures)


# One racer process: for each organisation it says "ready", waits for the
# organisation's start file, writes one item and searches for it.
PROCESS_RACER = """
import os, sys, time
from langchain_core.documents import Document
from varnholt.vectorstores.providers.vastkeep import MilvusVectorStoreProvider
p, n, go = MilvusVectorStoreProvider(), sys.argv[1], sys.argv[2]
for org in sys.argv[3:]:
    print("ready", flush=True)
    while not os.path.exists(go + org):
        time.sleep(0.001)
    text = f"{org} item from process {n}"
    try:
        p.add_documents([Document(page_content=text, metadata={"org_id": org})], ids=[f"{org}-{n}"], org_id=org)
        found = [d.page_content for d in p.get_store(org).similarity_search(text, k=8)]
        assert text in found, found
    except Exception as e:
        print(f"{org}/{n}: {type(e).__name__}: {e}", flush=True)
"""


def test_processes_making_one_collection_each_get_a_working_store(milvus_server, tmp_path):
    # Stores of several processes meet one collection while it is being made:
    # each must finish what it finds (index, search parameters, load).
    env = smoke_env(MILVUS_HOST="127.0.0.1", MILVUS_PORT=str(milvus_server.port), MILVUS_FALLBACK_DIM="16",
                    MILVUS_TIMEOUT="30", MILVUS_COLLECTION_PREFIX=f"p{uuid.uuid4().hex[:8]}")
    go, orgs = str(tmp_path / "go-"), [f"proc{n}" for n in range(10)]
    racers = [subprocess.Popen([sys.executable, "-c", PROCESS_RACER, str(n), go, *orgs], env=env, cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for n in range(4)]

    def until_ready(racer):
        """The racer's lines up to its next "ready" (or its end)."""
        lines = []
        for line in iter(racer.stdout.readline, ""):
            if line == "ready\n":
                break
            lines.append(line.rstrip("\n"))
        return lines

    failures = []
    for org in orgs:
        for r in racers:
            failures += until_ready(r)
        open(go + org, "w").close()
    failures += [line for r in racers for line in r.communicate(timeout=180)[0].splitlines()]
    assert failures == [] and [r.returncode for r in racers] == [0] * 4
