"""A program on milvus-lite that ends while another thread still sends it requests.

milvus-lite serves from a `concurrent.futures` pool of the program's own process. A request
that reaches its gRPC server after the pools have shut down for exit used to end the server's
polling thread ("cannot schedule new futures after shutdown"); a worker of the pool waiting for
that thread was then joined by the interpreter for good (an exit that hangs, now and then, when
daemon threads call milvus-lite). The server is stopped before the pools shut down: such a request
is turned away, and the server's thread is still there to finish what it had begun.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

LATE_REQUEST = textwrap.dedent(
    """
    import atexit, threading, time
    import concurrent.futures.thread as pools
    import grpc
    from varnholt.vectorstores.factory import VectorStoreFactory

    VectorStoreFactory.get_provider().get_store("o1")  # starts milvus-lite's server in this process
    from milvus_lite.server_manager import server_manager_instance

    (port,) = [entry[2] for entry in server_manager_instance._servers.values()]
    outcome, done = [], threading.Event()

    def late_request():
        # a daemon thread's next request, once the pools have shut down for exit
        while not pools._shutdown:
            time.sleep(0.01)
        call = grpc.insecure_channel("127.0.0.1:%d" % port).unary_unary("/milvus.proto.milvus.MilvusService/GetVersion")
        try:
            call(b"", timeout=20)
            outcome.append("answered")
        except grpc.RpcError as e:
            outcome.append(e.code().name)
        done.set()

    threading.Thread(target=late_request, daemon=True).start()

    def report():  # the program's own exit handler: after the pools, before milvus-lite's own
        done.wait(60)
        print(outcome, flush=True)

    atexit.register(report)
    """
)


def test_a_request_after_the_pools_shut_down_is_turned_away(tmp_path):
    (tmp_path / "none.toml").write_text("")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "MILVUS_", "OPENAI_"))}
    env.update(VARNHOLT_CONFIG=str(tmp_path / "none.toml"), VECTORSTORE_PROVIDER="milvus",
               MILVUS_URI=str(tmp_path / "lite.db"), MILVUS_FALLBACK_DIM="16",
               PYTHONPATH=str(Path(__file__).resolve().parents[3]))
    r = subprocess.run([sys.executable, "-c", LATE_REQUEST], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "cannot schedule new futures" not in r.stderr, r.stderr[-3000:]
    assert r.stdout == "['UNAVAILABLE']\n", (r.stdout, r.stderr[-3000:])


FORKING_PROGRAM = textwrap.dedent(
    """
    import multiprocessing, os, threading
    from pymilvus import MilvusClient
    client = MilvusClient(os.environ["DB"])  # the program's own milvus-lite, not through varnholt
    client.create_collection("t", dimension=8)
    from varnholt.cache import stashfront as sf

    class Graph:
        def upsert_fact(self, s, p, o, meta): return "id"
        def search(self, q, *, user_id, org_id, k=5): return []
        def get_neighbours(self, e, depth=2): return []
        def purge_expired(self, days=90): return 0

    kg = sf.CachingKGraph(Graph())  # the package's exit hooks are in place

    def child():
        # the child's copies of the parent's servers note any stop at its exit
        from milvus_lite.server_manager import server_manager_instance

        def noting_stop(grace=None):
            with open(os.environ["MARK"], "a") as fh:
                fh.write("stopped\\n")
            done = threading.Event()
            done.set()
            return done

        for entry in server_manager_instance._servers.values():
            entry[0].stop = noting_stop

    if __name__ == "__main__":
        p = multiprocessing.get_context("fork").Process(target=child)
        p.start()
        p.join(120)
        client.insert("t", [{"id": 1, "vector": [0.0] * 8}])
        print(p.exitcode, client.query("t", filter="", output_fields=["count(*)"])[0]["count(*)"], flush=True)
    """
)


def test_a_forked_childs_exit_leaves_the_parents_milvus_lite_servers_alone(tmp_path):
    # The child inherits the exit guard and copies of the parent's servers: its exit stops none of them
    # (stopping a copy waits out the grace for nothing, and the server is the parent's), and the parent
    # is still served.
    (tmp_path / "none.toml").write_text("")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "MILVUS_", "OPENAI_"))}
    env.update(VARNHOLT_CONFIG=str(tmp_path / "none.toml"), DB=str(tmp_path / "own.db"), MARK=str(tmp_path / "mark"),
               PYTHONPATH=str(Path(__file__).resolve().parents[3]))
    script = tmp_path / "program.py"  # a file: the fork child runs `child` from it
    script.write_text(FORKING_PROGRAM)
    r = subprocess.run([sys.executable, str(script)], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout == "0 1\n", (r.stdout, r.stderr[-3000:])
    assert not (tmp_path / "mark").exists(), (tmp_path / "mark").read_text()
