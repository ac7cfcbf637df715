"""A real Milvus standalone server for the tests, from the PyPI package `milvus`.

It runs in a fresh data folder on free loopback ports, with every component
registering on 127.0.0.1, and is stopped by its process id.

Milvus 2.3.5 listens on every interface of its network namespace, whatever
the components' addresses say, so the server starts only in a namespace
whose one interface is loopback (`make test` runs the tests in one, through
tests/loopback_only.py); elsewhere it refuses to start.
"""
import atexit
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time

LOOPBACK = "127.0.0.1"
# Components that register an address of their own (by default the machine's
# first outward address).
COMPONENTS = ("rootCoord", "proxy", "queryCoord", "queryNode", "indexNode", "dataCoord", "dataNode")
PORT_KEYS = (
    "etcd_port", "root_coord_port", "proxy_port", "proxy_internal_port", "query_coord_port",
    "query_node_port", "index_coord_port", "index_node_port", "data_coord_port", "data_node_port",
)


def outward_interfaces():
    """This process's network interfaces other than loopback."""
    return sorted(name for _, name in socket.if_nameindex() if name != "lo")


def require_loopback_only():
    outward = outward_interfaces()
    if outward:
        raise RuntimeError(
            "Milvus test server not started: this process's network has interfaces beyond loopback "
            f"({', '.join(outward)}), and Milvus 2.3.5 listens on every interface whatever its configuration says. "
            "Run the tests with `make test`, which runs them in a network namespace whose only interface is "
            "loopback (`python -m tests.loopback_only python -m pytest ...` does the same)."
        )


def socket_inodes(pid):
    """Inodes of the sockets that process `pid` holds open."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(int(target[8:-1]))
    return found


def listening_tcp(pid="self"):
    """{socket inode: port} of the TCP sockets listening in the network
    namespace of process `pid` (IPv4 and IPv6)."""
    found = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as fh:
                rows = fh.read().splitlines()[1:]
        except FileNotFoundError:  # no IPv6 in that namespace
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A":  # LISTEN
                found[int(fields[9])] = int(fields[1].rsplit(":", 1)[1], 16)
    return found


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def server_ports(count):
    """`count` distinct free loopback ports below the ephemeral range: the
    server's components connect to one another from ephemeral ports, and one
    of those could take a listening port picked from that range before its
    component binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as fh:
            low = int(fh.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    candidates = list(range(max(1024, low - 12000), low))
    random.shuffle(candidates)
    ports = []
    for port in candidates:
        with socket.socket() as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
        ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError(f"no {count} free loopback ports below {low}")


class MilvusTestServer:
    def __init__(self, data_dir):
        from milvus import MilvusServer, MilvusServerConfig

        self.data_dir = str(data_dir)
        picked = server_ports(len(PORT_KEYS) + 2)
        ports = dict(zip(PORT_KEYS, picked))
        self._peer_port, webservice_port = picked[-2:]
        config = MilvusServerConfig(template=self._template(ports), data_dir=self.data_dir, **ports)
        config.glog_conf_file = os.path.join(os.path.dirname(config.template_file), "glog.conf")
        for component in COMPONENTS:
            config.set(f"{component}.ip", LOOPBACK)
        config.set("etcd.endpoints", f"{LOOPBACK}:{ports['etcd_port']}")
        config.set("indexCoord.address", f"{LOOPBACK}:{ports['index_coord_port']}")
        self._server = MilvusServer(config, wait_for_started=False)
        self._server.webservice_port = webservice_port
        self.port = ports["proxy_port"]
        self.pid = None

    def _template(self, ports):
        """The package's configuration template with the embedded etcd on
        loopback ports of its own (by default it takes 2379 and 2380)."""
        import milvus

        os.makedirs(self.data_dir, exist_ok=True)
        etcd_conf = os.path.join(self.data_dir, "etcd.yaml")
        client = f"http://{LOOPBACK}:{ports['etcd_port']}"
        peer = f"http://{LOOPBACK}:{self._peer_port}"
        with open(etcd_conf, "w") as fh:
            fh.write(
                f"listen-client-urls: {client}\nadvertise-client-urls: {client}\n"
                f"listen-peer-urls: {peer}\ninitial-advertise-peer-urls: {peer}\n"
                f"initial-cluster: default={peer}\n"
            )
        with open(os.path.join(os.path.dirname(milvus.__file__), "data", "config.yaml.template")) as fh:
            text = fh.read()
        text = text.replace("  use:\n    embed: true", f"  config:\n    path: {etcd_conf}\n  use:\n    embed: true", 1)
        template = os.path.join(self.data_dir, "config.yaml.template")
        with open(template, "w") as fh:
            fh.write(text)
        shutil.copy(os.path.join(os.path.dirname(milvus.__file__), "data", "glog.conf"), self.data_dir)
        return template

    def start(self, timeout=120):
        require_loopback_only()
        server = self._server
        server.start()
        self.pid = server.server_proc.pid
        atexit.register(self.stop)  # also when the session ends abruptly
        deadline = time.monotonic() + timeout
        from pymilvus import MilvusClient

        last = None
        while time.monotonic() < deadline:
            if server.server_proc.poll() is not None:
                raise RuntimeError(f"Milvus server exited early; see {self.log_dir}")
            try:
                client = MilvusClient(uri=f"http://{LOOPBACK}:{self.port}", timeout=2)
                client.list_collections()
                client.close()
                return self
            except Exception as e:  # not ready yet
                last = e
                time.sleep(0.3)
        self.stop()
        raise TimeoutError(f"Milvus server not ready in {timeout}s: {last}")

    @property
    def log_dir(self):
        return os.path.join(self.data_dir, "logs")

    def log_text(self):
        text = []
        for root, _, files in os.walk(self.log_dir):
            for name in files:
                with open(os.path.join(root, name), errors="replace") as fh:
                    text.append(fh.read())
        return "\n".join(text)

    def outward_addresses(self):
        """IPv4 addresses in the server's logs that are not loopback or wildcard."""
        found = set(re.findall(r"(?<![\d.])(\d{1,3}(?:\.\d{1,3}){3})(?![\d.])", self.log_text()))
        return sorted(a for a in found if not a.startswith("127.") and a != "0.0.0.0")

    def stop(self):
        proc = self._server.server_proc
        if proc is None:
            return
        try:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=3)  # its data folder is thrown away: no need to wait for a clean stop
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        except ProcessLookupError:
            pass
        self._server.server_proc = None
        for fd in self._server.proc_fds.values():
            fd.close()
        self._server.proc_fds.clear()
