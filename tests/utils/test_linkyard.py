"""One shared DuckDB connection per path, with real DuckDB files."""
import logging
import os
import threading
from pathlib import Path

import duckdb
import pytest

from varnholt.utils import linkyard
from varnholt.utils.linkyard import DuckLinkyardFactory as F

LOGGER = "varnholt.utils.linkyard"


@pytest.fixture(autouse=True)
def fresh_registry():
    F.close_all()
    yield
    F.close_all()


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_same_path_same_connection_one_open_line(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    path = str(tmp_path / "a.duckdb")
    first = F.get_connection(path)
    assert F.get_connection(path, read_only=True) is first  # read_only only matters on first open
    assert F.get_connection(db_path=path) is first
    first.execute("create table t(x int)")
    assert messages(caplog) == [("INFO", f"Opening new DuckDB connection to {path}")]
    assert isinstance(first, duckdb.DuckDBPyConnection)


def test_concurrent_first_requests_open_once(tmp_path):
    path = str(tmp_path / "c.duckdb")
    got, barrier = [], threading.Barrier(8)

    def worker():
        barrier.wait()
        got.append(F.get_connection(path))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    assert len({id(c) for c in got}) == 1 and list(F._connections) == [path]


@pytest.mark.parametrize("bad, got", [(Path("x.duckdb"), "PosixPath"), (None, "NoneType"),
                                      (type("Sub", (str,), {})("x"), "Sub")])
def test_db_path_must_be_exact_text(bad, got, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(TypeError) as info:
        F.get_connection(bad)
    assert str(info.value) == f"Argument 'db_path' has incorrect type (expected str, got {got})"
    assert messages(caplog) == [] and F._connections == {}


def test_failed_open_propagates_and_is_retried(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    path = str(tmp_path / "missing" / "x.duckdb")
    for _ in range(2):
        with pytest.raises(duckdb.Error) as info:
            F.get_connection(path)
    assert F._connections == {}
    assert messages(caplog) == [
        ("INFO", f"Opening new DuckDB connection to {path}"),
        ("ERROR", f"Failed to connect to DuckDB at {path}: {info.value}"),
    ] * 2


def test_close_all_closes_in_order_and_survives_a_failing_close(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    F.close_all()
    assert messages(caplog) == []
    paths = [str(tmp_path / f"{n}.duckdb") for n in "abc"]
    conns = [F.get_connection(p) for p in paths]

    class Stubborn:
        def close(self):
            raise RuntimeError("cannot close")

    F._connections[paths[1]] = Stubborn()
    caplog.clear()
    assert F.close_all() is None
    assert messages(caplog) == [
        ("INFO", f"Closed DuckDB connection to {paths[0]}"),
        ("WARNING", f"Error closing connection to {paths[1]}: cannot close"),
        ("INFO", f"Closed DuckDB connection to {paths[2]}"),
    ]
    assert F._connections == {}
    with pytest.raises(duckdb.Error):
        conns[0].execute("select 1")
    caplog.clear()
    fresh = F.get_connection(paths[0])
    assert fresh is not conns[0] and messages(caplog)[0][1].startswith("Opening new")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
def test_a_registered_database_holds_no_threads_of_its_own(tmp_path):
    # Each open database would otherwise keep a worker per core and DuckDB's
    # asynchronous I/O pool for as long as it stays registered.
    def os_threads():
        return len(os.listdir("/proc/self/task"))

    before = os_threads()
    paths = [str(tmp_path / f"t{n}.duckdb") for n in range(4)]
    for path in paths:
        conn = F.get_connection(path)
        conn.execute("create table t(x int)")
        conn.execute("insert into t select range from range(1000)")
        assert conn.execute("select count(*), sum(x) from t").fetchone() == (1000, 499500)
    assert os_threads() - before < len(paths)
    assert conn.execute("select current_setting('threads'), current_setting('async_threads')").fetchone() == (1, 0)
    # A plain connect of the same file in this process still shares the database.
    assert duckdb.connect(paths[0]).execute("select count(*) from t").fetchone() == (1000,)
    read_only = str(tmp_path / "ro.duckdb")
    duckdb.connect(read_only).close()
    assert F.get_connection(read_only, read_only=True).execute("select current_setting('threads')").fetchone() == (1,)


def test_a_connection_closed_by_a_caller_stays_registered(tmp_path):
    path = str(tmp_path / "d.duckdb")
    conn = F.get_connection(path)
    conn.close()
    assert F.get_connection(path) is conn


def test_class_shape():
    assert F.__doc__ == "Factory to manage and reuse DuckDB connections."
    assert F.__bases__ == (object,)
    assert type(F._lock) is type(threading.Lock())
    assert linkyard.logger.name == LOGGER


class ListItems(dict):
    def items(self):
        return [list(kv) for kv in dict.items(self)]


@pytest.mark.parametrize("registry, error", [
    (lambda conns: ListItems(conns), None),  # pairs as lists unpack as Python's would
    (lambda conns: [1], AttributeError),
    (lambda conns: {"p": 1}, None),  # a value without close(): logged, the rest goes on
    (lambda conns: {"p": (1, 2, 3)}.keys(), AttributeError),
])
def test_close_all_over_a_replaced_registry(tmp_path, monkeypatch, registry, error):
    F.get_connection(str(tmp_path / "r.duckdb"))
    monkeypatch.setattr(F, "_connections", registry(F._connections))
    if error:
        with pytest.raises(error):
            F.close_all()
    else:
        F.close_all()
        assert len(F._connections) == 0


def test_close_all_with_items_that_are_not_pairs(monkeypatch):
    class Triples(dict):
        def items(self):
            return [(1, 2, 3)]

    monkeypatch.setattr(F, "_connections", Triples(p=1))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        F.close_all()


def test_a_path_with_no_utf8_form_is_refused_like_open():
    with pytest.raises(UnicodeEncodeError):
        F.get_connection("db\ud800.duckdb")
    assert F._connections == {}
