"""Chroma for the tests: a `chroma run` server on loopback for the session, and a
clean configuration for the shared client. Loaded for every test by tests/conftest.py."""
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

# Environment a Chroma test starts from: no configuration file, no Chroma
# settings of the developer's shell, telemetry off, the local embedding.
_CHROMA_ENV = ("CHROMA_", "CHROMADB_", "VARNHOLT_", "VECTORSTORE_", "FAISS_", "MILVUS_")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_CHROMA_ENV)}
    env.update(ANONYMIZED_TELEMETRY="False", CHROMA_EMBEDDING="hash")
    env.update(extra)
    return env


class ChromaServer:
    """`chroma run` on a free loopback port with a fresh data folder."""

    def __init__(self, folder):
        self.host, self.port = "127.0.0.1", free_port()
        self.log_path = folder / "server.log"
        exe = Path(sys.executable).with_name("chroma")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [str(exe if exe.exists() else shutil.which("chroma")), "run", "--host", self.host,
             "--port", str(self.port), "--path", str(folder / "data")],
            stdout=self._log, stderr=subprocess.STDOUT, env=clean_env(), cwd=folder)
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("chroma run did not start:\n" + self.log_path.read_text(errors="replace"))
                time.sleep(0.1)

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def log(self):
        return re.sub(r"\x1b\[[0-9;]*m", "", self.log_path.read_text(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


@pytest.fixture(scope="session")
def chroma_server(tmp_path_factory):
    server = ChromaServer(tmp_path_factory.mktemp("chroma-server"))
    yield server
    server.stop()


@pytest.fixture
def chroma_env(monkeypatch, tmp_path):
    """A clean configuration for the shared Chroma client, reset for the test.

    Returns a function that sets configuration keys through the environment
    ("CHROMA.URL" -> CHROMA_URL) and gives a fresh client."""
    from varnholt.vectorstores.providers.huelink import ChromaDBClient

    for name in list(os.environ):
        if name.startswith(_CHROMA_ENV):
            monkeypatch.delenv(name)
    monkeypatch.setenv("VARNHOLT_CONFIG", str(tmp_path / "none.toml"))
    (tmp_path / "none.toml").write_text("")
    monkeypatch.setenv("ANONYMIZED_TELEMETRY", "False")
    monkeypatch.setenv("CHROMA_EMBEDDING", "hash")
    monkeypatch.setattr(ChromaDBClient, "_instance", None)
    ChromaDBClient.as_vectorstore.cache_clear()
    yield monkeypatch
    ChromaDBClient.as_vectorstore.cache_clear()


@pytest.fixture
def local_client(chroma_env, tmp_path):
    """A fresh ChromaDBClient on an embedded store in a temporary folder."""
    from varnholt.vectorstores.providers.huelink import ChromaDBClient

    chroma_env.setenv("CHROMADB_PERSIST_DIR", str(tmp_path / "chroma"))
    return ChromaDBClient()
