"""The PDF loader's reading processes as a pool of the whole process: a reply
is taken whole however long the caller is busy, a worker that ends is
replaced whenever one can start, and concurrent loads share the processes."""
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

from tests.chroma import pdfs
from tests.chroma.conftest import store_env
from tests.chroma.pdfs import make_pdf
from tests.chroma.test_pdfingest import LOGGER, loader, ours, workers_of  # noqa: F401 (a fixture)
from tests.chroma.test_pdfworkers_start import cpu_time, ended
from varnholt.chroma.pdfingest import Pdfingest


def text_pdf(path, chars):
    """A PDF of about `chars` characters of text, in pages of 200 lines."""
    lines = ["%s line %d of words about reading" % (path.stem, i) for i in range(chars // 36 + 1)]
    make_pdf(path, ["\n".join(lines[i:i + 200]) for i in range(0, len(lines), 200)])


def test_a_caller_busy_longer_than_the_deadline_costs_no_file(loader, tmp_path, caplog, monkeypatch):
    """Files read in time whose replies (larger than a socket holds) wait
    while the caller stores an earlier file for longer than the deadline are
    all stored: the deadline bounds reading, not the caller's own time."""
    monkeypatch.setenv("VH_PDF_WORKERS", "3")
    # Far more than reading the largest file takes, even on a busy machine.
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "10")
    caplog.set_level(logging.ERROR, logger=LOGGER)
    docs = tmp_path / "docs"
    make_pdf(docs / "1.pdf", ["A first short note"])
    # Read while the first is stored; then the first of them comes whole
    # while the larger second is still on its way.
    text_pdf(docs / "2.pdf", 400_000)
    text_pdf(docs / "3.pdf", 1_200_000)
    monkeypatch.setattr(os, "listdir", lambda path, real=os.listdir: sorted(real(path)))
    stored = {}

    def slow_store(chunks, name):
        if name != "3.pdf":
            time.sleep(10.5)
        stored[name] = len(chunks)

    monkeypatch.setattr(loader, "_store_chunks", slow_store)
    loader.load_pdfs()
    assert ours(caplog) == [] and sorted(stored) == ["1.pdf", "2.pdf", "3.pdf"]


LIMITED_LOAD = textwrap.dedent("""
    import json, os, resource, sys, time
    from varnholt.chroma.pdfingest import Pdfingest

    docs, squeeze = sys.argv[1], sys.argv[2]
    real_listdir = os.listdir
    os.listdir = lambda path: sorted(real_listdir(path))
    # The store opened and written once (its handles open) before the limit.
    os.environ["VH_PDF_WORKERS"] = "0"
    Pdfingest(os.path.join(docs, "..", "warm"), "p", "warm").load_pdfs()
    os.environ["VH_PDF_WORKERS"] = "3"
    loader = Pdfingest(docs, "p", "caps")
    stored, held = [], []

    def fill():
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass

    def store(chunks, name):
        stored.append(name)
        if squeeze == "then none" and len(stored) == 1:
            fill()
            time.sleep(0.1)
            fill()

    loader._store_chunks = store
    # Five handles more: the pool's wake-up handle, and one reading process
    # (two handles, four while it starts); not a second one.
    used = {int(fd) for fd in os.listdir("/proc/self/fd")}
    limit, room = 0, 0
    while room < 5:
        room += limit not in used
        limit += 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(limit, max(used) + 1), hard))
    out = {}
    try:
        out["chunks"] = loader.load_pdfs()
    except RuntimeError as e:
        out["error"] = str(e)
    out["stored"] = stored
    print(json.dumps(out))
""")


@pytest.mark.parametrize("squeeze", ["room for one", "then none"])
def test_a_worker_ended_at_a_cap_is_replaced_whenever_one_can_start(tmp_path, squeeze):
    """With room for one reading process, a file that ends its process at a
    cap costs that file only: another starts for the files after it. Where
    none can start and none is left, the error says what was stored and which
    files were not read."""
    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "1.pdf", ["Alpha capability text"])
    pdfs.prev_loop_pdf(docs / "2.pdf")  # read until it is stopped
    make_pdf(docs / "3.pdf", ["Gamma capability text"])
    make_pdf(docs / "4.pdf", ["Delta capability text"])
    (tmp_path / "warm").mkdir()
    make_pdf(tmp_path / "warm" / "w.pdf", ["Warm capability text"])
    env = store_env(tmp_path, VH_PDF_WORKERS="3", VH_PDF_MAX_SECONDS="1")
    run = subprocess.run([sys.executable, "-c", LIMITED_LOAD, str(docs), squeeze], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = __import__("json").loads(run.stdout.splitlines()[-1])
    if squeeze == "room for one":
        assert out == {"chunks": 3, "stored": ["1.pdf", "3.pdf", "4.pdf"]}
        assert "Failed to parse PDF %s: took more than VH_PDF_MAX_SECONDS=1" % (docs / "2.pdf") in run.stderr
    else:
        assert out["stored"] == ["1.pdf"]
        assert out["error"].startswith("the PDF loader's reading process could not start, and none is left: ")
        assert "Too many open files" in out["error"]
        assert out["error"].endswith(". The load stopped: stored 1 chunks from 1 of 4 files (1.pdf); not read: "
                                     "3.pdf, 4.pdf")


def test_concurrent_loads_share_the_reading_processes(chroma_local, tmp_path, monkeypatch):
    """Eight threads loading at once run no more reading processes than
    twice VH_PDF_WORKERS between them (the extra ones only while files of
    other loads hold the shared ones), and each load stores its own files."""
    monkeypatch.setenv("VH_PDF_WORKERS", "2")
    loaders, results, counts = [], {}, []
    for t in range(8):
        folder = tmp_path / ("docs%d" % t)
        folder.mkdir()
        for i in range(4):
            text_pdf(folder / ("%d-%d.pdf" % (t, i)), 20_000)
        loader = Pdfingest(str(folder), str(tmp_path / "persist"), "caps%d" % t)
        got = results.setdefault(t, [])
        loader._store_chunks = lambda chunks, name, got=got: got.append(name)
        loaders.append(loader)
    done = threading.Event()

    def watch():
        while not done.is_set():
            counts.append(len(workers_of(os.getpid())))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    errors = []

    def load(loader):
        try:
            loader.load_pdfs()
        except BaseException as e:  # noqa: B036 - reported below
            errors.append(e)

    threads = [threading.Thread(target=load, args=(loader,)) for loader in loaders]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    assert errors == []
    assert {t: sorted(names) for t, names in results.items()} == {
        t: ["%d-%d.pdf" % (t, i) for i in range(4)] for t in range(8)}
    assert 1 <= max(counts) <= 4
    assert workers_of(os.getpid()) == []


def watch_reading_processes(seen, counts, done):
    """This process's reading processes, until `done` is set: every one into
    `seen`, how many at once into `counts`."""
    while not done.is_set():
        now = workers_of(os.getpid())
        seen.update(now)
        counts.append(len(now))
        time.sleep(0.01)


def busy_reading_processes():
    """This process's reading processes that have used a second of processor
    time (far more than a start takes): each is reading a slow file."""
    return [pid for pid in workers_of(os.getpid()) if cpu_time(pid) >= os.sysconf("SC_CLK_TCK")]


def loading_thread(loader, errors):
    """A thread running `loader.load_pdfs()`; what it raises goes into `errors`."""
    def load():
        try:
            loader.load_pdfs()
        except BaseException as e:  # noqa: B036 - the test asserts on them
            errors.append(e)
    return threading.Thread(target=load)


def end_slow_loads(threads, deadline):
    """End the loads of `threads` early: their reading processes that are
    reading (a second of processor time used) are killed, so each file they
    hold fails and the next is sent. A process still starting is never one
    of them: a start killed would count as one that failed, and a load left
    with none stops with an error."""
    while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
        for pid in busy_reading_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    for t in threads:
        t.join()


def test_a_load_is_not_held_up_by_other_loads_slow_files(chroma_local, tmp_path, monkeypatch):
    """While other loads' files hold the reading processes (each read until
    it is stopped: first a folder whose two files hold both processes
    VH_PDF_WORKERS allows, then another load's), a load of small files is
    read and stored in the meantime; never more reading processes run than
    twice VH_PDF_WORKERS. (The slow files' deadline is never reached: the
    test ends them once the small load is done.)"""
    monkeypatch.setenv("VH_PDF_WORKERS", "2")
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "600")
    slow_loads, errors = [], []
    for t, files in enumerate([2, 1]):
        folder = tmp_path / ("slow%d" % t)
        folder.mkdir()
        for i in range(files):
            pdfs.prev_loop_pdf(folder / ("%d.pdf" % i))
        slow = Pdfingest(str(folder), str(tmp_path / "persist"), "slow%d" % t)
        slow._store_chunks = lambda chunks, name: None
        slow_loads.append(loading_thread(slow, errors))
    small_folder = tmp_path / "small"
    small_folder.mkdir()
    for i in range(6):
        make_pdf(small_folder / ("%d.pdf" % i), ["Small note number %d about reading" % i])
    small = Pdfingest(str(small_folder), str(tmp_path / "persist"), "small")
    stored, running = [], []
    small._store_chunks = lambda chunks, name: stored.append(name)
    seen, counts, done = set(), [], threading.Event()
    watcher = threading.Thread(target=watch_reading_processes, args=(seen, counts, done))
    watcher.start()
    deadline = time.monotonic() + 240
    try:
        for held, load in zip([2, 3], slow_loads):
            load.start()
            while len(busy_reading_processes()) < held and time.monotonic() < deadline:
                time.sleep(0.05)
        assert small.load_pdfs() == 6
        running = [t.is_alive() for t in slow_loads]
    finally:
        done.set()
        watcher.join()
        end_slow_loads(slow_loads, deadline)
    assert errors == []
    assert sorted(stored) == ["%d.pdf" % i for i in range(6)]
    assert running == [True, True]
    assert max(counts) <= 4


def test_a_load_is_not_held_up_by_a_neighbours_files_that_end_in_time(chroma_local, tmp_path, monkeypatch):
    """A neighbour whose files each read for long and end within their
    deadline (so that a file takes long on average) holds the one reading
    process VH_PDF_WORKERS allows: a load of small files is read and stored
    while the neighbour's next file is still being read."""
    monkeypatch.setenv("VH_PDF_WORKERS", "1")
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "300")
    folder = tmp_path / "long"
    folder.mkdir()
    for i in range(3):
        pdfs.form_chain_pdf(folder / ("%d.pdf" % i), depth=19)
    neighbour = Pdfingest(str(folder), str(tmp_path / "persist"), "long")
    read, errors = [], []
    neighbour._store_chunks = lambda chunks, name: read.append(name)
    load = loading_thread(neighbour, errors)
    small_folder = tmp_path / "small"
    small_folder.mkdir()
    for i in range(3):
        make_pdf(small_folder / ("%d.pdf" % i), ["Small note number %d about reading" % i])
    small = Pdfingest(str(small_folder), str(tmp_path / "persist"), "small")
    stored = []
    small._store_chunks = lambda chunks, name: stored.append(name)
    deadline = time.monotonic() + 240
    load.start()
    try:
        while not read and load.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(read) == 1
        assert small.load_pdfs() == 3
        neighbour_read = list(read)
    finally:
        end_slow_loads([load], deadline)
    assert errors == []
    assert sorted(stored) == ["%d.pdf" % i for i in range(3)]
    assert len(neighbour_read) == 1


class Events(logging.Handler):
    """What the loads of a test did, in the order it happened: a file stored
    (load, name), a load's folder listed (load, None: its reading starts
    right after), and a file that failed ("failed", path)."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        if record.name == LOGGER and record.getMessage().startswith("Failed to parse PDF"):
            self.seen.append(("failed", record.getMessage()))

    def loader(self, folder, tmp_path, monkeypatch):
        """A loader of `folder` whose stores and listing (in name order) are recorded."""
        loader = Pdfingest(str(folder), str(tmp_path / "persist"), folder.name)
        loader._store_chunks = lambda chunks, name: self.seen.append((folder.name, name))
        listdir = os.listdir

        def listed(path):
            if os.path.abspath(path) != str(folder):
                return listdir(path)
            self.seen.append((folder.name, None))
            return sorted(listdir(path))

        monkeypatch.setattr(os, "listdir", listed)
        return loader

    def between(self, start, end, what):
        """How many events `what` accepts came after `start` and before `end`."""
        i = self.seen.index(start)
        return sum(1 for e in self.seen[i:self.seen.index(end, i)] if what(e))


@pytest.fixture
def events():
    handler = Events()
    logging.getLogger(LOGGER).addHandler(handler)
    yield handler
    logging.getLogger(LOGGER).removeHandler(handler)


@pytest.mark.parametrize("setting, value", [("VH_PDF_MAX_MEMORY_MB", "900"), ("VH_TEST_OTHER_SETTING", "1")],
                         ids=["memory cap", "another variable"])
def test_a_load_whose_settings_differ_waits_for_one_of_a_busy_neighbours_files(chroma_local, tmp_path, monkeypatch,
                                                                              events, setting, value):
    """With one reading process, kept busy by a neighbour's folder of files
    each read quickly, a load whose settings differ (so that its files need
    a process of their own) is read once the neighbour's file in hand ends:
    the neighbour stores only the files it had read or in hand meanwhile,
    not the rest of its folder."""
    monkeypatch.setenv("VH_PDF_WORKERS", "1")
    monkeypatch.delenv(setting, raising=False)
    busy, small = tmp_path / "busy", tmp_path / "small"
    busy.mkdir()
    small.mkdir()
    for i in range(30):
        pdfs.form_chain_pdf(busy / ("%02d.pdf" % i), depth=12)
    make_pdf(small / "a.pdf", ["A small note about reading"])
    errors = []
    neighbour = loading_thread(events.loader(busy, tmp_path, monkeypatch), errors)
    loader = events.loader(small, tmp_path, monkeypatch)
    neighbour.start()
    try:
        deadline = time.monotonic() + 120
        while ("busy", "00.pdf") not in events.seen and neighbour.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        monkeypatch.setenv(setting, value)
        assert loader.load_pdfs() == 1
    finally:
        neighbour.join()
    assert errors == []
    assert [name for load, name in events.seen if load == "busy" and name] == ["%02d.pdf" % i for i in range(30)]
    # Read ahead (two files), in hand (one), being stored (one), and one its
    # process may read while this load's own is being put in its place.
    assert events.between(("small", None), ("small", "a.pdf"), lambda e: e[0] == "busy") <= 5


def test_a_load_of_quick_files_among_loads_of_slow_ones_waits_for_one_of_their_files(chroma_local, tmp_path,
                                                                                 monkeypatch, events):
    """Four loads whose files all read until their deadline fill the two
    reading processes that VH_PDF_WORKERS=1 allows: a load of three small
    files waits for one of those files to end, not for a turn among them
    for each of its own (then each of its files would wait for further
    slow files to end)."""
    monkeypatch.setenv("VH_PDF_WORKERS", "1")
    monkeypatch.setenv("VH_PDF_MAX_SECONDS", "2")
    errors, slow_loads = [], []
    for t in range(4):
        folder = tmp_path / ("slow%d" % t)
        folder.mkdir()
        for i in range(2):
            pdfs.prev_loop_pdf(folder / ("%d.pdf" % i))
        slow_loads.append(loading_thread(events.loader(folder, tmp_path, monkeypatch), errors))
    small = tmp_path / "small"
    small.mkdir()
    for i in range(3):
        make_pdf(small / ("%d.pdf" % i), ["Small note number %d about reading" % i])
    loader = events.loader(small, tmp_path, monkeypatch)
    for load in slow_loads:
        load.start()
    deadline = time.monotonic() + 120
    try:
        # The second process starts once the first has held a slow file for a second.
        while len([p for p in workers_of(os.getpid()) if not ended(p)]) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert loader.load_pdfs() == 3
    finally:
        for load in slow_loads:
            load.join()
    assert errors == []
    assert sorted(name for load, name in events.seen if load == "small" and name) == ["0.pdf", "1.pdf", "2.pdf"]
    slow_failed = lambda e: e[0] == "failed" and "/slow" in e[1]  # noqa: E731
    assert sum(map(slow_failed, events.seen)) == 8
    last = [e for e in events.seen if e[0] == "small"][-1]
    # The first slow file to end frees a process (the other may end while
    # one starts in its place): then the small files, one after the other.
    assert events.between(("small", None), last, slow_failed) <= 2


@pytest.mark.parametrize("setting, first, second", [
    ("VH_PDF_MAX_SECONDS", "20", "30"),
    ("VH_PDF_MAX_TEXT_MB", "64", "8"),
    ("VH_PDF_WORKERS", "1", "2"),
], ids=["deadline", "text bound", "processes"])
def test_loads_that_differ_in_their_bounds_share_the_reading_processes(chroma_local, tmp_path, monkeypatch, setting,
                                                                      first, second):
    """A load whose settings differ from an open load's in a bound each file
    carries (not the memory cap) reads with that load's reading process: no
    other one starts."""
    monkeypatch.setenv("VH_PDF_WORKERS", "1")
    monkeypatch.setenv(setting, first)
    folders = [tmp_path / "first", tmp_path / "second"]
    for folder in folders:
        folder.mkdir()
        make_pdf(folder / "a.pdf", ["%s capability text" % folder.name])
    loaders = [Pdfingest(str(folder), str(tmp_path / "persist"), folder.name) for folder in folders]
    storing, release, stored = threading.Event(), threading.Event(), []

    def hold(chunks, name):
        storing.set()
        release.wait(60)

    loaders[0]._store_chunks = hold
    loaders[1]._store_chunks = lambda chunks, name: stored.append(name)
    held = threading.Thread(target=loaders[0].load_pdfs)
    held.start()
    try:
        assert storing.wait(60)
        before = workers_of(os.getpid())
        seen, counts, done = set(before), [], threading.Event()
        watcher = threading.Thread(target=watch_reading_processes, args=(seen, counts, done))
        watcher.start()
        monkeypatch.setenv(setting, second)
        try:
            assert loaders[1].load_pdfs() == 1
        finally:
            done.set()
            watcher.join()
    finally:
        release.set()
        held.join()
    assert stored == ["a.pdf"]
    assert len(before) == 1 and seen == set(before)


def test_a_child_forked_during_a_load_reads_with_its_own_processes(loader, tmp_path, monkeypatch):
    """A child forked while a load runs (here from its store step) reads a
    file with reading processes of its own; the parent's load goes on
    untouched."""
    monkeypatch.setenv("VH_PDF_WORKERS", "2")
    docs, other = tmp_path / "docs", tmp_path / "other"
    other.mkdir()
    for name in ("a", "b", "c"):
        make_pdf(docs / (name + ".pdf"), ["%s capability text" % name.upper()])
    make_pdf(other / "b.pdf", ["Other b text"])
    stored, children = [], []

    def store(chunks, name):
        stored.append(name)
        if len(stored) == 1:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads (3.12 and later)
                pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    # (Not the store: a client's threads do not survive a fork.)
                    got = [c["text"] for c in loader._parse_and_chunk_pdf(str(other / "b.pdf"))]
                    status = 0 if got == ["Other b text"] and not workers_of(os.getpid()) else 2
                finally:
                    os._exit(status)
            children.append(pid)

    monkeypatch.setattr(loader, "_store_chunks", store)
    assert loader.load_pdfs() == 3
    assert sorted(stored) == ["a.pdf", "b.pdf", "c.pdf"]
    assert os.waitpid(children[0], 0)[1] == 0
    assert workers_of(os.getpid()) == []


def test_the_interpreter_exits_while_a_load_runs_in_a_daemon_thread(tmp_path):
    """A program that ends while a daemon thread loads exits cleanly, and its
    reading processes end with it."""
    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    pdfs.prev_loop_pdf(docs / "b.pdf")  # read until it is stopped
    script = textwrap.dedent("""
        import os, sys, threading, time
        from tests.chroma.test_pdfingest import workers_of
        from varnholt.chroma.pdfingest import Pdfingest
        loader = Pdfingest(sys.argv[1], "p", "caps")
        threading.Thread(target=loader.load_pdfs, daemon=True).start()
        deadline = time.monotonic() + 60
        while not workers_of(os.getpid()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        print(" ".join(map(str, workers_of(os.getpid()))), flush=True)
    """)
    run = subprocess.run([sys.executable, "-c", script, str(docs)], env=store_env(tmp_path, VH_PDF_WORKERS="2"),
                         capture_output=True, text=True, timeout=120, cwd=os.getcwd())
    assert run.returncode == 0, run.stderr
    reading = [int(pid) for pid in run.stdout.split()]
    assert reading
    deadline = time.monotonic() + 10
    while any(os.path.exists("/proc/%d" % pid) for pid in reading) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(os.path.exists("/proc/%d" % pid) for pid in reading)
