"""The PDF loader's reading processes: what they run (the package's code from
the caller's import path, never a module of the working folder), what a file's
document information may put in the store, and how their ends are named."""
import json
import logging
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from contextlib import contextmanager

import PyPDF2
import pytest

from tests.chroma import pdfs
from tests.chroma.conftest import store_env
from tests.chroma.pdfs import make_pdf
from tests.chroma.test_pdfingest import workers_of
from varnholt.chroma.pdfingest import Pdfingest

LOGGER = "varnholt.chroma.pdfingest"

# A program that loads the folder given and prints the stored texts (JSON),
# after putting the folders given after it into its import path through
# their .pth files.
LOAD = """
import json, site, sys
for folder in sys.argv[2:]:
    site.addsitedir(folder)
from varnholt.chroma.pdfingest import Pdfingest
loader = Pdfingest(sys.argv[1], "p", "caps")
loader.load_pdfs()
print(json.dumps(sorted(loader.client.client.get_collection("caps").get()["documents"])))
"""


def run_loader(tmp_path, docs, *, flags=(), cwd=None, sitedirs=()):
    """Run LOAD in a program of its own (from a folder of its own), in `cwd`."""
    prog = tmp_path / "prog"
    prog.mkdir(exist_ok=True)
    (prog / "load.py").write_text(LOAD)
    run = subprocess.run([sys.executable, *flags, str(prog / "load.py"), str(docs), *map(str, sitedirs)],
                         cwd=cwd or tmp_path, capture_output=True, text=True, timeout=300,
                         env=store_env(tmp_path, VH_PDF_WORKERS="2"))
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def good_folder(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    make_pdf(docs / "a.pdf", ["Alpha capability text"])
    make_pdf(docs / "c.pdf", ["Gamma capability text"])
    return docs


# Module files in the caller's working folder: each records that it ran.
PLANTED = {
    "PyPDF2": {"PyPDF2.py": "class PdfReader:\n    def __init__(self, *a, **k):\n        raise SystemExit(1)\n"},
    "standard library names": {name: "raise ImportError('a module of the working folder ran')\n"
                               for name in ("logging.py", "string.py", "warnings.py", "platform.py", "struct.py")},
}


@pytest.mark.parametrize("planted", PLANTED.values(), ids=PLANTED.keys())
def test_modules_of_the_working_folder_never_run_in_a_reading_process(tmp_path, planted):
    docs = good_folder(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    for name, body in planted.items():
        (work / name).write_text("open(__file__ + '.ran', 'w').close()\n" + body)
    assert run_loader(tmp_path, docs, cwd=work) == ["Alpha capability text", "Gamma capability text"]
    assert sorted(p.name for p in work.iterdir()) == sorted(planted)


@pytest.mark.parametrize("flags", [(), ("-E",), ("-I",)], ids=["plain", "-E", "-I"])
def test_reading_processes_take_the_callers_import_path(tmp_path, flags):
    """A caller that has its own PyPDF2 through a .pth file of a folder it
    added reads with it in every reading process, also run with -E or -I
    (which drop PYTHONPATH)."""
    docs = good_folder(tmp_path)
    site_dir, lib = tmp_path / "site", tmp_path / "lib"
    site_dir.mkdir()
    shutil.copytree(os.path.dirname(PyPDF2.__file__), lib / "PyPDF2", ignore=shutil.ignore_patterns("__pycache__"))
    with open(lib / "PyPDF2" / "__init__.py", "a") as fh:
        fh.write(textwrap.dedent("""
            from ._page import PageObject as _PageObject
            _extract_text = _PageObject.extract_text
            _PageObject.extract_text = lambda self, *a, **k: "Own " + _extract_text(self, *a, **k)
            """))
    # Ahead of the installed one (a .pth line that names a folder adds it last).
    (site_dir / "own.pth").write_text("import sys; sys.path.insert(0, %r)\n" % str(lib))
    assert run_loader(tmp_path, docs, flags=flags, sitedirs=[site_dir]) == [
        "Own Alpha capability text", "Own Gamma capability text"]


@pytest.mark.parametrize("workers", ["0", "2"], ids=["in the caller", "reading processes"])
def test_document_information_is_bounded(chroma_local, tmp_path, workers):
    """Every chunk carries the file's information: each value is cut at 4,096
    characters, marked, whatever the file holds."""
    chroma_local.setenv("VH_PDF_WORKERS", workers)
    loader = Pdfingest(str(tmp_path), str(tmp_path / "persist"), "caps")
    pages = ["\n".join("Line %d of a long document with words" % i for i in range(j * 50, j * 50 + 50))
             for j in range(60)]
    path = make_pdf(tmp_path / "long.pdf", pages,
                    info={"Title": "T" * 1_000_000, "Author": "A" * 4096, "CreationDate": b"<FEFF" + b"0044" * 5000 + b">"})
    chunks = loader._parse_and_chunk_pdf(str(path))
    assert len(chunks) > 150
    assert {(c["metadata"]["title"], c["metadata"]["author"], c["metadata"]["creation_date"]) for c in chunks} == {
        ("T" * 4096 + "[...]", "A" * 4096, "D" * 4096 + "[...]")}


def stat(pid):
    """The fields of /proc/<pid>/stat from the state on, or None once it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def cpu_time(pid):
    fields = stat(pid)
    return int(fields[11]) + int(fields[12]) if fields else 0


def ended(pid):
    """Whether process `pid` has ended (a zombie, or reaped)."""
    fields = stat(pid)
    return fields is None or fields[0] in ("Z", "X")


def reap_every_child(signum, frame):
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


@contextmanager
def sigchld(disposition):
    before = signal.signal(signal.SIGCHLD, disposition)
    try:
        yield
    finally:
        signal.signal(signal.SIGCHLD, before)


@pytest.mark.parametrize("disposition", [signal.SIG_DFL, signal.SIG_IGN, reap_every_child],
                         ids=["default", "ignored", "a handler that reaps every child"])
def test_a_crashed_reading_process_is_named_whoever_reaps_it(chroma_local, tmp_path, caplog, disposition):
    """A reading process killed by SIGSEGV is named so, also where the
    application lets the system reap its children or reaps them itself.
    With one reading process, the one alive while the first file is stored
    holds the next file, the endless one (its reply came after that file was
    sent to it): no guess at which process is busy."""
    chroma_local.setenv("VH_PDF_WORKERS", "1")
    caplog.set_level(logging.ERROR, logger=LOGGER)
    docs = tmp_path / "docs"
    docs.mkdir()
    for name in ("x.pdf", "y.pdf", "z.pdf"):
        (docs / name).write_bytes(b"")
    # In the folder's order: a good file, one read until it is stopped, a good one.
    first, endless, last = os.listdir(docs)
    make_pdf(docs / first, ["Alpha capability text"])
    pdfs.self_drawing_form_pdf(docs / endless)
    make_pdf(docs / last, ["Gamma capability text"])
    loader = Pdfingest(str(docs), str(tmp_path / "persist"), "caps")
    store = loader._store_chunks
    killed = []

    def store_and_crash(chunks, name):
        if not killed:
            killed.extend(pid for pid in workers_of(os.getpid()) if not ended(pid))
            assert len(killed) == 1
            for pid in killed:
                os.kill(pid, signal.SIGSEGV)
            deadline = time.monotonic() + 30
            while not all(map(ended, killed)) and time.monotonic() < deadline:
                time.sleep(0.02)  # the application's handler runs meanwhile
        return store(chunks, name)

    chroma_local.setattr(loader, "_store_chunks", store_and_crash)
    with sigchld(disposition):
        assert loader.load_pdfs() == 2
    assert killed
    how = "it was killed by signal 11 (SIGSEGV)"
    if disposition is not signal.SIG_DFL and kernel() < (6, 15):
        # Only from 6.15 on does Linux keep how a reaped child ended for its handle.
        how = "it ended in a way that could not be known (other code of this process reaped it)"
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Failed to parse PDF %s: the reading process ended: %s" % (docs / endless, how)]


def kernel():
    return tuple(int(part) for part in re.findall(r"\d+", platform.release())[:2])


# Run with a hard address-space limit below the memory cap: the loader's own
# limit is what a file that needs more meets, and is named.
LIMITED = """
import logging, resource, sys
from varnholt.chroma.pdfingest import Pdfingest
logging.basicConfig(level=logging.ERROR, format="%(message)s")
loader = Pdfingest.__new__(Pdfingest)
loader.logger = logging.getLogger("varnholt.chroma.pdfingest")
loader.chunk_size = 512
with open("/proc/self/statm") as fh:
    size = int(fh.read().split()[0]) * resource.getpagesize()
limit_mb = size // 2**20 + 600
resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
print(limit_mb)
print(len(loader._parse_and_chunk_pdf(sys.argv[1])))
"""


@pytest.mark.parametrize("cap", ["8192", "inf"])
def test_a_callers_own_memory_limit_is_named(tmp_path, cap):
    pdfs.wide_predictor_pdf(tmp_path / "wide.pdf")  # needs 2 GB
    run = subprocess.run([sys.executable, "-c", LIMITED, str(tmp_path / "wide.pdf")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300,
                         env=store_env(tmp_path, VH_PDF_WORKERS="1", VH_PDF_MAX_MEMORY_MB=cap))
    assert run.returncode == 0, run.stderr
    limit_mb, chunks = run.stdout.split()
    assert chunks == "0"
    assert run.stderr.splitlines() == [
        "Failed to parse PDF %s: needed more than this process's own address-space limit (RLIMIT_AS) of %s MB, "
        "which is below VH_PDF_MAX_MEMORY_MB=%s" % (tmp_path / "wide.pdf", limit_mb, cap)]
